/*
 * Shows and hides the main window, creates the overlay and the tray icon, and routes what the user
 * asks of them. Menu clicks and launch arguments meet in one place: an argument is looked up in
 * `LAUNCH_ACTIONS`, becomes a tray item id and goes to `on_tray_menu_event` as if it had been
 * picked in the menu. Two flags carry state between calls. `AppState::quitting` decides whether a
 * close request hides "main" or really closes it, and `LaunchViewState` keeps a start-up wish
 * until the page takes it. `AppState` is looked up at each use, and each use copes with its
 * absence.
 */
#include "commands/settings_windows/window.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "commands/settings_windows/app.hpp"
#include "commands/takes/overlay.hpp"
#include "domain/notices/notices.hpp"
#include "domain/updates/rollback.hpp"
#include "records/state.hpp"

namespace quillan {
namespace {

constexpr std::string_view AUTOSTART_ARGUMENT = "--autostart";
constexpr std::string_view NO_TRAY_NOTICE = "no-tray";

// The shell reports its failures as `Window` errors; their text is what a message quotes.
std::string shell_error_text(const AppError& error) {
    return error.kind() == AppError::Kind::Window ? error.text() : error.display();
}

void hide_main_window(AppHandle& app) {
    if (app.window_exists(MAIN_WINDOW_LABEL))
        (void)app.hide_window(MAIN_WINDOW_LABEL);
}

// Without a tray the program runs on unseen once its window is closed: say once for this data
// folder how to reach it, and not at every start after.
void report_missing_tray_once(AppHandle& app) {
    const AppState* state = try_app_state(app.states());
    if (state == nullptr)
        return;
    // Only the presence of this file counts, its content is empty. Removing it makes the notice
    // come again the next time the tray cannot be built.
    const std::filesystem::path marker = state->data_dir / TRAY_MISSING_MARKER;
    if (file_present(marker))
        return;
    // The notice goes out before the marker is written, so a program that dies in between repeats
    // the notice at the next start instead of losing it.
    if (const auto notice = notices::find(NO_TRAY_NOTICE))
        post_notice(app, *notice);
    if (auto written = write_file_atomic(marker, ""); !written) {
        log_fmt("[tray] could not note that the missing tray was reported: {}",
                written.error().display());
    }
}

}  // namespace

// Focus is asked for last, once the window is visible and no longer minimised. Each call is made
// whatever the one before it returned.
void show_main_window(AppHandle& app) {
    if (!app.window_exists(MAIN_WINDOW_LABEL))
        return;
    (void)app.show_window(MAIN_WINDOW_LABEL);
    (void)app.unminimize_window(MAIN_WINDOW_LABEL);
    (void)app.focus_window(MAIN_WINDOW_LABEL);
}

void present_main_window_at_startup(AppHandle& app, const std::vector<std::string>& args) {
    if (!app.window_exists(MAIN_WINDOW_LABEL))
        return;
    // {"quillan", "--autostart"} hides the window and returns; {"quillan", "--recovery-center"}
    // falls through and shows it, while `remember_launch_view` takes care of the view to open.
    for (const std::string& argument : args) {
        if (argument == AUTOSTART_ARGUMENT) {
            (void)app.hide_window(MAIN_WINDOW_LABEL);
            return;
        }
    }
    show_main_window(app);
}

LogicalPosition initial_overlay_position(AppHandle& app) {
    const std::vector<Monitor> monitors = app.monitors().value_or(std::vector<Monitor>{});
    log_fmt("[overlay] {} monitor(s) detected", monitors.size());
    for (const Monitor& monitor : monitors) {
        log_fmt("[overlay]   pos=({},{}) size={}×{} scale={:.2f}", monitor.x, monitor.y,
                monitor.width, monitor.height, monitor.scale);
    }
    if (monitors.empty()) {
        log_message("[overlay] WARNING: no monitors detected — using fallback position");
        return OVERLAY_FALLBACK_POSITION;
    }
    // On Windows the primary monitor sits at the origin; elsewhere the nearest one stands in.
    const Monitor* chosen = nullptr;
    // Starting at the maximum lets the first monitor win the comparison, so `chosen` is set when
    // the loop ends: the empty list has already returned above.
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (const Monitor& monitor : monitors) {
        // Widened to 64 bits before the absolute value and the sum, so large coordinates do not
        // overflow. Monitors at (1920,0) and (0,1080) give 1920 and 1080, and the second is
        // chosen.
        const std::int64_t distance =
            std::llabs(std::int64_t{monitor.x}) + std::llabs(std::int64_t{monitor.y});
        if (distance < best) {
            best = distance;
            chosen = &monitor;
        }
    }
    const double scale = chosen->scale;
    // The monitor's rectangle is divided by its scale first, because the overlay's size and margin
    // are already logical. A 2560×1440 monitor at the origin with scale 1.25 is 2048×1152 logical,
    // which gives x = (2048 − 112) × 0.5 = 968 and y = 1152 − 48 − 40 = 1064.
    const LogicalPosition position{
        .x = chosen->x / scale + (chosen->width / scale - OVERLAY_WIDTH) * 0.5,
        .y = chosen->y / scale + chosen->height / scale - OVERLAY_HEIGHT - OVERLAY_BOTTOM_MARGIN,
    };
    log_fmt("[overlay] logical position: x={:.1f}, y={:.1f} (scale={:.2f})", position.x, position.y,
            scale);
    return position;
}

Status create_overlay_window(AppHandle& app) {
    const LogicalPosition position = initial_overlay_position(app);
    WindowOptions options{
        .label = std::string(OVERLAY_WINDOW_LABEL),
        .url = "overlay.html",
        .title = "",
        .width = static_cast<int>(OVERLAY_WIDTH),
        .height = static_cast<int>(OVERLAY_HEIGHT),
        .x = static_cast<int>(position.x),
        .y = static_cast<int>(position.y),
        .resizable = false,
        .decorations = false,
        .transparent = true,
        .always_on_top = true,
        .skip_taskbar = true,
        // Window managers that reparent would catch its clicks in their frame and could move
        // it to one workspace: an override-redirect window is on every workspace, has no
        // shadow and keeps its empty input shape.
        .popup = true,
        .ignore_cursor_events = true,
    };
    // `TRY` leaves with the first error, so the steps after this one run only on a window that was
    // created.
    TRY(app.create_window(options));
    TRY(app.set_window_size(OVERLAY_WINDOW_LABEL, OVERLAY_WIDTH, OVERLAY_HEIGHT));
    // The options above hold whole numbers, so the casts cut off any fraction; this call passes
    // the full values. On a 1366×768 monitor at the origin with scale 1.25, x is 490.4 here but
    // 490 in the options.
    TRY(set_overlay_position(app, OVERLAY_WINDOW_LABEL, position.x, position.y));
    // A failure here counts as much as one in creating the window: an overlay that takes the mouse
    // would catch clicks meant for what lies under it.
    TRY(app.set_ignore_cursor_events(OVERLAY_WINDOW_LABEL, true));
    return {};
}

void build_tray(AppHandle& app) {
    // Called on the spot, this lambda gathers the ways to fail into one `Status`, so a missing
    // icon and a refused tray take the same path below: log, then tell the user.
    const auto built = [&app]() -> Status {
        // The first text of an entry is the id that `on_tray_menu_event` receives. A new item
        // needs a branch there too, since an unknown id is dropped silently. The pair of empty
        // texts is the separator.
        std::vector<TrayMenuItem> menu{
            {std::string(TRAY_SHOW), "Show"},
            {std::string(TRAY_HIDE), "Hide"},
            {std::string(TRAY_RECOVERY), "Recovery Center"},
            {"", ""},
            {std::string(TRAY_QUIT), "Quit"},
        };
        const std::optional<WindowIcon> icon = app.default_window_icon();
        if (!icon)
            return fail(AppError::window("the application has no default window icon"));
        // The callbacks hold `app` by reference and run long after this function has returned, so
        // the handle must outlive the tray. With `menu_on_left_click` off, a left click is left to
        // `on_tray_icon_event`, which toggles the window.
        return app.create_tray(TrayOptions{
            .id = std::string(TRAY_ID),
            .tooltip = std::string(TRAY_TOOLTIP),
            .icon = *icon,
            .menu = std::move(menu),
            .menu_on_left_click = false,
            .on_menu = [&app](std::string_view item_id) { on_tray_menu_event(app, item_id); },
            .on_icon = [&app](const TrayIconEvent& event) { on_tray_icon_event(app, event); },
        });
    }();
    if (!built) {
        log_fmt("[tray] failed to create tray icon: {}", shell_error_text(built.error()));
        report_missing_tray_once(app);
    }
}

// The order of the arguments decides, not that of the table: {"quillan", "--quit", "--show"}
// yields Quit. An empty list yields none, as the loop starts at index 1.
std::optional<LaunchAction> launch_action_of(const std::vector<std::string>& args) {
    // The program path is no argument: only what follows it can ask for an action.
    for (std::size_t index = 1; index < args.size(); ++index) {
        for (const LaunchAction& action : LAUNCH_ACTIONS) {
            if (args[index] == action.argument)
                return action;
        }
    }
    return std::nullopt;
}

bool run_launch_action(AppHandle& app, const std::vector<std::string>& args) {
    const auto action = launch_action_of(args);
    if (!action)
        return false;
    // The result only says that an action was named. Whether the action worked is not reported
    // back; a Recovery Center that fails to open shows up in the log.
    on_tray_menu_event(app, action->tray_item);
    return true;
}

bool launch_ends_without_instance(const std::vector<std::string>& args) {
    const auto action = launch_action_of(args);
    // {"quillan", "--quit"} gives true; "--show" and "--recovery-center" give false, and so does a
    // launch without an action, which starts normally.
    return action && action->without_instance == WithoutInstance::End;
}

void on_tray_menu_event(AppHandle& app, std::string_view item_id) {
    if (item_id == TRAY_SHOW) {
        show_main_window(app);
    } else if (item_id == TRAY_HIDE) {
        hide_main_window(app);
    } else if (item_id == TRAY_RECOVERY) {
        if (auto opened = open_recovery_center(app); !opened)
            log_fmt("[recovery] could not open from the tray: {}", opened.error().display());
    } else if (item_id == TRAY_QUIT) {
        // `quitting` is set before the exit, so that a close request for "main" arriving on the
        // way out is let through instead of being turned into a hide. Without `AppState` both
        // steps are skipped and the program still exits.
        if (AppState* state = try_app_state(app.states())) {
            state->quitting.exchange(true);
            mark_run_healthy(state->data_dir);
        }
        // The shell's exit cannot be refused: it ends the loop through the normal exit path.
        app.exit(0);
    }
}

void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event) {
    // Press and release are told apart by the event's state. Acting on the release alone makes one
    // click toggle the window once instead of twice.
    if (event.kind != TrayIconEventKind::Click || event.button != MouseButton::Left ||
        event.state != ButtonState::Released) {
        return;
    }
    if (!app.window_exists(MAIN_WINDOW_LABEL))
        return;
    if (app.is_window_visible(MAIN_WINDOW_LABEL).value_or(false)) {
        (void)app.hide_window(MAIN_WINDOW_LABEL);
    } else {
        show_main_window(app);
    }
}

