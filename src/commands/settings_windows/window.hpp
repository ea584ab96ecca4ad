// The main window, the overlay and the tray: the last start-up steps that show "main", create
// and place "overlay" and build the tray; the handlers the shell calls for the tray and for the
// windows' events; `show_main_window` and the command `open_recovery_center`.
//
// Every window operation on "main" here ignores its failure: the window is a convenience the
// program can run without, the overlay and the tray are not.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "commands/dispatch.hpp"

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

// What a launch carrying a tray action's argument does when no instance of the program runs.
enum class WithoutInstance : std::uint8_t {
    Start,  // the program starts as usual (its start-up shows "main")
    End,    // the launch ends at once with status 0, having started nothing
};

// A tray item that the program's icon offers too, so that a desktop without a tray keeps it:
// the program's desktop entry lists it as an action of the icon (dash, dock, launcher), which
// starts the program with `argument`; the single-instance hand-over brings that argument to the
// running instance, which does what the tray item `tray_item` does.
struct LaunchAction {
    std::string_view id;        // the desktop entry's action key: letters, digits and "-"
    std::string_view name;      // the menu label
    std::string_view argument;  // the launch argument, after the program path
    std::string_view tray_item;
    WithoutInstance without_instance;
};

// In the order the icon's menu lists them; one row per action.
inline constexpr auto LAUNCH_ACTIONS = std::to_array<LaunchAction>({
    {"show", "Show", "--show", TRAY_SHOW, WithoutInstance::Start},
    {"recovery", "Recovery Center", "--recovery-center", TRAY_RECOVERY, WithoutInstance::Start},
    {"quit", "Quit", "--quit", TRAY_QUIT, WithoutInstance::End},
});

// The action named by the first argument after the program path that is exactly (byte for
// byte) one of `LAUNCH_ACTIONS`' arguments; none when no argument names one.
[[nodiscard]] std::optional<LaunchAction> launch_action_of(const std::vector<std::string>& args);

// A later launch's action: runs the tray item of `launch_action_of(args)` as the tray's menu
// would (Quit ends the program with status 0 after the orderly exit). False, doing nothing,
// when the launch names no action.
bool run_launch_action(AppHandle& app, const std::vector<std::string>& args);

// True when a launch that found no running instance must end at once with status 0 instead of
// starting the program: its action means nothing without one (Quit).
[[nodiscard]] bool launch_ends_without_instance(const std::vector<std::string>& args);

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

// The marker in the data folder that says the user was told once that this desktop has no tray.
inline constexpr std::string_view TRAY_MISSING_MARKER = "tray-missing-reported";

// Start-up, step 3: the tray icon "main-tray" with the menu Show, Hide, Recovery Center, a
// separator and Quit. A failure is logged as "[tray] failed to create tray icon: {}" and the
// program goes on without a tray; the first time this happens for a data folder (no
// `TRAY_MISSING_MARKER` in it yet) the notice "no-tray" tells the user how to reach the
// program without one, and the marker is written (a failure to write it is logged, and the
// notice comes again at the next start). Without `AppState` there is no data folder and no
// notice.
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

// The view a first launch asked for through its icon's action, kept until the main window's
// page takes it: a page starts listening only once it has loaded, so an event sent at start-up
// would be lost. Only the Recovery Center is such a view ("Show" is what every start does).
struct LaunchViewState {
    std::atomic<bool> recovery_center{false};
};

// At the first launch: remembers "--recovery-center" for the main window's page to take.
void remember_launch_view(AppHandle& app, const std::vector<std::string>& args);

// `take_launch_view` (now, no arguments) → "recovery-center" once after a first launch that asked
// for it, else null.
// `open_recovery_center` (now, no arguments) → null.
void add_window_commands(CommandTable& table);

}  // namespace quillan
