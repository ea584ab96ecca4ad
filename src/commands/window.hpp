// The main window, the overlay and the tray: the last start-up steps that show "main", create
// and place "overlay" and build the tray; the handlers the shell calls for the tray and for the
// windows' events; `show_main_window` and the command `open_recovery_center`.
//
// Every window operation on "main" here ignores its failure: the window is a convenience the
// program can run without, the overlay and the tray are not.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.hpp"
#include "lib/app_handle.hpp"

namespace quillan {

inline constexpr std::string_view OVERLAY_WINDOW_LABEL = "overlay";
// The overlay's size and its margin above the monitor's bottom edge, logical px.
inline constexpr double OVERLAY_WIDTH = 112;
inline constexpr double OVERLAY_HEIGHT = 48;
inline constexpr double OVERLAY_BOTTOM_MARGIN = 40;

// A position in logical px.
struct LogicalPosition {
    double x = 0;
    double y = 0;

    bool operator==(const LogicalPosition&) const = default;
};

// Where the overlay goes when the shell lists no monitor.
inline constexpr LogicalPosition OVERLAY_FALLBACK_POSITION{880, 980};

inline constexpr std::string_view TRAY_ID = "main-tray";
inline constexpr std::string_view TRAY_TOOLTIP = "Quillan-Deruz";
inline constexpr std::string_view TRAY_SHOW = "tray-show";
inline constexpr std::string_view TRAY_HIDE = "tray-hide";
inline constexpr std::string_view TRAY_RECOVERY = "tray-recovery";
inline constexpr std::string_view TRAY_QUIT = "tray-quit";

// Start-up, step 1: hides "main" when some argument (program path included) is exactly
// "--autostart" (a launch at login), otherwise shows, unminimises and focuses it. Nothing when
// there is no window "main".
void present_main_window_at_startup(AppHandle& app, const std::vector<std::string>& args);

// The overlay's first place: centred on the whole rectangle of the monitor whose top-left corner
// is nearest the origin (|x| + |y|, the first listed on a tie), its bottom edge
// `OVERLAY_BOTTOM_MARGIN` above the monitor's. Logs the monitors, then the position or the
// fallback warning. A failed monitor listing counts as no monitor.
[[nodiscard]] LogicalPosition initial_overlay_position(AppHandle& app);

// Start-up, step 2: builds the visible, transparent, undecorated, always-on-top window
// "overlay" ("overlay.html") at `initial_overlay_position`, sets its size and position again and
// makes it ignore the mouse. The first failure is returned; start-up must end with it.
[[nodiscard]] Status create_overlay_window(AppHandle& app);

// Start-up, step 3: the tray icon "main-tray" with the menu Show, Hide, Recovery Center, a
// separator and Quit. A failure is logged as "[tray] failed to create tray icon: {}" and the
// program goes on without a tray.
void build_tray(AppHandle& app);

// The tray menu: "tray-show", "tray-hide", "tray-recovery", "tray-quit" (sets `quitting`,
// marks the run healthy and exits with 0); any other id does nothing.
void on_tray_menu_event(AppHandle& app, std::string_view item_id);

// A released left click toggles "main" (hidden or unknown → shown, unminimised, focused);
// every other icon event does nothing.
void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event);

// Moves the overlay under the mouse pointer; the recording front end provides it.
using OverlayPositioner = std::function<void(AppHandle&)>;

// The window-event hook, acting on "main" only. A close request while not quitting is
// prevented and hides "main"; while quitting, every other window is asked to close and "main"
// closes. A focus change emits "main-focus" {"focused"} to every window while "overlay" exists;
// a focus loss first runs `position_overlay` (none: the overlay stays where it is).
void on_main_window_event(AppHandle& app, WindowEvent& event,
                          const OverlayPositioner& position_overlay = {});

// Shows, unminimises and focuses "main", ignoring failures; nothing when it does not exist.
void show_main_window(AppHandle& app);

// Shows "main" and emits "open-recovery-center" (null) to every window. `Window`
// "could not open the Recovery Center: {}" when the emit fails.
[[nodiscard]] Status open_recovery_center(AppHandle& app);

// `open_recovery_center` (now, no arguments) → null.
void add_window_commands(CommandTable& table);

}  // namespace quillan
