#include "commands/settings_windows/hotkey_settings.hpp"

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/accelerator.hpp"
#include "commands/settings_windows/settings.hpp"
#include "commands/takes/hotkeys.hpp"
#include "records/state.hpp"

namespace quillan {

namespace {

// The parser's refusal travels as an internal failure with the parser's own sentence.
Result<Shortcut> parse_for_change(std::string_view text) {
    auto parsed = parse_shortcut(text);
    if (!parsed)
        return fail(AppError::internal(parsed.error().text()));
    return parsed;
}

struct ShortcutPair {
    std::optional<Shortcut> toggle;
    std::optional<Shortcut> ptt;
};

// Both shortcuts in effect, copied under both locks (toggle first) so the pair is consistent.
Result<ShortcutPair> copy_pair(AppState& state) {
    auto toggle = TRY(lock_mutex(state.hotkey_toggle));
    auto ptt = TRY(lock_mutex(state.hotkey_ptt));
    return ShortcutPair{*toggle, *ptt};
}

// Failures are ignored by every caller: a shortcut whose earlier binding failed is not bound.
void unbind(GlobalShortcuts& shortcuts, const std::optional<Shortcut>& shortcut) {
    if (shortcut)
        (void)shortcuts.unregister_shortcut(*shortcut);
}

void bind_again(GlobalShortcuts& shortcuts, const ShortcutPair& previous) {
    if (previous.toggle)
        (void)shortcuts.register_shortcut(*previous.toggle);
    if (previous.ptt)
        (void)shortcuts.register_shortcut(*previous.ptt);
}

// Lets the old pair go and grabs the new one, or, when a new shortcut is refused, grabs the old
// pair again. Main thread only: the add-on's key filter reads the grabs there.
Status swap_bindings(GlobalShortcuts& shortcuts, const ShortcutPair& previous,
                     const Shortcut& toggle, const Shortcut& ptt) {
    // Both old grabs go first, so the two roles may swap shortcuts in one call.
    unbind(shortcuts, previous.toggle);
    unbind(shortcuts, previous.ptt);

    if (auto bound = shortcuts.register_shortcut(toggle); !bound) {
        bind_again(shortcuts, previous);
        return fail(AppError::internal("Could not bind toggle hotkey: " + bound.error().display()));
    }
    if (auto bound = shortcuts.register_shortcut(ptt); !bound) {
        (void)shortcuts.unregister_shortcut(toggle);
        bind_again(shortcuts, previous);
        return fail(
            AppError::internal("Could not bind push-to-talk hotkey: " + bound.error().display()));
    }
    return {};
}

// Runs `work` on the main thread and waits for its answer. Never call it there: the work would
// wait behind its own caller. When the loop has ended and drops the work unrun, the answer is
// that the program is shutting down.
Status run_on_main_and_wait(AppHandle& app, std::function<Status()> work) {
    auto promise = std::make_shared<std::promise<Status>>();
    std::future<Status> answer = promise->get_future();
    // The work holds the only reference to the promise, so dropping the work breaks it.
    app.run_on_main(
        [promise = std::move(promise), work = std::move(work)] { promise->set_value(work()); });
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return fail(AppError::internal("the application is shutting down"));
    }
}

Status set_in_effect(Mutex<std::optional<Shortcut>>& field, Shortcut value) {
    auto guard = TRY(lock_mutex(field));
    *guard = std::move(value);
    return {};
}

Status store_texts(AppState& state, std::string_view toggle_text, std::string_view ptt_text) {
    return change_settings(state, [toggle_text, ptt_text](Settings& settings) {
        settings.hotkey_toggle = std::string(toggle_text);
        settings.hotkey_ptt = std::string(ptt_text);
    });
}

// Lets the new pair go and grabs the previous one again. Main thread only, as `swap_bindings`.
void restore_bindings(GlobalShortcuts& shortcuts, const Shortcut& toggle, const Shortcut& ptt,
                      const ShortcutPair& previous) {
    (void)shortcuts.unregister_shortcut(toggle);
    (void)shortcuts.unregister_shortcut(ptt);
    bind_again(shortcuts, previous);
}

}  // namespace

void record_hotkey_status(AppHandle& app, std::string_view toggle_text, std::string_view ptt_text) {
    HotkeyState* hotkeys = app.states().try_get<HotkeyState>();
    if (hotkeys == nullptr)
        return;
    auto guard = lock_mutex(hotkeys->rows);
    if (!guard)
        return;
    **guard = {
        {std::string(toggle_text), "", std::string(TOGGLE_ROLE), true},
        {std::string(ptt_text), "", std::string(PTT_ROLE), true},
    };
}

Status save_hotkeys(AppHandle& app, std::string_view toggle_text, std::string_view ptt_text) {
    const Shortcut toggle = TRY(parse_for_change(toggle_text));
    const Shortcut ptt = TRY(parse_for_change(ptt_text));
    if (toggle == ptt)
        return fail(AppError::internal(std::string(SAME_SHORTCUTS_ERROR)));

    AppState* state = try_app_state(app.states());
    if (state == nullptr)
        return fail(AppError::internal("the application state is not registered"));
    const ShortcutPair previous = TRY(copy_pair(*state));

    // The add-on's grabs are the main thread's: a change made here, on a worker, would race the
    // key filter that reads them as the keys are pressed.
    TRY(run_on_main_and_wait(app, [&app, &previous, &toggle, &ptt] {
        return swap_bindings(app.global_shortcuts(), previous, toggle, ptt);
    }));

    // A pair the file refused is let go again: the panel keeps the stored pair as the one in
    // force, and a later save of another key must not write the refused pair behind its back.
    Status outcome = store_texts(*state, toggle_text, ptt_text);
    if (!outcome && outcome.error().kind() == AppError::Kind::Io) {
        (void)run_on_main_and_wait(app, [&app, &toggle, &ptt, &previous] {
            restore_bindings(app.global_shortcuts(), toggle, ptt, previous);
            return Status{};
        });
        return outcome;
    }
    // Otherwise (a poisoned record) the new pair is what the system now delivers, so the
    // comparison and the rows follow it; else no press would be recognised at all.
    for (auto [field, value] :
         {std::pair{&state->hotkey_toggle, toggle}, std::pair{&state->hotkey_ptt, ptt}}) {
        if (auto set = set_in_effect(*field, value); !set && outcome)
            outcome = std::move(set);
    }
    record_hotkey_status(app, toggle_text, ptt_text);
    return outcome;
}

void add_hotkey_settings_commands(CommandTable& table) {
    table.add({
        .name = "save_hotkeys",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string toggle = TRY(args.string("hotkeyToggle"));
            const std::string ptt = TRY(args.string("hotkeyPtt"));
            TRY(save_hotkeys(context.app, toggle, ptt));
            return Json(nullptr);
        },
    });
}

}  // namespace quillan
