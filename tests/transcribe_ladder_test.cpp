// One transcription run along its route and ladder, and the entry point that asks again without
// the vocabulary. Services are scripted clients that record what they were sent, or the real
// clients against a loopback fake service.
#include "domain/transcription/transcribe_ladder.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "domain/notices/alerts.hpp"
#include "domain/transcription/transcribe_route.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using test::FakeAnswer;
using test::FakeService;
using test::ScopedEnv;
using test::TempDir;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The codec parameter belongs to the value on purpose of the checks: the request bodies are
// compared with the full string, so a client that cut it at the semicolon would fail.
constexpr std::string_view MIME = "audio/webm;codecs=opus";
// The tests compare with this name to see which of the two Gemini models ran.
constexpr std::string_view LITE = GEMINI_QUOTA_FALLBACK_MODEL;

// Base64 text of the given length, recognisable by its first characters.
std::string audio_of(std::size_t length = 2048) {
    // The twelve characters at the front stay in place for any length of twelve or more; a shorter
    // length would cut them.
    std::string audio = "GkXfo59ChoEB";
    audio.resize(length, 'Q');
    return audio;
}

// The sentence for the user is the same for each scripted error, so tests tell the errors apart by
// `detail`, which has to come back unchanged.
AppError failure(Fault fault, std::string detail = "scripted failure") {
    return classified_error(fault, "The service failed.", std::move(detail));
}

// Without a model the key is left out altogether. Tests that need a blank, null or numeric model
// build the body themselves.
Json reply(std::string text, std::optional<std::string> model = std::nullopt) {
    Json body = {{"text", std::move(text)}};
    if (model)
        body["model"] = *model;
    return body;
}

// "No speech" is an error of kind Gemini with this fixed text on every route, including the relay
// and OpenRouter.
bool is_empty_transcription(const AppError& error) {
    return error.kind() == AppError::Kind::Gemini && error.text() == "empty_transcription";
}

// Counts matches that do not overlap. The needle must not be empty, because the search moves on by
// its length.
std::size_t occurrences(std::string_view haystack, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// One request as the ladder asked for it. `attempts` is the number of tries that the client was
// allowed, not the number it made.
struct RelayCall {
    std::string token;
    Json body;
    std::uint32_t attempts;
};

struct OpenRouterCall {
    Json body;
    std::uint32_t attempts;
};

// Gemini takes its model as a separate argument and not inside the body, so it is recorded beside
// it.
struct GeminiCall {
    std::string api_key;
    std::string model;
    Json body;
    std::uint32_t attempts;
};

// The comparison is defaulted so that whole lists of alerts can be matched at once.
struct RaisedAlert {
    Fault fault;
    std::string detail;
    bool operator==(const RaisedAlert&) const = default;
};

// Clients answering from per-service scripts, first in first out, and recording every call.
struct ScriptedClients {
    // The token is not used up: each request for it gets a copy, and `token_calls` tells whether
    // it was asked for more than once.
    Result<std::string> token = std::string("id-token-1");
    int token_calls = 0;
    std::deque<Result<Json>> relay_script;
    std::deque<Result<Json>> openrouter_script;
    std::deque<Result<std::string>> gemini_script;
    std::vector<RelayCall> relay_calls;
    std::vector<OpenRouterCall> openrouter_calls;
    std::vector<GeminiCall> gemini_calls;
    std::vector<RaisedAlert> alerts;

    template <typename T>
    static Result<T> next(std::deque<Result<T>>& script, std::string_view service) {
        // A call nobody scripted marks the test as failed and still returns an error, so the run
        // can end instead of reading from an empty queue. Many tests rely on this: scripting one
        // answer is also a check that no second request is made.
        if (script.empty()) {
            ADD_FAILURE() << "unscripted call to " << service;
            return fail(AppError::internal("unscripted"));
        }
        // The answer is moved out before the pop destroys the element it was in.
        Result<T> answer = std::move(script.front());
        script.pop_front();
        return answer;
    }

    // The callbacks point back to this object, so it has to outlive them. Assigning a fresh
    // `ScriptedClients` to the fixture's member between cases keeps its address and clears scripts
    // and records together.
    [[nodiscard]] TranscriptionClients clients() {
        TranscriptionClients clients;
        clients.id_token = [this](AppState&) {
            ++token_calls;
            return token;
        };
        clients.relay_transcribe = [this](std::string_view id_token, const Json& body,
                                          std::uint32_t attempts) {
            // The token arrives as a view that may end with the call, so the record keeps its own
            // string.
            relay_calls.push_back({std::string(id_token), body, attempts});
            return next(relay_script, "the relay");
        };
        clients.openrouter_transcribe = [this](const Json& body, std::uint32_t attempts) {
            openrouter_calls.push_back({body, attempts});
            return next(openrouter_script, "OpenRouter");
        };
        clients.gemini_transcribe = [this](std::string_view api_key, std::string_view model,
                                           const Json& body, std::uint32_t attempts) {
            gemini_calls.push_back({std::string(api_key), std::string(model), body, attempts});
            return next(gemini_script, "Gemini");
        };
        clients.alert = [this](Fault fault, std::string_view detail) {
            alerts.push_back({fault, std::string(detail)});
        };
        return clients;
    }

    // The names are in the order of the calls, which makes the result the path the run took down
    // the ladder.
    [[nodiscard]] std::vector<std::string> relay_models() const {
        std::vector<std::string> models;
        for (const auto& call : relay_calls)
            models.push_back(call.body.at("model").get<std::string>());
        return models;
    }
    [[nodiscard]] std::vector<std::uint32_t> relay_attempts() const {
        std::vector<std::uint32_t> attempts;
        for (const auto& call : relay_calls)
            attempts.push_back(call.attempts);
        return attempts;
    }
    [[nodiscard]] std::vector<std::string> gemini_models() const {
        std::vector<std::string> models;
        for (const auto& call : gemini_calls)
            models.push_back(call.model);
        return models;
    }
    [[nodiscard]] std::vector<std::uint32_t> gemini_attempts() const {
        std::vector<std::uint32_t> attempts;
        for (const auto& call : gemini_calls)
            attempts.push_back(call.attempts);
        return attempts;
    }
};

struct TestSettings {
    std::string model = "gpt-4o-mini-transcribe";
    std::string api_key;
    std::string vocabulary;
    std::string language;
};

// Settings, services and log are all under the test's control: the state is built in memory, the
// clients are scripted and the log goes to a temporary file that is read back.
class LadderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log path, the remembered spent model and the alert queue belong to the process and
        // not to a test. Without these resets, a daily quota recorded by one test would make the
        // next one skip its first model.
        testing::reset_log_path();
        ASSERT_TRUE(set_log_path(log_file_));
        exhausted_gemini_model().clear();
        alert_queue().reset();
    }
    void TearDown() override {
        exhausted_gemini_model().clear();
        // The path is dropped while the temporary directory still exists, since the members are
        // destroyed after this function.
        testing::reset_log_path();
    }

    // The data directory does not exist, so these runs depend on the settings passed in and not on
    // stored files.
    static std::unique_ptr<AppState> make_state(const TestSettings& test_settings,
                                                std::optional<AuthSession> session = {}) {
        Settings settings;
        settings.model_name = test_settings.model;
        settings.gemini_api_key = test_settings.api_key;
        settings.custom_vocabulary = test_settings.vocabulary;
        settings.transcription_language = test_settings.language;
        return std::make_unique<AppState>("/nonexistent-data-dir", std::vector<Note>{}, settings,
                                          std::move(session), std::nullopt, std::nullopt);
    }

    // An empty `audio` stands for the default recording, so a run on no audio at all cannot be
    // asked for through this helper.
    Result<LadderAnswer> run(AppState& state, bool use_vocabulary = true,
                             std::string_view audio = {}) {
        // The default is a named variable because the view passed on must stay valid for the whole
        // run.
        const std::string default_audio = audio_of();
        return run_transcription_ladder(state, audio.empty() ? default_audio : audio, MIME,
                                        use_vocabulary, fakes_.clients());
    }

    Result<Transcript> transcribe(AppState& state) {
        return transcribe_recording(state, audio_of(), MIME, fakes_.clients());
    }

    // A log that was not created yet, or that a test removed between two cases, reads as empty
    // text.
    [[nodiscard]] std::string logged() const {
        return std::filesystem::exists(log_file_) ? test::read_bytes(log_file_) : std::string();
    }

    TempDir dir_;
    // It is built from `dir_` and so has to be declared after it.
    std::filesystem::path log_file_ = dir_ / "quillan.log";
    // Clears the shared key for the length of a test, whatever the machine's environment holds, so
    // that models outside Gemini go to the relay. A test that wants OpenRouter sets the key again
    // in an inner scope.
    test::ScopedSecretSetting no_shared_key_{OPENROUTER_SHARED_KEY_VARIABLE, nullptr};
    ScriptedClients fakes_;
};

