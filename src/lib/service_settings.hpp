// Settings that name outside services: a build-time default that the environment (and so
// ".env") overrides; read at every call, so a test can set the environment.
#pragma once

#include <string>
#include <string_view>

namespace quillan {

// The variable's value when it is set and not empty, else `fallback`.
[[nodiscard]] std::string service_setting(const char* variable, std::string_view fallback);

// Like `service_setting`, for a base address: trailing "/" removed.
[[nodiscard]] std::string service_address(const char* variable, std::string_view fallback);

}  // namespace quillan
