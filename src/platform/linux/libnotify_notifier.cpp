/*
 * Shows desktop notifications through libnotify, passes the user's clicks to a handler and closes
 * notifications again by tag. `show` connects to the server on first use. A notification with a
 * handler or a tag stays referenced until its "closed" signal, and tagged ones are also listed in
 * a process-wide map. Given a directory for ids, `show` records the server's ids per tag there, so
 * that `withdraw` in a later run can close what an earlier one left. One mutex guards the map and
 * those files and is not held during requests to the server.
 */
#include "platform/linux/libnotify_notifier.hpp"

#include <libnotify/notify.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "storage/atomic_file.hpp"

namespace quillan {

namespace {

constexpr const char* DEFAULT_ACTION = "default";

// Both stay false when the server gives no list; notifications then go out without actions and
// with the body unescaped.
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
    // The caller owns the list and its strings, so both are freed. `cap` only views a string,
    // which is why the results are kept as flags.
    g_list_free_full(list, g_free);
    return caps;
}

struct Activation {
    std::function<void(std::optional<std::string>)> handler;
};

// Called by libnotify when the user picks an action. The default action reaches the handler as no
// value, a button as its id.
void on_action(NotifyNotification*, char* action, gpointer data) {
    const auto* activation = static_cast<Activation*>(data);
    if (!activation->handler)
        return;
    if (std::string_view(action) == DEFAULT_ACTION)
        activation->handler(std::nullopt);
    else
        activation->handler(std::string(action));
}

// Tagged notifications on screen, for `withdraw`; each entry holds a reference of its own. The
// mutex also guards the kept-id files.
struct Shown {
    std::mutex mutex;
    // A multimap, since several notifications may carry the same tag. `std::less<>` lets
    // `withdraw` look up a `string_view` without building a string.
    std::multimap<std::string, NotifyNotification*, std::less<>> by_tag;
};

// The tag becomes a file name, so only ASCII letters, digits, dot, hyphen and underscore pass:
// "update-1" is kept in "update-1.ids", while "a/b" gets no file. A refused tag can still be
// withdrawn within the same run, through the map.
bool plain_tag(std::string_view tag) {
    return !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_';
    });
}

std::filesystem::path ids_path(const std::filesystem::path& dir, std::string_view tag) {
    return dir / (std::string(tag) + ".ids");
}

// Replaces the whole file, one decimal id per line; an empty list removes it. Failures are
// ignored, so keeping ids is best effort and does not stop a notification from being shown.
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

// What `on_closed` needs to forget a closed notification's kept id.
struct KeptId {
    std::filesystem::path dir;
    std::string tag;
    std::atomic<std::uint32_t> id{0};  // set once the server has given it
};

void free_kept_id(gpointer data, GClosure*) {
    delete static_cast<KeptId*>(data);
}

Shown& shown_notifications() {
    static Shown shown;
    return shown;
}

// Searches by pointer, since `on_closed` does not know the tag, and releases the map's reference.
// Callers still hold a reference of their own, so the object does not end under the lock. They
// must not hold the mutex, which is not recursive.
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

void on_kept_closed(NotifyNotification*, gpointer data) {
    const auto* kept = static_cast<KeptId*>(data);
    const std::uint32_t id = kept->id.load();
    if (id == 0)
        return;
    // Taken here because `forget_notification_id` rewrites the file without locking.
    std::lock_guard lock(shown_notifications().mutex);
    forget_notification_id(kept->dir, kept->tag, id);
}

void free_activation(gpointer data) {
    delete static_cast<Activation*>(data);
}

ServerCaps& caps_of_server() {
    static ServerCaps caps;
    return caps;
}

}  // namespace

// Takes no lock, and neither do the two functions after it, so callers hold the mutex. Keeping and
// forgetting both read the file, change the list and write it back; two of them at once could lose
// an id.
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
        // A line counts only when the number fills it: "12" passes, while "12x", an empty line, 0
        // and a number too large for 32 bits do not. Repeated ids are taken once.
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
    // If this was the last id, `write_ids` gets an empty list and deletes the file.
    std::erase(ids, id);
    write_ids(dir, tag, ids);
}

LibnotifyNotifier::LibnotifyNotifier(std::string app_name, std::string desktop_entry,
                                     std::optional<std::filesystem::path> icon,
                                     std::optional<std::filesystem::path> kept_ids)
    : app_name_(std::move(app_name)),
      desktop_entry_(std::move(desktop_entry)),
      icon_(std::move(icon)),
      kept_ids_(std::move(kept_ids)) {}

// Connects on the first call; later calls return that same outcome, a failure included. The state
// is shared by all instances in the process, so `notify_init` gets the name of whichever instance
// came first. `caps_of_server` is filled in the same step, so read it only after this has returned
// true.
bool LibnotifyNotifier::ready() {
    static std::once_flag initialised;
    static bool connected = false;
    std::call_once(initialised, [&] {
        connected = notify_init(app_name_.c_str());
        if (connected)
            caps_of_server() = server_caps();
    });
    return connected;
}