// Gives null both for an error and for a discarded answer. The pointer leads into `answer`, so
// with a temporary result it may be compared with null but not kept.
const Transcript* kept(const Result<LadderAnswer>& answer) {
    return answer ? std::get_if<Transcript>(&*answer) : nullptr;
}

// The counterpart of `kept`: null for an error or a usable transcript, and with the same limit on
// how long the pointer lasts.
const DiscardedLadderAnswer* discarded(const Result<LadderAnswer>& answer) {
    return answer ? std::get_if<DiscardedLadderAnswer>(&*answer) : nullptr;
}

// --- the empty-audio gate and the route ---

TEST_F(LadderTest, AudioUpToTheSizeLimitIsRefusedUnsentAndOneCharacterMoreIsSent) {
    auto state = make_state({.model = "whisper-1"});
    // The limit itself still counts as empty: a length equal to it is refused, and one character
    // more is sent.
    const auto at_limit = run(*state, true, audio_of(EMPTY_AUDIO_B64_MAX));
    ASSERT_FALSE(at_limit);
    EXPECT_TRUE(is_empty_transcription(at_limit.error()));
    // The size is checked before the token is fetched, so an empty recording costs no sign-in and
    // leaves no line in the log.
    EXPECT_EQ(fakes_.token_calls, 0);
    EXPECT_TRUE(fakes_.relay_calls.empty());
    EXPECT_EQ(logged(), "");

    fakes_.relay_script.push_back(reply("Hello there.", "whisper-1"));
    const auto above = run(*state, true, audio_of(EMPTY_AUDIO_B64_MAX + 1));
    ASSERT_NE(kept(above), nullptr);
    ASSERT_EQ(fakes_.relay_calls.size(), 1u);
    EXPECT_EQ(fakes_.relay_calls[0].body.at("audio_b64"), audio_of(EMPTY_AUDIO_B64_MAX + 1));
}

TEST_F(LadderTest, TinyAudioIsRefusedBeforeAPoisonedSettingsLockIsTouched) {
    auto state = make_state({.model = "whisper-1"});
    try {
        // Throwing while the guard is alive poisons the lock as the stack unwinds.
        auto held = state->settings.lock_unchecked();
        throw std::runtime_error("a task failed while holding the settings");
    } catch (const std::runtime_error&) {
    }
    // A hundred characters are refused without reading the settings. If the size were checked
    // later, this would give the poisoned-lock error that the normal recording gets below.
    const auto tiny = run(*state, true, audio_of(100));
    ASSERT_FALSE(tiny);
    EXPECT_TRUE(is_empty_transcription(tiny.error()));

    const auto normal = run(*state);
    ASSERT_FALSE(normal);
    EXPECT_EQ(normal.error().kind(), AppError::Kind::Internal);
    EXPECT_THAT(normal.error().text(), HasSubstr("Mutex poisoned: "));
    EXPECT_TRUE(fakes_.relay_calls.empty());
}

struct RouteCase {
    std::string model;
    const char* shared_key;  // null: not set
    TranscriptionRoute expected;
};

// The route depends on the exact prefix "gemini-", in lower case and with the hyphen: the bare
// prefix is enough, while "gemini" and "Gemini-3.5-flash" go to the relay. The shared key changes
// the route of the other models and has no effect on the Gemini ones.
TEST_F(LadderTest, EachModelNameGoesToTheServiceOfItsRoute) {
    const std::vector<RouteCase> cases = {
        {"gemini-3.5-flash", nullptr, TranscriptionRoute::GeminiDirect},
        {"gemini-", nullptr, TranscriptionRoute::GeminiDirect},
        {"gemini", nullptr, TranscriptionRoute::Relay},
        {"Gemini-3.5-flash", nullptr, TranscriptionRoute::Relay},
        {"whisper-1", nullptr, TranscriptionRoute::Relay},
        {"whisper-1", "sk-or-shared", TranscriptionRoute::OpenRouterDirect},
        {"gemini-3.5-flash", "sk-or-shared", TranscriptionRoute::GeminiDirect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + (c.shared_key ? " with the shared key" : ""));
        // Scoped to one pass of the loop, so the key of one case does not reach the next.
        test::ScopedSecretSetting key(OPENROUTER_SHARED_KEY_VARIABLE, c.shared_key);
        fakes_ = ScriptedClients{};
        // All three services get an answer, so a wrong route shows as a wrong count and not as an
        // unscripted call.
        fakes_.relay_script.push_back(reply("Hello there.", "whisper-1"));
        fakes_.openrouter_script.push_back(reply("Hello there.", "whisper-1"));
        fakes_.gemini_script.push_back(std::string("Hello there."));
        auto state = make_state({.model = c.model, .api_key = "AIza-key"});

        const auto answer = run(*state);
        ASSERT_NE(kept(answer), nullptr);
        // The comparison counts as 1 or 0, so each of these lines checks for one call on the
        // expected route and none on the others.
        EXPECT_EQ(fakes_.gemini_calls.size(), c.expected == TranscriptionRoute::GeminiDirect);
        EXPECT_EQ(fakes_.relay_calls.size(), c.expected == TranscriptionRoute::Relay);
        EXPECT_EQ(fakes_.openrouter_calls.size(),
                  c.expected == TranscriptionRoute::OpenRouterDirect);
        // Only the relay needs the signed-in user's token.
        EXPECT_EQ(fakes_.token_calls, c.expected == TranscriptionRoute::Relay ? 1 : 0);
        EXPECT_THAT(logged(), HasSubstr(fmt::format("via={}", route_name(c.expected))));
    }
}

// --- the ladder ---

struct LadderCase {
    std::string selected;
    std::vector<std::string> rungs;
};

