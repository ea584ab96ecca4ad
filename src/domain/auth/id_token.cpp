#include "domain/auth/id_token.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "base/service_settings.hpp"
#include "base/strict_json.hpp"
#include "domain/auth/token_redaction.hpp"

namespace quillan {

namespace {

// What one refresh request came to, before the session is looked at again.
struct RefreshAnswer {
    long status = 0;
    std::string body;
};

HttpRequest refresh_request(const TokenRefreshServices& services, std::string_view refresh_token) {
    HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("{}{}", services.relay_base, RELAY_OAUTH_REFRESH_PATH);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = Json{{"refresh_token", std::string(refresh_token)}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(TOKEN_REFRESH_TIMEOUT);
    // A body that breaks off still leaves its status, which decides what the answer means.
    request.unread_body = UnreadBody::KeepStatus;
    return request;
}

Result<RefreshAnswer> send_refresh(const TokenRefreshServices& services,
                                   std::string_view refresh_token) {
    Result<HttpResponse> response = services.client->send(refresh_request(services, refresh_token));
    if (!response) {
        const std::string chain =
            redact_secrets(error_chain_redacted(response.error()), {refresh_token});
        // The relay was reached and answered garbage: no outage of the network to wait out.
        if (response.error().kind() == AppError::Kind::Json) {
            log_fmt("[auth] token refresh answer could not be read: {}", chain);
            return fail(
                classified_error(Fault::UpstreamUnavailable, REFRESH_UNREADABLE_MESSAGE,
                                 fmt::format("token refresh answer could not be read: {}", chain)));
        }
        log_fmt("[auth] token refresh transport failure: {}", chain);
        return fail(classified_error(Fault::NetworkOffline, REFRESH_UNREACHABLE_MESSAGE,
                                     fmt::format("token refresh request failed: {}", chain)));
    }
    RefreshAnswer answer{.status = response->status, .body = std::move(response->body)};
    if (response->body_error) {
        answer.body =
            fmt::format("<unreadable body: {}>", error_chain_redacted(*response->body_error));
    }
    return answer;
}

// The token the session already holds when a refresh's result is not to be stored: the session
// was replaced (or its refresh token changed) while the request ran.
Result<std::string> token_of_replacement(const AuthSession& stored) {
    if (!stored.id_token)
        return fail(AppError::reauth_required());
    return *stored.id_token;
}

// The expiry of a new token: its own readable `exp`, else now + `expires_in` when that is an
// integer and the sum a readable expiry.
std::optional<std::int64_t> new_expiry(const std::string& id_token, const Json& answer,
                                       const Clock& clock) {
    if (const auto from_claim = readable_token_expiry(id_token_expiry(id_token)))
        return from_claim;
    const auto expires_in = answer.find("expires_in");
    if (expires_in == answer.end())
        return std::nullopt;
    const Result<std::int64_t> seconds = read_json_i64(*expires_in, "expires_in");
    const auto now = readable_token_expiry(unix_seconds(clock));
    // Compared before adding: the sum of a huge `expires_in` would wrap.
    if (!seconds || !now || *seconds > LATEST_TOKEN_EXPIRY - *now || *seconds < -*now)
        return std::nullopt;
    return *now + *seconds;
}

// Applies a 2xx answer to the snapshot: the new id token, its expiry and, when the relay sent
// one, a new refresh token.
Result<AuthSession> renewed_session(AuthSession snapshot, std::string_view body, const Clock& clock,
                                    std::string_view refresh_token) {
    Result<Json> answer = parse_strict_json(body);
    if (!answer) {
        return fail(AppError::oauth(
            fmt::format("Failed to parse refresh response: {}",
                        redact_secrets(error_chain_redacted(answer.error()), {refresh_token}))));
    }
    const auto id_token = answer->is_object() ? answer->find("id_token") : answer->end();
    if (id_token == answer->end() || !id_token->is_string())
        return fail(AppError::oauth("Refresh response had no id_token"));
    snapshot.id_token = id_token->get<std::string>();
    snapshot.id_token_expires_at = new_expiry(*snapshot.id_token, *answer, clock);
    if (const auto refresh = answer->find("refresh_token");
        refresh != answer->end() && refresh->is_string()) {
        snapshot.refresh_token = refresh->get<std::string>();
    }
    return snapshot;
}

// Stores the renewed session unless the session changed hands while the request ran.
Result<std::string> store_renewed(AppState& state, AuthSession renewed, const std::string& sent) {
    auto session = TRY(lock_mutex(state.session));
    if (!session->has_value())
        return fail(AppError::reauth_required());
    if ((*session)->refresh_token != sent)
        return token_of_replacement(**session);
    **session = renewed;
    if (renewed.remember) {
        // Held across the write, so that a sign-in cannot slip in between memory and file.
        TRY(save_remembered_session(state.data_dir, renewed, state.session_protector.get()));
    }
    return *renewed.id_token;
}

// 400 "invalid_grant": the relay refused the token that was sent. Nothing changes here; the
// session ends when `ensure_session` or `logout` clears it.
Result<std::string> apply_refusal(AppState& state, const std::string& sent) {
    auto session = TRY(lock_mutex(state.session));
    if (!session->has_value() || (*session)->refresh_token == sent)
        return fail(AppError::reauth_required());
    return token_of_replacement(**session);
}

}  // namespace

std::optional<std::int64_t> readable_token_expiry(std::optional<std::int64_t> unix_secs) {
    if (!unix_secs || *unix_secs < 0 || *unix_secs > LATEST_TOKEN_EXPIRY)
        return std::nullopt;
    return unix_secs;
}

Result<std::optional<std::string>> cached_id_token(AppState& state, std::int64_t now_unix_secs) {
    auto session = TRY(lock_mutex(state.session));
    if (!session->has_value())
        return fail(AppError::reauth_required());
    const AuthSession& stored = **session;
    if (!stored.id_token.has_value())
        return fail(AppError::reauth_required());
    if (const auto expires_at = readable_token_expiry(stored.id_token_expires_at);
        expires_at && *expires_at - ID_TOKEN_MIN_REMAINING_SECS > now_unix_secs) {
        return std::optional<std::string>(*stored.id_token);
    }
    if (!stored.refresh_token.has_value())
        return fail(AppError::reauth_required());
    return std::optional<std::string>();
}

Result<std::optional<std::string>> cached_id_token(AppState& state) {
    return cached_id_token(state, unix_seconds(real_clock()));
}

TokenRefreshServices TokenRefreshServices::real() {
    return TokenRefreshServices{.client = &shared_http_client(),
                                .clock = &real_clock(),
                                .relay_base = relay_base_url(),
                                .lock = &refresh_lock()};
}

FairGate& refresh_lock() {
    static FairGate lock;
    return lock;
}

Result<std::string> refresh_id_token(AppState& state, const TokenRefreshServices& services) {
    const Clock& clock = *services.clock;
    if (auto cached = TRY(cached_id_token(state, unix_seconds(clock))))
        return std::move(*cached);

    FairGate& lock = services.lock != nullptr ? *services.lock : refresh_lock();
    const FairGate::Permit permit = lock.acquire();
    // A refresh that finished while this call waited has stored what it needs.
    if (auto cached = TRY(cached_id_token(state, unix_seconds(clock))))
        return std::move(*cached);

    AuthSession snapshot;
    {
        auto session = TRY(lock_mutex(state.session));
        if (!session->has_value())
            return fail(AppError::reauth_required());
        snapshot = **session;
    }
    if (!snapshot.refresh_token)
        return fail(AppError::reauth_required());
    const std::string sent = *snapshot.refresh_token;

    const RefreshAnswer answer = TRY(send_refresh(services, sent));
    if (answer.status >= 200 && answer.status <= 299) {
        AuthSession renewed = TRY(renewed_session(std::move(snapshot), answer.body, clock, sent));
        return store_renewed(state, std::move(renewed), sent);
    }
    if (answer.status == 400 && answer.body.find("invalid_grant") != std::string::npos)
        return apply_refusal(state, sent);
    return fail(AppError::oauth(fmt::format("Token refresh failed ({}): {}",
                                            http_status_text(answer.status),
                                            redact_secrets(answer.body, {sent}))));
}

Result<std::string> refresh_id_token(AppState& state) {
    return refresh_id_token(state, TokenRefreshServices::real());
}

bool is_session_expired_error(const AppError& error) {
    return error.kind() == AppError::Kind::ReAuthRequired ||
           error.kind() == AppError::Kind::SessionRejected;
}

}  // namespace quillan
