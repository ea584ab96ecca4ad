/*
 * Follows an alert along its whole path: AlertQueue filters, throttles and caps the faults pushed
 * into it, take() hands over a batch, alert_batch_json turns that into the request body and
 * send_alerts posts it with a bearer token. Queue tests move a FakeClock instead of waiting, and
 * sending tests talk to a FakeService or to a port that refuses connections. Later tests use the
 * process-wide alert_queue(): they reset it first and give each alert they queue a fault kind of
 * its own, because its throttle carries over from test to test. The last tests hold an attempt
 * back to see what happens at its deadline.
 */
#include "domain/notices/alerts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/settings_windows/alerts.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// An upper limit for things that happen on other threads, wide enough for a slow machine; a
// future's wait ends as soon as its result is there.
constexpr auto PATIENCE = 10s;
constexpr std::string_view TOKEN = "id-token-123";

// `times` counts units and not bytes: repeat("€", 400) is 400 code points in 1200 bytes, a
// difference the cutting cases depend on.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += unit;
    return text;
}

// Keeps the order of the batch, so comparing the result checks order as well as content.
std::vector<std::string> details_of(const AlertBatch& batch) {
    std::vector<std::string> details;
    for (const auto& alert : batch.alerts)
        details.push_back(alert.detail);
    return details;
}

struct ExemptCase {
    Fault fault;
    bool exempt;
};

TEST(AlertQueue, ExemptFaultsAreNeverQueuedAndEveryOtherFaultIs) {
    const std::vector<ExemptCase> cases{
        {Fault::AuthExpired, true},
        {Fault::AuthRejected, false},
        {Fault::QuotaExceeded, false},
        {Fault::RateLimited, false},
        {Fault::ModelUnavailable, false},
        {Fault::UpstreamUnavailable, false},
        {Fault::UpstreamTimeout, false},
        {Fault::NetworkOffline, true},
        {Fault::EmptyTranscription, true},
        {Fault::TranscriptionUnreliable, true},
        {Fault::BadApiKey, false},
        {Fault::NoApiKey, true},
        {Fault::PasteBlocked, false},
        {Fault::TargetGone, false},
        {Fault::ClipboardFailed, false},
        {Fault::Diarization, false},
        {Fault::Prompt, false},
        {Fault::Storage, false},
        {Fault::Internal, false},
    };
    // Ties the table to FAULT_COUNT: when that count grows and no row is added, the test stops
    // here instead of passing over the new fault.
    ASSERT_EQ(cases.size(), static_cast<std::size_t>(FAULT_COUNT));
    for (const auto& c : cases) {
        const std::string code(fault_code(c.fault));
        EXPECT_EQ(is_alert_exempt(c.fault), c.exempt) << code;
        // Each fault gets a fresh clock and queue, so no result depends on what an earlier row
        // left behind.
        test::FakeClock clock;
        AlertQueue queue(clock);
        queue.push(c.fault, "boom");
        const AlertBatch batch = queue.take();
        // The predicate was checked above; this checks that push really acts on it, against the
        // same column.
        if (c.exempt) {
            EXPECT_TRUE(batch.alerts.empty()) << code;
        } else {
            EXPECT_EQ(batch.alerts, (std::vector<QueuedAlert>{{"boom", c.fault}})) << code;
        }
    }
}