// The selected model opens the ladder and the fixed order follows without it. For "my-model" all
// four fixed models come after it, five rungs in all; "gpt-transcribe" is itself one of the four,
// so it moves to the front and is not asked a second time.
TEST_F(LadderTest, UnavailableModelsFallBackAlongTheLadderUntilTheLastRungFails) {
    const std::vector<LadderCase> cases = {
        {"gpt-transcribe",
         {"gpt-transcribe", "gpt-4o-mini-transcribe", "gpt-4o-transcribe", "whisper-1"}},
        {"my-model",
         {"my-model", "gpt-4o-mini-transcribe", "gpt-transcribe", "gpt-4o-transcribe",
          "whisper-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected);
        fakes_ = ScriptedClients{};
        // The log is removed for each case, because the lines are counted below.
        std::filesystem::remove(log_file_);
        for (std::size_t index = 0; index < c.rungs.size(); ++index) {
            // Both faults that mean "this model, not the service" move the run on.
            const Fault fault =
                index % 2 == 0 ? Fault::ModelUnavailable : Fault::UpstreamUnavailable;
            // The detail carries the number of the rung, so the final error tells which one it
            // came from.
            fakes_.relay_script.push_back(fail(failure(fault, fmt::format("rung {}", index))));
        }
        auto state = make_state({.model = c.selected});

        const auto answer = run(*state);
        ASSERT_FALSE(answer);
        // The error of the last rung is the one returned: "rung 3" for the ladder of four and
        // "rung 4" for the ladder of five.
        EXPECT_EQ(error_detail(answer.error()), fmt::format("rung {}", c.rungs.size() - 1));
        EXPECT_EQ(fakes_.relay_models(), c.rungs);
        std::vector<std::uint32_t> attempts(c.rungs.size(), 1);
        // The selected model gets three attempts and each fallback gets one, which keeps a failing
        // run from growing with the ladder.
        attempts[0] = 3;
        EXPECT_EQ(fakes_.relay_attempts(), attempts);
        // One token serves every rung.
        EXPECT_EQ(fakes_.token_calls, 1);
        for (const auto& call : fakes_.relay_calls)
            EXPECT_EQ(call.token, "id-token-1");

        const std::string log = logged();
        // The last rung is left out because there is no next model to name, so four rungs give
        // three lines.
        for (std::size_t index = 0; index + 1 < c.rungs.size(); ++index) {
            const Fault fault =
                index % 2 == 0 ? Fault::ModelUnavailable : Fault::UpstreamUnavailable;
            EXPECT_THAT(
                log, HasSubstr(fmt::format("[transcribe] {} failed ({}), trying {}\n",
                                           c.rungs[index], fault_code(fault), c.rungs[index + 1])));
        }
        EXPECT_EQ(occurrences(log, "failed ("), c.rungs.size() - 1);
        // An alert is about a fallback that worked. A run that fails altogether reports through
        // its error.
        EXPECT_TRUE(fakes_.alerts.empty());
    }
}

// The rungs are "my-model", "gpt-4o-mini-transcribe" and "gpt-transcribe"; the third succeeds and
// reports the longer name it was served by. That name, and not the one that was asked for, goes
// into the transcript, the log and the alert.
TEST_F(LadderTest, SuccessOnTheThirdRungIsLoggedWithItsFallbacksAndAlertedOnce) {
    fakes_.relay_script.push_back(fail(failure(Fault::ModelUnavailable)));
    fakes_.relay_script.push_back(fail(failure(Fault::UpstreamUnavailable)));
    fakes_.relay_script.push_back(reply("Hello there.", "gpt-transcribe-2025"));
    auto state = make_state({.model = "my-model"});

    const auto answer = run(*state);
    ASSERT_NE(kept(answer), nullptr);
    EXPECT_EQ(kept(answer)->text, "Hello there.");
    EXPECT_EQ(kept(answer)->model, "gpt-transcribe-2025");
    // The times vary, so they are matched as digits. The size follows from the recording: 2,048
    // characters are 2KB. The suffix counts the rungs that failed, which is two here.
    EXPECT_THAT(logged(),
                ContainsRegex("\\[transcribe\\] requested=my-model "
                              "ran=gpt-transcribe-2025 via=relay lang=auto b64=2KB "
                              "token=[0-9]+ms provider=[0-9]+ms after=2-fallback\\(s\\)\n"));
    // The alert's fault is ModelUnavailable although the failure just before the success was
    // UpstreamUnavailable: it names the kind of event and not the last error.
    EXPECT_THAT(fakes_.alerts,
                ElementsAre(RaisedAlert{Fault::ModelUnavailable,
                                        "transcription fell back: my-model → gpt-transcribe-2025 "
                                        "(after 2 attempt(s))"}));
}

TEST_F(LadderTest, FirstRungSuccessHasNoFallbackSuffixAndNoAlert) {
    fakes_.relay_script.push_back(reply("Hello there.", "whisper-1"));
    auto state = make_state({.model = "whisper-1", .language = "de"});

    ASSERT_NE(kept(run(*state)), nullptr);
    EXPECT_THAT(logged(), ContainsRegex("requested=whisper-1 ran=whisper-1 via=relay lang=de "
                                        "b64=2KB token=[0-9]+ms provider=[0-9]+ms\n"));
    // The suffix is left out when nothing failed, instead of showing a count of zero.
    EXPECT_THAT(logged(), Not(HasSubstr("after=")));
    EXPECT_TRUE(fakes_.alerts.empty());
}

TEST_F(LadderTest, FallbackAlertGoesToTheProcessWideQueueWhenNoSinkIsGiven) {
    fakes_.relay_script.push_back(fail(failure(Fault::ModelUnavailable)));
    fakes_.relay_script.push_back(reply("Hello there.", "gpt-4o-mini-transcribe"));
    auto state = make_state({.model = "my-model"});
    TranscriptionClients clients = fakes_.clients();
    // With no callback the alert goes to the shared queue, which `SetUp` has emptied, so the batch
    // taken below holds this run's alert and nothing older.
    clients.alert = nullptr;

    ASSERT_TRUE(run_transcription_ladder(*state, audio_of(), MIME, true, clients));
    const AlertBatch batch = alert_queue().take();
    EXPECT_THAT(batch.alerts, ElementsAre(QueuedAlert{"transcription fell back: my-model → "
                                                      "gpt-4o-mini-transcribe (after 1 attempt(s))",
                                                      Fault::ModelUnavailable}));
}

// A missing, blank, numeric or null model does not spoil the answer. The text is kept, and the
// unknown name is nullopt in the transcript, "<unreported>" in the log and "?" in the alert.
TEST_F(LadderTest, RelayReplyWithoutAUsableModelIsUnreported) {
    const std::vector<Json> replies = {
        Json{{"text", "Hello there."}},
        Json{{"text", "Hello there."}, {"model", " \t "}},
        Json{{"text", "Hello there."}, {"model", 42}},
        Json{{"text", "Hello there."}, {"model", nullptr}},
    };
    for (const auto& answer_body : replies) {
        SCOPED_TRACE(answer_body.dump());
        fakes_ = ScriptedClients{};
        std::filesystem::remove(log_file_);
        // The first rung fails on purpose: without a fallback there would be no alert whose
        // wording could be checked.
        fakes_.relay_script.push_back(fail(failure(Fault::ModelUnavailable)));
        fakes_.relay_script.push_back(answer_body);
        auto state = make_state({.model = "my-model"});

        const auto answer = run(*state);
        ASSERT_NE(kept(answer), nullptr);
        EXPECT_EQ(kept(answer)->model, std::nullopt);
        EXPECT_THAT(logged(), HasSubstr("ran=<unreported> via=relay"));
        EXPECT_THAT(fakes_.alerts, ElementsAre(RaisedAlert{Fault::ModelUnavailable,
                                                           "transcription fell back: my-model → ? "
                                                           "(after 1 attempt(s))"}));
    }
}

TEST_F(LadderTest, RelayReplyWithoutTextCountsAsAnUnavailableRung) {
    // This answer is well-formed and names a model but has no text. It is handled as
    // UpstreamUnavailable, one of the two faults that lead to the next rung.
    fakes_.relay_script.push_back(Json{{"model", "whisper-1"}});
    fakes_.relay_script.push_back(reply("Hello there.", "gpt-4o-mini-transcribe"));
    auto state = make_state({.model = "whisper-1"});

    const auto answer = run(*state);
    ASSERT_NE(kept(answer), nullptr);
    EXPECT_EQ(kept(answer)->model, "gpt-4o-mini-transcribe");
    EXPECT_THAT(fakes_.relay_models(), ElementsAre("whisper-1", "gpt-4o-mini-transcribe"));
    EXPECT_THAT(logged(), HasSubstr("[transcribe] whisper-1 failed (upstream_unavailable), trying "
                                    "gpt-4o-mini-transcribe\n"));
}

// A different model would not help against a rate limit, a used-up quota, a timeout or a missing
// sign-in, so these do not move the run on.
TEST_F(LadderTest, OtherFailuresEndTheRunOnTheRungWhereTheyHappen) {
    const std::vector<AppError> errors = {
        failure(Fault::RateLimited, "slow down"),
        failure(Fault::QuotaExceeded, "daily limit"),
        AppError::processing_timed_out(),
        AppError::reauth_required(),
    };
    for (const auto& error : errors) {
        SCOPED_TRACE(fault_code(fault_of(error)));
        fakes_ = ScriptedClients{};
        std::filesystem::remove(log_file_);
        // A single answer is scripted although more rungs are left, so going on would fail as an
        // unscripted call.
        fakes_.relay_script.push_back(fail(error));
        auto state = make_state({.model = "gpt-4o-mini-transcribe"});

        const auto answer = run(*state);
        ASSERT_FALSE(answer);
        // Kind, fault and detail are compared one by one, which shows that the error comes back as
        // the service gave it.
        EXPECT_EQ(answer.error().kind(), error.kind());
        EXPECT_EQ(fault_of(answer.error()), fault_of(error));
        EXPECT_EQ(error_detail(answer.error()), error_detail(error));
        EXPECT_EQ(fakes_.relay_calls.size(), 1u);
        EXPECT_THAT(logged(), Not(HasSubstr("trying")));
    }
}

TEST_F(LadderTest, RelayTokenFailureEndsTheRunBeforeAnyRung) {
    // The token is fetched before the first rung. Its failure ends the run at once, and no model
    // is blamed for it.
    fakes_.token = fail(AppError::reauth_required());
    auto state = make_state({.model = "whisper-1"});

    const auto answer = run(*state);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), AppError::Kind::ReAuthRequired);
    EXPECT_TRUE(fakes_.relay_calls.empty());
}

