// What the operating system can tell about the program's microphone and accessibility rights.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillan {

enum class PermissionState : std::uint8_t {
    Granted = 0,
    Denied = 1,
    NotDetermined = 2,
    Unknown = 3,
};

// "granted", "denied", "notdetermined" or "unknown".
[[nodiscard]] std::string_view permission_state_text(PermissionState state);

struct PermissionReport {
    std::string_view os;
    PermissionState microphone = PermissionState::Unknown;
    PermissionState accessibility = PermissionState::Unknown;
};

// Probes both rights; blocks until the answer is known and never fails.
[[nodiscard]] PermissionReport probe_microphone_permission();

}  // namespace quillan
