#include "domain/services/relay_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/http_client.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::string_view TEST_TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl";
constexpr std::string_view SESSION_PREFIX =
    "Your session has expired — please sign in again. Because: ";
constexpr std::string_view TIMED_OUT_SENTENCE =
    "Processing timed out — your recording is saved, you can try again.";

// Everything an error lets out: what the user, the log and the alerts get.
std::string all_error_text(const AppError& error) {
    return error.display() + "\n" + user_sentence(error) + "\n" + error_detail(error).value_or("") +
           "\n" + error_chain_redacted(error);
}

class RelayPost : public ::testing::Test {
  protected:
    std::string url(std::string_view path = RELAY_TITLE_PATH) const {
        return service_.base_url() + std::string(path);
    }

    Result<Json> post(std::uint32_t max_attempts, const Json& body = Json{{"text", "hello"}}) {
        return relay_post(*client_, url(), TEST_TOKEN, body, max_attempts, sleeper_);
    }

    // Declared before the client, so the client (and its connections) goes first.
    test::FakeService service_;
    std::shared_ptr<HttpClient> client_ = test::make_test_client();
    test::FakeSleeper sleeper_;
};

TEST_F(RelayPost, RelaySeesOneBearerPostWithTheTranscriptionBody) {
    service_.push({.body = R"({"text":"hallo welt","model":"gpt-4o-transcribe"})",
                   .headers = {{"Content-Type", "application/json"}}});
    const Json body = relay_transcription_body({.audio_b64 = "GkXfo59ChoEBQveBAULygQRC84EI+/=",
                                                .mime_type = "audio/webm;codecs=opus",
                                                .model = "gpt-4o-mini-transcribe",
                                                .prompt = "Quillan, Deruz",
                                                .language = "de"});

    auto reply = relay_post(*client_, url(RELAY_TRANSCRIBE_PATH), TEST_TOKEN, body, 3, sleeper_);

    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(*reply, Json::parse(R"({"text":"hallo welt","model":"gpt-4o-transcribe"})"));
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto& seen = requests[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/v1/transcribe");
    EXPECT_EQ(seen.query, "");
    EXPECT_EQ(seen.header("Authorization"), fmt::format("Bearer {}", TEST_TOKEN));
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(Json::parse(seen.body), (Json{{"audio_b64", "GkXfo59ChoEBQveBAULygQRC84EI+/="},
                                            {"mime_type", "audio/webm;codecs=opus"},
                                            {"model", "gpt-4o-mini-transcribe"},
                                            {"prompt", "Quillan, Deruz"},
                                            {"language", "de"}}));
    EXPECT_THAT(sleeper_.waits(), IsEmpty());
}

TEST_F(RelayPost, ServerErrorsAreRetriedAfterDoublingWaits) {
    service_.push({.status = 503, .body = "busy"});
    service_.push({.status = 503, .body = "busy"});
    service_.push({.body = R"({"text":"third time"})"});

    CaptureStderr();
    auto reply = post(3);
    const std::string log = GetCapturedStderr();

    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ((*reply)["text"], "third time");
    EXPECT_EQ(service_.requests().size(), 3U);
    EXPECT_THAT(sleeper_.waits(), ElementsAre(400ms, 800ms));
    EXPECT_THAT(log,
                HasSubstr("[proxy] attempt 1/3 got 503 Service Unavailable, retrying in 400ms\n"));
    EXPECT_THAT(log,
                HasSubstr("[proxy] attempt 2/3 got 503 Service Unavailable, retrying in 800ms\n"));
    EXPECT_THAT(log, Not(HasSubstr(TEST_TOKEN)));
}

TEST_F(RelayPost, SingleAttemptIsNotRetried) {
    for (const std::uint32_t max_attempts : {0U, 1U}) {
        SCOPED_TRACE(max_attempts);
        const std::size_t before = service_.requests().size();
        service_.push({.status = 503, .body = R"({"error":"model pool exhausted"})"});
        service_.push({.body = R"({"text":"not asked for"})"});

        auto reply = post(max_attempts);

        ASSERT_FALSE(reply);
        EXPECT_EQ(service_.requests().size(), before + 1);
        EXPECT_THAT(sleeper_.waits(), IsEmpty());
        EXPECT_EQ(fault_of(reply.error()), Fault::UpstreamUnavailable);
        EXPECT_EQ(reply.error().classified_detail(),
                  "transcription service error (503 Service Unavailable): model pool exhausted");
        // The answer a retry would have taken is still waiting.
        ASSERT_TRUE(post(1));
    }
}

TEST_F(RelayPost, GatewayTimeoutEndsAtOnceEvenWithAttemptsLeft) {
    service_.push({.status = 504, .body = "upstream slow"});
    service_.push({.body = R"({"text":"not asked for"})"});

    CaptureStderr();
    auto reply = post(3);
    const std::string log = GetCapturedStderr();

    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), AppError::Kind::ProcessingTimedOut);
    EXPECT_EQ(fault_of(reply.error()), Fault::UpstreamTimeout);
    EXPECT_EQ(user_sentence(reply.error()), TIMED_OUT_SENTENCE);
    EXPECT_EQ(service_.requests().size(), 1U);
    EXPECT_THAT(sleeper_.waits(), IsEmpty());
    EXPECT_THAT(log, HasSubstr("[proxy] upstream gateway timeout (504 Gateway Timeout)\n"));
}

