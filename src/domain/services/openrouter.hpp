// The OpenRouter client: one JSON POST to an OpenRouter path with the build's shared key and the
// two identification headers, retried when retrying can help, every failure turned into one of
// the program's errors. Serves transcription (the openrouter-direct route) and the chat
// completions of automatic titles and text clean-up. A rejected key or spent credit is shown to
// the user as an outage or a limit; only the log detail says the shared key is at fault.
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

inline constexpr std::string_view OPENROUTER_TRANSCRIPTION_PATH = "/audio/transcriptions";
inline constexpr std::string_view OPENROUTER_CHAT_PATH = "/chat/completions";
// The whole-request limit of an automatic-title request.
inline constexpr std::chrono::milliseconds OPENROUTER_TITLE_TIMEOUT{20'000};
// The value of the "X-Title" header.
inline constexpr std::string_view OPENROUTER_APP_TITLE = "Quillan Deruz";
// The first back-off; each later one doubles it.
inline constexpr std::chrono::milliseconds OPENROUTER_RETRY_BASE_DELAY{400};
// Code points of a vocabulary prompt that are sent.
inline constexpr std::size_t OPENROUTER_PROMPT_MAX_CHARS = 900;
// Code points of an error body that reach the log line and the error detail.
inline constexpr std::size_t OPENROUTER_ERROR_BODY_MAX_CHARS = 300;
// What the transcription of a model outside the known four is sent as.
inline constexpr std::string_view OPENROUTER_DEFAULT_TRANSCRIPTION_MODEL = "gpt-4o-mini-transcribe";

inline constexpr std::string_view OPENROUTER_UNAVAILABLE_MESSAGE =
    "Transcription is unavailable right now. Your recording is saved — open Quillan to try again.";
inline constexpr std::string_view OPENROUTER_LIMIT_MESSAGE =
    "Daily transcription limit reached. Your recording is saved — try again later.";

// The web address that identifies the application to OpenRouter ("HTTP-Referer"): the build's
// value, replaced by OPENROUTER_REFERER from the environment when that is set. Read at each call.
[[nodiscard]] std::string openrouter_referer();

// Where requests go and whose key they carry.
struct OpenRouterAccount {
    std::string base_url;  // the API root, ending in "/api/v1", without a trailing slash
    std::string key;       // trimmed; sent only in the Authorization header, never logged
    std::string referer;

    // `openrouter_base_url()`, `openrouter_shared_key()` and `openrouter_referer()` of now.
    [[nodiscard]] static OpenRouterAccount from_build_settings();
};

struct OpenRouterRequest {
    std::string path;  // begins with "/"; appended to the base address as is
    Json body;         // serialised once for every attempt
    // Bounds the whole request, replacing the client's own limit; none keeps that limit.
    std::optional<std::chrono::milliseconds> timeout;
    std::uint32_t max_attempts = 1;  // 0 counts as 1
};

// OPENROUTER_RETRY_BASE_DELAY × 2^(attempts − 1), `attempts` being those made so far (0 counts
// as 1; the factor stops growing at 2^32 − 1).
[[nodiscard]] std::chrono::milliseconds openrouter_retry_delay(std::uint32_t attempts);

// Sends the request as a POST through `client` and returns the JSON of a 2xx answer.
// Connection failures and 5xx answers other than 504 and 524 are retried while attempts remain,
// after `sleeper.sleep_for(openrouter_retry_delay(attempts))`. A time-out, a 504 or a 524 is
// `ProcessingTimedOut`; any other send failure is `Http`, a 2xx body that is not JSON `Json`; any
// other answer is `openrouter_status_error`. Each retry, time-out and error answer is logged
// under "[openrouter]", never with the key.
[[nodiscard]] Result<Json> openrouter_post(const HttpClient& client,
                                           const OpenRouterAccount& account,
                                           const OpenRouterRequest& request, Sleeper& sleeper);

// The same through the shared client and the build's account, sleeping between attempts.
[[nodiscard]] Result<Json> openrouter_post(const OpenRouterRequest& request);

// The classified failure of an answer outside 2xx that is not retried: 401/403 `bad_api_key`,
// 402 `quota_exceeded`, 404 `model_unavailable`, 429 `rate_limited`, anything else
// `upstream_unavailable`. The detail ends with the body's first 300 code points after trimming.
[[nodiscard]] AppError openrouter_status_error(long status, std::string_view body);

// "openai/{model}" for an id without "/"; an id with a "/" is returned unchanged.
[[nodiscard]] std::string openrouter_model_id(std::string_view model);

// The ladder model when it is one of the transcription models OpenRouter serves
// ("whisper-1", "gpt-4o-transcribe", "gpt-4o-mini-transcribe", "gpt-transcribe", exact),
// else OPENROUTER_DEFAULT_TRANSCRIPTION_MODEL.
[[nodiscard]] std::string_view openrouter_transcription_model(std::string_view ladder_model);

// The audio format word of a recording's MIME type: "wav", "mp3", "webm", "m4a", "mp4" or
// "ogg", from the first word the lower-cased type contains; "wav" when none.
[[nodiscard]] std::string_view openrouter_audio_format(std::string_view mime_type);

struct OpenRouterTranscriptionInput {
    std::string_view ladder_model;
    std::string_view audio_b64;  // sent exactly as the web view delivered it
    std::string_view mime_type;
    std::optional<std::string_view> prompt;    // the vocabulary prompt, when there is one
    std::optional<std::string_view> language;  // the two-letter code of the settings, if set
};

// The body of an "/audio/transcriptions" request: `model`, `input_audio` {`data`, `format`},
// `prompt` (trimmed, cut to OPENROUTER_PROMPT_MAX_CHARS code points; left out when blank) and
// `language` (left out when none or empty).
[[nodiscard]] Json openrouter_transcription_body(const OpenRouterTranscriptionInput& input);

struct OpenRouterTranscript {
    std::string text;
    std::optional<std::string> model;  // the model that served, when the answer names one
};

// Reads a transcription answer: `text` must be a string, else an `upstream_unavailable` failure
// ("OpenRouter answered 200 with no `text` field"); a `model` that is not a string is ignored.
[[nodiscard]] Result<OpenRouterTranscript> read_openrouter_transcript(const Json& reply);

}  // namespace quillan
