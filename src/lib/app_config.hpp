// The program's fixed description of itself, handed to the shell at assembly: identity, the
// window the shell creates by itself ("main"), where the pages come from, and the security
// policy of every page.
#pragma once

#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "lib/app_handle.hpp"

namespace quillan {

struct AppConfig {
    std::string product_name;            // "Quillan-Deruz"
    std::string version;                 // "0.2.41"
    std::string identifier;              // "com.vornik.quillan"
    std::vector<WindowOptions> windows;  // created by the shell at start: only "main"
    std::string content_security_policy;
};

// Builds the configuration from the values fixed at build time. An error only when the
// embedded configuration is damaged (a build fault).
[[nodiscard]] Result<AppConfig> build_app_config();

}  // namespace quillan