// Only an accepted alert starts the throttle. If the drops at 299 and 299.999 seconds restarted
// it, the push at 300 would be lost too. The push at 599 is dropped because just 299 seconds have
// passed since the one accepted at 300.
TEST(AlertQueue, SameFaultIsThrottledForThreeHundredWholeSecondsFromTheAcceptedOne) {
    test::FakeClock clock;
    AlertQueue queue(clock);
    queue.push(Fault::Storage, "accepted at 0");
    clock.set_elapsed(299s);
    queue.push(Fault::Storage, "dropped at 299");
    // 299.999 seconds count as 299 whole ones; rounding up would let this alert through.
    clock.set_elapsed(299'999ms);
    queue.push(Fault::Storage, "dropped just short of 300");
    clock.set_elapsed(300s);
    queue.push(Fault::Storage, "accepted at 300");
    clock.set_elapsed(599s);
    queue.push(Fault::Storage, "dropped 299 after the second");

    const AlertBatch batch = queue.take();
    EXPECT_EQ(details_of(batch), (std::vector<std::string>{"accepted at 0", "accepted at 300"}));
    // Throttled alerts are dropped, not counted.
    EXPECT_EQ(batch.suppressed, 0u);
}

// A time before the accepted alert must count as too early, however far back it lies. At -400
// seconds an absolute difference would be 400, and an unsigned subtraction would wrap to a huge
// number; either would open the throttle wrongly.
TEST(AlertQueue, AClockThatGoesBackKeepsTheThrottleClosed) {
    test::FakeClock clock;
    AlertQueue queue(clock);
    queue.push(Fault::Internal, "first");
    clock.set_elapsed(-1s);
    queue.push(Fault::Internal, "clock went back");
    clock.set_elapsed(-400s);
    queue.push(Fault::Internal, "clock went far back");
    clock.set_elapsed(300s);
    queue.push(Fault::Internal, "300 after the first");
    EXPECT_EQ(details_of(queue.take()), (std::vector<std::string>{"first", "300 after the first"}));
}

TEST(AlertQueue, ThrottleIsPerFaultCodeAndOutlivesTheTake) {
    test::FakeClock clock;
    AlertQueue queue(clock);
    // Three faults at the same clock time: a throttle shared between them would accept only the
    // first.
    queue.push(Fault::Storage, "storage");
    queue.push(Fault::Internal, "internal");
    queue.push(Fault::ClipboardFailed, "clipboard");
    EXPECT_EQ(queue.take().alerts.size(), 3u);

    // The throttle started when the alerts were accepted; taking them does not reopen it.
    clock.advance(10s);
    queue.push(Fault::Storage, "storage again");
    queue.push(Fault::ClipboardFailed, "clipboard again");
    EXPECT_TRUE(queue.take().alerts.empty());
}

// 53 pushes into 50 places drop the alerts "0", "1" and "2", so the batch runs from "3" to "52"
// and the count is 3.
TEST(AlertQueue, FullQueueDropsTheOldestAndCountsItUntilTheNextTake) {
    test::FakeClock clock;
    AlertQueue queue(clock);
    // There are fewer alerted fault kinds than queue slots: the clock opens the throttle.
    for (int i = 0; i < 53; ++i) {
        queue.push(Fault::Storage, std::to_string(i));
        clock.advance(ALERT_THROTTLE_SECS);
    }
    const AlertBatch batch = queue.take();
    ASSERT_EQ(batch.alerts.size(), ALERT_QUEUE_MAX);
    EXPECT_EQ(batch.alerts.front().detail, "3");
    EXPECT_EQ(batch.alerts.back().detail, "52");
    EXPECT_EQ(batch.suppressed, 3u);

    // The count belongs to a single batch: a second take straight after finds both the list and
    // the counter back at nothing.
    const AlertBatch after = queue.take();
    EXPECT_TRUE(after.alerts.empty());
    EXPECT_EQ(after.suppressed, 0u);
}

TEST(AlertQueue, FiftyOneAlertsSuppressOne) {
    test::FakeClock clock;
    AlertQueue queue(clock);
    // The <= makes 51 pushes, one more than fits. The size is compared with a literal 50 below, so
    // a changed ALERT_QUEUE_MAX shows up here.
    for (int i = 0; i <= 50; ++i) {
        queue.push(Fault::Internal, std::to_string(i));
        clock.advance(ALERT_THROTTLE_SECS);
    }
    const AlertBatch batch = queue.take();
    ASSERT_EQ(batch.alerts.size(), 50u);
    EXPECT_EQ(batch.alerts.front().detail, "1");
    EXPECT_EQ(batch.suppressed, 1u);
}

TEST(AlertQueue, QueuedDetailIsCleaned) {
    test::FakeClock clock;
    AlertQueue queue(clock);
    // Carriage return and line feed each turn into a blank of their own, hence the two blanks
    // expected. Pushing and taking shows that the queue applies the cleaning itself.
    queue.push(Fault::Prompt, "line one\r\nline two");
    EXPECT_EQ(details_of(queue.take()), (std::vector<std::string>{"line one  line two"}));
}

struct DetailCase {
    std::string name;
    std::string detail;
    std::string cleaned;
};

// The limit is 400 code points and the ellipsis comes on top of them. 399 x, é and z make 401: é
// is the 400th and stays, z gives way to the ellipsis. 400 é take 800 bytes yet stay whole, which
// a byte count would get wrong. 399 x with a CR and LF also make 401: the CR stays as the 400th,
// now a blank, and the LF is cut.
TEST(AlertDetail, LineBreaksBecomeBlanksAndLongTextIsCutOnACodePoint) {
    const std::string x399 = repeat("x", 399);
    const std::string x400 = repeat("x", 400);
    const std::vector<DetailCase> cases{
        {"crlf is two blanks", "a\r\nb", "a  b"},
        {"lone cr and lf", "\n\rc\n", "  c "},
        {"empty", "", ""},
        {"exactly 400 kept whole", x400, x400},
        {"401 cut to 400 plus ellipsis", x400 + "y", x400 + "…"},
        {"two-byte code point kept whole at the cut", x399 + "é" + "z", x399 + "é…"},
        {"400 two-byte code points are not cut", repeat("é", 400), repeat("é", 400)},
        {"three-byte code points counted, not bytes", repeat("€", 401), repeat("€", 400) + "…"},
        {"four-byte code points", repeat("😀", 402), repeat("😀", 400) + "…"},
        {"line break inside the kept part", x399 + "\r\n", x399 + " …"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_alert_detail(c.detail), c.cleaned) << c.name;
}

TEST(AlertBatchJson, CompactAlphabeticalKeysInQueueOrder) {
    const AlertBatch batch{
        {{"disk full", Fault::Storage}, {"ünïcode \"quoted\" \\ slash", Fault::ModelUnavailable}},
        3};
    EXPECT_EQ(alert_batch_json(batch, "1.2.3"),
              R"({"alerts":[{"detail":"disk full","kind":"storage"},)"
              R"({"detail":"ünïcode \"quoted\" \\ slash","kind":"model_unavailable"}],)"
              R"("appVersion":"1.2.3","platform":"linux","suppressed":3})");
}

