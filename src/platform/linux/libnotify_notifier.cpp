#include "platform/linux/libnotify_notifier.hpp"

#include <libnotify/notify.h>

#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace quillan {

namespace {

constexpr const char* DEFAULT_ACTION = "default";

struct ServerCaps {
    bool actions = false;
    bool body_markup = false;
};

// Asked once per connection: a server does not change its capabilities while it runs.
ServerCaps server_caps() {
    ServerCaps caps;
    GList* list = notify_get_server_caps();
    for (GList* item = list; item != nullptr; item = item->next) {
        const std::string_view cap(static_cast<const char*>(item->data));
        caps.actions = caps.actions || cap == "actions";
        caps.body_markup = caps.body_markup || cap == "body-markup";
    }
    g_list_free_full(list, g_free);
    return caps;
}

struct Activation {
    std::function<void(std::optional<std::string>)> handler;
};

void on_action(NotifyNotification*, char* action, gpointer data) {
    const auto* activation = static_cast<Activation*>(data);
    if (!activation->handler)
        return;
    if (std::string_view(action) == DEFAULT_ACTION)
        activation->handler(std::nullopt);
    else
        activation->handler(std::string(action));
}

// Tagged notifications on screen, for `withdraw`; each entry holds a reference of its own.
struct Shown {
    std::mutex mutex;
    std::multimap<std::string, NotifyNotification*, std::less<>> by_tag;
};

Shown& shown_notifications() {
    static Shown shown;
    return shown;
}

void forget_shown(NotifyNotification* notification) {
    Shown& shown = shown_notifications();
    std::lock_guard lock(shown.mutex);
    for (auto entry = shown.by_tag.begin(); entry != shown.by_tag.end();) {
        if (entry->second == notification) {
            g_object_unref(entry->second);
            entry = shown.by_tag.erase(entry);
        } else {
            ++entry;
        }
    }
}

// The last reference: the notification (and its handler) lives until the server closes it.
void on_closed(NotifyNotification* notification, gpointer) {
    forget_shown(notification);
    g_object_unref(notification);
}

void free_activation(gpointer data) {
    delete static_cast<Activation*>(data);
}

}  // namespace

LibnotifyNotifier::LibnotifyNotifier(std::string app_name, std::string desktop_entry,
                                     std::optional<std::filesystem::path> icon)
    : app_name_(std::move(app_name)),
      desktop_entry_(std::move(desktop_entry)),
      icon_(std::move(icon)) {}

Status LibnotifyNotifier::show(const OsNotification& notification,
                               std::function<void(std::optional<std::string>)> on_activated) {
    static std::once_flag initialised;
    static bool ready = false;
    static ServerCaps caps;
    std::call_once(initialised, [&] {
        ready = notify_init(app_name_.c_str());
        if (ready)
            caps = server_caps();
    });
    if (!ready)
        return fail(AppError::other("could not connect to the notification server"));

    const std::string body =
        caps.body_markup ? escape_markup(notification.body) : notification.body;
    std::string icon;
    if (icon_) {
        std::error_code error;
        if (std::filesystem::exists(*icon_, error))
            icon = icon_->string();
    }
    NotifyNotification* shown = notify_notification_new(notification.title.c_str(), body.c_str(),
                                                        icon.empty() ? nullptr : icon.c_str());
    notify_notification_set_app_name(shown, app_name_.c_str());
    notify_notification_set_hint(shown, "desktop-entry",
                                 g_variant_new_string(desktop_entry_.c_str()));

    const bool clickable = caps.actions && static_cast<bool>(on_activated);
    if (clickable) {
        // One handler object per notification, freed with the last action.
        auto* activation = new Activation{std::move(on_activated)};
        auto* shared = new Activation{activation->handler};
        notify_notification_add_action(shown, DEFAULT_ACTION, "Open", on_action, activation,
                                       free_activation);
        if (notification.action_id && notification.action_label) {
            notify_notification_add_action(shown, notification.action_id->c_str(),
                                           notification.action_label->c_str(), on_action, shared,
                                           free_activation);
        } else {
            delete shared;
        }
        for (const NotificationButton& button : notification.buttons) {
            notify_notification_add_action(shown, button.id.c_str(), button.label.c_str(),
                                           on_action, new Activation{activation->handler},
                                           free_activation);
        }
    }
    if (notification.persistent)
        notify_notification_set_timeout(shown, NOTIFY_EXPIRES_NEVER);
    // A tagged one is kept too, so that `withdraw` can close it.
    const bool kept = clickable || !notification.tag.empty();
    if (kept)
        g_signal_connect(shown, "closed", G_CALLBACK(on_closed), nullptr);
    if (!notification.tag.empty()) {
        // Entered before it is shown: a "closed" that comes at once finds it.
        Shown& tagged = shown_notifications();
        std::lock_guard lock(tagged.mutex);
        tagged.by_tag.emplace(notification.tag, NOTIFY_NOTIFICATION(g_object_ref(shown)));
    }

    GError* error = nullptr;
    if (!notify_notification_show(shown, &error)) {
        std::string message = error != nullptr ? error->message : "no reason given";
        g_clear_error(&error);
        forget_shown(shown);
        g_object_unref(shown);
        return fail(AppError::other(
            fmt::format("the notification server refused the notification: {}", message)));
    }
    // Without a handler or a tag nothing comes back worth waiting for.
    if (!kept)
        g_object_unref(shown);
    return {};
}

void LibnotifyNotifier::withdraw(std::string_view tag) {
    std::vector<NotifyNotification*> closing;
    {
        Shown& shown = shown_notifications();
        std::lock_guard lock(shown.mutex);
        const auto [first, last] = shown.by_tag.equal_range(tag);
        for (auto entry = first; entry != last; ++entry)
            closing.push_back(NOTIFY_NOTIFICATION(g_object_ref(entry->second)));
    }
    // Closed outside the lock: the server's "closed" answer takes it again.
    for (NotifyNotification* notification : closing) {
        GError* error = nullptr;
        if (!notify_notification_close(notification, &error))
            g_clear_error(&error);
        g_object_unref(notification);
    }
}

}  // namespace quillan