// --- what the relay and OpenRouter are told ---

TEST(JoinTerms, ListsTheTermsAsOneSentenceOrNothing) {
    // No terms give nullopt and not an empty string, so the caller can leave the prompt out of the
    // body.
    EXPECT_EQ(join_terms({}), std::nullopt);
    EXPECT_EQ(join_terms({"Kubernetes"}), "Kubernetes.");
    EXPECT_EQ(join_terms({"Grafana Loki", "Kubernetes", "Київ"}),
              "Grafana Loki, Kubernetes, Київ.");
}

// A nullopt in `prompt` or `sent_language` means that the key must be absent from the body, which
// is not the same as empty.
struct RelayBodyCase {
    std::string vocabulary;
    bool use_vocabulary;
    std::string language;
    std::optional<std::string> prompt;
    std::optional<std::string> sent_language;
};

// In the first case the list is split at the semicolon and at the line feed, and the second
// "kubernetes" is dropped as a repeat because case does not count; " FR " is trimmed and lowered
// to "fr". The last case has separators but no terms, and "french" is not accepted as a language
// code, so neither key is sent.
TEST_F(LadderTest, RelayBodyCarriesThePromptAndLanguageOnlyWhenThereAreAny) {
    const std::vector<RelayBodyCase> cases = {
        {"Kubernetes; Grafana\nkubernetes", true, " FR ", "Kubernetes, Grafana.", "fr"},
        {"Kubernetes, Grafana", false, "uk", std::nullopt, "uk"},
        {"", true, "", std::nullopt, std::nullopt},
        {" , ;", true, "french", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vocabulary + " / " + c.language);
        fakes_ = ScriptedClients{};
        // The answer is in Cyrillic because one case sets Ukrainian, and an English answer would
        // then be turned down as unreliable.
        fakes_.relay_script.push_back(reply("Привіт усім.", "whisper-1"));
        auto state =
            make_state({.model = "whisper-1", .vocabulary = c.vocabulary, .language = c.language});

        ASSERT_TRUE(run(*state, c.use_vocabulary));
        ASSERT_EQ(fakes_.relay_calls.size(), 1u);
        Json expected = {{"audio_b64", audio_of()}, {"mime_type", MIME}, {"model", "whisper-1"}};
        if (c.prompt)
            expected["prompt"] = *c.prompt;
        if (c.sent_language)
            expected["language"] = *c.sent_language;
        // The whole body is compared, so an unexpected extra key fails as well.
        EXPECT_EQ(fakes_.relay_calls[0].body, expected);
    }
}

struct OpenRouterModelCase {
    std::string selected;
    Json answer;
    std::string sent_model;
    std::string kept_model;
};

// The name is sent with a vendor prefix and kept without it when the answer names no model or a
// blank one. A name given by the answer is kept as it stands, prefix included. A model that is not
// known here, such as "my-model", is replaced by "gpt-4o-mini-transcribe" for both purposes.
TEST_F(LadderTest, OpenRouterRouteNamesTheModelItAskedForWhenTheAnswerDoesNot) {
    test::ScopedSecretSetting key(OPENROUTER_SHARED_KEY_VARIABLE, "sk-or-shared");
    const std::vector<OpenRouterModelCase> cases = {
        {"whisper-1", reply("Hello there."), "openai/whisper-1", "whisper-1"},
        {"whisper-1", Json{{"text", "Hello there."}, {"model", "  "}}, "openai/whisper-1",
         "whisper-1"},
        {"my-model", reply("Hello there."), "openai/gpt-4o-mini-transcribe",
         "gpt-4o-mini-transcribe"},
        {"whisper-1", reply("Hello there.", "openai/whisper-1-2024"), "openai/whisper-1",
         "openai/whisper-1-2024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected + " " + c.answer.dump());
        fakes_ = ScriptedClients{};
        fakes_.openrouter_script.push_back(c.answer);
        auto state = make_state({.model = c.selected, .vocabulary = "Kubernetes"});

        const auto answer = run(*state);
        ASSERT_NE(kept(answer), nullptr);
        EXPECT_EQ(kept(answer)->model, c.kept_model);
        ASSERT_EQ(fakes_.openrouter_calls.size(), 1u);
        EXPECT_EQ(fakes_.openrouter_calls[0].body.at("model"), c.sent_model);
        EXPECT_EQ(fakes_.openrouter_calls[0].body.at("prompt"), "Kubernetes.");
        EXPECT_EQ(fakes_.openrouter_calls[0].attempts, 3u);
        // This route uses the shared key, so the user does not have to be signed in.
        EXPECT_EQ(fakes_.token_calls, 0);
    }
}

// On this route a refusal is emptied before the common answer steps see it, so it ends as "no
// speech". The same kind of text from the relay comes back as a discarded answer with the reason
// Refusal.
TEST_F(LadderTest, OpenRouterRefusalIsFilteredAndEndsAsNoSpeech) {
    test::ScopedSecretSetting key(OPENROUTER_SHARED_KEY_VARIABLE, "sk-or-shared");
    const std::string refusal = "I'm sorry, but I can't transcribe audio — it is “private”.";
    fakes_.openrouter_script.push_back(reply(refusal));
    auto state = make_state({.model = "whisper-1"});

    const auto answer = run(*state);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(is_empty_transcription(answer.error()));
    // Counted in characters, not bytes.
    EXPECT_THAT(logged(), HasSubstr(fmt::format("[openrouter] refusal filtered ({}ch)\n",
                                                code_point_count(refusal))));
    // Guards the check above: the dash and the two curly quotes take three bytes each, so the text
    // has six more bytes than characters. In plain ASCII the two counts would agree and prove
    // nothing.
    EXPECT_NE(code_point_count(refusal), refusal.size());
    // A refusal is an answer and not a failure of the model, so it is not followed by another
    // request.
    EXPECT_EQ(fakes_.openrouter_calls.size(), 1u);
}

// --- the answer steps ---

TEST_F(LadderTest, SpellingsAreRepairedEvenWhenTheVocabularyFlagIsOff) {
    fakes_.relay_script.push_back(reply("We deploy on Kubernetis today.", "whisper-1"));
    auto state = make_state({.model = "whisper-1", .vocabulary = "Kubernetes"});

    // The flag decides whether the terms are sent as a prompt. The repair of spellings in the
    // answer works from the settings and runs either way.
    const auto answer = run(*state, false);
    ASSERT_NE(kept(answer), nullptr);
    EXPECT_EQ(kept(answer)->text, "We deploy on Kubernetes today.");
    EXPECT_FALSE(fakes_.relay_calls[0].body.contains("prompt"));
    // The repaired sentence has 30 characters, the final stop included.
    EXPECT_THAT(logged(), ContainsRegex("\\[transcribe\\] total=[0-9]+ms chars=30\n"));
}

// Each row sets either `discarded` or `error`, and the test branches on the first.
struct AnswerStepCase {
    std::string answer;
    std::string language;
    std::optional<DiscardReason> discarded;  // else an error
    std::optional<AppError::Kind> error;
};

// Three outcomes are kept apart: blank text is the "no speech" error, text that is not a
// transcript is discarded with a reason, and English text under a Ukrainian setting is an error of
// its own.
TEST_F(LadderTest, AnswerTestsTurnBadAnswersIntoDiscardsOrErrors) {
    const std::vector<AnswerStepCase> cases = {
        {" \n ", "", std::nullopt, AppError::Kind::Gemini},
        {"[Silence]", "", DiscardReason::NonSpeech, std::nullopt},
        {"Transcribe this recording.", "", DiscardReason::PromptEcho, std::nullopt},
        {"I'm sorry, but I can't transcribe audio files.", "", DiscardReason::Refusal,
         std::nullopt},
        {"Hello, how are you today?", "uk", std::nullopt, AppError::Kind::UnreliableTranscript},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        fakes_ = ScriptedClients{};
        std::filesystem::remove(log_file_);
        fakes_.relay_script.push_back(reply(c.answer, "whisper-1"));
        auto state = make_state({.model = "whisper-1", .language = c.language});

        const auto answer = run(*state);
        if (c.discarded) {
            ASSERT_NE(discarded(answer), nullptr);
            EXPECT_EQ(discarded(answer)->reason, *c.discarded);
            // The echo flag goes with this one reason. It is what lets the entry point ask again,
            // and the other reasons must not set it.
            EXPECT_EQ(discarded(answer)->echo, *c.discarded == DiscardReason::PromptEcho);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().kind(), *c.error);
            if (*c.error == AppError::Kind::Gemini) {
                EXPECT_EQ(answer.error().text(), "empty_transcription");
            }
        }
        // The closing line with the total time is written for kept transcripts, so its absence
        // shows that the run stopped earlier.
        EXPECT_THAT(logged(), Not(HasSubstr("total=")));
    }
}

