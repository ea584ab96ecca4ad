// The signed-in account and its file "session.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "base/platform/token_protector.hpp"
#include "base/strict_json.hpp"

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

// The form pages receive (command results and the "oauth-success" event): all seven keys in
// order, compact, with `idToken`, `idTokenExpiresAt` and `refreshToken` always null. A page
// needs only who is signed in; a token in a page would be one script injection away from
// leaving the machine.
[[nodiscard]] std::string write_auth_session_json(const AuthSession& session);
// The page form as a JSON value; null for no session.
[[nodiscard]] Json page_session_json(const std::optional<AuthSession>& session);
// "null" for no session, else the page form.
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

// What `save_remembered_session` did.
enum class RememberedSave : std::uint8_t {
    Written,         // "session.json" holds the session, its tokens sealed
    KeptForThisRun,  // the tokens could not be sealed: no file holds this session
};

// Writes a remembered session as `save_session` does, unless its tokens cannot be sealed (no
// protector, or protection fails): then nothing is written in the clear, a "session.json" of
// an earlier session is deleted (so that the next start cannot bring back an older account),
// "[auth] …" says so in the log once per run, and the answer is `KeptForThisRun`. A failed
// write or delete is `Io` (or `Json`), the previous file left in place by a failed write.
[[nodiscard]] Result<RememberedSave> save_remembered_session(const std::filesystem::path& data_dir,
                                                             const AuthSession& session,
                                                             TokenProtector* protector);

// The log line of a session that is kept for this run only.
inline constexpr std::string_view SESSION_NOT_SEALABLE_LOG =
    "[auth] the sign-in tokens cannot be sealed on this machine, so the session is kept for this "
    "run only and you will be asked to sign in at the next start";

namespace testing {
// Lets the next unsealable save log its line again. Tests only.
void reset_session_not_sealable_notice();
}  // namespace testing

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
