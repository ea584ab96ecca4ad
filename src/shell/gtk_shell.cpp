#include "shell/gtk_shell.hpp"

#include <glib-unix.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/child_environment.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/service_settings.hpp"
#include "shell/bridge.hpp"
#include "shell/global_shortcuts_x11.hpp"
#include "shell/shell_core.hpp"

namespace quillan {
namespace {

gboolean on_start(gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
    shell::run_guarded([core] { core->start(); });
    return G_SOURCE_REMOVE;
}

gboolean on_instance_readable(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
    shell::run_guarded([core] {
        while (auto launch = core->instance->accept_launch()) {
            if (core->config.hooks.on_second_instance) {
                core->config.hooks.on_second_instance(core->handle, launch->args,
                                                      launch->cwd.string());
            }
        }
    });
    return G_SOURCE_CONTINUE;
}

// A session that ends sends SIGTERM: leave through the normal exit, so the run events and the
// window state are not lost.
gboolean on_terminate(gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
    shell::run_guarded([core] { core->begin_exit(0); });
    return G_SOURCE_CONTINUE;  // removed when the loop has ended
}

// Until the X11 grabs are wired in, nothing can be grabbed: say so rather than pretend.
class UnavailableShortcuts final : public GlobalShortcuts {
  public:
    void set_handler(std::function<void(const Shortcut&, ShortcutState)> /*handler*/) override {}
    Status register_shortcut(const Shortcut& /*shortcut*/) override {
        return fail(AppError::window("global shortcuts are not available"));
    }
    Status unregister_shortcut(const Shortcut& /*shortcut*/) override { return {}; }
};

}  // namespace

ShellCore::ShellCore(GtkShell& shell_handle, ShellConfig shell_config)
    : handle(shell_handle),
      config(std::move(shell_config)),
      shortcuts(std::make_unique<UnavailableShortcuts>()),
      runtime(std::make_unique<AsyncRuntime>(config.worker_threads)) {
    if (config.assets == nullptr || !config.dispatch)
        panic("the shell needs an asset table and a command dispatch");
}

ShellCore::~ShellCore() {
    // The workers may still be answering calls through the shell: end them first.
    runtime.reset();
    queue.close();
}

int ShellCore::run() {
    queue.set_main_thread();

    auto acquired = SingleInstance::acquire(config.app.identifier);
    if (!acquired) {
        log_fmt("[single-instance] {}; later launches will start another instance",
                acquired.error().display());
    } else if (!acquired->is_primary()) {
        std::error_code error;
        const std::filesystem::path cwd = std::filesystem::current_path(error);
        if (auto handed = acquired->hand_over(config.args, cwd); !handed) {
            log_fmt("[single-instance] could not hand this launch over: {}",
                    handed.error().display());
            return 1;
        }
        return 0;
    } else {
        instance = std::move(*acquired);
    }
    if (config.hooks.ends_without_instance && config.hooks.ends_without_instance(config.args))
        return 0;

    // The windows' class (WM_CLASS) comes from the program name: named after the identifier,
    // docks and the dash find the program's desktop entry for them.
    g_set_prgname(config.app.identifier.c_str());
    // Global shortcuts, paste and the overlay's input shape are X11 facilities; under a
    // Wayland session the program runs through XWayland.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        log_message("[shell] cannot open the display");
        return 1;
    }
    set_default_icon();
    // Without a GPU (a virtual machine, a remote desktop) the overlay's GL is rasterised in
    // software, by default on one thread per core: waking them all for each small frame of the
    // level bars cost the web process more than the drawing itself. One thread does it at a
    // fraction of the cost; a GPU's driver ignores the variable.
    set_own_variable("LP_NUM_THREADS", "0");
    create_web_context();
    // The grabs need GTK's display; until now every registration is refused.
    shortcuts = std::make_unique<X11GlobalShortcuts>();

