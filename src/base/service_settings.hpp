// Settings that name outside services: a build-time default that the environment (and so
// ".env") overrides; read at every call, so a test can set the environment.
//
// Secret settings (the shared OpenRouter key) are the exception: they live in the program's
// memory only, never in the process environment, which every child process inherits (the web
// view's processes, the system opener, the desktop's settings programs).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan {

// The shared OpenRouter key: a secret setting.
inline constexpr const char* OPENROUTER_SHARED_KEY_VARIABLE = "OPENROUTER_SHARED_KEY";

// The variable's value when it is set and not empty, else `fallback`.
[[nodiscard]] std::string service_setting(const char* variable, std::string_view fallback);

// Whether `address` may name an outside service: an https address, or plain http only to this
// computer (host 127.0.0.1, [::1] or localhost). An address with user information ("a@host"),
// without a host, or holding blanks or control characters is refused whatever its scheme.
[[nodiscard]] bool is_acceptable_service_address(std::string_view address);

// Like `service_setting`, for a base address: trailing "/" removed. A configured address that
// `is_acceptable_service_address` refuses gives way to `fallback`, with one log line per variable
// and refused value naming the variable only (an address may carry a key).
[[nodiscard]] std::string service_address(const char* variable, std::string_view fallback);

// Whether the variable holds a secret that must stay out of the process environment.
[[nodiscard]] bool is_secret_setting(std::string_view variable);

// Moves each secret setting that the environment holds into memory (unless memory already holds
// it) and removes it from the environment. Called first thing in the process, before any thread
// or child process starts; calling it again later finds nothing to move.
void take_secret_settings_from_environment();

// Gives a secret setting `value` unless it already holds one (an empty one included), so that the
// first source wins, as for the environment. Returns whether it was set.
bool offer_secret_setting(std::string_view variable, std::string value);

// The secret setting's value; empty when none was given. Never logged.
[[nodiscard]] std::string secret_setting(std::string_view variable);

// Puts `value` in place of the secret setting, or clears it with none; returns the value it
// held. For tests, which stand in for the start-up sources.
std::optional<std::string> replace_secret_setting(std::string_view variable,
                                                  std::optional<std::string> value);

// The sign-in's outside addresses and identity, each a build-time default that the environment
// overrides like any other outside address.
inline constexpr const char* RELAY_URL_VARIABLE = "QUILLAN_PROXY_URL";
inline constexpr const char* GOOGLE_AUTH_URL_VARIABLE = "QUILLAN_GOOGLE_AUTH_URL";
inline constexpr const char* GOOGLE_USERINFO_URL_VARIABLE = "QUILLAN_GOOGLE_USERINFO_URL";
inline constexpr const char* OAUTH_CLIENT_ID_VARIABLE = "QUILLAN_OAUTH_CLIENT_ID";

// The relay's base address (QUILLAN_PROXY_URL), without a trailing slash. Its sign-in endpoints
// ("/v1/oauth/token", "/v1/oauth/refresh") and every other relay path hang off it.
[[nodiscard]] std::string relay_base_url();
// The host of Google's authorization page (QUILLAN_GOOGLE_AUTH_URL); "/o/oauth2/v2/auth" is
// appended to it.
[[nodiscard]] std::string google_auth_base_url();
// The host of Google's user-info endpoint (QUILLAN_GOOGLE_USERINFO_URL); "/oauth2/v2/userinfo"
// is appended to it.
[[nodiscard]] std::string google_userinfo_base_url();
// The program's Google OAuth client identifier (QUILLAN_OAUTH_CLIENT_ID). Not a secret: an
// installed application's identifier is visible in every authorization address.
[[nodiscard]] std::string oauth_client_id();

// The secret settings as "NAME=value" entries, for the environment of this program's own
// restart (and only that): the new process takes them out of its environment at once, as this
// one did. Empty ones are left out.
[[nodiscard]] std::vector<std::string> secret_settings_as_environment();

}  // namespace quillan
