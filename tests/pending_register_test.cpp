// The pending register: what kind of wait a failure means, the sentence and the notification a
// held recording gets, holding the same session twice, dropping a take without speech, the
// listing order, the summary notification and forgetting an entry.
#include "commands/takes/pending.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/network_state.hpp"
#include "commands/dispatch.hpp"
#include "domain/notices/notices.hpp"
#include "support/call_command.hpp"
#include "support/fake_clock.hpp"
#include "support/held_recordings.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using test::call_command;
using test::LaidSegment;

// The identifiers are separate: the register and the disk session go by this one, while the
// pipeline record and its last fault go by the take below.
constexpr std::string_view SESSION = "5b1d0a4e-2c3f-4d5e-8f90-a1b2c3d4e5f6";
constexpr std::string_view TAKE = "9c8b7a65-4d3e-4f21-8a0b-1c2d3e4f5a6b";
// Written out in full rather than taken from the code under test, so that a change in what the
// user reads makes a test fail.
constexpr std::string_view CONNECTION_LOST =
    "Connection lost. Your recording is saved — Quillan will finish it as soon as you're back "
    "online.";
constexpr std::string_view SERVICE_UNREACHABLE =
    "Quillan couldn't reach the transcription service. Your recording is saved — it will finish "
    "automatically once the service responds.";
constexpr std::string_view GENERIC =
    "Quillan could not transcribe this recording. It is saved — open Quillan to retry it.";

// Adds a short way to defer a recording to the shared fixture, which supplies the app, the
// register, the notifier and the session directory. Most tests lay out a session, optionally
// record a fault for its take, defer, and then read the entry and the notifications.
class PendingRegister : public test::HeldRecordings {
  protected:
    // Calls the function directly instead of going through the command table. The defaults
    // describe a hold where the caller names no kind and the user is to be told.
    DeferAnswer defer(std::string_view reason, std::optional<std::string> kind = std::nullopt,
                      bool quiet = false, std::string_view session_id = SESSION) {
        auto answer = defer_recording(app, DeferRequest{.session_id = std::string(session_id),
                                                        .kind = std::move(kind),
                                                        .reason = std::string(reason),
                                                        .quiet = quiet});
        EXPECT_TRUE(answer.has_value());
        // A failed deferral has already been reported by the line above. The empty answer lets the
        // test go on to its own comparisons instead of throwing on a missing value.
        return answer.value_or(DeferAnswer{});
    }

    // The full command table, for the tests that check argument reading and the JSON of the
    // replies.
    CommandTable table = build_command_table();
};

// ---- Classification and wording ----

TEST(PendingClassification, FaultDecidesFirstThenTheText) {
    struct Case {
        std::optional<Fault> fault;
        std::string_view text;
        // None means there is nothing worth holding, because the take contained no speech.
        std::optional<std::string_view> kind;
    };
    // With a fault present the text is ignored: a rate limit with "timed out" is an error and not
    // a network wait. Without one the text decides, and letter case matters for some phrases only:
    // "Error Sending Request" still counts as network, but "Please Sign In Again" and
    // "EMPTY_TRANSCRIPTION" are not recognised and end up as plain errors.
    const std::vector<Case> cases = {
        {Fault::AuthExpired, "", PENDING_AUTH},
        {Fault::AuthRejected, "dns error", PENDING_AUTH},
        {Fault::NetworkOffline, "sign in again", PENDING_NETWORK},
        {Fault::EmptyTranscription, "dns error", std::nullopt},
        {Fault::RateLimited, "timed out", PENDING_ERROR},
        {Fault::QuotaExceeded, "", PENDING_ERROR},
        {std::nullopt, "No speech detected (empty_transcription)", std::nullopt},
        {std::nullopt, "Error Sending Request for url", PENDING_NETWORK},
        {std::nullopt, "tcp connect error: os error 111", PENDING_NETWORK},
        {std::nullopt, "Your session has expired — please sign in again.", PENDING_AUTH},
        {std::nullopt, "Please Sign In Again", PENDING_ERROR},
        {std::nullopt, "EMPTY_TRANSCRIPTION", PENDING_ERROR},
        {std::nullopt, "", PENDING_ERROR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_pending_fault(c.fault, c.text), c.kind) << c.text;
    }
}

