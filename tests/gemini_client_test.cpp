// The Gemini transcription request against a scripted service on loopback (what is sent, which
// failures are retried after which waits), the reader of its answers and the sorting of failed
// answers into the errors and sentences the user sees.
#include "domain/services/gemini_client.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeService;
using test::FakeSleeper;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Tests search the captured log for this text to prove the key stayed out of it, so it must not
// share its spelling with anything a log line could contain for another reason.
constexpr std::string_view KEY = "AIzaSyGeminiClientKey987";
// Made of characters that need no percent-encoding, so the path the service sees can be compared
// with it literally.
constexpr std::string_view MODEL = "gemini-2.5-flash";
// Spelled out here instead of being taken from the code under test, so a change in its wording
// fails the rows that expect it.
constexpr std::string_view INVALID_KEY_SENTENCE = "Invalid API key — check Settings";

// Compared after parsing, so the order of members and the spacing on the wire do not matter. The
// lists are written with Json::array because a bare brace list made up entirely of pairs that
// start with a string would become an object.
const Json BODY = {
    {"systemInstruction", {{"parts", Json::array({{{"text", "Write what you hear."}}})}}},
    {"contents",
     Json::array({{{"role", "user"},
                   {"parts", Json::array({{{"inline_data",
                                            {{"mime_type", "audio/webm;codecs=opus"},
                                             {"data", "T2dnUwACAAAAAAAA"}}}},
                                          {{"text", "Transcribe this recording."}}})}}})},
    {"generationConfig", {{"temperature", 0}}},
};

// Builds the smallest reply that counts as complete: one candidate, one text part and the finish
// reason STOP. With a blank text the same shape stands for a recording without speech.
std::string reply_with_text(std::string_view text) {
    return Json{
        {"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", text}}})}}},
                                     {"finishReason", "STOP"}}})}}
        .dump();
}

FakeAnswer json_answer(int status, std::string body) {
    return {.status = status,
            .body = std::move(body),
            .headers = {{"Content-Type", "application/json"}}};
}

// Gives the error object that the classifier takes its message from. The code inside the body is
// separate from the HTTP status, which callers pass on their own, so both have to be given the
// same number for a consistent answer.
std::string error_body(int code, std::string_view message, std::string_view status_word) {
    return Json{{"error", {{"code", code}, {"message", message}, {"status", status_word}}}}.dump();
}

TEST(GeminiRequestTest, PostsTheBodyToTheModelsAddressWithTheKeyOnlyInItsHeader) {
    FakeService service;
    service.push(json_answer(200, reply_with_text("Hello there.")));
    const auto client = test::make_test_client();
    FakeSleeper sleeper;

    // Three attempts are allowed although the first one succeeds, which gives the check for empty
    // waits at the end its meaning: a needless retry would be possible here and would show up.
    auto text =
        gemini_transcribe_request(*client, service.base_url(), KEY, MODEL, BODY, 3, sleeper);

    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "Hello there.");
    const auto requests = service.requests();
    // Has to stop the test on failure, because the next line reads the first element.
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/v1beta/models/gemini-2.5-flash:generateContent");
    EXPECT_EQ(seen.query, "");
    EXPECT_EQ(seen.header("x-goog-api-key"), std::string(KEY));
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    // The key travels in its own header, so a bearer header beside it would be a second place for
    // it to leak from.
    EXPECT_EQ(seen.header("Authorization"), std::nullopt);
    EXPECT_EQ(Json::parse(seen.body), BODY);
    EXPECT_TRUE(sleeper.waits().empty());
}

// The id as the caller gives it, and the form it must take between "models/" and
// ":generateContent" in the address.
struct ModelIdCase {
    std::string model;
    std::string encoded_segment;
};

