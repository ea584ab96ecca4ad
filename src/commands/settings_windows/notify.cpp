/*
 * Gives the program a desktop entry carrying its name, icon and launch actions, and lets pages
 * post notifications. Registration picks the name, makes sure of the icon file, renders the entry
 * as text and writes it out; a step that fails is passed over or logged, so the caller sees no
 * error. The two commands hand over to the posting functions, one with text from the page, the
 * other with a catalogue notice looked up by id.
 */
#include "commands/settings_windows/notify.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/data_dir.hpp"
#include "base/desktop_entry.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/web_assets.hpp"
#include "commands/settings_windows/app.hpp"
#include "commands/settings_windows/window.hpp"
#include "domain/notices/notices.hpp"
#include "domain/notices/notifications.hpp"
#include "records/state.hpp"

namespace quillan {
namespace {

// The kernel keeps /proc/self/exe pointing at the running binary, so the result does not depend on
// argv[0], $PATH or the working directory. A link that cannot be read gives no path instead of an
// exception.
std::optional<std::filesystem::path> own_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return path;
}

}  // namespace

std::string program_desktop_entry(std::string_view name,
                                  const std::optional<std::filesystem::path>& icon,
                                  const std::optional<std::filesystem::path>& executable) {
    std::string entry = "[Desktop Entry]\nType=Application\n";
    entry += fmt::format("Name={}\n", desktop_entry_value(name));
    if (icon)
        entry += fmt::format("Icon={}\n", desktop_entry_value(icon->string()));
    // Already quoted and escaped, so it is inserted unchanged below, both alone and in front of an
    // action's argument.
    const std::optional<std::string> program =
        executable ? desktop_exec_argument(executable->string()) : std::nullopt;
    if (program)
        entry += fmt::format("Exec={}\n", *program);
    // The shell names its windows' class after the identifier, so docks and the dash put the
    // running windows under this entry's icon, and its actions with them.
    entry +=
        fmt::format("Terminal=false\nCategories=Utility;\nStartupWMClass={}\n", APP_IDENTIFIER);
    entry += "X-GNOME-UsesNotifications=true\n";
    // Without a line to start the program an action could do nothing.
    if (!program)
        return entry;
    // One pass fills two strings, since the format wants all action ids in one key of the main
    // group and each action's details in a group of its own. An id `a` adds "a;" to the first and
    // "[Desktop Action a]" to the second.
    std::string action_ids;
    std::string action_groups;
    // Each row's argument must be one that `desktop_exec_argument` can write, because its result
    // is dereferenced without a test.
    for (const LaunchAction& action : LAUNCH_ACTIONS) {
        action_ids += fmt::format("{};", action.id);
        action_groups += fmt::format("\n[Desktop Action {}]\nName={}\nExec={} {}\n", action.id,
                                     desktop_entry_value(action.name), *program,
                                     *desktop_exec_argument(action.argument));
    }
    // This key has to precede the action groups: a key belongs to the last group header above it.
    entry += fmt::format("Actions={}\n", action_ids);
    entry += action_groups;
    return entry;
}

void register_notification_identity(AppHandle& app, std::string_view product_name) {
    const std::string_view name = product_name.empty() ? NOTIFICATION_DISPLAY_NAME : product_name;

    std::optional<std::filesystem::path> icon;
    // Without the application state there is no data folder; the entry is then written without an
    // icon.
    if (const AppState* state = try_app_state(app.states())) {
        const auto path = state->data_dir / NOTIFICATION_ICON_FILE;
        if (!file_present(path)) {
            // Both failures leave the entry without an icon; the name alone is still useful.
            (void)ensure_private_dir(path.parent_path());
            const auto png = notification_icon_png();
            (void)write_file_atomic(
                path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
        }
        // Looks at the disk again, so the entry names an icon only when the file is there, whether
        // just written or left by an earlier run.
        if (file_present(path))
            icon = path;
    }

    const auto folder = xdg_base_dir("XDG_DATA_HOME", ".local/share") / "applications";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // A folder that cannot be made skips the write, and its error takes the place of the write's,
    // so both failures reach the one log line below.
    Status written = error ? Status(fail(AppError::io(error)))
                           : write_file_atomic(folder / NOTIFICATION_DESKTOP_ENTRY,
                                               program_desktop_entry(name, icon, own_executable()));
    if (!written) {
        log_fmt("[call-notify] could not register the notification identity: {}",
                written.error().display());
    }
}

void add_notify_commands(CommandTable& table) {
    table.add(CommandSpec{
        .name = "notify_user",
        .mode = CommandMode::Now,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            // The first argument that fails its check decides the error, and nothing has been
            // posted by then.
            std::string title = TRY(args.string("title"));
            std::string body = TRY(args.string("body"));
            std::optional<std::string> action = TRY(args.optional_string("action"));
            // A blank action is no action; any other is used exactly as received.
            if (action && trim_unicode(*action).empty())
                action.reset();
            post_notification(context.app, NotificationRequest{std::move(title), std::move(body),
                                                               std::move(action), false});
            return Json(nullptr);
        }});
    table.add(
        CommandSpec{.name = "notify_notice",
                    .mode = CommandMode::Now,
                    .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
                        const std::string id = TRY(args.string("id"));
                        const auto notice = notices::find(id);
                        if (!notice)
                            return fail(AppError::other(fmt::format("unknown notice id '{}'", id)));
                        post_notice(context.app, *notice);
                        return Json(nullptr);
                    }});
}

}  // namespace quillan
