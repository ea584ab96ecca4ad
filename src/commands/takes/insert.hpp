// Text insertion: the window that was in front when a take began is remembered per recording
// id; the finished transcript is pasted into it through the clipboard and a Ctrl+V (a terminal
// gets the paste keys it takes, and is typed into where none can serve); whatever cannot be
// pasted becomes a note, with the matching notice, so the text is never lost.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"
#include "base/clock.hpp"
#include "base/platform/desktop.hpp"
#include "base/strict_json.hpp"
#include "commands/dispatch.hpp"
#include "records/paste_targets.hpp"
#include "records/state.hpp"

namespace quillan {

inline constexpr std::chrono::milliseconds FOCUS_RESTORE_TIMEOUT_MS{600};
inline constexpr std::chrono::milliseconds FOCUS_POLL_INTERVAL_MS{25};
inline constexpr std::chrono::milliseconds PASTE_SETTLE_DELAY_MS{80};
inline constexpr std::chrono::milliseconds CLIPBOARD_RESTORE_DELAY_MS{700};
// How long the paste keys wait for keys the user still holds (the stopping shortcut) to come up;
// after that they go all the same, and the read watch below tells whether they pasted.
inline constexpr std::chrono::milliseconds KEY_RELEASE_TIMEOUT_MS{3000};
inline constexpr std::chrono::milliseconds KEY_RELEASE_POLL_MS{10};
// How long a target has, after its paste keys, to ask for the text; one that does not has not
// pasted it. Generous: a busy machine's window answers late, and a late paste next to a note
// costs less than a lost one.
inline constexpr std::chrono::milliseconds PASTE_READ_TIMEOUT_MS{3000};
inline constexpr std::chrono::milliseconds PASTE_READ_POLL_MS{10};

// The journal source of a delivery that opens a record.
inline constexpr std::string_view PIPELINE_SOURCE_INSERT = "insert";

// The desktop services insertion runs on, registered as a managed state at start-up. The clock
// and the sleeper are injected so that tests move time by hand; neither is ever null, and both
// outlive the services.
struct InsertionServices {
    std::shared_ptr<DesktopWindows> windows;
    std::shared_ptr<ClipboardText> clipboard;
    const Clock* clock = &real_clock();
    Sleeper* sleeper = &real_sleeper();
};

// The paste keys of a known terminal emulator, by the class of its window (compared exactly);
// none for any other window.
[[nodiscard]] std::optional<PasteKeys> terminal_paste_keys(std::string_view window_class);

// What a captured window is: the desktop and panels take no text; a known terminal is a
// `Terminal`; every other window is pasted into (X11 has no standard text-field class, so
// nothing is known to be one).
[[nodiscard]] TargetKind classify_target(const ForegroundWindow& window);

// The window in front, unless there is none or it belongs to this process (`own_pid`).
[[nodiscard]] std::optional<UnkeyedTarget> read_capture_target(DesktopWindows& windows,
                                                               std::int64_t own_pid);

// Remembers `found` (or forgets, when none) under the id when it is valid, else in the unkeyed
// slot; returns whether something was remembered. Lock errors only.
[[nodiscard]] Result<bool> remember_target(AppState& state,
                                           const std::optional<std::string>& recording_id,
                                           const std::optional<UnkeyedTarget>& found);

// Removes every queued entry whose id equals `recording_id` byte for byte.
[[nodiscard]] Status forget_target(AppState& state, std::string_view recording_id);

// Takes the target of a valid id from the queue, or without one the unkeyed slot.
[[nodiscard]] Result<std::optional<UnkeyedTarget>> take_captured_target(
    AppState& state, const std::optional<std::string>& recording_id);

// {inserted, savedAsNote, copiedToClipboard, reason, noteId}, in that order.
struct InsertOutcome {
    bool inserted = false;
    bool saved_as_note = false;
    bool copied_to_clipboard = false;
    std::string reason;
    std::optional<std::string> note_id;

    [[nodiscard]] Json to_json() const;
    bool operator==(const InsertOutcome&) const = default;
};

// Why a paste did not happen.
struct InsertFailure {
    bool target_gone = false;  // else failed, with `message`
    std::string message;       // "clipboard: {}", "keystroke: {}" or "paste: {}"
};

// "Ctrl+V", "Ctrl+Shift+V", "Shift+Insert": the keys as log lines name them.
[[nodiscard]] std::string_view paste_keys_name(PasteKeys keys);

// Clipboard, raise, focus wait and settle (only for a target that is no longer in front), the
// wait for held keys to come up, the paste keys, the previous text put back once the target has
// read the transcript: a terminal at once, any other window no sooner than
// `CLIPBOARD_RESTORE_DELAY_MS` after its Ctrl+V. A target that has not read it within
// `PASTE_READ_TIMEOUT_MS` has not pasted it: the paste fails, with the transcript still offered. A
// terminal whose paste needs a selection the program cannot take is typed into instead. `arrived`
// runs once the text is with the target (read, or typed), before the previous text is put back: a
// program ended during that wait has delivered the take already.
[[nodiscard]] std::optional<InsertFailure> do_insert(InsertionServices& services,
                                                     const UnkeyedTarget& target,
                                                     std::string_view text,
                                                     const std::function<void()>& arrived = {});

// The text on the clipboard, saved as a note, "note-added" emitted, the record closed, the
// notice for `reason` posted. Fails only when the note cannot be made.
[[nodiscard]] Result<InsertOutcome> save_as_note_fallback(AppHandle& app, AppState& state,
                                                          InsertionServices& services,
                                                          std::string text, std::string_view reason,
                                                          const std::optional<std::string>& id);

// The whole delivery of one transcript.
[[nodiscard]] Result<InsertOutcome> auto_insert_text(AppHandle& app, AppState& state,
                                                     InsertionServices& services, std::string text,
                                                     std::optional<std::string> recording_id);

// Puts an earlier take's text back on the clipboard, once: its note's transcription, else the
// journal's pending text. True when the clipboard took it; false (logged, and alerted as
// clipboard_failed) when it refused. `Internal` "malformed recording id", "no record for
// recording {id}", "recording {id} has no text to copy".
[[nodiscard]] Result<bool> copy_recording_text(AppState& state, InsertionServices& services,
                                               std::string_view recording_id);

// capture_target_focus {recordingId?}, forget_target_focus {recordingId}, auto_insert_text
// {text, recordingId?}, copy_recording_text {recordingId} (all tasks).
void add_insert_commands(CommandTable& table);

}  // namespace quillan
