// The Gemini route of transcription: one generateContent request with retries, the reader of
// its answer, and the sorting of a failed answer into an error with the sentence the user sees.
// The reader and the classifier are shared with the other features that call generateContent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "base/clock.hpp"
#include "base/http_client.hpp"
#include "base/strict_json.hpp"

namespace quillan {

// The Gemini API's address when QUILLAN_GEMINI_URL is not set (a build may define
// QUILLAN_GEMINI_URL_DEFAULT to change it).
#ifdef QUILLAN_GEMINI_URL_DEFAULT
inline constexpr std::string_view DEFAULT_GEMINI_BASE_URL = QUILLAN_GEMINI_URL_DEFAULT;
#else
inline constexpr std::string_view DEFAULT_GEMINI_BASE_URL =
    "https://generativelanguage.googleapis.com";
#endif

// The Gemini API's base address without a trailing "/": QUILLAN_GEMINI_URL when it is set and
// not empty, otherwise `DEFAULT_GEMINI_BASE_URL`. Read at each call.
[[nodiscard]] std::string gemini_base_url();

// The first back-off; each later one doubles it.
inline constexpr std::chrono::milliseconds RETRY_BASE_DELAY_MS{400};

// The model named in the suggestion of a model-unavailable failure.
inline constexpr std::string_view GEMINI_SUGGESTED_MODEL = "gemini-3.5-flash";

inline constexpr std::string_view GEMINI_UNAVAILABLE_MESSAGE =
    "Transcription is unavailable right now. Your recording is saved — open Quillan to try again.";
inline constexpr std::string_view GEMINI_DAILY_QUOTA_MESSAGE =
    "Daily transcription limit reached. Your recording is saved — try again later.";
inline constexpr std::string_view GEMINI_RATE_LIMITED_MESSAGE =
    "Transcription is busy right now. Your recording is saved — try again in a minute.";

// `RETRY_BASE_DELAY_MS` × 2^(attempts − 1), `attempts` being those made so far (at least 1).
[[nodiscard]] std::chrono::milliseconds gemini_retry_delay(std::uint32_t attempts);

// "{base_url}/v1beta/models/{model}:generateContent", the model id percent-encoded as one path
// segment, so that no character of it ("/", "?", "#", "%") can change the path or add a query.
[[nodiscard]] std::string gemini_generate_content_url(std::string_view base_url,
                                                      std::string_view model);

// Sends `body` (serialised once for every attempt) as a POST to the model's generateContent
// address through `client`, the key in the "x-goog-api-key" header only, and returns the text
// of the answer. `max_attempts` 0 counts as 1. Only connection failures and 5xx answers are
// retried, after `sleeper.sleep_for(gemini_retry_delay(attempts))`. A time-out is
// `ProcessingTimedOut`; another send failure is `Http`, a 2xx body that is not JSON `Json` (an
// unreadable answer); an answer outside 2xx is `classify_gemini_failure`; a 2xx answer is
// `parse_gemini_reply`. The key never reaches the log: it is in no URL, and every logged error has
// its URL queries redacted.
[[nodiscard]] Result<std::string> gemini_transcribe_request(
    const HttpClient& client, std::string_view base_url, std::string_view api_key,
    std::string_view model, const Json& body, std::uint32_t max_attempts, Sleeper& sleeper);

// The same through the shared client, `gemini_base_url()` and the real sleeper.
[[nodiscard]] Result<std::string> gemini_transcribe_request(std::string_view api_key,
                                                            std::string_view model,
                                                            const Json& body,
                                                            std::uint32_t max_attempts);

// The text of a generateContent answer: the texts of the parts of the first candidate that has
// any non-blank text, joined by "\n" and not trimmed. Otherwise a blocked or cut-off answer,
// an error body or an unexpected shape is an `upstream_unavailable` failure, a key complaint is
// `InvalidApiKey`, and an answer that simply holds no speech is `Gemini` "empty_transcription".
[[nodiscard]] Result<std::string> parse_gemini_reply(const Json& reply);

// The error of an answer outside 2xx: quota or rate limit, unavailable model, rejected key,
// else `internal` (below 500) or `upstream_unavailable` (500 and up), checked in that order
// against the status and the lower-cased body.
[[nodiscard]] AppError classify_gemini_failure(std::uint16_t status, std::string_view body,
                                               std::string_view model);

// The reason of an error body: its non-blank "/error/message", else its first 300 code points
// trimmed at both ends.
[[nodiscard]] std::string gemini_error_message(std::string_view body);

// " (e.g. gemini-3.5-flash)", or empty when `model` is that model.
[[nodiscard]] std::string example_suffix(std::string_view model);

[[nodiscard]] std::string_view model_unavailable_message();

}  // namespace quillan
