// The windows: creation from `WindowOptions`, the close and focus events, and the window state
// (the saved geometry put back before a window first shows, recorded when it closes and at exit).
#include <fmt/format.h>

#include "lib/log.hpp"
#include "shell/bridge.hpp"
#include "shell/shell_core.hpp"

namespace quillan {
namespace {

ShellWindow& window_of(gpointer data) {
    return *static_cast<ShellWindow*>(data);
}

gboolean on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
    ShellWindow& window = window_of(data);
    bool keep_open = false;
    shell::run_guarded([&] { window.core->close_requested(window, keep_open); });
    return keep_open ? TRUE : FALSE;
}

void on_destroy(GtkWidget* /*widget*/, gpointer data) {
    ShellWindow& window = window_of(data);
    shell::run_guarded([&] { window.core->window_destroyed(window); });
}

void on_active_changed(GObject* /*object*/, GParamSpec* /*property*/, gpointer data) {
    ShellWindow& window = window_of(data);
    shell::run_guarded([&] { window.core->focus_changed(window); });
}

gboolean on_configure(GtkWidget* /*widget*/, GdkEventConfigure* /*event*/, gpointer data) {
    ShellWindow& window = window_of(data);
    shell::run_guarded([&] { window.core->track_geometry(window); });
    return FALSE;
}

gboolean on_window_state(GtkWidget* /*widget*/, GdkEventWindowState* event, gpointer data) {
    ShellWindow& window = window_of(data);
    shell::run_guarded([&] {
        window.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        window.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    });
    return FALSE;
}

// An empty input shape lets every click through to what lies beneath. The X window is made
// anew on realize and the shape can be lost on map, so it is set on both.
void apply_empty_input_shape(GtkWidget* widget, gpointer /*data*/) {
    shell::run_guarded([&] {
        GdkWindow* native = gtk_widget_get_window(widget);
        if (native == nullptr)
            return;
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(native, empty, 0, 0);
        cairo_region_destroy(empty);
    });
}

// Whether any part of the rectangle lies on a monitor: a geometry saved on a monitor that is
// gone would put the window out of reach.
bool on_some_monitor(const WindowGeometry& geometry) {
    GdkDisplay* display = gdk_display_get_default();
    const int count = gdk_display_get_n_monitors(display);
    const GdkRectangle wanted{geometry.x, geometry.y, static_cast<int>(geometry.width),
                              static_cast<int>(geometry.height)};
    for (int index = 0; index < count; ++index) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, index), &area);
        if (gdk_rectangle_intersect(&wanted, &area, nullptr))
            return true;
    }
    return false;
}