// The second list guards against matching too much: "os error 65" is a network failure while "os
// error 5" is not, and the bare word "connection" is not enough.
TEST(PendingClassification, NetworkPhrasesIgnoreCase) {
    for (std::string_view text :
         {"DNS error", "Connection Reset by peer", "operation TIMED OUT", "No route to host",
          "failed to lookup address information", "invalid certificate", "os error 65",
          "Quillan could not reach the transcription service. Please try again in a moment."}) {
        EXPECT_TRUE(is_network_error_text(text)) << text;
    }
    for (std::string_view text : {"", "rate limited", "os error 5", "connection"})
        EXPECT_FALSE(is_network_error_text(text)) << text;
}

TEST(PendingWording, SentenceForEachKindAndFault) {
    // The sentence for a network wait depends on the last probe, which is process-wide. A fresh
    // one left by another test could turn "Connection lost" into the sentence about the
    // unreachable service.
    network_state().last_probe_at.lock_unchecked()->reset();
    struct Case {
        std::string_view kind;
        std::optional<Fault> fault;
        std::string sentence;
    };
    // The kind is looked at before the fault: a rejected API key under the auth kind gets the
    // session sentence, and the key sentence only under the error kind.
    const std::vector<Case> cases = {
        {PENDING_AUTH, Fault::BadApiKey,
         "Your session has expired. Sign in again and Quillan will finish it."},
        {PENDING_NETWORK, std::nullopt, std::string(CONNECTION_LOST)},
        {PENDING_ERROR, Fault::BadApiKey,
         "The API key was rejected. Your recording is saved — fix the key in Settings, then "
         "retry it."},
        {PENDING_ERROR, Fault::NoApiKey,
         "An API key is needed to transcribe. Your recording is saved until one is set."},
        {PENDING_ERROR, Fault::RateLimited,
         "Transcription is busy right now. Your recording is saved — try again in a minute."},
        {PENDING_ERROR, Fault::UpstreamUnavailable,
         "Transcription is unavailable right now. Your recording is saved — open Quillan to try "
         "again."},
        {PENDING_ERROR, std::nullopt, std::string(GENERIC)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pending_fault_message(c.kind, c.fault), c.sentence) << c.kind;
    // A fault without a notice of its own gets the general sentence.
    ASSERT_FALSE(notices::for_fault(Fault::Diarization).has_value());
    // The assertion above secures the premise. Should this fault ever get a notice of its own, the
    // test stops there instead of failing here with a confusing text.
    EXPECT_EQ(pending_fault_message(PENDING_ERROR, Fault::Diarization), GENERIC);
}

// The service is blamed only when a recent probe showed the internet up. In the other situations,
// meaning an old probe, no probe or the internet down, the user is told that the connection was
// lost.
TEST(PendingWording, OfflineSentenceNeedsAFreshProbeWithTheInternetUp) {
    NetworkState& network = network_state();
    // The probe's age is read on the test's clock: two readings of the real one may fall in
    // different seconds on a busy machine.
    const test::FakeClock clock;
    // Places the last probe a given time before the fake clock's present, so the age is exact to
    // the millisecond.
    const auto probed = [&](std::chrono::milliseconds ago) {
        *network.last_probe_at.lock_unchecked() = clock.steady_now() - ago;
    };
    network.internet.store(true);
    // The limit is exclusive: at 59,999 ms the probe still counts as fresh, at 60,000 ms it does
    // not.
    probed(59'999ms);
    EXPECT_EQ(offline_message(clock), SERVICE_UNREACHABLE);
    probed(60'000ms);
    EXPECT_EQ(offline_message(clock), CONNECTION_LOST);
    probed(1'000ms);
    network.internet.store(false);
    EXPECT_EQ(offline_message(clock), CONNECTION_LOST);
    network.internet.store(true);
    // Also leaves the shared cell empty for whichever test runs next.
    network.last_probe_at.lock_unchecked()->reset();
    EXPECT_EQ(offline_message(clock), CONNECTION_LOST);
}

// ---- Deferral ----

TEST_F(PendingRegister, HoldsWithTheSessionsStartAndLengthAndTellsTheUser) {
    // Two segments of 4,000 and 2,500 ms, so the expected length of 6,500 ms proves that the entry
    // adds up the whole session and does not take just one segment.
    lay_out(SESSION, TAKE, {{.duration_ms = 4'000}, {.marker = 'B', .duration_ms = 2'500}});
    // Recorded on the take before deferring. The reason passed below names no fault, so the
    // "rate_limited" in the answer can only come from this record.
    set_last_fault(TAKE, "rate_limited");
    const DeferAnswer answer = defer("Transcription is busy");
    EXPECT_EQ(answer, (DeferAnswer{.kind = "error", .fault = "rate_limited"}));

    const auto held = entry(SESSION);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->started_at, "2026-03-02T08:15:04+00:00");
    EXPECT_EQ(held->duration_ms, 6'500U);
    // Deferring is not a retry: a new entry starts with no attempts and no time of a last try.
    EXPECT_EQ(held->attempts, 0U);
    EXPECT_EQ(held->last_tried_at, std::nullopt);
    EXPECT_FALSE(held->retrying);
    EXPECT_EQ(held->reason,
              "Transcription is busy right now. Your recording is saved — try again in a minute.");
    EXPECT_FALSE(app.events_named("pending-changed").empty());
    EXPECT_EQ(app.events_named("pending-changed").back().payload, Json::object());

    const auto shown = shown_so_far();
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0].title, "Quillan Deruz");
    EXPECT_EQ(shown[0].body, held->reason);
    // The action carries the session id, so a click can retry this very recording. The body is the
    // same sentence that the entry stores.
    EXPECT_EQ(shown[0].action_id, fmt::format("retry:{}", SESSION));
}

// An unknown kind is treated as if none were given, and the text decides. "Network" with a capital
// is unknown, so "whatever" makes it an error; "empty" is not accepted as an argument either, so
// "dns error" makes it a network wait.
TEST_F(PendingRegister, KindArgumentCountsOnlyWhenItIsAKnownKind) {
    lay_out(SESSION, TAKE, {{}});
    EXPECT_EQ(defer("whatever", "network", true).kind, "network");
    EXPECT_EQ(defer("whatever", "auth", true).kind, "auth");
    EXPECT_EQ(defer("whatever", "Network", true).kind, "error");
    EXPECT_EQ(defer("dns error", "empty", true).kind, "network");
    EXPECT_EQ(defer("please sign in again", "", true).kind, "auth");
}

TEST_F(PendingRegister, RecordedEmptyTranscriptionDropsTheSessionWhateverTheReason) {
    lay_out(SESSION, TAKE, {{}});
    // An entry from an earlier hold must go as well, otherwise the list would keep offering a
    // recording whose session is gone.
    hold_pending_recording(app, SESSION, PENDING_NETWORK, "held before", std::nullopt, false);
    set_last_fault(TAKE, "empty_transcription");

    // Both the reason and the kind point to a network wait, and the recorded fault must override
    // them. That is also why the service must still count as online at the end: the failure was
    // not one of connection.
    const DeferAnswer answer = defer("connection refused", "network");
    EXPECT_EQ(answer, (DeferAnswer{.kind = "empty", .fault = "empty_transcription"}));
    EXPECT_FALSE(entry(SESSION).has_value());
    EXPECT_FALSE(session_on_disk(SESSION));
    // The session is deleted but the pipeline record remains, closed with the outcome "empty", so
    // the take counts as finished rather than interrupted.
    const auto record = read_pipeline_record(dir.path(), TAKE);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->stage, PipelineStage::Done);
    EXPECT_EQ(record->outcome, "empty");
    EXPECT_TRUE(shown_so_far().empty());
    EXPECT_TRUE(network_state().online.load());
}

TEST_F(PendingRegister, HoldingTwiceKeepsOneEntryWithItsAttemptsFaultAndLastTry) {
    lay_out(SESSION, TAKE, {{}});
    // The final true marks this hold as following an attempt, which is what fills the time of the
    // last try. The tests that pass false expect that time to stay empty.
    hold_pending_recording(app, SESSION, PENDING_ERROR, "first", Fault::RateLimited, true);
    {
        // The inner block releases the register's lock before the calls below need it again.
        auto entries = pending->entries.lock_unchecked();
        entries->at(std::string(SESSION)).attempts = 3;
    }
    const auto first = entry(SESSION);
    ASSERT_TRUE(first && first->last_tried_at);
    EXPECT_TRUE(parse_rfc3339(*first->last_tried_at).has_value()) << *first->last_tried_at;
    EXPECT_TRUE(first->last_tried_at->ends_with("+00:00"));

    // The second hold brings neither a fault nor an attempt, so the earlier fault, count and time
    // must survive. The reason is rewritten all the same, and since the new hold has no fault it
    // becomes the general sentence while the entry still says "rate_limited".
    EXPECT_EQ(defer("something else", std::nullopt, true).kind, "error");
    const auto second = entry(SESSION);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(pending->entries.lock_unchecked()->size(), 1U);
    EXPECT_EQ(second->attempts, 3U);
    EXPECT_EQ(second->fault, "rate_limited");
    EXPECT_EQ(second->last_tried_at, first->last_tried_at);
    EXPECT_EQ(second->reason, GENERIC);
}

// Quiet silences the notification only. The entry is still stored, and the network state still
// changes and is announced, so the interface can show it.
TEST_F(PendingRegister, QuietNetworkHoldPostsNothingButMarksTheServiceOffline) {
    lay_out(SESSION, TAKE, {{}});
    EXPECT_EQ(defer("dns error", std::nullopt, true).kind, "network");
    EXPECT_FALSE(network_state().online.load());
    const auto status = app.events_named("network-status");
    ASSERT_EQ(status.size(), 1U);
    // The two flags are independent: the transcription service is marked offline while the
    // internet is still taken to be up.
    EXPECT_EQ(status[0].payload, (Json{{"internet", true}, {"online", false}}));
    EXPECT_TRUE(shown_so_far().empty());
    EXPECT_EQ(entry(SESSION)->reason, CONNECTION_LOST);
}

// A user who was just warned before recording need not hear the same again. Ten seconds after that
// warning the hold is stored without a notification; 301 seconds after it, the hold is told. The
// distances leave ample room for the time the test itself takes on the real clock.
TEST_F(PendingRegister, NetworkHoldStaysSilentRightAfterThePreRecordingNotice) {
    lay_out(SESSION, TAKE, {{}});
    *network_state().offline_notice_at.lock_unchecked() = real_clock().steady_now() - 10s;
    EXPECT_EQ(defer("dns error").kind, "network");
    EXPECT_TRUE(entry(SESSION).has_value());
    EXPECT_TRUE(shown_so_far().empty());

    // Long after that notice the hold is told, once for two holds with the same words.
    *network_state().offline_notice_at.lock_unchecked() = real_clock().steady_now() - 301s;
    EXPECT_EQ(defer("dns error").kind, "network");
    EXPECT_EQ(defer("dns error").kind, "network");
    const auto shown = shown_so_far();
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0].body, CONNECTION_LOST);
    EXPECT_EQ(shown[0].action_id, fmt::format("retry:{}", SESSION));
}

