// The tray on a StatusNotifierItem host (libayatana-appindicator) or, where only an XEmbed
// system tray exists, on a GtkStatusIcon.
#include "shell/tray.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
// Xlib's `Status` macro would hide the program's own type.
#undef Status

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "shell/main_queue.hpp"

namespace quillan::shell {
namespace {

// In milliseconds. The watcher query blocks its calling thread, so this bounds how long a silent
// bus can hold up the building of the tray.
constexpr gint WATCHER_QUERY_TIMEOUT_MS = 1000;

// The session bus, held for the life of the process. GLib keeps one shared session connection
// only while someone holds it: letting go of it here would have it closed while the indicator
// library asks for it again, and under load that request then fails (a critical from
// g_dbus_proxy_new) and the item never registers with the watcher.
GDBusConnection* held_session_bus() {
    // The static is initialized once, on the first call. A failed connection is kept too: the null
    // stays for the rest of the process and later calls do not try again.
    static GDBusConnection* const bus = [] {
        GError* error = nullptr;
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        g_clear_error(&error);
        return connection;
    }();
    return bus;
}

// Asks the bus itself whether the watcher's name has an owner, so the watcher need not answer and
// is not started by the question. No bus, a failed call and a timeout all count as "not present",
// which sends `Tray::create` on to the XEmbed check.
bool status_notifier_watcher_present() {
    GError* error = nullptr;
    GDBusConnection* bus = held_session_bus();
    if (bus == nullptr)
        return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, WATCHER_QUERY_TIMEOUT_MS, nullptr, &error);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // GVariant writes a "b" as a `gboolean`, which is wider than a C++ `bool`, so the variable
    // must have this exact type.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    // The Xlib calls below need an X11 display. On a Wayland one this kind of tray counts as
    // absent.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return false;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    // The selection is named per screen: screen 0 gives "_NET_SYSTEM_TRAY_S0".
    const std::string selection =
        fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    // With `False` the atom is created if nobody has used the name yet, so the owner lookup always
    // has an atom to ask about. An unowned selection means that no tray is running.
    return XGetSelectionOwner(xdisplay, XInternAtom(xdisplay, selection.c_str(), False)) != None;
}

// The icon's pixels as a pixbuf that owns a copy of them.
Result<GdkPixbuf*> icon_pixbuf(const WindowIcon& icon) {
    // GdkPixbuf reads the buffer by the given size without knowing its length, so the length must
    // match exactly at four bytes per pixel: a 32×32 icon needs 32 * 32 * 4 = 4096 bytes. The
    // product is computed as `std::size_t`.
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
        return fail(AppError::window("the tray icon's pixels do not match its size"));
    }
    // This pixbuf only points into `icon.rgba` and has no function to free it. The copy below
    // makes the result independent of the icon's life; the caller must unref it. Rows are packed
    // without padding, so 32 pixels make a stride of 128 bytes.
    GdkPixbuf* borrowed = gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    GdkPixbuf* owned = gdk_pixbuf_copy(borrowed);
    g_object_unref(borrowed);
    return owned;
}

