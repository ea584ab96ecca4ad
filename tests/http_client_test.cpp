/*
 * Sends real requests through the HTTP client to scripted test servers and checks what arrives
 * there, what comes back, and how failures are classified, worded and logged. A test first queues
 * answers or sets a responder, then sends, then compares the response with the requests the
 * service recorded. Failures are followed from the error chain, which keeps the full URL, to the
 * redacted text that may be logged. The last tests replace the client's build step with one that
 * fails on demand, to follow the fallback from shared settings to defaults. The log path is
 * process-wide state, so the tests that set it must also reset it.
 */
#include "base/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Only the method and URL are set, so the request carries no time limit or body cap of its own and
// the client's limits and the default cap apply.
HttpRequest get(std::string url) {
    return {.method = "GET", .url = std::move(url)};
}

// Answers every request that finds the script empty with its own path and query, so that a
// caller can tell its answer from another's.
test::FakeService::Responder echo_target() {
    // The question mark is added even when there is no query: a request for "/first" is answered
    // with "/first?". Tests that compare bodies must allow for it.
    return [](const test::RecordedRequest& request) {
        return test::FakeAnswer{.body = request.path + "?" + request.query};
    };
}

// Compares field by field with non-fatal checks, so one run reports every differing setting. A
// field added to the config goes unchecked until it gets a line here.
void expect_same_config(const HttpClientConfig& actual, const HttpClientConfig& expected) {
    EXPECT_EQ(actual.request_timeout, expected.request_timeout);
    EXPECT_EQ(actual.pool_idle_timeout, expected.pool_idle_timeout);
    EXPECT_EQ(actual.tcp_keepalive, expected.tcp_keepalive);
}

// GoogleTest builds a new fixture for each test, so the answer script, the recorded requests and
// the client's connections never carry over from one test to the next.
class HttpClientTest : public ::testing::Test {
  protected:
    // Declared before the client, so the client (and its connections) goes first.
    test::FakeService service_;
    std::shared_ptr<HttpClient> client_ = test::make_test_client();
};

// The target is appended to the service's base URL. The two expected fields give its halves as the
// service splits them at the question mark; a target without one must yield an empty query.
struct SentCase {
    std::string name;
    std::string method;
    std::string target;
    HttpHeaders headers;
    std::string body;
    std::string expected_path;
    std::string expected_query;
};

TEST_F(HttpClientTest, ServiceReceivesMethodPathQueryHeadersAndBodyAsSent) {
    const std::vector<SentCase> cases = {
        {"get with query and credentials",
         "GET",
         "/v1/models?page=2&limit=10",
         {{"Authorization", "Bearer token-1"}, {"X-Trace", "abc"}},
         "",
         "/v1/models",
         "page=2&limit=10"},
        {"post of a json body",
         "POST",
         "/v1/transcribe",
         {{"Content-Type", "application/json"}},
         R"({"audio":"UklGRg==","lang":"en"})",
         "/v1/transcribe",
         ""},
        {"post of a large body without a content type",
         "POST",
         "/v1/upload",
         {},
         std::string(64 * 1024, 'x'),
         "/v1/upload",
         ""},
        {"put with a body",
         "PUT",
         "/v1/notes/7",
         {{"Content-Type", "text/plain"}},
         "new text",
         "/v1/notes/7",
         ""},
        {"delete without a body", "DELETE", "/v1/notes/7?soft=1", {}, "", "/v1/notes/7", "soft=1"},
    };
    service_.set_responder(echo_target());

    for (const auto& sent : cases) {
        SCOPED_TRACE(sent.name);
        // One service serves all the cases and its record keeps growing, so the count taken here
        // is what shows that this send added exactly one request.
        const std::size_t before = service_.requests().size();
        auto response = client_->send({.method = sent.method,
                                       .url = service_.base_url() + sent.target,
                                       .headers = sent.headers,
                                       .body = sent.body});
        ASSERT_TRUE(response) << response.error().display();
        EXPECT_EQ(response->status, 200);

        const auto requests = service_.requests();
        // Fatal on purpose: with no recorded request, the call to back() below would read from an
        // empty vector.
        ASSERT_EQ(requests.size(), before + 1);
        const auto& received = requests.back();
        EXPECT_EQ(received.method, sent.method);
        EXPECT_EQ(received.path, sent.expected_path);
        EXPECT_EQ(received.query, sent.expected_query);
        EXPECT_EQ(received.body, sent.body);
        // Only the headers the case asked for are compared. The client may add others, such as the
        // User-Agent checked below.
        for (const auto& [name, value] : sent.headers) {
            EXPECT_EQ(received.header(name), value) << name;
        }
        // Nothing the request did not ask for: no form type of the library's own, and no
        // "100 Continue" handshake that stalls on servers that never answer it.
        if (std::ranges::none_of(sent.headers,
                                 [](const auto& h) { return h.first == "Content-Type"; })) {
            EXPECT_EQ(received.header("Content-Type"), std::nullopt);
        }
        EXPECT_EQ(received.header("Expect"), std::nullopt);
        // A Content-Length is required only when there is a body; for an empty one the test leaves
        // open whether the header is sent.
        if (!sent.body.empty()) {
            EXPECT_EQ(received.header("Content-Length"), std::to_string(sent.body.size()));
        }
        // A missing header becomes an empty string, which fails the prefix match with a readable
        // message.
        EXPECT_THAT(received.header("User-Agent").value_or(""), StartsWith("Quillan-Deruz/"));
    }
}