Status LibnotifyNotifier::show(const OsNotification& notification,
                               std::function<void(std::optional<std::string>)> on_activated) {
    if (!ready())
        return fail(AppError::other("could not connect to the notification server"));
    const ServerCaps& caps = caps_of_server();

    // Escaped only for a server that reads markup; another would show the escape sequences as
    // text.
    const std::string body =
        caps.body_markup ? escape_markup(notification.body) : notification.body;
    std::string icon;
    if (icon_) {
        // With an `error_code`, `exists` reports trouble without throwing. An icon that cannot be
        // found leaves the string empty, and the notification goes out without one.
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
        // Each action needs an object of its own, because `free_activation` deletes the pointer
        // registered with that action; one pointer for two actions would be deleted twice. The
        // handler is copied from `activation`, as `on_activated` has already been moved from.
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
    KeptId* kept_id = nullptr;
    if (!notification.tag.empty() && kept_ids_) {
        // Connected before the handler that lets the notification go.
        kept_id = new KeptId{*kept_ids_, notification.tag};
        // The signal connection owns `kept_id` from here on: GLib calls `free_kept_id` when the
        // connection goes, at the latest with the notification itself.
        g_signal_connect_data(shown, "closed", G_CALLBACK(on_kept_closed), kept_id, free_kept_id,
                              GConnectFlags(0));
    }
    if (kept)
        g_signal_connect(shown, "closed", G_CALLBACK(on_closed), nullptr);
    if (!notification.tag.empty()) {
        // Entered before it is shown: a "closed" that comes at once finds it.
        Shown& tagged = shown_notifications();
        std::lock_guard lock(tagged.mutex);
        // The map gets a second reference besides the one from creation; `forget_shown` gives it
        // back.
        tagged.by_tag.emplace(notification.tag, NOTIFY_NOTIFICATION(g_object_ref(shown)));
    }

    GError* error = nullptr;
    if (!notify_notification_show(shown, &error)) {
        std::string message = error != nullptr ? error->message : "no reason given";
        g_clear_error(&error);
        // A notification that was not shown gets no "closed" signal, so the map's reference and
        // the one from creation are both released here. That also frees `kept_id`, which must not
        // be used afterwards.
        forget_shown(shown);
        g_object_unref(shown);
        return fail(AppError::other(
            fmt::format("the notification server refused the notification: {}", message)));
    }
    if (kept_id != nullptr) {
        // Kept until the server says it closed: a run that ends without closing it leaves the
        // id for the next one.
        gint id = 0;
        g_object_get(shown, "id", &id, nullptr);
        // Only a positive id is kept: `keep_notification_id` ignores 0, and a negative one would
        // turn into a large unsigned number.
        if (id > 0) {
            std::lock_guard lock(shown_notifications().mutex);
            keep_notification_id(*kept_ids_, notification.tag, static_cast<std::uint32_t>(id));
            kept_id->id.store(static_cast<std::uint32_t>(id));
        }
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
    std::vector<std::uint32_t> closed_ids;
    for (NotifyNotification* notification : closing) {
        gint id = 0;
        g_object_get(notification, "id", &id, nullptr);
        // Noted so that the pass over the file below leaves these ids out; `on_kept_closed`
        // removes their entries.
        if (id > 0)
            closed_ids.push_back(static_cast<std::uint32_t>(id));
        GError* error = nullptr;
        if (!notify_notification_close(notification, &error))
            g_clear_error(&error);
        g_object_unref(notification);
    }
    if (!kept_ids_)
        return;
    // Those an earlier run left on screen: closed by their id, which the server allows.
    std::vector<std::uint32_t> left;
    {
        std::lock_guard lock(shown_notifications().mutex);
        // If the file lists 4, 7 and 9 and the loop above handled 9, then 4 and 7 are left. They
        // are dropped from the file before the close requests, which run after the lock is
        // released.
        for (const std::uint32_t id : kept_notification_ids(*kept_ids_, tag)) {
            if (std::find(closed_ids.begin(), closed_ids.end(), id) == closed_ids.end())
                left.push_back(id);
        }
        for (const std::uint32_t id : left)
            forget_notification_id(*kept_ids_, tag, id);
    }
    if (left.empty() || !ready())
        return;
    for (const std::uint32_t id : left) {
        // This object is never shown. The close request identifies a notification by its id alone,
        // so setting that property is enough to aim it at the one from the earlier run.
        NotifyNotification* stale = notify_notification_new("", nullptr, nullptr);
        g_object_set(stale, "id", static_cast<gint>(id), nullptr);
        GError* error = nullptr;
        if (!notify_notification_close(stale, &error)) {
            // Gone already (the user closed it, or its server ended): nothing to take away.
            g_clear_error(&error);
        }
        g_object_unref(stale);
    }
}

}  // namespace quillan
