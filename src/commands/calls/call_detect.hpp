// Call detection: which applications hold the microphone, which of them are known call
// applications, and the detector that announces a call once such an application has held the
// microphone for four polls in a row (three seconds apart) and ends it after two polls without
// one. The program never records a call by itself: the announcement only offers it ("call-
// detected" to every window, and the call notification).
//
// Locks: the settings mutex and the detector's mutex are never held together, and nothing that
// waits (the microphone scan, an event, a notification) happens under the detector's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"
#include "base/managed_state.hpp"
#include "base/strict_json.hpp"
#include "domain/call_audio/call_services.hpp"

namespace quillan {

// A recognised call application.
struct CallApp {
    std::string bundle_id;  // "bundleId": the whole holder key that matched
    std::string app_name;   // "appName": the display name of the table row that matched

    bool operator==(const CallApp&) const = default;
};

// {"bundleId", "appName"}, in that order.
[[nodiscard]] Json serialize_call_app(const CallApp& app);

// A row of the call-application tables: a holder key starting with `prefix` (byte for byte) is
// that application.
struct CallAppRow {
    std::string_view prefix;
    std::string_view name;
};

// Holder keys of the program itself, never reported: its web-view host and executables.
[[nodiscard]] std::span<const std::string_view> self_exes();
// The known call applications, first matching row wins: the executables of one system, then the
// process names and Flatpak application ids of the other.
[[nodiscard]] std::span<const CallAppRow> call_apps();
// Application bundle identifiers, consulted before `call_apps` by `friendly_app_name` only.
[[nodiscard]] std::span<const CallAppRow> call_app_bundles();

// The call application a holder key is: none for the program's own keys, for keys starting with
// an entry of `ignored` (the user's `callDetectIgnoredApps`) and for keys no row matches.
[[nodiscard]] std::optional<CallApp> match_call_app(std::string_view key,
                                                    std::span<const std::string> ignored);

// The name a person knows the holder by: none for the program's own keys; a table's display
// name; else the key without its ".exe" endings, its last piece after ".", "\" or "/", with a
// capital first letter ("chrome.exe" gives "Chrome"); "Another app" for an empty key.
[[nodiscard]] std::optional<std::string> friendly_app_name(std::string_view key);

// The detector's state, registered at start-up. One mutex for all four fields.
struct CallDetection {
    std::optional<CallApp> active;         // the call announced now
    std::optional<std::string> dismissed;  // the bundle id whose offer was answered without
                                           // recording; not announced again while it holds on
    std::uint32_t seen_polls = 0;          // consecutive polls with a call application
    std::uint32_t gone_polls = 0;          // consecutive polls without one
};

struct CallDetectState {
    Mutex<CallDetection> detection;
};

// A call is announced in the poll that raises `seen_polls` above this (the fourth in a row).
inline constexpr std::uint32_t CALL_CONFIRM_POLLS = 3;
// An announced call, or a dismissal, ends when `gone_polls` reaches this.
inline constexpr std::uint32_t CALL_END_POLLS = 2;
inline constexpr std::chrono::milliseconds CALL_POLL_PERIOD{3'000};

inline constexpr std::string_view CALL_DETECTED_EVENT = "call-detected";
inline constexpr std::string_view CALL_ENDED_EVENT = "call-ended";

enum class PollOutcome : std::uint8_t {
    Nothing,
    Announce,  // `found` has just become the active call
    Ended,     // the active call is over
};

// One poll's step of the detector, given the call application found in it (none for none).
[[nodiscard]] PollOutcome advance_call_detection(CallDetection& detection,
                                                 const std::optional<CallApp>& found);

// The registered detector state; null before the start-up registered it.
[[nodiscard]] CallDetectState* call_detect_state(AppHandle& app);

// One poll: reads the two detection settings (skipping the poll when the settings lock is
// poisoned), finds the first holder that is a call application (none while detection is off or
// a recording of this program holds the recording lock), advances the detector, and then
// announces ("call-detected" and the call notification; a notification that cannot be shown is
// logged and told through "overlay-toast") or ends the call ("call-ended", the call
// notification withdrawn).
void run_call_detect_poll(AppHandle& app);

// Starts the detector: a poll `period` after now, and each next one `period` after the end of
// the one before, on the async runtime, for as long as the runtime runs.
void start_call_detection(AppHandle& app, std::chrono::milliseconds period = CALL_POLL_PERIOD);

// Registers the call features' states (the detector's, the call notification's, the call
// recording's) and their platform services. Run once at start-up; a second call changes
// nothing.
void register_call_states(AppHandle& app, CallPlatform platform);

// Emits `event` with a null payload to every window; the shell refuses an invalid name.
[[nodiscard]] Status emit_to_all(AppHandle& app, std::string_view event);

// Answers an offer without recording: `bundle_id` is not announced again while it holds the
// microphone ("call-ended" is sent at once); with `forever`, its table prefix (or the whole id
// when no row matches) joins `callDetectIgnoredApps` and the settings are saved. An empty id
// with `forever` is refused before anything changes: an empty entry would silence every call
// application. Errors: that refusal, a poisoned settings lock, a failed save.
[[nodiscard]] Status dismiss_call(AppHandle& app, std::string_view bundle_id, bool forever);

// microphone_holders, detect_call_now, dismiss_call_offer {bundleId, forever}: all tasks.
class CommandTable;
void add_call_detect_commands(CommandTable& table);

}  // namespace quillan