TEST_F(HttpClientTest, HeaderValueWithALineBreakIsRefusedBeforeAnythingIsSent) {
    // Sent as it stands, the line break would end the Authorization line and make the rest,
    // "X-Forged: 1", a separate header on the wire.
    auto response = client_->send({.url = service_.base_url() + "/v1/models",
                                   .headers = {{"Authorization", "Bearer t\r\nX-Forged: 1"}}});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), AppError::Kind::Http);
    // The refusal must not repeat the rejected value, because header values can hold credentials
    // and this text is meant for logs.
    EXPECT_THAT(error_chain_redacted(response.error()), Not(HasSubstr("X-Forged")));
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HttpClientTest, ResponseCarriesStatusLowerCasedHeadersAndBody) {
    // The names are scripted in mixed case, so finding them below under lower-case names shows
    // that the client changed them.
    service_.push({.status = 201,
                   .body = R"({"id":"n-1"})",
                   .headers = {{"X-Request-Id", "r-42"}, {"Content-Type", "application/json"}}});
    auto response = client_->send(get(service_.base_url() + "/v1/notes"));
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, R"({"id":"n-1"})");
    EXPECT_EQ(response->header("x-request-id"), "r-42");
    EXPECT_EQ(response->header("content-type"), "application/json");
    EXPECT_EQ(response->header("x-missing"), std::nullopt);
    for (const auto& [name, value] : response->headers) {
        // The parameter is unsigned char because std::isupper is undefined for negative values,
        // which a plain char can hold.
        EXPECT_TRUE(std::ranges::none_of(name, [](unsigned char c) { return std::isupper(c); }))
            << name;
    }
}

TEST_F(HttpClientTest, NonSuccessStatusesAreResponsesNotErrors) {
    const std::vector<int> statuses = {301, 400, 401, 403, 404, 429, 500, 502, 503};
    // The whole script is queued before the first send. Answers are handed out in the order they
    // were pushed, so the second loop can expect the same statuses in turn.
    for (int status : statuses) {
        service_.push({.status = status,
                       .body = fmt::format("status {}", status),
                       .headers = {{"Retry-After", "7"}, {"Location", "/elsewhere"}}});
    }
    // A status such as 503 still gives a Result that holds a response, with body and headers
    // intact. Callers must look at the status themselves, for instance to honour Retry-After.
    for (int status : statuses) {
        SCOPED_TRACE(status);
        auto response = client_->send(get(service_.base_url() + "/v1/limits"));
        ASSERT_TRUE(response) << response.error().display();
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(response->body, fmt::format("status {}", status));
        EXPECT_EQ(response->header("retry-after"), "7");
    }
    // A redirect is handed back, not followed.
    EXPECT_EQ(service_.requests().size(), statuses.size());
}