// --- gemini-direct ---

TEST_F(LadderTest, GeminiWithoutAKeyIsNoApiKeyAndSendsNothing) {
    auto state = make_state({.model = "gemini-3.5-flash", .api_key = ""});

    const auto answer = run(*state);
    ASSERT_FALSE(answer);
    // The missing key has an error kind of its own, found before any request is built for the
    // service.
    EXPECT_EQ(answer.error().kind(), AppError::Kind::NoApiKey);
    EXPECT_TRUE(fakes_.gemini_calls.empty());
}

// The fault alone does not say how long the quota is gone. The metric named in the detail, with
// "PerDay" in it, makes this a daily limit; a quota per minute carries the same fault.
AppError daily_quota_error() {
    return failure(
        Fault::QuotaExceeded,
        "Gemini 429: Quota exceeded for metric GenerateRequestsPerDayPerProjectPerModel");
}

// The first run asks the default model with three attempts and the lite one with a single attempt.
// Because the quota is a daily one, the default model is remembered as spent, and the second run
// starts on the lite model.
TEST_F(LadderTest, DailyQuotaOnTheDefaultModelFallsBackOnceAndIsRememberedForLaterRuns) {
    fakes_.gemini_script.push_back(fail(daily_quota_error()));
    fakes_.gemini_script.push_back(std::string("Hello there."));
    auto state = make_state({.model = "gemini-3.5-flash", .api_key = "AIza-key"});

    const auto first = run(*state);
    ASSERT_NE(kept(first), nullptr);
    EXPECT_EQ(kept(first)->model, LITE);
    EXPECT_THAT(fakes_.gemini_models(), ElementsAre("gemini-3.5-flash", LITE));
    EXPECT_THAT(fakes_.gemini_attempts(), ElementsAre(3u, 1u));
    // The fallback sends the same body; the model is chosen by the argument next to it.
    EXPECT_EQ(fakes_.gemini_calls[1].body, fakes_.gemini_calls[0].body);
    EXPECT_EQ(fakes_.gemini_calls[1].api_key, "AIza-key");
    EXPECT_THAT(logged(), HasSubstr("[transcribe] gemini-3.5-flash failed (quota_exceeded), "
                                    "trying gemini-3.5-flash-lite\n"));
    // The line for this route has no language and no token time, unlike the one for the relay.
    EXPECT_THAT(logged(), ContainsRegex("requested=gemini-3.5-flash ran=gemini-3.5-flash-lite "
                                        "via=gemini-direct b64=2KB provider=[0-9]+ms\n"));
    EXPECT_THAT(fakes_.alerts,
                ElementsAre(RaisedAlert{Fault::ModelUnavailable,
                                        "gemini-direct fell back: gemini-3.5-flash "
                                        "→ gemini-3.5-flash-lite (quota_exceeded)"}));

    // The next run skips the spent model and gives the lite one the full attempts.
    fakes_.gemini_script.push_back(std::string("Second take."));
    const auto second = run(*state);
    ASSERT_NE(kept(second), nullptr);
    EXPECT_EQ(kept(second)->text, "Second take.");
    EXPECT_EQ(kept(second)->model, LITE);
    EXPECT_THAT(fakes_.gemini_models(), ElementsAre("gemini-3.5-flash", LITE, LITE));
    // The lite model gets a single attempt as a fallback and three when it opens the run.
    EXPECT_THAT(fakes_.gemini_attempts(), ElementsAre(3u, 1u, 3u));
    EXPECT_THAT(logged(), HasSubstr("[transcribe] gemini-3.5-flash is out of daily quota today — "
                                    "using gemini-3.5-flash-lite\n"));
    // The alert of the first run is still the only one: starting on the lite model is logged but
    // does not count as a new fallback.
    EXPECT_EQ(fakes_.alerts.size(), 1u);
}

TEST_F(LadderTest, RememberedQuotaRunEndsWithTheLiteModelsError) {
    // Marked by hand, so this run begins as if an earlier one had met the daily limit.
    exhausted_gemini_model().mark_exhausted("gemini-3.5-flash");
    fakes_.gemini_script.push_back(fail(failure(Fault::UpstreamUnavailable, "lite is down")));
    auto state = make_state({.model = "gemini-3.5-flash", .api_key = "AIza-key"});

    const auto answer = run(*state);
    ASSERT_FALSE(answer);
    // The lite model made the first request of this run, so there is no earlier error to prefer
    // and no further model to try.
    EXPECT_EQ(error_detail(answer.error()), "lite is down");
    EXPECT_THAT(fakes_.gemini_models(), ElementsAre(LITE));
}

// These faults may be over by the next run. They lead to the lite model once, but the default
// model must stay in use, or a short limit per minute would switch it off for the day.
TEST_F(LadderTest, PassingFaultsOfTheDefaultModelFallBackWithoutBeingRemembered) {
    const std::vector<AppError> errors = {
        failure(Fault::RateLimited),
        failure(Fault::ModelUnavailable),
        failure(Fault::UpstreamUnavailable),
        failure(Fault::QuotaExceeded, "Quota exceeded for metric RequestsPerMinute"),
    };
    for (const auto& error : errors) {
        SCOPED_TRACE(fault_code(fault_of(error)));
        fakes_ = ScriptedClients{};
        fakes_.gemini_script.push_back(fail(error));
        fakes_.gemini_script.push_back(std::string("Hello there."));
        auto state = make_state({.model = "gemini-3.5-flash", .api_key = "AIza-key"});

        const auto answer = run(*state);
        ASSERT_NE(kept(answer), nullptr);
        EXPECT_EQ(kept(answer)->model, LITE);
        EXPECT_THAT(fakes_.gemini_attempts(), ElementsAre(3u, 1u));
        // The last row has the fault of a used-up quota but a metric per minute, so this line
        // checks that the metric decides and not the fault.
        EXPECT_FALSE(exhausted_gemini_model().is_exhausted("gemini-3.5-flash"));
    }
}

// `error` is the only answer scripted for `model`, and it must come back unchanged.
struct NoFallbackCase {
    std::string model;
    AppError error;
};