TEST(AlertBatchJson, EmptyBatchStillCarriesEveryKey) {
    EXPECT_EQ(alert_batch_json({}, "0.9.0"),
              R"({"alerts":[],"appVersion":"0.9.0","platform":"linux","suppressed":0})");
}

TEST(AlertBatchJson, InvalidUtf8InADetailIsReplacedNotFatal) {
    // The byte FF occurs nowhere in valid UTF-8, and a strict dump by the JSON library would throw
    // on it. The blank after \xff matters: a hex escape swallows every hex digit that follows, and
    // b is one.
    const AlertBatch batch{{{"bad \xff byte", Fault::Internal}}, 0};
    // The replacement character U+FFFD stands in an ordinary literal between two raw ones, because
    // raw literals do not process escapes.
    EXPECT_EQ(alert_batch_json(batch, "1"),
              R"({"alerts":[{"detail":"bad )"
              "\xEF\xBF\xBD"
              R"( byte","kind":"internal"}],"appVersion":"1","platform":"linux","suppressed":0})");
}

TEST(AlertErrorText, NamesTheCause) {
    EXPECT_EQ(AlertError{.kind = AlertErrorKind::NoSession}.text(), "no usable session");
    // The extra parentheses here and below are needed: the preprocessor would otherwise split the
    // macro's arguments at the comma inside the braces.
    EXPECT_EQ((AlertError{.kind = AlertErrorKind::Unreachable, .unreachable_text = "gone"}.text()),
              "relay unreachable: gone");
    EXPECT_EQ((AlertError{.kind = AlertErrorKind::Http, .status = 502}.text()),
              "relay answered 502");
}

// The closure keeps the ready-made Result and returns a copy at each call. Passing fail(...) as
// `token` therefore plays a failed token lookup without any session.
AlertTransport transport_to(std::string base, Result<std::string> token = std::string(TOKEN)) {
    AlertTransport transport;
    transport.id_token = [token = std::move(token)] { return token; };
    transport.relay_base = std::move(base);
    transport.app_version = "4.5.6";
    return transport;
}

const AlertBatch TWO_ALERTS{{{"disk full", Fault::Storage}, {"oops", Fault::Internal}}, 2};

