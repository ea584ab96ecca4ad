#include "domain/notices/notifications.hpp"

#include <pthread.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/data_dir.hpp"
#include "base/desktop_entry.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/web_assets.hpp"
#include "domain/notices/notices.hpp"

namespace quillan {

namespace {

constexpr std::string_view DEFAULT_ACTION = "open";

// The key joins title and body with a NUL so that texts which run together the same way but
// split at a different place stay apart.
std::string dedup_key(std::string_view title, std::string_view body) {
    std::string key;
    key.reserve(title.size() + 1 + body.size());
    key.append(title);
    key.push_back('\0');
    key.append(body);
    return key;
}

NotificationService* service_of(AppHandle& app) {
    return app.states().try_get<NotificationService>();
}

}  // namespace

NotificationService::NotificationService(std::shared_ptr<Notifier> notifier, const Clock& clock)
    : notifier_(std::move(notifier)), clock_(&clock) {}

NotificationService::~NotificationService() {
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
        queue_.clear();
    }
    queue_changed_.notify_all();
    // A server that does not answer would hold the thread, and the exit with it, in its call:
    // the notifier ends that call at once, so the join below is as short as the thread's loop.
    stop_notifier();
    if (thread_.joinable())
        thread_.join();
}

void NotificationService::stop_notifier() {
    if (notifier_)
        notifier_->stop();
}

bool NotificationService::admit(std::string_view title, std::string_view body) {
    const std::string key = dedup_key(title, body);
    auto recent = recent_.lock_unchecked();
    // A holder that failed inside leaves the table untrustworthy: show without de-duplication.
    if (recent_.is_poisoned())
        return true;
    const Clock::SteadyTime now = clock_->steady_now();
    std::erase_if(*recent, [now](const auto& entry) {
        // Entries stamped later than `now` stay.
        if (entry.second > now)
            return false;
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.second);
        return age.count() > NOTIFY_DEDUP_SECS;
    });
    // The stored instant of a dropped repeat is left as it was: a message repeated every few
    // seconds shows once a minute, counted from its last showing.
    return recent->try_emplace(key, now).second;
}

void NotificationService::start_thread() {
    std::call_once(started_, [this] {
        try {
            thread_ = std::thread([this] {
                pthread_setname_np(pthread_self(), "quillan-notify");
                run();
            });
        } catch (const std::system_error& error) {
            log_fmt("[notify] could not spawn the notification thread: {}", error.what());
            std::lock_guard lock(queue_mutex_);
            gone_ = true;
        }
    });
}

bool NotificationService::send(OsNotification notification,
                               std::function<void(std::optional<std::string>)> on_activated) {
    start_thread();
    {
        std::lock_guard lock(queue_mutex_);
        if (gone_ || stopping_)
            return false;
        queue_.push_back(Job{std::move(notification), std::move(on_activated)});
    }
    queue_changed_.notify_one();
    return true;
}

void NotificationService::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(queue_mutex_);
            queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // A refusal is the notification server's to report; the caller never learns of it and
        // the loop goes on.
        if (auto shown = notifier_->show(job.notification, std::move(job.on_activated)); !shown) {
            log_fmt("[notify] the notification could not be shown: {}", shown.error().display());
        }
    }
}

void start_notification_service(AppHandle& app, std::shared_ptr<Notifier> notifier,
                                const Clock& clock) {
    app.states().emplace<NotificationService>(std::move(notifier), clock);
    app.states().emplace<NoticeDisplay>(NoticeDisplay{&show_plain_notification});
    if (NotificationService* service = service_of(app))
        service->start_thread();
}

void stop_notifications(AppHandle& app) {
    if (NotificationService* service = service_of(app))
        service->stop_notifier();
}

void post_notification(AppHandle& app, NotificationRequest request) {
    NotificationService* service = service_of(app);
    if (service != nullptr && !request.skip_dedup && !service->admit(request.title, request.body))
        return;
    log_fmt("[notify] {} — {}", request.title, request.body);
    if (service == nullptr) {
        log_message("[notify] the notification thread is gone");
        return;
    }
    const std::string default_action = request.action.value_or(std::string(DEFAULT_ACTION));
    // The handler holds its own handle to the application and its own copy of the default
    // action: it may run long after this request is gone.
    auto on_activated = [app = &app, default_action](std::optional<std::string> activation) {
        app->run_on_main([app, default_action, activation = std::move(activation)] {
            handle_action(*app, activation, default_action);
        });
    };
    if (!service->send(build_os_notification(request), std::move(on_activated)))
        log_message("[notify] the notification thread is gone");
}

void show_plain_notification(AppHandle& app, std::string_view title, std::string_view body) {
    NotificationService* service = service_of(app);
    if (service == nullptr)
        return;
    (void)service->send(
        OsNotification{std::string(title), std::string(body), std::nullopt, std::nullopt}, {});
}

std::pair<std::string, std::optional<std::string>> split_action(std::string_view action) {
    const auto colon = action.find(':');
    if (colon == std::string_view::npos)
        return {std::string(action), std::nullopt};
    const std::string_view argument = action.substr(colon + 1);
    return {std::string(action.substr(0, colon)),
            argument.empty() ? std::nullopt : std::optional<std::string>(argument)};
}

std::optional<std::string_view> action_button_label(std::string_view kind) {
    if (kind == "retry")
        return "Retry Transcription";
    if (kind == "restart")
        return "Restart Now";
    if (kind == "sign-in")
        return "Sign In";
    if (kind == "settings")
        return "Open Settings";
    return std::nullopt;
}

OsNotification build_os_notification(const NotificationRequest& request) {
    OsNotification notification{request.title, request.body, std::nullopt, std::nullopt};
    if (request.action) {
        if (const auto label = action_button_label(split_action(*request.action).first)) {
            notification.action_id = *request.action;
            notification.action_label = std::string(*label);
        }
    }
    return notification;
}

void handle_action(AppHandle& app, const std::optional<std::string>& activation,
                   std::string_view default_action) {
    const std::string_view action_text =
        activation && !activation->empty() ? std::string_view(*activation) : default_action;
    auto [kind, argument] = split_action(action_text);
    if (app.window_exists(MAIN_WINDOW_LABEL)) {
        (void)app.show_window(MAIN_WINDOW_LABEL);
        (void)app.unminimize_window(MAIN_WINDOW_LABEL);
        (void)app.focus_window(MAIN_WINDOW_LABEL);
    }
    Json payload = Json::object();
    payload["action"] = kind;
    payload["arg"] = argument ? Json(*argument) : Json(nullptr);
    (void)app.emit(NOTIFICATION_ACTION_EVENT, payload);
}

}  // namespace quillan
