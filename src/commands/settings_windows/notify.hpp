// The page commands that post a notification, and the desktop entry that notification servers
// match the program's notifications with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.hpp"
#include "commands/dispatch.hpp"

namespace quillan {

// The program's desktop entry: its name, icon and Exec line (the executable alone), the window
// class its windows carry, and one action per `LAUNCH_ACTIONS` row, in the table's order, whose
// Exec line adds the action's argument. Exec arguments are quoted and escaped as the format
// requires; an executable that is unknown or cannot be written in an Exec line gives an entry
// with neither an Exec line nor actions.
[[nodiscard]] std::string program_desktop_entry(
    std::string_view name, const std::optional<std::filesystem::path>& icon,
    const std::optional<std::filesystem::path>& executable);

// The notification identity: writes "notification-icon.png" into the data folder when it is
// missing (an existing file is left alone), then the desktop entry
// "com.vornik.quillan.desktop" in $XDG_DATA_HOME/applications (`program_desktop_entry`, named
// `product_name`, or "Quillan-Deruz" when empty, with that icon), which notification servers
// match with the notifications' desktop-entry hint and launchers list with the icon's actions.
// Failures are logged; start-up goes on.
void register_notification_identity(AppHandle& app, std::string_view product_name);

// `notify_user` (now) and `notify_notice` (now).
void add_notify_commands(CommandTable& table);

}  // namespace quillan
