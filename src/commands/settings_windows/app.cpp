#include "commands/settings_windows/app.hpp"

#include "base/app_version.hpp"

namespace quillan {

void add_app_commands(CommandTable& table) {
    table.add({
        .name = "get_app_version",
        .mode = CommandMode::Now,
        .body = [](const ArgReader&, CommandContext&) -> Result<Json> {
            return Json(app_version());
        },
    });
    table.add({
        .name = "is_main_focused",
        .mode = CommandMode::Now,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            if (!context.app.window_exists(MAIN_WINDOW_LABEL))
                return Json(false);
            // A hidden window has no keyboard focus, whatever the toolkit last reported. A
            // failed query cannot show focus either: the answer is then false, not an error.
            if (!context.app.is_window_visible(MAIN_WINDOW_LABEL).value_or(false))
                return Json(false);
            return Json(context.app.is_window_focused(MAIN_WINDOW_LABEL).value_or(false));
        },
    });
}

}  // namespace quillan
