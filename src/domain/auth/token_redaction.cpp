#include "domain/auth/token_redaction.hpp"

#include <cstddef>
#include <utility>

namespace quillan {

namespace {

constexpr std::size_t MIN_SECRET_BYTES = 6;

bool is_base64url_char(char character) {
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
           (character >= '0' && character <= '9') || character == '-' || character == '_';
}

// The end of the run of URL-safe Base64 characters that starts at `from`.
std::size_t base64url_run_end(std::string_view text, std::size_t from) {
    while (from < text.size() && is_base64url_char(text[from]))
        ++from;
    return from;
}

// The length of the token that starts at `at`, or 0 when none does. A JSON Web Token's header
// always begins "eyJ" (the Base64 of `{"`).
std::size_t token_length_at(std::string_view text, std::size_t at) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("ya29.")) {
        std::size_t end = at + 5;
        while (end < text.size() && (is_base64url_char(text[end]) || text[end] == '.'))
            ++end;
        return end - at;
    }
    if (!rest.starts_with("eyJ"))
        return 0;
    std::size_t end = base64url_run_end(text, at);
    int parts = 1;
    while (parts < 3 && end < text.size() && text[end] == '.') {
        const std::size_t next = base64url_run_end(text, end + 1);
        if (next == end + 1 && parts == 1)
            return 0;
        end = next;
        ++parts;
    }
    return parts >= 2 ? end - at : 0;
}

}  // namespace

std::string redact_secrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
    std::string known(text);
    for (const std::string_view secret : secrets) {
        if (secret.size() < MIN_SECRET_BYTES)
            continue;
        std::string replaced;
        std::size_t from = 0;
        for (std::size_t found = known.find(secret); found != std::string::npos;
             found = known.find(secret, from)) {
            replaced.append(known, from, found - from);
            replaced.append(REDACTED_SECRET);
            from = found + secret.size();
        }
        replaced.append(known, from);
        known = std::move(replaced);
    }

    std::string cleaned;
    cleaned.reserve(known.size());
    std::size_t at = 0;
    while (at < known.size()) {
        // A token starts a word: "xeyJ…" is some other text that happens to contain the letters.
        const bool word_start = at == 0 || !is_base64url_char(known[at - 1]);
        const std::size_t length = word_start ? token_length_at(known, at) : 0;
        if (length > 0) {
            cleaned.append(REDACTED_SECRET);
            at += length;
        } else {
            cleaned.push_back(known[at]);
            ++at;
        }
    }
    return cleaned;
}

}  // namespace quillan
