#include "assembly/setup.hpp"

#include <utility>

#include "assembly/startup_files.hpp"
#include "base/app_version.hpp"
#include "base/atomic_file.hpp"
#include "base/data_dir.hpp"
#include "base/env_file.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "commands/account/auth.hpp"
#include "commands/account/network.hpp"
#include "commands/calls/call_detect.hpp"
#include "commands/calls/call_notify.hpp"
#include "commands/settings_windows/alerts.hpp"
#include "commands/settings_windows/autostart.hpp"
#include "commands/settings_windows/diagnostics.hpp"
#include "commands/settings_windows/notify.hpp"
#include "commands/settings_windows/permissions.hpp"
#include "commands/settings_windows/window.hpp"
#include "commands/takes/hotkeys.hpp"
#include "commands/takes/mic_feed.hpp"
#include "commands/takes/pending.hpp"
#include "commands/updates/update.hpp"
#include "domain/updates/rollback.hpp"
#include "records/background.hpp"
#include "records/outcome_reports.hpp"
#include "records/session_store.hpp"
#include "records/state.hpp"

namespace quillan {

namespace {

constexpr std::string_view PRODUCT_NAME = "Quillan-Deruz";

}  // namespace

std::string start_line() {
    return fmt::format("[start] {} {} on {} ({})", PRODUCT_NAME, app_version(), BUILD_OS_NAME,
                       BUILD_ARCHITECTURE);
}

Status setup(AppHandle& app, const SetupOptions& options, const SetupServices& services) {
    const EnvFileReport env_report = load_env_files(options.exe_dir);

    const auto data_dir = TRY(resolve_data_dir());
    (void)ensure_private_dir(data_dir);  // a failure is caught after the start line
    set_log_path(data_dir / "quillan.log");
    install_panic_hook();
    log_message(start_line());
    log_env_file_report(env_report);
    TRY(ensure_private_dir(data_dir));

    if (services.notifier)
        start_notification_service(app, services.notifier);
    // Holds its own copy of the way to notify: the notes' reading may outlast this call.
    const auto post = [&app, notify = services.post_notification](NotificationRequest request) {
        notify(app, std::move(request));
    };

    const auto rollback = run_startup_rollback_steps(
        app, process_rollback_context(data_dir, services.post_notification));
    if (rollback == RollbackOutcome::Restarted)
        return {};

    StartupServices startup{post, [&] {
                                return services.login_item ? read_login_item(*services.login_item)
                                                           : LoginItemStatus::Unknown;
                            }};
    // Saves interrupted by a crash leave copies of what they wrote (the API key of the settings
    // among them), removed before any file is read. One that another running instance is still
    // writing is left to it.
    (void)remove_leftover_temporaries(data_dir);
    auto loaded_settings = load_startup_settings(data_dir, startup);
    const bool settings_were_unreadable = loaded_settings.file_was_unreadable;
    auto settings = std::move(loaded_settings.settings);
    auto session = load_startup_session(data_dir, *services.token_protector);

    migrate_old_default_shortcuts(data_dir, settings);
    const StartupShortcuts shortcuts = resolve_startup_shortcuts(settings, post);

    const bool auto_start = settings.auto_start;
    app.states().emplace<AppState>(data_dir, NoteList{}, std::move(settings), std::move(session),
                                   shortcuts.toggle, shortcuts.ptt, services.token_protector);
    start_reading_notes(app, *try_app_state(app.states()), StartupServices{post, {}});
    app.states().emplace<HotkeyState>();
    app.states().emplace<SegmentState>();
    // The held recordings, empty at every launch: the start-up sweep holds again what is on disk.
    app.states().emplace<PendingState>();
    UpdaterServices updater = services.updater;
    if (!options.args.empty())
        updater.args.emplace(options.args.begin() + 1, options.args.end());
    register_updater_state(app, std::move(updater));
    register_call_states(
        app, CallPlatform{services.mic_users, services.notifier, services.audio_capture});
    register_mic_feed_state(app);
    if (services.insertion) {
        if (auto insertion = services.insertion(app))
            app.states().manage(std::move(insertion));
    }

    register_notification_identity(app, PRODUCT_NAME);
    clear_call_toasts_at_startup(app);
    start_call_detection(app);
    rebuild_unreadable_descriptions(data_dir);
    gc_stale_sessions(data_dir);
    log_sessions_left_on_disk(data_dir);
    prune_pipeline_journal(data_dir);
    start_alert_sender(app);
    // Outcome reports travel like the alerts: the same bearer, relay and version.
    {
        AlertTransport alerts = app_alert_transport(app);
        OutcomeTransport outcomes;
        outcomes.id_token = std::move(alerts.id_token);
        outcomes.relay_base = std::move(alerts.relay_base);
        outcomes.app_version = std::move(alerts.app_version);
        register_outcome_transport(app, std::move(outcomes));
    }
    if (services.login_item) {
        app.states().emplace<LoginItemState>(LoginItemState{services.login_item});
        reconcile_login_item(*services.login_item, auto_start, settings_were_unreadable);
    }
    if (services.permission_probe)
        start_permission_watcher(app, services.permission_probe);
    start_background_update_task(app);
    start_network_monitor_task(app);
    start_session_refresh_task(app, services.post_notification);

    app.global_shortcuts().set_handler(global_shortcut_handler(app));
    register_startup_shortcuts(app, *try_app_state(app.states()),
                               *app.states().try_get<HotkeyState>(), shortcuts, post);

    present_main_window_at_startup(app, options.args);
    remember_launch_view(app, options.args);
    TRY(create_overlay_window(app));
    build_tray(app);
    TRY(app.emit("request-permissions", Json(nullptr)));
    return {};
}

void on_second_instance(AppHandle& app, const SetupServices& services,
                        const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg == "--autostart")
            return;
    }
    // An action of the program's icon (Show, Quit) does what the tray item of that name does.
    if (run_launch_action(app, args))
        return;
    if (app.window_exists("main")) {
        // Each step is tried even when an earlier one failed.
        (void)app.show_window("main");
        (void)app.unminimize_window("main");
        (void)app.focus_window("main");
    }
    services.post_notification(
        app, new_notification("Quillan Deruz", "Quillan Deruz is already running."));
}

void on_exit_run_event(AppHandle& app) {
    // While the main loop still takes work: a microphone reader posts its audio there.
    mic_feed_close_all(app);
    if (const AppState* state = try_app_state(app.states()))
        mark_run_healthy(state->data_dir);
    // Before the workers and the notification thread are joined: none may wait on a
    // notification server that does not answer.
    stop_notifications(app);
}

}  // namespace quillan
