/*
 * Repeats one request, asking the policy after each attempt whether the outcome deserves another,
 * and returns the last outcome with the attempt count. That count and a final error can then go to
 * unanswered_request_error, which gives time-outs their own error kind. Nothing is remembered
 * between calls; the only waiting between attempts goes through the caller's sleeper.
 */
#include "base/http_retry.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"

namespace quillan {

namespace {

bool worth_another_attempt(const RetryPolicy& policy, const Result<HttpResponse>& response) {
    // Calling an empty std::function throws, so both callbacks are tested before use.
    if (response)
        return policy.retry_answer && policy.retry_answer(*response);
    return policy.retry_failure ? policy.retry_failure(response.error())
                                : is_connection_failure(response.error());
}

void log_retry(const RetryPolicy& policy, const Result<HttpResponse>& response,
               std::uint32_t attempts, std::uint32_t max_attempts,
               std::chrono::milliseconds delay) {
    if (response) {
        log_fmt("{} attempt {}/{} got {}, retrying in {}ms", policy.log_tag, attempts, max_attempts,
                http_status_text(response->status), delay.count());
    } else {
        log_fmt("{} attempt {}/{} could not connect, retrying in {}ms: {}", policy.log_tag,
                attempts, max_attempts, delay.count(), error_chain_redacted(response.error()));
    }
}

}  // namespace

RetriedResponse send_with_retries(const HttpClient& client, const HttpRequest& request,
                                  const RetryPolicy& policy, Sleeper& sleeper) {
    const std::uint32_t max_attempts = std::max<std::uint32_t>(policy.max_attempts, 1);
    std::uint32_t attempts = 0;
    while (true) {
        ++attempts;
        Result<HttpResponse> response = client.send(request);
        // The count is tested first, so the policy is not consulted after the last permitted
        // attempt and no sleep follows it.
        if (attempts >= max_attempts || !worth_another_attempt(policy, response))
            return {std::move(response), attempts};
        // With a base of 400 ms, attempts 1, 2 and 3 are followed by waits of 400, 800 and 1600
        // ms.
        const auto delay = retry_backoff(policy.base_delay, attempts);
        log_retry(policy, response, attempts, max_attempts, delay);
        sleeper.sleep_for(delay);
    }
}

AppError unanswered_request_error(std::string_view log_tag, std::uint32_t attempts,
                                  AppError error) {
    if (!is_timeout_failure(error))
        return error;
    log_fmt("{} timed out after {} attempt(s): {}", log_tag, attempts, error_chain_redacted(error));
    return AppError::processing_timed_out();
}

bool is_server_error_status(long status) {
    return status >= 500 && status <= 599;
}

bool is_success_status(long status) {
    return status >= 200 && status <= 299;
}

}  // namespace quillan
