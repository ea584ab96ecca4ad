/*
 * Sends JSON requests to OpenRouter and turns what comes back into parsed JSON or a classified
 * error, and builds and reads the bodies of transcription calls. A transcription passes through
 * three steps: `openrouter_transcription_body` makes the JSON, `openrouter_post` sends it with
 * retries, and `read_openrouter_transcript` takes the text out of the answer. The functions hold
 * no state between calls; the account is an argument, or is gathered afresh for each request by
 * the short overload. Gateway time-outs are kept apart from other 5xx answers both when deciding
 * on a retry and when choosing the final error.
 */
#include "domain/services/openrouter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "base/http_json.hpp"
#include "base/http_retry.hpp"
#include "base/log.hpp"
#include "base/service_settings.hpp"
#include "base/text.hpp"
#include "domain/transcription/transcribe_route.hpp"

// The builder fixes the real address with -D; this keeps a plain build working.
#ifndef QUILLAN_OPENROUTER_REFERER_DEFAULT
#define QUILLAN_OPENROUTER_REFERER_DEFAULT "https://quillan-deruz.com"
#endif

namespace quillan {

namespace {

constexpr std::array<std::string_view, 4> OPENROUTER_TRANSCRIPTION_MODELS = {
    "whisper-1", "gpt-4o-transcribe", "gpt-4o-mini-transcribe", "gpt-transcribe"};

// The order of the rows is part of the rule, since a type is tested against them from the top.
struct FormatRow {
    std::string_view contains;
    std::string_view format;
};

// The first row whose text the MIME type contains wins, so "mpeg" is "mp3" before "mp4" is
// looked at.
constexpr std::array<FormatRow, 7> AUDIO_FORMATS = {{
    {"wav", "wav"},
    {"mpeg", "mp3"},
    {"mp3", "mp3"},
    {"webm", "webm"},
    {"m4a", "m4a"},
    {"mp4", "mp4"},
    {"ogg", "ogg"},
}};

// The result is a view into `text`, so it must not outlive it. Cutting by code points keeps a
// multi-byte character from being split.
std::string_view first_code_points(std::string_view text, std::size_t count) {
    return text.substr(0, code_point_prefix_bytes(text, count));
}

// Takes `body` already serialised and moves it in; the one request built here serves every
// attempt.
HttpRequest build_request(const OpenRouterAccount& account, const OpenRouterRequest& request,
                          const std::string& url, std::string body) {
    HttpRequest http;
    http.method = "POST";
    http.url = url;
    http.headers = {
        {"Authorization", fmt::format("Bearer {}", account.key)},
        {"HTTP-Referer", account.referer},
        {"X-Title", std::string(OPENROUTER_APP_TITLE)},
        {"Content-Type", "application/json"},
    };
    http.body = std::move(body);
    http.timeout = request.timeout;
    http.max_body_bytes = HTTP_SERVICE_ANSWER_MAX_BYTES;
    return http;
}

// OpenRouter's own gateway and the one in front of it (524) gave up waiting for the model: the
// request may have been served, so it is never sent again.
bool is_gateway_timeout(long status) {
    return status == 504 || status == 524;
}

// With attempts left, a 500 or 503 is sent again, while a 504, a 524 or a 429 ends the loop at
// once.
bool is_worth_retrying(const HttpResponse& answer) {
    return is_server_error_status(answer.status) && !is_gateway_timeout(answer.status);
}

// Always returns a failure; the `Result<Json>` type lets `openrouter_post` return it directly. The
// log line carries the path and the start of the untrimmed body, not the request headers, which
// hold the key.
Result<Json> answer_error(std::string_view path, const HttpResponse& response) {
    log_fmt("[openrouter] {} → {}: {}", path, http_status_text(response.status),
            first_code_points(response.body, OPENROUTER_ERROR_BODY_MAX_CHARS));
    return fail(openrouter_status_error(response.status, response.body));
}

}  // namespace

std::string openrouter_referer() {
    return service_setting("OPENROUTER_REFERER", QUILLAN_OPENROUTER_REFERER_DEFAULT);
}

OpenRouterAccount OpenRouterAccount::from_build_settings() {
    return {.base_url = openrouter_base_url(),
            .key = openrouter_shared_key(),
            .referer = openrouter_referer()};
}

// The waits run 400, 800, 1600 ms for 1, 2 and 3 attempts made. `openrouter_post` does not call
// this: it gives the same base delay to the retry loop through its policy.
std::chrono::milliseconds openrouter_retry_delay(std::uint32_t attempts) {
    return retry_backoff(OPENROUTER_RETRY_BASE_DELAY, attempts);
}

Result<Json> openrouter_post(const HttpClient& client, const OpenRouterAccount& account,
                             const OpenRouterRequest& request, Sleeper& sleeper) {
    const std::string url = fmt::format("{}{}", account.base_url, request.path);
    // A body that cannot be serialised returns its error here, before anything is sent.
    const HttpRequest http = build_request(account, request, url, TRY(dump_compact(request.body)));
    const RetryPolicy policy{
        .max_attempts = request.max_attempts,
        .base_delay = OPENROUTER_RETRY_BASE_DELAY,
        .retry_answer = is_worth_retrying,
        .log_tag = "[openrouter]",
    };
    RetriedResponse sent = send_with_retries(client, http, policy, sleeper);
    // No answer arrived on the last attempt. The error is moved out of `sent`, so its response
    // must not be read after this.
    if (!sent.response) {
        return fail(unanswered_request_error(policy.log_tag, sent.attempts,
                                             std::move(sent.response).error()));
    }

    const HttpResponse& response = *sent.response;
    // Must come before `answer_error`, whose status table would report a 504 or 524 as an
    // unavailable service instead of a time-out.
    if (is_gateway_timeout(response.status)) {
        log_fmt("[openrouter] gateway timeout ({})", http_status_text(response.status));
        return fail(AppError::processing_timed_out());
    }
    if (is_success_status(response.status))
        return parse_http_json_body(url, response.body);
    return answer_error(request.path, response);
}

Result<Json> openrouter_post(const OpenRouterRequest& request) {
    return openrouter_post(shared_http_client(), OpenRouterAccount::from_build_settings(), request,
                           real_sleeper());
}

AppError openrouter_status_error(long status, std::string_view body) {
    // Trimmed before the cut, so leading blanks do not use up the 300 code points.
    const std::string reason(
        first_code_points(trim_unicode(body), OPENROUTER_ERROR_BODY_MAX_CHARS));
    switch (status) {
        case 401:
        case 403:
            return classified_error(
                Fault::BadApiKey, OPENROUTER_UNAVAILABLE_MESSAGE,
                fmt::format("the shared OpenRouter key was rejected ({}) — revoked or rotated, a "
                            "new build is needed: {}",
                            status, reason));
        case 402:
            return classified_error(
                Fault::QuotaExceeded, OPENROUTER_LIMIT_MESSAGE,
                fmt::format("the shared OpenRouter account is out of credits (402): {}", reason));
        case 404:
            return classified_error(
                Fault::ModelUnavailable, OPENROUTER_UNAVAILABLE_MESSAGE,
                fmt::format("OpenRouter does not serve the requested model (404): {}", reason));
        case 429:
            return classified_error(
                Fault::RateLimited, OPENROUTER_LIMIT_MESSAGE,
                fmt::format("OpenRouter is rate-limiting the shared account (429): {}", reason));
        // Also takes a 500 or 503 that is still failing after the last attempt.
        default:
            return classified_error(
                Fault::UpstreamUnavailable, OPENROUTER_UNAVAILABLE_MESSAGE,
                fmt::format("transcription service error ({}): {}", status, reason));
    }
}

std::string openrouter_model_id(std::string_view model) {
    if (model.find('/') != std::string_view::npos)
        return std::string(model);
    return fmt::format("openai/{}", model);
}

// The result may be a view of the caller's own text, so that text must stay alive while the result
// is used.
std::string_view openrouter_transcription_model(std::string_view ladder_model) {
    if (std::ranges::find(OPENROUTER_TRANSCRIPTION_MODELS, ladder_model) !=
        OPENROUTER_TRANSCRIPTION_MODELS.end())
        return ladder_model;
    return OPENROUTER_DEFAULT_TRANSCRIPTION_MODEL;
}

std::string_view openrouter_audio_format(std::string_view mime_type) {
    std::string lowered(mime_type);
    // Lowers ASCII letters only, independent of the locale; bytes of other characters pass
    // unchanged.
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    // "audio/webm;codecs=opus" gives "webm" and "audio/x-m4a" gives "m4a". The returned word views
    // a string literal, so it outlives `lowered`.
    for (const FormatRow& row : AUDIO_FORMATS) {
        if (lowered.find(row.contains) != std::string::npos)
            return row.format;
    }
    return "wav";
}

Json openrouter_transcription_body(const OpenRouterTranscriptionInput& input) {
    Json body = Json::object();
    // The name is matched first and prefixed second: "whisper-1" becomes "openai/whisper-1". A
    // name that already has the prefix is not in the list, so it falls back to the default and
    // goes out as "openai/gpt-4o-mini-transcribe".
    body["model"] = openrouter_model_id(openrouter_transcription_model(input.ladder_model));
    body["input_audio"] = {{"data", std::string(input.audio_b64)},
                           {"format", std::string(openrouter_audio_format(input.mime_type))}};
    if (input.prompt) {
        const std::string_view trimmed = trim_unicode(*input.prompt);
        if (!trimmed.empty())
            body["prompt"] = std::string(first_code_points(trimmed, OPENROUTER_PROMPT_MAX_CHARS));
    }
    // Unlike the prompt, the language is not trimmed: a blank but non-empty value would be sent.
    if (input.language && !input.language->empty())
        body["language"] = std::string(*input.language);
    return body;
}

Result<OpenRouterTranscript> read_openrouter_transcript(const Json& reply) {
    // Stays null when the reply is not an object, lacks `text` or holds another type there, so all
    // three end in the same failure. An empty string is accepted as a transcript.
    const Json* text = nullptr;
    if (reply.is_object()) {
        const auto found = reply.find("text");
        if (found != reply.end() && found->is_string())
            text = &*found;
    }
    if (text == nullptr)
        return fail(classified_error(Fault::UpstreamUnavailable, OPENROUTER_UNAVAILABLE_MESSAGE,
                                     "OpenRouter answered 200 with no `text` field"));
    OpenRouterTranscript transcript{.text = text->get<std::string>()};
    // A non-null `text` has already proved that the reply is an object, so it is not checked
    // again.
    const auto model = reply.find("model");
    if (model != reply.end() && model->is_string())
        transcript.model = model->get<std::string>();
    return transcript;
}

}  // namespace quillan
