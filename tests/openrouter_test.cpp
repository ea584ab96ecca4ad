/*
 * Drives the OpenRouter transport against a loopback fake and checks what is sent, which failures
 * are tried again and how the others become errors. A fixture test first queues answers or sets a
 * responder, then calls post(), then reads back the recorded requests, the recorded waits and,
 * where it matters, the captured stderr. A 503 and a refused connection lead to another attempt
 * while attempts remain; gateway timeouts, refusals, a hang-up and an elapsed time limit end the
 * call at once. The remaining tests call the helpers around the transport without a server:
 * account settings, retry delay, status text, request body and transcript reader.
 */
#include "domain/services/openrouter.hpp"
#include "support/scoped_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/http_client.hpp"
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

// Also searched for in captured logs, where it must not turn up.
constexpr std::string_view TEST_KEY = "sk-or-test-7f3a91";

using test::ScopedEnv;

class OpenRouterPost : public ::testing::Test {
  protected:
    // Built anew on each call from the running fake's address. The base URL carries /api/v1, and
    // the request paths are appended to it.
    OpenRouterAccount account() const {
        return {.base_url = service_.base_url() + "/api/v1",
                .key = std::string(TEST_KEY),
                .referer = "https://app.example.test/"};
    }

    // The body is a bare minimum, since these tests look at the handling of the answer. The time
    // limit stays unset, which leaves the client's own limit in force unless a test sets one on
    // the returned request.
    static OpenRouterRequest chat_request(std::uint32_t max_attempts) {
        return {.path = std::string(OPENROUTER_CHAT_PATH),
                .body = Json{{"model", "openai/gpt-4o-mini"}},
                .max_attempts = max_attempts};
    }

    // client_ is read at the time of the call, so a test may put in a client with other limits
    // before it posts.
    Result<Json> post(const OpenRouterRequest& request) {
        return openrouter_post(*client_, account(), request, sleeper_);
    }

    // Declared before the client, so the client (and its connections) goes first.
    test::FakeService service_;
    std::shared_ptr<HttpClient> client_ = test::make_test_client();
    test::FakeSleeper sleeper_;
};

