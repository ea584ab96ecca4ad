// The windows: creation from `WindowOptions`, the close and focus events, and the window state
// (the saved geometry put back before a window first shows, recorded when it closes and at exit).
#include <gdk/gdkx.h>
// Xlib's `Status` macro would hide the program's own type.
#undef Status

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "shell/bridge.hpp"
#include "shell/shell_core.hpp"

namespace quillan {
namespace {

// The `data` pointer is the `&window` given when the handler or filter was registered. The object
// lives on the heap behind a `unique_ptr`, so its address stays the same when ownership moves into
// the map, and it is good until `window_destroyed` erases the entry.
ShellWindow& window_of(gpointer data) {
    return *static_cast<ShellWindow*>(data);
}

gboolean on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
    ShellWindow& window = window_of(data);
    // Starts as false, so the window closes unless `close_requested` gets far enough to set it.
    bool keep_open = false;
    shell::run_guarded([&] { window.core->close_requested(window, keep_open); });
    // TRUE stops GTK's default answer to "delete-event", which is to destroy the window; FALSE
    // lets that happen, and `on_destroy` then follows.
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
    // FALSE lets GTK go on to its own handling of the event, which it needs to keep its idea of
    // the window's size up to date.
    return FALSE;
}

gboolean on_window_state(GtkWidget* /*widget*/, GdkEventWindowState* event, gpointer data) {
    ShellWindow& window = window_of(data);
    shell::run_guarded([&] {
        // Both flags are kept apart from the geometry, because `track_geometry` stops updating
        // while the window is maximized or fullscreen. `record_geometry` joins the two again.
        window.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        window.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    });
    return FALSE;
}

// The X window is made anew on realize and the input shape can be lost on map, so it is set on
// both.
void on_realize_or_map(GtkWidget* /*widget*/, gpointer data) {
    ShellWindow& window = window_of(data);
    shell::run_guarded([&] { window.core->apply_input_shape(window); });
}

// An override-redirect window is outside the window manager's stacking, so "always on top" is
// the program's own job: whenever another top-level window is mapped or restacked, the popup is
// raised again. Events about the program's own windows are skipped, so two popups never take
// turns raising each other. This reacts to the X server's own notifications instead of polling.
GdkFilterReturn keep_popup_on_top(GdkXEvent* native_event, GdkEvent* /*event*/, gpointer data) {
    ShellWindow& window = window_of(data);
    const auto* xevent = static_cast<const XEvent*>(native_event);
    Window changed = 0;
    if (xevent->type == MapNotify) {
        changed = xevent->xmap.window;
    } else if (xevent->type == ConfigureNotify) {
        changed = xevent->xconfigure.window;
    } else {
        return GDK_FILTER_CONTINUE;
    }
    // The filter sits on the root window, so it also runs while the popup is hidden or not yet
    // realized, when there is nothing to raise.
    GdkWindow* native = gtk_widget_get_window(window.window);
    if (native == nullptr || !gtk_widget_get_visible(window.window))
        return GDK_FILTER_CONTINUE;
    // A lookup that finds a GdkWindow means the change is to one of this program's own windows.
    // That includes the popup itself: raising it causes a ConfigureNotify of its own, which would
    // otherwise lead to another raise without end.
    if (gdk_x11_window_lookup_for_display(gdk_window_get_display(native), changed) != nullptr)
        return GDK_FILTER_CONTINUE;
    gdk_window_raise(native);
    return GDK_FILTER_CONTINUE;
}

void watch_stacking(ShellWindow& window) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return;
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    // `gdk_window_set_events` replaces the mask, so the bits already set are kept and the new one
    // is added. Without the substructure bit the X server would not report maps and restacks of
    // the root's children to the filter.
    gdk_window_set_events(
        root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
    gdk_window_add_filter(root, keep_popup_on_top, &window);
    window.stacking_watched = true;
}

void unwatch_stacking(ShellWindow& window) {
    // The flag is set only after the filter was added, so past this point the display is known to
    // have existed and been an X11 one.
    if (!window.stacking_watched)
        return;
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    // GDK matches a filter by function and data together, so both must be the same as in
    // `watch_stacking`. A filter left behind would be called with a freed window.
    gdk_window_remove_filter(root, keep_popup_on_top, &window);
    window.stacking_watched = false;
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
        // A shared strip is enough, but touching edges are not. With one monitor 1920 wide at x 0,
        // an 800 wide window saved at x 1900 still overlaps by 20 pixels and passes, while one at
        // x 1920 does not.
        if (gdk_rectangle_intersect(&wanted, &area, nullptr))
            return true;
    }
    return false;
}

