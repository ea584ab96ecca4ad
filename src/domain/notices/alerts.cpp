#include "domain/notices/alerts.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quillan {

namespace {

constexpr std::string_view PLATFORM = "linux";
constexpr std::string_view ELLIPSIS = "…";

constexpr std::string_view TEST_ALERT_ACCEPTED =
    "The relay accepted the test alert. Check ai-alerts to confirm it was forwarded — that half "
    "depends on AI_ALERTS_WEBHOOK being set on the relay.";
constexpr std::string_view TEST_ALERT_NO_ANSWER =
    "Quillan's server didn't respond within 15 seconds, so the test alert wasn't sent. Try again "
    "later.";
constexpr std::string_view TEST_ALERT_SIGNED_OUT =
    "You're signed out. Sign in again, then send the test alert.";
constexpr std::string_view TEST_ALERT_REFUSED =
    "Quillan's server refused the test alert (HTTP {}).";
constexpr std::string_view TEST_ALERT_UNREACHABLE =
    "Quillan's server can't be reached right now, so the test alert wasn't sent.";

// The token errors that mean "nobody is signed in usably": alerts are then dropped quietly.
bool means_no_session(const AppError& error) {
    using Kind = AppError::Kind;
    const Kind kind = error.kind();
    return kind == Kind::InvalidEmailDomain || kind == Kind::ReAuthRequired ||
           kind == Kind::SessionRejected;
}

AlertError unreachable(const AppError& error) {
    return {.kind = AlertErrorKind::Unreachable, .unreachable_text = error_chain_redacted(error)};
}

std::string test_alert_failure_sentence(const AlertError& error) {
    switch (error.kind) {
        case AlertErrorKind::NoSession:
            return std::string(TEST_ALERT_SIGNED_OUT);
        case AlertErrorKind::Http:
            return fmt::format(fmt::runtime(TEST_ALERT_REFUSED), error.status);
        case AlertErrorKind::Unreachable:
            break;
    }
    return std::string(TEST_ALERT_UNREACHABLE);
}

}  // namespace

bool is_alert_exempt(Fault fault) {
    switch (fault) {
        case Fault::AuthExpired:
        case Fault::NetworkOffline:
        case Fault::EmptyTranscription:
        case Fault::TranscriptionUnreliable:
        case Fault::NoApiKey:
            return true;
        default:
            return false;
    }
}

struct AlertQueue::State {
    std::deque<QueuedAlert> queue;
    // Keyed by fault code; an entry is only ever overwritten, so the map stays small.
    std::map<std::string, Clock::SteadyTime, std::less<>> last_sent;
    std::uint32_t suppressed = 0;
};

AlertQueue::AlertQueue(const Clock& clock)
    : clock_(&clock), state_(std::make_shared<Mutex<State>>()) {}

void AlertQueue::push(Fault fault, std::string_view detail) {
    if (is_alert_exempt(fault))
        return;
    auto state = state_->lock_unchecked();
    // A holder that failed inside may have left the queue half-changed: drop the alert.
    if (state_->is_poisoned())
        return;
    const std::string_view code = fault_code(fault);
    const Clock::SteadyTime now = clock_->steady_now();
    auto last = state->last_sent.find(code);
    if (last != state->last_sent.end()) {
        // A clock that went back counts as "too soon" rather than opening the throttle.
        if (now < last->second || std::chrono::duration_cast<std::chrono::seconds>(
                                      now - last->second) < ALERT_THROTTLE_SECS) {
            return;
        }
        last->second = now;
    } else {
        state->last_sent.emplace(std::string(code), now);
    }
    if (state->queue.size() >= ALERT_QUEUE_MAX) {
        state->queue.pop_front();
        ++state->suppressed;
    }
    state->queue.push_back({clean_alert_detail(detail), fault});
}

AlertBatch AlertQueue::take() {
    auto state = state_->lock_unchecked();
    if (state_->is_poisoned())
        return {};
    AlertBatch batch;
    batch.alerts.assign(std::make_move_iterator(state->queue.begin()),
                        std::make_move_iterator(state->queue.end()));
    state->queue.clear();
    batch.suppressed = std::exchange(state->suppressed, 0);
    return batch;
}

void AlertQueue::reset() {
    auto state = state_->lock_unchecked();
    *state = State{};
}

AlertQueue& alert_queue() {
    // Never destroyed: callers on other threads may still queue while the process ends.
    static AlertQueue* const queue = new AlertQueue();
    return *queue;
}

void queue_alert(Fault fault, std::string_view detail) {
    alert_queue().push(fault, detail);
}

void alert_fault(const AppError& error) {
    if (auto detail = error_detail(error))
        queue_alert(fault_of(error), *detail);
}

