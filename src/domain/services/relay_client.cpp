/*
 * Posts one JSON body with the user's token and sorts the outcome into parsed JSON or a classified
 * error. `relay_post` builds the request once, hands it to the retry loop, then tests the final
 * status in a fixed order: 401/403, 429, 504, success, everything else. Where an error is worded
 * from a failed answer's body, that body first passes through `without_token`, so the helpers that
 * log and build details work on the cleaned copy. Those helpers pick the kind of error by
 * searching the whole body for marker words, and take the readable reason from
 * `relay_error_reason`.
 */
#include "domain/services/relay_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/http_json.hpp"
#include "base/http_retry.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "domain/transcription/transcribe_route.hpp"

namespace quillan {

namespace {

constexpr std::string_view NO_REASON = "no reason given";
constexpr std::string_view ELLIPSIS = "…";
constexpr std::string_view REDACTED_TOKEN = "<redacted>";

// Words of the relay's own sign-in checks, compared case-sensitively: a 401/403 without any of
// them came from somewhere else (a proxy, a firewall) and is an outage, not an expired session.
constexpr std::array<std::string_view, 4> SIGN_IN_KEYWORDS = {"Authorization", "Google ID token",
                                                              "Email domain", "Token verification"};

struct SignInReasonRow {
    std::array<std::string_view, 2> any_of;  // lower-case; an empty entry matches nothing
    std::string_view reason;
};

// The first row whose words the lower-cased body contains wins, so a failed token verification
// that also mentions the audience is reported as a verification failure.
constexpr std::array<SignInReasonRow, 4> SIGN_IN_REASONS = {{
    {{"email domain", ""}, "this account is not allowed to use Quillan"},
    {{"google id token", "token verification"}, "your sign-in could not be verified"},
    {{"audience", ""}, "this build's sign-in configuration was rejected"},
    {{"authorization", ""}, "the request arrived without a sign-in"},
}};
constexpr std::string_view SIGN_IN_REASON_OTHER = "the server did not accept this session";

// Searched for case-sensitively in the whole body of a 429. It decides between `QuotaExceeded` and
// `RateLimited`; the user's sentence is the same for both.
constexpr std::string_view DAILY_LIMIT_MARK = "Daily request limit";
constexpr std::string_view UPSTREAM_SILENT_MARK = "did not respond";

// The check for an empty word matters because `find` reports an empty word at position 0 of any
// text, which would make an unused table entry match everything.
bool contains(std::string_view text, std::string_view word) {
    return !word.empty() && text.find(word) != std::string_view::npos;
}

// Works byte by byte and changes only A to Z, so the bytes of multi-byte UTF-8 characters pass
// through intact and the locale has no say.
std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return lowered;
}

// A relay that echoes the request's token in its error body must not carry it into the log or
// an error detail.
std::string without_token(std::string_view body, std::string_view id_token) {
    std::string cleaned(body);
    // An empty token would be "found" at every position, and the loop below would go on inserting
    // placeholders without end.
    if (id_token.empty())
        return cleaned;
    // The search resumes after the inserted placeholder, so a token that happens to be part of it
    // cannot match again. With token "red" in "a red b", the hit is at 2 and the next search
    // starts at 2 + 10 = 12.
    for (std::size_t at = cleaned.find(id_token); at != std::string::npos;
         at = cleaned.find(id_token, at + REDACTED_TOKEN.size()))
        cleaned.replace(at, id_token.size(), REDACTED_TOKEN);
    return cleaned;
}

HttpRequest build_request(std::string_view url, std::string_view id_token, std::string body,
                          std::optional<std::chrono::milliseconds> timeout) {
    HttpRequest http;
    http.method = "POST";
    http.url = std::string(url);
    http.headers = {
        {"Authorization", fmt::format("Bearer {}", id_token)},
        {"Content-Type", "application/json"},
    };
    http.body = std::move(body);
    http.timeout = timeout;
    http.max_body_bytes = HTTP_SERVICE_ANSWER_MAX_BYTES;
    return http;
}

// Decides first whether the relay itself refused the sign-in, then which sentence fits. A 403 page
// saying "Access denied" holds no keyword and becomes `AuthRejected` with the unavailable message;
// "Token verification failed: wrong audience" passes and gives "your sign-in could not be
// verified".
AppError sign_in_error(long status, std::string_view body) {
    const std::string reason = relay_error_reason(body);
    if (std::ranges::none_of(SIGN_IN_KEYWORDS,
                             [&](std::string_view word) { return contains(body, word); }))
        return classified_error(Fault::AuthRejected, RELAY_UNAVAILABLE_MESSAGE,
                                fmt::format("upstream rejected the request ({}): {}",
                                            http_status_text(status), reason));

    log_fmt("[proxy] auth rejected by relay: {}", reason);
    // The table's words are lower-case, so the body has to be lowered before the rows are
    // compared; the keyword test above needs the original case.
    const std::string lowered = ascii_lower(body);
    for (const SignInReasonRow& row : SIGN_IN_REASONS) {
        if (std::ranges::any_of(row.any_of,
                                [&](std::string_view word) { return contains(lowered, word); }))
            return AppError::session_rejected(std::string(row.reason));
    }
    return AppError::session_rejected(std::string(SIGN_IN_REASON_OTHER));
}

AppError daily_limit_error(std::string_view body) {
    const bool daily_cap = contains(body, DAILY_LIMIT_MARK);
    return classified_error(
        daily_cap ? Fault::QuotaExceeded : Fault::RateLimited, RELAY_LIMIT_MESSAGE,
        fmt::format("429 {}: {}", daily_cap ? "per-user daily cap" : "upstream rate limit / quota",
                    relay_error_reason(body)));
}

// A gateway time-out means the upstream service got the request and may still be working on it.
bool is_worth_retrying(const HttpResponse& answer) {
    return is_server_error_status(answer.status) && answer.status != 504;
}

// Any answer that is neither a success nor one of the statuses with a rule of its own.
AppError answer_error(long status, std::string_view body) {
    const std::string reason = relay_error_reason(body);
    // A 502 is retried whatever its body says, so this mark is looked at only in the last answer.
    // The same words under another status, such as 500, stay an upstream failure.
    if (status == 502 && contains(body, UPSTREAM_SILENT_MARK)) {
        log_fmt("[proxy] upstream timed out ({}): {}", http_status_text(status), reason);
        return AppError::processing_timed_out();
    }
    return classified_error(
        Fault::UpstreamUnavailable, RELAY_UNAVAILABLE_MESSAGE,
        fmt::format("transcription service error ({}): {}", http_status_text(status), reason));
}

}  // namespace

