// Retrying held recordings: a retry that makes a note deletes the session only then, one that
// finds no speech or no session forgets the entry, any other failure holds it again; a retry
// never runs twice at once for one session; the back-online pass raises attempts before each
// retry, stops at the first lost connection and never goes past five automatic attempts.
#include "commands/takes/pending.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/dispatch.hpp"
#include "support/call_command.hpp"
#include "support/held_recordings.hpp"

namespace quillan {
namespace {

using test::LaidSegment;
using test::ScriptedRelay;

// The two ids take different ways through a retry: the session id keys the register entry and the
// session on disk, while the note and the pipeline record carry the take id.
constexpr std::string_view SESSION = "5b1d0a4e-2c3f-4d5e-8f90-a1b2c3d4e5f6";
constexpr std::string_view TAKE = "9c8b7a65-4d3e-4f21-8a0b-1c2d3e4f5a6b";

// The register, the app and the scripted relay come from the base class. A test lays out segments,
// whose marker letter picks the relay's answer, then holds the session in the register and retries
// it.
class PendingRetry : public test::HeldRecordings {
  protected:
    Result<Note> retry(std::string_view session_id = SESSION) {
        return retry_pending_recording(app, session_id, relay.clients());
    }

    // The call that holds a recording takes no attempt count, so the number is written into the
    // register afterwards. It is written even when left at its default, so holding a session again
    // through this helper sets its attempts back to 0.
    void hold(std::string_view session_id, std::string_view kind, std::optional<Fault> fault,
              std::uint32_t attempts = 0) {
        hold_pending_recording(app, session_id, kind, "held", fault, false);
        pending->entries.lock_unchecked()->at(std::string(session_id)).attempts = attempts;
    }

