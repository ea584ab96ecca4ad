// Operating-system notifications: the request that every part of the back end posts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/app_handle.hpp"
#include "base/clock.hpp"
#include "base/platform/notifier.hpp"
#include "records/state.hpp"

namespace quillan {

struct NotificationRequest {
    std::string title;
    std::string body;
    // An action id such as "settings" (which gives the button "Open Settings"); none for none.
    std::optional<std::string> action;
    // When set, shown even if the same title and body were shown within the last 60 s.
    bool skip_dedup = false;

    bool operator==(const NotificationRequest&) const = default;
};

// A request with no action and with de-duplication on.
[[nodiscard]] inline NotificationRequest new_notification(std::string_view title,
                                                          std::string_view body) {
    return NotificationRequest{std::string(title), std::string(body), std::nullopt, false};
}

[[nodiscard]] inline NotificationRequest new_notice(std::string_view title, std::string body) {
    return NotificationRequest{std::string(title), std::move(body), std::nullopt, false};
}

// The same request carrying `action`, replacing an earlier one.
[[nodiscard]] inline NotificationRequest notice_with_action(NotificationRequest request,
                                                            std::string_view action) {
    request.action = std::string(action);
    return request;
}

// An entry older than this many whole seconds (60 s or more) no longer holds back a repeat.
inline constexpr std::int64_t NOTIFY_DEDUP_SECS = 59;
// The name the desktop shows for the program's notifications when none is configured.
inline constexpr std::string_view NOTIFICATION_DISPLAY_NAME = "Quillan-Deruz";
inline constexpr std::string_view NOTIFICATION_ICON_FILE = "notification-icon.png";
inline constexpr std::string_view NOTIFICATION_DESKTOP_ENTRY = "com.vornik.quillan.desktop";
inline constexpr std::string_view NOTIFICATION_ACTION_EVENT = "notification-action";

// The notification service: the de-duplication table, and the one notification thread that
// hands notifications to the platform `Notifier` in the order they were sent. Registered as a
// managed state at start-up; one per process.
class NotificationService {
  public:
    // The de-duplication reads `clock`, which must outlive the service; tests inject their own.
    explicit NotificationService(std::shared_ptr<Notifier> notifier,
                                 const Clock& clock = real_clock());
    // Stops the thread: queued notifications are dropped, and the notifier is stopped, which
    // ends a call to the server in flight at once, so that no silent server holds the exit.
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // True when a request with this title and body may be shown now, and records it as shown;
    // false for a repeat of one let through less than 60 s ago.
    bool admit(std::string_view title, std::string_view body);

    // Starts the thread the first time; later calls do nothing.
    void start_thread();

    // Stops the notifier (see `stop_notifications`).
    void stop_notifier();

    // Queues one notification for the thread (starting it when needed); `on_activated` may be
    // empty for a notification that ignores clicks. False when the thread is gone.
    bool send(OsNotification notification,
              std::function<void(std::optional<std::string>)> on_activated);

  private:
    struct Job {
        OsNotification notification;
        std::function<void(std::optional<std::string>)> on_activated;
    };
    void run();

    std::shared_ptr<Notifier> notifier_;
    const Clock* clock_;
    Mutex<std::map<std::string, Clock::SteadyTime>> recent_;

    std::once_flag started_;
    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    bool gone_ = false;  // the thread could not be spawned
    std::thread thread_;
};

// Registers the service with `notifier` in `app.states()` and starts its thread. Run once,
// right after the data folder exists; a second call leaves the first service in place.
void start_notification_service(AppHandle& app, std::shared_ptr<Notifier> notifier,
                                const Clock& clock = real_clock());

// For the exit: stops the platform notifier, so that a call to a notification server that
// does not answer ends at once wherever it waits (the notification thread, or a worker showing
// a call offer) and later ones fail at once; nothing is shown afterwards. Safe from any thread.
void stop_notifications(AppHandle& app);

// Fire and forget, from any thread: drops a repeat of the same title and body seen within the
// last minute (unless `skip_dedup`), logs "[notify] {title} — {body}" and hands the request to
// the notification thread. Never waits for the notification server; no failure reaches the
// caller. A click on the notification or its button raises "main" and emits
// "notification-action".
void post_notification(AppHandle& app, NotificationRequest request);

// Shows a plain notification (no button, no de-duplication, no log line of its own) through
// the notification thread; the notice catalogue's path.
void show_plain_notification(AppHandle& app, std::string_view title, std::string_view body);

// The kind (the text before the first ":") and the argument (the text after it; none when that
// is empty or there is no colon).
[[nodiscard]] std::pair<std::string, std::optional<std::string>> split_action(
    std::string_view action);

// The button label of an action kind ("retry", "restart", "sign-in", "settings"; exact case),
// or none for a kind that gets no button.
[[nodiscard]] std::optional<std::string_view> action_button_label(std::string_view kind);

// The notification as the platform shows it: title, body and, for a kind with a label, one
// button whose id is the whole action text.
[[nodiscard]] OsNotification build_os_notification(const NotificationRequest& request);

// A click: `activation` is the button's action id (none or empty for a click on the
// notification itself, which uses `default_action`). Shows, unminimises and focuses "main"
// when it exists (failures ignored), then emits "notification-action" {action, arg} to every
// window. Call on the main thread.
void handle_action(AppHandle& app, const std::optional<std::string>& activation,
                   std::string_view default_action);

}  // namespace quillan
