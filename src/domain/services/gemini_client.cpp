/*
 * Sends a transcription request to Gemini and reduces whatever comes back to transcript text or a
 * classified AppError. The longer gemini_transcribe_request builds the request once and hands it
 * to send_with_retries with a policy that repeats server-error answers. A success status then
 * leads to parse_gemini_reply, another status to classify_gemini_failure, and no answer at all to
 * its own error. JSON is read through pointer helpers that give null for missing or mistyped
 * values, so an odd reply shape ends as an error result and not as an exception.
 */
#include "domain/services/gemini_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/http_json.hpp"
#include "base/http_retry.hpp"
#include "base/service_settings.hpp"
#include "base/text.hpp"

namespace quillan {
namespace {

// Applies to raw bodies quoted by gemini_error_message; a message found inside the JSON is
// returned at full length.
constexpr std::size_t REASON_MAX_CODE_POINTS = 300;

std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // UTF-8 bytes become where char is signed.
    std::ranges::transform(lowered, lowered.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Matches substrings, not words, and is case-sensitive: callers pass lowered text, so the needles
// must be lower case too.
bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
    return std::ranges::any_of(needles, [&](std::string_view n) { return contains(haystack, n); });
}

bool is_blank(std::string_view text) {
    return trim_unicode(text).empty();
}

// The pointer's string value, or none when it is missing or not a string.
// The value at a JSON pointer, or null when the answer's shape has nothing there (a member of a
// non-object, an index past an array's end).
const Json* value_at(const Json& value, const char* pointer) {
    try {
        const Json::json_pointer at(pointer);
        // The result points into `value`, so it is usable only while that document lives
        // unchanged.
        return value.contains(at) ? &value.at(at) : nullptr;
    } catch (const Json::exception&) {
        return nullptr;
    }
}

// A value of another type counts as missing: {"message": 5} gives null for "/message". The string
// is not copied.
const std::string* string_at(const Json& value, const char* pointer) {
    const Json* found = value_at(value, pointer);
    return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// An empty array is still returned, which lets parse_gemini_reply tell "candidates": [] from a
// reply without candidates.
const Json* array_at(const Json& value, const char* pointer) {
    const Json* found = value_at(value, pointer);
    return found != nullptr && found->is_array() ? found : nullptr;
}

// Error bodies are read leniently: any JSON the library accepts is good enough to find a
// message in, and a body that is not JSON is simply quoted instead.
std::optional<Json> parse_lenient(std::string_view body) {
    // The last argument turns parse exceptions off; a failed parse comes back as a discarded
    // value.
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

// Gemini's status table: only a server error may pass when asked again.
bool is_worth_retrying(const HttpResponse& answer) {
    // A 429 is therefore not repeated here and goes straight to classify_gemini_failure.
    return is_server_error_status(answer.status);
}

AppError unavailable(std::string detail) {
    return classified_error(Fault::UpstreamUnavailable, GEMINI_UNAVAILABLE_MESSAGE,
                            std::move(detail));
}

// " retryDelay={}" from the first detail that carries one, or empty.
std::string retry_suffix(std::string_view body) {
    const auto parsed = parse_lenient(body);
    if (!parsed)
        return {};
    const Json* details = array_at(*parsed, "/error/details");
    if (details == nullptr)
        return {};
    // Details without a string retryDelay are skipped. With a second detail holding "17s" the
    // result is " retryDelay=17s", its leading space letting it follow the status directly.
    for (const Json& detail : *details) {
        if (const std::string* delay = string_at(detail, "/retryDelay"))
            return fmt::format(" retryDelay={}", *delay);
    }
    return {};
}

}  // namespace

std::string gemini_base_url() {
    return service_address("QUILLAN_GEMINI_URL", DEFAULT_GEMINI_BASE_URL);
}

std::chrono::milliseconds gemini_retry_delay(std::uint32_t attempts) {
    return retry_backoff(RETRY_BASE_DELAY_MS, attempts);
}

// Percent-encodes the model so that it stays one path segment: "tuned/x 1" becomes
// "tuned%2Fx%201". The base address is used as given, so a trailing slash there would be doubled.
std::string gemini_generate_content_url(std::string_view base_url, std::string_view model) {
    std::string url(base_url);
    url += "/v1beta/models/";
    for (const char byte : model) {
        // Unsigned, so that std::isalnum gets a value it accepts and a byte above 127 prints as
        // two hex digits.
        const auto code = static_cast<unsigned char>(byte);
        if (std::isalnum(code) != 0 || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            url += byte;
        } else {
            url += fmt::format("%{:02X}", code);
        }
    }
    // Appended after the encoding, since this colon must stay literal while one in the model name
    // becomes %3A.
    url += ":generateContent";
    return url;
}

Result<std::string> gemini_transcribe_request(const HttpClient& client, std::string_view base_url,
                                              std::string_view api_key, std::string_view model,
                                              const Json& body, std::uint32_t max_attempts,
                                              Sleeper& sleeper) {
    // The key travels in a header, so the URL passed on to parse_http_json_body does not contain
    // it. If the body cannot be serialised, TRY returns that error before anything is sent.
    const HttpRequest request{
        .method = "POST",
        .url = gemini_generate_content_url(base_url, model),
        .headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", std::string(api_key)}},
        .body = TRY(dump_compact(body)),
        .max_body_bytes = HTTP_SERVICE_ANSWER_MAX_BYTES,
    };
    const RetryPolicy policy{
        .max_attempts = max_attempts,
        .base_delay = RETRY_BASE_DELAY_MS,
        .retry_answer = is_worth_retrying,
        .log_tag = "[transcribe] gemini",
    };
    RetriedResponse sent = send_with_retries(client, request, policy, sleeper);
    if (!sent.response) {
        return fail(unanswered_request_error(policy.log_tag, sent.attempts,
                                             std::move(sent.response).error()));
    }
    const HttpResponse& response = *sent.response;
    if (is_success_status(response.status)) {
        const Json reply = TRY(parse_http_json_body(request.url, response.body));
        return parse_gemini_reply(reply);
    }
    // Clamped before narrowing, because a plain cast would wrap: 65965 would turn into 429 and
    // read as a quota error.
    const auto code = static_cast<std::uint16_t>(
        std::clamp<long>(response.status, 0, std::numeric_limits<std::uint16_t>::max()));
    return fail(classify_gemini_failure(code, response.body, model));
}

Result<std::string> gemini_transcribe_request(std::string_view api_key, std::string_view model,
                                              const Json& body, std::uint32_t max_attempts) {
    // The temporary base address lives until the call returns, so passing it as a view is sound.
    return gemini_transcribe_request(shared_http_client(), gemini_base_url(), api_key, model, body,
                                     max_attempts, real_sleeper());
}

// Returns the text of the first candidate that has any non-blank text, untrimmed, and ignores
// later candidates. When none has, the reasons are tried in order: blocked prompt, abnormal
// finish, then empty transcription.
Result<std::string> parse_gemini_reply(const Json& reply) {
    const Json* candidates = array_at(reply, "/candidates");
    if (candidates == nullptr) {
        const std::string* message = string_at(reply, "/error/message");
        if (message == nullptr)
            return fail(
                unavailable("unexpected Gemini response structure (no candidates, no error)"));
        // The status was a success when this is reached through a request, so a rejected key can
        // be recognised only by the message's wording.
        if (contains_any(ascii_lower(*message), {"api key", "api_key"}))
            return fail(AppError::invalid_api_key());
        return fail(unavailable(fmt::format("Gemini error body: {}", *message)));
    }
    for (const Json& candidate : *candidates) {
        const Json* parts = array_at(candidate, "/content/parts");
        if (parts == nullptr)
            continue;
        std::string collected;
        for (const Json& part : *parts) {
            if (const std::string* text = string_at(part, "/text")) {
                // The separator waits until something has been collected, so the parts "", "a",
                // "b" give "a\nb" with no leading break.
                if (!collected.empty())
                    collected += '\n';
                collected += *text;
            }
        }
        if (!is_blank(collected))
            return collected;
    }
    if (const std::string* block = string_at(reply, "/promptFeedback/blockReason"))
        return fail(unavailable(fmt::format("Gemini blocked the response: {}", *block)));
    // Looks at the first candidate alone. A missing reason or "STOP" means no stated cause for the
    // silence, and falls through to the empty transcription error.
    if (const std::string* finish = string_at(reply, "/candidates/0/finishReason");
        finish != nullptr && *finish != "STOP") {
        return fail(
            unavailable(fmt::format("Gemini returned no text (finishReason: {})", *finish)));
    }
    return fail(AppError::gemini("empty_transcription"));
}

AppError classify_gemini_failure(std::uint16_t status, std::string_view body,
                                 std::string_view model) {
    // The order of the tests below decides overlapping cases. A 403 whose body mentions a quota is
    // a quota error, and a 400 mentioning an API key is a key error instead of Internal.
    const std::string lowered = ascii_lower(body);
    if (status == 429 || contains_any(lowered, {"resource_exhausted", "quota", "rate limit"})) {
        const bool per_minute = contains_any(lowered, {"perminute", "per minute"});
        const bool per_day = contains_any(lowered, {"perday", "per day"});
        // Only a body naming the minute limit without the day limit counts as a short wait. If
        // both or neither appear, the daily quota is reported.
        const bool rate_limited = per_minute && !per_day;
        return classified_error(
            rate_limited ? Fault::RateLimited : Fault::QuotaExceeded,
            rate_limited ? GEMINI_RATE_LIMITED_MESSAGE : GEMINI_DAILY_QUOTA_MESSAGE,
            fmt::format("Gemini quota/rate limit ({}){}: {}", status, retry_suffix(body),
                        gemini_error_message(body)));
    }
    if (status == 404 ||
        contains_any(lowered, {"model not found", "is not found", "not supported for the api",
                               "no longer available"})) {
        return classified_error(Fault::ModelUnavailable, model_unavailable_message(),
                                fmt::format("Gemini will not serve '{}' ({}){}: {}", model, status,
                                            example_suffix(model), gemini_error_message(body)));
    }
    // Precedes the 403 branch, so "permission_denied" together with "api key" is blamed on the key
    // and not on the model.
    if (contains_any(lowered, {"api key", "api_key"}) || status == 401)
        return AppError::invalid_api_key();
    if (status == 403) {
        if (contains_any(lowered, {"model", "permission_denied"})) {
            return classified_error(
                Fault::ModelUnavailable, model_unavailable_message(),
                fmt::format("Gemini denied access to '{}' for this key/project ({}){}: {}", model,
                            status, example_suffix(model), gemini_error_message(body)));
        }
        return AppError::invalid_api_key();
    }
    // Both faults carry the same user message but differ for notices::for_fault:
    // UpstreamUnavailable has a notice, Internal has none. A status clamped to 0 lands in
    // Internal.
    return classified_error(status < 500 ? Fault::Internal : Fault::UpstreamUnavailable,
                            GEMINI_UNAVAILABLE_MESSAGE,
                            fmt::format("Gemini HTTP {}: {}", status, gemini_error_message(body)));
}

std::string gemini_error_message(std::string_view body) {
    if (const auto parsed = parse_lenient(body)) {
        // A blank message is passed over, and the raw body is quoted instead, trimmed and cut.
        if (const std::string* message = string_at(*parsed, "/error/message");
            message != nullptr && !is_blank(*message)) {
            return *message;
        }
    }
    const std::string_view trimmed = trim_unicode(body);
    return std::string(trimmed.substr(0, code_point_prefix_bytes(trimmed, REASON_MAX_CODE_POINTS)));
}

// Empty when the refused model is itself the suggested one, so the detail does not recommend what
// has just failed.
std::string example_suffix(std::string_view model) {
    if (model == GEMINI_SUGGESTED_MODEL)
        return {};
    return fmt::format(" (e.g. {})", GEMINI_SUGGESTED_MODEL);
}

std::string_view model_unavailable_message() {
    return "The transcription model selected in Settings is not available. Open Settings and "
           "choose another one.";
}

}  // namespace quillan