void on_main_window_event(AppHandle& app, WindowEvent& event,
                          const OverlayPositioner& position_overlay) {
    if (event.label != MAIN_WINDOW_LABEL)
        return;
    switch (event.kind) {
        case WindowEventKind::CloseRequested: {
            const AppState* state = try_app_state(app.states());
            // Without `AppState` the program counts as not quitting, so a close request then hides
            // the window too.
            const bool quitting = state != nullptr && state->quitting.load();
            if (!quitting) {
                event.prevent_close();
                (void)app.hide_window(MAIN_WINDOW_LABEL);
                return;
            }
            // "main" is left out because its own close is already under way: returning without
            // `prevent_close` lets it happen. The others need asking, or the overlay would stay
            // open after it.
            for (const std::string& label : app.window_labels()) {
                if (label != MAIN_WINDOW_LABEL)
                    (void)app.close_window(label);
            }
            return;
        }
        case WindowEventKind::FocusChanged:
            // The default argument is an empty `std::function`, and calling that would throw,
            // hence the test.
            if (!event.focused && position_overlay)
                position_overlay(app);
            if (app.window_exists(OVERLAY_WINDOW_LABEL))
                (void)app.emit("main-focus", Json{{"focused", event.focused}});
            return;
    }
}

Status open_recovery_center(AppHandle& app) {
    // Shown first, so the user has the window in front of them when the page reacts. Failing to
    // show it does not stop the event, and the emit alone decides the result.
    show_main_window(app);
    if (auto emitted = app.emit("open-recovery-center", Json(nullptr)); !emitted) {
        return fail(AppError::window(fmt::format("could not open the Recovery Center: {}",
                                                 shell_error_text(emitted.error()))));
    }
    return {};
}

