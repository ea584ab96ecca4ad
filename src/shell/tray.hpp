// The tray icon (never included outside src/shell). Main thread only.
//
// Two kinds of notification area exist on Linux desktops and the tray uses whichever is there
// when it is built:
// - a StatusNotifierWatcher on the session bus (KDE, GNOME with the AppIndicator extension,
//   most panels): the icon is a StatusNotifierItem with a com.canonical.dbusmenu menu, made by
//   libayatana-appindicator. Such hosts send no button events: a click opens the menu, and the
//   middle click ("secondary activate") is reported as a released left click, so it toggles
//   the main window as a left click would;
// - otherwise an XEmbed system tray (the "_NET_SYSTEM_TRAY_S{n}" selection has an owner): a
//   GtkStatusIcon, which reports real button presses and releases; the menu opens on the right
//   button (or on the left one when `menu_on_left_click`).
// With neither, there is no tray and `create` fails.
#pragma once

#include <memory>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"

namespace quillan::shell {

class Tray {
  public:
    virtual ~Tray() = default;

    // Builds and shows the icon. `Window` error naming what is missing when the desktop offers
    // no tray, or when the icon's pixels do not match its size.
    [[nodiscard]] static Result<std::unique_ptr<Tray>> create(TrayOptions options);
};

}  // namespace quillan::shell
