/*
 * Checks the decisions around a transcription request without sending one: the route a model
 * takes, the models tried after a failure, and how a used-up Gemini daily quota is remembered.
 * Inputs are plain values, environment settings held for a scope, and a fake clock that a test
 * moves by hand. The ladder tests feed the rungs into the failure decision and then into the log
 * line, as a run would. The quota tests follow the loop from a failure to a mark in the memory and
 * on to the next plan. The last test uses the process-wide memory and has to leave it empty.
 */
#include "domain/transcription/transcribe_route.hpp"
#include "support/fake_clock.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "records/state.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;

using test::FakeClock;
using test::ScopedEnv;

// Only the detail varies, because the daily-quota check is expected to read the detail and not the
// sentence. The sentence here says "Daily" each time, yet
// `quota_error("GenerateRequestsPerMinutePerProject")` must not count as a daily quota.
AppError quota_error(std::string detail) {
    return classified_error(Fault::QuotaExceeded, "Daily transcription limit reached.",
                            std::move(detail));
}

// --- route rule ---

struct RouteCase {
    std::string model;
    const char* shared_key;  // null: not set
    TranscriptionRoute expected;
};

// The prefix is checked before the key, so "gemini-3.5-flash" stays GeminiDirect even when a
// shared key is set. Other names, the empty one included, go to OpenRouter if the key has text
// left after trimming, and to the relay if not.
TEST(TranscribeRoute, RouteRuleFollowsModelPrefixThenSharedKey) {
    const std::vector<RouteCase> cases = {
        {"gemini-3.5-flash", nullptr, TranscriptionRoute::GeminiDirect},
        {"gemini-3.5-flash", "sk-or-shared", TranscriptionRoute::GeminiDirect},
        {"gemini-", nullptr, TranscriptionRoute::GeminiDirect},  // exactly 7 bytes
        {"gemini", nullptr, TranscriptionRoute::Relay},          // 6 bytes: not a Gemini model
        {"gemini", "sk-or-shared", TranscriptionRoute::OpenRouterDirect},
        {"Gemini-3.5-flash", nullptr, TranscriptionRoute::Relay},   // compared byte for byte
        {" gemini-3.5-flash", nullptr, TranscriptionRoute::Relay},  // the name is not trimmed
        {"gpt-4o-mini-transcribe", nullptr, TranscriptionRoute::Relay},
        {"gpt-4o-mini-transcribe", "", TranscriptionRoute::Relay},
        {"gpt-4o-mini-transcribe", " \t\n", TranscriptionRoute::Relay},  // blank after trimming
        {"gpt-4o-mini-transcribe", "sk-or-shared", TranscriptionRoute::OpenRouterDirect},
        {"whisper-1", "  sk-or-shared  ", TranscriptionRoute::OpenRouterDirect},
        {"", nullptr, TranscriptionRoute::Relay},
        {"", "sk-or-shared", TranscriptionRoute::OpenRouterDirect},
    };
    for (const auto& test_case : cases) {
        // The setting lives for one pass of the loop, so the key of one case cannot decide the
        // route of the next.
        test::ScopedSecretSetting key(OPENROUTER_SHARED_KEY_VARIABLE, test_case.shared_key);
        // The message tests the pointer only: the cases with "" or blanks print "set" although the
        // rule treats them as no key.
        EXPECT_EQ(choose_route(test_case.model), test_case.expected)
            << "model '" << test_case.model << "', key "
            << (test_case.shared_key ? "set" : "unset");
    }
}

TEST(TranscribeRoute, RouteNamesAreTheLogWords) {
    EXPECT_EQ(route_name(TranscriptionRoute::GeminiDirect), "gemini-direct");
    EXPECT_EQ(route_name(TranscriptionRoute::OpenRouterDirect), "openrouter-direct");
    EXPECT_EQ(route_name(TranscriptionRoute::Relay), "relay");
    // The numbers are pinned as well as the words, so reordering the enumerators fails here even
    // while the names still match.
    EXPECT_EQ(static_cast<int>(TranscriptionRoute::GeminiDirect), 0);
    EXPECT_EQ(static_cast<int>(TranscriptionRoute::OpenRouterDirect), 1);
    EXPECT_EQ(static_cast<int>(TranscriptionRoute::Relay), 2);
}