    if (instance)
        instance_watch = g_unix_fd_add(instance->listen_fd(), G_IO_IN, on_instance_readable, this);
    const guint terminate_watch = g_unix_signal_add(SIGTERM, on_terminate, this);
    const guint interrupt_watch = g_unix_signal_add(SIGINT, on_terminate, this);
    // Before any work another thread may have posted: the windows come first.
    g_idle_add_full(G_PRIORITY_HIGH, on_start, this, nullptr);

    loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);

    queue.close();
    g_source_remove(terminate_watch);
    g_source_remove(interrupt_watch);
    if (instance_watch != 0)
        g_source_remove(instance_watch);
    instance.reset();
    while (!windows.empty()) {
        ShellWindow& window = *windows.begin()->second;
        gtk_widget_destroy(window.window);  // its "destroy" handler drops it from the map
    }
    tray.reset();
    // The grabs end with the loop; a late caller is refused, not handed a dead display.
    shortcuts = std::make_unique<UnavailableShortcuts>();
    g_main_loop_unref(loop);
    loop = nullptr;
    g_clear_object(&web_context);
    return exit_code;
}

void ShellCore::start() {
    started = true;
    for (const WindowOptions& options : config.app.windows) {
        if (auto created = create_window(options); !created)
            panic(fmt::format("Failed to setup app: {}", created.error().display()));
    }
    if (config.hooks.setup) {
        if (auto done = config.hooks.setup(handle); !done)
            panic(fmt::format("Failed to setup app: {}", done.error().display()));
    }
    // Setup has made the data folder: the saved geometry can go back now at the latest.
    ensure_window_state();
    deliver_run_event(RunEvent::Ready);
}

void ShellCore::set_default_icon() {
    if (!config.default_icon ||
        config.default_icon->rgba.size() !=
            std::size_t{config.default_icon->width} * config.default_icon->height * 4) {
        return;
    }
    const WindowIcon& icon = *config.default_icon;
    // The pixels are the executable's own read-only data: the pixbuf borrows them.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
}

void ShellCore::deliver_run_event(RunEvent event) {
    if (config.hooks.on_run_event)
        config.hooks.on_run_event(handle, event);
}

void ShellCore::begin_exit(int code) {
    if (exiting)
        return;
    exiting = true;
    exit_code = code;
    deliver_run_event(RunEvent::ExitRequested);
    deliver_run_event(RunEvent::Exit);
    ensure_window_state();
    for (auto& [label, window] : windows)
        record_geometry(*window);
    save_window_state();
    if (loop != nullptr)
        g_main_loop_quit(loop);
}

GtkShell::GtkShell(ShellConfig config)
    : core_(std::make_unique<ShellCore>(*this, std::move(config))) {}

GtkShell::~GtkShell() = default;

int GtkShell::run() {
    return core_->run();
}

Status GtkShell::emit(std::string_view event, const Json& payload) {
    if (!shell::is_valid_event_name(event))
        return fail(AppError::window(fmt::format("invalid event name \"{}\"", event)));
    if (core_->queue.on_main_thread())
        return core_->emit_event(nullptr, event, payload);
    // Delivery to every window cannot fail, so the caller need not wait for it.
    const bool queued = core_->queue.post([core = core_.get(), name = std::string(event), payload] {
        (void)core->emit_event(nullptr, name, payload);
    });
    if (!queued)
        return fail(AppError::window("the application is shutting down"));
    return {};
}

Status GtkShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    if (!shell::is_valid_event_name(event))
        return fail(AppError::window(fmt::format("invalid event name \"{}\"", event)));
    return shell::call_on_main(
        core_->queue,
        [core = core_.get(), target = std::string(label), name = std::string(event),
         payload]() -> Status { return core->emit_event(&target, name, payload); });
}

bool GtkShell::window_exists(std::string_view label) {
    auto exists =
        shell::call_on_main(core_->queue, [core = core_.get(), label = std::string(label)]() {
            return Result<bool>(core->find_window(label) != nullptr);
        });
    return exists.value_or(false);
}

Status GtkShell::create_window(const WindowOptions& options) {
    return shell::call_on_main(core_->queue, [core = core_.get(), options]() -> Status {
        return core->create_window(options);
    });
}