TEST_F(RelayPost, SilentUpstreamIsRetriedThenTimedOut) {
    service_.set_responder([](const test::RecordedRequest&) {
        return test::FakeAnswer{.status = 502,
                                .body = R"({"error":"upstream did not respond in 60s"})"};
    });

    CaptureStderr();
    auto reply = post(3);
    const std::string log = GetCapturedStderr();

    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), AppError::Kind::ProcessingTimedOut);
    EXPECT_EQ(service_.requests().size(), 3U);
    EXPECT_THAT(sleeper_.waits(), ElementsAre(400ms, 800ms));
    EXPECT_THAT(log, HasSubstr("[proxy] upstream timed out (502 Bad Gateway): upstream did not "
                               "respond in 60s\n"));
}

struct StatusCase {
    std::string name;
    int status;
    std::string body;
    AppError::Kind kind;
    Fault fault;
    std::string sentence;
    std::string detail;  // `error_detail`; empty for a variant without one
};

const std::string UNAVAILABLE(RELAY_UNAVAILABLE_MESSAGE);
const std::string LIMIT(RELAY_LIMIT_MESSAGE);

std::string session(std::string_view reason) {
    return fmt::format("{}{}", SESSION_PREFIX, reason);
}

TEST_F(RelayPost, EveryRefusingStatusBecomesItsErrorWithoutRetry) {
    using Kind = AppError::Kind;
    const std::vector<StatusCase> cases = {
        {"auth without sign-in words", 403, "<html>Forbidden by firewall</html>", Kind::Classified,
         Fault::AuthRejected, UNAVAILABLE,
         "upstream rejected the request (403 Forbidden): <html>Forbidden by firewall</html>"},
        {"lower-case word is no sign-in word", 401, "missing authorization", Kind::Classified,
         Fault::AuthRejected, UNAVAILABLE,
         "upstream rejected the request (401 Unauthorized): missing authorization"},
        {"email domain", 403, R"({"error":"Email domain not allowed"})", Kind::SessionRejected,
         Fault::AuthRejected, session("this account is not allowed to use Quillan"),
         "this account is not allowed to use Quillan"},
        {"verification before audience", 401,
         R"({"error":"Token verification failed: wrong audience"})", Kind::SessionRejected,
         Fault::AuthRejected, session("your sign-in could not be verified"),
         "your sign-in could not be verified"},
        {"google id token", 401, "Invalid Google ID token", Kind::SessionRejected,
         Fault::AuthRejected, session("your sign-in could not be verified"),
         "your sign-in could not be verified"},
        {"audience", 401, "Authorization rejected: audience mismatch", Kind::SessionRejected,
         Fault::AuthRejected, session("this build's sign-in configuration was rejected"),
         "this build's sign-in configuration was rejected"},
        {"authorization", 401, "Authorization header missing", Kind::SessionRejected,
         Fault::AuthRejected, session("the request arrived without a sign-in"),
         "the request arrived without a sign-in"},
        {"email domain before verification", 403,
         "Token verification passed; Email domain example.org refused", Kind::SessionRejected,
         Fault::AuthRejected, session("this account is not allowed to use Quillan"),
         "this account is not allowed to use Quillan"},
        {"daily cap", 429, R"({"error":"Daily request limit of 200 reached"})", Kind::Classified,
         Fault::QuotaExceeded, LIMIT, "429 per-user daily cap: Daily request limit of 200 reached"},
        {"other 429", 429, "slow down", Kind::Classified, Fault::RateLimited, LIMIT,
         "429 upstream rate limit / quota: slow down"},
        {"daily words in another case", 429, "daily request limit", Kind::Classified,
         Fault::RateLimited, LIMIT, "429 upstream rate limit / quota: daily request limit"},
        {"empty 429", 429, "", Kind::Classified, Fault::RateLimited, LIMIT,
         "429 upstream rate limit / quota: no reason given"},
        {"bad request", 400, R"({"error":"audio_b64 missing"})", Kind::Classified,
         Fault::UpstreamUnavailable, UNAVAILABLE,
         "transcription service error (400 Bad Request): audio_b64 missing"},
        {"not found", 404, "  no such path\n", Kind::Classified, Fault::UpstreamUnavailable,
         UNAVAILABLE, "transcription service error (404 Not Found): no such path"},
        {"redirect", 302, "", Kind::Classified, Fault::UpstreamUnavailable, UNAVAILABLE,
         "transcription service error (302 Found): no reason given"},
        {"unknown 4xx", 499, "gone", Kind::Classified, Fault::UpstreamUnavailable, UNAVAILABLE,
         "transcription service error (499 <unknown status code>): gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = service_.requests().size();
        service_.push({.status = c.status, .body = c.body});

        CaptureStderr();
        auto reply = post(3);
        const std::string log = GetCapturedStderr();

        ASSERT_FALSE(reply);
        EXPECT_EQ(service_.requests().size(), before + 1) << "refusals are never retried";
        EXPECT_THAT(sleeper_.waits(), IsEmpty());
        EXPECT_EQ(reply.error().kind(), c.kind);
        EXPECT_EQ(fault_of(reply.error()), c.fault);
        EXPECT_EQ(user_sentence(reply.error()), c.sentence);
        EXPECT_EQ(error_detail(reply.error()).value_or(""), c.detail);
        if (c.kind == AppError::Kind::SessionRejected)
            EXPECT_THAT(log, HasSubstr("[proxy] auth rejected by relay: "));
        else
            EXPECT_THAT(log, Not(HasSubstr("auth rejected by relay")));
    }
}

TEST_F(RelayPost, ServerErrorAfterTheLastAttemptIsUpstreamUnavailable) {
    service_.set_responder([](const test::RecordedRequest&) {
        return test::FakeAnswer{.status = 502, .body = "  upstream down \n"};
    });

    auto reply = post(2);

    ASSERT_FALSE(reply);
    EXPECT_EQ(service_.requests().size(), 2U);
    EXPECT_THAT(sleeper_.waits(), ElementsAre(400ms));
    EXPECT_EQ(fault_of(reply.error()), Fault::UpstreamUnavailable);
    EXPECT_EQ(user_sentence(reply.error()), RELAY_UNAVAILABLE_MESSAGE);
    EXPECT_EQ(reply.error().classified_detail(),
              "transcription service error (502 Bad Gateway): upstream down");
}

TEST_F(RelayPost, SignInFailureLogsTheReasonButNeverAnEchoedToken) {
    service_.push(
        {.status = 401, .body = fmt::format("Token verification failed for {}", TEST_TOKEN)});

    CaptureStderr();
    auto reply = post(3);
    const std::string log = GetCapturedStderr();

    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), AppError::Kind::SessionRejected);
    EXPECT_THAT(log, HasSubstr("[proxy] auth rejected by relay: Token verification failed for "
                               "<redacted>\n"));
    EXPECT_THAT(log, Not(HasSubstr(TEST_TOKEN)));
}

