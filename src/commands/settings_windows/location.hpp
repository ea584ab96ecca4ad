// Whether the program runs from a temporary, read-only copy of itself, from which it could
// neither update itself nor start at login. Linux desktops never run a program that way: a copy
// that cannot update itself (one without the installation marker) says so when an update is
// checked for instead.
#pragma once

#include <string_view>

#include "commands/dispatch.hpp"

namespace quillan {

inline constexpr std::string_view TRANSLOCATED_MESSAGE =
    "Quillan is running from a temporary, read-only copy, so it cannot update itself or start at "
    "login. Quit Quillan, drag Quillan-Deruz into your Applications folder, and open it from "
    "there.";

// {message, translocated}: the sentence above, and false.
[[nodiscard]] Json install_location_status();

// `install_location_status` (now).
void add_location_commands(CommandTable& table);

}  // namespace quillan
