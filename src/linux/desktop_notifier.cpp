#include "linux/desktop_notifier.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.hpp"

namespace quillan {

namespace {

constexpr const char* SERVER_NAME = "org.freedesktop.Notifications";
constexpr const char* SERVER_PATH = "/org/freedesktop/Notifications";
constexpr const char* SERVER_INTERFACE = "org.freedesktop.Notifications";
constexpr const char* DEFAULT_ACTION = "default";
constexpr std::int32_t EXPIRES_DEFAULT = -1;
constexpr std::int32_t EXPIRES_NEVER = 0;
constexpr int CALL_TIMEOUT_MS = static_cast<int>(NOTIFICATION_CALL_TIMEOUT.count());

struct ServerCaps {
    bool actions = false;
    bool body_markup = false;
};

bool plain_tag(std::string_view tag) {
    return !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_';
    });
}

std::filesystem::path ids_path(const std::filesystem::path& dir, std::string_view tag) {
    return dir / (std::string(tag) + ".ids");
}

void write_ids(const std::filesystem::path& dir, std::string_view tag,
               const std::vector<std::uint32_t>& ids) {
    const std::filesystem::path path = ids_path(dir, tag);
    if (ids.empty()) {
        (void)remove_file_if_present(path);
        return;
    }
    std::string lines;
    for (const std::uint32_t id : ids)
        lines += fmt::format("{}\n", id);
    if (ensure_private_dir(dir))
        (void)write_file_atomic(path, lines);
}

std::string error_text(GError* error) {
    std::string text = error != nullptr ? error->message : "no reason given";
    g_clear_error(&error);
    return text;
}

}  // namespace

// What the notifier shares with the bus's signal handlers, which run on the main loop and may
// outlive the notifier by a moment (each subscription holds a reference of its own).
struct NotificationBus {
    struct Shown {
        std::string tag;
        std::shared_ptr<std::function<void(std::optional<std::string>)>> on_activated;
    };

    std::optional<std::filesystem::path> kept_ids;
    GCancellable* cancellable = g_cancellable_new();

    // Guards everything below and the kept-id files.
    std::mutex mutex;
    GDBusConnection* connection = nullptr;
    guint action_subscription = 0;
    guint closed_subscription = 0;
    std::optional<ServerCaps> caps;
    // The notifications on screen that a click or a withdrawal may still concern, by the
    // server's id.
    std::map<std::uint32_t, Shown> shown;

    ~NotificationBus() {
        if (connection != nullptr)
            g_object_unref(connection);
        g_object_unref(cancellable);
    }

    // The session bus, connected on first use with the signals subscribed; null when it cannot
    // be had (no bus, or the notifier stopped).
    GDBusConnection* connect(const std::shared_ptr<NotificationBus>& self);
    // The server's capabilities, asked once; none when the server did not answer.
    Result<ServerCaps> capabilities(GDBusConnection* bus);

    void on_action(std::uint32_t id, std::string action);
    void on_closed(std::uint32_t id);
};

namespace {

using ServerRef = std::shared_ptr<NotificationBus>;

void release_server_ref(gpointer data) {
    delete static_cast<ServerRef*>(data);
}

// Both signals are taken only from the owner of the server's name and only for its object, so
// that another client of the bus cannot click a notification on the user's behalf.
void on_server_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* signal, GVariant* parameters, gpointer data) {
    const ServerRef& server = *static_cast<ServerRef*>(data);
    if (g_strcmp0(signal, "ActionInvoked") == 0 &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        server->on_action(id, action != nullptr ? action : "");
    } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0;
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        server->on_closed(id);
    }
}

guint subscribe(GDBusConnection* bus, const char* signal, const ServerRef& server) {
    return g_dbus_connection_signal_subscribe(
        bus, SERVER_NAME, SERVER_INTERFACE, signal, SERVER_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_server_signal, new ServerRef(server), release_server_ref);
}

}  // namespace

