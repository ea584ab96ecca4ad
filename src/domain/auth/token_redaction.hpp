// Keeping sign-in secrets out of texts that leave the sign-in code: log lines, error details,
// sentences shown to the user. A service's error body may echo what it was sent (a refresh
// token, an authorization code), and such a body is quoted whole in the error, so it is cleaned
// first.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quillan {

inline constexpr std::string_view REDACTED_SECRET = "<redacted>";

// `text` with every occurrence of each of `secrets` replaced by "<redacted>", and so is
// anything shaped like a token whatever it came from: a JSON Web Token ("eyJ…" in two or three
// dot-separated URL-safe Base64 parts) and a Google access token ("ya29." and what follows).
// Secrets shorter than 6 bytes are not searched for (they would blank out ordinary words); the
// sign-in never sends one that short.
[[nodiscard]] std::string redact_secrets(std::string_view text,
                                         std::initializer_list<std::string_view> secrets = {});

}  // namespace quillan