TEST_F(OpenRouterPost, ServiceSeesOnePostWithSharedKeyIdentificationAndBody) {
    service_.push({.body = R"({"text":"hello there","model":"openai/whisper-1"})",
                   .headers = {{"Content-Type", "application/json"}}});
    // Fills in the optional prompt and language too, so the check below covers the body in its
    // fullest form.
    const Json body = openrouter_transcription_body({.ladder_model = "whisper-1",
                                                     .audio_b64 = "UklGRg==",
                                                     .mime_type = "audio/wav",
                                                     .prompt = "Quillan, Deruz",
                                                     .language = "de"});

    auto reply =
        post({.path = std::string(OPENROUTER_TRANSCRIPTION_PATH), .body = body, .max_attempts = 3});

    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ((*reply)["text"], "hello there");
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto& seen = requests[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/v1/audio/transcriptions");
    EXPECT_EQ(seen.query, "");
    EXPECT_EQ(seen.header("Authorization"), fmt::format("Bearer {}", TEST_KEY));
    EXPECT_EQ(seen.header("HTTP-Referer"), "https://app.example.test/");
    EXPECT_EQ(seen.header("X-Title"), "Quillan Deruz");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    // Both sides are compared as parsed JSON, so key order and spacing do not matter here.
    EXPECT_EQ(Json::parse(seen.body), body);
}

// Only the gaps between attempts are waited out: three attempts give two waits, 400 ms and then
// 800 ms. The log numbers the attempt that failed, not the one about to start.
TEST_F(OpenRouterPost, ServerErrorsAreRetriedAfterDoublingWaits) {
    service_.push({.status = 503, .body = "busy"});
    service_.push({.status = 503, .body = "busy"});
    service_.push({.body = R"({"text":"third time"})"});

    CaptureStderr();
    auto reply = post(chat_request(3));
    const std::string log = GetCapturedStderr();

    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ((*reply)["text"], "third time");
    EXPECT_EQ(service_.requests().size(), 3U);
    EXPECT_THAT(sleeper_.waits(), ElementsAre(400ms, 800ms));
    EXPECT_THAT(log, HasSubstr("[openrouter] attempt 1/3 got 503 Service Unavailable, retrying "
                               "in 400ms"));
    EXPECT_THAT(log, HasSubstr("[openrouter] attempt 2/3 got 503 Service Unavailable, retrying "
                               "in 800ms"));
}

TEST_F(OpenRouterPost, ServerErrorOnTheLastAttemptIsUpstreamUnavailable) {
    // A responder answers however many requests come, so an attempt too many would show up in the
    // count instead of running out of queued answers.
    service_.set_responder([](const test::RecordedRequest&) {
        return test::FakeAnswer{.status = 502, .body = "  upstream down \n"};
    });

    auto reply = post(chat_request(3));

    ASSERT_FALSE(reply);
    EXPECT_EQ(service_.requests().size(), 3U);
    EXPECT_THAT(sleeper_.waits(), ElementsAre(400ms, 800ms));
    EXPECT_EQ(fault_of(reply.error()), Fault::UpstreamUnavailable);
    // The service's text is trimmed before it enters the detail: "  upstream down \n" becomes
    // "upstream down".
    EXPECT_EQ(reply.error().classified_detail(),
              "transcription service error (502): upstream down");
}

// An attempt count of 0 acts like 1: the request still goes out once, and its failure is
// classified as usual.
TEST_F(OpenRouterPost, ZeroAttemptsSendsOnceWithoutRetrying) {
    service_.set_responder([](const test::RecordedRequest&) {
        return test::FakeAnswer{.status = 500, .body = "oops"};
    });

    auto reply = post(chat_request(0));

    ASSERT_FALSE(reply);
    EXPECT_EQ(service_.requests().size(), 1U);
    EXPECT_THAT(sleeper_.waits(), IsEmpty());
    EXPECT_EQ(fault_of(reply.error()), Fault::UpstreamUnavailable);
}

// One gateway status and the log text it must produce, code and reason phrase included.
struct GatewayTimeoutCase {
    int status;
    std::string log_line;
};

// These two are 5xx codes as well, yet they are kept out of the retry rule: with three attempts
// allowed, one request goes out and no wait is recorded.
TEST_F(OpenRouterPost, GatewayTimeoutsEndAtOnceAsProcessingTimedOut) {
    const std::vector<GatewayTimeoutCase> cases = {
        {504, "[openrouter] gateway timeout (504 Gateway Timeout)"},
        {524, "[openrouter] gateway timeout (524 <unknown status code>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The fake keeps its requests across the loop, so each case counts from where the last one
        // ended.
        const std::size_t before = service_.requests().size();
        service_.push({.status = c.status, .body = "slow"});

        CaptureStderr();
        auto reply = post(chat_request(3));
        const std::string log = GetCapturedStderr();

        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind(), AppError::Kind::ProcessingTimedOut);
        EXPECT_EQ(service_.requests().size(), before + 1);
        // The sleeper is shared by the cases as well; an empty list here means that no case so far
        // has waited.
        EXPECT_THAT(sleeper_.waits(), IsEmpty());
        EXPECT_THAT(log, HasSubstr(c.log_line));
    }
}

// What one refusing status must turn into: the fault for the program, the sentence for the user,
// and the detail with the status and the service's own words. The sentence is the same for several
// faults, while the detail tells them apart.
struct StatusCase {
    int status;
    Fault fault;
    std::string_view sentence;
    std::string detail;
};

// The classification looks at the code alone, as every case sends the same body. 401 and 403 share
// a fault, 402 and 429 share a sentence but not a fault, and codes without a meaning of their own,
// even the redirect 302, fall to UpstreamUnavailable.
TEST_F(OpenRouterPost, EveryRefusingStatusIsClassifiedWithoutRetry) {
    const std::vector<StatusCase> cases = {
        {401, Fault::BadApiKey, OPENROUTER_UNAVAILABLE_MESSAGE,
         "the shared OpenRouter key was rejected (401) — revoked or rotated, a new build is "
         "needed: nope"},
        {403, Fault::BadApiKey, OPENROUTER_UNAVAILABLE_MESSAGE,
         "the shared OpenRouter key was rejected (403) — revoked or rotated, a new build is "
         "needed: nope"},
        {402, Fault::QuotaExceeded, OPENROUTER_LIMIT_MESSAGE,
         "the shared OpenRouter account is out of credits (402): nope"},
        {404, Fault::ModelUnavailable, OPENROUTER_UNAVAILABLE_MESSAGE,
         "OpenRouter does not serve the requested model (404): nope"},
        {429, Fault::RateLimited, OPENROUTER_LIMIT_MESSAGE,
         "OpenRouter is rate-limiting the shared account (429): nope"},
        {400, Fault::UpstreamUnavailable, OPENROUTER_UNAVAILABLE_MESSAGE,
         "transcription service error (400): nope"},
        {422, Fault::UpstreamUnavailable, OPENROUTER_UNAVAILABLE_MESSAGE,
         "transcription service error (422): nope"},
        {302, Fault::UpstreamUnavailable, OPENROUTER_UNAVAILABLE_MESSAGE,
         "transcription service error (302): nope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::size_t before = service_.requests().size();
        // The blanks around the word separate two treatments: the log line keeps the body as it
        // came, while the detail is trimmed to "nope".
        service_.push({.status = c.status, .body = "\n nope \t"});

        CaptureStderr();
        auto reply = post(chat_request(3));
        const std::string log = GetCapturedStderr();

        ASSERT_FALSE(reply);
        EXPECT_EQ(service_.requests().size(), before + 1) << "refusals are never retried";
        EXPECT_THAT(sleeper_.waits(), IsEmpty());
        EXPECT_EQ(reply.error().kind(), AppError::Kind::Classified);
        EXPECT_EQ(fault_of(reply.error()), c.fault);
        EXPECT_EQ(user_sentence(reply.error()), c.sentence);
        EXPECT_EQ(reply.error().classified_detail(), c.detail);
        EXPECT_THAT(log, HasSubstr(fmt::format("[openrouter] /chat/completions → {}: \n nope \t",
                                               http_status_text(c.status))));
        // The log names the path, the status and the body, but must never include the key that was
        // sent.
        EXPECT_THAT(log, Not(HasSubstr(TEST_KEY)));
    }
}

// The fault is BadApiKey, but the key belongs to the application, not to the user. The sentence
// must therefore not speak of an invalid key, and the cause stays in the detail.
TEST_F(OpenRouterPost, RejectedSharedKeyIsNeverToldToTheUserAsTheirInvalidKey) {
    service_.push({.status = 401, .body = R"({"error":{"message":"User not found."}})"});

    auto reply = post(chat_request(3));

    ASSERT_FALSE(reply);
    EXPECT_EQ(fault_of(reply.error()), Fault::BadApiKey);
    EXPECT_THAT(user_sentence(reply.error()), Not(HasSubstr("Invalid API key")));
    EXPECT_THAT(*error_detail(reply.error()), HasSubstr("a new build is needed"));
}

TEST_F(OpenRouterPost, LongErrorBodyIsCutToItsFirstCodePointsInLogAndDetail) {
    // Multi-byte letters, so that a cut by bytes instead of code points shows.
    std::string letters;
    // 998 letters that take turns at two bytes and one: each pair is 2 code points and 3 bytes.
    // With the two line ends in front, the body has 1000 code points.
    for (int i = 0; i < 998; ++i)
        letters += (i % 2 == 0) ? "é" : "x";
    const std::string body = "\n\n" + letters;
    service_.push({.status = 400, .body = body});

    CaptureStderr();
    auto reply = post(chat_request(1));
    const std::string log = GetCapturedStderr();

    ASSERT_FALSE(reply);
    // The log cuts the body as read, so the two line ends count: 298 letters remain, which are 149
    // pairs or 447 bytes.
    const std::string as_read_300 = "\n\n" + letters.substr(0, 298 / 2 * 3);
    // The detail is trimmed first and cut afterwards, so all 300 code points are letters: 150
    // pairs or 450 bytes. Cutting before trimming would leave it two letters short.
    const std::string trimmed_300 = letters.substr(0, 300 / 2 * 3);
    // The closing line end proves that the log stops at the cut; without it a longer text would
    // match as well.
    EXPECT_THAT(log, HasSubstr("→ 400 Bad Request: " + as_read_300 + "\n"));
    EXPECT_EQ(reply.error().classified_detail(),
              "transcription service error (400): " + trimmed_300);
}

// A 200 whose body can't be parsed keeps its own kind, Json, yet counts as the upstream's fault.
// It is final: two more attempts were allowed and none is made.
TEST_F(OpenRouterPost, SuccessThatIsNotJsonIsAnUnreadableAnswer) {
    service_.push({.body = "<html>hello</html>"});

    auto reply = post(chat_request(3));

    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), AppError::Kind::Json);
    EXPECT_EQ(fault_of(reply.error()), Fault::UpstreamUnavailable);
    EXPECT_EQ(service_.requests().size(), 1U);
}

