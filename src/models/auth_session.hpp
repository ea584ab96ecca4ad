// The signed-in account and its file "session.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "platform/token_protector.hpp"
#include "storage/strict_json.hpp"

namespace quillan {

inline constexpr std::string_view SESSION_FILE = "session.json";

// Seven keys, in file order.
struct AuthSession {
    std::string email;
    std::optional<std::string> name;
    std::optional<std::string> picture_url;
    bool remember = false;
    std::optional<std::string> id_token;
    std::optional<std::int64_t> id_token_expires_at;  // Unix seconds
    std::optional<std::string> refresh_token;

    bool operator==(const AuthSession&) const = default;
};

// The compact JSON form: all seven keys, absent values as null, tokens in plain text.
[[nodiscard]] std::string write_auth_session_json(const AuthSession& session);
// "null" for no session, else the compact form.
[[nodiscard]] std::string write_optional_session_json(const std::optional<AuthSession>& session);

// Reads a session: an object, or an array of all seven values in key order. Tokens are
// returned as stored (protected or plain).
[[nodiscard]] Result<AuthSession> session_from_json(const Json& value);

// The exact text of "session.json" for `session`, whose tokens are already in stored form.
[[nodiscard]] Result<std::string> render_session_file(const AuthSession& stored_session);

// With a session: writes "session.json" through "session.json.tmp", each present token in the
// protected form. Without one: deletes "session.json" when it exists. `Io` or `Json`; logs
// nothing and takes no lock.
[[nodiscard]] Status save_session(const std::filesystem::path& data_dir,
                                  const std::optional<AuthSession>& session,
                                  TokenProtector& protector);

// The remembered session at start-up, never failing: none for a missing, unreadable or
// unparsable file (silently, the file left in place). Protected tokens are unprotected; one
// that the key does not open is absent. When no key can be had to try (its file missing or
// unreadable), there is no session for this run and the file is left in place, logged. A
// session without an identity token is dropped: logged, and the file deleted.
[[nodiscard]] std::optional<AuthSession> load_session(const std::filesystem::path& data_dir,
                                                      TokenProtector& protector);

// The `exp` claim of a JSON Web Token, or none.
[[nodiscard]] std::optional<std::int64_t> id_token_expiry(std::string_view token);

}  // namespace quillan
