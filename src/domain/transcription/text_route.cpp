/*
 * Carries a text feature's request to its model service and returns the parsed JSON. text_route
 * picks the route from the model name and the shared key; the caller then uses the matching call,
 * of which the Gemini and relay ones are here. Both take the HTTP client, sleeper and addresses
 * from TextServices, so these pointers must be set before a call. Failures come back as AppError
 * values.
 */
#include "domain/transcription/text_route.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/http_json.hpp"
#include "base/http_retry.hpp"
#include "base/service_settings.hpp"
#include "domain/auth/id_token.hpp"
#include "domain/services/gemini_client.hpp"
#include "domain/services/relay_client.hpp"

namespace quillan {

namespace {

// A time-out is never sent again: the model may still be writing the first answer.
bool worth_retrying_failure(const AppError& error) {
    return !is_timeout_failure(error);
}

// Answers such as 400 or 429 are final on the first attempt; they go straight to
// classify_gemini_failure.
bool worth_retrying_answer(const HttpResponse& answer) {
    return is_server_error_status(answer.status);
}

// Clamps before narrowing, since a plain cast would wrap: 65736 would turn into 200 and read as
// success.
std::uint16_t status_code(long status) {
    return static_cast<std::uint16_t>(
        std::clamp<long>(status, 0, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace

TextServices TextServices::from_build_settings() {
    return {
        .http = &shared_http_client(),
        .sleeper = &real_sleeper(),
        .gemini_base_url = ::quillan::gemini_base_url(),
        .relay_base_url = ::quillan::relay_base_url(),
        .openrouter = OpenRouterAccount::from_build_settings(),
        .id_token = [](AppState& state) { return refresh_id_token(state); },
    };
}

// The order is the rule: a Gemini model goes direct even when a shared OpenRouter key is present.
TranscriptionRoute text_route(std::string_view model_name, const TextServices& services) {
    if (is_gemini_model(model_name))
        return TranscriptionRoute::GeminiDirect;
    if (!services.openrouter.key.empty())
        return TranscriptionRoute::OpenRouterDirect;
    return TranscriptionRoute::Relay;
}

Result<Json> gemini_text_post(const TextServices& services, const GeminiTextCall& call) {
    const std::string url =
        gemini_generate_content_url(services.gemini_base_url, GEMINI_TEXT_MODEL);
    // If the body cannot be written as JSON, TRY returns here and nothing is sent.
    const HttpRequest request{
        .method = "POST",
        .url = url,
        .headers = {{"Content-Type", "application/json"},
                    {"x-goog-api-key", std::string(call.api_key)}},
        .body = TRY(dump_compact(call.body)),
        .timeout = call.timeout,
        .max_body_bytes = HTTP_SERVICE_ANSWER_MAX_BYTES,
    };
    // The second attempt follows at once: a user is waiting in front of the note.
    const RetryPolicy policy{
        .max_attempts = call.max_attempts,
        .base_delay = std::chrono::milliseconds{0},
        .retry_answer = worth_retrying_answer,
        .retry_failure = worth_retrying_failure,
        .log_tag = call.log_tag,
    };
    RetriedResponse sent = send_with_retries(*services.http, request, policy, *services.sleeper);
    // No response at all, as opposed to an error status. The attempt count goes into the error,
    // and the transport error is moved out because sent is not used afterwards.
    if (!sent.response) {
        return fail(unanswered_request_error(call.log_tag, sent.attempts,
                                             std::move(sent.response).error()));
    }
    const HttpResponse& response = *sent.response;
    // The status is checked before parsing, so an error body reaches the classifier as raw text
    // even when it is not JSON.
    if (!is_success_status(response.status)) {
        return fail(classify_gemini_failure(status_code(response.status), response.body,
                                            GEMINI_TEXT_MODEL));
    }
    return parse_http_json_body(url, response.body);
}

Result<Json> relay_text_post(const TextServices& services, AppState& state, std::string_view path,
                             const Json& body, std::optional<std::chrono::milliseconds> timeout) {
    // The token comes first; if it cannot be had, its error is returned and the relay is not
    // contacted.
    const std::string id_token = TRY(services.id_token(state));
    return relay_post(*services.http, fmt::format("{}{}", services.relay_base_url, path), id_token,
                      body, RELAY_TEXT_ATTEMPTS, *services.sleeper, timeout);
}

}  // namespace quillan