// Runs before the window is realized, which the visual set below depends on. What it sets for
// size, place and decorations is the starting point that `restore_geometry` may later override.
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
        // With only one minimum given, the other falls back to 1, which is no real limit: a
        // `min_width` of 400 alone gives 400 by 1.
        hints.min_width = options.min_width.value_or(1);
        hints.min_height = options.min_height.value_or(1);
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // A place needs both coordinates. With just one of them it is ignored, and `center` decides
    // instead.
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
        // The RGBA visual is null when the screen has none, and the window then keeps its default
        // visual. A visual has to be chosen before realize, since the X window is created with it.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
            gtk_widget_set_visual(widget, visual);
        gtk_widget_set_app_paintable(widget, TRUE);
    }
}

}  // namespace

// Gives null for an unknown label and never adds an entry. The map keeps ownership, so the pointer
// is good until that window is destroyed.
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
    // Labels are the map's keys, and `emplace` does not replace an entry: a duplicate would free
    // the new ShellWindow while its GTK handlers still pointed to it. Checking before any widget
    // is made also means there is nothing to undo.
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
    // Connected to run after GTK's own handler, so that the GdkWindow already exists when
    // `apply_input_shape` asks for it.
    g_signal_connect_after(window.window, "realize", G_CALLBACK(on_realize_or_map), &window);
    g_signal_connect_after(window.window, "map", G_CALLBACK(on_realize_or_map), &window);

    if (options.popup && options.always_on_top)
        watch_stacking(window);

    attach_web_view(window, options.transparent);
    // From here `owned` is empty, but `window` still refers to the same object, now held by the
    // map. This has to come before `show_window`, which looks the window up by its label.
    windows.emplace(window.label, std::move(owned));

    // Takes effect here only if the saved state is already loaded. If not, the window stays
    // unmarked and gets its geometry when `ensure_window_state` loads it.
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
    // The first load restores the windows in the map by itself; the next call covers a window
    // whose state was loaded before it was made. Both come before the show, so that the window
    // does not appear in one place and jump to another.
    ensure_window_state();
    restore_geometry(*window);
    gtk_widget_show(window->window);
    return {};
}

void ShellCore::close_requested(ShellWindow& window, bool& keep_open) {
    WindowEvent event{.kind = WindowEventKind::CloseRequested, .label = window.label};
    // The hook can veto the close by setting `close_prevented` on the event, which is read back
    // below.
    if (config.hooks.on_window_event)
        config.hooks.on_window_event(handle, event);
    keep_open = event.close_prevented;
    if (!keep_open) {
        ensure_window_state();
        // The position, size and decorations are read from the live widget, so they must be
        // recorded before it is destroyed. A vetoed close records nothing.
        record_geometry(window);
        save_window_state();
    }
}

void ShellCore::close_window(ShellWindow& window) {
    bool keep_open = false;
    // `gtk_widget_destroy` does not emit "delete-event", so the hook and the saving have to be run
    // by hand here.
    close_requested(window, keep_open);
    if (!keep_open)
        gtk_widget_destroy(window.window);  // its "destroy" handler drops it from the map
}

void ShellCore::apply_input_shape(ShellWindow& window) {
    GdkWindow* native = gtk_widget_get_window(window.window);
    if (native == nullptr)
        return;  // realize will set it
    if (window.ignore_cursor_events) {
        // An empty input shape lets every click through to what lies beneath.
        cairo_region_t* empty = cairo_region_create();
        // GDK copies the region, so it can be freed straight away.
        gdk_window_input_shape_combine_region(native, empty, 0, 0);
        cairo_region_destroy(empty);
    } else {
        // A null region is not the same as an empty one: it removes the shape, and the whole
        // window takes input again.
        gdk_window_input_shape_combine_region(native, nullptr, 0, 0);
    }
}

