// The program's one start-up step, run once on the main thread after the shell created the
// hidden window "main" and before the first run event; and the callbacks of the assembly (a
// second launch, run events).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"
#include "base/platform/audio_capture.hpp"
#include "base/platform/login_item.hpp"
#include "base/platform/mic_users.hpp"
#include "base/platform/notifier.hpp"
#include "base/platform/permission_probe.hpp"
#include "base/platform/token_protector.hpp"
#include "commands/takes/insert.hpp"
#include "commands/updates/update.hpp"
#include "domain/notices/notifications.hpp"

namespace quillan {

// The services the start-up uses, handed in by the process entry (fakes in tests).
struct SetupServices {
    std::function<void(AppHandle&, NotificationRequest)> post_notification;
    // The program's login item (launch at login); none: neither registered nor reconciled.
    std::shared_ptr<LoginItem> login_item;
    std::shared_ptr<TokenProtector> token_protector;
    // The desktop's notification server; none: no notification service is started.
    std::shared_ptr<Notifier> notifier;
    // Who holds the microphone, for the call detector; none: no call is ever detected.
    std::shared_ptr<MicUsers> mic_users;
    // The capture of both sides of a call; none: call recordings cannot start.
    std::shared_ptr<AudioCapture> audio_capture;
    // The permission probe of the start-up watcher thread; none: no watcher is started.
    std::function<PermissionReport()> permission_probe;
    // Builds the desktop services of text insertion, on the main thread once the toolkit runs;
    // none, or a null result: the insertion commands answer that insertion is not available.
    std::function<std::shared_ptr<InsertionServices>(AppHandle&)> insertion;
    // The updater's configuration and facility; without a facility every update check answers
    // that this build has no updater.
    UpdaterServices updater;
};

struct SetupOptions {
    std::vector<std::string> args;                 // the process's, program path first
    std::optional<std::filesystem::path> exe_dir;  // where ".env" is looked for first
};

// "[start] Quillan-Deruz {version} on {os} ({architecture})".
[[nodiscard]] std::string start_line();

// Runs the start-up steps in order. An error ends start-up (the shell then ends the process):
// a data folder that cannot be resolved or created, an overlay that cannot be created, or a
// "request-permissions" that cannot be emitted.
[[nodiscard]] Status setup(AppHandle& app, const SetupOptions& options,
                           const SetupServices& services);

// A second launch of the program: silent for a login-item start; a launch with an action
// argument of the program's icon (`LAUNCH_ACTIONS`: "--show", "--recovery-center", "--quit")
// does what the tray item of that name does, without a notification; otherwise shows,
// unminimises and focuses "main" and tells the user the program is already running.
void on_second_instance(AppHandle& app, const SetupServices& services,
                        const std::vector<std::string>& args);

// The run events of quitting (the exit request and the exit) mark the running version healthy.
void on_exit_run_event(AppHandle& app);

}  // namespace quillan