TEST(SendAlerts, PostsTheBatchWithTheBearerToTheAlertPath) {
    test::FakeService service;
    service.push({.status = 200, .body = "ignored"});
    // The base has a path of its own, to show that /v1/alert is appended to it and does not
    // replace it.
    const auto error = send_alerts(transport_to(service.base_url() + "/relay"), TWO_ALERTS);
    // The streamed text is evaluated only when the check fails, which is exactly when `error`
    // holds a value, so the dereference is valid.
    EXPECT_FALSE(error.has_value()) << error->text();

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/relay/v1/alert");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer id-token-123");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // Compared with the serialiser's result and then with literal text: the first ties the sender
    // to alert_batch_json and the app version, the second would catch a mistake made there.
    EXPECT_EQ(requests[0].body, alert_batch_json(TWO_ALERTS, "4.5.6"));
    EXPECT_EQ(requests[0].body, R"({"alerts":[{"detail":"disk full","kind":"storage"},)"
                                R"({"detail":"oops","kind":"internal"}],)"
                                R"("appVersion":"4.5.6","platform":"linux","suppressed":2})");
}

struct StatusCase {
    int status;
    bool accepted;
};

// The rows lie on both sides of the limit: 299 is still accepted, while 300 is already a failure
// that carries its status.
TEST(SendAlerts, OnlyTwoHundredsAreAccepted) {
    const std::vector<StatusCase> cases{
        {200, true},  {202, true},  {204, true},  {299, true},
        {300, false}, {401, false}, {404, false}, {500, false},
    };
    for (const auto& c : cases) {
        // A service for each status, so that an answer left unused by one row cannot be served to
        // the next.
        test::FakeService service;
        service.push({.status = c.status});
        const auto error = send_alerts(transport_to(service.base_url()), TWO_ALERTS);
        if (c.accepted) {
            EXPECT_FALSE(error.has_value()) << c.status;
        } else {
            ASSERT_TRUE(error.has_value()) << c.status;
            EXPECT_EQ(error->kind, AlertErrorKind::Http) << c.status;
            EXPECT_EQ(error->status, c.status);
            EXPECT_EQ(error->text(), "relay answered " + std::to_string(c.status));
        }
    }
}

TEST(SendAlerts, RefusedConnectionIsUnreachable) {
    test::RefusingPort port;
    const auto error = send_alerts(transport_to(port.base_url()), TWO_ALERTS);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, AlertErrorKind::Unreachable);
    // No status exists when the connection is refused, so the cause must come from the HTTP
    // client; only the start of its text is fixed here.
    EXPECT_TRUE(error->text().starts_with("relay unreachable: HTTP error: ")) << error->text();
}

struct TokenCase {
    std::string name;
    AppError error;
    AlertErrorKind kind;
    std::string text;
};

// The first three errors end as NoSession with one fixed text, so the detail "revoked" does not
// appear. The others end as Unreachable and keep their own text, except that the query of a quoted
// URL becomes <redacted>: "key=secret" must not get into a message that is logged.
TEST(SendAlerts, TokenFailuresSendNothing) {
    const std::vector<TokenCase> cases{
        {"re-auth required", AppError::reauth_required(), AlertErrorKind::NoSession,
         "no usable session"},
        {"session rejected", AppError::session_rejected("revoked"), AlertErrorKind::NoSession,
         "no usable session"},
        {"invalid email domain", AppError::invalid_email_domain(), AlertErrorKind::NoSession,
         "no usable session"},
        {"poisoned session lock", poisoned_mutex_error(), AlertErrorKind::Unreachable,
         "relay unreachable: Internal error: Mutex poisoned: poisoned lock: another task failed "
         "inside"},
        {"refresh failure quoting a url",
         AppError::other("refresh via https://relay.example/token?key=secret failed"),
         AlertErrorKind::Unreachable,
         "relay unreachable: refresh via https://relay.example/token?<redacted> failed"},
    };
    for (const auto& c : cases) {
        test::FakeService service;
        const auto error = send_alerts(transport_to(service.base_url(), fail(c.error)), TWO_ALERTS);
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_EQ(error->kind, c.kind) << c.name;
        EXPECT_EQ(error->text(), c.text) << c.name;
        // The token is needed before anything can be posted, so a failed lookup must leave the
        // relay without a request.
        EXPECT_TRUE(service.requests().empty()) << c.name;
    }
}