// The menu and the handlers both kinds of tray share.
class TrayBase : public Tray {
  public:
    // Builds the menu once from the moved-in options. The object must stay at its address
    // afterwards, since the items point to it and to strings inside `options_`; this is why
    // copying is deleted.
    explicit TrayBase(TrayOptions options) : options_(std::move(options)) {
        menu_ = gtk_menu_new();
        // A new widget's reference is floating. Sinking it makes this object an owner, which the
        // destructor's unref balances.
        g_object_ref_sink(menu_);
        for (const TrayMenuItem& entry : options_.menu) {
            // An entry with an empty id becomes a separator: its label is ignored and no handler
            // is connected.
            GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                               : gtk_menu_item_new_with_label(entry.label.c_str());
            if (!entry.id.empty()) {
                // The id lives in `options_`, which outlives the menu.
                g_object_set_data(G_OBJECT(item), "quillan-tray", this);
                // A handler gets a single data pointer, which is taken by the id, so the tray
                // itself travels as object data on the item. The cast only drops `const` for
                // GLib's signature; the handler reads the id and does not change it.
                g_signal_connect(item, "activate", G_CALLBACK(on_item_activated),
                                 const_cast<char*>(entry.id.c_str()));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
        }
        gtk_widget_show_all(menu_);
    }

    // Runs after the derived destructor, so the indicator or status icon has already been released
    // by its tray when the menu is destroyed.
    ~TrayBase() override {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
    TrayBase(const TrayBase&) = delete;
    TrayBase& operator=(const TrayBase&) = delete;

  protected:
    void deliver_icon_event(const TrayIconEvent& event) {
        if (options_.on_icon)
            run_guarded([&] { options_.on_icon(event); });
    }

    TrayOptions options_;
    GtkWidget* menu_ = nullptr;

  private:
    static void on_item_activated(GtkMenuItem* item, gpointer id) {
        auto* tray = static_cast<TrayBase*>(g_object_get_data(G_OBJECT(item), "quillan-tray"));
        if (tray != nullptr && tray->options_.on_menu) {
            run_guarded([&] { tray->options_.on_menu(static_cast<const char*>(id)); });
        }
    }
};

// A StatusNotifierItem. Its icon is a PNG in a private folder, because the item names its icon
// by a theme name and a theme folder rather than sending pixels.
class IndicatorTray final : public TrayBase {
  public:
    explicit IndicatorTray(TrayOptions options) : TrayBase(std::move(options)) {}

    // Also cleans up after a `build` that stopped halfway, so each member is checked first. The
    // icon folder is removed last, once the indicator that names it has been let go.
    ~IndicatorTray() override {
        if (indicator_ != nullptr) {
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
        }
        if (secondary_ != nullptr)
            g_object_unref(secondary_);
        if (!icon_dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(icon_dir_, ignored);
        }
    }
    IndicatorTray(const IndicatorTray&) = delete;
    IndicatorTray& operator=(const IndicatorTray&) = delete;

    Status build() {
        // The icon must be on disk first: this call also sets `icon_dir_`, which the indicator is
        // given as its theme folder.
        TRY(write_icon());
        // The file name written by `write_icon` without its ".png", as icon themes look names up.
        // The two must change together.
        const std::string icon_name = "tray-icon";
        indicator_ = app_indicator_new_with_path(options_.id.c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 icon_dir_.c_str());
        app_indicator_set_title(indicator_, options_.tooltip.c_str());
        app_indicator_set_icon_full(indicator_, icon_name.c_str(), options_.tooltip.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        // The host's middle click activates this item; it stands for the left click such hosts
        // never report.
        secondary_ = gtk_menu_item_new();
        g_object_ref_sink(secondary_);
        g_signal_connect(secondary_, "activate", G_CALLBACK(on_secondary_activate), this);
        app_indicator_set_secondary_activate_target(indicator_, secondary_);
        // Made active last, when the title, icon and menu are in place.
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

  private:
    Status write_icon() {
        const std::filesystem::path base = g_get_user_runtime_dir();
        // `mkdtemp` replaces the six X characters in place, so the string must be writable and
        // afterwards holds the real path. The folder is new and open to this user only.
        std::string pattern = (base / "quillan-tray-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            return fail(
                AppError::window(fmt::format("could not make a folder for the tray icon: {}",
                                             std::generic_category().message(errno))));
        }
        // Stored before anything else can fail, so that the destructor removes the folder even
        // when the PNG is not written.
        icon_dir_ = pattern;
        GdkPixbuf* pixbuf = TRY(icon_pixbuf(options_.icon));
        GError* error = nullptr;
        const std::string file = (icon_dir_ / "tray-icon.png").string();
        const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (saved == FALSE) {
            // The message belongs to `error`, so it is copied before the error is freed.
            std::string text = error != nullptr ? error->message : "unknown error";
            g_clear_error(&error);
            return fail(AppError::window(fmt::format("could not write the tray icon: {}", text)));
        }
        return {};
    }

    static void on_secondary_activate(GtkMenuItem* /*item*/, gpointer data) {
        static_cast<IndicatorTray*>(data)->deliver_icon_event(TrayIconEvent{
            .kind = TrayIconEventKind::Click,
            .button = MouseButton::Left,
            .state = ButtonState::Released,
        });
    }

    // Empty until the folder has been made; the destructor removes nothing while it is empty.
    std::filesystem::path icon_dir_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* secondary_ = nullptr;
};

// GTK 3 marks GtkStatusIcon as deprecated; the warnings are silenced for this class only.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// An XEmbed tray icon, which sees the real mouse buttons.
class StatusIconTray final : public TrayBase {
  public:
    explicit StatusIconTray(TrayOptions options) : TrayBase(std::move(options)) {}

    // The handlers hold `this`, so they are disconnected before the icon is touched. The icon is
    // null when `build` failed on the pixels.
    ~StatusIconTray() override {
        if (icon_ != nullptr) {
            g_signal_handlers_disconnect_by_data(icon_, this);
            gtk_status_icon_set_visible(icon_, FALSE);
            g_object_unref(icon_);
        }
    }
    StatusIconTray(const StatusIconTray&) = delete;
    StatusIconTray& operator=(const StatusIconTray&) = delete;

    Status build() {
        GdkPixbuf* pixbuf = TRY(icon_pixbuf(options_.icon));
        icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
        // The status icon holds its own reference to the pixbuf, so ours can go.
        g_object_unref(pixbuf);
        gtk_status_icon_set_name(icon_, options_.id.c_str());
        gtk_status_icon_set_title(icon_, options_.tooltip.c_str());
        gtk_status_icon_set_tooltip_text(icon_, options_.tooltip.c_str());
        g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
        g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
        gtk_status_icon_set_visible(icon_, TRUE);
        return {};
    }

  private:
    // Serves presses and releases alike and tells them apart by the event's type. GDK sends a
    // double click as press, release, press, double press, release, so `on_icon` gets the ordinary
    // clicks as well as one DoubleClick.
    static gboolean on_button(GtkStatusIcon* /*icon*/, GdkEventButton* event, gpointer data) {
        auto* tray = static_cast<StatusIconTray*>(data);
        MouseButton button = MouseButton::Left;
        if (event->button == GDK_BUTTON_SECONDARY) {
            button = MouseButton::Right;
        } else if (event->button == GDK_BUTTON_MIDDLE) {
            button = MouseButton::Middle;
        } else if (event->button != GDK_BUTTON_PRIMARY) {
            // Other buttons, such as the extra ones of a mouse, are not reported and are left to
            // further handling.
            return FALSE;
        }
        const bool menu_button = button == MouseButton::Right ||
                                 (button == MouseButton::Left && tray->options_.menu_on_left_click);
        if (event->type == GDK_2BUTTON_PRESS) {
            tray->deliver_icon_event({.kind = TrayIconEventKind::DoubleClick,
                                      .button = button,
                                      .state = ButtonState::Pressed});
            return TRUE;
        }
        // The third press has already arrived as an ordinary press, so this extra event is
        // swallowed without a report.
        if (event->type == GDK_3BUTTON_PRESS)
            return TRUE;
        const bool pressed = event->type == GDK_BUTTON_PRESS;
        tray->deliver_icon_event({.kind = TrayIconEventKind::Click,
                                  .button = button,
                                  .state = pressed ? ButtonState::Pressed : ButtonState::Released});
        // The menu opens on the press alone, after `on_icon` has been told; the release that
        // follows is only reported.
        if (pressed && menu_button) {
            gtk_menu_popup_at_pointer(GTK_MENU(tray->menu_), reinterpret_cast<GdkEvent*>(event));
        }
        return TRUE;
    }

    GtkStatusIcon* icon_ = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

// Probes the StatusNotifier host first and XEmbed second. Only one branch runs, so `options` is
// moved from at most once.
Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
    if (status_notifier_watcher_present()) {
        auto tray = std::make_unique<IndicatorTray>(std::move(options));
        // A failure here returns the error at once, without trying XEmbed, and the half-built tray
        // is destroyed on the way out.
        TRY(tray->build());
        log_message("[tray] tray icon registered with the StatusNotifierWatcher");
        return std::unique_ptr<Tray>(std::move(tray));
    }
    if (xembed_tray_present()) {
        auto tray = std::make_unique<StatusIconTray>(std::move(options));
        TRY(tray->build());
        log_message("[tray] tray icon placed in the XEmbed system tray");
        return std::unique_ptr<Tray>(std::move(tray));
    }
    return fail(AppError::window(
        "the desktop offers no tray (no StatusNotifierWatcher on the session bus and no XEmbed "
        "system tray)"));
}

}  // namespace quillan::shell
