// Launch at login: the program's login item in the operating system.
#pragma once

#include <cstdint>

namespace quillan {

enum class LoginItemStatus : std::uint8_t {
    Registered,
    NotRegistered,
    Unknown,  // the query failed
};

}  // namespace quillan