// Checks each id twice: first the address as text, then the path after a real request. The first
// shows that the escapes are there, the second that they decode back to the same id.
TEST(GeminiRequestTest, ModelIdStaysOnePathSegmentAndAddsNoQuery) {
    // Each row holds a character that would change the address if left bare: a slash adds segments
    // and lets ".." climb, "?" opens a query and "#" a fragment. A percent sign must itself become
    // %25, or "%re" would be read as a broken escape. The colon inside an id is encoded too, while
    // the one before generateContent stays literal.
    const std::vector<ModelIdCase> cases = {
        {"gemini-2.5-flash", "gemini-2.5-flash"},
        {"models/../../v1/other", "models%2F..%2F..%2Fv1%2Fother"},
        {"gemini?key=stolen", "gemini%3Fkey%3Dstolen"},
        {"gemini#frag", "gemini%23frag"},
        {"100%real", "100%25real"},
        {"tuned:model name", "tuned%3Amodel%20name"},
    };
    FakeService service;
    // One responder serves all rows, so nothing has to be queued per request.
    service.set_responder([](const auto&) { return json_answer(200, reply_with_text("ok")); });
    const auto client = test::make_test_client();
    FakeSleeper sleeper;
    for (const auto& [model, encoded] : cases) {
        SCOPED_TRACE(model);
        EXPECT_EQ(gemini_generate_content_url("https://host.example", model),
                  "https://host.example/v1beta/models/" + encoded + ":generateContent");
        // The service outlives the single row and keeps its requests, so each row counts from
        // where the last one ended.
        const std::size_t before = service.requests().size();
        auto text =
            gemini_transcribe_request(*client, service.base_url(), KEY, model, BODY, 1, sleeper);
        ASSERT_TRUE(text) << text.error().display();
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), before + 1);
        // The service decodes the path: it sees the model id whole, and no query at all.
        EXPECT_EQ(requests.back().path, "/v1beta/models/" + model + ":generateContent");
        EXPECT_EQ(requests.back().query, "");
    }
}

// The argument is the number of the attempt that just failed, counted from 1: attempt n waits 400
// ms times 2 to the power n-1, so the third gives 400 * 4 = 1600 ms.
TEST(GeminiRequestTest, BackOffDoublesFromFourHundredMilliseconds) {
    EXPECT_EQ(gemini_retry_delay(1), 400ms);
    EXPECT_EQ(gemini_retry_delay(2), 800ms);
    EXPECT_EQ(gemini_retry_delay(3), 1600ms);
}

// A script of answers and the outcome it must lead to. The number of requests is not stored, since
// it follows from the waits.
struct RetryCase {
    std::string name;
    // Served in this order, one per request.
    std::vector<int> statuses;
    // Counts the first request as well, so 3 allows two retries.
    std::uint32_t max_attempts;
    // The pauses between attempts, in order. A final failure has none after it.
    std::vector<std::chrono::milliseconds> waits;
    // None: the transcript "ok" comes back.
    std::optional<Fault> fault;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RetryCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RetryCase& scenario, std::ostream* out) {
    *out << scenario.name;
}

class GeminiRetryTest : public ::testing::TestWithParam<RetryCase> {};

// Runs one script through the whole request and checks the pauses, the number of requests and the
// result together, so a retry without a pause or a pause without a retry is noticed.
TEST_P(GeminiRetryTest, OnlyServerErrorsAreRetriedAfterDoublingWaits) {
    const RetryCase& scenario = GetParam();
    FakeService service;
    for (const int status : scenario.statuses) {
        // The message "try later" names no limit, key or model, so failed answers here are sorted
        // by their status and not by their wording.
        service.push(status == 200 ? json_answer(200, reply_with_text("ok"))
                                   : json_answer(status, error_body(status, "try later", "X")));
    }
    const auto client = test::make_test_client();
    FakeSleeper sleeper;

    // The scenario's limit is passed on as it is, including zero.
    auto text = gemini_transcribe_request(*client, service.base_url(), KEY, MODEL, BODY,
                                          scenario.max_attempts, sleeper);

    EXPECT_EQ(sleeper.waits(), scenario.waits);
    // A pause sits between two requests, so there is one request more than there are pauses: 503,
    // 503, 200 gives two pauses and three requests.
    EXPECT_EQ(service.requests().size(), scenario.waits.size() + 1);
    if (!scenario.fault) {
        ASSERT_TRUE(text) << text.error().display();
        EXPECT_EQ(*text, "ok");
    } else {
        // The streamed part is evaluated on failure alone, which is when a transcript exists to be
        // printed.
        ASSERT_FALSE(text) << *text;
        EXPECT_EQ(fault_of(text.error()), *scenario.fault);
    }
}

