#include "commands/takes/insert.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "commands/takes/recording_lock.hpp"
#include "domain/notices/alerts.hpp"
#include "domain/notices/notices.hpp"
#include "records/pipeline_stages.hpp"
#include "records/pipeline_store.hpp"

namespace quillan {

namespace {

// The clipboard's or the keyboard's own words for a failure: the desktop layer reports them as
// text-carrying errors, whose display form would put a variant label in front.
std::string facility_error_text(const AppError& error) {
    switch (error.kind()) {
        case AppError::Kind::Internal:
        case AppError::Kind::Other:
            return error.text();
        default:
            return error.display();
    }
}

constexpr std::string_view REASON_INSERTED = "inserted_unverified";
constexpr std::string_view REASON_EMPTY = "empty";
constexpr std::string_view REASON_NO_TARGET = "no_target";
constexpr std::string_view REASON_NOT_A_TEXT_FIELD = "not_a_text_field";
constexpr std::string_view REASON_TARGET_GONE = "target_gone";
constexpr std::string_view REASON_PASTE_FAILED = "paste_failed";

struct KnownTerminal {
    std::string_view window_class;  // the class part of WM_CLASS, as the terminal sets it
    PasteKeys keys;
};

// Ctrl+Shift+V pastes the clipboard in most terminals; xterm and rxvt-unicode bind no key to the
// clipboard by default, but paste the primary selection with Shift+Insert.
constexpr std::array KNOWN_TERMINALS{
    KnownTerminal{"XTerm", PasteKeys::ShiftInsert},
    KnownTerminal{"UXTerm", PasteKeys::ShiftInsert},
    KnownTerminal{"URxvt", PasteKeys::ShiftInsert},
    // The VTE terminals.
    KnownTerminal{"Gnome-terminal", PasteKeys::ControlShiftV},
    KnownTerminal{"Xfce4-terminal", PasteKeys::ControlShiftV},
    KnownTerminal{"Mate-terminal", PasteKeys::ControlShiftV},
    KnownTerminal{"Lxterminal", PasteKeys::ControlShiftV},
    KnownTerminal{"Terminator", PasteKeys::ControlShiftV},
    KnownTerminal{"Tilix", PasteKeys::ControlShiftV},
    KnownTerminal{"Guake", PasteKeys::ControlShiftV},
    KnownTerminal{"Sakura", PasteKeys::ControlShiftV},
    // Konsole's class has been spelt both ways across its versions.
    KnownTerminal{"konsole", PasteKeys::ControlShiftV},
    KnownTerminal{"Konsole", PasteKeys::ControlShiftV},
    KnownTerminal{"kitty", PasteKeys::ControlShiftV},
    KnownTerminal{"Alacritty", PasteKeys::ControlShiftV},
};

std::optional<std::string> usable_id(const std::optional<std::string>& id) {
    if (id && is_valid_recording_id(*id))
        return id;
    return std::nullopt;
}

Result<InsertionServices*> require_services(AppHandle& app) {
    auto* services = app.states().try_get<InsertionServices>();
    if (services == nullptr)
        return fail(AppError::internal("text insertion is not available"));
    return services;
}

std::string_view notice_for(std::string_view reason, bool copied) {
    if (reason == REASON_NOT_A_TEXT_FIELD)
        return "no-text-field";
    if (!copied)
        return "clipboard-unavailable";
    if (reason == REASON_NO_TARGET)
        return "no-target-for-take";
    if (reason == REASON_TARGET_GONE)
        return "target-gone";
    return "saved-as-note-clipboard";
}

// The journal learns the take is being delivered, and keeps the text until it is, so that the
// recovery view can still copy it when delivery never completes.
void journal_inserting(const AppState& state, std::string_view id, const std::string& text) {
    (void)ensure_pipeline_record(state.data_dir, id, PIPELINE_SOURCE_INSERT, std::nullopt);
    update_pipeline_record_or_log(state.data_dir, id, [&](PipelineRecord& record) {
        record.stage = PipelineStage::Inserting;
        if (!record.pending_text)
            record.pending_text = text;
    });
}

}  // namespace

std::optional<PasteKeys> terminal_paste_keys(std::string_view window_class) {
    const auto found = std::ranges::find_if(KNOWN_TERMINALS, [&](const KnownTerminal& terminal) {
        return terminal.window_class == window_class;
    });
    if (found == KNOWN_TERMINALS.end())
        return std::nullopt;
    return found->keys;
}

TargetKind classify_target(const ForegroundWindow& window) {
    if (window.role == WindowRole::Desktop || window.role == WindowRole::Dock)
        return TargetKind::NotTextField;
    if (terminal_paste_keys(window.window_class))
        return TargetKind::Terminal;
    return TargetKind::Unknown;
}

std::optional<UnkeyedTarget> read_capture_target(DesktopWindows& windows, std::int64_t own_pid) {
    const auto front = windows.foreground_window();
    if (!front)
        return std::nullopt;
    // A take started while this program's own window is in front becomes a note, not a paste.
    if (front->pid && *front->pid == own_pid)
        return std::nullopt;
    const TargetKind kind = classify_target(*front);
    const PasteKeys keys = kind == TargetKind::Terminal ? *terminal_paste_keys(front->window_class)
                                                        : PasteKeys::ControlV;
    return UnkeyedTarget{front->window, kind, keys};
}

Result<bool> remember_target(AppState& state, const std::optional<std::string>& recording_id,
                             const std::optional<UnkeyedTarget>& found) {
    const auto key = usable_id(recording_id);
    auto targets = TRY(lock_mutex(state.insert_targets));
    if (key) {
        // A failed capture under an id also drops that id's older target: it no longer says
        // where this take began.
        std::erase_if(targets->keyed,
                      [&](const CapturedTarget& entry) { return entry.recording_id == key; });
        if (found) {
            while (targets->keyed.size() >= MAX_CAPTURED_TARGETS)
                targets->keyed.pop_front();
            targets->keyed.push_back(CapturedTarget{key, found->window, found->kind, found->keys});
        }
    } else {
        targets->unkeyed = found;
    }
    return found.has_value();
}

Status forget_target(AppState& state, std::string_view recording_id) {
    auto targets = TRY(lock_mutex(state.insert_targets));
    std::erase_if(targets->keyed, [&](const CapturedTarget& entry) {
        return entry.recording_id && *entry.recording_id == recording_id;
    });
    return {};
}

Result<std::optional<UnkeyedTarget>> take_captured_target(
    AppState& state, const std::optional<std::string>& recording_id) {
    const auto key = usable_id(recording_id);
    auto targets = TRY(lock_mutex(state.insert_targets));
    if (!key)
        return std::exchange(targets->unkeyed, std::nullopt);
    auto& keyed = targets->keyed;
    const auto found = std::ranges::find_if(
        keyed, [&](const CapturedTarget& entry) { return entry.recording_id == key; });
    if (found == keyed.end())
        return std::optional<UnkeyedTarget>{};
    const UnkeyedTarget target{found->window, found->kind, found->keys};
    keyed.erase(found);
    return std::optional<UnkeyedTarget>{target};
}

Json InsertOutcome::to_json() const {
    Json value = Json::object();
    value["inserted"] = inserted;
    value["savedAsNote"] = saved_as_note;
    value["copiedToClipboard"] = copied_to_clipboard;
    value["reason"] = reason;
    value["noteId"] = note_id ? Json(*note_id) : Json(nullptr);
    return value;
}

namespace {

// How one paste goes: which selections carry the text and what was in them before.
struct PasteOffer {
    PasteKeys keys = PasteKeys::ControlV;
    // A terminal takes its paste in one read; another window may read the text again in another
    // form right after the first, so its previous text comes back no sooner than the fixed delay.
    bool to_terminal = false;
    // No paste key can serve: the text is typed key by key and no selection carries it.
    bool typed = false;
    bool on_clipboard = false;
    bool on_primary = false;
    std::optional<std::string> previous_clipboard;
    std::optional<std::string> previous_primary;
};

// Only text can be put back; anything else (or an unreadable selection) is left replaced.
std::optional<std::string> previous_text(ClipboardText& clipboard, Selection selection) {
    if (auto read = clipboard.read_selection(selection))
        return std::move(*read);
    return std::nullopt;
}

// A terminal whose selection refused the text is typed into instead; but a line break typed
// into a shell is Return, which runs what stands before it, where a paste would leave it to the
// user. Such a text becomes a note.
std::expected<PasteOffer, InsertFailure> typed_instead(PasteOffer offer, const AppError& refusal,
                                                       std::string_view text) {
    const std::string why = facility_error_text(refusal);
    if (text.find_first_of("\r\n") != std::string_view::npos) {
        return std::unexpected(InsertFailure{
            .message = fmt::format("paste: the terminal's paste cannot carry the text ({}), and "
                                   "typed, its line breaks would run as commands",
                                   why)});
    }
    log_fmt("[do_insert] the terminal's paste cannot carry the text ({}) — typing it instead", why);
    offer.typed = true;
    return offer;
}

// Puts the text where the target's paste keys read it. Another window reads the clipboard with
// Ctrl+V, and a clipboard that refuses the text fails the paste. A terminal that reads the
// primary selection gets the text there and on the clipboard as well (xterm's Shift+Insert reads
// the clipboard when told to select to it); a terminal whose selection refuses the text is typed
// into instead, unless it has line breaks.
std::expected<PasteOffer, InsertFailure> offer_text(ClipboardText& clipboard,
                                                    const UnkeyedTarget& target,
                                                    std::string_view text) {
    PasteOffer offer;
    offer.keys = target.kind == TargetKind::Terminal ? target.keys : PasteKeys::ControlV;
    offer.to_terminal = target.kind == TargetKind::Terminal;
    offer.previous_clipboard = previous_text(clipboard, Selection::Clipboard);

    if (offer.keys == PasteKeys::ShiftInsert) {
        offer.previous_primary = previous_text(clipboard, Selection::Primary);
        if (const auto written = clipboard.write_selection(Selection::Primary, text); !written)
            return typed_instead(offer, written.error(), text);
        offer.on_primary = true;
        offer.on_clipboard = clipboard.write_text(text).has_value();
        return offer;
    }

    if (const auto written = clipboard.write_text(text); !written) {
        if (offer.to_terminal)
            return typed_instead(offer, written.error(), text);
        return std::unexpected(InsertFailure{
            .message = fmt::format("clipboard: {}", facility_error_text(written.error()))});
    }
    offer.on_clipboard = true;
    return offer;
}

// The user's own texts back where the paste had put the transcript.
void put_back_previous(ClipboardText& clipboard, const PasteOffer& offer) {
    if (offer.on_clipboard && offer.previous_clipboard)
        (void)clipboard.write_text(*offer.previous_clipboard);
    if (offer.on_primary && offer.previous_primary)
        (void)clipboard.write_selection(Selection::Primary, *offer.previous_primary);
}

// How many times other applications have read the selections carrying the text.
std::uint64_t reads_of_offer(ClipboardText& clipboard, const PasteOffer& offer) {
    std::uint64_t reads = 0;
    if (offer.on_clipboard)
        reads += clipboard.times_read(Selection::Clipboard);
    if (offer.on_primary)
        reads += clipboard.times_read(Selection::Primary);
    return reads;
}

// Asks `ready` every `interval` until it holds (true) or `deadline` has come (false); `ready` is
// asked once more at the deadline.
template <typename Ready>
bool poll_until(InsertionServices& services, Clock::SteadyTime deadline,
                std::chrono::milliseconds interval, Ready&& ready) {
    for (;;) {
        if (ready())
            return true;
        if (services.clock->steady_now() >= deadline)
            return false;
        services.sleeper->sleep_for(interval);
    }
}

// Raises the target and waits, up to `FOCUS_RESTORE_TIMEOUT_MS`, for it to come to the front.
void raise_and_wait(InsertionServices& services, WindowId window) {
    DesktopWindows& windows = *services.windows;
    windows.raise_window(window);
    const Clock& clock = *services.clock;
    const auto deadline = clock.steady_now() + FOCUS_RESTORE_TIMEOUT_MS;
    while (clock.steady_now() < deadline) {
        const auto front = windows.foreground_window();
        if (front && front->window == window)
            break;
        services.sleeper->sleep_for(FOCUS_POLL_INTERVAL_MS);
    }
}

// Brings the target to the front: a target already there (the dictation case: the overlay takes
// no focus) is left as it is and the keys may go at once. Otherwise raises it, waits up to
// `FOCUS_RESTORE_TIMEOUT_MS` for it to come to the front and lets the new focus settle for
// `PASTE_SETTLE_DELAY_MS`. Not reaching the front in time is no failure: the keys go to whatever
// window is in front.
void bring_to_front(InsertionServices& services, WindowId window) {
    DesktopWindows& windows = *services.windows;
    if (const auto front = windows.foreground_window(); front && front->window == window)
        return;
    raise_and_wait(services, window);
    services.sleeper->sleep_for(PASTE_SETTLE_DELAY_MS);
}

// Waits, up to `KEY_RELEASE_TIMEOUT_MS`, until the user holds no key but modifiers (which the
// keys release themselves). A take stopped by a toggle shortcut ends on its key's press, and
// while that key is down its grab takes every key event: keys sent then reach no window, and
// would leave the text unpasted.
void await_keys_released(InsertionServices& services) {
    DesktopWindows& windows = *services.windows;
    const bool released =
        poll_until(services, services.clock->steady_now() + KEY_RELEASE_TIMEOUT_MS,
                   KEY_RELEASE_POLL_MS, [&] { return !windows.keys_held(); });
    if (!released) {
        log_fmt(
            "[do_insert] keys still held {} ms after the paste was ready — sending the paste keys "
            "all the same",
            KEY_RELEASE_TIMEOUT_MS.count());
    }
}

// The keys, or the text typed key by key. After a failure the transcript stays where it was
// offered: the note fallback needs it on the clipboard.
std::optional<InsertFailure> send_text(DesktopWindows& windows, const PasteOffer& offer,
                                       std::string_view text) {
    const Status sent =
        offer.typed ? windows.type_text(text) : windows.send_paste_keystroke(offer.keys);
    if (sent)
        return std::nullopt;
    return InsertFailure{.message =
                             fmt::format("keystroke: {}", facility_error_text(sent.error()))};
}

// After the keys: the paste has arrived once the target has read the transcript, and the
// previous texts come back only then. The target reads some time after the keys arrive (a busy
// or stopped window much later), and restoring before it has would paste the user's old text
// instead of the dictation. A target that never reads has not pasted.
std::optional<InsertFailure> await_paste_read(InsertionServices& services, const PasteOffer& offer,
                                              Clock::SteadyTime pasted_at,
                                              std::uint64_t reads_before,
                                              const std::function<void()>& arrived) {
    ClipboardText& clipboard = *services.clipboard;
    const Clock& clock = *services.clock;
    const auto tell_arrived = [&] {
        if (arrived)
            arrived();
    };
    if (offer.typed) {
        tell_arrived();
        return std::nullopt;
    }
    // The transcript stays offered: a target that reads late still gets the dictation, never the
    // user's old text.
    const bool read = poll_until(services, pasted_at + PASTE_READ_TIMEOUT_MS, PASTE_READ_POLL_MS,
                                 [&] { return reads_of_offer(clipboard, offer) > reads_before; });
    if (!read) {
        return InsertFailure{
            .message = fmt::format("paste: the {} did not read the text within {} ms of {}",
                                   offer.to_terminal ? "terminal" : "window",
                                   PASTE_READ_TIMEOUT_MS.count(), paste_keys_name(offer.keys))};
    }
    tell_arrived();
    if (!offer.to_terminal) {
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(
            pasted_at + CLIPBOARD_RESTORE_DELAY_MS - clock.steady_now());
        if (remaining > std::chrono::milliseconds::zero())
            services.sleeper->sleep_for(remaining);
    }
    put_back_previous(clipboard, offer);
    return std::nullopt;
}

}  // namespace

std::optional<InsertFailure> do_insert(InsertionServices& services, const UnkeyedTarget& target,
                                       std::string_view text,
                                       const std::function<void()>& arrived) {
    DesktopWindows& windows = *services.windows;
    ClipboardText& clipboard = *services.clipboard;
    const WindowId window = target.window;
    if (!windows.window_exists(window))
        return InsertFailure{.target_gone = true};

    auto offered = offer_text(clipboard, target, text);
    if (!offered)
        return offered.error();
    const PasteOffer& offer = *offered;

    if (!windows.window_exists(window))
        return InsertFailure{.target_gone = true};

    bring_to_front(services, window);

    if (!windows.window_exists(window)) {
        log_message("[do_insert] target died while focus was being restored — not pasting");
        put_back_previous(clipboard, offer);
        return InsertFailure{.target_gone = true};
    }

    await_keys_released(services);
    // Reads before the keys (a clipboard manager copying every new text) are not the paste's.
    const std::uint64_t reads_before = reads_of_offer(clipboard, offer);
    if (auto failed = send_text(windows, offer, text))
        return failed;
    return await_paste_read(services, offer, services.clock->steady_now(), reads_before, arrived);
}

std::string_view paste_keys_name(PasteKeys keys) {
    switch (keys) {
        case PasteKeys::ControlV:
            return "Ctrl+V";
        case PasteKeys::ControlShiftV:
            return "Ctrl+Shift+V";
        case PasteKeys::ShiftInsert:
            return "Shift+Insert";
    }
    return "the paste keys";
}

Result<InsertOutcome> save_as_note_fallback(AppHandle& app, AppState& state,
                                            InsertionServices& services, std::string text,
                                            std::string_view reason,
                                            const std::optional<std::string>& id) {
    // First, so that the text is on the clipboard even when the note cannot be saved.
    const bool copied = services.clipboard->write_text(text).has_value();

    std::optional<std::string_view> note_key;
    if (id)
        note_key = *id;
    const Note note =
        TRY(create_note_for_recording(state, std::move(text), std::nullopt, note_key));
    emit_note_added(app, note);
    if (id)
        mark_pipeline_done(app, state, *id, note.id);

    const std::string_view notice_id = notice_for(reason, copied);
    if (const auto notice = notices::find(notice_id))
        post_notice(app, *notice);
    else
        log_fmt("[auto_insert_text] notice {} is missing from the catalogue", notice_id);

    return InsertOutcome{
        .inserted = false,
        .saved_as_note = true,
        .copied_to_clipboard = copied,
        .reason = std::string(reason),
        .note_id = note.id,
    };
}

Result<InsertOutcome> auto_insert_text(AppHandle& app, AppState& state, InsertionServices& services,
                                       std::string text, std::optional<std::string> recording_id) {
    const auto id = usable_id(recording_id);
    // Only the emptiness test trims: the text is pasted and saved exactly as dictated. The
    // target stays remembered for `forget_target_focus`.
    if (trim_unicode(text).empty())
        return InsertOutcome{.reason = std::string(REASON_EMPTY)};

    if (id)
        journal_inserting(state, *id, text);

    const auto target = TRY(take_captured_target(state, id));
    if (!target) {
        log_fmt("[auto_insert_text] no captured target for recording {} — saving as a note",
                id.value_or("(none)"));
        return save_as_note_fallback(app, state, services, std::move(text), REASON_NO_TARGET, id);
    }
    if (target->kind == TargetKind::NotTextField) {
        log_message("[auto_insert_text] focused element is not editable — saving as a note");
        return save_as_note_fallback(app, state, services, std::move(text), REASON_NOT_A_TEXT_FIELD,
                                     id);
    }

    // Journalled as delivered the moment the text is with the target, not after the clipboard
    // is given back: a program ended in between must not deliver the take a second time.
    const auto failure = do_insert(services, *target, text, [&] {
        if (id)
            mark_pipeline_done(app, state, *id, std::nullopt);
    });
    if (!failure)
        return InsertOutcome{.inserted = true, .reason = std::string(REASON_INSERTED)};
    if (failure->target_gone) {
        log_message(
            "[auto_insert_text] the target window/process is gone — refusing to paste into "
            "whatever took its place, saving as a note");
        return save_as_note_fallback(app, state, services, std::move(text), REASON_TARGET_GONE, id);
    }
    log_fmt("[auto_insert_text] insertion failed: {} — saving as a note", failure->message);
    return save_as_note_fallback(app, state, services, std::move(text), REASON_PASTE_FAILED, id);
}

Result<bool> copy_recording_text(AppState& state, InsertionServices& services,
                                 std::string_view recording_id) {
    if (!is_valid_recording_id(recording_id))
        return fail(AppError::internal("malformed recording id"));
    const auto record = read_pipeline_record(state.data_dir, recording_id);
    if (!record)
        return fail(AppError::internal(fmt::format("no record for recording {}", recording_id)));

    // The note is what the user may have edited since; the journal's copy is the fallback.
    std::optional<std::string> text;
    if (record->note_id && !record->note_id->empty()) {
        if (auto notes = lock_mutex(state.notes)) {
            const auto found = std::ranges::find_if(
                **notes, [&](const Note& note) { return note.id == *record->note_id; });
            if (found != (*notes)->end())
                text = found->transcription;
        }
    }
    if (!text)
        text = record->pending_text;
    if (!text || trim_unicode(*text).empty()) {
        return fail(
            AppError::internal(fmt::format("recording {} has no text to copy", recording_id)));
    }

    // Once: the user's next click is the retry.
    const auto written = services.clipboard->write_text(*text);
    if (written)
        return true;
    const std::string reason = facility_error_text(written.error());
    log_fmt("[copy_recording_text] clipboard refused again: {}", reason);
    queue_alert(Fault::ClipboardFailed,
                fmt::format("user-initiated clipboard retry failed: {}", reason));
    return false;
}

void add_insert_commands(CommandTable& table) {
    table.add({
        .name = "capture_target_focus",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const auto recording_id = TRY(args.optional_string("recordingId"));
            AppState* state = TRY(require_app_state(context.app, "capture_target_focus"));
            InsertionServices* services = TRY(require_services(context.app));
            // The window functions run before the store's lock is taken.
            const auto found = read_capture_target(*services->windows, getpid());
            return Json(TRY(remember_target(*state, recording_id, found)));
        },
    });
    table.add({
        .name = "forget_target_focus",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string recording_id = TRY(args.string("recordingId"));
            AppState* state = TRY(require_app_state(context.app, "forget_target_focus"));
            TRY(forget_target(*state, recording_id));
            return Json(nullptr);
        },
    });
    table.add({
        .name = "auto_insert_text",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            std::string text = TRY(args.string("text"));
            auto recording_id = TRY(args.optional_string("recordingId"));
            AppState* state = TRY(require_app_state(context.app, "auto_insert_text"));
            InsertionServices* services = TRY(require_services(context.app));
            const InsertOutcome outcome = TRY(auto_insert_text(
                context.app, *state, *services, std::move(text), std::move(recording_id)));
            return outcome.to_json();
        },
    });
    table.add({
        .name = "copy_recording_text",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string recording_id = TRY(args.string("recordingId"));
            AppState* state = TRY(require_app_state(context.app, "copy_recording_text"));
            InsertionServices* services = TRY(require_services(context.app));
            return Json(TRY(copy_recording_text(*state, *services, recording_id)));
        },
    });
}

}  // namespace quillan