// The server's own words are taken either after "Because:" or from inside "(Server said: ...)",
// then trimmed: "  account disabled  " becomes "account disabled". If the parenthesis holds only
// blanks or is never closed, there is nothing reliable to quote and the standard sentence is used.
TEST_F(PendingRegister, AuthBodyQuotesTheServerWhenItSaidSomething) {
    struct Case {
        std::string_view reason;
        std::string body;
    };
    const std::string expired =
        "Your session has expired. Your recording is saved — sign in again and Quillan will "
        "finish it.";
    const std::vector<Case> cases = {
        {"Your session has expired — please sign in again. Because:  account disabled  ",
         "Sign-in was refused: account disabled. Your recording is saved — sign in again and "
         "Quillan will finish it."},
        {"please sign in again (Server said: token revoked) later",
         "Sign-in was refused: token revoked. Your recording is saved — sign in again and Quillan "
         "will finish it."},
        {"please sign in again (Server said:    )", expired},
        {"please sign in again (Server said: never closed", expired},
        {"please sign in again", expired},
    };
    // The notification thread shows what is posted in its own time: each case waits for its own
    // body, and at the end nothing else has been shown (a repeat of the same body within the
    // de-duplication window is shown once).
    std::size_t index = 0;
    for (const Case& c : cases) {
        // A new session id per case, so that no case merges with an entry held by an earlier one.
        // None of these sessions is laid out on disk, which deferring allows.
        const std::string session_id = fmt::format("{}-{}", SESSION, index++);
        EXPECT_EQ(defer(c.reason, std::nullopt, false, session_id).kind, "auth");
        // Searches the whole list and not just its last element. The last three cases share one
        // body, so for the fourth and fifth the notification shown for the third already satisfies
        // the wait.
        EXPECT_TRUE(notifier->wait_until(
            [&](const std::vector<OsNotification>& shown) {
                return std::ranges::any_of(shown, [&](const OsNotification& notification) {
                    return notification.body == c.body && notification.action_id == "sign-in";
                });
            },
            test::HELD_WAIT))
            << c.reason;
    }
    // The loop above proves that each expected body appeared; this one proves the reverse, that
    // nothing unexpected appeared beside them.
    for (const OsNotification& notification : shown_so_far()) {
        EXPECT_TRUE(std::ranges::any_of(cases, [&](const Case& c) {
            return c.body == notification.body;
        })) << notification.body;
        EXPECT_EQ(notification.action_id, "sign-in");
    }
}

