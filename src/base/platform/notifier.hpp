// Operating-system notifications (the desktop's notification server).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"

namespace quillan {

struct NotificationButton {
    std::string id;     // what the click reports
    std::string label;  // what the button says
};

struct OsNotification {
    std::string title;
    std::string body;  // plain text; the implementation escapes it for the server's markup
    // One button: its action id and its label ("settings", "Open Settings").
    std::optional<std::string> action_id;
    std::optional<std::string> action_label;
    // Further buttons, after that one, in this order (the call offer's three).
    std::vector<NotificationButton> buttons;
    // Kept on screen until the user acts on it or it is withdrawn, where the server allows.
    bool persistent = false;
    // The name `withdraw` finds it by; empty for none.
    std::string tag;
};

class Notifier {
  public:
    virtual ~Notifier() = default;

    // Shows the notification under the program's identity. `on_activated` runs on the main
    // thread when the user clicks the notification (none) or its button (the action id).
    // May block on the notification server (for a bounded time): call it from the
    // notification thread.
    [[nodiscard]] virtual Status show(
        const OsNotification& notification,
        std::function<void(std::optional<std::string> action)> on_activated) = 0;

    // Takes the notifications shown with `tag` off the screen, where the server allows; does
    // nothing for a tag nothing was shown with. Safe from any thread.
    virtual void withdraw(std::string_view /*tag*/) {}

    // For the exit: ends a call to the notification server in flight at once and makes later
    // ones fail at once, so that nothing waits on a server that does not answer. Safe from any
    // thread.
    virtual void stop() {}
};

}  // namespace quillan