TEST_F(RelayPost, EchoedTokenIsKeptOutOfTheErrorDetail) {
    // The cut at 160 characters must not leave a fragment of the token behind either.
    const std::vector<std::string> bodies = {
        fmt::format("bad header: Bearer {}", TEST_TOKEN),
        fmt::format("{}{}", std::string(140, 'x'), TEST_TOKEN),
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        service_.push({.status = 400, .body = body});

        auto reply = post(1);

        ASSERT_FALSE(reply);
        EXPECT_THAT(all_error_text(reply.error()), Not(HasSubstr(TEST_TOKEN.substr(0, 12))));
    }
}

TEST_F(RelayPost, SuccessThatIsNotJsonIsAnUnreadableAnswer) {
    service_.push({.body = "<html>hello</html>"});

    auto reply = post(3);

    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), AppError::Kind::Json);
    EXPECT_EQ(user_sentence(reply.error()),
              "Quillan received a reply it could not read. Please try again.");
    EXPECT_EQ(service_.requests().size(), 1U);
    EXPECT_THAT(sleeper_.waits(), IsEmpty());
}

TEST_F(RelayPost, HangUpIsTheClientErrorAndNotRetried) {
    service_.push(test::FakeAnswer::hang_up());
    service_.push({.body = R"({"text":"too late"})"});

    CaptureStderr();
    auto reply = post(3);
    const std::string log = GetCapturedStderr();

    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), AppError::Kind::Http);
    EXPECT_THAT(sleeper_.waits(), IsEmpty());
    EXPECT_THAT(log, HasSubstr("[proxy] request failed after 1 attempt(s): "));
}