// The queue goes on reading `clock` after its construction, so `clock` has to stay declared before
// it. Each test gets a new fixture, and with it an open throttle.
class AlertCycle : public ::testing::Test {
  protected:
    test::FakeClock clock;
    AlertQueue queue{clock};
    test::FakeService service;
};

// A cycle takes the batch out and tries once. After the 500 there is a single request and the
// queue is empty, its suppressed count included: a failed batch is not put back for the next
// cycle.
TEST_F(AlertCycle, UndeliveredBatchIsLoggedAndDropped) {
    queue.push(Fault::Storage, "disk full");
    queue.push(Fault::Internal, "oops");
    service.push({.status = 500});
    CaptureStderr();
    run_alert_cycle(queue, transport_to(service.base_url()));
    EXPECT_EQ(GetCapturedStderr(), "[alerts] could not deliver 2 alert(s): relay answered 500\n");
    EXPECT_EQ(service.requests().size(), 1u);

    const AlertBatch left = queue.take();
    EXPECT_TRUE(left.alerts.empty());
    EXPECT_EQ(left.suppressed, 0u);
}

TEST_F(AlertCycle, UnreachableRelayIsLoggedWithItsCause) {
    test::RefusingPort port;
    queue.push(Fault::Storage, "disk full");
    CaptureStderr();
    run_alert_cycle(queue, transport_to(port.base_url()));
    const std::string logged = GetCapturedStderr();
    // The number in the line is that of the alerts in the lost batch, here 1. What follows the
    // prefix is the client's wording and is left open.
    EXPECT_TRUE(logged.starts_with("[alerts] could not deliver 1 alert(s): relay unreachable: "))
        << logged;
    EXPECT_TRUE(queue.take().alerts.empty());
}

// Being signed out is an ordinary state and not a failed delivery, so nothing is logged. The batch
// is dropped all the same and does not wait for the next sign-in.
TEST_F(AlertCycle, NoSessionDropsTheBatchQuietly) {
    queue.push(Fault::Storage, "disk full");
    CaptureStderr();
    run_alert_cycle(queue, transport_to(service.base_url(), fail(AppError::reauth_required())));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(queue.take().alerts.empty());
}

// A transport that would work is given, so the missing request can only come from the cycle
// stopping at an empty batch.
TEST_F(AlertCycle, EmptyQueueSendsNothing) {
    run_alert_cycle(queue, transport_to(service.base_url()));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(AlertCycle, SuppressedCountTravelsWithTheBatch) {
    // One push more than the queue holds: "d0" is dropped, so the posted list begins with "d1" and
    // the suppressed count is 1. Moving the clock each time keeps the throttle from dropping the
    // alerts first.
    for (std::size_t i = 0; i <= ALERT_QUEUE_MAX; ++i) {
        queue.push(Fault::Diarization, "d" + std::to_string(i));
        clock.advance(ALERT_THROTTLE_SECS);
    }
    service.push({.status = 204});
    run_alert_cycle(queue, transport_to(service.base_url()));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json body = Json::parse(requests[0].body);
    EXPECT_EQ(body["suppressed"], 1);
    EXPECT_EQ(body["alerts"].size(), ALERT_QUEUE_MAX);
    EXPECT_EQ(body["alerts"][0]["detail"], "d1");
}

TEST(AlertFault, QueuesTheErrorsDetailUnderItsFault) {
    // The queue belongs to the whole process, so alerts queued by an earlier test would otherwise
    // appear in this batch.
    alert_queue().reset();
    alert_fault(AppError::internal("state\r\nlost"));
    // No detail, nothing to report.
    alert_fault(AppError::processing_timed_out());
    const AlertBatch batch = alert_queue().take();
    EXPECT_EQ(batch.alerts, (std::vector<QueuedAlert>{{"state  lost", Fault::Internal}}));
}

AuthSession signed_in_session() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    AuthSession session;
    session.email = "someone@example.com";
    session.id_token = std::string(TOKEN);
    // Expiry is held in seconds since the epoch. An hour ahead keeps the token current for the
    // whole test, so the expected bearer is TOKEN itself.
    session.id_token_expires_at = now + 3600;
    return session;
}