Status GtkShell::show_window(std::string_view label) {
    return shell::call_on_main(core_->queue,
                               [core = core_.get(), label = std::string(label)]() -> Status {
                                   return core->show_window(label);
                               });
}

Status GtkShell::hide_window(std::string_view label) {
    return shell::call_on_main(core_->queue,
                               [core = core_.get(), label = std::string(label)]() -> Status {
                                   ShellWindow* window = TRY(core->require_window(label));
                                   gtk_widget_hide(window->window);
                                   return {};
                               });
}

Status GtkShell::unminimize_window(std::string_view label) {
    return shell::call_on_main(core_->queue,
                               [core = core_.get(), label = std::string(label)]() -> Status {
                                   ShellWindow* window = TRY(core->require_window(label));
                                   gtk_window_deiconify(GTK_WINDOW(window->window));
                                   return {};
                               });
}

Status GtkShell::focus_window(std::string_view label) {
    return shell::call_on_main(core_->queue,
                               [core = core_.get(), label = std::string(label)]() -> Status {
                                   ShellWindow* window = TRY(core->require_window(label));
                                   gtk_window_present(GTK_WINDOW(window->window));
                                   return {};
                               });
}

Result<bool> GtkShell::is_window_focused(std::string_view label) {
    return shell::call_on_main(core_->queue,
                               [core = core_.get(), label = std::string(label)]() -> Result<bool> {
                                   ShellWindow* window = TRY(core->require_window(label));
                                   return gtk_window_is_active(GTK_WINDOW(window->window)) != 0;
                               });
}

Result<bool> GtkShell::is_window_visible(std::string_view label) {
    return shell::call_on_main(core_->queue,
                               [core = core_.get(), label = std::string(label)]() -> Result<bool> {
                                   ShellWindow* window = TRY(core->require_window(label));
                                   return gtk_widget_get_visible(window->window) != 0;
                               });
}

Result<std::vector<Monitor>> GtkShell::monitors() {
    return shell::call_on_main(core_->queue, [core = core_.get()] { return core->monitors(); });
}

Result<std::pair<double, double>> GtkShell::cursor_position() {
    return shell::call_on_main(core_->queue,
                               [core = core_.get()] { return core->cursor_position(); });
}

Status GtkShell::set_window_size(std::string_view label, double width, double height) {
    if (!(width >= 1 && height >= 1 && std::isfinite(width) && std::isfinite(height)))
        return fail(AppError::window(fmt::format("invalid window size {}×{}", width, height)));
    return shell::call_on_main(
        core_->queue, [core = core_.get(), label = std::string(label), width, height]() -> Status {
            ShellWindow* window = TRY(core->require_window(label));
            GtkWindow* gtk_window = GTK_WINDOW(window->window);
            const int w = static_cast<int>(std::lround(width));
            const int h = static_cast<int>(std::lround(height));
            // A window that cannot be resized keeps the size it requests.
            if (!gtk_window_get_resizable(gtk_window))
                gtk_widget_set_size_request(window->window, w, h);
            gtk_window_resize(gtk_window, w, h);
            return {};
        });
}

Status GtkShell::set_window_position(std::string_view label, double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y))
        return fail(AppError::window("invalid window position"));
    return shell::call_on_main(
        core_->queue, [core = core_.get(), label = std::string(label), x, y]() -> Status {
            ShellWindow* window = TRY(core->require_window(label));
            gtk_window_move(GTK_WINDOW(window->window), static_cast<int>(std::lround(x)),
                            static_cast<int>(std::lround(y)));
            return {};
        });
}

Status GtkShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
    return shell::call_on_main(
        core_->queue, [core = core_.get(), label = std::string(label), ignore]() -> Status {
            ShellWindow* window = TRY(core->require_window(label));
            window->ignore_cursor_events = ignore;
            core->apply_input_shape(*window);
            return {};
        });
}

Status GtkShell::close_window(std::string_view label) {
    return shell::call_on_main(core_->queue,
                               [core = core_.get(), label = std::string(label)]() -> Status {
                                   ShellWindow* window = TRY(core->require_window(label));
                                   core->close_window(*window);
                                   return {};
                               });
}

