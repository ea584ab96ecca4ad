// The bearer of every relay request: the signed-in session's Google id token.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "lib/state.hpp"

namespace quillan {

// A stored token is used only while it has more than this left.
inline constexpr std::int64_t ID_TOKEN_MIN_REMAINING_SECS = 120;

// The stored token while it stays valid for more than ID_TOKEN_MIN_REMAINING_SECS after `now`
// (Unix seconds); none when a refresh is needed (the session has a refresh token); else
// `ReAuthRequired` (no session, no id token, or no way to refresh it). A poisoned session lock
// is `Internal` "Mutex poisoned: …".
[[nodiscard]] Result<std::optional<std::string>> cached_id_token(AppState& state,
                                                                 std::int64_t now_unix_secs);
[[nodiscard]] Result<std::optional<std::string>> cached_id_token(AppState& state);

// A usable id token: the stored one while it stays valid. This build cannot renew a token
// through the relay yet, so a token that needs renewing is `ReAuthRequired` too: the user signs
// in again.
[[nodiscard]] Result<std::string> refresh_id_token(AppState& state);

}  // namespace quillan
