// The two system-wide shortcuts: the toggle (one press starts a recording, the next stops it)
// and push-to-talk (a recording runs while the keys are held). Which shortcuts are in force at
// start-up, their registration with the global-shortcut add-on and the notices when that fails,
// the table of what was registered, the press handler that turns presses and releases into
// events for the windows, and the short test mode in which presses are only reported.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "base/clock.hpp"
#include "base/platform/global_shortcuts.hpp"
#include "base/platform/shortcut.hpp"
#include "commands/dispatch.hpp"
#include "domain/notices/notifications.hpp"
#include "records/settings.hpp"
#include "records/state.hpp"

namespace quillan {

inline constexpr std::string_view DEFAULT_TOGGLE_SHORTCUT = "Alt+Space";
inline constexpr std::string_view DEFAULT_PTT_SHORTCUT = "Alt+KeyR";
inline constexpr std::string_view TOGGLE_ROLE = "toggle";
inline constexpr std::string_view PTT_ROLE = "ptt";
// The error of the push-to-talk row when both roles hold the same shortcut.
inline constexpr std::string_view DUPLICATE_ERROR = "duplicate";
// The length of one test-mode period.
inline constexpr std::uint64_t HOTKEY_TEST_WINDOW_MS = 120'000;

// The outcome of binding one role.
struct HotkeyRegistration {
    std::string accelerator;  // the settings' text that was bound or refused, as stored
    std::string error;        // empty when registered; "duplicate"; else the add-on's error
    std::string role;         // "toggle" or "ptt"
    bool registered = false;

    bool operator==(const HotkeyRegistration&) const = default;
};

// Managed state: what the start-up registration (and later `save_hotkeys`) recorded, toggle row
// first. Registered empty at start-up.
struct HotkeyState {
    Mutex<std::vector<HotkeyRegistration>> rows;
};

// Posts one notice; the start-up hands in the program's notification poster.
using NoticePoster = std::function<void(NotificationRequest)>;

// The wall time of `clock` in whole milliseconds since 1970-01-01T00:00:00Z; 0 before that.
[[nodiscard]] std::uint64_t now_unix_ms(const Clock& clock = real_clock());

// The two shortcuts in force for this run.
struct StartupShortcuts {
    Shortcut toggle;
    Shortcut ptt;
};

// Parses both stored texts. A text that does not parse is logged, replaced in `settings` by its
// default (in memory only) and named in one "Quillan reset a shortcut" notice for both roles.
[[nodiscard]] StartupShortcuts resolve_startup_shortcuts(Settings& settings,
                                                         const NoticePoster& post);

// Binds one role with the add-on. Never fails: a refusal is logged and comes back as a row with
// `registered` false and the add-on's error text.
[[nodiscard]] HotkeyRegistration register_hotkey(AppHandle& app, std::string_view role,
                                                 const Shortcut& shortcut,
                                                 std::string_view accelerator);

// Binds both roles (once when they are equal: the push-to-talk row is then "duplicate"), posts
// the notices for a duplicate and for refused shortcuts, and replaces the rows of `hotkeys`
// (kept as they were when that lock is poisoned). `resolved` are the values `AppState` was
// given; the texts are read from `state`'s settings (empty when that lock is poisoned).
void register_startup_shortcuts(AppHandle& app, AppState& state, HotkeyState& hotkeys,
                                const StartupShortcuts& resolved, const NoticePoster& post);

// The human label of an accelerator text for notices: modifiers named as a Linux user knows
// them ("CommandOrControl+Shift+Space" → "Ctrl+Shift+Space", "super + keya" → "Win+keya");
// key names are kept as written.
[[nodiscard]] std::string shortcut_label(std::string_view accelerator);

// The add-on's one handler, on the main thread, for every press and release of a registered
// shortcut: the recording events, or "hotkey-test-pressed" in test mode. Emits to every window;
// a failed emission is dropped. Does nothing before `AppState` is registered. Test mode is read
// against the wall time of `clock`.
void on_global_shortcut(AppHandle& app, const Shortcut& shortcut, ShortcutState state,
                        const Clock& clock = real_clock());

// The handler to give the add-on when the shell builds it: `on_global_shortcut` on `app`.
// `app` must outlive the add-on.
[[nodiscard]] std::function<void(const Shortcut&, ShortcutState)> global_shortcut_handler(
    AppHandle& app);

// Test mode on until `now` + 120,000 ms (a new period from this call), or off at once.
void set_hotkey_test_mode(bool on, std::uint64_t now);

// `hotkey_status` (task) → the rows of `HotkeyState` as [{role, accelerator, registered,
//   error}], in table order; `Internal` "Mutex poisoned: …" when the table's lock is poisoned.
// `set_hotkey_test_mode` (now), argument "on" (boolean) → null.
void add_hotkey_commands(CommandTable& table);

}  // namespace quillan