// Only the settings matter to these tests; the optional parts of the state stay empty. Returning
// the constructor call directly builds the state in the caller's variable, so no copy or move of
// AppState is needed.
AppState state_with_model(std::string model) {
    Settings settings;
    settings.model_name = std::move(model);
    return AppState("/nonexistent-data-dir", {}, settings, std::nullopt, std::nullopt,
                    std::nullopt);
}

TEST(TranscribeRoute, ProviderModeAppliesTheRuleToTheStoredModel) {
    // The same variable is set a second time further down. Locals are destroyed in reverse order,
    // so the inner setting ends before this one.
    test::ScopedSecretSetting key(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
    auto gemini = state_with_model("gemini-3.5-flash");
    EXPECT_EQ(current_provider_mode(gemini), TranscriptionRoute::GeminiDirect);
    auto other = state_with_model("gpt-transcribe");
    EXPECT_EQ(current_provider_mode(other), TranscriptionRoute::Relay);

    // The key is read at call time, not once at start.
    test::ScopedSecretSetting shared(OPENROUTER_SHARED_KEY_VARIABLE, "sk-or-shared");
    EXPECT_EQ(current_provider_mode(other), TranscriptionRoute::OpenRouterDirect);
}

// The stored name would give GeminiDirect. With the lock poisoned the call must neither throw nor
// use that name, so the answer is the one for "": Relay without a key, OpenRouterDirect with one.
TEST(TranscribeRoute, PoisonedSettingsLockCountsAsEmptyModelName) {
    auto state = state_with_model("gemini-3.5-flash");
    try {
        // The guard must still be alive when the exception leaves the block. Its end during
        // unwinding is what poisons the lock; an ordinary release before the throw would leave it
        // healthy.
        auto held = state.settings.lock_unchecked();
        throw std::runtime_error("a task failed while holding the settings");
    } catch (const std::runtime_error&) {
    }
    // Stops the test here if the lock is healthy, since the expectations below only make sense for
    // a poisoned one.
    ASSERT_TRUE(state.settings.is_poisoned());

    {
        test::ScopedSecretSetting key(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
        EXPECT_EQ(current_provider_mode(state), TranscriptionRoute::Relay);
    }
    test::ScopedSecretSetting key(OPENROUTER_SHARED_KEY_VARIABLE, "sk-or-shared");
    EXPECT_EQ(current_provider_mode(state), TranscriptionRoute::OpenRouterDirect);
}

// --- build-time settings from the environment ---

TEST(TranscribeRoute, AddressesComeFromTheEnvironmentWithoutTrailingSlash) {
    {
        // Every trailing slash goes, not just one: "//" at the end of the relay address disappears
        // whole, while the slashes inside "/api/v1" stay. The block ends these settings before the
        // fallback cases begin.
        ScopedEnv relay("QUILLAN_PROXY_URL", "https://relay.example.test//");
        ScopedEnv openrouter("QUILLAN_OPENROUTER_URL", "http://127.0.0.1:8123/api/v1/");
        EXPECT_EQ(relay_base_url(), "https://relay.example.test");
        EXPECT_EQ(openrouter_base_url(), "http://127.0.0.1:8123/api/v1");
    }
    // One variable is set but empty and the other is removed, so each form of absence is covered
    // by one address.
    ScopedEnv relay("QUILLAN_PROXY_URL", "");
    ScopedEnv openrouter("QUILLAN_OPENROUTER_URL", nullptr);
    // An empty or missing variable falls back to the build's value, which is never empty.
    EXPECT_TRUE(relay_base_url().starts_with("https://")) << relay_base_url();
    EXPECT_FALSE(relay_base_url().ends_with("/"));
    EXPECT_TRUE(openrouter_base_url().starts_with("https://")) << openrouter_base_url();
}

TEST(TranscribeRoute, SharedKeyIsTrimmedAndEmptyByDefault) {
    {
        test::ScopedSecretSetting key(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
        EXPECT_EQ(openrouter_shared_key(), "");
        EXPECT_FALSE(has_openrouter_shared_key());
    }
    // Spaces, tabs and line ends are cut from both ends, so a value stored with its newline still
    // gives the bare key.
    test::ScopedSecretSetting key(OPENROUTER_SHARED_KEY_VARIABLE, "\t sk-or-v1-abc \n");
    EXPECT_EQ(openrouter_shared_key(), "sk-or-v1-abc");
    EXPECT_TRUE(has_openrouter_shared_key());
}

// The limit is inclusive and counts base64 characters, not audio bytes: 1364 characters are too
// short and 1365 are enough. In decoded terms 1364 / 4 * 3 = 1023 bytes.
TEST(TranscribeRoute, AudioUpToTheEmptyLimitIsNotSent) {
    EXPECT_TRUE(is_audio_too_short(""));
    EXPECT_TRUE(is_audio_too_short(std::string(EMPTY_AUDIO_B64_MAX, 'A')));
    EXPECT_FALSE(is_audio_too_short(std::string(EMPTY_AUDIO_B64_MAX + 1, 'A')));
    // The checks above use the constant on both sides and would hold for another value too, so the
    // number is pinned on its own.
    EXPECT_EQ(EMPTY_AUDIO_B64_MAX, 1364u);
}

// --- the ladder ---

struct LadderCase {
    std::string selected;
    // The models in the order they are tried. The vectors are compared element by element, so a
    // wrong order or a repeated name fails.
    std::vector<std::string> rungs;
};

// The selection comes first, followed by the fixed list of gpt-4o-mini-transcribe, gpt-transcribe,
// gpt-4o-transcribe and whisper-1 without the selection. A name from the list therefore gives four
// rungs and a foreign name five. An empty selection is kept as a rung of its own.
TEST(TranscribeRoute, LadderStartsWithTheSelectionAndNeverRepeatsIt) {
    const std::vector<LadderCase> cases = {
        {"gpt-4o-mini-transcribe",
         {"gpt-4o-mini-transcribe", "gpt-transcribe", "gpt-4o-transcribe", "whisper-1"}},
        {"gpt-transcribe",
         {"gpt-transcribe", "gpt-4o-mini-transcribe", "gpt-4o-transcribe", "whisper-1"}},
        {"gpt-4o-transcribe",
         {"gpt-4o-transcribe", "gpt-4o-mini-transcribe", "gpt-transcribe", "whisper-1"}},
        {"whisper-1",
         {"whisper-1", "gpt-4o-mini-transcribe", "gpt-transcribe", "gpt-4o-transcribe"}},
        {"voxtral-mini",
         {"voxtral-mini", "gpt-4o-mini-transcribe", "gpt-transcribe", "gpt-4o-transcribe",
          "whisper-1"}},
        // Near-misses of a fallback name are different models.
        {"Whisper-1",
         {"Whisper-1", "gpt-4o-mini-transcribe", "gpt-transcribe", "gpt-4o-transcribe",
          "whisper-1"}},
        {"", {"", "gpt-4o-mini-transcribe", "gpt-transcribe", "gpt-4o-transcribe", "whisper-1"}},
    };
    for (const auto& test_case : cases) {
        EXPECT_EQ(ladder_rungs(test_case.selected), test_case.rungs)
            << "selected '" << test_case.selected << "'";
    }
}

TEST(TranscribeRoute, OnlyTheFirstRungGetsRetries) {
    // With three attempts on rung 0 and one on each later rung, a five-rung ladder makes at most 3
    // + 4 = 7 attempts.
    EXPECT_EQ(rung_attempts(0), 3);
    for (std::size_t rung = 1; rung < 5; ++rung)
        EXPECT_EQ(rung_attempts(rung), 1) << "rung " << rung;
}

TEST(TranscribeRoute, OnlyUnavailableFaultsMoveToTheNextRung) {
    // Goes through the faults by number, which needs them to run from 0 to FAULT_COUNT - 1 without
    // gaps. A newly added fault is thereby expected to stop the run unless it is named in
    // `falls_back`.
    for (int code = 0; code < FAULT_COUNT; ++code) {
        const auto fault = static_cast<Fault>(code);
        const bool falls_back =
            fault == Fault::ModelUnavailable || fault == Fault::UpstreamUnavailable;
        EXPECT_EQ(is_rung_fallback_fault(fault), falls_back) << fault_code(fault);
        // The arguments are the fault, the index of the rung that failed and the number of rungs.
        EXPECT_EQ(after_rung_failure(fault, 0, 4),
                  falls_back ? RungFailureAction::NextRung : RungFailureAction::Stop)
            << fault_code(fault);
        // Index 2 of 4 is the last rung with a successor, so this check and the next one pin the
        // edge: moving on needs rung + 1 to be below the count.
        EXPECT_EQ(after_rung_failure(fault, 2, 4),
                  falls_back ? RungFailureAction::NextRung : RungFailureAction::Stop)
            << fault_code(fault);
        // The last rung has no successor: its error ends the run whatever it is.
        EXPECT_EQ(after_rung_failure(fault, 3, 4), RungFailureAction::Stop) << fault_code(fault);
        EXPECT_EQ(after_rung_failure(fault, 4, 5), RungFailureAction::Stop) << fault_code(fault);
    }
}

// Walks the ladder the way a run does, with every rung answering `fault`; returns the log lines
// and how many rungs were asked.
struct Walk {
    // One line for each move to another rung, so a ladder that fails throughout leaves one line
    // fewer than rungs asked.
    std::vector<std::string> lines;
    std::size_t asked = 0;
};
// The rung is counted before the decision, so the one that ends the walk is included in `asked`.
// Retries on the first rung are not modelled: each rung counts once.
Walk walk_failing_ladder(std::string_view selected, Fault fault) {
    Walk walk;
    const auto rungs = ladder_rungs(selected);
    for (std::size_t rung = 0; rung < rungs.size(); ++rung) {
        ++walk.asked;
        // Has to come before the log line. The last rung answers Stop, and that keeps `rungs[rung
        // + 1]` inside the vector.
        if (after_rung_failure(fault, rung, rungs.size()) == RungFailureAction::Stop)
            break;
        walk.lines.push_back(fallback_log_line(rungs[rung], fault, rungs[rung + 1]));
    }
    return walk;
}

TEST(TranscribeRoute, EveryRungUnavailableTriesAllFiveAndLogsEachStep) {
    // This name is not in the fallback list, so the ladder has its full five rungs and four moves
    // between them.
    const auto walk = walk_failing_ladder("voxtral-mini", Fault::ModelUnavailable);
    EXPECT_EQ(walk.asked, 5u);
    const std::vector<std::string> expected = {
        "[transcribe] voxtral-mini failed (model_unavailable), trying gpt-4o-mini-transcribe",
        "[transcribe] gpt-4o-mini-transcribe failed (model_unavailable), trying gpt-transcribe",
        "[transcribe] gpt-transcribe failed (model_unavailable), trying gpt-4o-transcribe",
        "[transcribe] gpt-4o-transcribe failed (model_unavailable), trying whisper-1",
    };
    EXPECT_EQ(walk.lines, expected);
}

TEST(TranscribeRoute, RateLimitOnTheFirstRungStopsAtOnce) {
    // The ladder for this model has three more rungs to offer, so the walk ends after one because
    // of the fault and not for lack of a successor.
    const auto walk = walk_failing_ladder("gpt-4o-mini-transcribe", Fault::RateLimited);
    EXPECT_EQ(walk.asked, 1u);
    EXPECT_TRUE(walk.lines.empty());
}

TEST(TranscribeRoute, FallbackAlertNamesTheReportedModelOrAQuestionMark) {
    EXPECT_EQ(ladder_fallback_alert("gpt-4o-mini-transcribe", "gpt-4o-transcribe", 2),
              "transcription fell back: gpt-4o-mini-transcribe → gpt-4o-transcribe "
              "(after 2 attempt(s))");
    // A missing model name becomes a question mark and the rest of the alert is unchanged. The
    // wording "attempt(s)" is the same for one as for two.
    EXPECT_EQ(ladder_fallback_alert("gpt-4o-mini-transcribe", std::nullopt, 1),
              "transcription fell back: gpt-4o-mini-transcribe → ? (after 1 attempt(s))");
}

// --- the daily-quota memory ---

TEST(TranscribeRoute, ModelHashIsSipHash13OverTheNameAndATerminator) {
    // Reference values from an independent SipHash-1-3 (zero keys) over the same bytes.
    EXPECT_EQ(model_name_hash(""), 3476900567878811119ULL);
    // The name is 16 bytes, two full SipHash blocks of 8, so the terminator falls into the closing
    // block together with the length.
    EXPECT_EQ(model_name_hash("gemini-3.5-flash"), 991298319573328726ULL);
    EXPECT_NE(model_name_hash("gemini-3.5-flash"), model_name_hash("gemini-3.5-flash-lite"));
}

// Names are matched whole and by case, so marking the default model leaves its lite variant
// usable. The end of the span is exclusive: one second before it the mark still holds, and at
// exactly the full span it is gone.
TEST(TranscribeRoute, ExhaustedModelIsSkippedUntilTheSpanHasPassed) {
    FakeClock clock;
    GeminiQuotaMemory memory(clock);
    EXPECT_FALSE(memory.is_exhausted("gemini-3.5-flash"));

    memory.mark_exhausted("gemini-3.5-flash");
    EXPECT_TRUE(memory.is_exhausted("gemini-3.5-flash"));
    EXPECT_FALSE(memory.is_exhausted("gemini-3.5-flash-lite"));
    EXPECT_FALSE(memory.is_exhausted("Gemini-3.5-flash"));

    clock.advance(GEMINI_QUOTA_MEMORY_SPAN - 1s);
    EXPECT_TRUE(memory.is_exhausted("gemini-3.5-flash"));
    clock.advance(1s);
    EXPECT_FALSE(memory.is_exhausted("gemini-3.5-flash"));
}

TEST(TranscribeRoute, NewMarkReplacesTheOldOne) {
    FakeClock clock;
    GeminiQuotaMemory memory(clock);
    memory.mark_exhausted("gemini-3.5-flash");
    clock.advance(10min);
    memory.mark_exhausted("gemini-2.5-pro");
    // Only ten minutes have passed, and a mark is shown below to outlast fifty, so the replacement
    // and not the passing of time freed this model. The memory holds one model at a time.
    EXPECT_FALSE(memory.is_exhausted("gemini-3.5-flash"));
    EXPECT_TRUE(memory.is_exhausted("gemini-2.5-pro"));

    // Marking again restarts the span.
    clock.advance(50min);
    memory.mark_exhausted("gemini-2.5-pro");
    // Now at minute 110: 50 minutes after the second mark for this model, but 100 after the first
    // one at minute 10.
    clock.advance(50min);
    EXPECT_TRUE(memory.is_exhausted("gemini-2.5-pro"));

    // The clock does not move between the two checks, so it is the clearing alone that ends the
    // mark.
    memory.clear();
    EXPECT_FALSE(memory.is_exhausted("gemini-2.5-pro"));
}

TEST(TranscribeRoute, RememberedDefaultModelGoesStraightToLite) {
    FakeClock clock;
    GeminiQuotaMemory memory(clock);

    auto plan = plan_gemini_request("gemini-3.5-flash", memory);
    EXPECT_EQ(plan.model, "gemini-3.5-flash");
    EXPECT_EQ(plan.attempts, 3);
    EXPECT_FALSE(plan.from_quota_memory);

    // The mark changes the model that is asked for, not the number of attempts: the lite model
    // gets three as well. `from_quota_memory` tells the caller that the switch happened before any
    // request was made.
    memory.mark_exhausted("gemini-3.5-flash");
    plan = plan_gemini_request("gemini-3.5-flash", memory);
    EXPECT_EQ(plan.model, "gemini-3.5-flash-lite");
    EXPECT_EQ(plan.attempts, 3);
    EXPECT_TRUE(plan.from_quota_memory);
    EXPECT_EQ(quota_memory_log_line(DEFAULT_GEMINI_MODEL),
              "[transcribe] gemini-3.5-flash is out of daily quota today — using "
              "gemini-3.5-flash-lite");

    // No time has passed since the mark, so this lands exactly on the end of the span and the
    // default model is asked again.
    clock.advance(GEMINI_QUOTA_MEMORY_SPAN);
    plan = plan_gemini_request("gemini-3.5-flash", memory);
    EXPECT_EQ(plan.model, "gemini-3.5-flash");
    EXPECT_FALSE(plan.from_quota_memory);
}

// The lite model stands in for the default model only. A mark on another model is stored but does
// not alter its plan.
TEST(TranscribeRoute, OtherGeminiModelsAreRequestedAsChosenEvenWhenMarked) {
    FakeClock clock;
    GeminiQuotaMemory memory(clock);
    memory.mark_exhausted("gemini-2.5-pro");
    const auto plan = plan_gemini_request("gemini-2.5-pro", memory);
    EXPECT_EQ(plan.model, "gemini-2.5-pro");
    EXPECT_FALSE(plan.from_quota_memory);
}

// --- Gemini failure decisions ---

TEST(TranscribeRoute, DailyQuotaIsRecognisedFromTheDetailInAnyCase) {
    // The match ignores case and accepts the words joined or spaced: "PerDay" and "PER DAY" both
    // count, "PerMinute" does not. An empty detail is not a daily quota.
    EXPECT_TRUE(is_daily_quota_fault(quota_error("GenerateRequestsPerDayPerProjectPerModel")));
    EXPECT_TRUE(is_daily_quota_fault(quota_error("limit: 250 requests PER DAY")));
    EXPECT_FALSE(is_daily_quota_fault(quota_error("GenerateRequestsPerMinutePerProject")));
    EXPECT_FALSE(is_daily_quota_fault(quota_error("")));
    // Only a quota fault counts, whatever its text says.
    EXPECT_FALSE(is_daily_quota_fault(
        classified_error(Fault::RateLimited, "Transcription is busy.", "requests per day")));
}

struct GeminiFailureCase {
    const char* label;
    std::string model;
    AppError error;
    // Whether this request should be tried again on the lite model.
    bool fall_back;
    // Whether later requests should skip the model as well; in the table this is true only where
    // `fall_back` is.
    bool remember;
};

// Quota, rate and availability faults fall back, because another model may still answer. A
// timeout, a lost network, a sign-in or key problem and an empty transcript do not. "429 per day"
// as a rate limit falls back without being remembered, since only a quota fault counts as daily.
// The lite model has no fallback of its own.
TEST(TranscribeRoute, OnlyTheDefaultModelFallsBackAndOnlyForServiceFaults) {
    const std::string flash(DEFAULT_GEMINI_MODEL);
    const std::vector<GeminiFailureCase> cases = {
        {"daily quota", flash, quota_error("quotaId: RequestsPerDay"), true, true},
        {"minute quota", flash, quota_error("quotaId: RequestsPerMinute"), true, false},
        {"rate limited", flash, classified_error(Fault::RateLimited, "Busy.", "429 per day"), true,
         false},
        {"model unavailable", flash,
         classified_error(Fault::ModelUnavailable, "Unavailable.", "404 model"), true, false},
        {"upstream unavailable", flash, AppError::other("503 overloaded"), true, false},
        {"timed out", flash, AppError::processing_timed_out(), false, false},
        {"offline", flash, classified_error(Fault::NetworkOffline, "Offline.", "connect refused"),
         false, false},
        {"bad key", flash, AppError::invalid_api_key(), false, false},
        {"auth", flash, AppError::reauth_required(), false, false},
        {"empty", flash, AppError::gemini("empty_transcription"), false, false},
        {"other model daily quota", "gemini-2.5-pro", quota_error("RequestsPerDay"), false, false},
        {"lite model daily quota", std::string(GEMINI_QUOTA_FALLBACK_MODEL),
         quota_error("RequestsPerDay"), false, false},
    };
    for (const auto& test_case : cases) {
        // This call is given no memory, so it can only decide. Marking the model is what
        // `note_gemini_failure` adds in the next test.
        const auto decision = after_gemini_failure(test_case.model, test_case.error);
        EXPECT_EQ(decision.fall_back, test_case.fall_back) << test_case.label;
        EXPECT_EQ(decision.remember_daily_quota, test_case.remember) << test_case.label;
    }
}

TEST(TranscribeRoute, DailyQuotaFailureIsRememberedOtherFailuresAreNot) {
    FakeClock clock;
    GeminiQuotaMemory memory(clock);

    // This failure does fall back, as the table above shows, but a minute limit passes soon and
    // must leave no mark.
    note_gemini_failure("gemini-3.5-flash", quota_error("RequestsPerMinute"), memory);
    EXPECT_FALSE(memory.is_exhausted("gemini-3.5-flash"));
    note_gemini_failure("gemini-2.5-pro", quota_error("RequestsPerDay"), memory);
    EXPECT_FALSE(memory.is_exhausted("gemini-2.5-pro"));

    // Returns the decision and marks the model in one call, so the plan for the next request
    // already starts with the lite model.
    const auto decision =
        note_gemini_failure("gemini-3.5-flash", quota_error("RequestsPerDay"), memory);
    EXPECT_TRUE(decision.fall_back);
    EXPECT_TRUE(memory.is_exhausted("gemini-3.5-flash"));
    EXPECT_TRUE(plan_gemini_request("gemini-3.5-flash", memory).from_quota_memory);
}

TEST(TranscribeRoute, GeminiFallbackWordsNameBothModelsAndTheFirstFault) {
    EXPECT_EQ(
        fallback_log_line(DEFAULT_GEMINI_MODEL, Fault::QuotaExceeded, GEMINI_QUOTA_FALLBACK_MODEL),
        "[transcribe] gemini-3.5-flash failed (quota_exceeded), trying gemini-3.5-flash-lite");
    // The alert takes only the model that failed and its fault; the name of the lite model is
    // filled in by the function itself.
    EXPECT_EQ(gemini_fallback_alert(DEFAULT_GEMINI_MODEL, Fault::RateLimited),
              "gemini-direct fell back: gemini-3.5-flash → gemini-3.5-flash-lite (rate_limited)");
}

TEST(TranscribeRoute, ProcessWideMemoryIsOneSharedSlot) {
    auto& memory = exhausted_gemini_model();
    EXPECT_EQ(&memory, &exhausted_gemini_model());
    memory.mark_exhausted("gemini-3.5-flash");
    EXPECT_TRUE(exhausted_gemini_model().is_exhausted("gemini-3.5-flash"));
    // The slot outlives this test. Left marked, it would make the default model look exhausted to
    // other code in the same process.
    memory.clear();
    EXPECT_FALSE(exhausted_gemini_model().is_exhausted("gemini-3.5-flash"));
}

}  // namespace
}  // namespace quillan