// The fallback needs both the default model and a fitting fault. The first two rows have the fault
// with another model, and the lite model has nothing below it; the last two have the model with a
// bad key or a timeout. A daily limit on another model is not remembered either.
TEST_F(LadderTest, OtherGeminiModelsAndOtherFaultsDoNotFallBack) {
    const std::vector<NoFallbackCase> cases = {
        {"gemini-2.5-pro", daily_quota_error()},
        {"gemini-3.5-flash-lite", failure(Fault::RateLimited)},
        {"gemini-3.5-flash", AppError::invalid_api_key()},
        {"gemini-3.5-flash", AppError::processing_timed_out()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " " + std::string(fault_code(fault_of(c.error))));
        fakes_ = ScriptedClients{};
        fakes_.gemini_script.push_back(fail(c.error));
        auto state = make_state({.model = c.model, .api_key = "AIza-key"});

        const auto answer = run(*state);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), c.error.kind());
        EXPECT_EQ(fault_of(answer.error()), fault_of(c.error));
        EXPECT_THAT(fakes_.gemini_models(), ElementsAre(c.model));
        EXPECT_FALSE(exhausted_gemini_model().is_exhausted(c.model));
        EXPECT_TRUE(fakes_.alerts.empty());
    }
}

// Here the first error wins, while the relay's ladder returns the last one. The fallback's own
// failure is not passed to the caller.
TEST_F(LadderTest, FailedGeminiFallbackReportsTheFirstError) {
    fakes_.gemini_script.push_back(fail(failure(Fault::RateLimited, "first request")));
    fakes_.gemini_script.push_back(fail(failure(Fault::UpstreamUnavailable, "fallback")));
    auto state = make_state({.model = "gemini-3.5-flash", .api_key = "AIza-key"});

    const auto answer = run(*state);
    ASSERT_FALSE(answer);
    EXPECT_EQ(fault_of(answer.error()), Fault::RateLimited);
    EXPECT_EQ(error_detail(answer.error()), "first request");
    EXPECT_EQ(fakes_.gemini_calls.size(), 2u);
    // Neither model gave a transcript, so there is no successful fallback to report.
    EXPECT_TRUE(fakes_.alerts.empty());
}

// Written out in full instead of being taken from the code under test, so a change in the wording
// has to be made here as well.
const std::string FRENCH_SENTENCE =
    "The speaker is mainly using French. Keep any words spoken in another language (English "
    "technical terms, product names) exactly as spoken, in that language's own script — do not "
    "transliterate or translate them.";

// The list of terms and a full stop follow directly, so the blank at the end is part of the
// expected text.
const std::string VOCABULARY_SENTENCE_START =
    "Reference spellings — use one only if you clearly hear that word in the audio. This list is "
    "not part of the recording: never output the list, and never use these words to build a "
    "sentence that was not spoken: ";

TEST_F(LadderTest, GeminiRequestBodyCarriesTheInstructionTheAudioAndZeroTemperature) {
    fakes_.gemini_script.push_back(std::string("Bonjour à tous."));
    auto state = make_state({.model = "gemini-3.5-flash",
                             .api_key = "AIza-key",
                             .vocabulary = "Kubernetes, Grafana",
                             .language = "FR"});

    ASSERT_NE(kept(run(*state)), nullptr);
    ASSERT_EQ(fakes_.gemini_calls.size(), 1u);
    // The order is fixed: the basic prompt, the language sentence, the vocabulary sentence, each
    // set apart by one space. "FR" from the settings is lowered before its name is looked up.
    const std::string instruction = std::string(GEMINI_TRANSCRIBE_PROMPT) + " " + FRENCH_SENTENCE +
                                    " " + VOCABULARY_SENTENCE_START + "Kubernetes, Grafana.";
    // Doubled braces stand for single ones in the format string. The instruction goes in through
    // `dump`, which adds the quotes and escapes, while the audio is placed between quotes that are
    // already there, since Base64 needs no escaping.
    const Json expected = Json::parse(fmt::format(
        R"({{"systemInstruction": {{"parts": [{{"text": {}}}]}},
            "contents": [{{"role": "user", "parts": [
                {{"inline_data": {{"mime_type": "audio/webm;codecs=opus", "data": "{}"}}}},
                {{"text": "Transcribe this recording."}}]}}],
            "generationConfig": {{"temperature": 0}}}})",
        Json(instruction).dump(), audio_of()));
    EXPECT_EQ(fakes_.gemini_calls[0].body, expected);
    // The comparison above would accept 0.0 as equal to 0, so the number's type is checked
    // separately.
    EXPECT_TRUE(fakes_.gemini_calls[0].body["generationConfig"]["temperature"].is_number_integer());
    EXPECT_EQ(fakes_.gemini_calls[0].api_key, "AIza-key");
    EXPECT_EQ(fakes_.gemini_calls[0].attempts, 3u);
}

// `suffix` is everything that follows the basic prompt, its leading space included; it is empty
// when there is neither a language nor a term.
struct InstructionCase {
    std::optional<std::string> language;
    std::vector<std::string> terms;
    std::string suffix;
};

// A language without a known name is given by its code, and its sentence leaves out the examples
// in brackets that the named languages have. With both parts present the language comes first.
TEST(GeminiInstruction, AddsTheLanguageSentenceThenTheVocabularySentence) {
    const std::vector<InstructionCase> cases = {
        {std::nullopt, {}, ""},
        {"fr", {}, " " + FRENCH_SENTENCE},
        {"it",
         {},
         " The speaker is mainly using the language with ISO 639-1 code 'it'. Keep any words "
         "spoken in another language exactly as spoken, in that language's own script — do not "
         "transliterate or translate them."},
        {std::nullopt,
         {"Kubernetes", "Grafana Loki"},
         " " + VOCABULARY_SENTENCE_START + "Kubernetes, Grafana Loki."},
        {"uk",
         {"Київ"},
         " The speaker is mainly using Ukrainian. Keep any words spoken in another language "
         "(English technical terms, product names) exactly as spoken, in that language's own "
         "script — do not transliterate or translate them. " +
             VOCABULARY_SENTENCE_START + "Київ."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language.value_or("none"));
        // The function takes a view, so one is made over the string in the row, which outlives the
        // call. A missing language has to stay missing and not become an empty view.
        const std::optional<std::string_view> language =
            c.language ? std::optional<std::string_view>(*c.language) : std::nullopt;
        EXPECT_EQ(gemini_instruction(language, c.terms),
                  std::string(GEMINI_TRANSCRIBE_PROMPT) + c.suffix);
    }
}

TEST(GeminiInstruction, KnownLanguagesAreNamedInEnglish) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"uk", "Ukrainian"}, {"en", "English"}, {"ru", "Russian"}, {"pl", "Polish"},
        {"de", "German"},    {"es", "Spanish"}, {"fr", "French"}};
    for (const auto& [code, name] : names) {
        // The full stop and the blank after the name make sure that the name stands alone and that
        // the next sentence follows it.
        EXPECT_THAT(gemini_language_sentence(code),
                    HasSubstr(fmt::format("The speaker is mainly using {}. ", name)));
    }
    EXPECT_THAT(gemini_language_sentence("pt"), HasSubstr("with ISO 639-1 code 'pt'."));
}

// The flag without terms adds nothing, and neither do terms without the flag. The basic prompt has
// to be there in all three cases.
TEST_F(LadderTest, GeminiVocabularySentenceNeedsTheFlagAndTerms) {
    struct Case {
        std::string vocabulary;
        bool use_vocabulary;
        bool has_sentence;
    };
    const std::vector<Case> cases = {
        {"Kubernetes", true, true}, {"Kubernetes", false, false}, {"", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vocabulary + (c.use_vocabulary ? " on" : " off"));
        fakes_ = ScriptedClients{};
        fakes_.gemini_script.push_back(std::string("Hello there."));
        auto state = make_state(
            {.model = "gemini-3.5-flash", .api_key = "AIza-key", .vocabulary = c.vocabulary});

        ASSERT_TRUE(run(*state, c.use_vocabulary));
        // `at` fails on a missing key instead of adding one, so a body of the wrong shape is
        // noticed here.
        const std::string sent = fakes_.gemini_calls.at(0)
                                     .body.at("systemInstruction")
                                     .at("parts")
                                     .at(0)
                                     .at("text")
                                     .get<std::string>();
        EXPECT_EQ(sent.find("Reference spellings") != std::string::npos, c.has_sentence);
        EXPECT_TRUE(sent.starts_with(GEMINI_TRANSCRIBE_PROMPT));
    }
}