// An empty limit means that side sets none. The request's own limit, when present, replaces the
// client's even if it is longer; the two are never combined by taking the smaller.
struct TimeoutCase {
    std::string name;
    std::optional<std::chrono::milliseconds> client_limit;
    std::optional<std::chrono::milliseconds> own_limit;
    std::chrono::milliseconds answer_delay;
    bool times_out;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter in
// its output; without it the struct would appear as raw bytes.
void PrintTo(const TimeoutCase& scenario, std::ostream* out) {
    *out << scenario.name;
}

class RequestTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(RequestTimeoutTest, WholeRequestLimitIsTheRequestsOwnElseTheClients) {
    const TimeoutCase& scenario = GetParam();
    test::FakeService service;
    service.push({.body = "late answer", .delay = scenario.answer_delay});
    // The client is built from the scenario, so this test makes its own service and client and
    // does not use the shared fixture.
    const auto client = test::make_test_client({.request_timeout = scenario.client_limit});
    const std::string url = service.base_url() + "/v1/transcribe?lang=en";

    auto response = client->send({.url = url, .timeout = scenario.own_limit});

    if (!scenario.times_out) {
        ASSERT_TRUE(response) << response.error().display();
        EXPECT_EQ(response->body, "late answer");
        return;
    }
    ASSERT_FALSE(response) << "answered with status " << response->status;
    const AppError& error = response.error();
    EXPECT_EQ(error.kind(), AppError::Kind::Http);
    EXPECT_EQ(fault_of(error), Fault::UpstreamTimeout);
    // These two checks are fatal because the lines below dereference the source and index its
    // chain.
    ASSERT_NE(error.source(), nullptr);
    ASSERT_GE(error.source()->chain.size(), 2u);
    // The first link names the request and carries the time-out flag; the links after it hold the
    // cause. The URL keeps its query here, since redaction happens only when the chain is put into
    // words for logging.
    EXPECT_EQ(error.source()->chain[0].text,
              fmt::format("error sending request for url ({})", url));
    EXPECT_TRUE(error.source()->chain[0].timed_out);
}

// The fourth case is the telling one: the client allows 100 ms, the request 3 s, and the answer
// takes 300 ms. It must succeed, which it could not if the shorter limit won. The third turns this
// round: 150 ms on the request must end a wait that the client's 5 s would have let run on.
INSTANTIATE_TEST_SUITE_P(
    Limits, RequestTimeoutTest,
    ::testing::Values(
        TimeoutCase{"OwnLimitEndsAStalledRequest", std::nullopt, 200ms, 5s, true},
        TimeoutCase{"ClientLimitAppliesWhenTheRequestSetsNone", 200ms, std::nullopt, 5s, true},
        TimeoutCase{"ShorterOwnLimitReplacesTheClients", 5s, 150ms, 5s, true},
        TimeoutCase{"LongerOwnLimitReplacesTheClients", 100ms, 3s, 300ms, false},
        TimeoutCase{"NoLimitAtAllWaitsForTheAnswer", std::nullopt, std::nullopt, 300ms, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpClientTest, WholeRequestLimitCoversABodyStillArriving) {
    // The headers come at once; the body would take a second in all.
    service_.push({.body_chunks = std::vector<std::string>(10, "chunk "), .chunk_interval = 100ms});
    // Chunks come 100 ms apart, so no single wait reaches 300 ms. A limit restarted at each read
    // would never fire here; only one that runs over the whole request does.
    auto response = client_->send({.url = service_.base_url() + "/v1/stream", .timeout = 300ms});
    ASSERT_FALSE(response) << "answered with status " << response->status;
    EXPECT_EQ(fault_of(response.error()), Fault::UpstreamTimeout);
}

TEST_F(HttpClientTest, BodyTrickledWithinTheLimitArrivesWhole) {
    service_.push({.body_chunks = {"hel", "lo ", "world"}, .chunk_interval = 10ms});
    auto response = client_->send({.url = service_.base_url() + "/v1/stream", .timeout = 5s});
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->body, "hello world");
    // The header confirms that the answer really came in chunks, so the joined body above shows
    // the chunk framing was removed and the pieces kept in order.
    EXPECT_EQ(response->header("transfer-encoding"), "chunked");
}

// The answer-size caps. The bodies over a cap are streamed by the service, never held whole.

std::string cap_error_text(std::size_t cap) {
    // Repeats the client's wording exactly, so a change to that message has to be made here as
    // well.
    return fmt::format("the answer body is larger than the limit of {} bytes for this request",
                       cap);
}

// The failure of an answer over its cap: the address and the cap, never the body.
void expect_cap_failure(const Result<HttpResponse>& response, const std::string& url,
                        std::size_t cap) {
    // A fatal check inside this helper leaves only the helper. The calling test runs on, so
    // callers should not rely on the failure having been confirmed.
    ASSERT_FALSE(response) << "answered with status " << response->status << " and "
                           << response->body.size() << " bytes";
    const AppError& error = response.error();
    EXPECT_EQ(error.kind(), AppError::Kind::Http);
    ASSERT_NE(error.source(), nullptr);
    // Exactly two links are expected: the first says which URL was being read, the second which
    // cap was passed.
    ASSERT_EQ(error.source()->chain.size(), 2u) << error_chain_redacted(error);
    EXPECT_EQ(error.source()->chain[0].text,
              fmt::format("error reading response body for url ({})", url));
    EXPECT_EQ(error.source()->chain[1].text, cap_error_text(cap));
    EXPECT_THAT(error.display(), Not(HasSubstr("xxxx")));
    // Neither a time-out nor an unreachable server: nothing to retry.
    EXPECT_FALSE(is_timeout_failure(error));
    EXPECT_FALSE(is_connection_failure(error));
}

// With a declared length the client can know from the headers that the body is too large; without
// one it has to count the bytes as they come. Both must end in the same error.
struct OversizedCase {
    std::string name;
    bool declares_length;
};

void PrintTo(const OversizedCase& scenario, std::ostream* out) {
    *out << scenario.name;
}

class OversizedAnswerTest : public ::testing::TestWithParam<OversizedCase> {};

TEST_P(OversizedAnswerTest, FailsNamingTheCapAndStopsReadingAtIt) {
    // The cap is 1 MiB and the body 256 MiB, far enough apart to tell a client that stops early
    // from one that reads everything and then complains.
    constexpr std::size_t CAP = std::size_t{1} << 20;
    constexpr std::uint64_t SENT = std::uint64_t{256} << 20;
    test::FakeService service;
    service.push(
        {.streamed_body_bytes = SENT, .streamed_body_declares_length = GetParam().declares_length});
    const auto client = test::make_test_client();
    const std::string url = service.base_url() + "/v1/models";

    const auto response = client->send({.url = url, .max_body_bytes = CAP});

    expect_cap_failure(response, url, CAP);
    // The client hung up near the cap instead of taking the whole body in.
    EXPECT_LT(service.streamed_bytes_sent(), SENT / 4);
}

INSTANTIATE_TEST_SUITE_P(Bodies, OversizedAnswerTest,
                         ::testing::Values(OversizedCase{"Chunked", false},
                                           OversizedCase{"WithContentLength", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HttpClientTest, BodyOfExactlyTheCapArrivesWholeAndOneByteMoreFails) {
    constexpr std::size_t CAP = 1000;
    const std::string url = service_.base_url() + "/v1/transcribe";
    service_.push({.body = std::string(CAP, 'a')});
    // This body has 999 + 2 = 1001 bytes. The first chunk fits under the cap and the second
    // crosses it, so the check has to run on the total and not on single chunks.
    service_.push({.body_chunks = {std::string(CAP - 1, 'b'), "cc"}});

    const auto whole = client_->send({.url = url, .max_body_bytes = CAP});
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(whole->body, std::string(CAP, 'a'));
    // The second request takes the second queued answer. Together the two show that the cap is
    // inclusive: 1000 bytes pass and 1001 fail.
    expect_cap_failure(client_->send({.url = url, .max_body_bytes = CAP}), url, CAP);
}

TEST_F(HttpClientTest, RequestWithoutACapOfItsOwnHasTheDefaultCap) {
    // One byte over the default is the smallest body that must fail, and streaming it spares the
    // service from holding it in memory.
    service_.push({.streamed_body_bytes = HTTP_MAX_BODY_BYTES + 1});
    const std::string url = service_.base_url() + "/v1/models";
    expect_cap_failure(client_->send(get(url)), url, HTTP_MAX_BODY_BYTES);
}

// A body that fails after the status and headers came: the request fails, unless it asks to
// keep the status.
struct UnreadBodyCase {
    std::string name;
    test::FakeAnswer answer;
    bool timed_out;
};

void PrintTo(const UnreadBodyCase& scenario, std::ostream* out) {
    *out << scenario.name;
}

class UnreadBodyTest : public ::testing::TestWithParam<UnreadBodyCase> {};

TEST_P(UnreadBodyTest, FailsTheRequestUnlessItKeepsTheStatus) {
    const UnreadBodyCase& scenario = GetParam();
    const auto client = test::make_test_client();
    for (const UnreadBody unread : {UnreadBody::Fail, UnreadBody::KeepStatus}) {
        SCOPED_TRACE(unread == UnreadBody::Fail ? "fail" : "keep the status");
        // A new service for each policy gives both the same single scripted answer and keeps the
        // connection broken by the first run out of the second.
        test::FakeService service;
        service.push(scenario.answer);
        // Both limits are set for both cases, but only one can trip in each: 64 KiB passes the
        // 1024-byte cap, while the slow body is 12 bytes in all and its chunks lie 30 s apart, far
        // beyond 300 ms.
        const auto response = client->send({.url = service.base_url() + "/v1beta/models",
                                            .timeout = 300ms,
                                            .max_body_bytes = 1024,
                                            .unread_body = unread});
        if (unread == UnreadBody::Fail) {
            ASSERT_FALSE(response) << "answered with status " << response->status;
            EXPECT_EQ(is_timeout_failure(response.error()), scenario.timed_out);
            continue;
        }
        ASSERT_TRUE(response) << response.error().display();
        EXPECT_EQ(response->status, 401);
        // Whatever part of the body had arrived is dropped. A caller that keeps the status must
        // read body_error to tell this from an answer that was really empty.
        EXPECT_EQ(response->body, "");
        ASSERT_TRUE(response->body_error.has_value());
        EXPECT_EQ(is_timeout_failure(*response->body_error), scenario.timed_out);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, UnreadBodyTest,
    ::testing::Values(
        UnreadBodyCase{"OverTheCap", {.status = 401, .streamed_body_bytes = 64 * 1024}, false},
        UnreadBodyCase{
            "StillArrivingAtTheTimeOut",
            {.status = 401, .body_chunks = {"{\"error\":", "{}}"}, .chunk_interval = 30s},
            true}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpClientTest, KeepingTheStatusNeedsAStatus) {
    // Nothing at all arrives before the time runs out: there is no status to keep.
    service_.push({.status = 401, .delay = 30s});
    // The 401 is scripted but held back for 30 s, so after 200 ms the client has seen no status
    // line. KeepStatus then changes nothing and the request fails with the usual time-out.
    const auto response = client_->send({.url = service_.base_url() + "/v1beta/models",
                                         .timeout = 200ms,
                                         .unread_body = UnreadBody::KeepStatus});
    ASSERT_FALSE(response) << "answered with status " << response->status;
    EXPECT_TRUE(is_timeout_failure(response.error()));
}

TEST(HttpClientFailureTest, RefusedConnectionIsNetworkOfflineWithTheOsError) {
    test::RefusingPort refusing;
    const auto client = test::make_test_client();
    auto response = client->send(get(refusing.base_url() + "/v1/health"));
    ASSERT_FALSE(response);
    const AppError& error = response.error();
    EXPECT_EQ(error.kind(), AppError::Kind::Http);
    EXPECT_EQ(fault_of(error), Fault::NetworkOffline);
    ASSERT_NE(error.source(), nullptr);
    EXPECT_FALSE(error.source()->any_timed_out());
    // The system's text differs between platforms, so it is built at run time; on Linux it reads
    // "Connection refused (os error 111)".
    const std::string os_text =
        fmt::format("{} (os error {})", std::strerror(ECONNREFUSED), ECONNREFUSED);
    // Searches the whole chain, since the test fixes only that the system error is present and not
    // how many links stand before it.
    EXPECT_TRUE(std::ranges::any_of(error.source()->chain, [&](const ErrorLink& link) {
        return link.text == os_text;
    })) << error_chain_redacted(error);
    // A server that cannot be reached at all is the failure a request may be retried after.
    EXPECT_TRUE(is_connection_failure(error));
}

TEST_F(HttpClientTest, ServiceHangingUpWithoutAnAnswerIsNetworkOffline) {
    service_.push(test::FakeAnswer::hang_up());
    auto response = client_->send(get(service_.base_url() + "/v1/transcribe"));
    ASSERT_FALSE(response) << "answered with status " << response->status;
    EXPECT_EQ(response.error().kind(), AppError::Kind::Http);
    EXPECT_EQ(fault_of(response.error()), Fault::NetworkOffline);
    // A single record shows two things: the service did read the request, and the client did not
    // send it again by itself. A repeat could run an action twice.
    EXPECT_EQ(service_.requests().size(), 1u);
    // The server was reached: this is no connection failure.
    EXPECT_FALSE(is_connection_failure(response.error()));
}

// The service was reached and answered something that is no HTTP answer: an unreadable answer,
// never a server that could not be reached.
TEST(HttpClientFailureTest, AnAnswerThatIsNoHttpIsAnUnreadableAnswer) {
    // The first answer begins with a zero byte. It is built with a count because a literal
    // starting with that byte would convert to an empty string. The second looks like HTTP until
    // its status, "abc", which is not a number.
    for (const std::string answer : {std::string(1, '\0') + "\xff garbage from the port\r\n\r\n",
                                     std::string("HTTP/1.1 abc\r\n\r\n")}) {
        SCOPED_TRACE(answer);
        test::RawAnswerPort garbage(answer);
        const auto client = test::make_test_client();
        auto response = client->send(get(garbage.base_url() + "/healthz?key=secret"));
        ASSERT_FALSE(response) << "answered with status " << response->status;
        const AppError& error = response.error();
        // The kind is Json although no JSON is involved: it is the kind that gives the user the
        // sentence about an unreadable reply, checked next.
        EXPECT_EQ(error.kind(), AppError::Kind::Json) << error_chain_redacted(error);
        EXPECT_EQ(user_sentence(error),
                  "Quillan received a reply it could not read. Please try again.");
        EXPECT_EQ(fault_of(error), Fault::UpstreamUnavailable);
        EXPECT_FALSE(is_connection_failure(error));
        EXPECT_FALSE(is_timeout_failure(error));
        // Only the query is replaced; host, port and path stay, so the log still shows which
        // endpoint gave the bad answer.
        EXPECT_THAT(error_chain_redacted(error),
                    HasSubstr("error reading the answer for url (" + garbage.base_url() +
                              "/healthz?<redacted>)"));
    }
}

TEST_F(HttpClientTest, SequentialRequestsFromAnyThreadReuseOneConnection) {
    service_.set_responder(echo_target());
    ASSERT_TRUE(client_->send(get(service_.base_url() + "/first")));
    ASSERT_TRUE(client_->send(get(service_.base_url() + "/second")));
    // The thread is joined before anything else happens, so the three requests never overlap and
    // one connection is enough. This also shows that an idle connection is not tied to the thread
    // that opened it.
    std::thread other([&] { EXPECT_TRUE(client_->send(get(service_.base_url() + "/third"))); });
    other.join();

    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The remote port is the client's end of the connection as the service sees it, so equal ports
    // mean the same connection.
    EXPECT_EQ(requests[1].remote_port, requests[0].remote_port);
    EXPECT_EQ(requests[2].remote_port, requests[0].remote_port);
}

TEST_F(HttpClientTest, ConnectionTheServiceClosedIsNotReused) {
    // The first answer announces that the service will close the connection. The client must then
    // open another for the second request, which shows as a different remote port.
    service_.push({.headers = {{"Connection", "close"}}});
    service_.push({});
    ASSERT_TRUE(client_->send(get(service_.base_url() + "/first")));
    ASSERT_TRUE(client_->send(get(service_.base_url() + "/second")));

    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].remote_port, requests[0].remote_port);
}

TEST_F(HttpClientTest, ManyThreadsSendingAtOnceAllGetTheirOwnAnswers) {
    constexpr int THREADS = 8;
    constexpr int REQUESTS_EACH = 10;
    service_.set_responder(echo_target());
    // Holds the threads until all have started, so that their requests overlap and do not run one
    // after another.
    std::latch start(THREADS);
    // Each thread writes only to its own entry, and the outer vector never changes size while they
    // run, so no lock is needed. The entries are read only after the joins.
    std::vector<std::vector<std::string>> failures(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The index is captured by value because the loop goes on changing its own variable while
        // the thread runs.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < REQUESTS_EACH; ++i) {
                // Every path is unique: thread 3, request 4 must get back
                // "/thread/3/request/4?n=4". An answer delivered to the wrong caller therefore
                // shows up as a mismatch.
                const std::string path = fmt::format("/thread/{}/request/{}", t, i);
                auto response =
                    client_->send(get(service_.base_url() + path + "?n=" + std::to_string(i)));
                if (!response) {
                    failures[t].push_back(path + ": " + response.error().display());
                } else if (response->status != 200 ||
                           response->body != path + "?n=" + std::to_string(i)) {
                    failures[t].push_back(path + ": got " + response->body);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < THREADS; ++t) {
        // The message is evaluated only when the check fails, that is, when the list has an entry,
        // so front() is never called on an empty vector.
        EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();
    }
    EXPECT_EQ(service_.requests().size(), static_cast<std::size_t>(THREADS * REQUESTS_EACH));
}

// Starts eight threads together so that, if the shared client does not exist yet, they race to
// create it. All must see one address, and a later call must still return it.
TEST(SharedHttpClientTest, EveryCallerGetsTheOneClientWithTheSharedSettings) {
    constexpr int THREADS = 8;
    std::latch start(THREADS);
    std::vector<const HttpClient*> seen(THREADS, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            seen[t] = &shared_http_client();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::set<const HttpClient*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0], &shared_http_client());
    expect_same_config(shared_http_client().config(), HttpClientConfig::shared_defaults());
    // Written out as numbers because the comparison above would also hold if both sides had
    // changed together.
    EXPECT_EQ(HttpClientConfig::shared_defaults().request_timeout, 90s);
    EXPECT_EQ(HttpClientConfig::shared_defaults().pool_idle_timeout, 300s);
    EXPECT_EQ(HttpClientConfig::shared_defaults().tcp_keepalive, 60s);
}

// Tests that read what reached the log file and standard error.
class HttpClientLogTest : public ::testing::Test {
  protected:
    // Clears any path left by an earlier test, then points the log at this test's own file.
    // Success is required, or the later checks would read a file that nothing writes to.
    void SetUp() override {
        testing::reset_log_path();
        ASSERT_TRUE(set_log_path(log_file_));
    }
    // GoogleTest runs this before the members are destroyed, so the logger has let go of the path
    // while the temporary directory still exists.
    void TearDown() override { testing::reset_log_path(); }

    // A file that does not exist reads as empty text, so a test can state that nothing was logged
    // without first making sure the file was created.
    [[nodiscard]] std::string logged() const {
        return std::filesystem::exists(log_file_) ? test::read_bytes(log_file_) : std::string();
    }

    // Must stay above the log path, whose initializer uses it.
    test::TempDir dir_;
    std::filesystem::path log_file_ = dir_ / "quillan.log";
};

TEST_F(HttpClientLogTest, QueryOfAFailedRequestNeverReachesTheLog) {
    test::RefusingPort refusing;
    // The two URLs fail in different ways, one by a refused connection and one by running out of
    // its 200 ms, because each failure words its own error text around the URL.
    test::FakeService stalling;
    stalling.push({.delay = 5s});
    const auto client = test::make_test_client();
    const std::vector<std::string> urls = {
        refusing.base_url() + "/v1/transcribe?key=secret-key-123&lang=en",
        stalling.base_url() + "/v1/transcribe?key=secret-key-123&lang=en",
    };

    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        // Removes the previous URL's lines, so that the checks below cannot be met by an older
        // entry. It relies on the logger creating the file again at its next write.
        std::filesystem::remove(log_file_);
        auto response = client->send({.url = url, .timeout = 200ms});
        ASSERT_FALSE(response);
        // The display text keeps the URL whole; only the logged forms are redacted.
        EXPECT_THAT(response.error().display(), HasSubstr("secret-key-123"));
        const std::string redacted = error_chain_redacted(response.error());
        EXPECT_THAT(redacted, Not(HasSubstr("secret")));
        EXPECT_THAT(redacted, HasSubstr("/v1/transcribe?<redacted>"));

        // Capture covers just the call to user_message, which returns the sentence for the user
        // and also logs the redacted chain. Stopping it at once keeps later test output out of the
        // text.
        CaptureStderr();
        const std::string sentence = user_message(response.error());
        const std::string err = GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr("[error] "));
        EXPECT_THAT(err, Not(HasSubstr("secret")));
        EXPECT_THAT(logged(), HasSubstr("/v1/transcribe?<redacted>"));
        EXPECT_THAT(logged(), Not(HasSubstr("secret")));
        EXPECT_THAT(sentence, Not(HasSubstr("secret")));
    }
}

using Builder = std::function<Result<std::shared_ptr<HttpClient>>(const HttpClientConfig&)>;

// A builder that fails its first `failures` calls with `error` and records every config.
Builder failing_builder(int failures, AppError error, std::vector<HttpClientConfig>& configs) {
    // The list of configs is held by reference and must outlive the builder. It is also the call
    // counter: with one failure asked for, the first call makes the size 1 and fails, and the
    // second makes it 2 and builds a real client.
    return [failures, error = std::move(error),
            &configs](const HttpClientConfig& config) -> Result<std::shared_ptr<HttpClient>> {
        configs.push_back(config);
        if (static_cast<int>(configs.size()) <= failures) {
            return fail(error);
        }
        return HttpClient::build(config);
    };
}

AppError proxy_error() {
    // A single link, not marked as timed out, whose URL holds a token in its query. Tests can then
    // tell whether the logged reason was redacted.
    return AppError::http(
        WrappedError{{{"proxy http://proxy.example/setup?token=abc-secret refused", false}}});
}

std::string fallback_line(const AppError& error) {
    // The reason passes through the same redaction as the client's own line, so this alone would
    // not notice a leaked token; the tests check for that separately.
    return fmt::format("[http] shared client build failed ({}); falling back to defaults",
                       error_chain_redacted(error));
}

TEST_F(HttpClientLogTest, SuccessfulBuildUsesTheSharedSettingsAndLogsNothing) {
    std::vector<HttpClientConfig> configs;
    const auto client = build_client_with_fallback(failing_builder(0, proxy_error(), configs));
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(configs.size(), 1u);
    expect_same_config(client->config(), HttpClientConfig::shared_defaults());
    // Looks for the tag and not for an empty file, so unrelated log lines would not fail the test.
    EXPECT_THAT(logged(), Not(HasSubstr("[http]")));
}

TEST_F(HttpClientLogTest, FailedBuildLogsTheRedactedReasonOnceAndFallsBackToDefaults) {
    std::vector<HttpClientConfig> configs;
    CaptureStderr();
    const auto client = build_client_with_fallback(failing_builder(1, proxy_error(), configs));
    const std::string err = GetCapturedStderr();

    ASSERT_NE(client, nullptr);
    ASSERT_EQ(configs.size(), 2u);
    // The first attempt must use the shared settings and the second a default-constructed config.
    // Retrying with the same settings would probably meet the same failure.
    expect_same_config(configs[0], HttpClientConfig::shared_defaults());
    expect_same_config(client->config(), HttpClientConfig{});
    // An exact comparison: standard error holds this one line and nothing else.
    EXPECT_EQ(err, fallback_line(proxy_error()) + "\n");
    EXPECT_THAT(err, Not(HasSubstr("abc-secret")));
    const std::string file = logged();
    EXPECT_THAT(file, HasSubstr(fallback_line(proxy_error()) + "\n"));
    // Equal first and last positions mean the tag occurs once. They would also be equal if it were
    // absent, but the check above has already found the line.
    EXPECT_EQ(file.find("[http]"), file.rfind("[http]")) << file;
}

TEST_F(HttpClientLogTest, SecondFailedBuildPanics) {
    std::vector<HttpClientConfig> configs;
    CaptureStderr();
    // With both builds failing there is no client to return, so the function must throw. The cast
    // discards the result that the expression would otherwise leave unused.
    EXPECT_THROW((void)build_client_with_fallback(failing_builder(2, proxy_error(), configs)),
                 Panic);
    const std::string err = GetCapturedStderr();
    // Exactly two attempts: there is no third try after the defaults have failed.
    EXPECT_EQ(configs.size(), 2u);
    // The first failure is logged before the second attempt, so its reason survives the panic. A
    // substring match leaves room for whatever else is printed.
    EXPECT_THAT(err, HasSubstr(fallback_line(proxy_error())));
}

}  // namespace
}  // namespace quillan
