// The scripts the shell places into every page at document start, top frame only.
#pragma once

#include <span>
#include <string_view>

namespace quillan::shell {

// In injection order: the core script API (which carries the window-label token), then the
// add-ons for launch at login, global shortcuts, notifications, updates and window state; each
// add-on attaches its namespace only when the core object exists.
[[nodiscard]] std::span<const std::string_view> injected_scripts();

}  // namespace quillan::shell
