// The call notification: the offer to record a call that the detector announces, with its three
// buttons (start recording, not now, never for this application), kept on screen where the
// notification server allows, and withdrawn again when the call ends. It is shown directly, not
// through the notification thread, so that the detector and the test command learn whether the
// server took it; it is never de-duplicated.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"
#include "base/managed_state.hpp"
#include "base/platform/notifier.hpp"
#include "commands/calls/call_detect.hpp"

namespace quillan {

inline constexpr std::string_view CALL_ACTION_START = "quillan.call.start";
inline constexpr std::string_view CALL_ACTION_LATER = "quillan.call.later";
inline constexpr std::string_view CALL_ACTION_NEVER = "quillan.call.never";
// The tag under which the shown offer is withdrawn again.
inline constexpr std::string_view CALL_NOTIFICATION_TAG = "quillan.call.offer";
inline constexpr std::string_view CALL_RECORD_REQUEST_EVENT = "call-record-request";

// Which call notification is on screen: the tag it was shown under, or none. Set when the
// server took one; cleared by a click on it, by a dismissal and when the call ends.
struct CallNotifyState {
    Mutex<std::optional<std::string>> shown_tag;
};

// The offer for `call`: "{appName} call detected", "Record it and get a transcript with the
// notes when it ends.", the three buttons in order, persistent, tagged.
[[nodiscard]] OsNotification build_call_notification(const CallApp& call);

// Shows the offer for `call` and remembers it as shown. The error carries the server's reason;
// without a notification server it is "no notification server is available".
[[nodiscard]] Status post_call_toast(AppHandle& app, const CallApp& call);

// Replaces the remembered notification (none forgets it). Does nothing on a poisoned lock.
void set_call_toast_shown(AppHandle& app, std::optional<std::string> tag);
// Takes the remembered notification out (none on a poisoned lock or when none is shown).
[[nodiscard]] std::optional<std::string> take_call_toast_shown(AppHandle& app);

// Takes the shown offer off the screen when one is remembered; forgets it either way.
void withdraw_call_toast(AppHandle& app);

// At start-up: forgets any remembered offer and withdraws what an earlier run may have left.
void clear_call_toasts_at_startup(AppHandle& app);

// A click on the offer for `call`: `activation` is the button's id, none (or anything else) for
// a click on the notification itself. Logs "[call-notify] toast activated: {}", forgets the
// offer, then: start → "call-record-request" unless the recording lock is held; not now and
// never → `dismiss_call` (a failure only logged); the notification itself → "main" shown and
// focused. Runs the dismissals' file work on the caller's thread: call it off the main thread.
void on_call_toast_activated(AppHandle& app, const CallApp& call,
                             const std::optional<std::string>& activation);

// test_call_notification: a task; shows the offer for Slack ("slack.exe").
class CommandTable;
void add_call_notify_commands(CommandTable& table);

}  // namespace quillan
