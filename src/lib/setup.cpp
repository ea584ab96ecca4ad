/*
 * Brings the program up on its first start and answers a later start while it is running. Setup
 * works in a fixed order: environment, data folder, log, stored state, and at last the window. A
 * second start only brings the existing window forward and posts a notification.
 */
#include "lib/setup.hpp"

#include "lib/data_dir.hpp"
#include "lib/env_file.hpp"
#include "lib/log.hpp"
#include "lib/panic.hpp"
#include "lib/startup_files.hpp"
#include "lib/state.hpp"
#include "storage/atomic_file.hpp"

namespace quillan {

namespace {

// The build's target, fixed when the program is built.
constexpr std::string_view OS_NAME = "linux";
#if defined(__x86_64__)
constexpr std::string_view ARCHITECTURE = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view ARCHITECTURE = "aarch64";
#else
constexpr std::string_view ARCHITECTURE = "unknown";
#endif

void present_main_window(AppHandle& app, bool autostart) {
    if (autostart)
        return;  // a login-item start stays in the background
    (void)app.show_window("main");
    (void)app.focus_window("main");
}

}  // namespace

std::string start_line() {
    return fmt::format("[start] Quillan-Deruz {} on {} ({})", QUILLAN_VERSION, OS_NAME,
                       ARCHITECTURE);
}

Status setup(AppHandle& app, const SetupOptions& options, const SetupServices& services) {
    // Comes first so that the steps below see the variables the file adds.
    load_env_files(options.exe_dir);

    const auto data_dir = TRY(resolve_data_dir());
    (void)ensure_private_dir(data_dir);  // a failure is caught after the start line
    // The log path is set before the panic hook and the start line, so that both have the file to
    // write to.
    set_log_path(data_dir / "quillan.log");
    install_panic_hook();
    log_message(start_line());
    // Tried again now that logging is set up: a folder that cannot be made ends the start here,
    // with the start line already logged.
    TRY(ensure_private_dir(data_dir));

    // The lambda holds references to the arguments of this call, so the object must not be kept
    // beyond it.
    StartupServices startup{
        [&](NotificationRequest request) { services.post_notification(app, std::move(request)); },
        services.read_login_item};
    auto notes = load_startup_notes(data_dir, startup);
    auto settings = load_startup_settings(data_dir, startup).settings;
    auto session = load_startup_session(data_dir, *services.token_protector);
    // This step and the next work on the loaded notes and settings, so they have to run before
    // those are moved into the state below.
    raise_note_counter(data_dir, notes, settings);
    migrate_old_default_shortcuts(data_dir, settings);

    app.states().emplace<AppState>(data_dir, std::move(notes), std::move(settings),
                                   std::move(session), std::nullopt, std::nullopt);

    // Shown only once AppState is registered, so the window does not appear ahead of its state.
    present_main_window(app, options.autostart);
    return {};
}

void on_second_instance(AppHandle& app, const SetupServices& services,
                        const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        // A login start that meets a running instance ends here, with no window raised and no
        // notification.
        if (arg == "--autostart")
            return;
    }
    if (app.window_exists("main")) {
        // Each step is tried even when an earlier one failed.
        (void)app.show_window("main");
        (void)app.unminimize_window("main");
        (void)app.focus_window("main");
    }
    services.post_notification(
        app, new_notification("Quillan Deruz", "Quillan Deruz is already running."));
}

}  // namespace quillan