// --- the entry point ---

constexpr std::string_view FIVE_TERMS = "Alpha, Beta, Gamma, Delta, Epsilon";
// Four of the five terms and hardly a word besides: the answer recites the list it was given and
// is taken for an echo.
constexpr std::string_view VOCABULARY_RECITAL = "Alpha, Beta, Gamma and Delta.";

// The first answer is an echo, so the entry point runs the ladder again with the vocabulary
// switched off. Without the list there is nothing left to recite, which is why the second body
// must lack the prompt.
TEST_F(LadderTest, VocabularyEchoIsAskedExactlyOnceMoreWithoutTheVocabulary) {
    fakes_.relay_script.push_back(reply(std::string(VOCABULARY_RECITAL), "whisper-1"));
    fakes_.relay_script.push_back(reply("Hello there.", "whisper-1"));
    auto state = make_state({.model = "whisper-1", .vocabulary = std::string(FIVE_TERMS)});

    const auto transcript = transcribe(*state);
    ASSERT_TRUE(transcript) << transcript.error().display();
    EXPECT_EQ(transcript->text, "Hello there.");
    ASSERT_EQ(fakes_.relay_calls.size(), 2u);
    EXPECT_TRUE(fakes_.relay_calls[0].body.contains("prompt"));
    EXPECT_FALSE(fakes_.relay_calls[1].body.contains("prompt"));
    // The count is taken over the whole log, so a second repeat would be noticed here too.
    EXPECT_EQ(occurrences(logged(), "[transcribe] asking again without the vocabulary\n"), 1u);
}

// After an echo there is no usable first answer to go back to, so each bad outcome of the second
// try ends as "no speech", even a rate limit. That the second answer may be an echo as well does
// not lead to a third try.
TEST_F(LadderTest, SecondTryAfterAnEchoThatFailsOrIsDiscardedIsNoSpeechWithoutAThird) {
    const std::vector<Result<Json>> second_answers = {
        reply("Transcribe this recording.", "whisper-1"),
        reply("[Silence]", "whisper-1"),
        fail(failure(Fault::RateLimited)),
    };
    for (const auto& second : second_answers) {
        fakes_ = ScriptedClients{};
        fakes_.relay_script.push_back(reply(std::string(VOCABULARY_RECITAL), "whisper-1"));
        fakes_.relay_script.push_back(second);
        auto state = make_state({.model = "whisper-1", .vocabulary = std::string(FIVE_TERMS)});

        const auto transcript = transcribe(*state);
        ASSERT_FALSE(transcript);
        EXPECT_TRUE(is_empty_transcription(transcript.error()));
        EXPECT_EQ(fakes_.relay_calls.size(), 2u);
    }
}

// A vocabulary is set, so asking again without it would be possible. These answers are not echoes
// of it, and a repeat would send the same audio for no gain.
TEST_F(LadderTest, RefusalsAndNonSpeechAreNoSpeechWithoutASecondTry) {
    for (std::string_view answer :
         {"[Silence]", "I'm sorry, but I can't transcribe audio files.", "Mm"}) {
        SCOPED_TRACE(answer);
        fakes_ = ScriptedClients{};
        fakes_.relay_script.push_back(reply(std::string(answer), "whisper-1"));
        auto state = make_state({.model = "whisper-1", .vocabulary = std::string(FIVE_TERMS)});

        const auto transcript = transcribe(*state);
        ASSERT_FALSE(transcript);
        EXPECT_TRUE(is_empty_transcription(transcript.error()));
        // What the user sees keeps the code in brackets after the readable words.
        EXPECT_EQ(user_sentence(transcript.error()), "No speech detected (empty_transcription)");
        EXPECT_EQ(fakes_.relay_calls.size(), 1u);
    }
}

// The blank at the end parts this sentence from the one the tests append, so two sentences are
// found.
constexpr std::string_view CYRILLIC_DICTATION = "Привіт, як справи сьогодні? ";
// Names two of the three terms in a script that differs from the dictation's; both conditions are
// needed before a tail is suspected.
constexpr std::string_view LATIN_TAIL = "Use Kubernetes with Grafana daily.";
constexpr std::string_view THREE_TERMS = "Kubernetes, Grafana, Docker";

// A Latin sentence full of vocabulary after a Cyrillic one looks like something made from the
// list. The recording is sent again without it, and the second transcript replaces the first as a
// whole, its model included.
TEST_F(LadderTest, InventedLatinTailAfterACyrillicDictationIsAskedAgainWithoutTheVocabulary) {
    const std::string first = std::string(CYRILLIC_DICTATION) + std::string(LATIN_TAIL);
    fakes_.relay_script.push_back(reply(first, "whisper-1"));
    fakes_.relay_script.push_back(reply("Привіт, як справи сьогодні?", "gpt-4o-transcribe"));
    auto state = make_state({.model = "whisper-1", .vocabulary = std::string(THREE_TERMS)});

    const auto transcript = transcribe(*state);
    ASSERT_TRUE(transcript) << transcript.error().display();
    EXPECT_EQ(transcript->text, "Привіт, як справи сьогодні?");
    EXPECT_EQ(transcript->model, "gpt-4o-transcribe");
    ASSERT_EQ(fakes_.relay_calls.size(), 2u);
    EXPECT_FALSE(fakes_.relay_calls[1].body.contains("prompt"));
    // The length is that of the suspected sentence alone, 34 characters here, without the blank
    // before it.
    EXPECT_THAT(logged(), HasSubstr(fmt::format("[transcribe] the last {} chars look invented "
                                                "from the vocabulary — asking again without it\n",
                                                code_point_count(LATIN_TAIL))));
}

// Each text misses one of the conditions for an invented tail, so it has to come back unchanged
// after a single request.
TEST_F(LadderTest, TranscriptsWithoutAnInventedTailAreKeptAfterOneTry) {
    const std::vector<std::string> transcripts = {
        // The same terms inside a Cyrillic sentence: spoken, not invented.
        std::string(CYRILLIC_DICTATION) +
            "Сьогодні ми розгортаємо Kubernetes і Grafana на сервері.",
        // A Latin tail naming a single term.
        std::string(CYRILLIC_DICTATION) + "Use Kubernetes daily.",
        // One sentence is never checked.
        std::string(LATIN_TAIL),
        // The Latin sentence opens the dictation instead of ending it.
        std::string(LATIN_TAIL) + " Привіт, як справи?",
        // A tail of terms only, but in the dictation's own script.
        "Hello there. Kubernetes, Grafana and Docker.",
        // Read from the end, only the last sentence is tail (terms only, in the base script);
        // the first sentence, in the other script, is never part of a tail.
        "Київ. Kubernetes.",
    };
    for (const auto& text : transcripts) {
        SCOPED_TRACE(text);
        fakes_ = ScriptedClients{};
        std::filesystem::remove(log_file_);
        fakes_.relay_script.push_back(reply(text, "whisper-1"));
        // This list includes the Cyrillic term as well, so in the last text the opening sentence
        // also consists of terms only, and its position is what keeps it out of the tail.
        auto state =
            make_state({.model = "whisper-1", .vocabulary = "Kubernetes, Grafana, Docker, Київ"});

        const auto transcript = transcribe(*state);
        ASSERT_TRUE(transcript) << transcript.error().display();
        EXPECT_EQ(transcript->text, text);
        EXPECT_EQ(fakes_.relay_calls.size(), 1u);
        EXPECT_THAT(logged(), Not(HasSubstr("look invented")));
    }
}

