/*
 * Shows the system notification that offers to record a detected call and carries out the button
 * the user presses. Posting stores a tag in CallNotifyState, which tells later code that there is
 * something to withdraw; an answer or the end of the call clears it. A click is moved to a worker
 * and becomes a record request to the windows, a dismissal handed to the detector, or a raised
 * main window. The tag's lock is held just long enough to read or change it.
 */
#include "commands/calls/call_notify.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "commands/dispatch.hpp"
#include "commands/settings_windows/app.hpp"
#include "records/state.hpp"

namespace quillan {

namespace {

constexpr std::string_view CALL_BODY =
    "Record it and get a transcript with the notes when it ends.";

CallNotifyState* notify_state(AppHandle& app) {
    return app.states().try_get<CallNotifyState>();
}

// Null when no platform is registered or it has no notifier. Posting then fails, while withdrawing
// quietly does nothing.
std::shared_ptr<Notifier> call_notifier(AppHandle& app) {
    const CallPlatform* platform = call_platform(app);
    return platform != nullptr ? platform->notifier : nullptr;
}

// "None", or "Some(\"quillan.call.start\")": the activation as the log has always shown it.
std::string activation_text(const std::optional<std::string>& activation) {
    if (!activation)
        return "None";
    return fmt::format("Some(\"{}\")", *activation);
}

void raise_main_window(AppHandle& app) {
    if (!app.window_exists(MAIN_WINDOW_LABEL))
        return;
    (void)app.show_window(MAIN_WINDOW_LABEL);
    (void)app.focus_window(MAIN_WINDOW_LABEL);
}

}  // namespace

// The button ids come back as the activation text in on_call_toast_activated, so a button added
// here needs a branch there. Every call uses the same tag, which lets the withdrawal work without
// knowing the application.
OsNotification build_call_notification(const CallApp& call) {
    OsNotification notification;
    notification.title = fmt::format("{} call detected", call.app_name);
    notification.body = std::string(CALL_BODY);
    notification.buttons = {
        {std::string(CALL_ACTION_START), "Start recording"},
        {std::string(CALL_ACTION_LATER), "Not now"},
        {std::string(CALL_ACTION_NEVER), "Never for this app"},
    };
    notification.persistent = true;
    notification.tag = std::string(CALL_NOTIFICATION_TAG);
    return notification;
}

Status post_call_toast(AppHandle& app, const CallApp& call) {
    const std::shared_ptr<Notifier> notifier = call_notifier(app);
    if (!notifier)
        return fail(AppError::other("no notification server is available"));
    // The handler keeps its own copy of the call: it may run long after this returns. Clicks
    // arrive on the main thread, and a dismissal writes the settings file: off to a worker.
    auto on_activated = [app = &app, call](std::optional<std::string> activation) {
        // The task takes its own copies because the handler's arguments are gone by the time it
        // runs. app is a plain pointer and must outlive the notification.
        app->runtime().spawn([app, call, activation = std::move(activation)] {
            on_call_toast_activated(*app, call, activation);
        });
    };
    TRY(notifier->show(build_call_notification(call), std::move(on_activated)));
    // Set only after the server accepted the notification, so a failed post leaves nothing to
    // withdraw.
    set_call_toast_shown(app, std::string(CALL_NOTIFICATION_TAG));
    return {};
}

// An empty tag means that no notification is showing. With the state unregistered or its lock
// poisoned, the call changes nothing.
void set_call_toast_shown(AppHandle& app, std::optional<std::string> tag) {
    CallNotifyState* state = notify_state(app);
    if (state == nullptr)
        return;
    auto shown = state->shown_tag.lock_unchecked();
    if (state->shown_tag.is_poisoned())
        return;
    *shown = std::move(tag);
}

std::optional<std::string> take_call_toast_shown(AppHandle& app) {
    CallNotifyState* state = notify_state(app);
    if (state == nullptr)
        return std::nullopt;
    auto shown = state->shown_tag.lock_unchecked();
    if (state->shown_tag.is_poisoned())
        return std::nullopt;
    // Reading and clearing happen under one lock, so of two threads withdrawing at once only one
    // gets the tag.
    return std::exchange(*shown, std::nullopt);
}

void withdraw_call_toast(AppHandle& app) {
    // Copied out and released before the server is asked: the lock is never held across it.
    const std::optional<std::string> tag = take_call_toast_shown(app);
    if (!tag)
        return;
    if (const std::shared_ptr<Notifier> notifier = call_notifier(app))
        notifier->withdraw(*tag);
}

void clear_call_toasts_at_startup(AppHandle& app) {
    set_call_toast_shown(app, std::nullopt);
    // A new process has no tag stored, so withdraw_call_toast would stop early. Asking with the
    // fixed tag also reaches a notification this process did not post.
    if (const std::shared_ptr<Notifier> notifier = call_notifier(app))
        notifier->withdraw(CALL_NOTIFICATION_TAG);
}

void on_call_toast_activated(AppHandle& app, const CallApp& call,
                             const std::optional<std::string>& activation) {
    log_fmt("[call-notify] toast activated: {}", activation_text(activation));
    // Any answer forgets the tag first, so the end of the call does not withdraw a notification
    // that has been dealt with.
    set_call_toast_shown(app, std::nullopt);
    const std::string_view action = activation ? std::string_view(*activation) : "";
    // Starting only sends a request to the windows. The detector keeps the call active, so it is
    // not offered a second time while it goes on.
    if (action == CALL_ACTION_START) {
        const AppState* state = try_app_state(app.states());
        // A recording of this program already holds the microphone.
        if (state != nullptr && state->capture_active.load())
            return;
        (void)emit_to_all(app, CALL_RECORD_REQUEST_EVENT);
        return;
    }
    if (action == CALL_ACTION_LATER) {
        // Nobody waits for this worker's result, so a failed dismissal can only be logged.
        if (const Status dismissed = dismiss_call(app, call.bundle_id, false); !dismissed)
            log_fmt("[call-notify] dismiss failed: {}", dismissed.error().display());
        return;
    }
    if (action == CALL_ACTION_NEVER) {
        if (const Status dismissed = dismiss_call(app, call.bundle_id, true); !dismissed)
            log_fmt("[call-notify] permanent dismiss failed: {}", dismissed.error().display());
        return;
    }
    // Reached by an activation that is none of the three buttons.
    raise_main_window(app);
}

void add_call_notify_commands(CommandTable& table) {
    table.add({
        .name = "test_call_notification",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            // The buttons of this sample work like real ones: "Never for this app" adds
            // "slack.exe" to the ignored applications. A failed post is returned to the caller
            // instead of being shown as a toast.
            TRY(post_call_toast(context.app, CallApp{"slack.exe", "Slack"}));
            return Json(nullptr);
        },
    });
}

}  // namespace quillan