// Retrying without a key would fail again, so the click leads to the settings instead of carrying
// a retry action, although the kind is still "error".
TEST_F(PendingRegister, KeyFaultsSendTheUserToSettings) {
    lay_out(SESSION, TAKE, {{}});
    set_last_fault(TAKE, "no_api_key");
    EXPECT_EQ(defer("No API key configured — open Settings"),
              (DeferAnswer{.kind = "error", .fault = "no_api_key"}));
    const auto shown = shown_so_far();
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0].action_id, "settings");
    EXPECT_EQ(shown[0].body,
              "An API key is needed to transcribe. Your recording is saved until one is set.");
}

// No session is laid out here. The recording is held anyway, with an empty start and a length of
// zero, because losing the entry would be worse than showing it without details.
TEST_F(PendingRegister, SessionThatCannotBeFoundIsHeldWithoutStartOrLength) {
    EXPECT_EQ(defer("timed out", std::nullopt, true).kind, "network");
    const auto held = entry(SESSION);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->started_at, "");
    EXPECT_EQ(held->duration_ms, 0U);
    EXPECT_EQ(held->fault, std::nullopt);
}

// ---- Listing, summary and discard ----

TEST_F(PendingRegister, ListIsNewestFirstWithUnknownStartsLastThroughTheCommand) {
    // An empty register answers with an empty array and not with null, so the caller can loop over
    // it without a check.
    EXPECT_EQ(
        test::reply_value(call_command(table, app, "list_pending_recordings", Json::object())),
        Json::array());
    lay_out("aaaa-1", std::nullopt, {{}}, "2026-03-02T08:00:00+00:00");
    lay_out("bbbb-2", std::nullopt, {{}}, "2026-03-02T09:00:00+00:00");
    lay_out("cccc-3", std::nullopt, {{}}, "2026-03-02T09:00:00.5+00:00");
    // Held in an order that is not the expected one, so keeping the order of insertion would fail.
    // "dddd-4" has no session on disk and therefore an empty start, which puts it last; "cccc-3"
    // precedes "bbbb-2" by half a second.
    for (std::string_view id : {"aaaa-1", "bbbb-2", "cccc-3", "dddd-4"})
        hold_pending_recording(app, id, PENDING_ERROR, "m", std::nullopt, false);

    const CommandReply reply = call_command(table, app, "list_pending_recordings", Json::object());
    ASSERT_TRUE(reply.ok) << reply.json;
    std::vector<std::string> order;
    for (const Json& item : test::reply_value(reply))
        order.push_back(item.at("sessionId").get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"cccc-3", "bbbb-2", "aaaa-1", "dddd-4"}));
    // Compared as text, which fixes the spelling and order of the keys as well as the values, and
    // shows that a missing fault or last try is written as null and not left out.
    EXPECT_EQ(test::reply_value(reply)[0].dump(),
              R"({"sessionId":"cccc-3","kind":"error","reason":"m","startedAt":)"
              R"("2026-03-02T09:00:00.5+00:00","durationMs":4000,"retrying":false,"attempts":0,)"
              R"("fault":null,"lastTriedAt":null})");
}