TEST_F(OpenRouterPost, HangUpIsTheClientErrorAndNotRetried) {
    service_.push(test::FakeAnswer::hang_up());
    // Bait for a wrong retry: a second attempt would get this answer and turn the expected failure
    // into a success.
    service_.push({.body = R"({"text":"too late"})"});

    auto reply = post(chat_request(3));

    ASSERT_FALSE(reply);
    // The same kind as a refused connection, but that one is tried again and this one is not. What
    // differs is that the connection had been made before it broke.
    EXPECT_EQ(reply.error().kind(), AppError::Kind::Http);
    EXPECT_THAT(sleeper_.waits(), IsEmpty());
}

TEST_F(OpenRouterPost, GivenTimeOutEndsTheRequestAfterOneAttempt) {
    service_.set_responder([](const test::RecordedRequest&) {
        // Held back for 10 s against a limit of 150 ms, so the answer can't win the race.
        return test::FakeAnswer{.body = R"({"text":"late"})", .delay = 10s};
    });
    OpenRouterRequest request = chat_request(3);
    request.timeout = 150ms;

    CaptureStderr();
    auto reply = post(request);
    const std::string log = GetCapturedStderr();

    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), AppError::Kind::ProcessingTimedOut);
    EXPECT_EQ(user_sentence(reply.error()),
              "Processing timed out — your recording is saved, you can try again.");
    // On a busy machine the one attempt may reach the service after the client gave up on it.
    EXPECT_TRUE(service_.wait_for_requests(1, 10s));
    EXPECT_EQ(service_.requests().size(), 1U);
    EXPECT_THAT(sleeper_.waits(), IsEmpty());
    // The text after the colon is left unchecked; only the part with the attempt count is pinned.
    EXPECT_THAT(log, HasSubstr("[openrouter] timed out after 1 attempt(s): "));
}