TEST_F(RelayPost, ClientTimeOutEndsTheCallWithoutAnotherAttempt) {
    client_ = test::make_test_client({.request_timeout = 150ms});
    service_.set_responder([](const test::RecordedRequest&) {
        return test::FakeAnswer{.body = R"({"text":"late"})", .delay = 10s};
    });

    CaptureStderr();
    auto reply = post(3);
    const std::string log = GetCapturedStderr();

    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), AppError::Kind::ProcessingTimedOut);
    EXPECT_EQ(fault_of(reply.error()), Fault::UpstreamTimeout);
    EXPECT_EQ(user_sentence(reply.error()), TIMED_OUT_SENTENCE);
    // On a busy machine the one attempt may reach the service after the client gave up on it.
    EXPECT_TRUE(service_.wait_for_requests(1, 10s));
    EXPECT_EQ(service_.requests().size(), 1U);
    EXPECT_THAT(sleeper_.waits(), IsEmpty());
    EXPECT_THAT(log, HasSubstr("[proxy] timed out after 1 attempt(s): "));
}

TEST(RelayConnect, RefusedConnectionIsRetriedThenTheClientError) {
    test::RefusingPort refusing;
    auto client = test::make_test_client();
    test::FakeSleeper sleeper;

    CaptureStderr();
    auto reply = relay_post(*client, refusing.base_url() + "/v1/enhance", TEST_TOKEN,
                            Json::object(), 3, sleeper);
    const std::string log = GetCapturedStderr();

    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), AppError::Kind::Http);
    EXPECT_EQ(fault_of(reply.error()), Fault::NetworkOffline);
    EXPECT_THAT(sleeper.waits(), ElementsAre(400ms, 800ms));
    EXPECT_THAT(log, HasSubstr("[proxy] attempt 1/3 could not connect, retrying in 400ms: "));
    EXPECT_THAT(log, HasSubstr("[proxy] attempt 2/3 could not connect, retrying in 800ms: "));
    EXPECT_THAT(log, HasSubstr("[proxy] request failed after 3 attempt(s): "));
    EXPECT_THAT(log, Not(HasSubstr("attempt 3/3")));
    EXPECT_THAT(log, Not(HasSubstr(TEST_TOKEN)));
    EXPECT_THAT(all_error_text(reply.error()), Not(HasSubstr(TEST_TOKEN)));
}