// A semicolon between blanks yields no terms, so no prompt was sent and a second request would be
// the same as the first. The echo then ends as an error, and the text with the Latin tail is kept
// as it is.
TEST_F(LadderTest, EmptyVocabularyNeverAsksAgain) {
    const std::vector<std::pair<std::string, bool>> answers = {
        {"Transcribe this recording.", false},
        {std::string(CYRILLIC_DICTATION) + std::string(LATIN_TAIL), true},
    };
    for (const auto& [text, is_kept] : answers) {
        SCOPED_TRACE(text);
        fakes_ = ScriptedClients{};
        fakes_.relay_script.push_back(reply(text, "whisper-1"));
        auto state = make_state({.model = "whisper-1", .vocabulary = " ; "});

        const auto transcript = transcribe(*state);
        EXPECT_EQ(transcript.has_value(), is_kept);
        EXPECT_EQ(fakes_.relay_calls.size(), 1u);
    }
}

// `second` is the answer to the repeated request, and `log_line` is the reason given for not using
// it.
struct KeepFirstCase {
    Result<Json> second;
    std::string log_line;
};

// The first answer was only suspected, so it is still better than nothing: when the repeat fails
// or is discarded, the text is returned with the suspected tail left in. After an echo the same
// failures end as "no speech".
TEST_F(LadderTest, FailedOrDiscardedSecondTryKeepsTheWholeFirstTranscript) {
    const std::vector<KeepFirstCase> cases = {
        {fail(failure(Fault::RateLimited)),
         "[transcribe] second call failed (rate_limited) — keeping the first answer\n"},
        {reply("[Silence]", "whisper-1"),
         "[transcribe] second answer discarded (non-speech) — keeping the first\n"},
    };
    const std::string first = std::string(CYRILLIC_DICTATION) + std::string(LATIN_TAIL);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_line);
        fakes_ = ScriptedClients{};
        fakes_.relay_script.push_back(reply(first, "whisper-1"));
        fakes_.relay_script.push_back(c.second);
        auto state = make_state({.model = "whisper-1", .vocabulary = std::string(THREE_TERMS)});

        const auto transcript = transcribe(*state);
        ASSERT_TRUE(transcript) << transcript.error().display();
        EXPECT_EQ(transcript->text, first);
        EXPECT_EQ(transcript->model, "whisper-1");
        EXPECT_EQ(fakes_.relay_calls.size(), 2u);
        EXPECT_THAT(logged(), HasSubstr(c.log_line));
    }
}

// Doubts about the vocabulary arise from an answer. An error on the first try has none, so it is
// neither repeated nor turned into "no speech".
TEST_F(LadderTest, FirstTryErrorsPassThroughTheEntryPointUnchanged) {
    fakes_.relay_script.push_back(fail(failure(Fault::RateLimited, "busy")));
    auto state = make_state({.model = "whisper-1", .vocabulary = std::string(THREE_TERMS)});

    const auto transcript = transcribe(*state);
    ASSERT_FALSE(transcript);
    EXPECT_EQ(fault_of(transcript.error()), Fault::RateLimited);
    EXPECT_EQ(error_detail(transcript.error()), "busy");
    EXPECT_EQ(fakes_.relay_calls.size(), 1u);
}

// --- the real clients against a loopback service ---

FakeAnswer json_answer(std::string body) {
    return {
        .status = 200, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
}

// No clients are passed from here on, so the real ones are used and the whole path is covered,
// from the settings to the HTTP request and back through the answer steps.
TEST_F(LadderTest, RealRelayClientSendsTheRecordingWithTheSessionToken) {
    FakeService relay;
    // The clients are built inside the call, so the address of the fake service reaches them
    // through the environment; the old value comes back at the end of the test.
    const ScopedEnv relay_url("QUILLAN_PROXY_URL", relay.base_url().c_str());
    relay.push(json_answer(R"({"text":"Guten Tag, Kubernetis.","model":"whisper-1"})"));
    // The expiry is compared with the system clock in seconds since the epoch, so it has to be
    // worked out at run time.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // An hour is left on the token, so it can be used as it is and no refresh is needed.
    AuthSession session{.email = "ana@example.test",
                        .id_token = "id-token-real",
                        .id_token_expires_at = now + 3600};
    auto state =
        make_state({.model = "whisper-1", .vocabulary = "Kubernetes", .language = "de"}, session);

    const auto transcript = transcribe_recording(*state, audio_of(), MIME);
    ASSERT_TRUE(transcript) << transcript.error().display();
    // The misspelt term in the service's answer has been repaired, which shows that the real
    // client's result goes through the same steps as a scripted one.
    EXPECT_EQ(transcript->text, "Guten Tag, Kubernetes.");
    EXPECT_EQ(transcript->model, "whisper-1");

    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/transcribe");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer id-token-real");
    // The outer brackets keep the commas inside the braces from being read as separators of the
    // macro's arguments.
    EXPECT_EQ(Json::parse(requests[0].body), (Json{{"audio_b64", audio_of()},
                                                   {"mime_type", MIME},
                                                   {"model", "whisper-1"},
                                                   {"prompt", "Kubernetes."},
                                                   {"language", "de"}}));
}

TEST_F(LadderTest, RealGeminiClientSendsTheKeyInAHeaderAndTheBuiltBody) {
    FakeService gemini;
    const ScopedEnv gemini_url("QUILLAN_GEMINI_URL", gemini.base_url().c_str());
    gemini.push(json_answer(R"({"candidates":[{"content":{"parts":[{"text":"Hello there."}]}}]})"));
    auto state = make_state(
        {.model = "gemini-3.5-flash", .api_key = "AIza-real", .vocabulary = "Kubernetes"});

    const auto transcript = transcribe_recording(*state, audio_of(), MIME);
    ASSERT_TRUE(transcript) << transcript.error().display();
    EXPECT_EQ(transcript->text, "Hello there.");
    // The answer names no model, so the name that was asked for is kept.
    EXPECT_EQ(transcript->model, "gemini-3.5-flash");

    const auto requests = gemini.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1beta/models/gemini-3.5-flash:generateContent");
    // The key must not appear in the address, so the query has to be empty.
    EXPECT_EQ(requests[0].query, "");
    EXPECT_EQ(requests[0].header("x-goog-api-key"), "AIza-real");
    // The expected body comes from the same builders that the run uses, so this checks that it is
    // carried over the wire unchanged; its content is spelled out in an earlier test.
    EXPECT_EQ(Json::parse(requests[0].body),
              gemini_transcription_body(gemini_instruction(std::nullopt, {"Kubernetes"}), MIME,
                                        audio_of()));
}

TEST_F(LadderTest, RealOpenRouterClientSendsTheSharedKeyAndTheServedModel) {
    FakeService openrouter;
    const test::ScopedSecretSetting key(OPENROUTER_SHARED_KEY_VARIABLE, "sk-or-real");
    // The base address contains the path prefix, and the client adds the rest, which gives the
    // full path checked below.
    const ScopedEnv url("QUILLAN_OPENROUTER_URL", (openrouter.base_url() + "/api/v1").c_str());
    // The answer leaves out the model, so the name in the transcript has to come from the request.
    openrouter.push(json_answer(R"({"text":"Hello there."})"));
    auto state = make_state({.model = "my-model"});

    const auto transcript = transcribe_recording(*state, audio_of(), MIME);
    ASSERT_TRUE(transcript) << transcript.error().display();
    EXPECT_EQ(transcript->model, "gpt-4o-mini-transcribe");

    const auto requests = openrouter.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/audio/transcriptions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-or-real");
    const Json body = Json::parse(requests[0].body);
    // "my-model" is not known on this route and is replaced; the prefixed form goes out, while the
    // transcript above holds the plain one.
    EXPECT_EQ(body.at("model"), "openai/gpt-4o-mini-transcribe");
    // OpenRouter takes the recording in a nested object, while the relay expects it under one key
    // at the top of the body.
    EXPECT_EQ(body.at("input_audio").at("data"), audio_of());
}

}  // namespace
}  // namespace quillan
