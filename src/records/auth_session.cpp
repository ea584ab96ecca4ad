#include "records/auth_session.hpp"

#include <sodium.h>

#include <atomic>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/log.hpp"

namespace quillan {

namespace {

// Whether the line about an unsealable session was logged in this run.
std::atomic<bool>& not_sealable_logged() {
    static std::atomic<bool> logged{false};
    return logged;
}

Json session_to_json(const AuthSession& session) {
    Json json = Json::object();
    json["email"] = session.email;
    json["name"] = optional_text(session.name);
    json["pictureUrl"] = optional_text(session.picture_url);
    json["remember"] = session.remember;
    json["idToken"] = optional_text(session.id_token);
    json["idTokenExpiresAt"] =
        session.id_token_expires_at ? Json(*session.id_token_expires_at) : Json(nullptr);
    json["refreshToken"] = optional_text(session.refresh_token);
    return json;
}

// Replaces a present token by its protected form; a token is never stored in the clear.
Status protect_token(std::optional<std::string>& token, TokenProtector& protector) {
    if (token) {
        token = TRY(protector.protect(*token));
    }
    return {};
}

// A plain token is taken as it is (it gets protected at the next save); a protected one that
// the key does not open is as good as absent. An error when no key can be had at all.
Result<std::optional<std::string>> unprotect_token(std::optional<std::string> stored,
                                                   TokenProtector& protector) {
    if (!stored || !protector.is_protected(*stored)) {
        return stored;
    }
    return protector.unprotect(*stored);
}

std::optional<AuthSession> read_session_file(const std::filesystem::path& file) {
    if (!file_present(file)) {
        return std::nullopt;
    }
    const Result<std::string> bytes = read_file_bytes(file);
    if (!bytes) {
        return std::nullopt;
    }
    const Result<Json> value = parse_strict_json(*bytes);
    if (!value) {
        return std::nullopt;
    }
    Result<AuthSession> session = session_from_json(*value);
    if (!session) {
        return std::nullopt;
    }
    return std::move(*session);
}

}  // namespace

Json page_session_json(const std::optional<AuthSession>& session) {
    if (!session)
        return Json(nullptr);
    AuthSession shown = *session;
    shown.id_token.reset();
    shown.id_token_expires_at.reset();
    shown.refresh_token.reset();
    return session_to_json(shown);
}

std::string write_auth_session_json(const AuthSession& session) {
    // Command replies and events have no error path: bytes that are not UTF-8 become U+FFFD.
    return page_session_json(session).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string write_optional_session_json(const std::optional<AuthSession>& session) {
    return session ? write_auth_session_json(*session) : std::string("null");
}

Result<AuthSession> session_from_json(const Json& value) {
    const RecordFields fields = TRY(RecordFields::read(
        value, "struct AuthSession",
        {"email", "name", "pictureUrl", "remember", "idToken", "idTokenExpiresAt", "refreshToken"},
        "session", PositionalForm::EveryValue));
    AuthSession session;
    session.email = TRY(fields.required_string("email"));
    session.name = TRY(fields.optional_string("name"));
    session.picture_url = TRY(fields.optional_string("pictureUrl"));
    session.remember = TRY(fields.required_bool("remember"));
    session.id_token = TRY(fields.optional_string("idToken"));
    session.id_token_expires_at = TRY(fields.optional_i64("idTokenExpiresAt"));
    session.refresh_token = TRY(fields.optional_string("refreshToken"));
    return session;
}

Result<std::string> render_session_file(const AuthSession& stored_session) {
    return dump_pretty(session_to_json(stored_session));
}

Status save_session(const std::filesystem::path& data_dir,
                    const std::optional<AuthSession>& session, TokenProtector& protector) {
    const std::filesystem::path file = data_dir / SESSION_FILE;
    if (!session) {
        return remove_file_if_present(file);
    }
    AuthSession stored = *session;
    TRY(protect_token(stored.id_token, protector));
    TRY(protect_token(stored.refresh_token, protector));
    const std::string text = TRY(render_session_file(stored));
    return write_file_atomic(file, text);
}

Result<RememberedSave> save_remembered_session(const std::filesystem::path& data_dir,
                                               const AuthSession& session,
                                               TokenProtector* protector) {
    AuthSession stored = session;
    const bool sealed = protector != nullptr && protect_token(stored.id_token, *protector) &&
                        protect_token(stored.refresh_token, *protector);
    if (!sealed) {
        TRY(remove_file_if_present(data_dir / SESSION_FILE));
        if (!not_sealable_logged().exchange(true))
            log_message(SESSION_NOT_SEALABLE_LOG);
        return RememberedSave::KeptForThisRun;
    }
    const std::string text = TRY(render_session_file(stored));
    TRY(write_file_atomic(data_dir / SESSION_FILE, text));
    return RememberedSave::Written;
}

namespace testing {
void reset_session_not_sealable_notice() {
    not_sealable_logged().store(false);
}
}  // namespace testing

std::optional<AuthSession> load_session(const std::filesystem::path& data_dir,
                                        TokenProtector& protector) {
    std::optional<AuthSession> session = read_session_file(data_dir / SESSION_FILE);
    if (!session) {
        return std::nullopt;
    }
    Result<std::optional<std::string>> id_token =
        unprotect_token(std::move(session->id_token), protector);
    Result<std::optional<std::string>> refresh_token =
        unprotect_token(std::move(session->refresh_token), protector);
    if (!id_token || !refresh_token) {
        // Without the key the tokens are not gone, only out of reach: deleting the file, or
        // saving the session without them, would lose a refresh token that opens again once
        // the key is back.
        const AppError& cause = !id_token ? id_token.error() : refresh_token.error();
        log_fmt(
            "[auth] starting signed out and keeping session.json: its tokens cannot be unsealed "
            "({})",
            error_chain_redacted(cause));
        return std::nullopt;
    }
    session->id_token = std::move(*id_token);
    session->refresh_token = std::move(*refresh_token);
    if (!session->id_token) {
        log_fmt("[auth] dropping stale session without id_token (proxy mode requires it)");
        // Start-up goes on signed out either way; a file that stays is dropped again next time.
        (void)save_session(data_dir, std::nullopt, protector);
        return std::nullopt;
    }
    return session;
}

std::optional<std::int64_t> id_token_expiry(std::string_view token) {
    const std::size_t first_dot = token.find('.');
    if (first_dot == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view payload = token.substr(first_dot + 1);
    payload = payload.substr(0, payload.find('.'));

    if (sodium_init() < 0) {
        return std::nullopt;
    }
    std::string decoded(payload.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // No ignored characters and no end pointer: "=" padding or any character outside the
    // URL-safe alphabet fails the decode.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                          payload.data(), payload.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
        return std::nullopt;
    }
    decoded.resize(length);

    const Result<Json> claims = parse_strict_json(decoded);
    if (!claims || !claims->is_object()) {
        return std::nullopt;
    }
    const auto exp = claims->find("exp");
    if (exp == claims->end()) {
        return std::nullopt;
    }
    const Result<std::int64_t> seconds = read_json_i64(*exp, "exp");
    if (!seconds) {
        return std::nullopt;
    }
    return *seconds;
}

}  // namespace quillan
