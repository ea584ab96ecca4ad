// The orphan listing the start-up sweep works from: sessions in use are never touched (the open
// ones are read after the listing, so a take started meanwhile is safe), delivered sessions and
// idle ones without audio are removed, and each listed one says how often it was tried and
// whether the sweep may try it again by itself.
#include "commands/recovery/recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/dispatch.hpp"
#include "support/call_command.hpp"
#include "support/fake_clock.hpp"
#include "support/held_recordings.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A session id names the folder on disk and a take id names the pipeline record. lay_out ties the
// two together through the recording id, so a test can check that a folder is gone while its
// record remains.
constexpr std::string_view SESSION = "5b1d0a4e-2c3f-4d5e-8f90-a1b2c3d4e5f6";
constexpr std::string_view TAKE = "9c8b7a65-4d3e-4f21-8a0b-1c2d3e4f5a6b";

// Each test lays out folders and records under dir, runs the listing, and then looks at the
// returned list as well as the disk. Both matter because the listing also deletes: an empty result
// alone does not tell a session that was passed over from one that was removed.
class OrphanSessions : public test::HeldRecordings {
  protected:
    // The clock starts at real time because record_says and the tests derive their times from
    // system_clock. A fixed date here would make every age they set up meaningless.
    OrphanSessions() { clock.set_utc(std::chrono::system_clock::now()); }

    // Runs the listing against the fake clock. An empty call function stands for no call lookup,
    // while a test that passes one gets a hook into the middle of the listing.
    std::vector<OrphanSession> orphans(std::function<std::optional<std::string>()> call = {}) {
        auto listed = list_orphan_sessions(*state, *seg, call, clock);
        // This is EXPECT and not ASSERT because a fatal assertion needs a function returning void.
        // A failed listing becomes an empty vector, but the recorded failure still fails tests
        // that expect nothing listed.
        EXPECT_TRUE(listed.has_value());
        return listed.value_or(std::vector<OrphanSession>{});
    }

    // A session folder with no segment at all, as a take leaves it that never got audio.
    void lay_out_empty(std::string_view session_id, std::optional<std::string_view> recording_id) {
        lay_out(session_id, recording_id, {});
    }

    // Rewrites the record of TAKE as a failed one last updated the given age ago. lay_out must
    // have created the record first. A fatal assertion in here leaves only this helper, not the
    // calling test.
    void record_says(std::string_view fault, std::uint32_t attempts, std::chrono::minutes age) {
        // Held across load, change and save so that the three act as one update, and released on
        // return, before the caller runs the listing.
        auto lock = take_pipeline_lock();
        auto record = load_pipeline_record(*pipeline_record_path(dir.path(), TAKE));
        ASSERT_TRUE(record.has_value());
        record->stage = PipelineStage::Failed;
        record->last_fault = std::string(fault);
        record->attempts = attempts;
        // The tick of system_clock differs between standard libraries, so the time is converted to
        // nanoseconds explicitly.
        const auto when = std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now() - age);
        ASSERT_TRUE(save_pipeline_record(dir.path(), *record, when));
    }

    // Only orphans() hands this clock to the listing. Tests that go through call_command do not
    // pass it, so moving it does not change what they see.
    test::FakeClock clock;
};

TEST_F(OrphanSessions, NothingOnDiskListsNothing) {
    EXPECT_TRUE(orphans().empty());
    // The same question through the command table: nothing found must reach the caller as an empty
    // array, not as null or an error.
    const CommandReply reply =
        test::call_command(build_command_table(), app, "list_orphan_sessions", Json::object());
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, "[]");
}

