// Process entry: the permission probe, or the application assembled on the shell.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "assembly/setup.hpp"
#include "base/app_config.hpp"
#include "base/data_dir.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/platform/permission_probe.hpp"
#include "base/platform/single_instance.hpp"
#include "base/service_settings.hpp"
#include "base/web_assets.hpp"
#include "commands/dispatch.hpp"
#include "commands/settings_windows/window.hpp"
#include "commands/takes/insert.hpp"
#include "commands/takes/overlay.hpp"
#include "domain/notices/notifications.hpp"
#include "linux/desktop_notifier.hpp"
#include "linux/desktop_x11.hpp"
#include "linux/key_file_token_protector.hpp"
#include "linux/pulse_capture.hpp"
#include "linux/pulse_mic_users.hpp"
#include "linux/updater_linux.hpp"
#include "linux/xdg_autostart.hpp"
#include "shell/clipboard_gtk.hpp"
#include "shell/gtk_shell.hpp"

namespace quillan {
namespace {

// 8 MiB (8 × 1024 × 1024), the size named in the panic text below; change both together.
constexpr std::size_t CONFIG_THREAD_STACK = 8'388'608;

// Prints one line with both permission states for whoever started the process. Output that cannot
// be written panics, so the caller sees a failing status rather than success with no line.
int run_permission_probe() {
    const auto report = probe_microphone_permission();
    const std::string line =
        fmt::format("microphone={} accessibility={}\n", permission_state_text(report.microphone),
                    permission_state_text(report.accessibility));
    // The flush is checked as well, because fwrite may only have filled the buffer and a closed
    // pipe would show up later.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fflush(stdout) != 0) {
        panic("could not write the permission line to standard output");
    }
    return 0;
}

// Carries the result out of the thread. It starts as an error because a Result has to hold
// something before the thread assigns it.
struct ConfigBuild {
    Result<AppConfig> config = fail(AppError::internal("not built"));
};

// The configuration is built on a thread of its own with a large stack, and joined at once.
AppConfig build_config_on_thread() {
    ConfigBuild build;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONFIG_THREAD_STACK);
    pthread_t thread;
    // The lambda captures nothing, so that it converts to the plain function pointer pthreads
    // expects; `build` travels as the argument instead. It lives on this stack, which is sound
    // only because the thread is joined before this function returns.
    const int created = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            pthread_setname_np(pthread_self(), "config");
            static_cast<ConfigBuild*>(argument)->config = build_app_config();
            return nullptr;
        },
        &build);
    pthread_attr_destroy(&attributes);
    // pthread_create returns its error number and does not set errno, so the message is made from
    // `created`.
    if (created != 0) {
        panic(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(created)));
    }
    // The join must come before `build.config` is read: it is what makes the thread's write
    // complete and visible here.
    pthread_join(thread, nullptr);
    if (!build.config) {
        std::fprintf(stderr,
                     "error: the generated configuration failed while it was being created: %s\n",
                     build.config.error().display().c_str());
        // _exit skips the stdio flush and the static destructors, so the message is flushed by
        // hand first. 101 is also the status main gives after a panic.
        std::fflush(stderr);
        ::_exit(101);
    }
    return std::move(*build.config);
}

// The link names the running program itself, whatever argv[0] or the working folder says. None
// when it cannot be read; the web extensions folder is then left unset.
std::optional<std::filesystem::path> executable_dir() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !exe.has_parent_path())
        return std::nullopt;
    return exe.parent_path();
}