std::vector<std::string> GtkShell::window_labels() {
    auto labels = shell::call_on_main(core_->queue,
                                      [core = core_.get()]() -> Result<std::vector<std::string>> {
                                          std::vector<std::string> listed;
                                          for (const auto& [label, window] : core->windows)
                                              listed.push_back(label);
                                          return listed;
                                      });
    return labels.value_or(std::vector<std::string>{});
}

std::optional<WindowIcon> GtkShell::default_window_icon() {
    return core_->config.default_icon;  // fixed at construction
}

Status GtkShell::create_tray(TrayOptions options) {
    return shell::call_on_main(core_->queue,
                               [core = core_.get(), options = std::move(options)]() -> Status {
                                   core->tray.reset();
                                   core->tray = TRY(shell::Tray::create(options));
                                   return {};
                               });
}

GlobalShortcuts& GtkShell::global_shortcuts() {
    return *core_->shortcuts;
}

Status GtkShell::restart(const std::filesystem::path& executable,
                         const std::vector<std::string>& args) {
    TRY(shell::call_on_main(core_->queue, [core = core_.get()]() -> Status {
        // The new process must become the running instance, not hand its launch to this one.
        if (core->instance_watch != 0) {
            g_source_remove(core->instance_watch);
            core->instance_watch = 0;
        }
        if (core->instance) {
            core->instance->release();
            core->instance.reset();
        }
        core->ensure_window_state();
        for (auto& [label, window] : core->windows)
            core->record_geometry(*window);
        core->save_window_state();
        return {};
    }));
    std::vector<std::string> arguments = args;
    if (arguments.empty())
        arguments.push_back(executable.string());
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The secret settings were taken out of this process's environment at start; the new
    // process needs them back the same way.
    std::vector<std::string> secrets = secret_settings_as_environment();
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry)
        envp.push_back(*entry);
    for (std::string& secret : secrets)
        envp.push_back(secret.data());
    envp.push_back(nullptr);
    execve(executable.c_str(), argv.data(), envp.data());
    const int error = errno;
    log_fmt("[shell] could not restart {}: {}; later launches will start another instance",
            executable.string(), std::generic_category().message(error));
    return fail(AppError::window(fmt::format("could not start {}: {}", executable.string(),
                                             std::generic_category().message(error))));
}

void GtkShell::run_on_main(std::function<void()> work) {
    core_->queue.post(std::move(work));
}

Status GtkShell::offer_page_stream(std::string_view label, std::string name, UniqueFd read_end) {
    // Shared, so that the work stays copyable; a stream the loop never takes is closed with it.
    auto offered = std::make_shared<UniqueFd>(std::move(read_end));
    return shell::call_on_main(core_->queue,
                               [core = core_.get(), target = std::string(label),
                                name = std::move(name), offered]() -> Status {
                                   ShellWindow* window = TRY(core->require_window(target));
                                   window->page_streams[name] = std::move(*offered);
                                   return {};
                               });
}

void GtkShell::withdraw_page_stream(std::string_view label, std::string_view name) {
    (void)shell::call_on_main(
        core_->queue,
        [core = core_.get(), target = std::string(label), name = std::string(name)]() -> Status {
            if (ShellWindow* window = core->find_window(target))
                window->page_streams.erase(name);
            return {};
        });
}

StateRegistry& GtkShell::states() {
    return core_->states;
}

AsyncRuntime& GtkShell::runtime() {
    return *core_->runtime;
}

void GtkShell::exit(int code) {
    ShellCore* core = core_.get();
    if (core->queue.post([core, code] { core->begin_exit(code); }))
        return;
    // The queue refuses work once the loop has ended, so the request cannot reach it. The loop
    // ends only through `begin_exit`, so the run events and the window state are already done;
    // on the main thread it runs once more to be sure (it does nothing the second time). The
    // process then ends here, with the code asked for, instead of waiting on what is left.
    if (core->queue.on_main_thread())
        core->begin_exit(code);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

}  // namespace quillan
