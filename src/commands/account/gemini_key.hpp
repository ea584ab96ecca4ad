// The Gemini key check the Settings panel runs before it saves a changed key: one small
// authenticated request to the Gemini API, sorted into valid, invalid (with a sentence the user
// can act on) or unverified. It saves nothing and never fails as a command.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.hpp"
#include "base/strict_json.hpp"
#include "commands/dispatch.hpp"
#include "domain/services/gemini_client.hpp"

namespace quillan {

// The limit of the whole check, from connecting until the answer's body is read.
inline constexpr std::chrono::milliseconds GEMINI_KEY_CHECK_TIMEOUT{8000};
// The most of an answer's body the check reads: a page of one model, or an error, is about a
// kilobyte.
inline constexpr std::size_t GEMINI_KEY_CHECK_MAX_BODY_BYTES = std::size_t{1} << 20;

inline constexpr std::string_view GEMINI_KEY_REJECTED_MESSAGE =
    "Google rejected this API key. Check that you copied the whole key from Google AI Studio.";
inline constexpr std::string_view GEMINI_API_NOT_ALLOWED_MESSAGE =
    "This key isn't allowed to use the Gemini API. Enable the Generative Language API for its "
    "Google Cloud project, or create a key in Google AI Studio.";

enum class GeminiKeyStatus : std::uint8_t { Valid, Invalid, Unverified };

// The reply of `verify_gemini_key`.
struct GeminiKeyCheck {
    GeminiKeyStatus status = GeminiKeyStatus::Unverified;
    std::optional<std::string> message;  // set only for Invalid

    bool operator==(const GeminiKeyCheck&) const = default;
};

// "valid", "invalid" or "unverified".
[[nodiscard]] std::string_view gemini_key_status_word(GeminiKeyStatus status);

// {status, message}, message null unless the key is invalid.
[[nodiscard]] Json gemini_key_check_json(const GeminiKeyCheck& check);

// Sorts an answer of the model list by its HTTP status and body (compared lower-cased).
[[nodiscard]] GeminiKeyCheck classify_gemini_key_answer(long status, std::string_view body);

// Checks `api_key` (trimmed first; an empty key is unverified without a request) with GET
// "{base_url}/v1beta/models?pageSize=1", the key in the "x-goog-api-key" header and nowhere
// else. A request that cannot be sent or gets no answer within `timeout` is unverified and
// logged as "[settings] Gemini key check could not run: …"; an answer whose body cannot be
// read (the time runs out, the connection breaks, the body passes
// `GEMINI_KEY_CHECK_MAX_BODY_BYTES`) is sorted by its status with an empty body. Every answer
// is logged as "[settings] Gemini key check: {status} (HTTP {code})". The key is never logged.
[[nodiscard]] GeminiKeyCheck verify_gemini_key(
    std::string_view api_key, const HttpClient& client, std::string_view base_url,
    std::chrono::milliseconds timeout = GEMINI_KEY_CHECK_TIMEOUT);

// `verify_gemini_key` {apiKey} (task) → {status, message}, through the shared client and
// `gemini_base_url()`.
void add_gemini_key_commands(CommandTable& table);

}  // namespace quillan
