// Launch at login: keeping the operating system's login item in line with the `autoStart`
// setting. The commands change the login item first and the setting second; the start-up
// reconcile puts the item back in line with the setting.
#pragma once

#include <memory>
#include <string_view>

#include "base/app_error.hpp"
#include "base/platform/login_item.hpp"
#include "commands/dispatch.hpp"
#include "records/state.hpp"

namespace quillan {

// Removed after every successful change of the login item, so a drift found later is reported
// afresh.
inline constexpr std::string_view LOGIN_ITEM_DRIFT_MARKER = "login-item-drift-reported";

// Managed state: the login item the commands change (the XDG autostart entry in the program, a
// fake in tests). Registered by the start-up.
struct LoginItemState {
    std::shared_ptr<LoginItem> item;
};

// On: enables the item. Off: queries first and does nothing when it is not registered;
// otherwise (registered, or the query failed) disables it. A refusal of the item is `Internal`
// "Could not enable launch at login: {}" (or "disable"), then the item's error text.
// Touches neither the setting nor "settings.json".
[[nodiscard]] Status apply_login_item(LoginItem& item, bool enable);

// Changes the item, removes the drift marker from the data folder, then sets `autoStart` and
// saves the settings under their lock. A refused item change leaves marker and setting alone; a
// failed save (its error is the answer) leaves the setting as stored and puts the item back in
// line with it.
[[nodiscard]] Status save_auto_start(AppState& state, LoginItem& item, bool enabled);

// {approval: null, drifted, enabled, enforceable: true, registered: bool or null}, keys in this
// order. `drifted` is true exactly when the setting is on and the item reads as not registered
// (a failed query is null, never drift). `Internal` "Mutex poisoned: {}" for a poisoned
// settings lock.
[[nodiscard]] Result<Json> auto_start_status(AppState& state, LoginItem& item);

// The start-up reconcile, run once after the settings were loaded. Leaves the item alone (and
// says so in the log) when the settings file was unreadable at this start; otherwise re-applies
// the item when the setting is on and it is not registered (logging that it was missing) or
// unknown, and removes it when the setting is off and it is registered. A failed apply is only
// logged as "[autostart] {the error's sentence}".
void reconcile_login_item(LoginItem& item, bool auto_start, bool settings_file_was_unreadable);

// `save_auto_start` (task), argument "enabled" (boolean) → null.
// `auto_start_status` (task) → the status object above.
void add_autostart_commands(CommandTable& table);

}  // namespace quillan
