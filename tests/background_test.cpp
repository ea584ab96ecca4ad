/*
 * Checks the clean-up of a data folder: which temporary files, session folders and journal records
 * are removed, which stay, and what is logged about it. The small age and name rules come first,
 * then the sweeps that delete from disk. Each sweep test lays out real files in a temporary
 * folder, sets their ages, runs one sweep and looks at what is left. File ages are measured
 * against NOW and record ages against JOURNAL_NOW, both passed in as arguments, so that limits can
 * be tested to the second. Contents must be written before an age is set, since writing renews the
 * modification time.
 */
#include "records/background.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "records/pipeline_store.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quillan {
namespace {

using test::TempDir;
using test::write_bytes;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// One fixed instant for a whole test, so that ages do not drift while it runs.
const fs::file_time_type NOW = fs::file_time_type::clock::now();
// The present for journal records, whose age comes from the start time in their text. It is
// separate from NOW because file times use another clock type, and a fixed date lets the cases
// spell out their start times.
const UtcTime JOURNAL_NOW = *parse_rfc3339("2026-07-22T12:00:00Z");

struct ExtensionCase {
    std::string name;
    // nullopt means the name has no extension, while an empty text means it ends in a full stop
    // and the extension is empty.
    std::optional<std::string> extension;
};

// A full stop at the very start opens the name and not an extension, so ".tmp" has none, while
// "..tmp" is split at its second one and gives "tmp". The name ".." has none either, although its
// last full stop is not the first character. Letter case is kept: "x.TMP" gives "TMP".
TEST(NameExtension, IsTheTextAfterTheLastFullStop) {
    const std::vector<ExtensionCase> cases{
        {"settings.json.tmp", "tmp"},
        {"x.TMP", "TMP"},
        {".tmp", std::nullopt},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"..tmp", "tmp"},
        {"a.", ""},
        {"noext", std::nullopt},
        {".hidden.tmp", "tmp"},
    };
    for (const auto& row : cases) {
        const auto got = name_extension(row.name);
        // Copies the result into an optional string so that both sides have the same type and a
        // missing extension can be compared too.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, row.extension) << row.name;
    }
}

struct AgeCase {
    std::string name;
    fs::file_time_type::duration age;  // negative: in the future
    std::chrono::seconds limit;
    bool old;
};

