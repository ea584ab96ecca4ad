// The Gemini key check against a scripted Gemini service on loopback: what is sent, how each
// answer is sorted, and the undecided outcomes when no answer comes.
#include "commands/account/gemini_key.hpp"
#include "support/scoped_env.hpp"

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_app_handle.hpp"
#include "support/fake_service.hpp"

namespace quillan {
namespace {

using test::FakeAnswer;
using test::FakeService;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::chrono::seconds PATIENCE{10};
// Also the text searched for in the log after a check, where it must not turn up.
constexpr std::string_view KEY = "AIzaSyExampleKey0123";

// Whole results, compared by status and message together. The first two carry no message; the last
// two share the status Invalid and differ in the sentence alone, which separates a refused key
// from a project without access.
const GeminiKeyCheck VALID{GeminiKeyStatus::Valid, std::nullopt};
const GeminiKeyCheck UNVERIFIED{GeminiKeyStatus::Unverified, std::nullopt};
const GeminiKeyCheck REJECTED{GeminiKeyStatus::Invalid, std::string(GEMINI_KEY_REJECTED_MESSAGE)};
const GeminiKeyCheck NOT_ALLOWED{GeminiKeyStatus::Invalid,
                                 std::string(GEMINI_API_NOT_ALLOWED_MESSAGE)};

using test::ScopedEnv;

// GoogleTest builds a new fixture for each test, so queued answers, recorded requests and the log
// start empty.
class GeminiKeyCheckTest : public ::testing::Test {
  protected:
    GeminiKeyCheckTest() : client(HttpClient::build(HttpClientConfig{}).value()) {}

    // Runs the check with the log captured.
    GeminiKeyCheck check(std::string_view key, std::string_view base_url,
                         std::chrono::milliseconds timeout = GEMINI_KEY_CHECK_TIMEOUT) {
        // The capture opens and closes inside this call, so assertions in the tests run outside it
        // and repeated checks in a loop do not overlap.
        CaptureStderr();
        GeminiKeyCheck result = verify_gemini_key(key, *client, base_url, timeout);
        logged = GetCapturedStderr();
        return result;
    }