TEST_F(OrphanSessions, ListedSessionCarriesItsSegmentsTotalsAndRetryState) {
    // The second segment has no speech length, which must leave its speechMs key out altogether,
    // whereas a missing text is written as null.
    lay_out(SESSION, TAKE,
            {{.duration_ms = 4'000, .speech_ms = 3'000},
             {.marker = 'B', .duration_ms = 1'500, .speech_ms = std::nullopt}});
    set_last_fault(TAKE, "rate_limited");
    CaptureStderr();
    const CommandReply reply =
        test::call_command(build_command_table(), app, "list_orphan_sessions", Json::object());
    // The capture ends before the fatal assertion below, because an early return would leave
    // stderr captured and the next capture would abort.
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(reply.ok) << reply.json;
    // The totals are sums over both segments: 2000 + 2000 = 4000 bytes and 4000 + 1500 = 5500 ms.
    // With no attempts and a fault that needs no waiting, autoRetry is true. Comparing the whole
    // string also pins the order of the keys.
    EXPECT_EQ(reply.json,
              fmt::format(R"([{{"meta":{{"sessionId":"{0}","source":"button","mimeType":)"
                          R"("audio/webm","startedAt":"2026-03-02T08:15:04+00:00","noteId":null,)"
                          R"("recordingId":"{1}"}},"segments":[{{"index":0,"bytes":2000,)"
                          R"("durationMs":4000,"text":null,"speechMs":3000}},{{"index":1,)"
                          R"("bytes":2000,"durationMs":1500,"text":null}}],"totalBytes":4000,)"
                          R"("totalDurationMs":5500,"truncated":false,"attempts":0,)"
                          R"("autoRetry":true}}])",
                          SESSION, TAKE));
    EXPECT_NE(log.find(fmt::format("[segments] offering orphan session {} to the sweep", SESSION)),
              std::string::npos)
        << log;
}

TEST_F(OrphanSessions, OpenSessionAndTheCallBeingRecordedAreLeftAlone) {
    // The inner braces are one segment with default values, so this session has audio, unlike one
    // laid out with an empty list.
    lay_out("bbbb-call", TAKE, {{}});
    // A finished take would normally have its folder removed at once. Marking it so shows that
    // being the current call outweighs being delivered.
    update_pipeline_record_or_log(dir.path(), TAKE,
                                  [](PipelineRecord& r) { r.stage = PipelineStage::Done; });
    // A take still being recorded: its writer holds it open.
    auto open =
        create_session_dir(dir.path(), SessionMeta{.session_id = "aaaa-open",
                                                   .source = "button",
                                                   .mime_type = "audio/webm",
                                                   .started_at = "2026-03-02T08:15:04+00:00",
                                                   .note_id = std::nullopt,
                                                   .recording_id = std::nullopt});
    ASSERT_TRUE(open.has_value());
    ASSERT_TRUE(open_segment(*open, 0));
    ASSERT_TRUE(append_segment(*open, 0, std::string(test::HELD_SEGMENT_BYTES, 'A')));
    // The lock lasts only for this statement, so it is free again when the listing reads the open
    // sessions. The moved-from session must not be used afterwards.
    seg->sessions.lock_unchecked()->emplace("aaaa-open", std::move(*open));

    EXPECT_TRUE(orphans([] { return std::optional<std::string>("bbbb-call"); }).empty());
    EXPECT_TRUE(session_on_disk("aaaa-open"));
    EXPECT_TRUE(session_on_disk("bbbb-call"));
}

TEST_F(OrphanSessions, TakeOpenedWhileTheListingRanIsNotOffered) {
    // A take that was starting as the listing read the disk: its first audio is there, and by the
    // time the open sessions are read its writer has registered it.
    auto starting =
        create_session_dir(dir.path(), SessionMeta{.session_id = std::string(SESSION),
                                                   .source = "button",
                                                   .mime_type = "audio/webm",
                                                   .started_at = "2026-03-02T08:15:04+00:00",
                                                   .note_id = std::nullopt,
                                                   .recording_id = std::nullopt});
    ASSERT_TRUE(starting.has_value());
    ASSERT_TRUE(open_segment(*starting, 0));
    ASSERT_TRUE(append_segment(*starting, 0, std::string(test::HELD_SEGMENT_BYTES, 'A')));
    // Kept outside the lambda and captured by reference, since std::function needs a copyable
    // callable and the session is moved out when it runs. It has to outlive the call to orphans.
    std::optional<OpenSession> held = std::move(*starting);
    const auto listed = orphans([&]() -> std::optional<std::string> {
        // Runs after the disk was listed.
        seg->sessions.lock_unchecked()->emplace(std::string(SESSION), std::move(*held));
        // Naming no call leaves the table of open sessions as the only thing that can keep this
        // session out of the list.
        return std::nullopt;
    });
    EXPECT_TRUE(listed.empty());
    EXPECT_TRUE(session_on_disk(SESSION));
}

TEST_F(OrphanSessions, DeliveredSessionIsRemovedAndItsRecordKeepsTheLink) {
    lay_out(SESSION, TAKE, {{}});
    update_pipeline_record_or_log(dir.path(), TAKE,
                                  [](PipelineRecord& r) { r.stage = PipelineStage::Done; });
    CaptureStderr();
    EXPECT_TRUE(orphans().empty());
    const std::string log = GetCapturedStderr();
    EXPECT_NE(
        log.find(fmt::format("[segments] removing orphan session {} (already delivered)", SESSION)),
        std::string::npos)
        << log;
    EXPECT_FALSE(session_on_disk(SESSION));
    // The link survives the folder: the record still tells which session the delivered text came
    // from.
    EXPECT_EQ(read_pipeline_record(dir.path(), TAKE)->session_id, SESSION);
}

// The three clock positions must run in this order, as the last one deletes the folder. Below the
// limit the session is kept on disk but still not listed, because it has nothing to send.
TEST_F(OrphanSessions, SessionWithoutAudioGoesOnlyOnceIdleForMoreThanTenMinutes) {
    lay_out_empty(SESSION, TAKE);
    clock.set_utc(std::chrono::system_clock::now() + 9min);
    EXPECT_TRUE(orphans().empty());
    EXPECT_TRUE(session_on_disk(SESSION));

    // The idle time is now about minus 60 minutes and must count as not idle. An absolute or
    // unsigned difference would exceed ten minutes and delete a folder that was just created.
    clock.set_utc(std::chrono::system_clock::now() - 1h);  // the clock was set back
    EXPECT_TRUE(orphans().empty());
    EXPECT_TRUE(session_on_disk(SESSION));

    clock.set_utc(std::chrono::system_clock::now() + 11min);
    CaptureStderr();
    EXPECT_TRUE(orphans().empty());
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find(fmt::format("[segments] removing orphan session {} (no audio)", SESSION)),
              std::string::npos)
        << log;
    EXPECT_FALSE(session_on_disk(SESSION));
    // Nothing was delivered from this session, so its record must not go on pointing at a folder
    // that is gone.
    EXPECT_EQ(read_pipeline_record(dir.path(), TAKE)->session_id, std::nullopt);
}

// Without audio the ten-minute wait applies even to a delivered take, whose folder would go at
// once if it held audio. The delivered stage then decides only that the link stays.
TEST_F(OrphanSessions, IdleSessionWithoutAudioOfADeliveredTakeKeepsItsLink) {
    lay_out_empty(SESSION, TAKE);
    update_pipeline_record_or_log(dir.path(), TAKE,
                                  [](PipelineRecord& r) { r.stage = PipelineStage::Done; });
    clock.set_utc(std::chrono::system_clock::now() + 9min);
    EXPECT_TRUE(orphans().empty());
    EXPECT_TRUE(session_on_disk(SESSION));
    clock.set_utc(std::chrono::system_clock::now() + 11min);
    EXPECT_TRUE(orphans().empty());
    EXPECT_FALSE(session_on_disk(SESSION));
    EXPECT_EQ(read_pipeline_record(dir.path(), TAKE)->session_id, SESSION);
}

// The count is the larger of the one in the record and the one in the session folder. Five or more
// ends automatic retries whatever the fault or age; below that, some faults must first wait and
// the others may be retried at once.
TEST_F(OrphanSessions, AttemptsAreTheLargerCountAndDecideTheAutomaticRetry) {
    struct Case {
        std::string_view fault;
        std::uint32_t record_attempts;
        std::uint32_t file_attempts;
        std::chrono::minutes age;
        std::uint32_t attempts;
        bool auto_retry;
    };
    // In the first row the counts 2 and 3 give 3, which is below five, and rate_limited does not
    // wait, so it is retried. The no_api_key rows bracket a six-hour wait: 359 minutes is too
    // early, 361 is enough. Six attempts stay blocked even after 6000 minutes, and an unknown
    // fault is retried without waiting.
    const std::vector<Case> cases = {
        {"rate_limited", 2, 3, 0min, 3, true},
        {"rate_limited", 1, 0, 0min, 1, true},
        {"rate_limited", 5, 0, 0min, 5, false},
        {"network_offline", 0, 6, 6'000min, 6, false},
        {"quota_exceeded", 1, 0, 60min, 1, false},
        {"quota_exceeded", 1, 0, 420min, 1, true},
        {"empty_transcription", 1, 0, 300min, 1, false},
        {"no_api_key", 0, 0, 359min, 0, false},
        {"no_api_key", 0, 0, 361min, 0, true},
        {"auth_expired", 1, 1, 0min, 1, true},
        {"storage", 1, 1, 0min, 1, true},
        {"not_a_fault", 1, 1, 0min, 1, true},
    };
    for (const Case& c : cases) {
        lay_out(SESSION, TAKE, {{}});
        // Must follow lay_out, which creates the record. The stamp is taken from real time
        // slightly after the fixture set its clock, so the measured age falls a little short of
        // the given one; rows near a limit need a margin such as the minute used here.
        record_says(c.fault, c.record_attempts, c.age);
        ASSERT_TRUE(write_session_attempts(session_dir(dir.path(), SESSION), c.file_attempts));
        const auto listed = orphans();
        ASSERT_EQ(listed.size(), 1U) << c.fault;
        EXPECT_EQ(listed[0].attempts, c.attempts) << c.fault;
        EXPECT_EQ(listed[0].auto_retry, c.auto_retry) << c.fault << " " << c.age.count() << " min";
        // Both the folder and the record go, so that no count or fault carries over into the next
        // row.
        ASSERT_TRUE(delete_session_dir(dir.path(), SESSION));
        remove_pipeline_record(dir.path(), TAKE);
    }
}

TEST_F(OrphanSessions, UnreadableUpdateTimeOrMissingRecordStillRetriesBelowFive) {
    lay_out(SESSION, TAKE, {{}});
    {
        // The block ends the lock before the listing runs.
        auto lock = take_pipeline_lock();
        const auto path = *pipeline_record_path(dir.path(), TAKE);
        auto record = load_pipeline_record(path);
        record->last_fault = "quota_exceeded";
        Json value = pipeline_record_to_json(*record);
        // Edited as JSON because save_pipeline_record takes a time point and could not write such
        // a value. A fresh quota_exceeded would have to wait; with an age that cannot be worked
        // out the wait is dropped, so the take is not held back for good.
        value["updatedAt"] = "yesterday";
        test::write_bytes(path, value.dump(2));
    }
    auto listed = orphans();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_TRUE(listed[0].auto_retry);

    remove_pipeline_record(dir.path(), TAKE);
    // With the record gone the folder's count stands alone: 4 is the highest that still allows an
    // automatic retry.
    ASSERT_TRUE(write_session_attempts(session_dir(dir.path(), SESSION), 4));
    listed = orphans();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].attempts, 4U);
    EXPECT_TRUE(listed[0].auto_retry);
}

// What the sweep could only make worse is left alone and to the Recovery Center: a session part
// of whose audio is damaged cannot be sent whole, and one whose text was being pasted when the
// program ended may have arrived already.
TEST_F(OrphanSessions, DamagedSessionAndOneBeingPastedAreNotOffered) {
    constexpr std::string_view PASTED = "6c2e1b5f-3d4a-4e6b-9c01-b2c3d4e5f607";
    constexpr std::string_view PASTED_TAKE = "0d9c8b76-5e4f-4a32-9b1c-2d3e4f5a6b7c";
    lay_out(SESSION, TAKE, {{.marker = 'A'}});
    // The hole file lies beside the audio of segment 0, which is still there. Its presence is
    // enough to keep the session from being offered, even though some audio could be read.
    test::write_bytes(session_dir(dir.path(), SESSION) / segment_hole_file_name(0), "");
    lay_out(PASTED, PASTED_TAKE, {{.marker = 'B'}});
    // This take has its own record, so the two sessions are passed over for separate reasons and
    // neither can hide a failure of the other.
    update_pipeline_record_or_log(dir.path(), PASTED_TAKE, [](PipelineRecord& r) {
        r.stage = PipelineStage::Inserting;
        r.pending_text = "Pasted, or about to be.";
    });

    CaptureStderr();
    EXPECT_TRUE(orphans().empty());
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find(fmt::format("[segments] passing over session {}: part of its audio is "
                                   "damaged — it is kept for the Recovery Center",
                                   SESSION)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format("[segments] passing over session {}: its text was being "
                                   "pasted when the program ended",
                                   PASTED)),
              std::string::npos)
        << log;
    // Being absent from the list must not mean deleted: both folders stay for the user to decide
    // on.
    EXPECT_TRUE(session_on_disk(SESSION));
    EXPECT_TRUE(session_on_disk(PASTED));
}