// With the 400 ms base, the waits after attempts 1, 2 and 3 are 400, 800 and 1600 ms.
std::chrono::milliseconds relay_retry_delay(std::uint32_t attempts) {
    return retry_backoff(RELAY_RETRY_BASE_DELAY, attempts);
}

std::string relay_url(std::string_view path) {
    return fmt::format("{}{}", relay_base_url(), path);
}

Result<Json> relay_post(const HttpClient& client, std::string_view url, std::string_view id_token,
                        const Json& body, std::uint32_t max_attempts, Sleeper& sleeper,
                        std::optional<std::chrono::milliseconds> timeout) {
    // A body that cannot be serialised ends the call here, before anything is sent.
    const HttpRequest request = build_request(url, id_token, TRY(dump_compact(body)), timeout);
    const RetryPolicy policy{
        .max_attempts = max_attempts,
        .base_delay = RELAY_RETRY_BASE_DELAY,
        .retry_answer = is_worth_retrying,
        .log_tag = "[proxy]",
    };
    RetriedResponse sent = send_with_retries(client, request, policy, sleeper);
    // Reached only when no answer arrived. A 5xx that outlasts the retries is still a response and
    // is sorted by status further down.
    if (!sent.response) {
        AppError error = std::move(sent.response).error();
        // Logging comes before the move into `unanswered_request_error`, after which `error` could
        // no longer be relied on.
        if (!is_timeout_failure(error)) {
            log_fmt("[proxy] request failed after {} attempt(s): {}", sent.attempts,
                    error_chain_redacted(error));
        }
        return fail(unanswered_request_error(policy.log_tag, sent.attempts, std::move(error)));
    }

    const HttpResponse& response = *sent.response;
    const long status = response.status;
    // The cleaned copy is a temporary that lives until the end of the full statement, long enough
    // for the views taken of it; the error built from it owns its strings.
    if (status == 401 || status == 403)
        return fail(sign_in_error(status, without_token(response.body, id_token)));
    if (status == 429)
        return fail(daily_limit_error(without_token(response.body, id_token)));
    if (status == 504) {
        log_fmt("[proxy] upstream gateway timeout ({})", http_status_text(status));
        return fail(AppError::processing_timed_out());
    }
    if (is_success_status(status))
        return parse_http_json_body(url, response.body);
    return fail(answer_error(status, without_token(response.body, id_token)));
}

// Passes no timeout, so the shared client's own limit applies to each attempt.
Result<Json> relay_post(std::string_view url, std::string_view id_token, const Json& body,
                        std::uint32_t max_attempts) {
    return relay_post(shared_http_client(), url, id_token, body, max_attempts, real_sleeper());
}

// A reply that is an array or a bare string fails just like an object without the field. An empty
// `text` is still a string and counts as success.
Result<std::string> relay_reply_text(const Json& reply) {
    if (reply.is_object()) {
        const auto found = reply.find("text");
        if (found != reply.end() && found->is_string())
            return found->get<std::string>();
    }
    return fail(classified_error(Fault::UpstreamUnavailable, RELAY_UNAVAILABLE_MESSAGE,
                                 "the service answered 200 with no `text` field"));
}

std::string relay_error_reason(std::string_view body) {
    std::string_view reason = body;
    // Declared outside the block because `reason` may point into it until the function returns.
    std::string from_json;
    if (auto parsed = parse_strict_json(body); parsed && parsed->is_object()) {
        const auto error = parsed->find("error");
        if (error != parsed->end() && error->is_string()) {
            from_json = error->get<std::string>();
            reason = from_json;
        }
    }
    reason = trim_unicode(reason);
    if (reason.empty())
        return std::string(NO_REASON);
    // Counts code points but yields bytes, so the cut never splits a character. A reason of 200
    // ASCII letters keeps 160 and ends up 161 code points long with the ellipsis.
    const std::size_t kept = code_point_prefix_bytes(reason, RELAY_REASON_MAX_CHARS);
    if (kept == reason.size())
        return std::string(reason);
    return fmt::format("{}{}", trim_unicode_end(reason.substr(0, kept)), ELLIPSIS);
}

// Absent options are left out rather than sent as null, while a present but empty one is sent as
// an empty string. The views are copied, so the result may outlive `input`.
Json relay_transcription_body(const RelayTranscriptionInput& input) {
    Json body = Json::object();
    body["audio_b64"] = std::string(input.audio_b64);
    body["mime_type"] = std::string(input.mime_type);
    body["model"] = std::string(input.model);
    if (input.prompt)
        body["prompt"] = std::string(*input.prompt);
    if (input.language)
        body["language"] = std::string(*input.language);
    return body;
}

}  // namespace quillan
