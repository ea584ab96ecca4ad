// The attempt loop every service client shares, against a scripted service on loopback: which
// outcomes are sent again (the client's table decides), the waits between attempts, that every
// attempt carries the same request, and what a request that never got an answer becomes.
#include "base/http_retry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Both the header sent with each request and the text searched for in the captured log, so the
// checks that it stays out of the log look for exactly what was sent.
constexpr std::string_view SECRET = "Bearer never-logged-7c1f";

// Stands in for a client's table when passed as retry_answer. A 503 makes it true and the request
// is sent again; a 429 makes it false and that answer is returned.
bool server_error(const HttpResponse& answer) {
    return is_server_error_status(answer.status);
}

class SendWithRetries : public ::testing::Test {
  protected:
    // Plants two secrets, one in the query and one in a header, because a failure's text can quote
    // the URL as well. The test with the refused port looks for both in the log.
    HttpRequest request_to(const std::string& base_url) const {
        return {.method = "POST",
                .url = base_url + "/v1/thing?key=query-secret",
                .headers = {{"Authorization", std::string(SECRET)}},
                .body = R"({"audio_b64":"T2dnUwACAAAAAAAA"})"};
    }

    // Takes the policy whole, so a test names just the fields it is about and the others keep
    // their defaults, such as the 400 ms first wait.
    RetriedResponse send(const HttpRequest& request, RetryPolicy policy) {
        return send_with_retries(*client_, request, policy, sleeper_);
    }

    // Declared before the client, so the client (and its connections) goes first.
    test::FakeService service_;
    std::shared_ptr<HttpClient> client_ = test::make_test_client();
    // Declared before the sleeper, which is built on it. Waits between attempts move this clock,
    // so tests add up delays without spending them.
    test::FakeClock clock_;
    test::FakeSleeper sleeper_{clock_};
};

TEST_F(SendWithRetries, AnswersTheTableRetriesAreSentAgainWithTheSameRequestAfterDoublingWaits) {
    // Answers are served in the order pushed. The first two are in the table, so waits of 250 and
    // 500 ms follow them, 750 ms together; the 200 ends the loop on attempt 3 of the 4 allowed.
    service_.push({.status = 503});
    service_.push({.status = 502});
    service_.push({.status = 200, .body = "done"});
    const HttpRequest request = request_to(service_.base_url());

    CaptureStderr();
    const RetriedResponse sent = send(request, {.max_attempts = 4,
                                                .base_delay = 250ms,
                                                .retry_answer = server_error,
                                                .log_tag = "[test]"});
    const std::string log = GetCapturedStderr();

    ASSERT_TRUE(sent.response) << sent.response.error().display();
    EXPECT_EQ(sent.response->status, 200);
    EXPECT_EQ(sent.response->body, "done");
    EXPECT_EQ(sent.attempts, 3u);
    EXPECT_THAT(sleeper_.waits(), ElementsAre(250ms, 500ms));
    EXPECT_EQ(clock_.elapsed(), 750ms);
    const auto requests = service_.requests();
    // Without this count the loop below would pass on an empty list.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& seen : requests) {
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.body, request.body);
        EXPECT_EQ(seen.header("Authorization"), std::string(SECRET));
    }
    EXPECT_THAT(log,
                HasSubstr("[test] attempt 1/4 got 503 Service Unavailable, retrying in 250ms\n"));
    EXPECT_THAT(log, HasSubstr("[test] attempt 2/4 got 502 Bad Gateway, retrying in 500ms\n"));
    EXPECT_THAT(log, Not(HasSubstr(SECRET)));
}

// One way for the loop to stop. The requests field counts the first send too, so the waits
// expected are one fewer, and it must be at least 1 or that subtraction wraps around.
struct StopCase {
    std::string name;
    int status;
    std::uint32_t max_attempts;
    std::size_t requests;  // sent before the loop stopped
};

class SendWithRetriesStops : public SendWithRetries,
                             public ::testing::WithParamInterface<StopCase> {};

TEST_P(SendWithRetriesStops, LastAnswerComesBackWhateverItsStatus) {
    const StopCase& scenario = GetParam();
    // Gives the same status to however many requests come, so one attempt too many shows up in the
    // counts instead of running out of scripted answers.
    service_.set_responder(
        [&](const test::RecordedRequest&) { return test::FakeAnswer{.status = scenario.status}; });

    const RetriedResponse sent = send(
        request_to(service_.base_url()),
        {.max_attempts = scenario.max_attempts, .retry_answer = server_error, .log_tag = "[test]"});

    ASSERT_TRUE(sent.response) << sent.response.error().display();
    EXPECT_EQ(sent.response->status, scenario.status);
    EXPECT_EQ(sent.attempts, scenario.requests);
    EXPECT_EQ(service_.requests().size(), scenario.requests);
    EXPECT_EQ(sleeper_.waits().size(), scenario.requests - 1);
}

// The limit and the table stop the loop separately: 429 ends after 1 of 3 because the table says
// no, 500 ends after 2 of 2 although the table says yes. A limit of 0 still sends once. Each name
// becomes part of a test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    HttpRetry, SendWithRetriesStops,
    ::testing::Values(StopCase{"AnswerOutsideTheTableIsNotSentAgain", 429, 3, 1},
                      StopCase{"SuccessIsNotSentAgain", 200, 3, 1},
                      StopCase{"TableAnswerOnTheLastAttemptComesBack", 500, 2, 2},
                      StopCase{"ZeroAttemptsSendsOnce", 503, 0, 1}),
    [](const auto& info) { return info.param.name; });

