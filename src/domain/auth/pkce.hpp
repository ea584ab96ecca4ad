// The one-time values of one sign-in (RFC 7636 with the S256 method): a code verifier that
// only this program knows, the challenge derived from it that the authorization page sees,
// and a state value that ties the browser's redirect to this sign-in.
#pragma once

#include <string>
#include <string_view>

namespace quillan {

struct PkceValues {
    std::string code_verifier;   // 32 random bytes, URL-safe Base64 without padding: 43 chars
    std::string code_challenge;  // SHA-256 of the verifier's characters, encoded the same way
    std::string state;           // 16 random bytes, encoded the same way: 22 chars
};

// URL-safe Base64 without padding (RFC 4648 section 5).
[[nodiscard]] std::string base64url_no_padding(std::string_view bytes);

// The S256 challenge of `code_verifier`.
[[nodiscard]] std::string code_challenge_of(std::string_view code_verifier);

// Fresh values from the system's cryptographic random source. Panics when libsodium cannot
// start, as nothing secret could be made then.
[[nodiscard]] PkceValues new_pkce_values();

}  // namespace quillan
