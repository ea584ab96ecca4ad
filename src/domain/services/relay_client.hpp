// The relay client: one JSON POST to a path of the maker's relay with the signed-in user's id
// token, retried when retrying can help, every failure turned into one of the program's errors
// with the sentence the user sees. Serves transcription, note titles, speaker separation and
// text enhancement; it neither fetches the token nor knows what the bodies mean.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "base/clock.hpp"
#include "base/http_client.hpp"
#include "base/strict_json.hpp"

namespace quillan {

inline constexpr std::string_view RELAY_TRANSCRIBE_PATH = "/v1/transcribe";
inline constexpr std::string_view RELAY_TITLE_PATH = "/v1/title";
inline constexpr std::string_view RELAY_DIARIZE_PATH = "/v1/diarize";
inline constexpr std::string_view RELAY_ENHANCE_PATH = "/v1/enhance";

// The first back-off; each later one doubles it.
inline constexpr std::chrono::milliseconds RELAY_RETRY_BASE_DELAY{400};
// Code points of a relay reason kept for logs and details.
inline constexpr std::size_t RELAY_REASON_MAX_CHARS = 160;

inline constexpr std::string_view RELAY_UNAVAILABLE_MESSAGE =
    "Transcription is unavailable right now. Your recording is saved — open Quillan to try again.";
inline constexpr std::string_view RELAY_LIMIT_MESSAGE =
    "Daily transcription limit reached. Your recording is saved — try again later.";

// RELAY_RETRY_BASE_DELAY × 2^(attempts − 1), `attempts` being those made so far (0 counts as 1;
// the factor stops growing at 2^32 − 1).
[[nodiscard]] std::chrono::milliseconds relay_retry_delay(std::uint32_t attempts);

// "{relay base}{path}" with the relay base of now (`relay_base_url`).
[[nodiscard]] std::string relay_url(std::string_view path);

// Sends `body` (serialised once for every attempt) as a POST to `url` through `client` with
// "Authorization: Bearer {id_token}" and the JSON content type, and returns the JSON of a 2xx
// answer. `max_attempts` 0 counts as 1. Connection failures and 5xx answers other than 504 are
// retried while attempts remain, after `sleeper.sleep_for(relay_retry_delay(attempts))`; nothing
// else is. 401/403 follow the sign-in rule, 429 the daily-limit rule, 504 (and a final 502 whose
// body says "did not respond") and a client time-out are `ProcessingTimedOut`, other send
// failures are `Http`, a 2xx body that is not JSON `Json`, anything else is an
// `upstream_unavailable` failure. The token never reaches the log. A `timeout` bounds each
// attempt in place of the client's own limit.
[[nodiscard]] Result<Json> relay_post(
    const HttpClient& client, std::string_view url, std::string_view id_token, const Json& body,
    std::uint32_t max_attempts, Sleeper& sleeper,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The same through the shared client and the real sleeper.
[[nodiscard]] Result<Json> relay_post(std::string_view url, std::string_view id_token,
                                      const Json& body, std::uint32_t max_attempts);

// The `text` member of a 2xx reply, or an `upstream_unavailable` failure with the detail
// "the service answered 200 with no `text` field" when it is missing or not a string.
[[nodiscard]] Result<std::string> relay_reply_text(const Json& reply);

// The reason of a relay error body: its string `error` member when it parses as such a JSON
// object, else the whole body; trimmed; "no reason given" when empty; past 160 code points cut
// to 160, trailing white space trimmed, and "…" appended.
[[nodiscard]] std::string relay_error_reason(std::string_view body);

// The fields of a "/v1/transcribe" request.
struct RelayTranscriptionInput {
    std::string_view audio_b64;  // sent exactly as the web view delivered it
    std::string_view mime_type;
    std::string_view model;
    std::optional<std::string_view> prompt;    // the vocabulary prompt, when there is one
    std::optional<std::string_view> language;  // the two-letter code, when one is set
};

// {`audio_b64`, `mime_type`, `model`, `prompt` only when given, `language` only when given}.
[[nodiscard]] Json relay_transcription_body(const RelayTranscriptionInput& input);

}  // namespace quillan