TEST(RelayRetry, DelayDoublesFromTheBaseAndStopsGrowing) {
    EXPECT_EQ(relay_retry_delay(0), 400ms);
    EXPECT_EQ(relay_retry_delay(1), 400ms);
    EXPECT_EQ(relay_retry_delay(2), 800ms);
    EXPECT_EQ(relay_retry_delay(3), 1600ms);
    const auto capped = std::chrono::milliseconds(400LL * 0xFFFF'FFFFLL);
    EXPECT_EQ(relay_retry_delay(33), capped);
    EXPECT_EQ(relay_retry_delay(UINT32_MAX), capped);
}

TEST(RelayUrl, PathIsAppendedToTheRelayBase) {
    const test::ScopedEnv base("QUILLAN_PROXY_URL", "https://relay.example.test/");

    EXPECT_EQ(relay_url(RELAY_TRANSCRIBE_PATH), "https://relay.example.test/v1/transcribe");
    EXPECT_EQ(relay_url(RELAY_DIARIZE_PATH), "https://relay.example.test/v1/diarize");
}

struct ReasonCase {
    std::string name;
    std::string body;
    std::string reason;
};

TEST(RelayErrorReason, ReasonIsTheErrorStringOrTheTrimmedBody) {
    std::string letters;  // 250 code points, 375 bytes: a cut by bytes would show
    for (int i = 0; i < 250; ++i)
        letters += (i % 2 == 0) ? "é" : "x";
    const std::string cut_letters = letters.substr(0, 160 / 2 * 3) + "…";
    const std::string spaced = std::string(155, 'a') + "      tail";  // space at the cut
    const std::vector<ReasonCase> cases = {
        {"json error string", R"({"error":"  quota gone "})", "quota gone"},
        {"json error number", "  {\"error\": 42}\n", R"({"error": 42})"},
        {"json without error", R"({"message":"x"})", R"({"message":"x"})"},
        {"json error object", R"({"error":{"message":"x"}})", R"({"error":{"message":"x"}})"},
        {"plain text", "\t Bad Gateway \n", "Bad Gateway"},
        {"empty", "", "no reason given"},
        {"blank", " \n\t\u3000", "no reason given"},
        {"blank error string", R"({"error":"   "})", "no reason given"},
        {"long plain text", std::string(500, 'z'), std::string(160, 'z') + "…"},
        {"exactly the limit", std::string(160, 'z'), std::string(160, 'z')},
        {"cut counts code points", letters, cut_letters},
        {"cut trims trailing space", spaced, std::string(155, 'a') + "…"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relay_error_reason(c.body), c.reason) << c.name;
}

TEST(RelayBody, PromptAndLanguageAreSentOnlyWhenGiven) {
    const Json bare = relay_transcription_body(
        {.audio_b64 = "AAAA", .mime_type = "audio/wav", .model = "whisper-1"});
    EXPECT_EQ(bare,
              (Json{{"audio_b64", "AAAA"}, {"mime_type", "audio/wav"}, {"model", "whisper-1"}}));

    const Json with_prompt = relay_transcription_body(
        {.audio_b64 = "AAAA", .mime_type = "audio/wav", .model = "whisper-1", .prompt = "Deruz"});
    EXPECT_EQ(with_prompt["prompt"], "Deruz");
    EXPECT_FALSE(with_prompt.contains("language"));

    const Json with_language = relay_transcription_body(
        {.audio_b64 = "AAAA", .mime_type = "audio/wav", .model = "whisper-1", .language = "fr"});
    EXPECT_EQ(with_language["language"], "fr");
    EXPECT_FALSE(with_language.contains("prompt"));
}

TEST(RelayReply, TextIsReadFromTheReply) {
    auto read = relay_reply_text(Json{{"text", "guten Tag"}, {"model", "whisper-1"}});
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, "guten Tag");

    auto empty = relay_reply_text(Json{{"text", ""}});
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_EQ(*empty, "");
}

TEST(RelayReply, ReplyWithoutATextStringIsUpstreamUnavailable) {
    const std::vector<Json> broken = {
        Json{{"model", "gpt-4o-transcribe"}},
        Json{{"text", nullptr}},
        Json{{"text", 12}},
        Json::array({"text"}),
        Json("text"),
    };
    for (const auto& reply : broken) {
        auto read = relay_reply_text(reply);
        ASSERT_FALSE(read) << reply.dump();
        EXPECT_EQ(read.error().kind(), AppError::Kind::Classified);
        EXPECT_EQ(fault_of(read.error()), Fault::UpstreamUnavailable);
        EXPECT_EQ(user_sentence(read.error()), RELAY_UNAVAILABLE_MESSAGE);
        EXPECT_EQ(read.error().classified_detail(),
                  "the service answered 200 with no `text` field");
    }
}

}  // namespace
}  // namespace quillan