void configure_window(GtkWindow* window, const WindowOptions& options) {
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_resizable(window, options.resizable ? TRUE : FALSE);
    if (options.resizable) {
        gtk_window_set_default_size(window, options.width, options.height);
    } else {
        // A window that cannot be resized takes the size its content asks for.
        gtk_widget_set_size_request(GTK_WIDGET(window), options.width, options.height);
    }
    if (options.min_width || options.min_height) {
        GdkGeometry hints{};
        hints.min_width = options.min_width.value_or(1);
        hints.min_height = options.min_height.value_or(1);
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (options.x && options.y) {
        gtk_window_move(window, *options.x, *options.y);
    } else if (options.center) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    gtk_window_set_decorated(window, options.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(window, options.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, options.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(window, options.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_accept_focus(window, options.focusable ? TRUE : FALSE);
    gtk_window_set_focus_on_map(window, options.focus ? TRUE : FALSE);
    if (options.transparent) {
        GtkWidget* widget = GTK_WIDGET(window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
            gtk_widget_set_visual(widget, visual);
        gtk_widget_set_app_paintable(widget, TRUE);
    }
}

}  // namespace

ShellWindow* ShellCore::find_window(std::string_view label) {
    auto found = windows.find(label);
    return found == windows.end() ? nullptr : found->second.get();
}

Result<ShellWindow*> ShellCore::require_window(std::string_view label) {
    if (ShellWindow* window = find_window(label))
        return window;
    return fail(AppError::window(fmt::format("no window labelled \"{}\"", label)));
}

Status ShellCore::create_window(const WindowOptions& options) {
    if (options.label.empty())
        return fail(AppError::window("a window needs a label"));
    if (find_window(options.label) != nullptr) {
        return fail(AppError::window(
            fmt::format("a window labelled \"{}\" already exists", options.label)));
    }
    auto owned = std::make_unique<ShellWindow>();
    ShellWindow& window = *owned;
    window.core = this;
    window.label = options.label;
    window.ignore_cursor_events = options.ignore_cursor_events;
    window.window = gtk_window_new(options.popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    configure_window(GTK_WINDOW(window.window), options);

    g_signal_connect(window.window, "delete-event", G_CALLBACK(on_delete), &window);
    g_signal_connect(window.window, "destroy", G_CALLBACK(on_destroy), &window);
    g_signal_connect(window.window, "notify::is-active", G_CALLBACK(on_active_changed), &window);
    g_signal_connect(window.window, "configure-event", G_CALLBACK(on_configure), &window);
    g_signal_connect(window.window, "window-state-event", G_CALLBACK(on_window_state), &window);
    if (options.ignore_cursor_events) {
        g_signal_connect_after(window.window, "realize", G_CALLBACK(apply_empty_input_shape),
                               nullptr);
        g_signal_connect_after(window.window, "map", G_CALLBACK(apply_empty_input_shape), nullptr);
    }

    attach_web_view(window, options.transparent);
    windows.emplace(window.label, std::move(owned));

    restore_geometry(window);
    webkit_web_view_load_uri(window.view, shell::own_page_url(options.url).c_str());
    if (options.visible) {
        TRY(show_window(window.label));
        if (options.focus)
            gtk_window_present(GTK_WINDOW(window.window));
    }
    return {};
}

Status ShellCore::show_window(std::string_view label) {
    ShellWindow* window = TRY(require_window(label));
    ensure_window_state();
    restore_geometry(*window);
    gtk_widget_show(window->window);
    return {};
}

void ShellCore::close_requested(ShellWindow& window, bool& keep_open) {
    WindowEvent event{.kind = WindowEventKind::CloseRequested, .label = window.label};
    if (config.hooks.on_window_event)
        config.hooks.on_window_event(handle, event);
    keep_open = event.close_prevented;
    if (!keep_open) {
        ensure_window_state();
        record_geometry(window);
        save_window_state();
    }
}

void ShellCore::focus_changed(ShellWindow& window) {
    WindowEvent event{.kind = WindowEventKind::FocusChanged,
                      .label = window.label,
                      .focused = gtk_window_is_active(GTK_WINDOW(window.window)) != 0};
    if (config.hooks.on_window_event)
        config.hooks.on_window_event(handle, event);
}

void ShellCore::window_destroyed(ShellWindow& window) {
    // Nothing may call back into this window once it is gone.
    g_signal_handlers_disconnect_by_data(window.window, &window);
    g_signal_handlers_disconnect_by_data(window.view, &window);
    g_signal_handlers_disconnect_by_data(window.content, &window);
    g_clear_object(&window.content);
    windows.erase(window.label);
    // The last window closed ends the program, as no page is left to drive it.
    if (windows.empty() && started && !exiting)
        begin_exit(0);
}

void ShellCore::track_geometry(ShellWindow& window) {
    GtkWindow* gtk_window = GTK_WINDOW(window.window);
    GdkWindow* native = gtk_widget_get_window(window.window);
    if (!gtk_widget_get_visible(window.window) || native == nullptr)
        return;
    if ((gdk_window_get_state(native) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                                         GDK_WINDOW_STATE_ICONIFIED)) != 0) {
        return;  // the normal place is the one to keep
    }
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_position(gtk_window, &x, &y);
    gtk_window_get_size(gtk_window, &width, &height);
    if (width < 1 || height < 1)
        return;
    window.geometry = WindowGeometry{.x = x,
                                     .y = y,
                                     .width = static_cast<std::uint32_t>(width),
                                     .height = static_cast<std::uint32_t>(height)};
}

void ShellCore::ensure_window_state() {
    if (window_state || !config.hooks.window_state_dir)
        return;
    std::optional<std::filesystem::path> folder = config.hooks.window_state_dir(handle);
    if (!folder)
        return;
    window_state.emplace(*folder, config.window_state_excluded);
    window_state->load();
    for (auto& [label, window] : windows)
        restore_geometry(*window);
}

void ShellCore::restore_geometry(ShellWindow& window) {
    if (window.geometry_restored || !window_state)
        return;
    window.geometry_restored = true;
    const std::optional<WindowGeometry> saved = window_state->saved(window.label);
    if (!saved)
        return;
    GtkWindow* gtk_window = GTK_WINDOW(window.window);
    if (on_some_monitor(*saved))
        gtk_window_move(gtk_window, saved->x, saved->y);
    gtk_window_resize(gtk_window, static_cast<int>(saved->width), static_cast<int>(saved->height));
    gtk_window_set_decorated(gtk_window, saved->decorations ? TRUE : FALSE);
    if (saved->maximized)
        gtk_window_maximize(gtk_window);
    if (saved->fullscreen)
        gtk_window_fullscreen(gtk_window);
    // Until the window shows, the saved place is the one it would be recorded with.
    window.geometry = *saved;
    window.maximized = saved->maximized;
    window.fullscreen = saved->fullscreen;
}

void ShellCore::record_geometry(ShellWindow& window) {
    if (!window_state)
        return;
    track_geometry(window);
    if (!window.geometry)
        return;  // never shown, and nothing saved to keep
    WindowGeometry geometry = *window.geometry;
    geometry.maximized = window.maximized;
    geometry.fullscreen = window.fullscreen;
    geometry.decorations = gtk_window_get_decorated(GTK_WINDOW(window.window)) != 0;
    window_state->record(window.label, geometry);
}

void ShellCore::save_window_state() {
    if (!window_state)
        return;
    if (auto saved = window_state->save(); !saved)
        log_fmt("[window-state] could not save the window state: {}", saved.error().display());
}

}  // namespace quillan