// Three failures in a row give two pauses, not three: after the last attempt the error is returned
// at once. The row with zero attempts expects no pauses, hence one request, so the limit has a
// floor of one. A 429 is a client error in this respect and is reported straight away. The lambda
// turns the names into test names, which must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Statuses, GeminiRetryTest,
    ::testing::Values(
        RetryCase{"TwoUnavailableThenAnswer", {503, 503, 200}, 3, {400ms, 800ms}, std::nullopt},
        RetryCase{
            "GatewayTimeoutIsRetriedLikeAnyServerError", {504, 200}, 3, {400ms}, std::nullopt},
        RetryCase{"ServerErrorOnEveryAttempt",
                  {503, 503, 503},
                  3,
                  {400ms, 800ms},
                  Fault::UpstreamUnavailable},
        RetryCase{"TooManyRequestsIsNotRetried", {429}, 3, {}, Fault::QuotaExceeded},
        RetryCase{"ClientErrorIsNotRetried", {400}, 3, {}, Fault::Internal},
        RetryCase{"ZeroAttemptsMeansOne", {500}, 0, {}, Fault::UpstreamUnavailable},
        RetryCase{"SingleAttemptIsNotRetried", {502}, 1, {}, Fault::UpstreamUnavailable}),
    [](const auto& info) { return info.param.name; });

// Covers what the retry table leaves out: the reason quoted from the last answer and the log lines
// written on the way.
TEST(GeminiRequestTest, ServerErrorOnTheLastAttemptIsClassifiedWithItsReason) {
    FakeService service;
    for (int i = 0; i < 3; ++i)
        service.push(json_answer(503, error_body(503, "The model is overloaded.", "UNAVAILABLE")));
    const auto client = test::make_test_client();
    FakeSleeper sleeper;
    // The capture is closed before the first assertion. GoogleTest allows one stderr capture at a
    // time, and an ASSERT that returned early would leave it open for the next test.
    CaptureStderr();
    auto text =
        gemini_transcribe_request(*client, service.base_url(), KEY, MODEL, BODY, 3, sleeper);
    const std::string log = GetCapturedStderr();

    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), AppError::Kind::Classified);
    EXPECT_EQ(fault_of(text.error()), Fault::UpstreamUnavailable);
    // The detail joins the HTTP status with the message member of the error body. The status word
    // UNAVAILABLE does not appear in it.
    EXPECT_EQ(text.error().classified_detail(), "Gemini HTTP 503: The model is overloaded.");
    // The count shows the failed attempt and the limit, followed by the pause about to start.
    // Attempt 3/3 has no such line to look for, since nothing follows it.
    EXPECT_NE(log.find("[transcribe] gemini attempt 1/3 got 503 Service Unavailable, retrying "
                       "in 400ms"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[transcribe] gemini attempt 2/3 got 503 Service Unavailable, retrying "
                       "in 800ms"),
              std::string::npos)
        << log;
}

// No HTTP status exists here, so the error keeps the Http kind instead of being classified, yet it
// follows the same schedule of 400 and 800 ms as a server error.
TEST(GeminiRequestTest, RefusedConnectionIsRetriedThenTheHttpErrorWithoutTheKeyInTheLog) {
    const test::RefusingPort nowhere;
    const auto client = test::make_test_client();
    FakeSleeper sleeper;
    CaptureStderr();
    auto text =
        gemini_transcribe_request(*client, nowhere.base_url(), KEY, MODEL, BODY, 3, sleeper);
    const std::string log = GetCapturedStderr();

    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), AppError::Kind::Http);
    EXPECT_EQ(fault_of(text.error()), Fault::NetworkOffline);
    // The outer parentheses are needed: the preprocessor would otherwise split the macro arguments
    // at the comma inside the braces.
    EXPECT_EQ(sleeper.waits(), (std::vector{400ms, 800ms}));
    // The pattern ends at the colon, as the connection error that follows is worded by lower
    // layers.
    EXPECT_NE(log.find("[transcribe] gemini attempt 1/3 could not connect, retrying in 400ms: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[transcribe] gemini attempt 2/3 could not connect, retrying in 800ms: "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(KEY), std::string::npos) << log;
    // The error chain is a second way out for the key, apart from the log, so it is searched as
    // well.
    EXPECT_EQ(error_chain_redacted(text.error()).find(KEY), std::string::npos);
}