TEST_F(OpenRouterPost, WithoutTimeOutTheClientsLimitApplies) {
    // Replaces the fixture's client before the post. The request sets no limit of its own, so
    // these 150 ms are what ends the call.
    client_ = test::make_test_client({.request_timeout = 150ms});
    service_.set_responder([](const test::RecordedRequest&) {
        return test::FakeAnswer{.body = R"({"text":"late"})", .delay = 10s};
    });

    auto reply = post(chat_request(1));

    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), AppError::Kind::ProcessingTimedOut);
}

TEST_F(OpenRouterPost, GivenTimeOutReplacesTheClientsShorterLimit) {
    // The answer takes 400 ms, longer than this client allows. The call can succeed only if the
    // request's limit takes the place of the client's, rather than the shorter of the two winning.
    client_ = test::make_test_client({.request_timeout = 50ms});
    service_.push({.body = R"({"text":"worth the wait"})", .delay = 400ms});
    OpenRouterRequest request = chat_request(1);
    // Must stay above the 400 ms delay for this test to hold.
    request.timeout = OPENROUTER_TITLE_TIMEOUT;

    auto reply = post(request);

    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ((*reply)["text"], "worth the wait");
}

// Works without the fixture, as no service may be listening. A refused connection uses up all
// three attempts with the usual waits; then the client's error comes back with its kind Http and
// the fault NetworkOffline, not as a classified service error.
TEST(OpenRouterConnect, RefusedConnectionIsRetriedThenTheClientError) {
    test::RefusingPort refusing;
    auto client = test::make_test_client();
    test::FakeSleeper sleeper;
    const OpenRouterAccount account{.base_url = refusing.base_url() + "/api/v1",
                                    .key = std::string(TEST_KEY),
                                    .referer = "https://app.example.test/"};

    CaptureStderr();
    auto reply = openrouter_post(
        *client, account,
        {.path = std::string(OPENROUTER_CHAT_PATH), .body = Json::object(), .max_attempts = 3},
        sleeper);
    const std::string log = GetCapturedStderr();

    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), AppError::Kind::Http);
    EXPECT_EQ(fault_of(reply.error()), Fault::NetworkOffline);
    EXPECT_THAT(sleeper.waits(), ElementsAre(400ms, 800ms));
    // The log line ends in the client's own error text, so the check stops at the colon.
    EXPECT_THAT(log, HasSubstr("[openrouter] attempt 1/3 could not connect, retrying in 400ms: "));
    EXPECT_THAT(log, HasSubstr("[openrouter] attempt 2/3 could not connect, retrying in 800ms: "));
    EXPECT_THAT(log, Not(HasSubstr(TEST_KEY)));
}