GDBusConnection* NotificationBus::connect(const std::shared_ptr<NotificationBus>& self) {
    {
        std::lock_guard lock(mutex);
        if (connection != nullptr)
            return connection;
    }
    // Outside the lock: the signal handlers must never wait on a connection being made.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    g_clear_error(&error);
    if (bus == nullptr)
        return nullptr;
    std::lock_guard lock(mutex);
    if (connection != nullptr) {
        g_object_unref(bus);  // another thread connected meanwhile
        return connection;
    }
    connection = bus;
    // The handlers run on the main context, the thread-default one of no thread of ours.
    action_subscription = subscribe(connection, "ActionInvoked", self);
    closed_subscription = subscribe(connection, "NotificationClosed", self);
    return connection;
}

Result<ServerCaps> NotificationBus::capabilities(GDBusConnection* bus) {
    {
        std::lock_guard lock(mutex);
        if (caps)
            return *caps;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, SERVER_NAME, SERVER_PATH, SERVER_INTERFACE, "GetCapabilities", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, cancellable, &error);
    if (reply == nullptr) {
        return fail(AppError::other(fmt::format(
            "the notification server did not tell its capabilities: {}", error_text(error))));
    }
    ServerCaps found;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_loop(names, "&s", &name)) {
        found.actions = found.actions || g_strcmp0(name, "actions") == 0;
        found.body_markup = found.body_markup || g_strcmp0(name, "body-markup") == 0;
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
    std::lock_guard lock(mutex);
    caps = found;
    return found;
}

void NotificationBus::on_action(std::uint32_t id, std::string action) {
    std::shared_ptr<std::function<void(std::optional<std::string>)>> handler;
    {
        std::lock_guard lock(mutex);
        const auto found = shown.find(id);
        if (found == shown.end() || !found->second.on_activated)
            return;
        handler = found->second.on_activated;
    }
    // Outside the lock: the handler may show another notification.
    if (action == DEFAULT_ACTION)
        (*handler)(std::nullopt);
    else
        (*handler)(std::move(action));
}

void NotificationBus::on_closed(std::uint32_t id) {
    std::lock_guard lock(mutex);
    const auto found = shown.find(id);
    if (found == shown.end())
        return;
    if (!found->second.tag.empty() && kept_ids)
        forget_notification_id(*kept_ids, found->second.tag, id);
    shown.erase(found);
}