    // Turns either outcome into printable text. "(a note)" equals none of the expected sentences,
    // so a retry that unexpectedly succeeds fails the comparison with a readable message instead
    // of reading an error that is not there.
    static std::string sentence(const Result<Note>& result) {
        return result ? std::string("(a note)") : user_sentence(result.error());
    }
};

TEST_F(PendingRetry, NoteIsMadeThenTheSessionAndTheEntryGo) {
    lay_out(SESSION, TAKE, {{.marker = 'A'}});
    hold(SESSION, PENDING_NETWORK, Fault::NetworkOffline);
    relay.answer('A', ScriptedRelay::says("Buy oat milk."));

    const auto note = retry();
    ASSERT_TRUE(note.has_value()) << sentence(note);
    EXPECT_EQ(note->transcription, "Buy oat milk.");
    EXPECT_EQ(note->recording_id, TAKE);
    EXPECT_FALSE(session_on_disk(SESSION));
    EXPECT_FALSE(entry(SESSION).has_value());
    ASSERT_EQ(notes().size(), 1U);
    const auto added = app.events_named("note-added");
    ASSERT_EQ(added.size(), 1U);
    EXPECT_EQ(added[0].payload.at("id"), note->id);
    // The pipeline record is looked up by the take id and can still be read after the session
    // itself has gone from the disk.
    EXPECT_EQ(read_pipeline_record(dir.path(), TAKE)->stage, PipelineStage::Done);
    // The user's own retry tells nothing by notification and counts no automatic attempt.
    EXPECT_TRUE(shown_so_far().empty());
}

TEST_F(PendingRetry, SecondRetryWhileOneRunsIsRefusedAndTheFlagStaysUntilTheFirstEnds) {
    lay_out(SESSION, TAKE, {{.marker = 'A'}});
    hold(SESSION, PENDING_ERROR, Fault::RateLimited, 2);
    relay.answer('A', ScriptedRelay::says("Call the plumber."));
    relay.close_gate();
    // The future from std::async waits in its destructor for the task to end. Locals go in reverse
    // order, so open_on_exit, declared after this one, opens the gate before that wait. The other
    // way round, a failed assertion would leave the test hanging.
    auto first = std::async(std::launch::async, [this] { return retry(); });
    // Opened again however this test ends, before the first retry is waited for.
    struct OpenOnExit {
        ScriptedRelay& relay;
        ~OpenOnExit() { relay.open_gate(); }
    } open_on_exit{relay};
    // Waits until the first retry has its request at the relay. Without this the second call could
    // win the race, become the one that runs, and block on the closed gate.
    ASSERT_TRUE(relay.wait_for_held_request());

    // Holding the session and starting the first retry may already have sent events, so the count
    // is taken here and compared afterwards: a refused retry must add none.
    const std::size_t events_before = app.events_named("pending-changed").size();
    const auto second = retry();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(user_sentence(second.error()), "That recording is already being retried.");
    // The refusal counts as an internal fault. The session id stands only in the error detail, not
    // in the sentence the user reads.
    EXPECT_EQ(fault_of(second.error()), Fault::Internal);
    EXPECT_EQ(error_detail(second.error()),
              fmt::format("retry of {} while another is in flight", SESSION));
    EXPECT_EQ(app.events_named("pending-changed").size(), events_before);
    ASSERT_TRUE(entry(SESSION).has_value());
    EXPECT_TRUE(entry(SESSION)->retrying);
    // A rate-limited entry with two attempts would otherwise belong to the quick lane; the
    // retrying flag alone keeps it out.
    EXPECT_FALSE(is_auto_retryable(*entry(SESSION)));

    // The gate is opened here and again by open_on_exit at the end of the test, so opening an open
    // gate must do no harm.
    relay.open_gate();
    const auto finished = first.get();
    ASSERT_TRUE(finished.has_value()) << sentence(finished);
    EXPECT_EQ(notes().size(), 1U);
    // With the first one over, the session is free again (and gone, having become a note).
    EXPECT_EQ(sentence(retry()),
              "That recording is no longer here — it was already removed or finished.");
}

// The entry is rewritten from the newest failure, so its kind moves from network to error. The two
// attempts stay two, because the user's retry does not add to them.
TEST_F(PendingRetry, TransientFailureHoldsAgainKeepingAttemptsAndStampingTheTry) {
    lay_out(SESSION, TAKE, {{.marker = 'A'}});
    hold(SESSION, PENDING_NETWORK, Fault::NetworkOffline, 2);
    relay.answer('A', ScriptedRelay::fails(test::refused_error(Fault::RateLimited)));

    const auto failed = retry();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(fault_of(failed.error()), Fault::RateLimited);
    const auto held = entry(SESSION);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->kind, "error");
    EXPECT_EQ(held->fault, "rate_limited");
    EXPECT_EQ(held->attempts, 2U);
    EXPECT_FALSE(held->retrying);
    ASSERT_TRUE(held->last_tried_at.has_value());
    // Only the form of the time is checked, as its value depends on the clock.
    EXPECT_TRUE(parse_rfc3339(*held->last_tried_at).has_value());
    EXPECT_TRUE(session_on_disk(SESSION));
}

// The newest failure decides the kind, so an entry that would have been retried automatically
// leaves both lanes. The session stays on disk, so there is still something to retry later.
TEST_F(PendingRetry, SignInFailureTurnsANetworkEntryIntoOneThatWaitsForTheUser) {
    lay_out(SESSION, TAKE, {{.marker = 'A'}});
    hold(SESSION, PENDING_NETWORK, Fault::NetworkOffline);
    relay.answer('A', ScriptedRelay::fails(AppError::reauth_required()));
    ASSERT_FALSE(retry().has_value());
    ASSERT_TRUE(entry(SESSION).has_value());
    EXPECT_EQ(entry(SESSION)->kind, "auth");
    EXPECT_EQ(entry(SESSION)->fault, "auth_expired");
    EXPECT_FALSE(is_auto_retryable(*entry(SESSION)));
    EXPECT_TRUE(session_on_disk(SESSION));
}

// The retry answers with an error, yet the entry and the session both go, unlike after the other
// failures tested here. Code that keeps a session on every error would break this.
TEST_F(PendingRetry, NoSpeechRemovesEntryAndSession) {
    lay_out(SESSION, TAKE, {{.marker = 'A'}});
    hold(SESSION, PENDING_ERROR, Fault::UpstreamTimeout);
    relay.answer('A', ScriptedRelay::fails(AppError::gemini("empty_transcription")));
    const auto failed = retry();
    EXPECT_EQ(sentence(failed), "No speech detected (empty_transcription)");
    EXPECT_FALSE(entry(SESSION).has_value());
    EXPECT_FALSE(session_on_disk(SESSION));
    EXPECT_TRUE(notes().empty());
}

// The session is on disk but was never put in the register, which does not stop the retry. No
// answer is scripted for its marker, and the failed request is then held as upstream_unavailable
// with no attempts counted.
TEST_F(PendingRetry, RetryOfASessionWithoutEntryHoldsItWhenItFails) {
    lay_out(SESSION, TAKE, {{.marker = 'A'}});
    ASSERT_FALSE(retry().has_value());
    ASSERT_TRUE(entry(SESSION).has_value());
    EXPECT_EQ(entry(SESSION)->attempts, 0U);
    EXPECT_EQ(entry(SESSION)->fault, "upstream_unavailable");
}

// The quick lane takes the waits that pass by themselves below five tries; the slow lane takes
// the same waits once their five are used up. A wait for the user is in neither.
TEST(PendingAutoRetry, WaitsThatPassByThemselvesAreQuickBelowFiveAttemptsAndSlowAfter) {
    // The last two fields are the expected answers of the quick and the slow check. No row expects
    // both, since an entry is in one lane at most.
    struct Case {
        std::string kind;
        std::optional<std::string> fault;
        std::uint32_t attempts;
        bool retrying;
        bool quick;
        bool slow;
    };
    // The limit lies between 4 attempts, still quick, and 5, already slow. A running retry is in
    // no lane, at 0 attempts or at 9. A network entry needs no fault, while an error entry without
    // one waits for the user. The kind goes before the fault: auth with rate_limited at 6 attempts
    // is not slow.
    const std::vector<Case> cases = {
        {"network", std::nullopt, 0, false, true, false},
        {"network", "network_offline", 4, false, true, false},
        {"network", std::nullopt, 5, false, false, true},
        {"network", std::nullopt, 0, true, false, false},
        {"network", std::nullopt, 9, true, false, false},
        {"error", "rate_limited", 0, false, true, false},
        {"error", "upstream_timeout", 1, false, true, false},
        {"error", "upstream_unavailable", 4, false, true, false},
        {"error", "upstream_unavailable", 12, false, false, true},
        {"error", "quota_exceeded", 0, false, false, false},
        {"error", "quota_exceeded", 7, false, false, false},
        {"error", std::nullopt, 0, false, false, false},
        {"auth", "auth_expired", 0, false, false, false},
        {"auth", "rate_limited", 6, false, false, false},
    };
    for (const Case& c : cases) {
        // The remaining fields hold the same fillers in every row, so a different answer can come
        // only from kind, fault, attempts or the retrying flag.
        const PendingRecording entry{.session_id = "s",
                                     .kind = c.kind,
                                     .reason = "r",
                                     .started_at = "",
                                     .duration_ms = 0,
                                     .retrying = c.retrying,
                                     .attempts = c.attempts,
                                     .fault = c.fault,
                                     .last_tried_at = std::nullopt};
        EXPECT_EQ(is_auto_retryable(entry), c.quick)
            << c.kind << " " << c.fault.value_or("-") << " " << c.attempts;
        EXPECT_EQ(is_slow_retryable(entry), c.slow)
            << c.kind << " " << c.fault.value_or("-") << " " << c.attempts;
    }
}

// ---- The back-online pass ----

TEST_F(PendingRetry, PassStopsAtTheFirstLostConnection) {
    // The register is ordered by session id, so "aaaa" is tried first.
    lay_out("aaaa-1", std::nullopt, {{.marker = 'A'}});
    lay_out("bbbb-2", std::nullopt, {{.marker = 'B'}});
    lay_out("cccc-3", std::nullopt, {{.marker = 'C'}});
    for (std::string_view id : {"aaaa-1", "bbbb-2", "cccc-3"})
        hold(id, PENDING_NETWORK, Fault::NetworkOffline);
    relay.answer('A', ScriptedRelay::fails(test::offline_error()));
    relay.answer('B', ScriptedRelay::says("never asked"));
    relay.answer('C', ScriptedRelay::says("never asked"));

    retry_deferred_recordings(app, relay.clients());
    // The count goes up before the request is sent, so the lost connection costs the first entry
    // one attempt. The other two were never reached and stay at 0.
    EXPECT_EQ(entry("aaaa-1")->attempts, 1U);
    EXPECT_EQ(entry("bbbb-2")->attempts, 0U);
    EXPECT_EQ(entry("cccc-3")->attempts, 0U);
    EXPECT_EQ(relay.asked('B') + relay.asked('C'), 0U);
    EXPECT_TRUE(shown_so_far().empty());
    // One attempt is still below five, so the entry that was tried counts as waiting along with
    // the two that were not.
    EXPECT_EQ(count_waiting_recordings(app), 3U);
}

TEST_F(PendingRetry, PassGoesOnPastOtherFailuresAndTellsHowManyItFinished) {
    lay_out("aaaa-1", std::nullopt, {{.marker = 'A'}});
    lay_out("bbbb-2", std::nullopt, {{.marker = 'B'}});
    lay_out("cccc-3", std::nullopt, {{.marker = 'C'}});
    lay_out("dddd-4", std::nullopt, {{.marker = 'D'}});
    hold("aaaa-1", PENDING_ERROR, Fault::RateLimited);
    hold("bbbb-2", PENDING_NETWORK, std::nullopt);
    hold("cccc-3", PENDING_ERROR, Fault::UpstreamUnavailable);
    hold("dddd-4", PENDING_ERROR, Fault::QuotaExceeded);  // waits for the user
    relay.answer('A', ScriptedRelay::says("First thing."));
    // The failure sits between two successes in session order, so the note from the third entry
    // proves that the pass went on after it.
    relay.answer('B', ScriptedRelay::fails(test::refused_error(Fault::RateLimited)));
    relay.answer('C', ScriptedRelay::says("Third thing."));
    relay.answer('D', ScriptedRelay::says("never asked"));

    retry_deferred_recordings(app, relay.clients());
    EXPECT_FALSE(entry("aaaa-1").has_value());
    EXPECT_FALSE(entry("cccc-3").has_value());
    ASSERT_TRUE(entry("bbbb-2").has_value());
    EXPECT_EQ(entry("bbbb-2")->attempts, 1U);
    // This entry was held as network without a fault; the refusal during the pass has turned it
    // into an error entry.
    EXPECT_EQ(entry("bbbb-2")->kind, "error");
    EXPECT_EQ(entry("dddd-4")->attempts, 0U);
    EXPECT_EQ(relay.asked('D'), 0U);
    EXPECT_EQ(notes().size(), 2U);

    // One notification covers the whole pass and counts what was finished, not what was tried:
    // three entries were asked for, one failed, and the text says 2.
    const auto shown = shown_so_far();
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0].body, "Back online — 2 saved recordings have been transcribed.");
    EXPECT_EQ(click_action(shown[0].body), "open");
}