// What the paste must call the moment its keystroke is sent: with it, a crash right after the
// paste leaves a take the next start knows to be delivered, and its session goes instead of
// becoming a second copy as a note.
TEST_F(OrphanSessions, TakeJournalledAsPastedRightAfterItsKeystrokeIsNotDeliveredAgain) {
    lay_out(SESSION, TAKE, {{.marker = 'A'}});
    update_pipeline_record_or_log(dir.path(), TAKE, [](PipelineRecord& r) {
        r.stage = PipelineStage::Inserting;
        r.pending_text = "Typed into the editor.";
    });
    // Moves the record from Inserting to Done. Without this call the session would be in the same
    // state as the pasted one in the test above, passed over and kept on disk instead of removed.
    mark_pipeline_done(app, *state, TAKE, std::nullopt);
    // The process ends here, before the clipboard is restored and before the window discards the
    // session.
    CaptureStderr();
    EXPECT_TRUE(orphans().empty());
    const std::string log = GetCapturedStderr();
    EXPECT_NE(
        log.find(fmt::format("[segments] removing orphan session {} (already delivered)", SESSION)),
        std::string::npos)
        << log;
    EXPECT_FALSE(session_on_disk(SESSION));
    const auto record = read_pipeline_record(dir.path(), TAKE);
    // The record keeps both how the take ended and its text, so removing the session folder does
    // not lose what was said.
    EXPECT_EQ(record->outcome, "inserted");
    EXPECT_EQ(record->pending_text, "Typed into the editor.");
    EXPECT_TRUE(notes().empty());
}

}  // namespace
}  // namespace quillan