// Gathers the services, builds the configuration, fills in the shell's hooks and then runs the
// shell until it ends. The order matters in two places: the updater's settings come from the built
// configuration, and the shell takes `shell_config` over at the end, so everything must be in it
// by then.
int run(std::vector<std::string> args) {
    const CommandTable commands = build_command_table();

    const auto exe_dir = executable_dir();
    std::error_code exe_error;
    // The login item needs the path of the program itself, not just its folder.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", exe_error);
    auto login_item = std::make_shared<XdgAutostartLoginItem>(
        XdgAutostartLoginItem::default_entry_path(APP_IDENTIFIER), executable, "Quillan-Deruz");

    SetupServices services;
    services.post_notification = post_notification;
    services.login_item = login_item;
    services.token_protector =
        std::make_shared<KeyFileTokenProtector>(KeyFileTokenProtector::default_key_path());
    std::optional<std::filesystem::path> notification_icon;
    // Without a data folder the icon stays unset and notifications are set up without one.
    if (const auto data_dir = resolve_data_dir()) {
        notification_icon = *data_dir / NOTIFICATION_ICON_FILE;
    }
    // The private runtime folder of the single-instance channel also keeps the ids of the
    // call offers on screen, so that the next run can take one off that a crash left.
    std::optional<std::filesystem::path> kept_notification_ids;
    if (auto runtime = instance_channel_dir(APP_IDENTIFIER))
        kept_notification_ids = *runtime / "notifications";
    services.notifier = std::make_shared<DesktopNotifier>(
        "Quillan-Deruz", std::string(APP_IDENTIFIER), notification_icon, kept_notification_ids);
    services.mic_users = std::make_shared<PulseMicUsers>();
    services.audio_capture = std::make_shared<PulseAudioCapture>();
    services.permission_probe = probe_microphone_permission;
    // Only stored here; it makes the window and clipboard services when it is called with the
    // application's handle. A display that cannot be used is logged and answered with null instead
    // of ending the program.
    services.insertion = [](AppHandle& app) -> std::shared_ptr<InsertionServices> {
        auto windows = X11DesktopWindows::create();
        if (!windows) {
            log_fmt("[insert] text cannot be pasted on this display: {}",
                    windows.error().display());
            return nullptr;
        }
        auto insertion = std::make_shared<InsertionServices>();
        insertion->windows = std::move(*windows);
        // Clipboard work is handed to the main thread, where GTK has to be used. The lambda keeps
        // a reference to `app`, so the handle must outlive the clipboard object.
        insertion->clipboard = std::make_shared<GtkClipboardText>(
            [&app](std::function<void()> work) { app.run_on_main(std::move(work)); });
        return insertion;
    };
    SetupOptions options{.args = args, .exe_dir = exe_dir};

    ShellConfig shell_config;
    shell_config.app = build_config_on_thread();
    // Has to follow the line above, which fills in the configuration, and come before
    // `shell_config` is moved into the shell.
    services.updater.config = shell_config.app.updater;
    services.updater.build = [](const UpdaterSettings& settings) {
        return LinuxUpdater::build(settings, shared_http_client());
    };
    shell_config.assets = &embedded_web_assets();
    shell_config.default_icon = window_icon();
    // The build puts the web process's extension beside the program.
    if (exe_dir)
        shell_config.web_extensions_dir = *exe_dir / "web-extensions";
    // The pages' console on standard output, for diagnosing the pages (and for tests).
    if (const char* console = std::getenv("QUILLAN_WEB_CONSOLE"); console && *console == '1') {
        shell_config.web_console_to_stdout = true;
    }
    shell_config.dispatch = command_dispatch(commands);
    shell_config.args = args;
    // Holds `options` and `services` by reference, as the second-instance hook does with
    // `services`. Both are locals of this function, so the hooks may run only while it has not
    // returned.
    shell_config.hooks.setup = [&](AppHandle& app) { return setup(app, options, services); };
    shell_config.hooks.on_window_event = [](AppHandle& app, WindowEvent& event) {
        on_main_window_event(app, event, position_overlay);
    };
    shell_config.hooks.on_run_event = [](AppHandle& app, RunEvent event) {
        if (event == RunEvent::ExitRequested || event == RunEvent::Exit)
            on_exit_run_event(app);
    };
    shell_config.hooks.on_second_instance =
        [&](AppHandle& app, const std::vector<std::string>& launch_args,
            const std::string& /*cwd*/) { on_second_instance(app, services, launch_args); };
    shell_config.hooks.ends_without_instance = launch_ends_without_instance;
    shell_config.hooks.window_state_dir =
        [](AppHandle& app) -> std::optional<std::filesystem::path> {
        // The state may not be registered when the shell asks; it then gets no folder rather than
        // a guess.
        if (const AppState* state = try_app_state(app.states()))
            return state->data_dir;
        return std::nullopt;
    };

    // Declared last, so it is destroyed first, while the locals its hooks refer to still exist.
    // `shell_config` must not be used after the move.
    GtkShell shell(std::move(shell_config));
    return shell.run();
}

}  // namespace
}  // namespace quillan

int main(int argc, char** argv) {
    // Before any thread or child process exists: no child may inherit a secret.
    quillan::take_secret_settings_from_environment();
    // Copies the arguments, program name included, so the first real argument is at index 1; the
    // size check covers a start without any.
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() > 1 && args[1] == "--permission-probe") {
        // Touches nothing on disk: no data folder, no log, no window.
        int status = 101;
        // The status is set to 101 beforehand, so a panic that cuts the probe short leaves that
        // value in place.
        quillan::catch_panic([&] { status = quillan::run_permission_probe(); });
        return status;
    }
    // The same 101 stands for a panic in the application; otherwise the shell's own status becomes
    // the exit status.
    int status = 101;
    if (!quillan::catch_panic([&] { status = quillan::run(std::move(args)); }))
        return 101;
    return status;
}