// The wording depends on whether the recordings that need the user cover the whole count. With 1
// of 1, or 5 given for 2, it asks the user to act; with 2 of 3, or no number at all, it says that
// Quillan will finish them when it can. Singular and plural follow the count.
TEST_F(PendingRegister, SummaryWordingFollowsWhoMustAct) {
    struct Case {
        std::uint32_t count;
        std::optional<std::uint32_t> needs_you;
        std::string body;
    };
    const std::vector<Case> cases = {
        {1, 1, "1 recording is saved but not transcribed yet. Open Quillan to retry it."},
        {2, 5, "2 recordings are saved but not transcribed yet. Open Quillan to retry them."},
        {1, std::nullopt,
         "1 recording is waiting to be processed. It is saved — Quillan will finish it when it "
         "can, or open Quillan to retry it now."},
        {2, std::nullopt,
         "2 recordings are waiting to be processed. They are saved — Quillan will finish them "
         "when it can, or open Quillan to retry them now."},
        {3, 2,
         "3 recordings are waiting to be processed. They are saved — Quillan will finish them "
         "when it can, or open Quillan to retry them now."},
    };
    for (const Case& c : cases) {
        notify_pending_summary(app, c.count, c.needs_you);
        // Each case has a different body, so none is held back as a repeat and the newest
        // notification belongs to the case at hand.
        const auto shown = shown_so_far();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back().body, c.body) << c.count;
        EXPECT_EQ(click_action(c.body), "open");
        EXPECT_EQ(shown.back().title, "Quillan Deruz");
    }
    // A count of zero succeeds without posting anything, even though four are said to need the
    // user: the count alone decides whether there is something to tell.
    const std::size_t before = shown_so_far().size();
    const CommandReply reply =
        call_command(table, app, "notify_pending_summary", Json{{"count", 0}, {"needsYou", 4}});
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(shown_so_far().size(), before);
}

