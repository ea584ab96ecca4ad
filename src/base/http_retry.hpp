// One request to an outside service sent until it gets an answer worth keeping: the attempt loop
// every service client shares (relay, Gemini, OpenRouter, and whatever goes through their
// routes). The client decides which answers and failures are worth another attempt and what the
// final one means; the loop owns the count, the back-off, the waits and their log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/app_error.hpp"
#include "base/clock.hpp"
#include "base/http_client.hpp"

namespace quillan {

struct RetryPolicy {
    // Attempts at most, the first included; 0 counts as 1.
    std::uint32_t max_attempts = 1;
    // The wait after the first attempt; each later one doubles it (`retry_backoff`).
    std::chrono::milliseconds base_delay{400};
    // Whether an answer is worth another attempt while attempts remain: the client's own status
    // table. Empty: no answer is.
    std::function<bool(const HttpResponse&)> retry_answer;
    // Whether a request that got no answer is worth another attempt while attempts remain.
    // Empty: only a server that could not be reached at all (`is_connection_failure`), never a
    // time-out, after which the request may have reached the service.
    std::function<bool(const AppError&)> retry_failure;
    // What the lines of this request are logged under: "[proxy]", "[openrouter]", ...
    std::string_view log_tag;
};

// What the attempts of one request came to.
struct RetriedResponse {
    // The answer to the last attempt, whatever its status, or why it got none.
    Result<HttpResponse> response;
    // Attempts made, at least 1.
    std::uint32_t attempts = 0;
};

// Sends `request` through `client` until an attempt's outcome is not worth another one or the
// attempts run out, waiting `retry_backoff(base_delay, attempts made)` on `sleeper` before each
// further attempt. The request, body included, is built once by the caller and sent as it is by
// every attempt. Each retry is logged: "{tag} attempt {n}/{max} could not connect, retrying in
// {ms}ms: {error}" or "{tag} attempt {n}/{max} got {status text}, retrying in {ms}ms"; the
// error is the redacted chain (no URL query), never a request header. Blocking: worker threads
// only.
[[nodiscard]] RetriedResponse send_with_retries(const HttpClient& client,
                                                const HttpRequest& request,
                                                const RetryPolicy& policy, Sleeper& sleeper);

// The error of a request whose last attempt got no answer: a time-out is `ProcessingTimedOut`,
// logged as "{tag} timed out after {attempts} attempt(s): {error}"; any other failure comes back
// unchanged and unlogged.
[[nodiscard]] AppError unanswered_request_error(std::string_view log_tag, std::uint32_t attempts,
                                                AppError error);

// True for a status from 500 to 599.
[[nodiscard]] bool is_server_error_status(long status);

// True for a status from 200 to 299.
[[nodiscard]] bool is_success_status(long status);

}  // namespace quillan