TEST(GeminiRequestTest, TimeOutIsNotRetriedAndBecomesProcessingTimedOut) {
    FakeService service;
    // Far longer than the 200 ms limit set on the client, so the time-out comes first even on a
    // slow machine.
    service.push({.body = reply_with_text("too late"), .delay = 10s});
    const auto client = test::make_test_client({.request_timeout = 200ms});
    FakeSleeper sleeper;
    CaptureStderr();
    auto text =
        gemini_transcribe_request(*client, service.base_url(), KEY, MODEL, BODY, 3, sleeper);
    const std::string log = GetCapturedStderr();

    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().kind(), AppError::Kind::ProcessingTimedOut);
    // With three attempts allowed, no pause means that the time-out ended the request at the first
    // one.
    EXPECT_TRUE(sleeper.waits().empty());
    EXPECT_NE(log.find("[transcribe] gemini timed out after 1 attempt(s): "), std::string::npos)
        << log;
    EXPECT_EQ(log.find(KEY), std::string::npos) << log;
}

// The connection was made here and then dropped, unlike a refused one. Both give the Http kind,
// but a dropped one is not repeated.
TEST(GeminiRequestTest, HangUpWithoutAnAnswerIsTheHttpErrorWithoutRetry) {
    FakeService service;
    service.push(FakeAnswer::hang_up());
    const auto client = test::make_test_client();
    FakeSleeper sleeper;
    auto text =
        gemini_transcribe_request(*client, service.base_url(), KEY, MODEL, BODY, 3, sleeper);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().kind(), AppError::Kind::Http);
    EXPECT_TRUE(sleeper.waits().empty());
}

// The service was reached: its answer could not be read, which is not a service out of reach.
TEST(GeminiRequestTest, SuccessfulStatusWithABodyThatIsNotJsonIsAnUnreadableAnswer) {
    FakeService service;
    // A login page from a proxy is the usual way to meet this: the status says success while the
    // body is no JSON at all.
    service.push({.status = 200, .body = "<html>proxy login</html>"});
    const auto client = test::make_test_client();
    FakeSleeper sleeper;
    auto text =
        gemini_transcribe_request(*client, service.base_url(), KEY, MODEL, BODY, 3, sleeper);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().kind(), AppError::Kind::Json);
    EXPECT_EQ(user_sentence(text.error()),
              "Quillan received a reply it could not read. Please try again.");
    // The fault matches the one of a failing server, not the offline fault of a refused
    // connection.
    EXPECT_EQ(fault_of(text.error()), Fault::UpstreamUnavailable);
    EXPECT_TRUE(sleeper.waits().empty());
}

// Shows that a 200 answer passes through the same reading rules as the reply table further down: a
// text of three spaces is no transcript.
TEST(GeminiRequestTest, SuccessfulAnswerWithoutSpeechIsReadByTheReplyReader) {
    FakeService service;
    service.push(json_answer(200, reply_with_text("   ")));
    const auto client = test::make_test_client();
    FakeSleeper sleeper;
    auto text =
        gemini_transcribe_request(*client, service.base_url(), KEY, MODEL, BODY, 3, sleeper);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().kind(), AppError::Kind::Gemini);
    EXPECT_EQ(text.error().text(), "empty_transcription");
}

// One row of the failure table: the answer, then the error it must become.
struct FailureCase {
    std::string name;
    std::uint16_t status;
    std::string body;
    // Appears in the detail of model errors and decides whether another model is suggested there.
    std::string model;
    // The kind is the error's own type. The fault is what fault_of makes of it, so several faults
    // share the kind Classified.
    AppError::Kind kind;
    Fault fault;
    std::string sentence;
    std::string detail;  // checked for classified errors only
};

void PrintTo(const FailureCase& scenario, std::ostream* out) {
    *out << scenario.name;
}

class GeminiFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Calls the classifier directly, without a service or retries, so a row may combine a status and a
// body freely.
TEST_P(GeminiFailureTest, AnswerBecomesItsFaultSentenceAndDetail) {
    const FailureCase& scenario = GetParam();
    const AppError error = classify_gemini_failure(scenario.status, scenario.body, scenario.model);
    EXPECT_EQ(error.kind(), scenario.kind);
    EXPECT_EQ(fault_of(error), scenario.fault);
    EXPECT_EQ(user_sentence(error), scenario.sentence);
    if (scenario.kind == AppError::Kind::Classified) {
        EXPECT_EQ(error.classified_detail(), scenario.detail);
    }
}