TEST(OpenRouterAccountSettings, AccountComesFromTheServiceSettingsWithTheKeyTrimmed) {
    // These three objects have to live until the account has been read, since the settings are in
    // force for their lifetime.
    const test::ScopedSecretSetting key(OPENROUTER_SHARED_KEY_VARIABLE, "  sk-or-shared \n");
    const ScopedEnv url("QUILLAN_OPENROUTER_URL", "http://127.0.0.1:9/api/v1/");
    const ScopedEnv referer("OPENROUTER_REFERER", "https://referer.example.test/");

    const auto account = OpenRouterAccount::from_build_settings();

    EXPECT_EQ(account.key, "sk-or-shared");
    // The slash at the end of the URL is dropped, so that appending a path such as
    // /chat/completions gives no double slash. The referer below keeps its slash.
    EXPECT_EQ(account.base_url, "http://127.0.0.1:9/api/v1");
    EXPECT_EQ(account.referer, "https://referer.example.test/");
}

TEST(OpenRouterAccountSettings, RefererFallsBackToTheBuildValue) {
    // A variable that is set but empty counts as not set, so the built-in value is used.
    const ScopedEnv referer("OPENROUTER_REFERER", "");

    EXPECT_THAT(openrouter_referer(), ::testing::StartsWith("https://"));
}