// The age is cut to whole seconds and must then exceed the limit. Seven days are 604,800 s: an age
// of 604,800.999 s is cut to 604,800 and stays, 604,801 s is old. For the one-minute limit, 60.9 s
// counts as 60 and stays, 61 s goes.
TEST(OlderThan, CountsWholeSecondsAndNeverTheFuture) {
    const std::vector<AgeCase> cases{
        {"SevenDaysExactlyStays", 604'800s, STALE_SESSION_AGE, false},
        {"SevenDaysAndAFractionStays", 604'800s + 999ms, STALE_SESSION_AGE, false},
        {"OneSecondMoreIsOld", 604'801s, STALE_SESSION_AGE, true},
        {"FutureIsNeverOld", -604'801s, STALE_SESSION_AGE, false},
        {"NowIsNotOld", 0s, PIPELINE_TMP_MAX_AGE, false},
        {"SixtyPointNineStays", 60'900ms, PIPELINE_TMP_MAX_AGE, false},
        {"SixtyOneIsOld", 61s, PIPELINE_TMP_MAX_AGE, true},
    };
    for (const auto& row : cases) {
        // Subtracting a negative age gives a time after NOW, which is how the future case is made.
        EXPECT_EQ(older_than(NOW - row.age, NOW, row.limit), row.old) << row.name;
    }
}

struct RecordCase {
    std::string name;
    std::string started_at;
    // Selects the limit: one day for a finished record, seven days for any other.
    bool done;
    bool expired;
};

// Uses the same whole-second rule as file ages. A done record from 11:59:59.5 the day before is
// 86,400.5 s old, counts as 86,400 and stays; one from 11:59:59 is 86,401 s old and goes. A start
// time that cannot be parsed gives no age, so such a record never expires by this rule.
TEST(RecordExpired, DependsOnTheStageAndTheStartTime) {
    const UtcTime now = *parse_rfc3339("2026-07-22T12:00:00Z");
    const std::vector<RecordCase> cases{
        {"DoneOneDayExactlyStays", "2026-07-21T12:00:00Z", true, false},
        {"DoneOneDayAndASecondGoes", "2026-07-21T11:59:59Z", true, true},
        {"DoneOneDayAndAFractionStays", "2026-07-21T11:59:59.5Z", true, false},
        {"FailedOfTheSameAgeStays", "2026-07-21T11:59:59Z", false, false},
        {"FailedSevenDaysExactlyStays", "2026-07-15T12:00:00Z", false, false},
        {"FailedSevenDaysAndASecondGoes", "2026-07-15T11:59:59Z", false, true},
        {"FutureStays", "2027-01-01T00:00:00Z", true, false},
        {"NotRfc3339IsNoAgeAndStays", "yesterday", false, false},
        {"EmptyIsNoAgeAndStays", "", true, false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(record_expired(row.started_at, row.done, now), row.expired) << row.name;
    }
}

// Call it last for a path: creating a file inside a folder renews the folder's modification time
// and would undo the age.
void set_age(const fs::path& path, fs::file_time_type::duration age) {
    fs::last_write_time(path, NOW - age);
}

// The "tmp" sweep of the data folder.

TEST(DataFolderTmpSweep, DeletesOnlyTmpFilesDirectlyInTheFolderHoweverNew) {
    TempDir data;
    write_bytes(data / "settings.json.tmp", "x");
    write_bytes(data / "update-state.json.tmp", "x");
    // This name and "x.TMP" must both survive: the first has no extension at all, and the match on
    // "tmp" is case-sensitive.
    write_bytes(data / ".tmp", "x");
    write_bytes(data / "x.TMP", "x");
    write_bytes(data / "settings.json", "{}");
    // A folder is kept even with a matching name, and the file under "pipeline" shows that the
    // sweep does not descend into subfolders.
    fs::create_directories(data / "folder.tmp");
    fs::create_directories(data / "pipeline");
    write_bytes(data / "pipeline" / "r.json.tmp", "x");

    // Takes no present time, so age plays no part: the files written just above are deleted at
    // once.
    sweep_data_dir_tmp_files(data.path());

    EXPECT_FALSE(fs::exists(data / "settings.json.tmp"));
    EXPECT_FALSE(fs::exists(data / "update-state.json.tmp"));
    for (const char* kept :
         {".tmp", "x.TMP", "settings.json", "folder.tmp", "pipeline/r.json.tmp"}) {
        EXPECT_TRUE(fs::exists(data / kept)) << kept;
    }
}

TEST(DataFolderTmpSweep, MissingFolderIsSilent) {
    TempDir dir;
    CaptureStderr();
    // A folder that does not exist is nothing to clean, not an error worth a log line.
    sweep_data_dir_tmp_files(dir / "missing");
    EXPECT_EQ(GetCapturedStderr(), "");
}

// The session folders under "recordings".

// A session folder and, when it has one, the journal record of its take.
struct OldFolder {
    std::string name;  // a session id, or any folder name
    // With nullopt no journal record is saved, and session.json names no recording.
    std::optional<PipelineStage> record_stage;
    bool description = true;
    // When false, session.json is present but holds broken JSON.
    bool readable = true;
    bool audio = true;
    // About 10.4 days, past the seven-day limit, so a folder is old unless its case says
    // otherwise.
    fs::file_time_type::duration age = 900'000s;
    bool kept = true;
};

// Builds the folder so that session.json and the journal record point at each other: the
// description carries the recording id and the record carries the folder name as session id. The
// number keeps the ids apart; 3 becomes a last group of 000000000003.
void lay_out_old_folder(const fs::path& data_dir, const OldFolder& folder, std::size_t number) {
    const fs::path path = data_dir / "recordings" / folder.name;
    fs::create_directories(path);
    const std::string recording_id = fmt::format("7a4e0000-0000-4000-8000-{:012}", number);
    if (folder.description) {
        // In the format string doubled braces stand for single ones, and the recording id gets its
        // quotes from the argument, so that a missing one comes out as a bare null.
        write_bytes(path / "session.json",
                    folder.readable
                        ? fmt::format(R"({{"sessionId":"{}","source":"overlay","mimeType":"a",)"
                                      R"("startedAt":"2026-07-01T08:00:00+00:00","noteId":null,)"
                                      R"("recordingId":{}}})",
                                      folder.name,
                                      folder.record_stage ? "\"" + recording_id + "\"" : "null")
                        : "{");
    }
    if (folder.audio) {
        // The audio consists of one journal line and the segment file it describes; a case without
        // audio gets neither.
        write_bytes(path / "journal.jsonl", R"({"index":0,"bytes":4,"durationMs":1000,"text":null})"
                                            "\n");
        write_bytes(path / "000000.seg", "RIFF");
    }
    if (folder.record_stage) {
        PipelineRecord record;
        record.recording_id = recording_id;
        record.started_at = "2026-07-01T08:00:00+00:00";
        record.source = "overlay";
        record.stage = *folder.record_stage;
        record.session_id = folder.name;
        // The guard needs a name: an unnamed one would be destroyed at the end of this statement
        // and the save would run without the lock.
        const auto guard = take_pipeline_lock();
        ASSERT_TRUE(save_pipeline_record(data_dir, record, JOURNAL_NOW).has_value());
    }
    // Last on purpose, because the files written above have just renewed the folder's time.
    set_age(path, folder.age);
}

// Age alone never makes a take expendable: an old folder goes only when its take was delivered
// (or held no audio at all); one that still holds words not delivered, or cannot be read, stays.
TEST(StaleSessions, OldFoldersGoOnlyOnceTheirTakeIsDoneWith) {
    // Nine folders, three fates. Three go: the delivered one and the two without audio. Four are
    // old but stay, and are counted in the log: a failed take, one without a record, one with a
    // broken description and one with none. The last two are not old, one being exactly at the
    // limit and one in the future, so they stay without being counted, although their takes are
    // done.
    TempDir data;
    const std::vector<OldFolder> folders{
        {.name = "0a000000-0000-4000-8000-000000000001",
         .record_stage = PipelineStage::Done,
         .kept = false},
        {.name = "0a000000-0000-4000-8000-000000000002", .audio = false, .kept = false},
        {.name = "0a000000-0000-4000-8000-000000000003", .record_stage = PipelineStage::Failed},
        {.name = "0a000000-0000-4000-8000-000000000004"},  // no record: nothing says delivered
        {.name = "0a000000-0000-4000-8000-000000000005", .readable = false},
        {.name = "0a000000-0000-4000-8000-000000000006", .description = false},
        {.name = "no-session-of-ours", .description = false, .audio = false, .kept = false},
        {.name = "0a000000-0000-4000-8000-000000000008",
         .record_stage = PipelineStage::Done,
         .age = 604'800s},
        {.name = "0a000000-0000-4000-8000-000000000009",
         .record_stage = PipelineStage::Done,
         .age = -3600s},
    };
    for (std::size_t number = 0; number < folders.size(); ++number)
        lay_out_old_folder(data.path(), folders[number], number);
    // A plain file among the session folders, old enough to go if age were the only test. It must
    // be neither deleted nor counted.
    write_bytes(data / "recordings" / "old-file", "not a session");
    set_age(data / "recordings" / "old-file", 900'000s);

    CaptureStderr();
    EXPECT_EQ(gc_stale_sessions(data.path(), NOW), 3U);
    EXPECT_EQ(GetCapturedStderr(),
              "[segments] garbage-collected 3 stale session(s)\n"
              "[segments] kept 4 session(s) older than seven days: their words are not "
              "delivered yet\n");
    for (const OldFolder& folder : folders)
        EXPECT_EQ(fs::exists(data / "recordings" / folder.name), folder.kept) << folder.name;
    EXPECT_TRUE(fs::exists(data / "recordings" / "old-file"));
}

TEST(StaleSessions, LinkToAnOldFolderIsNotASessionAndItsTargetStays) {
    TempDir data;
    fs::create_directories(data / "recordings");
    fs::create_directories(data / "elsewhere");
    write_bytes(data / "elsewhere" / "keep", "x");
    // The target is made old so that a check which followed the link would find an expired folder.
    // The link must be recognised as one before any age is considered.
    set_age(data / "elsewhere", 900'000s);
    fs::create_directory_symlink(data / "elsewhere", data / "recordings" / "link");

    EXPECT_EQ(gc_stale_sessions(data.path(), NOW), 0U);
    EXPECT_TRUE(fs::exists(data / "elsewhere" / "keep"));
}

TEST(StaleSessions, NothingDeletedLogsNothing) {
    TempDir data;
    CaptureStderr();
    EXPECT_EQ(gc_stale_sessions(data.path(), NOW), 0U);  // no "recordings" at all
    // Made just now, so it is not old. It is empty and would be removed if it were, so its age
    // alone keeps it here.
    fs::create_directories(data / "recordings" / "fresh");
    EXPECT_EQ(gc_stale_sessions(data.path(), NOW), 0U);
    EXPECT_EQ(GetCapturedStderr(), "");
}

// A "recordings" that exists but is no folder cannot be listed. Unlike a missing one, that is
// logged, and the count returned is still 0.
TEST(StaleSessions, RecordingsThatCannotBeListedAreLogged) {
    TempDir data;
    write_bytes(data / "recordings", "a file where the folder belongs");
    CaptureStderr();
    EXPECT_EQ(gc_stale_sessions(data.path(), NOW), 0U);
    EXPECT_EQ(GetCapturedStderr(),
              "[segments] gc failed: IO error: Not a directory (os error 20)\n");
}

// The temporary files of the journal.

TEST(PipelineTmpFiles, OnlyTmpFilesOlderThanAMinuteGo) {
    TempDir data;
    const fs::path pipeline = data / "pipeline";
    fs::create_directories(pipeline);
    // Only "old.tmp" meets both conditions. "young.tmp" is cut to 60 s and does not exceed the
    // minute, "future.tmp" has no positive age, and the three very old files fail on the name
    // alone.
    const std::vector<std::pair<std::string, fs::file_time_type::duration>> files{
        {"young.tmp", 60'900ms}, {"old.tmp", 61s},        {"future.tmp", -120s},
        {"r1.json", 900'000s},   {"UPPER.TMP", 900'000s}, {".tmp", 900'000s}};
    for (const auto& [name, age] : files) {
        write_bytes(pipeline / name, "x");
        set_age(pipeline / name, age);
    }
    // An old folder with a matching name, to show that this sweep removes files only.
    fs::create_directories(pipeline / "dir.tmp");
    set_age(pipeline / "dir.tmp", 900'000s);

    CaptureStderr();
    prune_pipeline_tmp_files(data.path(), NOW);
    EXPECT_EQ(GetCapturedStderr(), "");

    EXPECT_FALSE(fs::exists(pipeline / "old.tmp"));
    for (const char* kept :
         {"young.tmp", "future.tmp", "r1.json", "UPPER.TMP", ".tmp", "dir.tmp"}) {
        EXPECT_TRUE(fs::exists(pipeline / kept)) << kept;
    }
}

TEST(PipelineTmpFiles, MissingPipelineIsSilent) {
    TempDir data;
    CaptureStderr();
    // Without a "pipeline" folder there is nothing to list, and that must not be logged as a
    // failure.
    prune_pipeline_tmp_files(data.path(), NOW);
    EXPECT_EQ(GetCapturedStderr(), "");
}

// The expired records of the journal.

struct JournalRecordCase {
    std::string id;
    PipelineStage stage;
    std::string started_at;
    // Whether audio is stored for the record. It is what keeps an old failed record and makes one
    // count as outstanding.
    bool parked_audio;
    bool kept;
};

// Saves the record as the journal writes it: every save stamps updatedAt with the present, so
// that only startedAt can make a record old.
void save_journal_record(const fs::path& data_dir, const JournalRecordCase& row) {
    PipelineRecord record;
    record.recording_id = row.id;
    record.started_at = row.started_at;
    record.source = "button";
    record.stage = row.stage;
    if (row.parked_audio) {
        // The audio is parked before the record is saved, because the record has to carry the file
        // name that parking returns.
        const auto parked = park_audio(data_dir, row.id, "UklGRg==");
        ASSERT_TRUE(parked.has_value());
        record.audio_file = *parked;
    }
    const auto guard = take_pipeline_lock();
    ASSERT_TRUE(save_pipeline_record(data_dir, record, JOURNAL_NOW).has_value());
}

// Two records go: the done one past a day and the failed one past seven days that holds nothing.
// The three outstanding ones are the records with parked audio. The remaining three stay because
// they have not expired, but they hold no material and are not counted.
TEST(PipelineJournalPrune, ExpiredRecordsGoWithTheirAudioAndTheOutstandingOnesAreCounted) {
    TempDir data;
    const std::vector<JournalRecordCase> cases{
        {"done-one-day", PipelineStage::Done, "2026-07-21T12:00:00+00:00", false, true},
        {"done-one-day-and-a-second", PipelineStage::Done, "2026-07-21T11:59:59+00:00", false,
         false},
        {"failed-one-day-and-a-second", PipelineStage::Failed, "2026-07-21T11:59:59+00:00", true,
         true},
        {"failed-seven-days", PipelineStage::Failed, "2026-07-15T12:00:00+00:00", false, true},
        // Old, but its audio is still the take's only copy.
        {"failed-seven-days-and-a-second", PipelineStage::Failed, "2026-07-15T11:59:59+00:00", true,
         true},
        {"failed-seven-days-and-a-second-with-nothing", PipelineStage::Failed,
         "2026-07-15T11:59:59+00:00", false, false},
        {"transcribing-in-the-future", PipelineStage::Transcribing, "2027-01-01T00:00:00+00:00",
         false, true},
        {"start-not-rfc3339", PipelineStage::Recorded, "yesterday", true, true},
    };
    for (const auto& row : cases) {
        save_journal_record(data.path(), row);
    }
    // A file that holds no readable record is not the prune's to judge.
    write_bytes(pipeline_dir(data.path()) / "garbled.json", "{\"recordingId\": ");

    // Begins after the layout, so the exact comparison covers the prune alone. The record with an
    // unreadable start time gets a line of its own ahead of the totals.
    CaptureStderr();
    const JournalPruneCounts counts = prune_pipeline_journal(data.path(), NOW, JOURNAL_NOW);
    EXPECT_EQ(GetCapturedStderr(),
              "[recovery] kept record start-not-rfc3339: its start time cannot be read\n"
              "[recovery] pruned 2 expired record(s), 3 recording(s) still outstanding\n");

    EXPECT_EQ(counts, (JournalPruneCounts{.pruned = 2, .outstanding = 3}));
    for (const auto& row : cases) {
        // Record and parked audio are looked up by the same id, and audio must still be there
        // wherever its record was kept.
        EXPECT_EQ(fs::exists(*pipeline_record_path(data.path(), row.id)), row.kept) << row.id;
        if (row.parked_audio) {
            EXPECT_EQ(fs::exists(*parked_audio_path(data.path(), row.id)), row.kept) << row.id;
        }
    }
    // Compares the bytes and not just the existence: the unreadable file must not be rewritten
    // either.
    EXPECT_EQ(test::read_bytes(pipeline_dir(data.path()) / "garbled.json"), "{\"recordingId\": ");
}

// An old record whose session is still on disk, or which holds a transcript, names words that
// were never delivered: it stays. One whose session is gone has nothing left and goes.
TEST(PipelineJournalPrune, OldRecordOfASessionOnDiskOrOfATranscriptStays) {
    TempDir data;
    // Three weeks before JOURNAL_NOW, well past seven days, so age speaks against all three
    // records and only their material can save them.
    const std::string old_start = "2026-07-01T08:00:00+00:00";
    // Each entry makes one change to an otherwise identical failed record, so a different outcome
    // can come only from that change.
    const std::vector<std::pair<std::string, std::function<void(PipelineRecord&)>>> records{
        {"session-on-disk", [](PipelineRecord& r) { r.session_id = "5e551000-0000-4000-8000-1"; }},
        {"session-gone", [](PipelineRecord& r) { r.session_id = "5e551000-0000-4000-8000-2"; }},
        {"transcript", [](PipelineRecord& r) { r.pending_text = "Words not pasted yet."; }},
    };
    // Only the first session gets a folder. It is empty, so its mere presence is enough to keep
    // the record.
    fs::create_directories(data / "recordings" / "5e551000-0000-4000-8000-1");
    for (const auto& [id, change] : records) {
        PipelineRecord record;
        record.recording_id = id;
        record.started_at = old_start;
        record.source = "overlay";
        record.stage = PipelineStage::Failed;
        change(record);
        const auto guard = take_pipeline_lock();
        ASSERT_TRUE(save_pipeline_record(data.path(), record, JOURNAL_NOW).has_value());
    }
    // "session-gone" is the one pruned. The two that stay count as outstanding, so a session on
    // disk and a pending transcript weigh as much as parked audio.
    EXPECT_EQ(prune_pipeline_journal(data.path(), NOW, JOURNAL_NOW),
              (JournalPruneCounts{.pruned = 1, .outstanding = 2}));
    EXPECT_TRUE(fs::exists(*pipeline_record_path(data.path(), "session-on-disk")));
    EXPECT_FALSE(fs::exists(*pipeline_record_path(data.path(), "session-gone")));
    EXPECT_TRUE(fs::exists(*pipeline_record_path(data.path(), "transcript")));
}

// The record is one hour old and far from expiring, yet it is counted: outstanding depends on the
// material held and not on age. One non-zero count is enough for the summary line, which then
// reports 0 pruned.
TEST(PipelineJournalPrune, OneOutstandingRecordAndNothingPrunedIsStillLogged) {
    TempDir data;
    save_journal_record(data.path(), {"failed-with-audio", PipelineStage::Failed,
                                      "2026-07-22T11:00:00+00:00", true, true});
    CaptureStderr();
    EXPECT_EQ(prune_pipeline_journal(data.path(), NOW, JOURNAL_NOW),
              (JournalPruneCounts{.pruned = 0, .outstanding = 1}));
    EXPECT_EQ(GetCapturedStderr(),
              "[recovery] pruned 0 expired record(s), 1 recording(s) still outstanding\n");
}

// Covers both ways to reach zero: no journal folder at all, then two fresh records without
// material. Such records are kept but are neither pruned nor outstanding, so no summary is
// written.
TEST(PipelineJournalPrune, NothingPrunedAndNothingOutstandingLogsNothing) {
    TempDir data;
    CaptureStderr();
    EXPECT_EQ(prune_pipeline_journal(data.path(), NOW, JOURNAL_NOW), JournalPruneCounts{});
    save_journal_record(
        data.path(), {"done-fresh", PipelineStage::Done, "2026-07-22T11:00:00+00:00", false, true});
    save_journal_record(data.path(), {"failed-without-material", PipelineStage::Failed,
                                      "2026-07-22T11:00:00+00:00", false, true});
    EXPECT_EQ(prune_pipeline_journal(data.path(), NOW, JOURNAL_NOW), JournalPruneCounts{});
    EXPECT_EQ(GetCapturedStderr(), "");
}

// The journal prune also sweeps the temporary files, so callers need no separate call. This is
// where its NOW argument matters: the file's 61 s are measured against it, not against
// JOURNAL_NOW. Only the text after the last full stop counts, so the numbers inside the name do
// not matter.
TEST(PipelineJournalPrune, OldTemporaryFilesOfTheJournalGoToo) {
    TempDir data;
    fs::create_directories(data / "pipeline");
    write_bytes(data / "pipeline" / "r.json.4312.7.tmp", "x");
    set_age(data / "pipeline" / "r.json.4312.7.tmp", 61s);
    prune_pipeline_journal(data.path(), NOW, JOURNAL_NOW);
    EXPECT_FALSE(fs::exists(data / "pipeline" / "r.json.4312.7.tmp"));
}

}  // namespace
}  // namespace quillan