Result<std::vector<Monitor>> ShellCore::monitors() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        return fail(AppError::window("no display"));
    std::vector<Monitor> listed;
    const int count = gdk_display_get_n_monitors(display);
    for (int index = 0; index < count; ++index) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, index);
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        // GDK gives the geometry in its own (logical) pixels and an integer scale.
        const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        const char* model = gdk_monitor_get_model(monitor);
        // A negative size is raised to 0 before the cast, as it would otherwise wrap to a huge
        // unsigned number. For example, a monitor of 1280 by 720 at x 1280 with scale 2 is listed
        // as 2560 by 1440 at x 2560.
        listed.push_back(Monitor{
            .name = model != nullptr ? model : "",
            .x = area.x * scale,
            .y = area.y * scale,
            .width = static_cast<std::uint32_t>(std::max(0, area.width) * scale),
            .height = static_cast<std::uint32_t>(std::max(0, area.height) * scale),
            .scale = static_cast<double>(scale),
        });
    }
    return listed;
}

Result<std::pair<double, double>> ShellCore::cursor_position() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        return fail(AppError::window("no display"));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr)
        return fail(AppError::window("no pointer device"));
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // GDK reports its own (logical) pixels; the monitors are listed in physical ones.
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    // A point on no monitor counts as scale 1. On a monitor with scale 2, a pointer at (1500, 200)
    // is returned as (3000, 400).
    const int scale = monitor != nullptr ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
    return std::pair{static_cast<double>(x) * scale, static_cast<double>(y) * scale};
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
    unwatch_stacking(window);
    g_signal_handlers_disconnect_by_data(window.window, &window);
    g_signal_handlers_disconnect_by_data(window.view, &window);
    g_signal_handlers_disconnect_by_data(window.content, &window);
    g_clear_object(&window.content);
    // Frees the ShellWindow, so `window` must not be used after this line. The handlers and the
    // filter that hold its address were removed above for the same reason.
    windows.erase(window.label);
    // The last window closed ends the program, as no page is left to drive it.
    if (windows.empty() && started && !exiting)
        begin_exit(0);
}

void ShellCore::track_geometry(ShellWindow& window) {
    GtkWindow* gtk_window = GTK_WINDOW(window.window);
    GdkWindow* native = gtk_widget_get_window(window.window);
    // A hidden or unrealized window has no real place to report, so the geometry known so far is
    // left alone.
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
    // Replaces the whole record, so flags restored from the saved state are not carried over here;
    // `record_geometry` fills them in from the window. A window at 800 by 600 that is then
    // maximized keeps 800 by 600 as its size to return to.
    window.geometry = WindowGeometry{.x = x,
                                     .y = y,
                                     .width = static_cast<std::uint32_t>(width),
                                     .height = static_cast<std::uint32_t>(height)};
}

void ShellCore::ensure_window_state() {
    // Loads at most once. If the hook gives no folder, `window_state` stays empty and a later call
    // tries again.
    if (window_state || !config.hooks.window_state_dir)
        return;
    std::optional<std::filesystem::path> folder = config.hooks.window_state_dir(handle);
    if (!folder)
        return;
    window_state.emplace(*folder, config.window_state_excluded);
    window_state->load();
    // Windows made before the state was available get their geometry now. Those already restored
    // are skipped by their own flag.
    for (auto& [label, window] : windows)
        restore_geometry(*window);
}

void ShellCore::restore_geometry(ShellWindow& window) {
    if (window.geometry_restored || !window_state)
        return;
    // Set before the lookup, so a window with nothing saved also counts as done. Later shows then
    // leave the window where the user has put it.
    window.geometry_restored = true;
    const std::optional<WindowGeometry> saved = window_state->saved(window.label);
    if (!saved)
        return;
    GtkWindow* gtk_window = GTK_WINDOW(window.window);
    if (on_some_monitor(*saved))
        gtk_window_move(gtk_window, saved->x, saved->y);
    // The size is restored even when the saved place is off every monitor; only the move is
    // skipped.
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
    // Takes the latest place if the window is in its normal state; otherwise the last one tracked
    // or restored stands.
    track_geometry(window);
    if (!window.geometry)
        return;  // never shown, and nothing saved to keep
    // A copy, so the flags are added to what is saved without changing the tracked geometry.
    WindowGeometry geometry = *window.geometry;
    geometry.maximized = window.maximized;
    geometry.fullscreen = window.fullscreen;
    geometry.decorations = gtk_window_get_decorated(GTK_WINDOW(window.window)) != 0;
    window_state->record(window.label, geometry);
}

void ShellCore::save_window_state() {
    if (!window_state)
        return;
    // A failed save is only logged, so it cannot keep a window from closing.
    if (auto saved = window_state->save(); !saved)
        log_fmt("[window-state] could not save the window state: {}", saved.error().display());
}

}  // namespace quillan