void remember_launch_view(AppHandle& app, const std::vector<std::string>& args) {
    const auto action = launch_action_of(args);
    if (!action || action->tray_item != TRAY_RECOVERY)
        return;
    // A state registered earlier is reused, so the flag is set on the very object that
    // `take_launch_view` looks up.
    if (LaunchViewState* registered = app.states().try_get<LaunchViewState>()) {
        registered->recovery_center.store(true);
        return;
    }
    auto state = std::make_shared<LaunchViewState>();
    // Set before the state is handed over, so whoever finds it registered also finds the request
    // in it.
    state->recovery_center.store(true);
    app.states().manage(std::move(state));
}

void add_window_commands(CommandTable& table) {
    table.add(CommandSpec{
        .name = "take_launch_view",
        .mode = CommandMode::Now,
        .body = [](const ArgReader& /*args*/, CommandContext& context) -> Result<Json> {
            LaunchViewState* state = context.app.states().try_get<LaunchViewState>();
            // `exchange` reads and clears the flag in one step, so two calls cannot both receive
            // the view. A launch that asked for no view may have registered no state, which
            // answers null as well.
            if (state && state->recovery_center.exchange(false))
                return Json("recovery-center");
            return Json(nullptr);
        },
    });
    table.add(CommandSpec{
        .name = "open_recovery_center",
        .mode = CommandMode::Now,
        .body = [](const ArgReader& /*args*/, CommandContext& context) -> Result<Json> {
            TRY(open_recovery_center(context.app));
            return Json(nullptr);
        },
    });
}

}  // namespace quillan