std::string clean_alert_detail(std::string_view detail) {
    // Cutting first keeps the work bounded for a huge detail; a line break is one code point
    // before and after the replacement, so the cut lands in the same place either way.
    const std::size_t kept = code_point_prefix_bytes(detail, ALERT_DETAIL_MAX_CHARS);
    std::string cleaned(detail.substr(0, kept));
    std::ranges::replace(cleaned, '\r', ' ');
    std::ranges::replace(cleaned, '\n', ' ');
    if (kept < detail.size())
        cleaned += ELLIPSIS;
    return cleaned;
}

std::string alert_batch_json(const AlertBatch& batch, std::string_view app_version) {
    Json alerts = Json::array();
    for (const auto& alert : batch.alerts) {
        Json entry = Json::object();
        entry["detail"] = alert.detail;
        entry["kind"] = fault_code(alert.fault);
        alerts.push_back(std::move(entry));
    }
    Json body = Json::object();
    body["alerts"] = std::move(alerts);
    body["appVersion"] = app_version;
    body["platform"] = PLATFORM;
    body["suppressed"] = batch.suppressed;
    // A detail quoting a file name need not be valid UTF-8; that must not cost the batch.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string AlertError::text() const {
    switch (kind) {
        case AlertErrorKind::NoSession:
            return "no usable session";
        case AlertErrorKind::Unreachable:
            return fmt::format("relay unreachable: {}", unreachable_text);
        case AlertErrorKind::Http:
            return fmt::format("relay answered {}", status);
    }
    return "no usable session";
}

std::optional<AlertError> send_alerts(const AlertTransport& transport, const AlertBatch& batch) {
    if (!transport.id_token)
        return AlertError{.kind = AlertErrorKind::NoSession};
    auto token = transport.id_token();
    if (!token) {
        if (means_no_session(token.error()))
            return AlertError{.kind = AlertErrorKind::NoSession};
        return unreachable(token.error());
    }

    HttpRequest request;
    request.method = "POST";
    request.url = transport.relay_base + std::string(ALERT_PATH);
    request.headers = {{"Authorization", fmt::format("Bearer {}", *token)},
                       {"Content-Type", "application/json"}};
    request.body = alert_batch_json(batch, transport.app_version);
    request.timeout = ALERT_POST_TIMEOUT;

    const HttpClient& client =
        transport.client != nullptr ? *transport.client : shared_http_client();
    auto response = client.send(request);
    if (!response)
        return unreachable(response.error());
    if (response->status >= 200 && response->status <= 299)
        return std::nullopt;
    return AlertError{.kind = AlertErrorKind::Http, .status = response->status};
}

void run_alert_cycle(AlertQueue& queue, const AlertTransport& transport) {
    const AlertBatch batch = queue.take();
    if (batch.alerts.empty() && batch.suppressed == 0)
        return;
    const auto error = send_alerts(transport, batch);
    // Without a session nobody is there to hear about it; the batch goes quietly.
    if (error && error->kind != AlertErrorKind::NoSession)
        log_fmt("[alerts] could not deliver {} alert(s): {}", batch.alerts.size(), error->text());
}

Result<std::string> send_test_alert_over(AsyncRuntime& runtime, AlertTransport transport,
                                         std::chrono::milliseconds deadline) {
    AlertBatch batch;
    batch.alerts.push_back({std::string(TEST_ALERT_DETAIL), Fault::Internal});

    // The attempt may outlive this call when the deadline passes, so it owns all it touches;
    // the runtime, not this call, waits for its end, so the process never ends under it (the
    // shared client's pool goes with the process).
    auto outcome = std::make_shared<std::promise<std::optional<AlertError>>>();
    auto answer = outcome->get_future();
    const Status started =
        runtime.spawn_thread([transport = std::move(transport), batch = std::move(batch), outcome] {
            try {
                outcome->set_value(send_alerts(transport, batch));
            } catch (...) {
                outcome->set_exception(std::current_exception());
            }
        });
    if (!started) {
        log_fmt("[alerts] test alert failed: could not start it: {}", started.error().text());
        return fail(AppError::other(std::string(TEST_ALERT_UNREACHABLE)));
    }

    if (answer.wait_for(deadline) != std::future_status::ready)
        return fail(AppError::other(std::string(TEST_ALERT_NO_ANSWER)));
    const auto error = answer.get();
    if (!error)
        return std::string(TEST_ALERT_ACCEPTED);
    log_fmt("[alerts] test alert failed: {}", error->text());
    return fail(AppError::other(test_alert_failure_sentence(*error)));
}

}  // namespace quillan
