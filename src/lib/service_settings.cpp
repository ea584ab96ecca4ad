/*
 * Looks settings up in the process environment at each call, treating an empty variable like an
 * unset one.
 */
#include "lib/service_settings.hpp"

#include <cstdlib>

namespace quillan {

std::string service_setting(const char* variable, std::string_view fallback) {
    const char* configured = std::getenv(variable);
    if (configured != nullptr && configured[0] != '\0')
        return configured;
    return std::string(fallback);
}

std::string service_address(const char* variable, std::string_view fallback) {
    std::string address = service_setting(variable, fallback);
    // Strips every trailing slash, not just one: "host/api//" becomes "host/api", and "/" becomes
    // empty.
    while (!address.empty() && address.back() == '/')
        address.pop_back();
    return address;
}

}  // namespace quillan
