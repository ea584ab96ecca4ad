#include "auth/id_token.hpp"

#include "lib/clock.hpp"

namespace quillan {

Result<std::optional<std::string>> cached_id_token(AppState& state, std::int64_t now_unix_secs) {
    auto session = TRY(lock_mutex(state.session));
    if (!session->has_value())
        return fail(AppError::reauth_required());
    const AuthSession& stored = **session;
    if (!stored.id_token.has_value())
        return fail(AppError::reauth_required());
    if (stored.id_token_expires_at.has_value() &&
        *stored.id_token_expires_at - ID_TOKEN_MIN_REMAINING_SECS > now_unix_secs) {
        return std::optional<std::string>(*stored.id_token);
    }
    if (!stored.refresh_token.has_value())
        return fail(AppError::reauth_required());
    return std::optional<std::string>();
}

Result<std::optional<std::string>> cached_id_token(AppState& state) {
    return cached_id_token(state, unix_seconds(real_clock()));
}

Result<std::string> refresh_id_token(AppState& state) {
    auto cached = TRY(cached_id_token(state));
    if (cached.has_value())
        return std::move(*cached);
    return fail(AppError::reauth_required());
}

}  // namespace quillan