// An empty retry_answer means that even a 503 is final, with two attempts left unused.
TEST_F(SendWithRetries, WithoutATableNoAnswerIsSentAgain) {
    service_.push({.status = 503});

    const RetriedResponse sent =
        send(request_to(service_.base_url()), {.max_attempts = 3, .log_tag = "[test]"});

    ASSERT_TRUE(sent.response);
    EXPECT_EQ(sent.response->status, 503);
    EXPECT_EQ(sent.attempts, 1u);
    EXPECT_THAT(sleeper_.waits(), IsEmpty());
}

TEST_F(SendWithRetries, UnreachableServerIsTriedAgainByDefaultAndItsLastFailureComesBack) {
    test::RefusingPort refusing;

    CaptureStderr();
    const RetriedResponse sent =
        send(request_to(refusing.base_url()), {.max_attempts = 3, .log_tag = "[test]"});
    const std::string log = GetCapturedStderr();

    ASSERT_FALSE(sent.response);
    EXPECT_TRUE(is_connection_failure(sent.response.error()));
    EXPECT_EQ(sent.attempts, 3u);
    // No base delay was given, so the default of 400 ms doubles once. Nothing is waited after the
    // third failure.
    EXPECT_THAT(sleeper_.waits(), ElementsAre(400ms, 800ms));
    EXPECT_THAT(log, HasSubstr("[test] attempt 1/3 could not connect, retrying in 400ms: "));
    EXPECT_THAT(log, HasSubstr("[test] attempt 2/3 could not connect, retrying in 800ms: "));
    // A line is written when another attempt will follow, so the last failure reaches the caller
    // through the result and not through this log.
    EXPECT_THAT(log, Not(HasSubstr("attempt 3/3")));
    EXPECT_THAT(log, Not(HasSubstr("query-secret")));
    EXPECT_THAT(log, Not(HasSubstr(SECRET)));
}

// The same refused connection that the default rule tries three times ends after one attempt once
// the client's rule says no.
TEST_F(SendWithRetries, ClientsOwnFailureRuleDecidesWhetherAFailureIsTriedAgain) {
    test::RefusingPort refusing;

    const RetriedResponse sent = send(request_to(refusing.base_url()),
                                      {.max_attempts = 3,
                                       .retry_failure = [](const AppError&) { return false; },
                                       .log_tag = "[test]"});

    ASSERT_FALSE(sent.response);
    EXPECT_EQ(sent.attempts, 1u);
    EXPECT_THAT(sleeper_.waits(), IsEmpty());
}

TEST_F(SendWithRetries, TimeOutIsNeverTriedAgainByDefault) {
    service_.set_responder([](const test::RecordedRequest&) {
        return test::FakeAnswer{.body = "late", .delay = 10s};
    });
    HttpRequest request = request_to(service_.base_url());
    // This wait passes in real time, not on the fake clock: the client gives up after 150 ms, long
    // before the answer due at 10 s.
    request.timeout = 150ms;

    const RetriedResponse sent = send(request, {.max_attempts = 3, .log_tag = "[test]"});

    ASSERT_FALSE(sent.response);
    EXPECT_TRUE(is_timeout_failure(sent.response.error()));
    EXPECT_EQ(sent.attempts, 1u);
    // On a busy machine the one attempt may reach the service after the client gave up on it.
    EXPECT_TRUE(service_.wait_for_requests(1, 10s));
    EXPECT_EQ(service_.requests().size(), 1u);
    EXPECT_THAT(sleeper_.waits(), IsEmpty());
}

// Builds a chain as a failed request has it, the outer link first and the cause last. The outer
// link repeats the cause's flags, so a reader of either link sees the same kind of failure.
AppError failure_with(ErrorLink link) {
    WrappedError error;
    error.chain.push_back({"error sending request for url (http://127.0.0.1/x)", link.timed_out,
                           link.connect_failed});
    error.chain.push_back(std::move(link));
    return AppError::http(std::move(error));
}

TEST(UnansweredRequestError, TimeOutBecomesProcessingTimedOutAndIsLogged) {
    CaptureStderr();
    // The second field of the link is timed_out. It turns the Http error into ProcessingTimedOut,
    // and the log line keeps the attempt count and the cause.
    const AppError error =
        unanswered_request_error("[test]", 2, failure_with({"Operation timed out", true}));
    const std::string log = GetCapturedStderr();

    EXPECT_EQ(error.kind(), AppError::Kind::ProcessingTimedOut);
    EXPECT_THAT(log, HasSubstr("[test] timed out after 2 attempt(s): "));
    EXPECT_THAT(log, HasSubstr("Operation timed out"));
}

TEST(UnansweredRequestError, OtherFailureComesBackUnchangedAndUnlogged) {
    const AppError refused = failure_with({"Connection refused", false, true});

    CaptureStderr();
    const AppError error = unanswered_request_error("[test]", 3, refused);
    const std::string log = GetCapturedStderr();

    EXPECT_EQ(error.kind(), AppError::Kind::Http);
    // The kind alone would not show a rewrapped error, so the whole chain is compared as text too.
    EXPECT_EQ(error_chain_redacted(error), error_chain_redacted(refused));
    EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace quillan
