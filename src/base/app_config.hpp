// The program's fixed description of itself, handed to the shell at assembly: identity, the
// window the shell creates by itself ("main"), where the pages come from, the security policy
// of every page, and the updater's settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"

namespace quillan {

// Overrides the updater's manifest address at run time (https, or http to this computer).
inline constexpr const char* UPDATE_URL_VARIABLE = "QUILLAN_UPDATE_URL";

// The add-on configuration entry "updater".
struct UpdaterConfig {
    // "endpoints": exactly one, the manifest of the newest published release.
    std::vector<std::string> endpoints;
    // "pubkey": Base64 of a minisign public-key file; every downloaded update must verify
    // against it.
    std::string pubkey;
    // "windows.installMode": "passive", the installer runs without asking anything.
    std::string install_mode;

    bool operator==(const UpdaterConfig&) const = default;
};

struct AppConfig {
    std::string product_name;            // "Quillan-Deruz"
    std::string version;                 // "0.2.41"
    std::string identifier;              // "com.vornik.quillan"
    std::vector<WindowOptions> windows;  // created by the shell at start: only "main"
    std::string content_security_policy;
    UpdaterConfig updater;  // the only add-on with a configuration entry
};

// Builds the configuration from the values fixed at build time. An error only when the
// embedded configuration is damaged (a build fault), an add-on other than the updater has an
// entry, or the updater does not have exactly one endpoint.
[[nodiscard]] Result<AppConfig> build_app_config();

// The address an update check asks: QUILLAN_UPDATE_URL when it is set and acceptable (read at
// every call, so ".env" counts), else the configured endpoint; without a trailing "/".
[[nodiscard]] std::string update_manifest_url(const UpdaterConfig& updater);

}  // namespace quillan
