/*
 * Turns the two stored shortcut texts into working global shortcuts and their presses into events
 * for the pages. At start-up `resolve_startup_shortcuts` comes first: it repairs the texts and
 * yields the parsed shortcuts that `register_startup_shortcuts` then binds, leaving one row per
 * role for `hotkey_status`. Later presses come in through `global_shortcut_handler` and are
 * compared with the shortcuts held in `AppState`, not with those rows. While the deadline in
 * `hotkey_test_deadline()` lies ahead, a press only reports its role and starts no recording.
 */
#include "commands/takes/hotkeys.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/accelerator.hpp"
#include "base/log.hpp"

namespace quillan {

namespace {

constexpr std::string_view NOTICE_ACTION = "settings";

// Written to fit inside "The {} shortcut": one label stands alone, two become "recording (A) and
// the push-to-talk (B)".
std::string join_labels(const std::vector<std::string>& labels) {
    return fmt::format("{}", fmt::join(labels, " and the "));
}

// Parses one stored text, putting the default in its place when it does not parse. Returns
// the label for the notice when it fell back.
std::optional<std::string> resolve_role(std::string& text, std::string_view word,
                                        std::string_view log_role, std::string_view fallback,
                                        Shortcut& resolved) {
    if (auto parsed = parse_shortcut(text)) {
        resolved = std::move(*parsed);
        return std::nullopt;
    } else {
        log_fmt("[hotkeys] {} — falling back to default {} hotkey", parsed.error().text(),
                log_role);
    }
    // Built before `text` is overwritten, because the notice must quote what was refused: a
    // recording text "nonsense" that does not parse gives "recording (nonsense)".
    std::string label = fmt::format("{} ({})", word, text);
    // `text` is the caller's own setting, so code reading the record afterwards sees the default.
    // Only the record in memory changes here.
    text = std::string(fallback);
    // The two defaults always parse.
    resolved = parse_shortcut(text).value();
    return label;
}

// A poisoned mutex gives an empty text instead of an error. The check comes after locking, since
// the mutex may become poisoned while this call waits for it. The text is copied out, so no lock
// is held once the function returns.
std::string settings_text(AppState& state, std::string Settings::*field) {
    auto guard = state.settings.lock_unchecked();
    if (state.settings.is_poisoned())
        return {};
    return (*guard).*field;
}

// A poisoned field counts as no shortcut: the role then matches no press, and the handler carries
// on.
std::optional<Shortcut> copy_shortcut(Mutex<std::optional<Shortcut>>& field) {
    auto guard = field.lock_unchecked();
    if (field.is_poisoned())
        return std::nullopt;
    return *guard;
}

// The deadline itself is already outside the window. Zero means off, since no time is below it,
// and the mode ends by itself once the clock reaches the deadline, without another call.
bool test_mode_on(std::uint64_t now) {
    return now < static_cast<std::uint64_t>(hotkey_test_deadline().load());
}

}  // namespace

std::uint64_t now_unix_ms(const Clock& clock) {
    return unix_ms(clock);
}

StartupShortcuts resolve_startup_shortcuts(Settings& settings, const NoticePoster& post) {
    StartupShortcuts resolved;
    std::vector<std::string> fallbacks;
    // Each role is resolved on its own, so a bad recording text leaves a good push-to-talk text
    // untouched.
    if (auto label = resolve_role(settings.hotkey_toggle, "recording", "toggle",
                                  DEFAULT_TOGGLE_SHORTCUT, resolved.toggle)) {
        fallbacks.push_back(std::move(*label));
    }
    if (auto label = resolve_role(settings.hotkey_ptt, "push-to-talk", "PTT", DEFAULT_PTT_SHORTCUT,
                                  resolved.ptt)) {
        fallbacks.push_back(std::move(*label));
    }
    // One notice covers both roles, which is why the labels are collected first. Without a poster
    // the texts are still reset, and the log alone tells of it.
    if (!fallbacks.empty() && post) {
        post(notice_with_action(
            new_notice("Quillan reset a shortcut",
                       fmt::format("The {} shortcut could not be used, so Quillan switched it "
                                   "back to the default. Open Settings to pick another.",
                                   join_labels(fallbacks))),
            NOTICE_ACTION));
    }
    return resolved;
}

// A refusal becomes a row instead of an error, so the caller goes on to the other role. The shell
// receives `shortcut`, while `accelerator` is only text for the row and the log; both must stem
// from the same setting.
HotkeyRegistration register_hotkey(AppHandle& app, std::string_view role, const Shortcut& shortcut,
                                   std::string_view accelerator) {
    if (auto registered = app.global_shortcuts().register_shortcut(shortcut); !registered) {
        const std::string error = registered.error().display();
        log_fmt("[hotkeys] failed to register the {} hotkey ({}): {}", role, accelerator, error);
        return {std::string(accelerator), error, std::string(role), false};
    }
    return {std::string(accelerator), "", std::string(role), true};
}

void register_startup_shortcuts(AppHandle& app, AppState& state, HotkeyState& hotkeys,
                                const StartupShortcuts& resolved, const NoticePoster& post) {
    // The texts come from `state` but the parsed shortcuts from `resolved`. They describe the same
    // keys only when the settings repaired by `resolve_startup_shortcuts` are the ones `state`
    // holds by now.
    const std::string toggle_text = settings_text(state, &Settings::hotkey_toggle);
    const std::string ptt_text = settings_text(state, &Settings::hotkey_ptt);
    const auto notify = [&post](NotificationRequest request) {
        if (post)
            post(std::move(request));
    };

    std::vector<HotkeyRegistration> rows;
    // The parsed shortcuts are compared, not the texts, so two spellings that parse to equal
    // shortcuts count as the same.
    if (resolved.toggle == resolved.ptt) {
        log_fmt("[hotkeys] toggle and push-to-talk are both {} — binding it once", toggle_text);
        rows.push_back(register_hotkey(app, TOGGLE_ROLE, resolved.toggle, toggle_text));
        // Push-to-talk gets its row without a registration attempt. The toggle's row has to stay
        // in front, as the notice below takes the shortcut from `rows.front()`.
        rows.push_back({ptt_text, std::string(DUPLICATE_ERROR), std::string(PTT_ROLE), false});
        notify(notice_with_action(
            new_notice("Quillan — shortcuts need attention",
                       fmt::format("Toggle and push-to-talk hotkeys must differ — both are set "
                                   "to {}. Open Quillan Settings to pick a different "
                                   "push-to-talk shortcut.",
                                   shortcut_label(rows.front().accelerator))),
            NOTICE_ACTION));
    } else {
        rows.push_back(register_hotkey(app, TOGGLE_ROLE, resolved.toggle, toggle_text));
        rows.push_back(register_hotkey(app, PTT_ROLE, resolved.ptt, ptt_text));
    }

    std::vector<std::string> failed;
    for (const auto& row : rows) {
        // A duplicate has just had its own notice. The toggle bound in that same case is still
        // checked here, so a refusal by the system adds a second notice.
        if (row.registered || row.error == DUPLICATE_ERROR)
            continue;
        // For the toggle with "super+shift+F9" this gives "recording (Win+Shift+F9)".
        failed.push_back(fmt::format("{} ({})", row.role == PTT_ROLE ? "push-to-talk" : "recording",
                                     shortcut_label(row.accelerator)));
    }
    if (!failed.empty()) {
        notify(notice_with_action(
            new_notice(failed.size() == 1 ? "Quillan — shortcut unavailable"
                                          : "Quillan — shortcuts unavailable",
                       fmt::format("Another app is already using the {} shortcut, so it will not "
                                   "work. Open Quillan Settings to pick a different one.",
                                   join_labels(failed))),
            NOTICE_ACTION));
    }

    // The finished table is stored in one go, after registering and notifying, so the lock is held
    // only for the move and `hotkey_status` cannot see half of it. If the mutex is poisoned, the
    // new rows are dropped.
    auto guard = hotkeys.rows.lock_unchecked();
    if (!hotkeys.rows.is_poisoned())
        *guard = std::move(rows);
}

// Makes a stored shortcut readable: it splits at "+", trims each piece and gives modifiers one
// name whatever their spelling. " super + shift+r" becomes "Win+Shift+r"; the key keeps its own
// letter case. It does not check that the text is a valid shortcut.
std::string shortcut_label(std::string_view accelerator) {
    constexpr std::string_view BLANKS = " \t\r\n\f\v";
    std::vector<std::string> labels;
    std::size_t start = 0;
    // `<=` admits one last, empty piece when the text ends in "+". For "Ctrl+" the second round
    // starts at 5, the text's size, finds nothing to keep and moves `start` to 6, which ends the
    // loop. An empty text takes one such round and gives an empty label.
    while (start <= accelerator.size()) {
        auto plus = accelerator.find('+', start);
        if (plus == std::string_view::npos)
            plus = accelerator.size();
        std::string_view part = accelerator.substr(start, plus - start);
        start = plus + 1;
        const auto first = part.find_first_not_of(BLANKS);
        // Blank pieces are left out, so "Ctrl++A" reads "Ctrl+A".
        if (first == std::string_view::npos)
            continue;
        // A character that is not blank was found, so the search from the end succeeds too. For "
        // shift " the bounds are 1 and 5, a length of 5.
        part = part.substr(first, part.find_last_not_of(BLANKS) - first + 1);

        // The lowered copy serves only the comparisons; an unknown piece is added from `part`, as
        // it was written.
        std::string lower(part);
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        if (lower == "cmd" || lower == "command" || lower == "meta" || lower == "super") {
            labels.emplace_back("Win");
        } else if (lower == "alt" || lower == "option") {
            labels.emplace_back("Alt");
        } else if (lower == "ctrl" || lower == "control" || lower == "cmdorctrl" ||
                   lower == "commandorcontrol") {
            labels.emplace_back("Ctrl");
        } else if (lower == "shift") {
            labels.emplace_back("Shift");
        } else {
            labels.emplace_back(part);
        }
    }
    return fmt::format("{}", fmt::join(labels, "+"));
}

void on_global_shortcut(AppHandle& app, const Shortcut& shortcut, ShortcutState state,
                        const Clock& clock) {
    AppState* app_state = try_app_state(app.states());
    if (app_state == nullptr)
        return;
    // One lock at a time, and none held while emitting.
    const auto toggle = copy_shortcut(app_state->hotkey_toggle);
    // These are copies, so a shortcut changed meanwhile counts from the next press on. An empty
    // optional matches nothing.
    const auto ptt = copy_shortcut(app_state->hotkey_ptt);
    const bool pressed = state == ShortcutState::Pressed;

    // Each path in this block returns, so during a test no recording event is sent. Releases are
    // swallowed as well, which gives one report for each press.
    if (test_mode_on(now_unix_ms(clock))) {
        if (!pressed)
            return;
        std::string_view role;
        if (toggle && shortcut == *toggle) {
            role = TOGGLE_ROLE;
        } else if (ptt && shortcut == *ptt) {
            role = PTT_ROLE;
        } else {
            return;
        }
        (void)app.emit("hotkey-test-pressed", Json{{"role", role}});
        return;
    }

    // The toggle is compared first: when both roles hold one shortcut, it acts as the toggle.
    if (toggle && shortcut == *toggle) {
        // Only the press counts, or letting go of the keys would toggle a second time.
        // Push-to-talk needs both: the press starts it and the release stops it.
        if (pressed)
            (void)app.emit("hotkey-recording-toggle", nullptr);
    } else if (ptt && shortcut == *ptt) {
        (void)app.emit(pressed ? "hotkey-ptt-start" : "hotkey-ptt-stop", nullptr);
    }
}

// The handler holds `app` by reference, so the handle must outlive whatever keeps the returned
// function.
std::function<void(const Shortcut&, ShortcutState)> global_shortcut_handler(AppHandle& app) {
    return [&app](const Shortcut& shortcut, ShortcutState state) {
        on_global_shortcut(app, shortcut, state);
    };
}

void set_hotkey_test_mode(bool on, std::uint64_t now) {
    // Switching on again while the mode runs starts a full window from `now`. `now` must come from
    // the clock the handler reads, as `test_mode_on` compares the two directly.
    const std::uint64_t deadline = on ? now + HOTKEY_TEST_WINDOW_MS : 0;
    (void)hotkey_test_deadline().exchange(static_cast<std::int64_t>(deadline),
                                          std::memory_order_seq_cst);
}

void add_hotkey_commands(CommandTable& table) {
    table.add({
        .name = "hotkey_status",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            HotkeyState* hotkeys = context.app.states().try_get<HotkeyState>();
            if (hotkeys == nullptr)
                return fail(AppError::internal("the shortcut table is not registered"));
            std::vector<HotkeyRegistration> rows;
            {
                // Copied in a scope of its own, so the lock is released before the JSON is built.
                // A poisoned mutex makes the command fail, unlike at start-up.
                auto guard = TRY(lock_mutex(hotkeys->rows));
                rows = *guard;
            }
            Json answer = Json::array();
            for (const auto& row : rows) {
                answer.push_back(Json{{"role", row.role},
                                      {"accelerator", row.accelerator},
                                      {"registered", row.registered},
                                      {"error", row.error}});
            }
            return answer;
        },
    });
    table.add({
        .name = "set_hotkey_test_mode",
        .mode = CommandMode::Now,
        .body = [](const ArgReader& args, CommandContext&) -> Result<Json> {
            // Read before anything is changed: when the argument cannot be read, the command fails
            // and the current deadline stays.
            const bool on = TRY(args.boolean("on"));
            set_hotkey_test_mode(on, now_unix_ms());
            return Json(nullptr);
        },
    });
}

}  // namespace quillan