TEST(OpenRouterRetry, DelayDoublesFromTheBaseAndStopsGrowing) {
    // The delay is 400 ms times 2 to the power of attempt minus 1: attempt 3 gives 400 * 4 = 1600
    // ms. Attempt 0 is treated like attempt 1 instead of running below the base.
    EXPECT_EQ(openrouter_retry_delay(0), 400ms);
    EXPECT_EQ(openrouter_retry_delay(1), 400ms);
    EXPECT_EQ(openrouter_retry_delay(2), 800ms);
    EXPECT_EQ(openrouter_retry_delay(3), 1600ms);
    // The factor stops at the largest 32-bit number. Attempt 40 would need 2 to the power of 39,
    // which is beyond it, so 40 and UINT32_MAX give the same delay. The LL suffix keeps this
    // product in 64 bits.
    const auto capped = std::chrono::milliseconds(400LL * 0xFFFF'FFFFLL);
    EXPECT_EQ(openrouter_retry_delay(40), capped);
    EXPECT_EQ(openrouter_retry_delay(UINT32_MAX), capped);
}

TEST(OpenRouterStatusText, CodesCarryTheirReasonPhraseOrTheUnknownMark) {
    EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
    EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
    // A code without a registered phrase still gives a full text, so log lines keep the same shape
    // for every status.
    EXPECT_EQ(http_status_text(524), "524 <unknown status code>");
    EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

struct FormatCase {
    std::string_view mime_type;
    std::string_view format;
};

// The search ignores case and looks anywhere in the type, so parameters such as ";codecs=opus" and
// prefixes such as "x-" do no harm. "mpeg" is sent as mp3, and a type without a known word, the
// empty one included, falls back to wav.
TEST(OpenRouterBody, AudioFormatIsTheFirstWordTheMimeTypeContains) {
    const std::vector<FormatCase> cases = {
        {"audio/webm;codecs=opus", "webm"},
        {"audio/mp4", "mp4"},
        {"audio/mpeg", "mp3"},
        {"audio/MP3", "mp3"},
        {"audio/ogg;codecs=opus", "ogg"},
        {"audio/x-wav", "wav"},
        {"audio/x-m4a", "m4a"},
        {"AUDIO/WEBM", "webm"},
        {"audio/flac", "wav"},
        {"", "wav"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(openrouter_audio_format(c.mime_type), c.format) << c.mime_type;
}

struct ModelCase {
    std::string_view ladder_model;
    std::string sent_as;
};

// Known names get the prefix "openai/"; any other name is replaced by the mini transcription model
// instead of being passed on. The match is exact, case included: "Whisper-1" is not "whisper-1"
// and takes the fallback.
TEST(OpenRouterBody, LadderModelIsSentAsAnOpenAiTranscriptionModel) {
    const std::vector<ModelCase> cases = {
        {"gpt-4o-transcribe", "openai/gpt-4o-transcribe"},
        {"gpt-4o-mini-transcribe", "openai/gpt-4o-mini-transcribe"},
        {"gpt-transcribe", "openai/gpt-transcribe"},
        {"whisper-1", "openai/whisper-1"},
        {"Whisper-1", "openai/gpt-4o-mini-transcribe"},
        {"gemini-3.5-flash", "openai/gpt-4o-mini-transcribe"},
        {"", "openai/gpt-4o-mini-transcribe"},
    };
    for (const auto& c : cases) {
        const Json body = openrouter_transcription_body(
            {.ladder_model = c.ladder_model, .audio_b64 = "AAAA", .mime_type = "audio/webm"});
        EXPECT_EQ(body["model"], c.sent_as) << c.ladder_model;
    }
}

// A slash in the name marks an id that already has its provider. Only a name without one gets
// "openai/" in front.
TEST(OpenRouterBody, ModelIdWithAProviderIsKeptAsIs) {
    EXPECT_EQ(openrouter_model_id("gpt-4o-mini"), "openai/gpt-4o-mini");
    EXPECT_EQ(openrouter_model_id("anthropic/claude-haiku"), "anthropic/claude-haiku");
}

TEST(OpenRouterBody, AudioIsSentExactlyAsDeliveredWithItsFormat) {
    // Holds the characters +, / and =, which a change of alphabet, escaping or dropped padding
    // would alter.
    const std::string audio = "GkXfo59ChoEBQveBAULygQRC84EIQoKEd2VibUKHgQRChYEC+/=";
    const Json body = openrouter_transcription_body(
        {.ladder_model = "whisper-1", .audio_b64 = audio, .mime_type = "audio/webm;codecs=opus"});

    // Compares the whole object, so a further key beside data and format would fail the test too.
    EXPECT_EQ(body["input_audio"], (Json{{"data", audio}, {"format", "webm"}}));
    EXPECT_FALSE(body.contains("prompt"));
    EXPECT_FALSE(body.contains("language"));
}

TEST(OpenRouterBody, PromptIsTrimmedAndCutToItsFirstCodePoints) {
    std::string long_prompt;
    // 1000 letters that take turns at two bytes and one, so that a limit counted in bytes gives
    // another result.
    for (int i = 0; i < 1000; ++i)
        long_prompt += (i % 2 == 0) ? "ß" : "k";
    const Json cut = openrouter_transcription_body({.ladder_model = "whisper-1",
                                                    .audio_b64 = "AAAA",
                                                    .mime_type = "audio/wav",
                                                    .prompt = "  \n" + long_prompt});
    // The limit is 900 code points, which are 450 pairs of 3 bytes, or 1350 bytes. The blanks in
    // front are trimmed before the count; otherwise they would take three places and the prompt
    // would end three letters early.
    EXPECT_EQ(cut["prompt"], long_prompt.substr(0, 900 / 2 * 3));

    const Json padded = openrouter_transcription_body({.ladder_model = "whisper-1",
                                                       .audio_b64 = "AAAA",
                                                       .mime_type = "audio/wav",
                                                       .prompt = "\tQuillan Deruz\u3000"});
    EXPECT_EQ(padded["prompt"], "Quillan Deruz");
}

// A prompt with nothing left after trimming is omitted as a key, not sent as an empty string. The
// second body shows that a language goes along without a prompt.
TEST(OpenRouterBody, BlankPromptAndMissingLanguageAreLeftOut) {
    const Json blank = openrouter_transcription_body({.ladder_model = "whisper-1",
                                                      .audio_b64 = "AAAA",
                                                      .mime_type = "audio/wav",
                                                      .prompt = "      "});
    EXPECT_FALSE(blank.contains("prompt"));

    const Json with_language = openrouter_transcription_body({.ladder_model = "whisper-1",
                                                              .audio_b64 = "AAAA",
                                                              .mime_type = "audio/wav",
                                                              .language = "fr"});
    EXPECT_EQ(with_language["language"], "fr");
}

TEST(OpenRouterReply, TranscriptNeedsATextString) {
    // No text at all, null, a number, and an array in place of the object. The last makes sure the
    // type is checked before a key is looked up.
    const std::vector<Json> broken = {
        Json{{"model", "openai/whisper-1"}},
        Json{{"text", nullptr}},
        Json{{"text", 12}},
        Json::array({"text"}),
    };
    for (const auto& reply : broken) {
        auto read = read_openrouter_transcript(reply);
        ASSERT_FALSE(read) << reply.dump();
        EXPECT_EQ(fault_of(read.error()), Fault::UpstreamUnavailable);
        EXPECT_EQ(user_sentence(read.error()), OPENROUTER_UNAVAILABLE_MESSAGE);
        // The HTTP exchange succeeded in this case, so the detail names the 200 and the absent
        // field rather than an error status.
        EXPECT_EQ(read.error().classified_detail(), "OpenRouter answered 200 with no `text` field");
    }
}

TEST(OpenRouterReply, TranscriptCarriesTheServingModelWhenNamed) {
    auto named = read_openrouter_transcript(Json{{"text", "hi"}, {"model", "openai/whisper-1"}});
    ASSERT_TRUE(named);
    EXPECT_EQ(named->text, "hi");
    EXPECT_EQ(named->model, "openai/whisper-1");

    // Only the text is required, and it may be empty. A model that is not a string is treated as
    // not named and does not spoil the transcript.
    auto unnamed = read_openrouter_transcript(Json{{"text", ""}, {"model", 3}});
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->text, "");
    EXPECT_EQ(unnamed->model, std::nullopt);
}

}  // namespace
}  // namespace quillan