// The running program: a shell, its state with or without a session, the relay at a fake.
struct Program {
    // The code under test is handed no relay address, so the fake's address goes in through the
    // environment variable. `relay` is declared before `app`, so the variable is set by the time
    // the app exists.
    explicit Program(std::string relay_base) : relay(QUILLAN_PROXY_URL, relay_base.c_str()) {}
    // Kept out of the constructor because an app without any state and a state without a session
    // are different cases, and tests need both.
    void register_state(std::optional<AuthSession> session) {
        app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, Settings{},
                                       std::move(session), std::nullopt, std::nullopt);
    }

    static constexpr const char* QUILLAN_PROXY_URL = "QUILLAN_PROXY_URL";
    test::TempDir dir;
    test::ScopedEnv relay;
    test::FakeAppHandle app;
};

TEST(AlertSender, SendsTheQueueEveryIntervalWithTheSessionToken) {
    test::FakeService service;
    // A responder and not a single pushed answer, since the sender running in the background makes
    // more than one request.
    service.set_responder([](const test::RecordedRequest&) { return test::FakeAnswer{}; });
    Program program(service.base_url());
    program.register_state(signed_in_session());

    alert_queue().reset();
    // This kind and the one queued further down are used by no other test here on the shared
    // queue; its throttle would drop a repeated kind and the wait would then run out.
    queue_alert(Fault::UpstreamUnavailable, "first");
    // The short interval keeps the test quick. Cycles that find the queue empty post nothing, so
    // the first two requests are the two batches.
    start_alert_sender(program.app, 5ms);
    ASSERT_TRUE(service.wait_for_requests(1, PATIENCE));
    // The first batch was taken before it was posted, so this one waits for the next cycle.
    queue_alert(Fault::RateLimited, "second");
    ASSERT_TRUE(service.wait_for_requests(2, PATIENCE));

    const auto requests = service.requests();
    EXPECT_EQ(requests[0].path, "/v1/alert");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer id-token-123");
    EXPECT_EQ(requests[0].body,
              alert_batch_json({{{"first", Fault::UpstreamUnavailable}}, 0}, QUILLAN_VERSION));
    EXPECT_EQ(requests[1].body,
              alert_batch_json({{{"second", Fault::RateLimited}}, 0}, QUILLAN_VERSION));
}

TEST(AppAlertTransport, WithoutARegisteredStateThereIsNoSession) {
    test::FakeService service;
    Program program(service.base_url());
    // The transport is built all the same; the missing state shows only when it is used, as
    // NoSession and not as a crash or a request without a token.
    const auto error = send_alerts(app_alert_transport(program.app), TWO_ALERTS);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, AlertErrorKind::NoSession);
    EXPECT_TRUE(service.requests().empty());
}

// The defaults describe a refused command with the state registered and a request made, so a row
// names just what differs from that.
struct TestAlertCase {
    std::string name;
    std::optional<test::FakeAnswer> answer;  // none: nothing listens at the relay's address
    std::optional<AuthSession> session;
    bool state_registered = true;
    bool ok = false;
    std::string sentence;
    std::string log_prefix;  // what the log line starts with; empty for no line
    bool requested = true;
    // Queued before the command; one kind per case, as the process-wide throttle stays shut.
    Fault waiting = Fault::PasteBlocked;
};

