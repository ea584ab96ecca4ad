// Launch at login: the program's login item in the operating system.
#pragma once

#include <cstdint>

#include "base/app_error.hpp"

namespace quillan {

enum class LoginItemStatus : std::uint8_t {
    Registered,
    NotRegistered,
    Unknown,  // the query failed
};

class LoginItem {
  public:
    virtual ~LoginItem() = default;

    // Whether the login item is registered; an error when that cannot be told.
    [[nodiscard]] virtual Result<bool> is_enabled() = 0;
    // Registers the login item, which starts the program with the one argument "--autostart".
    [[nodiscard]] virtual Status enable() = 0;
    [[nodiscard]] virtual Status disable() = 0;
};

// The query as the start-up uses it: a failed query is `Unknown`.
[[nodiscard]] inline LoginItemStatus read_login_item(LoginItem& item) {
    const auto enabled = item.is_enabled();
    if (!enabled)
        return LoginItemStatus::Unknown;
    return *enabled ? LoginItemStatus::Registered : LoginItemStatus::NotRegistered;
}

}  // namespace quillan
