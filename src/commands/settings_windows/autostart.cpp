/*
 * Keeps the login item and the stored `autoStart` preference in agreement, both for the two
 * commands and for the start-up reconcile. Changes to the item go through `apply_login_item`,
 * which reads the item before removing it and wraps a refusal in a sentence. A save moves the item
 * first and the settings second, and after a failed save takes the item back to what the settings
 * hold. The settings lock is not held while the item is read or changed.
 */
#include "commands/settings_windows/autostart.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "commands/settings_windows/settings.hpp"

namespace quillan {

namespace {

Status change_item(LoginItem& item, bool enable) {
    auto changed = enable ? item.enable() : item.disable();
    if (!changed) {
        return fail(AppError::internal(std::string("Could not ") + (enable ? "enable" : "disable") +
                                       " launch at login: " + changed.error().display()));
    }
    return {};
}

// Borrowed references for one command: the item stays owned by the shared pointer in the
// registered `LoginItemState`, which must outlive their use.
struct Services {
    AppState& state;
    LoginItem& item;
};

Result<Services> services_of(AppHandle& app) {
    AppState* state = try_app_state(app.states());
    if (state == nullptr)
        return fail(AppError::internal("the application state is not registered"));
    const LoginItemState* login = app.states().try_get<LoginItemState>();
    if (login == nullptr || !login->item)
        return fail(AppError::internal("the login item is not registered"));
    return Services{*state, *login->item};
}

Result<bool> stored_auto_start(AppState& state) {
    const auto settings = TRY(lock_mutex(state.settings));
    return settings->auto_start;
}

}  // namespace

Status apply_login_item(LoginItem& item, bool enable) {
    // Only a definite NotRegistered skips the call; Unknown goes on to `disable`, as the item may
    // still be there.
    if (!enable && read_login_item(item) == LoginItemStatus::NotRegistered)
        return {};
    return change_item(item, enable);
}

Status save_auto_start(AppState& state, LoginItem& item, bool enabled) {
    TRY(apply_login_item(item, enabled));
    // The error code overload keeps a file system error from throwing, and the result is dropped:
    // a marker that cannot be removed does not stop the save.
    std::error_code ignored;
    std::filesystem::remove(state.data_dir / LOGIN_ITEM_DRIFT_MARKER, ignored);

    const Status saved =
        change_settings(state, [enabled](Settings& settings) { settings.auto_start = enabled; });
    if (!saved) {
        // The preference was not stored and the panel puts its switch back: the login item goes
        // back to the stored preference, so that the item agrees with the switch.
        if (auto stored_on = stored_auto_start(state)) {
            // With false stored and true asked for, the item was enabled above and is disabled
            // again here. If that fails too it is only logged, and the caller still gets the error
            // of the save.
            if (auto restored = apply_login_item(item, *stored_on); !restored)
                log_fmt("[autostart] {}", user_sentence(restored.error()));
        }
    }
    return saved;
}

Result<Json> auto_start_status(AppState& state, LoginItem& item) {
    bool enabled = false;
    {
        auto settings = TRY(lock_mutex(state.settings));
        enabled = settings->auto_start;
    }
    const LoginItemStatus status = read_login_item(item);
    Json registered = nullptr;
    // Null stays when the query gave no answer: with the setting on, Unknown yields registered
    // null and drifted false, while NotRegistered yields false and true.
    if (status != LoginItemStatus::Unknown)
        registered = status == LoginItemStatus::Registered;
    Json answer = Json::object();
    answer["approval"] = nullptr;
    answer["drifted"] = enabled && status == LoginItemStatus::NotRegistered;
    answer["enabled"] = enabled;
    answer["enforceable"] = true;
    answer["registered"] = std::move(registered);
    return answer;
}

void reconcile_login_item(LoginItem& item, bool auto_start, bool settings_file_was_unreadable) {
    if (settings_file_was_unreadable) {
        // The fresh settings already took their `autoStart` from the item.
        log_message("[autostart] preference unreadable — leaving the login item as it is");
        return;
    }
    const LoginItemStatus status = read_login_item(item);
    Status applied;
    if (auto_start) {
        if (status == LoginItemStatus::Registered)
            return;
        if (status == LoginItemStatus::NotRegistered)
            log_message("[autostart] login item missing — re-registering it");
        applied = apply_login_item(item, true);
    } else {
        // Unknown is left alone here, although `apply_login_item` would try to disable it: with
        // the setting off, only an item known to be registered is removed at start-up.
        if (status != LoginItemStatus::Registered)
            return;
        applied = apply_login_item(item, false);
    }
    if (!applied)
        log_fmt("[autostart] {}", user_sentence(applied.error()));
}

void add_autostart_commands(CommandTable& table) {
    table.add({
        .name = "save_auto_start",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const bool enabled = TRY(args.boolean("enabled"));
            const Services services = TRY(services_of(context.app));
            TRY(save_auto_start(services.state, services.item, enabled));
            return Json(nullptr);
        },
    });
    table.add({
        .name = "auto_start_status",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            const Services services = TRY(services_of(context.app));
            return auto_start_status(services.state, services.item);
        },
    });
}

}  // namespace quillan
