// Operating-system notifications (the desktop's notification server).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "error/app_error.hpp"

namespace quillan {

struct OsNotification {
    std::string title;
    std::string body;  // plain text; the implementation escapes it for the server's markup
    // One button: its action id and its label ("settings", "Open Settings").
    std::optional<std::string> action_id;
    std::optional<std::string> action_label;
};

class Notifier {
  public:
    virtual ~Notifier() = default;

    // Shows the notification under the program's identity. `on_activated` runs on the main
    // thread when the user clicks the notification (none) or its button (the action id).
    // May block on the notification server: call it from the notification thread.
    [[nodiscard]] virtual Status show(
        const OsNotification& notification,
        std::function<void(std::optional<std::string> action)> on_activated) = 0;
};

}  // namespace quillan
