// Operator alerts: failures the relay's operators should hear about (a model falling back, the
// service answering with errors, a storage or internal fault). Kept in memory only, throttled
// per fault kind, and posted to the relay in batches by a background task. Best effort: a batch
// that cannot be delivered is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"
#include "base/clock.hpp"
#include "base/http_client.hpp"
#include "base/strict_json.hpp"
#include "records/state.hpp"

namespace quillan {

inline constexpr std::chrono::seconds ALERT_THROTTLE_SECS{300};
inline constexpr std::size_t ALERT_QUEUE_MAX = 50;
inline constexpr std::size_t ALERT_DETAIL_MAX_CHARS = 400;
inline constexpr std::chrono::seconds ALERT_SEND_INTERVAL{30};
inline constexpr std::chrono::seconds ALERT_POST_TIMEOUT{10};
inline constexpr std::chrono::seconds TEST_ALERT_TIMEOUT{15};
inline constexpr std::string_view ALERT_PATH = "/v1/alert";

// Never alerted: auth_expired, network_offline, empty_transcription, transcription_unreliable,
// no_api_key.
[[nodiscard]] bool is_alert_exempt(Fault fault);

struct QueuedAlert {
    std::string detail;  // line breaks replaced by blanks, at most 400 code points plus "…"
    Fault fault = Fault::Internal;

    bool operator==(const QueuedAlert&) const = default;
};

struct AlertBatch {
    std::vector<QueuedAlert> alerts;  // oldest first
    std::uint32_t suppressed = 0;     // pushed out of a full queue since the last take
};

// The queue, its throttle and the suppressed count. One process-wide instance serves the
// program (`alert_queue`); tests make their own with a hand-moved clock, which must outlive the
// queue.
class AlertQueue {
  public:
    explicit AlertQueue(const Clock& clock = real_clock());

    // Keeps the alert unless its fault is exempt or an alert of the same fault code was
    // accepted less than 300 whole seconds ago (or the clock went back). A full queue drops its
    // oldest entry and counts it as suppressed. Never fails; no I/O.
    void push(Fault fault, std::string_view detail);

    // Takes the whole queue and the suppressed count, leaving both empty.
    [[nodiscard]] AlertBatch take();

    // Forgets everything: the queue, the count and the throttle times. For tests, which share
    // the process-wide queue and would otherwise be throttled by each other's alerts.
    void reset();

  private:
    struct State;
    const Clock* clock_;
    std::shared_ptr<Mutex<State>> state_;
};

// The process-wide queue.
[[nodiscard]] AlertQueue& alert_queue();

// `alert_queue().push(fault, detail)`.
void queue_alert(Fault fault, std::string_view detail);

// When `error_detail(error)` gives a detail: `queue_alert(fault_of(error), detail)`.
void alert_fault(const AppError& error);

// The detail as it is queued: CR and LF each become one blank; past 400 code points cut to 400
// and "…" appended.
[[nodiscard]] std::string clean_alert_detail(std::string_view detail);

// The request body: compact, keys in alphabetical order: {"alerts": [{"detail", "kind"}...],
// "appVersion", "platform", "suppressed"}.
[[nodiscard]] std::string alert_batch_json(const AlertBatch& batch, std::string_view app_version);

enum class AlertErrorKind : std::uint8_t { NoSession, Unreachable, Http };

struct AlertError {
    AlertErrorKind kind = AlertErrorKind::NoSession;
    std::string unreachable_text;  // Unreachable: the redacted error text
    long status = 0;               // Http: the status number

    // "no usable session", "relay unreachable: {}", "relay answered {}".
    [[nodiscard]] std::string text() const;
};

// What `send_alerts` needs from outside: the identity token and the HTTP client.
struct AlertTransport {
    std::function<Result<std::string>()> id_token;
    const HttpClient* client = nullptr;  // null: the shared client
    std::string relay_base;              // without a trailing slash
    std::string app_version;
};

// One delivery attempt of one batch: the token (InvalidEmailDomain, ReAuthRequired or
// SessionRejected → NoSession with no request; any other failure → Unreachable), then one POST
// of "{base}/v1/alert" with the bearer and a 10 s limit. 2xx is success; no answer is
// Unreachable; any other status Http. The answer's body is never read.
[[nodiscard]] std::optional<AlertError> send_alerts(const AlertTransport& transport,
                                                    const AlertBatch& batch);

// One sending cycle: takes the queue; when there is anything, sends it and logs
// "[alerts] could not deliver {n} alert(s): {error}" for Unreachable and Http. The batch is
// dropped whatever happens.
void run_alert_cycle(AlertQueue& queue, const AlertTransport& transport);

// The test alert's one queued report: fault internal, this detail, nothing suppressed.
inline constexpr std::string_view TEST_ALERT_DETAIL =
    "test alert requested from Settings — no failure occurred";

// One test alert over `transport`, past the queue (which it neither reads nor changes), waiting
// at most `deadline` for the token and the POST together. The delivered sentence, or `Other`
// with the failure sentence; an `AlertError` is logged as "[alerts] test alert failed: {}"
// first, a passed deadline is not logged. The attempt runs on a thread of `runtime`'s own: it
// may outlive the call, never the runtime, which waits for it when it stops. It holds copies of
// the transport and the batch, so what the transport uses (its `client`, the state its token
// reads) must outlive `runtime`; the shared client does.
[[nodiscard]] Result<std::string> send_test_alert_over(AsyncRuntime& runtime,
                                                       AlertTransport transport,
                                                       std::chrono::milliseconds deadline);

}  // namespace quillan
