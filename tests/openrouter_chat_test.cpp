// One chat completion through OpenRouter, as a loopback fake of the service sees it and answers
// it: the request body, the cut-off answer, the answers without text, and the transport's
// failures passed on unchanged.
#include "domain/services/openrouter_chat.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The first test spells this key out again in its expected Authorization header, so the two change
// together.
constexpr std::string_view TEST_KEY = "sk-or-chat-5c1d";

test::FakeAnswer json_answer(std::string body) {
    return {.body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
}

class OpenRouterCleanup : public ::testing::Test {
  protected:
    // The account is built on each call from the fake's own address. Its base URL ends in /api/v1,
    // and the chat path is appended to that, which gives the /api/v1/chat/completions the first
    // test expects.
    Result<ChatCompletion> cleanup(const ChatCleanupRequest& request) {
        const OpenRouterAccount account{.base_url = service_.base_url() + "/api/v1",
                                        .key = std::string(TEST_KEY),
                                        .referer = "https://app.example.test/"};
        return openrouter_cleanup(*client_, account, sleeper_, request);
    }

    // Members are destroyed in reverse order, so the client and its connections are gone before
    // the service they talk to.
    test::FakeService service_;
    std::shared_ptr<HttpClient> client_ = test::make_test_client();
    // Records the waits asked for between attempts, so the retry test can check their exact
    // lengths.
    test::FakeSleeper sleeper_;
};

TEST_F(OpenRouterCleanup, ServiceSeesTheChatBodyWithTheWidenedTemperature) {
    service_.push(json_answer(
        R"({"choices":[{"finish_reason":"stop","message":{"content":"  Cleaned text.\n"}}]})"));

    // 0.1F is not exactly 0.1: widened to double it is 0.10000000149011612, and that is the number
    // the expected body carries.
    auto answer = cleanup(
        {.system = "You clean.", .user = "um so hello", .max_tokens = 1024, .temperature = 0.1F});

    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->text, "  Cleaned text.\n");  // as written: the callers judge it
    EXPECT_FALSE(answer->truncated);
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-or-chat-5c1d");
    EXPECT_EQ(requests[0].header("X-Title"), "Quillan Deruz");
    // The body is compared as text, not as parsed JSON, so the order of the keys is pinned too:
    // model, messages, temperature, max_tokens.
    EXPECT_EQ(requests[0].body,
              R"({"model":"openai/gpt-4o-mini","messages":[{"role":"system","content":"You )"
              R"(clean."},{"role":"user","content":"um so hello"}],)"
              R"("temperature":0.10000000149011612,"max_tokens":1024})");
}

TEST_F(OpenRouterCleanup, ZeroTemperatureIsWrittenAsAFloatingZero) {
    // The temperature is left out of this request, so its default is what gets written, and as 0.0
    // rather than 0.
    EXPECT_THAT(openrouter_chat_body({.system = "s", .user = "u", .max_tokens = 512}).dump(),
                HasSubstr(R"("temperature":0.0,"max_tokens":512)"));
    // JSON has no NaN, so such a temperature is written as null instead of making the dump fail.
    EXPECT_THAT(openrouter_chat_body({.temperature = std::nanf("")}).dump(),
                HasSubstr(R"("temperature":null)"));
}

// Truncation is a success, not an error: the result holds true with an empty text. A caller that
// looks at the text alone can't tell it from an empty answer and has to check the truncated flag
// as well.
TEST_F(OpenRouterCleanup, ALengthStopIsTruncatedAndItsPartialTextDropped) {
    service_.push(json_answer(
        R"({"choices":[{"finish_reason":"length","message":{"content":"Half a sen"}}]})"));

    // The notice goes to stderr, so capturing has to start before the call and end before the
    // checks.
    CaptureStderr();
    auto answer = cleanup({.system = "s", .user = "u", .max_tokens = 512});
    const std::string log = GetCapturedStderr();

    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_TRUE(answer->truncated);
    EXPECT_EQ(answer->text, "");
    EXPECT_THAT(log, HasSubstr("[openrouter] reply truncated (finish_reason=length)"));
}

// An empty string is still a string. It counts as an answer, unlike the missing or mistyped
// content in the next test.
TEST(ReadChatCompletion, AnEmptyContentIsAValidAnswer) {
    auto answer = read_chat_completion(
        Json::parse(R"({"choices":[{"finish_reason":"stop","message":{"content":""}}]})"));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->text, "");
    EXPECT_FALSE(answer->truncated);
}

TEST(ReadChatCompletion, AnAnswerWithoutStringContentHasNoText) {
    // Each reply breaks the path to the text at another step: null content, content that is an
    // array, no first choice, no choices at all, and a top level that is not an object. All end in
    // the same error and the same sentence.
    for (const char* reply : {R"({"choices":[{"message":{"content":null}}]})",
                              R"({"choices":[{"message":{"content":["a"]}}]})", R"({"choices":[]})",
                              R"({"id":"x"})", R"([1,2])"}) {
        SCOPED_TRACE(reply);
        auto answer = read_chat_completion(Json::parse(reply));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), AppError::Kind::Other);
        EXPECT_EQ(user_sentence(answer.error()), "Cleanup service returned no text");
    }
}

TEST_F(OpenRouterCleanup, TransportFailuresComeBackUnchanged) {
    service_.push({.status = 402, .body = "no credits left"});

    auto answer = cleanup({.system = "s", .user = "u", .max_tokens = 512});

    ASSERT_FALSE(answer);
    // The status is classified by the transport, and the chat layer adds nothing: the fault and
    // the detail with the service's own words arrive as they were made.
    EXPECT_EQ(fault_of(answer.error()), Fault::QuotaExceeded);
    EXPECT_EQ(answer.error().classified_detail(),
              "the shared OpenRouter account is out of credits (402): no credits left");
}

TEST_F(OpenRouterCleanup, ServerErrorsAreRetriedWithinThreeAttempts) {
    service_.push({.status = 503, .body = "busy"});
    service_.push({.status = 502, .body = "busy"});
    // This answer has no finish_reason, and its text is still accepted.
    service_.push(json_answer(R"({"choices":[{"message":{"content":"third"}}]})"));

    auto answer = cleanup({.system = "s", .user = "u", .max_tokens = 512});

    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->text, "third");
    // Three attempts have two gaps between them, so there are two waits, the second double the
    // first. No wait follows the answer that succeeded.
    EXPECT_THAT(sleeper_.waits(), ElementsAre(400ms, 800ms));
}

TEST_F(OpenRouterCleanup, AGivenTimeOutEndsAStalledRequestWithoutAnotherAttempt) {
    // The answer is held for 5 s against a limit of 200 ms, so the client is certain to give up
    // first.
    service_.push({.body = "{}", .delay = 5s});

    auto answer = cleanup({.system = "s", .user = "u", .max_tokens = 512, .timeout = 200ms});

    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), AppError::Kind::ProcessingTimedOut);
    // On a busy machine the one attempt may reach the service after the client gave up on it.
    EXPECT_TRUE(service_.wait_for_requests(1, 10s));
    EXPECT_EQ(service_.requests().size(), 1U);
}

}  // namespace
}  // namespace quillan