// String copies, as FailureCase holds strings. The first four texts come from the code under test
// and follow its wording, while the last is the sentence fixed at the top.
const std::string DAILY(GEMINI_DAILY_QUOTA_MESSAGE);
const std::string BUSY(GEMINI_RATE_LIMITED_MESSAGE);
const std::string UNAVAILABLE(GEMINI_UNAVAILABLE_MESSAGE);
const std::string NO_MODEL(model_unavailable_message());
const std::string KEY_SENTENCE(INVALID_KEY_SENTENCE);

// The rows pin an order of precedence. Quota wording comes first, even on a 404. Among 429
// answers, one that names just a per-minute limit is a rate limit; naming a per-day limit as well,
// or no limit at all, makes it the daily quota. Model wording decides a 400 or 403 before the
// status does, so "does not have permission" blames the model and a bare "Forbidden" the key. The
// retry delay is the first one found: the detail without one is skipped, 37s is taken and 99s
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, GeminiFailureTest,
    ::testing::Values(
        FailureCase{"PerDayQuotaIsTheDailyLimit", 429,
                    error_body(429, "Quota exceeded for GenerateRequestsPerDayPerProject",
                               "RESOURCE_EXHAUSTED"),
                    "gemini-2.5-flash", AppError::Kind::Classified, Fault::QuotaExceeded, DAILY,
                    "Gemini quota/rate limit (429): Quota exceeded for "
                    "GenerateRequestsPerDayPerProject"},
        FailureCase{"PerMinuteOnlyIsARateLimit", 429,
                    error_body(429, "Quota exceeded for requests per minute", "RESOURCE_EXHAUSTED"),
                    "gemini-2.5-flash", AppError::Kind::Classified, Fault::RateLimited, BUSY,
                    "Gemini quota/rate limit (429): Quota exceeded for requests per minute"},
        FailureCase{"PerMinuteAndPerDayIsTheDailyLimit", 429,
                    error_body(429, "PerMinute and PerDay limits exceeded", "RESOURCE_EXHAUSTED"),
                    "gemini-2.5-flash", AppError::Kind::Classified, Fault::QuotaExceeded, DAILY,
                    "Gemini quota/rate limit (429): PerMinute and PerDay limits exceeded"},
        FailureCase{"TooManyRequestsNamingNoLimitIsTheDailyLimit", 429, "slow down", "gemini-x",
                    AppError::Kind::Classified, Fault::QuotaExceeded, DAILY,
                    "Gemini quota/rate limit (429): slow down"},
        FailureCase{"RetryDelayOfTheFirstDetailThatHasOne", 429,
                    R"({"error":{"message":"Resource has been exhausted","details":[)"
                    R"({"@type":"QuotaFailure"},{"retryDelay":"37s"},{"retryDelay":"99s"}]}})",
                    "gemini-x", AppError::Kind::Classified, Fault::QuotaExceeded, DAILY,
                    "Gemini quota/rate limit (429) retryDelay=37s: Resource has been exhausted"},
        FailureCase{"QuotaInTheBodyOutranksNotFound", 404,
                    error_body(404, "quota exhausted for this model", "NOT_FOUND"), "gemini-x",
                    AppError::Kind::Classified, Fault::QuotaExceeded, DAILY,
                    "Gemini quota/rate limit (404): quota exhausted for this model"},
        FailureCase{
            "NotFoundForAnotherModelSuggestsTheDefault", 404,
            error_body(404, "models/gemini-0 is not found for API version v1beta", "NOT_FOUND"),
            "gemini-0", AppError::Kind::Classified, Fault::ModelUnavailable, NO_MODEL,
            "Gemini will not serve 'gemini-0' (404) (e.g. gemini-3.5-flash): "
            "models/gemini-0 is not found for API version v1beta"},
        FailureCase{"NotFoundForTheSuggestedModelSuggestsNothing", 404, "", "gemini-3.5-flash",
                    AppError::Kind::Classified, Fault::ModelUnavailable, NO_MODEL,
                    "Gemini will not serve 'gemini-3.5-flash' (404): "},
        FailureCase{"RetiredModelNamedInTheBodyIsUnavailable", 400,
                    error_body(400, "This model is no longer available.", "INVALID_ARGUMENT"),
                    "gemini-1.0-pro", AppError::Kind::Classified, Fault::ModelUnavailable, NO_MODEL,
                    "Gemini will not serve 'gemini-1.0-pro' (400) (e.g. gemini-3.5-flash): This "
                    "model is no longer available."},
        FailureCase{
            "BadRequestNamingTheApiKeyIsAnInvalidKey", 400,
            error_body(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT"),
            "gemini-x", AppError::Kind::InvalidApiKey, Fault::BadApiKey, KEY_SENTENCE, ""},
        FailureCase{"UnauthorisedIsAnInvalidKey", 401, "unauthenticated", "gemini-x",
                    AppError::Kind::InvalidApiKey, Fault::BadApiKey, KEY_SENTENCE, ""},
        FailureCase{"ForbiddenWithPermissionDeniedIsAnUnavailableModel", 403,
                    error_body(403, "The caller does not have permission", "PERMISSION_DENIED"),
                    "gemini-x", AppError::Kind::Classified, Fault::ModelUnavailable, NO_MODEL,
                    "Gemini denied access to 'gemini-x' for this key/project (403) (e.g. "
                    "gemini-3.5-flash): The caller does not have permission"},
        FailureCase{"ForbiddenNamingNeitherModelNorPermissionIsAnInvalidKey", 403,
                    error_body(403, "Forbidden", "FORBIDDEN"), "gemini-x",
                    AppError::Kind::InvalidApiKey, Fault::BadApiKey, KEY_SENTENCE, ""},
        FailureCase{"OtherClientErrorIsInternal", 400,
                    error_body(400, "Request contains an invalid argument.", "INVALID_ARGUMENT"),
                    "gemini-x", AppError::Kind::Classified, Fault::Internal, UNAVAILABLE,
                    "Gemini HTTP 400: Request contains an invalid argument."},
        FailureCase{"ServerErrorIsUpstreamUnavailable", 503,
                    error_body(503, "The model is overloaded.", "UNAVAILABLE"), "gemini-x",
                    AppError::Kind::Classified, Fault::UpstreamUnavailable, UNAVAILABLE,
                    "Gemini HTTP 503: The model is overloaded."},
        FailureCase{"BodyThatIsNotJsonIsQuotedTrimmed", 502, "\n  <html>Bad Gateway</html>  \n",
                    "gemini-x", AppError::Kind::Classified, Fault::UpstreamUnavailable, UNAVAILABLE,
                    "Gemini HTTP 502: <html>Bad Gateway</html>"},
        FailureCase{"BlankMessageFallsBackToTheBodyText", 500, R"({"error":{"message":"   "}})",
                    "gemini-x", AppError::Kind::Classified, Fault::UpstreamUnavailable, UNAVAILABLE,
                    R"(Gemini HTTP 500: {"error":{"message":"   "}})"}),
    [](const auto& info) { return info.param.name; });

