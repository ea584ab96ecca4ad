// Google sign-in for an installed application: the authorization-code flow with PKCE through
// the user's own browser and a one-shot loopback redirect, the code exchanged for tokens by the
// relay, the account read from Google's user information, and the organisation's e-mail domain
// rule. The result is the new session; storing it is the caller's.
//
// The domain rule spares a user of another organisation a sign-in that would be of no use; it
// is no access control. The relay must check the domain of every token it accepts.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "base/clock.hpp"
#include "base/http_client.hpp"
#include "base/platform/opener.hpp"
#include "records/auth_session.hpp"

namespace quillan {

// How long the sign-in waits for the browser's redirect, the request head included.
inline constexpr std::chrono::seconds OAUTH_CALLBACK_TIMEOUT{120};
// Each request of the exchange and of the user information.
inline constexpr std::chrono::seconds SIGN_IN_REQUEST_TIMEOUT{30};
inline constexpr std::uint32_t SIGN_IN_REQUEST_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds SIGN_IN_RETRY_PAUSE{750};

inline constexpr std::string_view GOOGLE_AUTHORIZATION_PATH = "/o/oauth2/v2/auth";
inline constexpr std::string_view GOOGLE_USERINFO_PATH = "/oauth2/v2/userinfo";
inline constexpr std::string_view RELAY_OAUTH_TOKEN_PATH = "/v1/oauth/token";

// What the browser shows after a redirect that completes the sign-in (224 bytes)...
inline constexpr std::string_view SIGN_IN_SUCCESS_PAGE =
    "<html><body style=\"font-family:sans-serif;text-align:center;padding:60px\">\n"
    "        <h2>Authentication successful!</h2><p>You can close this tab and return to "
    "Quillan.</p>\n"
    "        <script>window.close()</script></body></html>";
// ...and after any other request: nothing of what was sent is echoed.
inline constexpr std::string_view SIGN_IN_FAILURE_PAGE =
    "<html><body style=\"font-family:sans-serif;text-align:center;padding:60px\">\n"
    "        <h2>Sign-in did not complete.</h2><p>Return to Quillan to try again.</p>"
    "</body></html>";

// The decoded query of a request target: the text after its first "?" up to a second one,
// split at "&", each piece at its first "=" (a piece without one has an empty value); values
// with "+" as a space and "%XX" as that byte (a "%" without two hex digits is dropped with up
// to two characters after it), read as UTF-8 with invalid sequences as U+FFFD. A key that
// comes again replaces the earlier value.
[[nodiscard]] std::map<std::string, std::string> parse_callback_query(std::string_view target);

// The authorization address: the Google base, its path and the ten parameters in order, every
// value as it is (the redirect address unescaped, the scope pre-encoded).
struct AuthorizationRequest {
    std::string google_auth_base;
    std::string client_id;
    std::string redirect_uri;
    std::string code_challenge;
    std::string state;
    std::string hosted_domain;
};
[[nodiscard]] std::string authorization_url(const AuthorizationRequest& request);

// The authorization code of a redirect, or the sign-in's failure, in this order: a state other
// than `expected_state` (missing counts as empty), an "error" key, no "code" key.
[[nodiscard]] Result<std::string> callback_code(const std::map<std::string, std::string>& query,
                                                std::string_view expected_state);

// `email` lower-cased by Unicode's full rules.
[[nodiscard]] std::string lower_case_email(std::string_view email);

// Whether the lower-cased `email` ends with "@" and one of the domains (empty ones never match).
[[nodiscard]] bool email_domain_allowed(std::string_view email, const AllowedEmailDomains& domains);

// Everything a sign-in talks to.
struct SignInServices {
    const HttpClient* client = nullptr;
    Opener* opener = nullptr;
    Sleeper* sleeper = nullptr;  // the pauses between attempts
    std::string relay_base;
    std::string google_auth_base;
    std::string google_userinfo_base;
    std::string client_id;
    AllowedEmailDomains domains;
    std::chrono::milliseconds callback_timeout = OAUTH_CALLBACK_TIMEOUT;

    // The shared client, the real sleeper and the configured addresses, identity and domains.
    [[nodiscard]] static SignInServices real(Opener& opener);
};

// Runs one sign-in up to the new session: the PKCE values, the listener on 127.0.0.1, the
// browser opened on the authorization page, the wait for the redirect (answered with the
// success page only when it completes the sign-in; a request without this attempt's state gets
// the neutral page and the wait goes on until `callback_timeout`), the code exchange through
// the relay, the user information and the domain rule. Blocks the calling worker for up to
// `callback_timeout` plus the requests. Every failure is `OAuthError` with the texts of the
// sign-in, or `InvalidEmailDomain`; no token or code reaches a log line or an error.
[[nodiscard]] Result<AuthSession> run_google_sign_in(bool remember, const SignInServices& services);

}  // namespace quillan