// The entry starts with four attempts, so this pass makes the fifth: 4 becomes 5, which is no
// longer below the limit, and the entry stops counting as waiting.
TEST_F(PendingRetry, FourthAttemptIsTheLastAutomaticOne) {
    lay_out(SESSION, TAKE, {{.marker = 'A'}});
    hold(SESSION, PENDING_ERROR, Fault::UpstreamUnavailable, 4);
    relay.answer('A', ScriptedRelay::fails(test::refused_error(Fault::UpstreamUnavailable)));
    retry_deferred_recordings(app, relay.clients());
    // How many requests one retry sends is left open here, so the number is remembered and the
    // second pass must leave it unchanged, rather than being compared with 1.
    const std::size_t asked_once = relay.asked('A');
    EXPECT_GT(asked_once, 0U);
    EXPECT_EQ(entry(SESSION)->attempts, 5U);
    EXPECT_TRUE(entry(SESSION)->last_tried_at.has_value());
    EXPECT_EQ(count_waiting_recordings(app), 0U);

    retry_deferred_recordings(app, relay.clients());
    EXPECT_EQ(relay.asked('A'), asked_once);
    EXPECT_TRUE(shown_so_far().empty());
    // The user's Retry still works after the automatic ones ran out.
    relay.answer('A', ScriptedRelay::says("At last."));
    ASSERT_TRUE(retry().has_value());
}

// The singular is a sentence of its own without a number, so a count of 1 must not go through the
// plural text.
TEST_F(PendingRetry, OneFinishedRecordingIsToldInTheSingular) {
    lay_out(SESSION, TAKE, {{.marker = 'A'}});
    hold(SESSION, PENDING_NETWORK, Fault::NetworkOffline);
    relay.answer('A', ScriptedRelay::says("Water the plants."));
    retry_deferred_recordings(app, relay.clients());
    const auto shown = shown_so_far();
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0].body, "Back online — your saved recording has been transcribed.");
}

// A failed command answers with the user's sentence itself, the same one that a retry gives for a
// session that has already become a note.
TEST_F(PendingRetry, RetryCommandAnswersTheNoteOrTheSentence) {
    const CommandTable table = build_command_table();
    const CommandReply missing =
        test::call_command(table, app, "retry_pending_recording", Json{{"sessionId", "ffff-0"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(test::reply_value(missing),
              "That recording is no longer here — it was already removed or finished.");
}

}  // namespace
}  // namespace quillan
