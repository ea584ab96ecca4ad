#include "lib/background.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/pipeline_store.hpp"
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

struct ExtensionCase {
    std::string name;
    std::optional<std::string> extension;
};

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
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, row.extension) << row.name;
    }
}

struct AgeCase {
    std::string name;
    fs::file_time_type::duration age;  // negative: in the future
    std::chrono::seconds limit;
    bool old;
};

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
        EXPECT_EQ(older_than(NOW - row.age, NOW, row.limit), row.old) << row.name;
    }
}

struct RecordCase {
    std::string name;
    std::string started_at;
    bool done;
    bool expired;
};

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
        {"NotRfc3339GoesAtOnce", "yesterday", false, true},
        {"EmptyGoesAtOnce", "", true, true},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(record_expired(row.started_at, row.done, now), row.expired) << row.name;
    }
}

void set_age(const fs::path& path, fs::file_time_type::duration age) {
    fs::last_write_time(path, NOW - age);
}

// The "tmp" sweep of the data folder.

TEST(DataFolderTmpSweep, DeletesOnlyTmpFilesDirectlyInTheFolderHoweverNew) {
    TempDir data;
    write_bytes(data / "settings.json.tmp", "x");
    write_bytes(data / "update-state.json.tmp", "x");
    write_bytes(data / ".tmp", "x");
    write_bytes(data / "x.TMP", "x");
    write_bytes(data / "settings.json", "{}");
    fs::create_directories(data / "folder.tmp");
    fs::create_directories(data / "pipeline");
    write_bytes(data / "pipeline" / "r.json.tmp", "x");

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
    sweep_data_dir_tmp_files(dir / "missing");
    EXPECT_EQ(GetCapturedStderr(), "");
}

// The session folders under "recordings".

TEST(StaleSessions, FoldersOlderThanSevenDaysGoWhateverTheyHold) {
    TempDir data;
    const fs::path recordings = data / "recordings";
    for (const char* name : {"exact", "older", "future", "fresh"}) {
        fs::create_directories(recordings / name);
        write_bytes(recordings / name / "segment-0001.wav", "RIFF");
    }
    write_bytes(recordings / "old-file", "not a session");
    set_age(recordings / "exact", 604'800s);
    set_age(recordings / "older", 604'801s);
    set_age(recordings / "future", -3600s);
    set_age(recordings / "fresh", 10s);
    set_age(recordings / "old-file", 900'000s);

    CaptureStderr();
    EXPECT_EQ(gc_stale_sessions(data.path(), NOW), 1U);
    EXPECT_EQ(GetCapturedStderr(), "[segments] garbage-collected 1 stale session(s)\n");

    EXPECT_FALSE(fs::exists(recordings / "older"));
    for (const char* kept : {"exact", "future", "fresh", "old-file"}) {
        EXPECT_TRUE(fs::exists(recordings / kept)) << kept;
    }
}

TEST(StaleSessions, LinkToAnOldFolderIsNotASessionAndItsTargetStays) {
    TempDir data;
    fs::create_directories(data / "recordings");
    fs::create_directories(data / "elsewhere");
    write_bytes(data / "elsewhere" / "keep", "x");
    set_age(data / "elsewhere", 900'000s);
    fs::create_directory_symlink(data / "elsewhere", data / "recordings" / "link");

    EXPECT_EQ(gc_stale_sessions(data.path(), NOW), 0U);
    EXPECT_TRUE(fs::exists(data / "elsewhere" / "keep"));
}

TEST(StaleSessions, NothingDeletedLogsNothing) {
    TempDir data;
    CaptureStderr();
    EXPECT_EQ(gc_stale_sessions(data.path(), NOW), 0U);  // no "recordings" at all
    fs::create_directories(data / "recordings" / "fresh");
    EXPECT_EQ(gc_stale_sessions(data.path(), NOW), 0U);
    EXPECT_EQ(GetCapturedStderr(), "");
}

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
    const std::vector<std::pair<std::string, fs::file_time_type::duration>> files{
        {"young.tmp", 60'900ms}, {"old.tmp", 61s},        {"future.tmp", -120s},
        {"r1.json", 900'000s},   {"UPPER.TMP", 900'000s}, {".tmp", 900'000s}};
    for (const auto& [name, age] : files) {
        write_bytes(pipeline / name, "x");
        set_age(pipeline / name, age);
    }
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
    prune_pipeline_tmp_files(data.path(), NOW);
    EXPECT_EQ(GetCapturedStderr(), "");
}

// The expired records of the journal.

const UtcTime JOURNAL_NOW = *parse_rfc3339("2026-07-22T12:00:00Z");

struct JournalRecordCase {
    std::string id;
    PipelineStage stage;
    std::string started_at;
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
        const auto parked = park_audio(data_dir, row.id, "UklGRg==");
        ASSERT_TRUE(parked.has_value());
        record.audio_file = *parked;
    }
    const auto guard = take_pipeline_lock();
    ASSERT_TRUE(save_pipeline_record(data_dir, record, JOURNAL_NOW).has_value());
}

TEST(PipelineJournalPrune, ExpiredRecordsGoWithTheirAudioAndTheOutstandingOnesAreCounted) {
    TempDir data;
    const std::vector<JournalRecordCase> cases{
        {"done-one-day", PipelineStage::Done, "2026-07-21T12:00:00+00:00", false, true},
        {"done-one-day-and-a-second", PipelineStage::Done, "2026-07-21T11:59:59+00:00", false,
         false},
        {"failed-one-day-and-a-second", PipelineStage::Failed, "2026-07-21T11:59:59+00:00", true,
         true},
        {"failed-seven-days", PipelineStage::Failed, "2026-07-15T12:00:00+00:00", false, true},
        {"failed-seven-days-and-a-second", PipelineStage::Failed, "2026-07-15T11:59:59+00:00", true,
         false},
        {"transcribing-in-the-future", PipelineStage::Transcribing, "2027-01-01T00:00:00+00:00",
         false, true},
        {"start-not-rfc3339", PipelineStage::Recorded, "yesterday", true, false},
    };
    for (const auto& row : cases) {
        save_journal_record(data.path(), row);
    }
    // A file that holds no readable record is not the prune's to judge.
    write_bytes(pipeline_dir(data.path()) / "garbled.json", "{\"recordingId\": ");

    CaptureStderr();
    const JournalPruneCounts counts = prune_pipeline_journal(data.path(), NOW, JOURNAL_NOW);
    EXPECT_EQ(GetCapturedStderr(),
              "[recovery] pruned 3 expired record(s), 1 recording(s) still outstanding\n");

    EXPECT_EQ(counts, (JournalPruneCounts{.pruned = 3, .outstanding = 1}));
    for (const auto& row : cases) {
        EXPECT_EQ(fs::exists(*pipeline_record_path(data.path(), row.id)), row.kept) << row.id;
        if (row.parked_audio) {
            EXPECT_EQ(fs::exists(*parked_audio_path(data.path(), row.id)), row.kept) << row.id;
        }
    }
    EXPECT_EQ(test::read_bytes(pipeline_dir(data.path()) / "garbled.json"), "{\"recordingId\": ");
}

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