    std::shared_ptr<HttpClient> client;
    FakeService gemini;
    // Holds the output of the latest check alone, so it has to be examined before the next one.
    std::string logged;
};

// The key is wrapped in spaces, a tab and line breaks, as a careless paste might leave it. The
// header must hold the bare key, and a line break left in place could not be sent in a header at
// all.
TEST_F(GeminiKeyCheckTest, SendsTheTrimmedKeyOnlyInItsHeader) {
    gemini.push({.status = 200, .body = R"({"models":[]})"});
    EXPECT_EQ(check(fmt::format(" \t{}\n ", KEY), gemini.base_url()), VALID);

    const auto requests = gemini.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v1beta/models");
    EXPECT_EQ(requests[0].query, "pageSize=1");
    EXPECT_EQ(requests[0].header("x-goog-api-key"), std::string(KEY));
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_NE(logged.find("[settings] Gemini key check: valid (HTTP 200)"), std::string::npos)
        << logged;
    EXPECT_EQ(logged.find(KEY), std::string::npos) << logged;
}

// Each row is a full check against the service, and the log must name the same verdict and status
// as the result.
TEST_F(GeminiKeyCheckTest, AnswersAreSortedByStatusAndBody) {
    struct Case {
        int status;
        std::string body;
        GeminiKeyCheck expected;
        std::string status_word;
    };
    // A 429 proves that the key was accepted, so it counts as valid. A 401 rejects the key without
    // a body, while a 400 does so when its text complains about the key, in whatever case it is
    // written. A 403 has three outcomes: key refused, project not allowed, or undecided when the
    // text names neither. For 404 and 503 the text is ignored, even where it would decide a 400 or
    // 403.
    const std::vector<Case> cases = {
        {200, "", VALID, "valid"},
        {204, "", VALID, "valid"},
        {429, R"({"error":{"status":"RESOURCE_EXHAUSTED"}})", VALID, "valid"},
        {400, R"({"error":{"details":[{"reason":"API_KEY_INVALID"}]}})", REJECTED, "invalid"},
        {400, "API Key Not Valid. Please pass a valid API key.", REJECTED, "invalid"},
        {400, R"({"error":{"message":"Invalid JSON payload"}})", UNVERIFIED, "unverified"},
        {401, "", REJECTED, "invalid"},
        {403, R"({"error":{"status":"PERMISSION_DENIED","reason":"SERVICE_DISABLED"}})",
         NOT_ALLOWED, "invalid"},
        {403, "Generative Language API has not been used: SERVICE_DISABLED", NOT_ALLOWED,
         "invalid"},
        // A complaint about the key comes first, even next to a permission reason.
        {403, "Permission_denied: the API key is restricted", REJECTED, "invalid"},
        {403, R"({"reason":"API_KEY_SERVICE_BLOCKED"})", REJECTED, "invalid"},
        // The Kelvin sign lower-cases to "k".
        {403, "API \u212AEY blocked", REJECTED, "invalid"},
        {403, "Forbidden", UNVERIFIED, "unverified"},
        {404, "api key not valid", UNVERIFIED, "unverified"},
        {500, "", UNVERIFIED, "unverified"},
        {503, "PERMISSION_DENIED", UNVERIFIED, "unverified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
        gemini.push({.status = c.status, .body = c.body});
        EXPECT_EQ(check(KEY, gemini.base_url()), c.expected);
        EXPECT_NE(logged.find(fmt::format("[settings] Gemini key check: {} (HTTP {})",
                                          c.status_word, c.status)),
                  std::string::npos)
            << logged;
    }
    // One request per row also shows that the check does not repeat itself after a 500 or 503.
    EXPECT_EQ(gemini.requests().size(), cases.size());
}

TEST_F(GeminiKeyCheckTest, AnAnswerWhoseBodyCannotBeReadIsSortedByItsStatusAlone) {
    struct Case {
        int status;
        GeminiKeyCheck expected;
        std::string status_word;
    };
    // A 403 needs its body to tell a refused key from a refused project, so without one it
    // stays undecided.
    const std::vector<Case> cases = {
        {200, VALID, "valid"},
        {401, REJECTED, "invalid"},
        {403, UNVERIFIED, "unverified"},
        {429, VALID, "valid"},
    };
    // A way for the body to fail after the status has arrived; the status in the answer is filled
    // in per case.
    struct BodyFailure {
        std::string name;
        FakeAnswer answer;
    };
    // The second entry is one byte over the limit, the smallest body that is too large.
    const std::vector<BodyFailure> failures = {
        // The headers come at once; the body, which would have named the key, never does.
        {"still arriving at the time-out",
         {.body_chunks = {R"({"error":{"message":"API key not valid"}})"},
          .chunk_interval = std::chrono::seconds(30)}},
        {"larger than the check reads",
         {.streamed_body_bytes = GEMINI_KEY_CHECK_MAX_BODY_BYTES + 1}},
    };
    for (const BodyFailure& failure : failures) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", c.status, failure.name));
            FakeService service;  // its end cuts a trickling body short
            // A copy, because the same failure is used again with the next status.
            FakeAnswer answer = failure.answer;
            answer.status = c.status;
            service.push(std::move(answer));
            // The 300 ms run out long before the 30 seconds between chunks, so the time-out falls
            // while the body is being read and after the status is known.
            EXPECT_EQ(check(KEY, service.base_url(), std::chrono::milliseconds(300)), c.expected);
            EXPECT_NE(logged.find(fmt::format("[settings] Gemini key check: {} (HTTP {})",
                                              c.status_word, c.status)),
                      std::string::npos)
                << logged;
            // Those words belong to checks that got no status. Here one arrived, so the outcome
            // must be logged as a verdict.
            EXPECT_EQ(logged.find("could not run"), std::string::npos) << logged;
            EXPECT_EQ(logged.find(KEY), std::string::npos) << logged;
        }
    }
}

// Trimming leaves nothing to check. The result equals that of a failed check, so the missing
// request and log line are what tell the two apart.
TEST_F(GeminiKeyCheckTest, ABlankKeyIsUnverifiedWithoutARequestOrALogLine) {
    EXPECT_EQ(check(" \t\n ", gemini.base_url()), UNVERIFIED);
    EXPECT_TRUE(gemini.requests().empty());
    EXPECT_EQ(logged.find("Gemini key check"), std::string::npos) << logged;
}

TEST_F(GeminiKeyCheckTest, AKeyThatCannotTravelInAHeaderIsNeverSent) {
    // A line break would let the rest of the key pass as a header of its own. In the third key the
    // hex escape ends at "r", which is no hex digit, so it holds a single control character.
    for (const std::string key : {"AIza\r\nX-Injected: 1", "AIza\nrest", "AIza\x01rest"}) {
        EXPECT_EQ(check(key, gemini.base_url()), UNVERIFIED);
        EXPECT_NE(logged.find("[settings] Gemini key check could not run: "), std::string::npos)
            << logged;
        // Searches for the common beginning instead of the whole key, so a key logged in part is
        // found too.
        EXPECT_EQ(logged.find("AIza"), std::string::npos) << logged;
    }
    EXPECT_TRUE(gemini.requests().empty());
}

TEST_F(GeminiKeyCheckTest, ASlowServiceIsUnverifiedAtTheTimeOut) {
    // The delay is cut short when the service stops at the end of the test.
    gemini.push({.status = 200, .delay = std::chrono::seconds(30)});
    // No status arrives within the 200 ms, unlike the body failures above, so the log says that
    // the check could not run.
    EXPECT_EQ(check(KEY, gemini.base_url(), std::chrono::milliseconds(200)), UNVERIFIED);
    EXPECT_NE(logged.find("[settings] Gemini key check could not run: "), std::string::npos)
        << logged;
    EXPECT_EQ(logged.find(KEY), std::string::npos) << logged;
}

TEST_F(GeminiKeyCheckTest, NoNetworkIsUnverified) {
    const test::RefusingPort nowhere;
    EXPECT_EQ(check(KEY, nowhere.base_url()), UNVERIFIED);
    EXPECT_NE(logged.find("[settings] Gemini key check could not run: "), std::string::npos)
        << logged;
    // The address is named, its query redacted.
    EXPECT_NE(logged.find("/v1beta/models?<redacted>"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(KEY), std::string::npos) << logged;
}

TEST_F(GeminiKeyCheckTest, AServiceThatHangsUpIsUnverified) {
    // Two are queued, so that a second connection, should one be made, ends the same way.
    gemini.push(FakeAnswer::hang_up());
    gemini.push(FakeAnswer::hang_up());
    EXPECT_EQ(check(KEY, gemini.base_url()), UNVERIFIED);
    EXPECT_NE(logged.find("could not run"), std::string::npos) << logged;
}

TEST(GeminiBaseUrl, TheEnvironmentOverridesTheBuiltInAddress) {
    {
        const ScopedEnv unset("QUILLAN_GEMINI_URL", nullptr);
        EXPECT_EQ(gemini_base_url(), DEFAULT_GEMINI_BASE_URL);
    }
    {
        // An empty value counts as not set; used as an address it would leave requests without a
        // host.
        const ScopedEnv empty("QUILLAN_GEMINI_URL", "");
        EXPECT_EQ(gemini_base_url(), DEFAULT_GEMINI_BASE_URL);
    }
    {
        // Both trailing slashes go while the path before them stays, so that "/v1beta/models" can
        // be appended without doubling the slash.
        const ScopedEnv set("QUILLAN_GEMINI_URL", "http://127.0.0.1:9/gemini//");
        EXPECT_EQ(gemini_base_url(), "http://127.0.0.1:9/gemini");
    }
}

// Runs the command through its table, from the arguments to the JSON reply, with three calls: a
// refused project, a blank key and no key at all.
TEST(GeminiKeyCommand, AnswersTheCheckAsAnObjectThroughTheConfiguredAddress) {
    FakeService gemini;
    // Declared after the service, so it is destroyed first and the variable does not outlast the
    // address it names.
    const ScopedEnv address("QUILLAN_GEMINI_URL", gemini.base_url().c_str());
    gemini.push({.status = 403, .body = "SERVICE_DISABLED"});
    test::FakeAppHandle app;
    CommandTable table;
    add_gemini_key_commands(table);
    // Stops the test if the command is missing, since the next line dereferences the result.
    ASSERT_NE(table.find("verify_gemini_key"), nullptr);
    EXPECT_EQ(table.find("verify_gemini_key")->mode, CommandMode::Task);

    // Makes the callback style of the command synchronous: the callback fills the promise and
    // get() hands the reply out. The callback holds a reference to the local promise, so this
    // function must not return before the reply has come.
    const auto run = [&](Json args) {
        std::promise<CommandReply> promise;
        auto future = promise.get_future();
        CommandCall call{"verify_gemini_key", std::move(args), "main",
                         [&promise](CommandReply r) { promise.set_value(std::move(r)); }};
        EXPECT_TRUE(invoke_handler(table, app, std::move(call)));
        EXPECT_EQ(future.wait_for(PATIENCE), std::future_status::ready);
        return future.get();
    };

    const CommandReply invalid = run({{"apiKey", KEY}});
    // A refused key is still a successful command; ok would be false if the command itself had
    // failed.
    ASSERT_TRUE(invalid.ok);
    EXPECT_EQ(invalid.json,
              Json({{"status", "invalid"}, {"message", GEMINI_API_NOT_ALLOWED_MESSAGE}}).dump());
    ASSERT_EQ(gemini.requests().size(), 1U);
    EXPECT_EQ(gemini.requests()[0].header("x-goog-api-key"), std::string(KEY));

    const CommandReply blank = run({{"apiKey", "  "}});
    ASSERT_TRUE(blank.ok);
    // Compared as text, so status must come before message and the missing message must be written
    // as null, not left out.
    EXPECT_EQ(blank.json, R"({"status":"unverified","message":null})");

    // An absent key is an argument error, unlike a blank one. The reply is then a JSON string,
    // which is parsed to compare its content.
    const CommandReply missing = run(Json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(Json::parse(missing.json),
              "invalid args `apiKey` for command `verify_gemini_key`: command verify_gemini_key "
              "missing required key apiKey");
    // Still the one request of the first call: neither the blank nor the missing key reached the
    // service.
    EXPECT_EQ(gemini.requests().size(), 1U);
}

}  // namespace
}  // namespace quillan