// Discarding touches three places: the register, the session on disk and the take's pipeline
// record. The record itself is kept and only loses its session id, so it does not point to a
// deleted session.
TEST_F(PendingRegister, DiscardForgetsTheEntryDeletesTheSessionAndUnlinksTheRecord) {
    lay_out(SESSION, TAKE, {{}});
    EXPECT_EQ(defer("dns error", std::nullopt, true).kind, "network");
    const CommandReply reply =
        call_command(table, app, "discard_pending_recording", Json{{"sessionId", SESSION}});
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, "null");
    EXPECT_FALSE(entry(SESSION).has_value());
    EXPECT_FALSE(session_on_disk(SESSION));
    const auto record = read_pipeline_record(dir.path(), TAKE);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->session_id, std::nullopt);
}

TEST_F(PendingRegister, DiscardThatCannotDeleteTheSessionFailsAndTheRecordStillNamesIt) {
    lay_out(SESSION, TAKE, {{}});
    hold_pending_recording(app, SESSION, PENDING_ERROR, "m", std::nullopt, false);
    // A writer that failed inside the sessions lock: the session cannot be closed and deleted.
    try {
        // The guard has to be alive when the exception is thrown. Its destructor then runs during
        // unwinding, which marks the mutex as poisoned, and the next checked lock reports an error
        // instead of granting access.
        auto poisoned = seg->sessions.lock_unchecked();
        throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
    // The failure does not bring the entry back: it is gone from the register although the session
    // could not be deleted. The record keeps its session id, which is still correct because the
    // session is still on disk.
    const auto discarded = discard_pending_recording(app, SESSION);
    ASSERT_FALSE(discarded.has_value());
    EXPECT_NE(discarded.error().display().find("Mutex poisoned"), std::string::npos);
    EXPECT_FALSE(entry(SESSION).has_value());
    EXPECT_TRUE(session_on_disk(SESSION));
    EXPECT_EQ(read_pipeline_record(dir.path(), TAKE)->session_id, SESSION);
}

// A null kind is read as absent, so the classification decides. The recorded fault makes it
// "error", even though the fault is a timeout, because the service was reached and only its answer
// was missing. The reason "x" has no influence.
TEST_F(PendingRegister, DeferCommandReadsItsArgumentsAndAnswersKindAndFault) {
    lay_out(SESSION, TAKE, {{}});
    set_last_fault(TAKE, "upstream_timeout");
    const CommandReply reply = call_command(
        table, app, "defer_recording",
        Json{{"sessionId", SESSION}, {"kind", nullptr}, {"reason", "x"}, {"quiet", nullptr}});
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, R"({"kind":"error","fault":"upstream_timeout"})");
    // quiet null counts as false: the user is told.
    EXPECT_EQ(shown_so_far().size(), 1U);
}

}  // namespace
}  // namespace quillan
