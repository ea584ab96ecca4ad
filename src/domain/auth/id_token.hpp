// The bearer of every relay request: the signed-in session's Google id token, handed out while
// it stays valid and otherwise renewed through the relay with the session's refresh token, one
// renewal at a time for the whole process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "base/clock.hpp"
#include "base/fair_gate.hpp"
#include "base/http_client.hpp"
#include "records/state.hpp"

namespace quillan {

// A stored token is used only while it has more than this left.
inline constexpr std::int64_t ID_TOKEN_MIN_REMAINING_SECS = 120;
// The whole refresh exchange, answer included.
inline constexpr std::chrono::seconds TOKEN_REFRESH_TIMEOUT{30};
inline constexpr std::string_view RELAY_OAUTH_REFRESH_PATH = "/v1/oauth/refresh";

inline constexpr std::string_view REFRESH_UNREACHABLE_MESSAGE =
    "Quillan could not reach the transcription service. Please try again in a moment.";
inline constexpr std::string_view REFRESH_UNREADABLE_MESSAGE =
    "Quillan received a reply it could not read. Please try again.";

// The latest expiry a token may name: the last second of the year 9999. An expiry before 1970 or
// after it is unreadable, so that no sum or difference with the clock's reading can overflow
// (an expiry near the smallest 64-bit value once wrapped into one that never came).
inline constexpr std::int64_t LATEST_TOKEN_EXPIRY = 253'402'300'799;

// `unix_secs` when it is a readable expiry (0 to LATEST_TOKEN_EXPIRY); none otherwise, as for a
// token whose expiry is unknown.
[[nodiscard]] std::optional<std::int64_t> readable_token_expiry(
    std::optional<std::int64_t> unix_secs);

// The stored token while it stays valid for more than ID_TOKEN_MIN_REMAINING_SECS after `now`
// (Unix seconds); none when a refresh is needed (the stored expiry is unknown or unreadable, or
// too near; the session has a refresh token); else
// `ReAuthRequired` (no session, no id token, or no way to refresh it). A poisoned session lock
// is `Internal` "Mutex poisoned: …". No network.
[[nodiscard]] Result<std::optional<std::string>> cached_id_token(AppState& state,
                                                                 std::int64_t now_unix_secs);
[[nodiscard]] Result<std::optional<std::string>> cached_id_token(AppState& state);

// What a refresh talks to and reads the time from. `real()`: the shared client, the system
// clock and the relay address of now.
struct TokenRefreshServices {
    const HttpClient* client = nullptr;  // never null once built
    const Clock* clock = &real_clock();
    std::string relay_base;
    // Waited for before a refresh is sent; the process-wide `refresh_lock()` unless a test
    // gives its own.
    FairGate* lock = nullptr;

    [[nodiscard]] static TokenRefreshServices real();
};

// The process-wide lock that lets one refresh run at a time. Guards no data: the session has
// its own mutex, taken only briefly inside or outside this lock. Lock order: the transcription
// gate, then this lock, then the session mutex.
[[nodiscard]] FairGate& refresh_lock();

// A usable id token: the stored one while it stays valid, otherwise a new one from the relay,
// stored in the session (and in "session.json" when the session is remembered; when its tokens
// cannot be sealed it stays in memory for this run). Blocks the calling worker for up to the
// lock's wait plus TOKEN_REFRESH_TIMEOUT. A caller that waited for the lock gets the token its
// predecessor stored, without a second request. A refresh that raced a sign-in or a logout
// never overwrites or clears the session that replaced the one it started from.
//
// Errors: `ReAuthRequired` (no session, no id token or refresh token, the relay refused the
// refresh token with 400 "invalid_grant", or the session ended meanwhile); `Classified`
// network_offline when no answer arrived, upstream_unavailable for an answer that was no HTTP
// answer; `OAuthError` for any other answer (its body, cleaned of tokens, in the text); `Io`/`Json`
// when "session.json" could not be written (memory keeps the new token); `Internal` for a poisoned
// session lock. Never logs a token.
[[nodiscard]] Result<std::string> refresh_id_token(AppState& state,
                                                   const TokenRefreshServices& services);
[[nodiscard]] Result<std::string> refresh_id_token(AppState& state);

// Whether an error says that only a fresh sign-in helps (`ReAuthRequired`, `SessionRejected`).
[[nodiscard]] bool is_session_expired_error(const AppError& error);

}  // namespace quillan