std::vector<std::uint32_t> kept_notification_ids(const std::filesystem::path& dir,
                                                 std::string_view tag) {
    std::vector<std::uint32_t> ids;
    if (!plain_tag(tag))
        return ids;
    std::ifstream in(ids_path(dir, tag));
    std::string line;
    while (std::getline(in, line)) {
        std::uint32_t id = 0;
        std::istringstream parse(line);
        if (parse >> id && parse.eof() && id != 0 &&
            std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    }
    return ids;
}

void keep_notification_id(const std::filesystem::path& dir, std::string_view tag,
                          std::uint32_t id) {
    if (!plain_tag(tag) || id == 0)
        return;
    std::vector<std::uint32_t> ids = kept_notification_ids(dir, tag);
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
        ids.push_back(id);
    write_ids(dir, tag, ids);
}

void forget_notification_id(const std::filesystem::path& dir, std::string_view tag,
                            std::uint32_t id) {
    if (!plain_tag(tag))
        return;
    std::vector<std::uint32_t> ids = kept_notification_ids(dir, tag);
    std::erase(ids, id);
    write_ids(dir, tag, ids);
}

DesktopNotifier::DesktopNotifier(std::string app_name, std::string desktop_entry,
                                 std::optional<std::filesystem::path> icon,
                                 std::optional<std::filesystem::path> kept_ids)
    : app_name_(std::move(app_name)),
      desktop_entry_(std::move(desktop_entry)),
      icon_(std::move(icon)),
      kept_ids_(std::move(kept_ids)),
      server_(std::make_shared<NotificationBus>()) {
    server_->kept_ids = kept_ids_;
}

DesktopNotifier::~DesktopNotifier() {
    std::lock_guard lock(server_->mutex);
    if (server_->connection == nullptr)
        return;
    // Each subscription lets go of its reference to the server once it is gone.
    g_dbus_connection_signal_unsubscribe(server_->connection, server_->action_subscription);
    g_dbus_connection_signal_unsubscribe(server_->connection, server_->closed_subscription);
}

Status DesktopNotifier::show(const OsNotification& notification,
                             std::function<void(std::optional<std::string>)> on_activated) {
    GDBusConnection* bus = server_->connect(server_);
    if (bus == nullptr)
        return fail(AppError::other("could not connect to the notification server"));
    const ServerCaps caps = TRY(server_->capabilities(bus));

    const std::string body =
        caps.body_markup ? escape_markup(notification.body) : notification.body;
    std::string icon;
    if (icon_) {
        std::error_code error;
        if (std::filesystem::exists(*icon_, error))
            icon = icon_->string();
    }
    const bool clickable = caps.actions && static_cast<bool>(on_activated);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (clickable) {
        g_variant_builder_add(&actions, "s", DEFAULT_ACTION);
        g_variant_builder_add(&actions, "s", "Open");
        if (notification.action_id && notification.action_label) {
            g_variant_builder_add(&actions, "s", notification.action_id->c_str());
            g_variant_builder_add(&actions, "s", notification.action_label->c_str());
        }
        for (const NotificationButton& button : notification.buttons) {
            g_variant_builder_add(&actions, "s", button.id.c_str());
            g_variant_builder_add(&actions, "s", button.label.c_str());
        }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(desktop_entry_.c_str()));
    GVariant* arguments = g_variant_new(
        "(susssasa{sv}i)", app_name_.c_str(), guint32{0}, icon.c_str(), notification.title.c_str(),
        body.c_str(), &actions, &hints, notification.persistent ? EXPIRES_NEVER : EXPIRES_DEFAULT);

    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, SERVER_NAME, SERVER_PATH, SERVER_INTERFACE, "Notify", arguments, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, server_->cancellable, &error);
    if (reply == nullptr) {
        return fail(AppError::other(fmt::format(
            "the notification server refused the notification: {}", error_text(error))));
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);

    // Without a handler or a tag nothing comes back worth keeping it for.
    if (id == 0 || (!clickable && notification.tag.empty()))
        return {};
    std::lock_guard lock(server_->mutex);
    server_->shown[id] = NotificationBus::Shown{
        notification.tag, clickable
                              ? std::make_shared<std::function<void(std::optional<std::string>)>>(
                                    std::move(on_activated))
                              : nullptr};
    // Kept until the server says it closed: a run that ends without closing it leaves the id
    // for the next one.
    if (!notification.tag.empty() && kept_ids_)
        keep_notification_id(*kept_ids_, notification.tag, id);
    return {};
}

void DesktopNotifier::withdraw(std::string_view tag) {
    std::vector<std::uint32_t> closing;
    {
        std::lock_guard lock(server_->mutex);
        for (const auto& [id, shown] : server_->shown) {
            if (shown.tag == tag)
                closing.push_back(id);
        }
        // Those an earlier run left on screen: closed by their id, which the server allows.
        // This run's are forgotten once the server says they closed.
        if (kept_ids_) {
            for (const std::uint32_t id : kept_notification_ids(*kept_ids_, tag)) {
                if (std::find(closing.begin(), closing.end(), id) == closing.end()) {
                    closing.push_back(id);
                    forget_notification_id(*kept_ids_, tag, id);
                }
            }
        }
    }
    if (closing.empty())
        return;
    GDBusConnection* bus = server_->connect(server_);
    if (bus == nullptr)
        return;
    for (const std::uint32_t id : closing) {
        // No answer is awaited (a notification already gone is no error worth one), so a
        // silent server holds nothing up.
        g_dbus_connection_call(bus, SERVER_NAME, SERVER_PATH, SERVER_INTERFACE, "CloseNotification",
                               g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               CALL_TIMEOUT_MS, nullptr, nullptr, nullptr);
    }
    // Handed to the bus before this returns: a process that ends next must not lose them.
    g_dbus_connection_flush_sync(bus, server_->cancellable, nullptr);
}

void DesktopNotifier::stop() {
    g_cancellable_cancel(server_->cancellable);
}

}  // namespace quillan