// The letter takes two bytes in UTF-8, so the expected text has 300 code points but 600 bytes. A
// cut counted in bytes would keep 150 letters. The two leading spaces must go before the cut, or
// 298 letters would be left.
TEST(GeminiErrorMessageTest, LongBodyIsCutAtThreeHundredCodePointsWithoutEllipsis) {
    std::string body = "  ";
    for (int i = 0; i < 400; ++i)
        body += "é";
    std::string expected;
    for (int i = 0; i < 300; ++i)
        expected += "é";
    EXPECT_EQ(gemini_error_message(body), expected);
}

// The suffix starts with its own space so that it can be appended directly, as in "(400) (e.g.
// gemini-3.5-flash)". For the suggested model it is empty, since proposing the model that just
// failed would help nobody.
TEST(GeminiErrorMessageTest, SuggestionIsLeftOffOnlyForTheSuggestedModel) {
    EXPECT_EQ(example_suffix("gemini-2.5-pro"), " (e.g. gemini-3.5-flash)");
    EXPECT_EQ(example_suffix("gemini-3.5-flash"), "");
    // Pins the message by its length in bytes, so rewording it means adjusting this number.
    EXPECT_EQ(model_unavailable_message().size(), 100u);
}

// One answer for the reply reader, and the text or failure it must give.
struct ReplyCase {
    std::string name;
    std::string reply;
    // Empty when the reply must fail; the fields below then say how.
    std::optional<std::string> text;
    // The defaults let a successful row stop after its text, and they are not read for it.
    AppError::Kind kind = AppError::Kind::Classified;
    Fault fault = Fault::UpstreamUnavailable;
    std::string detail;
};