TEST(SendTestAlertCommand, AnswersWithTheSentenceOfWhatHappened) {
    const std::vector<TestAlertCase> cases{
        {.name = "accepted",
         .answer = test::FakeAnswer{.status = 200},
         .session = signed_in_session(),
         .ok = true,
         .sentence = "The relay accepted the test alert. Check ai-alerts to confirm it was "
                     "forwarded — that half depends on AI_ALERTS_WEBHOOK being set on the relay.",
         .waiting = Fault::PasteBlocked},
        {.name = "refused",
         .answer = test::FakeAnswer{.status = 503},
         .session = signed_in_session(),
         .sentence = "Quillan's server refused the test alert (HTTP 503).",
         .log_prefix = "[alerts] test alert failed: relay answered 503\n",
         .waiting = Fault::TargetGone},
        {.name = "unreachable",
         .session = signed_in_session(),
         .sentence = "Quillan's server can't be reached right now, so the test alert wasn't sent.",
         .log_prefix = "[alerts] test alert failed: relay unreachable: ",
         .waiting = Fault::QuotaExceeded},
        {.name = "signed out",
         .answer = test::FakeAnswer{.status = 200},
         .sentence = "You're signed out. Sign in again, then send the test alert.",
         .log_prefix = "[alerts] test alert failed: no usable session\n",
         .requested = false,
         .waiting = Fault::BadApiKey},
        {.name = "no state yet",
         .answer = test::FakeAnswer{.status = 200},
         .state_registered = false,
         .sentence = "You're signed out. Sign in again, then send the test alert.",
         .log_prefix = "[alerts] test alert failed: no usable session\n",
         .requested = false,
         .waiting = Fault::AuthRejected},
    };
    for (const auto& c : cases) {
        test::FakeService service;
        test::RefusingPort refusing;
        if (c.answer)
            service.push(*c.answer);
        // Both servers exist in every case; whether the row has an answer decides which one the
        // program is pointed at.
        Program program(c.answer ? service.base_url() : refusing.base_url());
        if (c.state_registered)
            program.register_state(c.session);
        CommandTable table;
        add_alert_commands(table);

        // Waiting alerts are neither sent nor consumed by the test alert.
        alert_queue().reset();
        queue_alert(c.waiting, "waiting in the queue");

        // The reply may come from another thread after invoke_handler has returned, so the
        // callback hands it over through a promise.
        std::promise<CommandReply> replied;
        auto reply_future = replied.get_future();
        CaptureStderr();
        ASSERT_TRUE(invoke_handler(
            table, program.app,
            {"send_test_alert", Json::object(), "settings",
             [&replied](CommandReply reply) { replied.set_value(std::move(reply)); }}));
        // The outcome is stored and asserted only after the log has been read, so a reply that
        // never comes does not leave stderr captured.
        const bool answered = reply_future.wait_for(PATIENCE) == std::future_status::ready;
        const std::string logged = GetCapturedStderr();
        ASSERT_TRUE(answered) << c.name;
        const CommandReply reply = reply_future.get();

        EXPECT_EQ(reply.ok, c.ok) << c.name;
        // The reply is a JSON string for success and failure alike. Parsing it first compares the
        // sentence itself, whatever way its quotes and dashes are escaped.
        EXPECT_EQ(Json::parse(reply.json), Json(c.sentence)) << c.name;
        if (c.log_prefix.empty()) {
            EXPECT_EQ(logged, "") << c.name;
        } else {
            EXPECT_TRUE(logged.starts_with(c.log_prefix)) << c.name << ": " << logged;
            // The prefix alone would let further lines pass; a single line break shows that the
            // failure was logged once.
            EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << c.name << logged;
        }
        const auto requests = service.requests();
        // The unreachable row leaves `requested` at true but has no answer. Its program was
        // pointed at the refusing port, so `service` must have seen nothing there either.
        if (c.requested && c.answer) {
            ASSERT_EQ(requests.size(), 1u) << c.name;
            // The body holds the test alert alone, with a suppressed count of 0: the alert waiting
            // in the queue did not travel with it.
            EXPECT_EQ(requests[0].body,
                      alert_batch_json({{{std::string(TEST_ALERT_DETAIL), Fault::Internal}}, 0},
                                       QUILLAN_VERSION));
        } else {
            EXPECT_TRUE(requests.empty()) << c.name;
        }
        EXPECT_EQ(details_of(alert_queue().take()),
                  (std::vector<std::string>{"waiting in the queue"}))
            << c.name;
    }
}

// The sentence is fixed and does not follow the deadline passed in: the tests below wait 100 ms or
// 50 ms and still expect these words.
constexpr std::string_view NO_ANSWER =
    "Quillan's server didn't respond within 15 seconds, so the test alert wasn't sent. Try again "
    "later.";

// The runtimes below are made before the services, so each ends after its service: an attempt
// still waiting for a late answer is let go by the service's end rather than by its own time-out.

TEST(SendTestAlert, ALateRelayAnswerMissesTheDeadlineQuietly) {
    AsyncRuntime runtime(1);
    test::FakeService service;
    // The answer lies far beyond the 100 ms deadline, so even on a slow machine the deadline comes
    // first.
    service.push({.status = 200, .delay = 30s});
    CaptureStderr();
    const auto answer = send_test_alert_over(runtime, transport_to(service.base_url()), 100ms);
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), AppError::Kind::Other);
    EXPECT_EQ(answer.error().text(), NO_ANSWER);
    // The attempt did reach the relay; the deadline ended the wait, not the request.
    EXPECT_TRUE(service.wait_for_requests(1, PATIENCE));
}

