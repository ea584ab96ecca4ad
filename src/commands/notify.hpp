// Operating-system notifications: the request that every part of the back end posts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quillan