void PrintTo(const ReplyCase& scenario, std::ostream* out) {
    *out << scenario.name;
}

class GeminiReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// A row either has a text, and the test ends once it is compared, or it has a failure, whose kind
// and fault are both checked.
TEST_P(GeminiReplyTest, ReplyGivesItsTextOrItsFailure) {
    const ReplyCase& scenario = GetParam();
    auto text = parse_gemini_reply(Json::parse(scenario.reply));
    if (scenario.text) {
        ASSERT_TRUE(text) << text.error().display();
        EXPECT_EQ(*text, *scenario.text);
        return;
    }
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().kind(), scenario.kind);
    EXPECT_EQ(fault_of(text.error()), scenario.fault);
    if (scenario.kind == AppError::Kind::Classified) {
        // Classified failures of the reader share one user sentence; the detail is what tells them
        // apart.
        EXPECT_EQ(user_sentence(text.error()), GEMINI_UNAVAILABLE_MESSAGE);
        EXPECT_EQ(text.error().classified_detail(), scenario.detail);
    }
}

// In the first row the candidate without text is passed over, then " one " and "two" are joined by
// a line break, untrimmed, while the part without text adds nothing. Without text, the finish
// reason decides: STOP or none is an empty transcription, MAX_TOKENS a classified failure. A block
// reason counts when the candidates list is there, even empty; with the list absent the SAFETY
// reason is ignored and the shape is reported. An error object is used when candidates is not a
// list.
INSTANTIATE_TEST_SUITE_P(
    Replies, GeminiReplyTest,
    ::testing::Values(
        ReplyCase{"FirstCandidateWithTextWinsItsPartsJoinedByALineBreak",
                  R"({"candidates":[{"content":{"parts":[{"inlineData":{}}]}},)"
                  R"({"content":{"parts":[{"text":" one "},{"thought":true},{"text":"two"}]}}]})",
                  " one \ntwo"},
        ReplyCase{"BlankTextsWithStopAreAnEmptyTranscription",
                  R"({"candidates":[{"content":{"parts":[{"text":" "},{"text":"\t"}]},)"
                  R"("finishReason":"STOP"}]})",
                  std::nullopt, AppError::Kind::Gemini, Fault::EmptyTranscription, ""},
        ReplyCase{"NoTextAndNoFinishReasonIsAnEmptyTranscription",
                  R"({"candidates":[{"content":{}}]})", std::nullopt, AppError::Kind::Gemini,
                  Fault::EmptyTranscription, ""},
        ReplyCase{"BlockedPromptNamesTheBlockReason",
                  R"({"candidates":[],"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"}})",
                  std::nullopt, AppError::Kind::Classified, Fault::UpstreamUnavailable,
                  "Gemini blocked the response: PROHIBITED_CONTENT"},
        ReplyCase{"StopForAnotherReasonNamesIt",
                  R"({"candidates":[{"content":{"parts":[]},"finishReason":"MAX_TOKENS"}]})",
                  std::nullopt, AppError::Kind::Classified, Fault::UpstreamUnavailable,
                  "Gemini returned no text (finishReason: MAX_TOKENS)"},
        ReplyCase{"NoCandidatesAndNoErrorIsAnUnexpectedShape",
                  R"({"promptFeedback":{"blockReason":"SAFETY"}})", std::nullopt,
                  AppError::Kind::Classified, Fault::UpstreamUnavailable,
                  "unexpected Gemini response structure (no candidates, no error)"},
        ReplyCase{"ErrorNamingTheApiKeyIsAnInvalidKey",
                  R"({"error":{"message":"API_KEY_INVALID"}})", std::nullopt,
                  AppError::Kind::InvalidApiKey, Fault::BadApiKey, ""},
        ReplyCase{"OtherErrorIsQuotedAsReceived",
                  R"({"candidates":"none","error":{"message":"Backend Error"}})", std::nullopt,
                  AppError::Kind::Classified, Fault::UpstreamUnavailable,
                  "Gemini error body: Backend Error"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillan
