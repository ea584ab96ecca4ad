/*
 * Exercises the on-disk journal of recordings: one JSON file per recording id in a pipeline
 * folder, with parked audio beside it under the same id. Tests put files there either through the
 * store's own calls or as raw bytes, then check the result as exact bytes, as a loaded record or
 * as a listing. Pure rules (timestamps, ids, record parsing, recoverable material) run from
 * parameter tables. Direct calls to save_pipeline_record and load_pipeline_record are made while
 * holding the guard from take_pipeline_lock; the read, list, update, remove and audio calls are
 * made without it.
 */
#include "records/pipeline_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <date/date.h>

#include "base/strict_json.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Holds just hexadecimal digits and hyphens and is 36 characters long, so it passes the id rule
// unchanged and can serve directly as a file name stem.
const std::string UUID = "2b0e7c1a-5f3d-4c2e-9a1b-7d6e5f4c3b2a";

// Builds a fixed UTC instant from a calendar day, a time of day and an optional sub-second part.
// Keeping nanoseconds as a separate argument lets a test pick the number of fraction digits it
// expects.
UtcTime at(int year, unsigned month, unsigned day, std::chrono::seconds of_day,
           std::chrono::nanoseconds after = 0ns) {
    // The date library turns the calendar day into a count of days since 1970-01-01. Only that
    // number is carried over into std::chrono::days, from which UtcTime is built.
    const date::sys_days midnight{date::year{year} / date::month{month} / date::day{day}};
    return UtcTime{std::chrono::days(midnight.time_since_epoch().count())} + of_day + after;
}

// Sets just the text fields a record needs and leaves the rest at the defaults of PipelineRecord,
// which the null-value test below pins down. The updated_at given here differs from the time
// save() stamps, so a comparison after saving has to replace it first.
PipelineRecord minimal_record(std::string id, std::string started_at) {
    PipelineRecord record;
    record.recording_id = std::move(id);
    record.started_at = std::move(started_at);
    record.source = "button";
    record.updated_at = "2026-03-02T08:15:04+00:00";
    return record;
}

// Gives each field of the file form a value, so a field lost or swapped on the way to disk and
// back breaks the equality check.
PipelineRecord full_record() {
    PipelineRecord record = minimal_record(UUID, "2026-03-02T08:15:04.512034700+00:00");
    record.duration_ms = 18'250;
    record.source = "push-to-talk";
    record.stage = PipelineStage::Failed;
    record.attempts = 3;
    record.last_fault = "rate_limited";
    record.model_used = "gemini-3.5-flash-lite";
    record.note_id = "note-7";
    record.session_id = "sess-1";
    record.audio_file = UUID + ".audio";
    record.mime_type = "audio/webm;codecs=opus";
    // Mixes a two-byte UTF-8 letter, quotes and a newline: the file must hold the letter raw, but
    // the quotes and newline as JSON escapes.
    record.pending_text = "caf\xC3\xA9 \"quoted\"\nline two";
    record.reported_outcome = "failed:rate_limited";
    record.outcome = "failed:rate_limited";
    return record;
}

// Tells whether two names refer to the same file. EXPECT is used because the ASSERT macros return
// without a value and so work only in void functions.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// Reduces a listing to its ids in the same order, so one comparison checks both membership and
// sorting.
std::vector<std::string> ids_of(const std::vector<PipelineRecord>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) {
        ids.push_back(record.recording_id);
    }
    return ids;
}

// GoogleTest builds a new fixture object for each test, so no journal is shared between tests. The
// pipeline folder does not exist at the start: a test either saves first or creates the folder
// itself before writing raw files.
class PipelineStore : public ::testing::Test {
  protected:
    fs::path journal() const { return pipeline_dir(data_.path()); }
    fs::path record_file(const std::string& id) const { return journal() / (id + ".json"); }

    // Takes the lock itself and releases it on return, so call it before taking a guard in the
    // test. A failed ASSERT in here leaves only this helper; the calling test is marked failed but
    // runs on.
    void save(const PipelineRecord& record) {
        const auto guard = take_pipeline_lock();
        // The fixed time makes the stamp predictable: a record saved this way carries updatedAt
        // 2026-03-02T09:00:00+00:00.
        ASSERT_TRUE(save_pipeline_record(data_.path(), record, at(2026, 3, 2, 9h)).has_value());
    }

    TempDir data_;
};

// ---- file form and round trip ----

TEST_F(PipelineStore, FullRecordIsWrittenInTheExactFileFormAndReadsBackEqual) {
    const PipelineRecord record = full_record();
    const UtcTime saved_at = at(2026, 3, 2, 8h + 15min + 9s, 250ms);
    {
        // The inner block ends the guard before read_pipeline_record is called further down, since
        // that call is made without the lock held.
        const auto guard = take_pipeline_lock();
        ASSERT_TRUE(save_pipeline_record(data_.path(), record, saved_at).has_value());
    }
    // Inside the raw literal, backslash sequences are the literal characters of the file. The form
    // is fixed down to key order, two-space indent and no newline after the closing brace.
    const std::string expected = R"({
  "recordingId": "2b0e7c1a-5f3d-4c2e-9a1b-7d6e5f4c3b2a",
  "startedAt": "2026-03-02T08:15:04.512034700+00:00",
  "durationMs": 18250,
  "source": "push-to-talk",
  "stage": "failed",
  "attempts": 3,
  "lastFault": "rate_limited",
  "modelUsed": "gemini-3.5-flash-lite",
  "noteId": "note-7",
  "sessionId": "sess-1",
  "audioFile": "2b0e7c1a-5f3d-4c2e-9a1b-7d6e5f4c3b2a.audio",
  "mimeType": "audio/webm;codecs=opus",
  "pendingText": "café \"quoted\"\nline two",
  "reportedOutcome": "failed:rate_limited",
  "outcome": "failed:rate_limited",
  "updatedAt": "2026-03-02T08:15:09.250+00:00"
})";
    // Comparing bytes catches changes in key order, spacing or escaping that a comparison of
    // parsed records would let through.
    EXPECT_EQ(read_bytes(record_file(UUID)), expected);

    // The save writes its own time into updatedAt, so the expected record is the input with that
    // one field replaced: 8h 15min 9s plus 250ms gives 08:15:09.250.
    PipelineRecord stamped = record;
    stamped.updated_at = "2026-03-02T08:15:09.250+00:00";
    EXPECT_EQ(read_pipeline_record(data_.path(), UUID), stamped);
}

TEST_F(PipelineStore, AbsentValuesAreWrittenAsNullAndReadBackAbsent) {
    const PipelineRecord record = minimal_record("abc", "2026-03-02T08:15:04+00:00");
    save(record);
    // Absent optionals keep their keys with null instead of being left out. Stage "recorded" and
    // zero attempts come from the defaults, as minimal_record sets neither.
    const std::string expected = R"({
  "recordingId": "abc",
  "startedAt": "2026-03-02T08:15:04+00:00",
  "durationMs": null,
  "source": "button",
  "stage": "recorded",
  "attempts": 0,
  "lastFault": null,
  "modelUsed": null,
  "noteId": null,
  "sessionId": null,
  "audioFile": null,
  "mimeType": null,
  "pendingText": null,
  "reportedOutcome": null,
  "outcome": null,
  "updatedAt": "2026-03-02T09:00:00+00:00"
})";
    EXPECT_EQ(read_bytes(record_file("abc")), expected);
    PipelineRecord stamped = record;
    stamped.updated_at = "2026-03-02T09:00:00+00:00";
    EXPECT_EQ(read_pipeline_record(data_.path(), "abc"), stamped);
}

// The record is passed in twice unchanged. The file's stamp must follow the time argument, while
// the caller's copy keeps the 08:15:04 it began with.
TEST_F(PipelineStore, EachSaveStampsItsOwnTimeAndLeavesTheCallersRecordAlone) {
    const PipelineRecord record = minimal_record("abc", "2026-03-02T08:15:04+00:00");
    const auto guard = take_pipeline_lock();
    ASSERT_TRUE(save_pipeline_record(data_.path(), record, at(2026, 3, 2, 10h)).has_value());
    EXPECT_EQ(load_pipeline_record(record_file("abc"))->updated_at, "2026-03-02T10:00:00+00:00");
    // One microsecond past the hour needs six fraction digits, which gives 11:00:00.000001.
    ASSERT_TRUE(save_pipeline_record(data_.path(), record, at(2026, 3, 2, 11h, 1us)).has_value());
    EXPECT_EQ(load_pipeline_record(record_file("abc"))->updated_at,
              "2026-03-02T11:00:00.000001+00:00");
    EXPECT_EQ(record.updated_at, "2026-03-02T08:15:04+00:00");
}

TEST_F(PipelineStore, SaveReplacesTheFileThroughARenameNotInPlace) {
    save(minimal_record("abc", "2026-03-02T08:15:04+00:00"));
    const std::string before = read_bytes(record_file("abc"));
    // A second name for the old file: an in-place write would change it too.
    fs::create_hard_link(record_file("abc"), data_ / "witness");

    PipelineRecord changed = minimal_record("abc", "2026-03-02T08:15:04+00:00");
    changed.stage = PipelineStage::Transcribing;
    save(changed);

    // The old bytes survive under the second name, so the save made a new file and moved it over
    // the old name.
    EXPECT_EQ(read_bytes(data_ / "witness"), before);
    // Differing inode numbers confirm the same thing even if the two contents were equal.
    EXPECT_NE(inode_of(record_file("abc")), inode_of(data_ / "witness"));
    EXPECT_EQ(read_pipeline_record(data_.path(), "abc")->stage, PipelineStage::Transcribing);
    // Counts the entries in the journal folder. One entry means no temporary file was left behind;
    // the witness does not count because it lives one level up.
    EXPECT_EQ(std::distance(fs::directory_iterator(journal()), fs::directory_iterator()), 1);
}

// Joined to the journal path unchecked, this id would name escape.json in the data folder, which
// is why that path is looked at too.
TEST_F(PipelineStore, SaveRefusesARecordWhoseIdIsNotValidAndWritesNothing) {
    const auto guard = take_pipeline_lock();
    const auto saved =
        save_pipeline_record(data_.path(), minimal_record("../escape", "2026-03-02T08:15:04Z"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Other);
    EXPECT_FALSE(fs::exists(data_ / "escape.json"));
    // Not even the folder may appear, so the id has to be checked before anything is created.
    EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(PipelineStore, SaveReportsIoWhenTheJournalFolderCannotBeMade) {
    // A regular file holding the folder's name makes creating the folder fail whatever the user's
    // rights, so the test does not depend on permission bits.
    write_bytes(data_ / "pipeline", "a file where the folder should be");
    const auto guard = take_pipeline_lock();
    const auto saved =
        save_pipeline_record(data_.path(), minimal_record("abc", "2026-03-02T08:15:04Z"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Io);
}

TEST_F(PipelineStore, SaveReportsJsonForTextThatIsNotUtf8AndKeepsTheOldFile) {
    save(minimal_record("abc", "2026-03-02T08:15:04+00:00"));
    const std::string before = read_bytes(record_file("abc"));
    PipelineRecord broken = minimal_record("abc", "2026-03-02T08:15:04+00:00");
    // The byte 0xFF can never occur in valid UTF-8, so turning the record into JSON must fail, and
    // it must do so before the existing file is replaced.
    broken.pending_text = std::string("bad \xFF byte");
    const auto guard = take_pipeline_lock();
    const auto saved = save_pipeline_record(data_.path(), broken);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Json);
    EXPECT_EQ(read_bytes(record_file("abc")), before);
}

// ---- timestamps ----

struct StampCase {
    // Doubles as the test name suffix through the lambda at the end of each table, so it must be
    // unique within its table and use only letters, digits and underscores.
    std::string name;
    UtcTime time;
    std::string text;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the type. Failure output then shows the case name instead of a dump of the object.
void PrintTo(const StampCase& c, std::ostream* out) {
    *out << c.name;
}

class JournalStamp : public ::testing::TestWithParam<StampCase> {};

// The fraction grows in groups of three digits: none, three, six or nine, whichever is the
// shortest that loses nothing.
TEST_P(JournalStamp, EndsInUtcOffsetWithAsFewFractionDigitsAsNeeded) {
    EXPECT_EQ(format_rfc3339(GetParam().time), GetParam().text);
}

// 500ms is written as .500 and not .5, while 1ns needs the full .000000001. The year-end case also
// shows that a sub-second part does not push 23:59:59 into the next day.
INSTANTIATE_TEST_SUITE_P(
    Fractions, JournalStamp,
    ::testing::Values(StampCase{"whole_second", at(2026, 3, 2, 8h + 15min + 4s),
                                "2026-03-02T08:15:04+00:00"},
                      StampCase{"milliseconds", at(2026, 3, 2, 8h + 15min + 4s, 500ms),
                                "2026-03-02T08:15:04.500+00:00"},
                      StampCase{"microseconds", at(2026, 3, 2, 8h + 15min + 4s, 512034us),
                                "2026-03-02T08:15:04.512034+00:00"},
                      StampCase{"nanoseconds", at(2026, 3, 2, 8h + 15min + 4s, 512034700ns),
                                "2026-03-02T08:15:04.512034700+00:00"},
                      StampCase{"year_end", at(1999, 12, 31, 23h + 59min + 59s, 1ns),
                                "1999-12-31T23:59:59.000000001+00:00"}),
    [](const auto& info) { return info.param.name; });

// ---- the recording-id rule ----

struct IdCase {
    std::string name;
    std::string id;
    bool valid;
    // What remains of id once disallowed characters are dropped and the rest is cut to 64
    // characters.
    std::string sanitised;
};

void PrintTo(const IdCase& c, std::ostream* out) {
    *out << c.name;
}

class RecordingId : public ::testing::TestWithParam<IdCase> {};

// An id is valid when sanitising changes nothing and something is left. The empty id is the one
// case that equals its sanitised form and is still invalid.
TEST_P(RecordingId, ValidOnlyWhenEqualToItsSanitisedForm) {
    const IdCase& c = GetParam();
    EXPECT_EQ(sanitize_recording_id(c.id), c.sanitised);
    EXPECT_EQ(is_valid_recording_id(c.id), c.valid);
}

// An invalid id yields no path at all; it is not replaced by its sanitised form. Only path values
// are compared, so nothing needs to exist under /data.
TEST_P(RecordingId, ReachesAPathOnlyWhenValid) {
    const IdCase& c = GetParam();
    const fs::path data = "/data";
    const auto record = pipeline_record_path(data, c.id);
    const auto audio = parked_audio_path(data, c.id);
    if (c.valid) {
        EXPECT_EQ(record, fs::path("/data/pipeline") / (c.id + ".json"));
        EXPECT_EQ(audio, fs::path("/data/pipeline") / (c.id + ".audio"));
    } else {
        EXPECT_EQ(record, std::nullopt);
        EXPECT_EQ(audio, std::nullopt);
    }
}

// Covers both sides of the length limit: 64 letters pass, 65 are cut to 64 and so count as
// invalid. The NUL case passes an explicit length of 5, because building the string from the
// literal alone would stop after "ab".
INSTANTIATE_TEST_SUITE_P(
    Rule, RecordingId,
    ::testing::Values(
        IdCase{"uuid", UUID, true, UUID},
        IdCase{"upper_case_and_digits", "ABC-123-xyz", true, "ABC-123-xyz"},
        IdCase{"sixty_four_letters", std::string(64, 'a'), true, std::string(64, 'a')},
        IdCase{"sixty_five_letters", std::string(65, 'b'), false, std::string(64, 'b')},
        IdCase{"empty", "", false, ""}, IdCase{"space", "abc def", false, "abcdef"},
        IdCase{"accented_letter", "caf\xC3\xA9", false, "caf"},
        IdCase{"underscore", "a_b", false, "ab"}, IdCase{"parent_traversal", "../x", false, "x"},
        IdCase{"absolute_path", "/etc/passwd", false, "etcpasswd"},
        IdCase{"only_dropped_characters", "./..", false, ""},
        IdCase{"nul_byte", std::string("ab\0cd", 5), false, "abcd"}),
    [](const auto& info) { return info.param.name; });

// ---- the record reader ----

struct ReadCase {
    std::string name;
    std::string json;
    // Whether parse_pipeline_record must return a record; the text itself has to be well-formed
    // JSON in either case.
    bool readable;
};

void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.name;
}

// A record object with `extra` members spliced in before the closing brace and `without` left
// out.
std::string record_json(const std::string& extra = "", const std::string& without = "") {
    // Attempts is 2 rather than 0, so a value that was read can be told from the default used when
    // the key is missing.
    const std::vector<std::pair<std::string, std::string>> members = {
        {"recordingId", R"("abc")"}, {"startedAt", R"("2026-03-02T08:15:04+00:00")"},
        {"source", R"("button")"},   {"stage", R"("recorded")"},
        {"attempts", "2"},           {"updatedAt", R"("2026-03-02T08:15:05+00:00")"},
    };
    std::string text = "{";
    for (const auto& [key, value] : members) {
        // Naming a key here and supplying it again through extra replaces its value. Supplying it
        // through extra alone makes the key appear twice, which is how the known_key_twice case is
        // built.
        if (key == without) {
            continue;
        }
        // A length above 1 means a member already follows the opening brace. Testing the text
        // instead of the loop position keeps the commas right when the first key is the one left
        // out.
        if (text.size() > 1) {
            text += ",";
        }
        text += "\"" + key + "\":" + value;
    }
    // The comma is added here, so extra must be complete members without a leading or trailing
    // comma.
    if (!extra.empty()) {
        text += "," + extra;
    }
    return text + "}";
}

class RecordReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RecordReader, AcceptsOrRefusesByTheRecordRules) {
    const auto parsed = parse_strict_json(GetParam().json);
    // A fixture that is not JSON would make the refusal cases pass for the wrong reason, so it
    // stops the test here. Repeated keys must get through this first step, since refusing them is
    // the record reader's job.
    ASSERT_TRUE(parsed.has_value()) << "fixture must be JSON";
    EXPECT_EQ(parse_pipeline_record(*parsed).has_value(), GetParam().readable);
}

// Unknown keys are ignored whatever their type, but a known key must be unique and of the right
// type. Attempts must fit 32 bits: 4294967295 is accepted and 4294967296 refused. A record may
// also be an array of exactly sixteen values in key order; the array of fifteen lacks the outcome.
INSTANTIATE_TEST_SUITE_P(
    Rules, RecordReader,
    ::testing::Values(
        ReadCase{"all_required", record_json(), true},
        ReadCase{"unknown_key_of_any_type", record_json(R"("future":{"x":[1,null]})"), true},
        ReadCase{"null_optionals", record_json(R"("lastFault":null,"durationMs":null)"), true},
        ReadCase{"missing_recording_id", record_json("", "recordingId"), false},
        ReadCase{"missing_started_at", record_json("", "startedAt"), false},
        ReadCase{"missing_source", record_json("", "source"), false},
        ReadCase{"missing_stage", record_json("", "stage"), false},
        ReadCase{"missing_updated_at", record_json("", "updatedAt"), false},
        ReadCase{"null_required", record_json(R"("source":null)", "source"), false},
        ReadCase{"known_key_twice", record_json(R"("source":"overlay")"), false},
        ReadCase{"number_for_text", record_json(R"("noteId":7)"), false},
        ReadCase{"text_for_number", record_json(R"("durationMs":"12")"), false},
        ReadCase{"negative_duration", record_json(R"("durationMs":-1)"), false},
        ReadCase{"fractional_attempts", record_json(R"("attempts":1.5)", "attempts"), false},
        ReadCase{"attempts_at_u32_max", record_json(R"("attempts":4294967295)", "attempts"), true},
        ReadCase{"attempts_above_u32", record_json(R"("attempts":4294967296)", "attempts"), false},
        ReadCase{"stage_in_capitals", record_json(R"("stage":"Done")", "stage"), false},
        ReadCase{"unknown_stage", record_json(R"("stage":"queued")", "stage"), false},
        ReadCase{"not_an_object", R"("abc")", false},
        ReadCase{"array_of_sixteen",
                 R"(["abc","2026-03-02T08:15:04+00:00",null,"call","done",1,null,null,null,)"
                 R"(null,null,null,null,null,"note","2026-03-02T08:15:05+00:00"])",
                 true},
        ReadCase{"array_of_fifteen",
                 R"(["abc","2026-03-02T08:15:04+00:00",null,"call","done",1,null,null,null,)"
                 R"(null,null,null,null,null,"2026-03-02T08:15:05+00:00"])",
                 false}),
    [](const auto& info) { return info.param.name; });

// Attempts is the one non-optional key that may be missing, and it then reads as zero. In the
// array each text is different, so two swapped positions would show.
TEST(RecordReaderValues, MissingAttemptsReadsZeroAndArrayValuesMapToKeysInOrder) {
    const auto without = parse_pipeline_record(*parse_strict_json(record_json("", "attempts")));
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(without->attempts, 0u);

    const auto from_array = parse_pipeline_record(*parse_strict_json(
        R"(["abc","s",5,"call","done",1,"f","m","n","sess","a","mime","p","r","note","u"])"));
    ASSERT_TRUE(from_array.has_value());
    PipelineRecord expected = minimal_record("abc", "s");
    expected.duration_ms = 5;
    expected.source = "call";
    expected.stage = PipelineStage::Done;
    expected.attempts = 1;
    expected.last_fault = "f";
    expected.model_used = "m";
    expected.note_id = "n";
    expected.session_id = "sess";
    expected.audio_file = "a";
    expected.mime_type = "mime";
    expected.pending_text = "p";
    expected.reported_outcome = "r";
    expected.outcome = "note";
    expected.updated_at = "u";
    EXPECT_EQ(*from_array, expected);
}

TEST_F(PipelineStore, UnknownKeyIsDroppedByTheNextSave) {
    // No save has run yet in this test, so the folder has to be made before a raw file can be
    // placed in it.
    fs::create_directories(journal());
    write_bytes(record_file("abc"), record_json(R"("legacy":true)"));
    const auto guard = take_pipeline_lock();
    const auto loaded = load_pipeline_record(record_file("abc"));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->attempts, 2u);
    ASSERT_TRUE(save_pipeline_record(data_.path(), *loaded).has_value());
    // The loaded record has no place for an unknown key, so saving it writes the known keys only
    // and the extra one is gone from disk.
    EXPECT_EQ(read_bytes(record_file("abc")).find("legacy"), std::string::npos);
}

// ---- loading and torn-record repair ----

TEST_F(PipelineStore, TornRecordIsSalvagedLoggedOnceAndRewrittenClean) {
    save(full_record());
    const std::string clean = read_bytes(record_file(UUID));
    // A shorter record written over a longer one without truncation leaves the old tail.
    PipelineRecord shorter = minimal_record(UUID, "2026-03-02T08:15:04+00:00");
    // Set apart from the times used elsewhere, so a repair that stamped a new time would show in
    // the comparisons below.
    shorter.updated_at = "2026-03-02T09:30:00+00:00";
    const std::string short_text = *serialize_pipeline_record(shorter);
    // The overlay needs a shorter text: otherwise there would be no tail left over, and substr
    // would throw for a start beyond the end.
    ASSERT_LT(short_text.size(), clean.size());
    // The result is as long as the old file: the complete short record followed by whatever the
    // long one had from that offset on.
    write_bytes(record_file(UUID), short_text + clean.substr(short_text.size()));

    // Loading can rewrite the file during a repair, so the guard is held across both loads.
    const auto guard = take_pipeline_lock();
    // Each capture must be closed by GetCapturedStderr before the next one starts, as GoogleTest
    // allows one stderr capture at a time.
    CaptureStderr();
    const auto salvaged = load_pipeline_record(record_file(UUID));
    const std::string first_log = GetCapturedStderr();
    EXPECT_EQ(salvaged, shorter);
    EXPECT_NE(
        first_log.find("[pipeline] salvaged a torn record for " + UUID + " — rewriting it clean"),
        std::string::npos)
        << first_log;
    // updatedAt is kept: the repair is not a save.
    EXPECT_EQ(read_bytes(record_file(UUID)), short_text);

    // The file is now clean, so a second load must return the same record without repairing or
    // logging again.
    CaptureStderr();
    EXPECT_EQ(load_pipeline_record(record_file(UUID)), shorter);
    EXPECT_EQ(GetCapturedStderr().find("salvaged"), std::string::npos);
}

TEST_F(PipelineStore, SecondRecordAfterTheFirstIsIgnoredByTheRepair) {
    fs::create_directories(journal());
    // Two whole objects follow some leading white space. Only the second has a noteId, so an
    // absent note_id shows that nothing from it was merged into the first.
    write_bytes(record_file("abc"),
                "\n " + record_json() + record_json(R"("noteId":"x")", "recordingId"));
    const auto guard = take_pipeline_lock();
    CaptureStderr();
    const auto loaded = load_pipeline_record(record_file("abc"));
    (void)GetCapturedStderr();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->note_id, std::nullopt);
}

TEST_F(PipelineStore, RecordFollowedOnlyByWhiteSpaceIsReadWithoutRepair) {
    fs::create_directories(journal());
    const std::string text = record_json() + " \t\r\n";
    write_bytes(record_file("abc"), text);
    const auto guard = take_pipeline_lock();
    CaptureStderr();
    EXPECT_TRUE(load_pipeline_record(record_file("abc")).has_value());
    EXPECT_EQ(GetCapturedStderr().find("salvaged"), std::string::npos);
    // The fixture is compact JSON, unlike the indented form a save writes, so any rewrite would
    // change these bytes.
    EXPECT_EQ(read_bytes(record_file("abc")), text);
}

struct UnreadableCase {
    std::string name;
    std::string bytes;
};

void PrintTo(const UnreadableCase& c, std::ostream* out) {
    *out << c.name;
}

// Parameterised tests need a TestWithParam base, which PipelineStore does not have, so this
// fixture carries its own temporary folder.
class UnreadableRecord : public ::testing::TestWithParam<UnreadableCase> {
  protected:
    TempDir data_;
};

// Repair applies only when a complete record starts the file. Anything else reads as none, and the
// bytes stay as they were instead of being deleted or rewritten.
TEST_P(UnreadableRecord, LoadsAsNoneAndTheFileIsLeftAsItIs) {
    const fs::path file = pipeline_dir(data_.path()) / "abc.json";
    fs::create_directories(file.parent_path());
    write_bytes(file, GetParam().bytes);
    const auto guard = take_pipeline_lock();
    EXPECT_EQ(load_pipeline_record(file), std::nullopt);
    EXPECT_EQ(read_bytes(file), GetParam().bytes);
}

// The cut at 40 characters falls inside the startedAt text, so no object is ever closed. The last
// case has a closing brace inside a string, which must not be taken for the end of the object.
INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableRecord,
    ::testing::Values(UnreadableCase{"empty", ""}, UnreadableCase{"white_space_only", " \n\t\r\n"},
                      UnreadableCase{"unknown_stage", record_json(R"("stage":"lost")", "stage")},
                      UnreadableCase{"truncated", record_json().substr(0, 40)},
                      UnreadableCase{"garbage_before", "x" + record_json()},
                      UnreadableCase{"brace_inside_string_then_cut",
                                     R"({"recordingId":"a}b","startedAt":)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(PipelineStore, MissingRecordAndInvalidIdReadAsNone) {
    EXPECT_EQ(read_pipeline_record(data_.path(), "abc"), std::nullopt);
    fs::create_directories(journal());
    // This record is readable and sits exactly where "../x" would lead from the journal, so
    // reading none proves that the id was refused and not merely that a file was missing.
    write_bytes(data_ / "x.json", record_json());
    EXPECT_EQ(read_pipeline_record(data_.path(), "../x"), std::nullopt);
}

// ---- listing ----

TEST_F(PipelineStore, ListingIsNewestFirstAndSkipsWhatIsNotAReadableRecord) {
    // Saved from oldest to newest, so the expected order is the reverse of the order of creation.
    save(minimal_record("old", "2026-03-01T10:00:00+00:00"));
    save(minimal_record("whole", "2026-03-02T08:15:04+00:00"));
    save(minimal_record("half", "2026-03-02T08:15:04.500+00:00"));
    save(minimal_record("new", "2026-03-03T00:00:00.000000001+00:00"));
    write_bytes(journal() / "broken.json", "{\"recordingId\":");
    write_bytes(journal() / "blank.json", "  \n");
    write_bytes(journal() / "badstage.json", record_json(R"("stage":"x")", "stage"));
    // The files that must be skipped by name hold a readable record dated 2099. If one of them
    // were listed, it would come out first.
    const std::string newest =
        record_json(R"("startedAt":"2099-01-01T00:00:00+00:00")", "startedAt");
    write_bytes(journal() / "abc.json.4312.7.tmp", newest);
    write_bytes(journal() / "abc.json.tmp", newest);
    write_bytes(journal() / "abc.audio", newest);
    // The extension match is case-sensitive, and a bare ".json" has no id in front of it, so
    // neither counts as a record.
    write_bytes(journal() / "abc.JSON", newest);
    write_bytes(journal() / ".json", newest);
    // A folder with a fitting name must be passed over without upsetting the listing.
    fs::create_directories(journal() / "folder.json");

    EXPECT_EQ(ids_of(list_pipeline_records(data_.path())),
              (std::vector<std::string>{"new", "half", "whole", "old"}));
}

TEST_F(PipelineStore, EqualStartTimesKeepTheFolderOrder) {
    const std::string stamp = "2026-03-02T08:15:04+00:00";
    for (const std::string id : {"a", "b", "c", "d", "e", "f"}) {
        save(minimal_record(id, stamp));
    }
    save(minimal_record("later", "2026-03-02T08:15:05+00:00"));
    // Records with equal start times must stay in the order the directory yields them, which calls
    // for a stable sort. That order is not specified, so it is read from the folder after the last
    // save instead of being assumed; "later" leads as the newest.
    std::vector<std::string> folder_order = {"later"};
    for (const auto& entry : fs::directory_iterator(journal())) {
        const std::string id = entry.path().stem().string();
        if (id != "later") {
            folder_order.push_back(id);
        }
    }
    EXPECT_EQ(ids_of(list_pipeline_records(data_.path())), folder_order);
}

TEST_F(PipelineStore, ListingAMissingFolderIsEmpty) {
    EXPECT_TRUE(list_pipeline_records(data_.path()).empty());
}

TEST_F(PipelineStore, ListingRepairsATornRecord) {
    fs::create_directories(journal());
    write_bytes(record_file("abc"), record_json() + "\n  \"tail\": 1\n}");
    CaptureStderr();
    const auto listed = list_pipeline_records(data_.path());
    (void)GetCapturedStderr();
    EXPECT_EQ(ids_of(listed), std::vector<std::string>{"abc"});
    const auto guard = take_pipeline_lock();
    // Strict parsing accepts no trailing text, so success here means that the listing wrote the
    // repaired record back to disk.
    EXPECT_TRUE(parse_strict_json(read_bytes(record_file("abc"))).has_value());
}

// ---- the journal lock ----

TEST_F(PipelineStore, LockSerialisesReadModifyWriteFromSeveralThreads) {
    save(minimal_record("abc", "2026-03-02T08:15:04+00:00"));
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 25;
    std::vector<std::thread> workers;
    // Each worker writes only its own element, so the counts need no lock, and they are read only
    // after the joins.
    std::vector<int> failures(THREADS, 0);
    for (int worker = 0; worker < THREADS; ++worker) {
        // The worker index is captured by value because the loop changes it while threads run. The
        // rest is captured by reference, which holds because the threads are joined before those
        // variables go away.
        workers.emplace_back([&, worker] {
            for (int round = 0; round < ROUNDS; ++round) {
                const auto updated = update_pipeline_record(
                    data_.path(), "abc", [](PipelineRecord& record) { ++record.attempts; });
                // Two layers are checked: the outer one is empty on an error, and the inner flag
                // is false when there was no record to update.
                if (!updated || !*updated) {
                    ++failures[worker];
                }
                // Listings interleave with the writers and must never see a half-written file.
                if (round % 5 == 0 && list_pipeline_records(data_.path()).size() != 1) {
                    ++failures[worker];
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures, std::vector<int>(THREADS, 0));
    EXPECT_EQ(read_pipeline_record(data_.path(), "abc")->attempts,
              static_cast<std::uint32_t>(THREADS * ROUNDS));
}

// A missing record is not an error: the call succeeds with false, never runs the callback and
// creates no file.
TEST_F(PipelineStore, UpdateOfAMissingRecordWritesNothing) {
    bool called = false;
    const auto updated =
        update_pipeline_record(data_.path(), "abc", [&](PipelineRecord&) { called = true; });
    ASSERT_TRUE(updated.has_value());
    EXPECT_FALSE(*updated);
    EXPECT_FALSE(called);
    EXPECT_FALSE(fs::exists(record_file("abc")));
}

TEST_F(PipelineStore, LockIsFreeAgainAfterAHolderUnwoundWithAnException) {
    try {
        const auto guard = take_pipeline_lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // Unwinding destroys the guard and must release the lock with it, because this save takes the
    // lock again.
    save(minimal_record("abc", "2026-03-02T08:15:04+00:00"));
    EXPECT_TRUE(read_pipeline_record(data_.path(), "abc").has_value());
}

// ---- removal ----

TEST_F(PipelineStore, RemoveDeletesTheRecordAndItsParkedAudioOnly) {
    save(minimal_record("abc", "2026-03-02T08:15:04+00:00"));
    save(minimal_record("keep", "2026-03-02T08:15:04+00:00"));
    ASSERT_TRUE(park_audio(data_.path(), "abc", "QUJD").has_value());
    ASSERT_TRUE(park_audio(data_.path(), "keep", "S0VFUA==").has_value());

    remove_pipeline_record(data_.path(), "abc");

    EXPECT_FALSE(fs::exists(record_file("abc")));
    EXPECT_FALSE(fs::exists(journal() / "abc.audio"));
    EXPECT_TRUE(fs::exists(record_file("keep")));
    EXPECT_TRUE(fs::exists(journal() / "keep.audio"));
}

TEST_F(PipelineStore, RemoveOfAnIdWithNoFilesDoesNothing) {
    save(minimal_record("keep", "2026-03-02T08:15:04+00:00"));
    remove_pipeline_record(data_.path(), "abc");
    // The repeated call covers removal when nothing is left to remove; the unrelated record must
    // remain listed.
    remove_pipeline_record(data_.path(), "abc");
    EXPECT_EQ(ids_of(list_pipeline_records(data_.path())), std::vector<std::string>{"keep"});
}

TEST_F(PipelineStore, RemoveOfAnInvalidIdTouchesNoFile) {
    save(minimal_record("x", "2026-03-02T08:15:04+00:00"));
    write_bytes(data_ / "x.json", "outside the journal");
    remove_pipeline_record(data_.path(), "../x");
    // Sanitising "x/" would give "x", which exists in the journal. The record must survive, so
    // removal has to refuse the id and not clean it up first.
    remove_pipeline_record(data_.path(), "x/");
    EXPECT_TRUE(fs::exists(data_ / "x.json"));
    EXPECT_TRUE(fs::exists(record_file("x")));
}

// ---- recoverable material ----

struct MaterialCase {
    std::string name;
    std::optional<std::string> pending_text;
    std::optional<std::string> session_id;
    std::optional<std::string> audio_file;
    // Whether the three fields above leave something to finish the recording from.
    bool recoverable;
};

void PrintTo(const MaterialCase& c, std::ostream* out) {
    *out << c.name;
}

class RecoverableMaterial : public ::testing::TestWithParam<MaterialCase> {};

TEST_P(RecoverableMaterial, TextSessionOrParkedAudioCounts) {
    PipelineRecord record = minimal_record("abc", "2026-03-02T08:15:04+00:00");
    record.pending_text = GetParam().pending_text;
    record.session_id = GetParam().session_id;
    record.audio_file = GetParam().audio_file;
    // Fields that hold nothing to finish from must not count.
    record.note_id = "n";
    record.outcome = "failed:rate_limited";
    EXPECT_EQ(has_recoverable_material(record), GetParam().recoverable);
}

// Text counts only if it has a non-blank character, and blanks outside ASCII are still blanks. A
// session id or audio file counts by being present, even when empty, and blank text does not
// cancel it.
INSTANTIATE_TEST_SUITE_P(
    Fields, RecoverableMaterial,
    ::testing::Values(MaterialCase{"nothing", std::nullopt, std::nullopt, std::nullopt, false},
                      MaterialCase{"blank_text", " \n\t\r\n ", std::nullopt, std::nullopt, false},
                      MaterialCase{"unicode_blank_text", "\xE2\x80\x83\xC2\xA0\xE3\x80\x80",
                                   std::nullopt, std::nullopt, false},
                      MaterialCase{"empty_text", "", std::nullopt, std::nullopt, false},
                      MaterialCase{"text", "  hello ", std::nullopt, std::nullopt, true},
                      MaterialCase{"session_only", std::nullopt, "sess", std::nullopt, true},
                      MaterialCase{"empty_session_id", std::nullopt, "", std::nullopt, true},
                      MaterialCase{"empty_audio_file", std::nullopt, std::nullopt, "", true},
                      MaterialCase{"audio_file", " ", std::nullopt, "abc.audio", true}),
    [](const auto& info) { return info.param.name; });

// ---- parked audio ----

TEST_F(PipelineStore, ParkedAudioIsWrittenUnderItsIdAndReadBack) {
    const auto name = park_audio(data_.path(), UUID, "R2lGODlh");
    ASSERT_TRUE(name.has_value());
    // The call returns the bare file name, not a path, so callers join it to the journal folder
    // themselves.
    EXPECT_EQ(*name, UUID + ".audio");
    // The file holds the very text passed in; nothing is decoded on the way to disk.
    EXPECT_EQ(read_bytes(journal() / *name), "R2lGODlh");
    EXPECT_EQ(read_parked_audio(data_.path(), UUID), "R2lGODlh");
}

TEST_F(PipelineStore, ParkingReplacesOldAudioThroughARenameAndLeavesNoTemporary) {
    ASSERT_TRUE(park_audio(data_.path(), "abc", "b2xk").has_value());
    // The hard link keeps the old audio reachable, so writing in place would be visible through
    // it, as in the record test above.
    fs::create_hard_link(journal() / "abc.audio", data_ / "witness");

    ASSERT_TRUE(park_audio(data_.path(), "abc", "bmV3IGF1ZGlv").has_value());

    EXPECT_EQ(read_bytes(data_ / "witness"), "b2xk");
    EXPECT_NE(inode_of(journal() / "abc.audio"), inode_of(data_ / "witness"));
    EXPECT_EQ(read_parked_audio(data_.path(), "abc"), "bmV3IGF1ZGlv");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(journal())) {
        names.push_back(entry.path().filename().string());
    }
    // Listing the names in full shows that no temporary file remains beside the audio.
    EXPECT_EQ(names, std::vector<std::string>{"abc.audio"});
}

TEST_F(PipelineStore, ParkedAudioIsReadOnlyByItsSanitisedNameNeverByTheRecordsFileName) {
    write_bytes(data_ / "secret.audio", "outside the journal");
    PipelineRecord record = minimal_record("abc", "2026-03-02T08:15:04+00:00");
    // Followed from the journal, this name would reach the file outside it. Saving does not refuse
    // it, so reading has to derive the path from the id and ignore this field.
    record.audio_file = "../secret.audio";
    save(record);
    ASSERT_TRUE(park_audio(data_.path(), "abc", "QUJD").has_value());

    EXPECT_EQ(read_parked_audio(data_.path(), "abc"), "QUJD");
}

TEST_F(PipelineStore, PathTraversalIdIsRefusedForParkingAndReading) {
    write_bytes(data_ / "x.audio", "outside the journal");
    fs::create_directories(journal());

    const auto read = read_parked_audio(data_.path(), "../x");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), AppError::Kind::Other);

    const auto parked = park_audio(data_.path(), "../x", "overwritten");
    ASSERT_FALSE(parked.has_value());
    EXPECT_EQ(read_bytes(data_ / "x.audio"), "outside the journal");
    // An empty folder rules out both a leftover temporary and a file written under the sanitised
    // name "x".
    EXPECT_TRUE(fs::is_empty(journal()));
}

TEST_F(PipelineStore, MissingParkedAudioIsAnIoError) {
    const auto read = read_parked_audio(data_.path(), "abc");
    ASSERT_FALSE(read.has_value());
    // The id is valid here and only the file is absent, so the kind is Io; a refused id gives
    // Other instead.
    EXPECT_EQ(read.error().kind(), AppError::Kind::Io);
}

TEST_F(PipelineStore, DiscardingParkedAudioLeavesTheRecord) {
    save(minimal_record("abc", "2026-03-02T08:15:04+00:00"));
    ASSERT_TRUE(park_audio(data_.path(), "abc", "QUJD").has_value());
    discard_parked_audio(data_.path(), "abc");
    // Discarding again when the audio is already gone must be harmless, and the record has to stay
    // readable after both calls.
    discard_parked_audio(data_.path(), "abc");
    EXPECT_FALSE(fs::exists(journal() / "abc.audio"));
    EXPECT_TRUE(read_pipeline_record(data_.path(), "abc").has_value());
}

}  // namespace
}  // namespace quillan