TEST(SendTestAlert, TheDeadlineCoversTheTokenRefresh) {
    AsyncRuntime runtime(1);
    test::FakeService service;
    std::promise<void> gate;
    AlertTransport transport = transport_to(service.base_url());
    // Plays a token refresh that hangs until the gate opens. The closure is copied along with the
    // transport, so it needs a shared_future; a plain future can only be moved.
    transport.id_token = [released = gate.get_future().share()]() -> Result<std::string> {
        released.wait();
        return std::string(TOKEN);
    };
    const auto answer = send_test_alert_over(runtime, std::move(transport), 100ms);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), NO_ANSWER);
    EXPECT_TRUE(service.requests().empty());
    // Opened only after the checks: with the token in hand earlier, the attempt could have gone on
    // to post, and no request is expected above.
    gate.set_value();
}

// A user who quits just after a test alert timed out: the attempt is still under way, and the
// program's end must wait for it rather than pull the shared client away beneath it.
TEST(SendTestAlert, AnAttemptPastItsDeadlineEndsBeforeItsRuntimeIsGone) {
    // Held by pointer so that the test can choose the moment the runtime is destroyed, with
    // reset() below.
    auto runtime = std::make_unique<AsyncRuntime>(1);
    std::promise<void> gate;
    // Set on the attempt's thread and read on others, hence atomic; shared because the marker's
    // deleter may run after this function's own copy has gone.
    auto attempt_ended = std::make_shared<std::atomic<bool>>(false);
    // Goes with the attempt's last copy of the transport, when the attempt has ended.
    std::shared_ptr<void> end_marker(nullptr, [attempt_ended](void*) { *attempt_ended = true; });
    // Nothing connects to this address: once released, id_token returns an error, and that ends
    // the attempt before any request.
    AlertTransport transport = transport_to("http://127.0.0.1:9");
    transport.id_token = [released = gate.get_future().share(),
                          end_marker = std::move(end_marker)]() -> Result<std::string> {
        released.wait();
        return fail(AppError::reauth_required());
    };
    // The transport must be moved. A copy left here would keep end_marker alive, and
    // `attempt_ended` could not become true while the test runs.
    const auto answer = send_test_alert_over(*runtime, std::move(transport), 50ms);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), NO_ANSWER);
    // The caller already has its answer while the attempt still waits at the gate, which is the
    // situation the rest of the test needs.
    EXPECT_FALSE(attempt_ended->load());

    auto gone = std::make_shared<std::promise<bool>>();
    std::future<bool> ended_when_gone = gone->get_future();
    // Destroying the runtime blocks until the attempt ends, and the attempt ends only once this
    // thread opens the gate, so the two must run on separate threads. The jthread is declared
    // after `runtime` and joins first, which keeps its reference valid.
    std::jthread stopper([&runtime, gone, attempt_ended] {
        runtime.reset();
        // Read directly after the runtime is gone: true means that the attempt ended before it.
        gone->set_value(attempt_ended->load());
    });
    // A runtime that waits for the attempt is still stopping when this wait gives up; one that
    // does not is gone at once, before the attempt could end.
    (void)ended_when_gone.wait_for(100ms);
    gate.set_value();
    EXPECT_TRUE(ended_when_gone.get());
}

TEST(SendTestAlert, AnAnswerWithinTheDeadlineIsUsed) {
    AsyncRuntime runtime(1);
    test::FakeService service;
    // The 50 ms delay makes the call really wait, yet stays far below its limit of 10 seconds, so
    // the relay's 401 and not the deadline decides both the sentence and the log line.
    service.push({.status = 401, .delay = 50ms});
    CaptureStderr();
    const auto answer = send_test_alert_over(runtime, transport_to(service.base_url()), PATIENCE);
    EXPECT_EQ(GetCapturedStderr(), "[alerts] test alert failed: relay answered 401\n");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), "Quillan's server refused the test alert (HTTP 401).");
}

}  // namespace
}  // namespace quillan
