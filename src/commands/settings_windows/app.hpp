// The commands about the program itself: its version, and whether its main window has focus.
#pragma once

#include "commands/dispatch.hpp"

namespace quillan {

// `get_app_version` (now) → the program's version string.
// `is_main_focused` (now) → true only when the window "main" exists and reports keyboard focus;
// false when it is absent or the focus query fails. Neither command fails.
void add_app_commands(CommandTable& table);

}  // namespace quillan
