/*
 * Places the overlay window, tells its page what to show, and hands web addresses to an opener.
 * For placement, `position_overlay` reads the monitors and the pointer, lets `overlay_monitor`
 * choose one in physical pixels, and has `overlay_position_on` turn that choice into a logical
 * position for the shell. The commands registered at the end do not move the window: showing and
 * hiding only emit a state event, and hiding first asks the recording lock whether a capture is
 * still running. An absent overlay window counts as success in both paths.
 */
#include "commands/takes/overlay.hpp"

#include <chrono>
#include <string>

#include "base/clock.hpp"
#include "commands/takes/recording_lock.hpp"
#include "records/state.hpp"

namespace quillan {
namespace {

constexpr std::string_view URL_REFUSED = "open_external_url only accepts http(s) URLs";

// Left and top edges are inside, right and bottom edges outside, so a point on the border of two
// adjoining monitors belongs to one of them. With monitors at 0 and 1920, each 1920 wide, x = 1920
// is on the second.
bool contains(const Monitor& monitor, double x, double y) {
    const double left = monitor.x;
    const double top = monitor.y;
    return x >= left && x < left + monitor.width && y >= top && y < top + monitor.height;
}

// The shell reports its failures as `Window` errors; anything else is quoted whole.
AppError as_window_error(const AppError& error) {
    return error.kind() == AppError::Kind::Window ? error : AppError::window(error.display());
}

Status emit_overlay_state(AppHandle& app, std::string_view state) {
    if (!app.window_exists(OVERLAY_WINDOW_LABEL))
        return {};
    if (auto emitted = app.emit(OVERLAY_STATE_EVENT, Json{{"state", state}}); !emitted)
        return fail(as_window_error(emitted.error()));
    return {};
}

Opener& command_opener(AppHandle& app) {
    if (const UrlOpenerState* registered = app.states().try_get<UrlOpenerState>();
        registered != nullptr && registered->opener != nullptr) {
        return *registered->opener;
    }
    static XdgOpener system_opener;
    return system_opener;
}

}  // namespace

LogicalPosition overlay_position_on(const Monitor& monitor) {
    // Monitor values are physical and the overlay's sizes logical, so each monitor value is
    // divided by the scale first. A 3840×2160 monitor at the origin with scale 2 gives x = (1920 −
    // 112) / 2 = 904 and y = 1080 − 48 − 40 = 992.
    const double scale = monitor.scale;
    return LogicalPosition{
        .x = (monitor.width / scale - OVERLAY_WIDTH) * 0.5 + monitor.x / scale,
        .y = monitor.y / scale + monitor.height / scale - OVERLAY_HEIGHT - OVERLAY_BOTTOM_MARGIN,
    };
}

// The result points into `monitors`, so the caller has to keep that vector alive while using it.
const Monitor* overlay_monitor(const std::vector<Monitor>& monitors,
                               std::optional<std::pair<double, double>> cursor) {
    if (cursor) {
        for (const Monitor& monitor : monitors) {
            if (contains(monitor, cursor->first, cursor->second))
                return &monitor;
        }
    }
    // Also reached when the pointer is known but lies on none of the listed monitors.
    for (const Monitor& monitor : monitors) {
        if (contains(monitor, 0, 0))
            return &monitor;
    }
    return nullptr;
}

Status set_overlay_position(AppHandle& app, std::string_view label, double x, double y) {
    return app.set_window_position(label, x, y);
}

void position_overlay(AppHandle& app) {
    if (!app.window_exists(OVERLAY_WINDOW_LABEL))
        return;
    const Result<std::vector<Monitor>> monitors = app.monitors();
    if (!monitors)
        return;
    std::optional<std::pair<double, double>> cursor;
    if (auto read = app.cursor_position())
        cursor = *read;
    const Monitor* chosen = overlay_monitor(*monitors, cursor);
    if (chosen == nullptr)
        return;
    const LogicalPosition position = overlay_position_on(*chosen);
    (void)set_overlay_position(app, OVERLAY_WINDOW_LABEL, position.x, position.y);
}

Status open_external_url(Opener& opener, std::string_view url) {
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        return fail(AppError::internal(std::string(URL_REFUSED)));
    return opener.open_url(url);
}

void add_overlay_commands(CommandTable& table) {
    table.add(CommandSpec{
        .name = "show_overlay",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& /*args*/, CommandContext& context) -> Result<Json> {
            TRY(emit_overlay_state(context.app, STATE_RECORDING));
            return Json(nullptr);
        },
    });
    table.add(CommandSpec{
        .name = "hide_overlay",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& /*args*/, CommandContext& context) -> Result<Json> {
            const AppState* state = try_app_state(context.app.states());
            if (state == nullptr)
                return fail(missing_app_state_error("hide_overlay"));
            // The overlay shows a capture or nothing: a take being transcribed is not its
            // business.
            const bool capturing = is_lock_fresh(*state, real_clock().steady_now());
            TRY(emit_overlay_state(context.app, capturing ? STATE_RECORDING : STATE_IDLE));
            return Json(nullptr);
        },
    });
    table.add(CommandSpec{
        .name = "open_external_url",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string url = TRY(args.string("url"));
            TRY(open_external_url(command_opener(context.app), url));
            return Json(nullptr);
        },
    });
}

}  // namespace quillan
