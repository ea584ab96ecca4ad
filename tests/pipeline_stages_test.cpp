// The journal's stage machine and the hand-off of a transcript to a note: what each operation
// leaves in the record, what it leaves alone, the parked audio, failed saves, and one note per
// recording.
#include "records/pipeline_stages.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "commands/takes/pipeline.hpp"
#include "records/note_title.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using test::FakeAppHandle;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Upper bound on the wait for a command's reply in `call`. It is a limit and not a delay: a reply
// that is ready sooner ends the wait at once.
constexpr std::chrono::seconds PATIENCE{10};
const std::string TAKE = "take-1";

// The cast fixes the tick at nanoseconds whatever the system clock's own tick is, so the result
// can be compared directly with a note's `created_at`.
UtcTime now_utc() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa". The log prefixes searched for here cannot overlap themselves, so
// for them it is a plain count.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Tells whether a file was replaced even when its bytes are the same: a writer that renames a new
// file over the old one leaves a different inode behind. A failed stat fails the test but still
// returns, with the zeroed struct's inode.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// A record in the middle of its life, every field that a closing operation may keep or clear
// set to a value of its own.
PipelineRecord busy_record(const std::string& id, PipelineStage stage) {
    PipelineRecord record;
    record.recording_id = id;
    record.started_at = "2026-03-02T08:15:04.512+00:00";
    record.duration_ms = 18'250;
    record.source = "push-to-talk";
    record.stage = stage;
    record.attempts = 2;
    record.last_fault = "rate_limited";
    record.model_used = "gemini-3.5-flash";
    record.note_id = "older-note";
    record.session_id = "sess-9";
    record.mime_type = "audio/webm;codecs=opus";
    record.pending_text = "half a thought";
    record.outcome = "failed:rate_limited";
    // A fixed time in the past, so an operation that stamps the record leaves a different value
    // here.
    record.updated_at = "2026-03-02T08:15:05+00:00";
    // `audio_file` stays absent on purpose. `seed` fills it in when it parks audio, so a record
    // names audio only if a file was really written for it.
    return record;
}

Note stored_note(std::string id, std::optional<std::string> recording_id) {
    Note note;
    note.id = std::move(id);
    note.auto_title = "Earlier";
    note.transcription = "earlier words";
    // An hour back, so a note made during the test is newer than this one.
    note.created_at = now_utc() - std::chrono::hours(1);
    note.recording_id = std::move(recording_id);
    return note;
}

// Gives each test its own data folder, an app holding an `AppState` over that folder, and a filled
// command table. Tests put records in with `seed` or notes through `state`, run one operation,
// then compare what is in memory with what is in the files. The two are read separately because a
// failed save makes them differ.
class PipelineStages : public ::testing::Test {
  protected:
    PipelineStages() { add_pipeline_commands(table); }

    void SetUp() override {
        // Holds are placed through a free function and not kept in the fixture, so they are
        // dropped both before and after a test. A hold left over from elsewhere would make an
        // unrelated save fail.
        testing::release_held_files();
        start_with({}, Settings{});
    }
    void TearDown() override { testing::release_held_files(); }

    // Puts the state into the app without writing any file, so `notes.json` and `settings.json`
    // are absent until an operation saves them. Tests rely on that when they check that nothing
    // was saved.
    void start_with(std::vector<Note> notes, Settings settings) {
        app.states().emplace<AppState>(dir.path(), std::move(notes), std::move(settings),
                                       std::nullopt, std::nullopt, std::nullopt);
        state = try_app_state(app.states());
    }

    fs::path record_file(const std::string& id) const {
        // The result is dereferenced unchecked, so the id must be one that has a record path.
        // Tests of malformed ids look at the journal folder instead of calling this.
        return *pipeline_record_path(dir.path(), id);
    }
    fs::path audio_file(const std::string& id) const { return *parked_audio_path(dir.path(), id); }

    // Writes the record as the journal would; `with_audio` also parks audio for it.
    void seed(PipelineRecord record, bool with_audio = false) {
        // The audio goes first because the record must carry the name that parking returns. The
        // assertions here leave only `seed`, not the test that called it, which runs on after a
        // failure.
        if (with_audio) {
            auto parked = park_audio(dir.path(), record.recording_id, "UklGRg==");
            ASSERT_TRUE(parked.has_value()) << parked.error().display();
            record.audio_file = *parked;
        }
        // Held until the function returns, so the save below runs under the journal's lock.
        const auto guard = take_pipeline_lock();
        const auto saved = save_pipeline_record(dir.path(), record);
        ASSERT_TRUE(saved.has_value()) << saved.error().display();
    }

    // Reads the file afresh on each call, so it shows what was saved and not what an operation
    // returned. A record that cannot be read fails the test without stopping it, and a default
    // record is handed back so that the comparisons after it can still run.
    PipelineRecord on_disk(const std::string& id) const {
        auto record = read_pipeline_record(dir.path(), id);
        EXPECT_TRUE(record.has_value()) << id;
        return record.value_or(PipelineRecord{});
    }

    // Makes every later save of this record fail: the writer refuses a held file (released by
    // TearDown).
    void block_saves_of(const std::string& id) { hold_unread_file(record_file(id)); }

    // Runs the command's body directly on the test's thread, past `invoke_handler`, so a failure
    // comes back as an `AppError` whose kind and text can be checked. `call` gives the reply as
    // JSON instead.
    Result<Json> run_body(const std::string& name, const Json& args) {
        const CommandSpec* command = table.find(name);
        if (command == nullptr) {
            ADD_FAILURE() << name << " is not in the table";
            // This counts as a success value, but the failure recorded above has already failed
            // the test.
            return Json(nullptr);
        }
        // A named local declared before the reader, so the arguments outlive it.
        const std::optional<Json> call_args = args;
        const ArgReader reader(name, call_args);
        CommandContext context{app, "main"};
        return command->body(reader, context);
    }

    // Sends the command the whole way through `invoke_handler` and turns the reply callback into a
    // blocking wait, so the test reads like a plain call. Use it where the command's dispatch or
    // its reply JSON matters, and `run_body` where the error itself does.
    CommandReply call(const std::string& name, Json args) {
        std::promise<CommandReply> promise;
        auto future = promise.get_future();
        // The callback holds the promise by reference. That works because `call` does not return
        // before the future has its value, so the promise is still alive when the reply arrives.
        CommandCall command{name, std::move(args), "main", [&promise](CommandReply reply) {
                                promise.set_value(std::move(reply));
                            }};
        EXPECT_TRUE(invoke_handler(table, app, std::move(command)));
        EXPECT_EQ(future.wait_for(PATIENCE), std::future_status::ready);
        return future.get();
    }

    // Returns a copy. The lock is held just for this expression, so a test can compare the result,
    // or call into the code under test, without still holding the notes.
    std::vector<Note> notes_in_memory() { return state->notes.lock_unchecked()->notes(); }
    Settings settings_in_memory() { return *state->settings.lock_unchecked(); }

    // Parses the file with the program's own reader. A file that does not parse fails the test and
    // gives an empty list, so the caller's comparison still has something to work on.
    std::vector<Note> notes_in_file() {
        auto parsed = parse_notes_file(read_bytes(dir / "notes.json"));
        EXPECT_TRUE(parsed.has_value()) << parsed.error().display();
        return parsed.value_or(std::vector<Note>{});
    }
    Settings settings_in_file() {
        auto parsed = parse_settings_file(read_bytes(dir / "settings.json"));
        EXPECT_TRUE(parsed.has_value()) << parsed.error().display();
        return parsed.value_or(Settings{});
    }

    // Declared before `app`, so it is destroyed after it: the folder outlives the `AppState` that
    // was given its path.
    TempDir dir;
    FakeAppHandle app;
    CommandTable table;
    // Borrowed from the app's states, not owned. It has to be set again when a test works on
    // another app, as the test of poisoned locks does.
    AppState* state = nullptr;
};

// ---- pipeline_begin ----------------------------------------------------------------------

TEST_F(PipelineStages, BeginOpensARecordedRecordAsATask) {
    ASSERT_NE(table.find("pipeline_begin"), nullptr);
    EXPECT_EQ(table.find("pipeline_begin")->mode, CommandMode::Task);

    const CommandReply reply =
        call("pipeline_begin", {{"recordingId", TAKE}, {"source", "overlay"}});
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, "null");

    const PipelineRecord record = on_disk(TAKE);
    EXPECT_EQ(record.recording_id, TAKE);
    EXPECT_EQ(record.source, "overlay");
    EXPECT_EQ(record.stage, PipelineStage::Recorded);
    EXPECT_EQ(record.attempts, 0u);
    // The command was given no duration, so the record must leave it out and not store a zero.
    EXPECT_FALSE(record.duration_ms.has_value());
    // Both stamps must come from one reading of the clock; two readings could differ and break the
    // equality.
    EXPECT_EQ(record.started_at, record.updated_at);
    EXPECT_TRUE(parse_rfc3339(record.started_at).has_value()) << record.started_at;
    // Only the fields known to be set are filled in, the two stamps being copied from the record
    // itself. Comparing whole records then catches any further field that begin might set. The
    // stage is left at its default, which therefore has to be `Recorded`.
    PipelineRecord expected;
    expected.recording_id = TAKE;
    expected.started_at = record.started_at;
    expected.source = "overlay";
    expected.updated_at = record.updated_at;
    EXPECT_EQ(record, expected) << "every other field is absent";
}

TEST_F(PipelineStages, BeginTwiceLeavesTheFirstRecordByteIdentical) {
    ASSERT_TRUE(call("pipeline_begin", {{"recordingId", TAKE}, {"source", "overlay"}}).ok);
    const std::string first = read_bytes(record_file(TAKE));
    const ino_t first_inode = inode_of(record_file(TAKE));

    // A different source, so a second begin that overwrote the record would show in the bytes. The
    // repeat is still answered as a success.
    ASSERT_TRUE(call("pipeline_begin", {{"recordingId", TAKE}, {"source", "button"}}).ok);

    EXPECT_EQ(read_bytes(record_file(TAKE)), first);
    // Equal bytes alone would not rule out a rewrite with the same contents.
    EXPECT_EQ(inode_of(record_file(TAKE)), first_inode) << "the file was written again";
}

TEST_F(PipelineStages, EnsureReturnsAnExistingRecordUnchanged) {
    const PipelineRecord existing = busy_record(TAKE, PipelineStage::Failed);
    seed(existing);
    const std::string bytes = read_bytes(record_file(TAKE));

    // Both the source and the duration differ from the stored ones, so taking over either would
    // show below. The failed stage must survive too: ensuring a record does not reopen it.
    auto record = ensure_pipeline_record(dir.path(), TAKE, "webview", 9'000);
    ASSERT_TRUE(record.has_value()) << record.error().display();
    EXPECT_EQ(record->source, "push-to-talk");
    EXPECT_EQ(record->duration_ms, std::optional<std::uint64_t>(18'250));
    EXPECT_EQ(record->stage, PipelineStage::Failed);
    EXPECT_EQ(read_bytes(record_file(TAKE)), bytes);
}

TEST_F(PipelineStages, EnsureKeepsTheDurationItIsGivenForANewRecord) {
    auto record = ensure_pipeline_record(dir.path(), TAKE, PIPELINE_SOURCE_WEBVIEW, 4'321);
    ASSERT_TRUE(record.has_value()) << record.error().display();
    // The record handed back must equal the saved one in every field, so a caller can go on with
    // it without reading the file.
    EXPECT_EQ(on_disk(TAKE), *record);
    EXPECT_EQ(record->duration_ms, std::optional<std::uint64_t>(4'321));
    EXPECT_EQ(record->source, "webview");
}

TEST_F(PipelineStages, MalformedRecordingIdIsRefusedWithNothingWritten) {
    // Covers an empty id, path separators, a space, a dot and bytes outside ASCII. The
    // 65-character id is made of one plain letter, so its length is the only thing that can get it
    // refused.
    const std::vector<std::string> ids = {
        "", "../escape", "a/b", "with space", "dot.json", std::string(65, 'a'), "caf\xC3\xA9",
    };
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        auto result = run_body("pipeline_begin", {{"recordingId", id}, {"source", "button"}});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), AppError::Kind::Internal);
        // The message repeats the id as it was given, even when it is empty.
        EXPECT_EQ(result.error().text(), "malformed recording id: " + id);
    }
    // The refusal has to come before the journal folder is made, not merely before the record is
    // written.
    EXPECT_FALSE(fs::exists(pipeline_dir(dir.path())));
    // Looks beside the journal folder, where an id that climbed out of it could leave its file.
    EXPECT_FALSE(fs::exists(dir / "escape.json"));
}

TEST_F(PipelineStages, BeginFailsWithTheSaveErrorWhenTheJournalFolderIsAFile) {
    // A plain file where the folder belongs means that the folder cannot be made and no record can
    // be saved, whatever rights the user running the test has.
    write_bytes(pipeline_dir(dir.path()), "not a folder");

    auto result = run_body("pipeline_begin", {{"recordingId", TAKE}, {"source", "call"}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Io) << result.error().display();
    EXPECT_EQ(read_bytes(pipeline_dir(dir.path())), "not a folder");
}

// The same sort of id gives `Other` here but `Internal` through the `pipeline_begin` command, so
// code that tests the kind has to know which of the two it called.
TEST_F(PipelineStages, EnsureRefusesAnInvalidIdAsOther) {
    auto result = ensure_pipeline_record(dir.path(), "../x", "insert", std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Other);
    EXPECT_FALSE(fs::exists(pipeline_dir(dir.path())));
}

// ---- the stage machine -------------------------------------------------------------------

struct StageCase {
    std::string label;
    PipelineStage from;
    std::function<void(FakeAppHandle&, AppState&, const std::string&)> operation;
    // Applied to a copy of the seeded record, so it lists just the fields that the operation may
    // touch. A field not named here is thereby expected to stay as it was.
    std::function<void(PipelineRecord&)> expected_change;
};

// Pairs each operation with the change it should make and runs it from several starting stages.
// One change function serves all rows of an operation, which states that the result does not
// depend on the stage the record was in.
std::vector<StageCase> stage_cases() {
    using S = PipelineStage;
    // Takes the app handle only to fit the shared signature; this operation needs just the data
    // folder, because it has no audio to delete.
    const auto transcribing = [](FakeAppHandle&, AppState& s, const std::string& id) {
        mark_pipeline_transcribing(s.data_dir, id);
    };
    const auto done_as_note = [](FakeAppHandle& a, AppState& s, const std::string& id) {
        mark_pipeline_done(a, s, id, "note-42");
    };
    const auto done_inserted = [](FakeAppHandle& a, AppState& s, const std::string& id) {
        mark_pipeline_done(a, s, id, std::nullopt);
    };
    const auto empty = [](FakeAppHandle& a, AppState& s, const std::string& id) {
        mark_pipeline_empty(a, s, id);
    };
    const auto timed_out = [](FakeAppHandle& a, AppState& s, const std::string& id) {
        mark_pipeline_failed(a, s, id, AppError::processing_timed_out());
    };
    // Nothing but the stage moves. The seeded fault, the failed outcome and the 2 attempts are
    // still there while a retry is running.
    const auto to_transcribing = [](PipelineRecord& r) { r.stage = S::Transcribing; };
    // Closing as a note replaces the older note id and drops the pending text, which the note now
    // holds.
    const auto to_note = [](PipelineRecord& r) {
        r.stage = S::Done;
        r.last_fault.reset();
        r.note_id = "note-42";
        r.pending_text.reset();
        r.outcome = "note";
    };
    // With no note made, the pending text and the earlier note id both stay, unlike when closing
    // as a note.
    const auto to_inserted = [](PipelineRecord& r) {
        r.stage = S::Done;
        r.last_fault.reset();
        r.outcome = "inserted";
    };
    // Clears the pending text as closing as a note does, but leaves the older note id alone.
    const auto to_empty = [](PipelineRecord& r) {
        r.stage = S::Done;
        r.last_fault.reset();
        r.pending_text.reset();
        r.outcome = "empty";
    };
    // The new fault replaces the old one: `rate_limited` becomes `upstream_timeout` in both
    // `last_fault` and the outcome. The attempts stay at 2, so failing does not count one.
    const auto to_timed_out = [](PipelineRecord& r) {
        r.stage = S::Failed;
        r.last_fault = "upstream_timeout";
        r.outcome = "failed:upstream_timeout";
    };
    return {
        {"RecordedStartsTranscribing", S::Recorded, transcribing, to_transcribing},
        {"FailedGoesBackToTranscribingOnARetry", S::Failed, transcribing, to_transcribing},
        {"DoneGoesBackToTranscribing", S::Done, transcribing, to_transcribing},
        {"TranscribedClosesAsNote", S::Transcribed, done_as_note, to_note},
        {"FailedClosesAsNoteAfterARetry", S::Failed, done_as_note, to_note},
        {"InsertingClosesAsInserted", S::Inserting, done_inserted, to_inserted},
        {"RecordedClosesAsInserted", S::Recorded, done_inserted, to_inserted},
        {"TranscribingClosesAsEmpty", S::Transcribing, empty, to_empty},
        {"FailedClosesAsEmpty", S::Failed, empty, to_empty},
        {"TranscribingFails", S::Transcribing, timed_out, to_timed_out},
        {"DoneReportedFailedBecomesFailed", S::Done, timed_out, to_timed_out},
        {"FailedFailsAgainWithTheNewFault", S::Failed, timed_out, to_timed_out},
    };
}

TEST_F(PipelineStages, EveryOperationMovesAnyStageToItsTarget) {
    int index = 0;
    for (const StageCase& c : stage_cases()) {
        SCOPED_TRACE(c.label);
        // Each row gets a record of its own, so no case starts from what an earlier one left.
        const std::string id = "stage-" + std::to_string(index++);
        PipelineRecord start = busy_record(id, c.from);
        // Blank, so that closing as empty is not held back by a transcript.
        start.pending_text = " \n\t";
        seed(start);

        c.operation(app, *state, id);

        PipelineRecord expected = start;
        c.expected_change(expected);
        PipelineRecord actual = on_disk(id);
        EXPECT_TRUE(parse_rfc3339(actual.updated_at).has_value()) << actual.updated_at;
        // The stamp depends on the clock, so it is checked for its form above and then copied
        // over; the comparison covers all the other fields.
        expected.updated_at = actual.updated_at;
        EXPECT_EQ(actual, expected) << read_bytes(record_file(id));
    }
}

TEST_F(PipelineStages, FailedRecordKeepsEverythingARetryNeeds) {
    PipelineRecord start = busy_record(TAKE, PipelineStage::Transcribing);
    start.attempts = 3;
    // Cleared, so that the fault and the outcome seen afterwards can only have come from the
    // failure below.
    start.last_fault.reset();
    start.outcome.reset();
    seed(start, /*with_audio=*/true);
    // Read back from disk because `seed` works on its own copy: `start` here still has no audio
    // name.
    const PipelineRecord before = on_disk(TAKE);

    mark_pipeline_failed(app, *state, TAKE,
                         classified_error(Fault::RateLimited, "Too many requests.", "429"));

    const PipelineRecord after = on_disk(TAKE);
    EXPECT_EQ(after.stage, PipelineStage::Failed);
    EXPECT_EQ(after.last_fault, std::optional<std::string>("rate_limited"));
    EXPECT_EQ(after.outcome, std::optional<std::string>("failed:rate_limited"));
    // Seeded as 3 and still 3, so a failure leaves the count alone.
    EXPECT_EQ(after.attempts, 3u);
    EXPECT_EQ(after.pending_text, before.pending_text);
    EXPECT_EQ(after.audio_file, before.audio_file);
    EXPECT_EQ(after.session_id, before.session_id);
    EXPECT_EQ(after.note_id, before.note_id);
    EXPECT_EQ(after.model_used, before.model_used);
    EXPECT_EQ(read_bytes(audio_file(TAKE)), "UklGRg==") << "a failed take keeps its audio";
}

TEST_F(PipelineStages, FailedOutcomeCarriesTheFaultCode) {
    // The outcome is the fault's code behind `failed:`, the same code that `last_fault` stores
    // without the prefix.
    EXPECT_EQ(failed_outcome(Fault::QuotaExceeded), "failed:quota_exceeded");
    EXPECT_EQ(failed_outcome(Fault::Storage), "failed:storage");
}

TEST_F(PipelineStages, EmptyTranscriptionClosesAsEmptyAndDeletesTheParkedAudio) {
    // The three ways of holding no transcript: absent, empty, and nothing but whitespace. All of
    // them must count as blank.
    const std::vector<std::optional<std::string>> blank_texts = {std::nullopt, "", "  \n"};
    int index = 0;
    for (const auto& text : blank_texts) {
        const std::string id = "empty-" + std::to_string(index++);
        SCOPED_TRACE(id);
        PipelineRecord start = busy_record(id, PipelineStage::Transcribing);
        start.pending_text = text;
        seed(start, /*with_audio=*/true);

        // Reported through the failing operation, yet the record must end as `Done` with the
        // outcome `empty`: this one fault means that there was nothing to transcribe, so there is
        // nothing to retry and the audio can go.
        mark_pipeline_failed(app, *state, id,
                             classified_error(Fault::EmptyTranscription, "Nothing heard.", ""));

        const PipelineRecord after = on_disk(id);
        EXPECT_EQ(after.stage, PipelineStage::Done);
        EXPECT_EQ(after.outcome, std::optional<std::string>("empty"));
        EXPECT_FALSE(after.pending_text.has_value());
        EXPECT_FALSE(after.last_fault.has_value());
        EXPECT_FALSE(after.audio_file.has_value());
        EXPECT_FALSE(fs::exists(audio_file(id)));
    }
}

TEST_F(PipelineStages, EmptyTranscriptionKeepsARecordThatHoldsATranscript) {
    PipelineRecord start = busy_record(TAKE, PipelineStage::Transcribing);
    // The spaces around the words check that text counts as blank only when nothing is left
    // besides whitespace.
    start.pending_text = "  the words we already have  ";
    seed(start, /*with_audio=*/true);
    const std::string bytes = read_bytes(record_file(TAKE));

    CaptureStderr();
    mark_pipeline_failed(app, *state, TAKE,
                         classified_error(Fault::EmptyTranscription, "Nothing heard.", ""));
    const std::string logged = GetCapturedStderr();

    // Equal bytes mean that even `updated_at` is unchanged: the record is left as it is, still in
    // `Transcribing`, and not saved again. The parked audio stays along with it.
    EXPECT_EQ(read_bytes(record_file(TAKE)), bytes);
    EXPECT_TRUE(fs::exists(audio_file(TAKE)));
    EXPECT_NE(logged.find("[transcribe] " + TAKE +
                          " came back empty but holds a transcript — keeping it"),
              std::string::npos)
        << logged;
}

struct DoneCase {
    std::string label;
    // Passed on as given. An empty string is a case of its own and has to act like an absent id.
    std::optional<std::string> note_id;
    std::optional<std::string> expected_note_id;
    std::optional<std::string> expected_pending_text;
    std::string expected_outcome;
};

// The seeded record already has a note id and a pending text, so each row shows which of the two
// survive. Whatever the outcome, the audio file is deleted and its name leaves the record.
TEST_F(PipelineStages, DoneWithAndWithoutANoteRemovesTheParkedAudio) {
    const std::vector<DoneCase> cases = {
        {"WithNote", "note-7", "note-7", std::nullopt, "note"},
        {"WithoutNote", std::nullopt, "older-note", "half a thought", "inserted"},
        {"WithEmptyNoteId", "", "older-note", "half a thought", "inserted"},
    };
    for (const DoneCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string id = "done-" + c.label;
        seed(busy_record(id, PipelineStage::Inserting), /*with_audio=*/true);

        // The view points into `cases`, which outlives the call, so no copy of the id is needed.
        const std::optional<std::string_view> note_id =
            c.note_id ? std::optional<std::string_view>(*c.note_id) : std::nullopt;
        mark_pipeline_done(app, *state, id, note_id);

        const PipelineRecord after = on_disk(id);
        EXPECT_EQ(after.stage, PipelineStage::Done);
        EXPECT_EQ(after.outcome, std::optional<std::string>(c.expected_outcome));
        EXPECT_EQ(after.note_id, c.expected_note_id);
        EXPECT_EQ(after.pending_text, c.expected_pending_text);
        EXPECT_FALSE(after.last_fault.has_value());
        EXPECT_FALSE(after.audio_file.has_value());
        EXPECT_FALSE(fs::exists(audio_file(id)));
    }
}

TEST_F(PipelineStages, ClosingARecordThatNamesNoAudioLeavesAFileOfThatNameAlone) {
    // Seeded without audio, so the record names none although a file lies at the path its audio
    // would have. Deletion must go by the name in the record and not by a path worked out from the
    // id.
    seed(busy_record(TAKE, PipelineStage::Inserting));
    write_bytes(audio_file(TAKE), "someone else's bytes");

    mark_pipeline_done(app, *state, TAKE, "note-1");

    EXPECT_EQ(on_disk(TAKE).outcome, std::optional<std::string>("note"));
    EXPECT_EQ(read_bytes(audio_file(TAKE)), "someone else's bytes");
}

TEST_F(PipelineStages, OperationsOnAMissingRecordWriteNothing) {
    // The first id is well formed but has no record, the second is malformed. Both must be passed
    // over quietly: these operations change a record and do not create one, nor the folder it
    // would be in.
    for (const std::string& id : {std::string("never-begun"), std::string("../outside")}) {
        SCOPED_TRACE(id);
        mark_pipeline_transcribing(dir.path(), id);
        mark_pipeline_done(app, *state, id, "note-1");
        mark_pipeline_empty(app, *state, id);
        mark_pipeline_failed(app, *state, id, AppError::processing_timed_out());
    }
    EXPECT_FALSE(fs::exists(pipeline_dir(dir.path())));
    EXPECT_FALSE(fs::exists(dir / "outside.json"));
}

TEST_F(PipelineStages, AFailedSaveIsLoggedAndTheCallerGoesOn) {
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> operations =
        {
            {"transcribing",
             [&](const std::string& id) { mark_pipeline_transcribing(dir.path(), id); }},
            {"done", [&](const std::string& id) { mark_pipeline_done(app, *state, id, "n-1"); }},
            {"empty", [&](const std::string& id) { mark_pipeline_empty(app, *state, id); }},
            {"failed",
             [&](const std::string& id) {
                 mark_pipeline_failed(app, *state, id, AppError::no_api_key());
             }},
        };
    for (const auto& [label, operation] : operations) {
        SCOPED_TRACE(label);
        const std::string id = "blocked-" + label;
        PipelineRecord start = busy_record(id, PipelineStage::Transcribing);
        // Without this, closing as empty would stop at the transcript it found and never reach the
        // save that is meant to fail.
        start.pending_text.reset();
        seed(start);
        const std::string bytes = read_bytes(record_file(id));
        // Has to come after `seed`, which must itself write this file, and after the bytes were
        // read for the comparison.
        block_saves_of(id);

        CaptureStderr();
        EXPECT_NO_THROW(operation(id));
        const std::string logged = GetCapturedStderr();

        // Stops at the colon, since the reason that follows comes from the writer.
        EXPECT_NE(logged.find("[pipeline] could not update " + id + ": "), std::string::npos)
            << logged;
        EXPECT_EQ(read_bytes(record_file(id)), bytes);
    }
}

TEST_F(PipelineStages, AudioIsStillDeletedWhenClearingItsNameCannotBeSaved) {
    seed(busy_record(TAKE, PipelineStage::Inserting), /*with_audio=*/true);
    block_saves_of(TAKE);

    CaptureStderr();
    mark_pipeline_done(app, *state, TAKE, "note-1");
    const std::string logged = GetCapturedStderr();

    // Two saves are refused, one closing the record and one clearing the audio's name, and each
    // logs its own line. The first failure does not cut the rest short, so the audio is still
    // deleted.
    EXPECT_EQ(occurrences(logged, "[pipeline] could not update " + TAKE + ": "), 2u) << logged;
    EXPECT_FALSE(fs::exists(audio_file(TAKE)));
}

// ---- notes -------------------------------------------------------------------------------

TEST_F(PipelineStages, NoteFromTextIsAnUnsavedBareNote) {
    // Taken on both sides of the call so that the note's own time can be checked as lying between
    // them.
    const UtcTime before = now_utc();
    const Note note = note_from_text("spoken words");
    const UtcTime after = now_utc();

    // No id, title or recording id is set, so the comparison shows that the note gets none of them
    // until it is really created.
    Note expected;
    expected.transcription = "spoken words";
    expected.created_at = note.created_at;
    EXPECT_EQ(note, expected);
    EXPECT_GE(note.created_at, before);
    EXPECT_LE(note.created_at, after);
    EXPECT_TRUE(notes_in_memory().empty());
    EXPECT_FALSE(fs::exists(dir / "notes.json"));
}

TEST_F(PipelineStages, NewNoteGoesToTheFrontOfTheNotesAndIntoTheFile) {
    // Placed first so that the order can be seen: the new note must land ahead of a note already
    // in the list.
    state->notes.lock_unchecked()->append(stored_note("old-note", std::nullopt));
    const std::vector<TimelineSpan> timeline = {{12, 3'000}, {7, 1'500}};
    const UtcTime before = now_utc();

    auto note =
        create_note_for_recording(*state, "Ship the release on Friday. Then rest.", timeline, TAKE);
    ASSERT_TRUE(note.has_value()) << note.error().display();

    // The `4` opening the third group is the UUID version, and the `[89ab]` opening the fourth is
    // the variant, so an id of the right shape but another version does not pass.
    static const std::regex UUID_V4(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
        "[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(note->id, UUID_V4)) << note->id;
    // Compared with the title function's own result, so this test does not fix the wording of
    // titles.
    EXPECT_EQ(note->auto_title, heuristic_title("Ship the release on Friday. Then rest."));
    EXPECT_EQ(note->transcription, "Ship the release on Friday. Then rest.");
    EXPECT_EQ(note->timeline, timeline);
    EXPECT_EQ(note->recording_id, std::optional<std::string>(TAKE));
    EXPECT_GE(note->created_at, before);
    EXPECT_FALSE(note->user_title.has_value());
    EXPECT_FALSE(note->enhanced_text.has_value());

    const std::vector<Note> notes = notes_in_memory();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], *note);
    EXPECT_EQ(notes[1].id, "old-note");
    EXPECT_EQ(notes_in_file(), notes);
    // The title came from the text, yet the counter still went from 0 to 1: it counts notes made,
    // not just those named after it.
    EXPECT_EQ(settings_in_file().note_counter, 1u);
}

// Neither call names a recording, so there is nothing to match and two notes must result.
TEST_F(PipelineStages, EachNewNoteGetsItsOwnId) {
    auto first = create_note_for_recording(*state, "one", std::nullopt, std::nullopt);
    auto second = create_note_for_recording(*state, "two", std::nullopt, std::nullopt);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(notes_in_memory().front().id, second->id);
}

TEST_F(PipelineStages, UntitledTextIsNamedAfterTheRaisedCounter) {
    // The counter is raised first and the title uses the raised value: 6 becomes 7 and the note is
    // called "Text 7".
    state->settings.lock_unchecked()->note_counter = 6;
    const std::string text = "...";
    ASSERT_FALSE(heuristic_title(text).has_value()) << "the fixture needs a text without title";

    auto note = create_note_for_recording(*state, text, std::nullopt, std::nullopt);
    ASSERT_TRUE(note.has_value()) << note.error().display();

    EXPECT_EQ(note->auto_title, "Text 7");
    EXPECT_EQ(settings_in_memory().note_counter, 7u);
    EXPECT_EQ(settings_in_file().note_counter, 7u);
}

TEST_F(PipelineStages, DuplicateRecordingReturnsTheFirstNoteAndSavesNothing) {
    {
        // The guard lives in a block of its own, so the notes are unlocked before the lines below
        // lock them again.
        auto notes = state->notes.lock_unchecked();
        notes->append(stored_note("unrelated", "take-other"));
        notes->append(stored_note("newest-of-take", TAKE));
        // Two notes share the recording. Both are dated about an hour back, so the place in the
        // list decides: the search must stop at index 1 and not reach this one.
        notes->append(stored_note("older-of-take", TAKE));
    }
    state->settings.lock_unchecked()->note_counter = 4;
    const std::vector<Note> before = notes_in_memory();

    CaptureStderr();
    auto note = create_note_for_recording(*state, "again", std::nullopt, TAKE);
    const std::string logged = GetCapturedStderr();

    ASSERT_TRUE(note.has_value()) << note.error().display();
    EXPECT_EQ(*note, before[1]);
    EXPECT_EQ(notes_in_memory(), before);
    EXPECT_EQ(settings_in_memory().note_counter, 4u);
    // Notes put straight into the list do not count as notes whose save failed, so finding one
    // writes nothing. `NoteOnlyInMemoryIsSavedBeforeItCountsAsTheRecordingsNote` covers the case
    // where a save is still owed.
    EXPECT_FALSE(fs::exists(dir / "notes.json"));
    EXPECT_FALSE(fs::exists(dir / "settings.json"));
    EXPECT_NE(logged.find("[notes] recording " + TAKE +
                          " is already note newest-of-take — returning it instead of creating a "
                          "duplicate"),
              std::string::npos)
        << logged;
}

TEST_F(PipelineStages, SameRecordingTwiceGivesOneNoteAndRaisesTheCounterOnce) {
    state->settings.lock_unchecked()->note_counter = 6;

    CaptureStderr();
    auto first = create_note_for_recording(*state, "first take text", std::nullopt, TAKE);
    auto second = create_note_for_recording(*state, "different text", std::nullopt, TAKE);
    const std::string logged = GetCapturedStderr();

    ASSERT_TRUE(first.has_value() && second.has_value());
    // The second text is dropped: the recording decides which note is returned, not the words.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(notes_in_memory().size(), 1u);
    // From 6 to 7 and no further, so the duplicate must be noticed before the counter is raised.
    EXPECT_EQ(settings_in_file().note_counter, 7u);
    EXPECT_EQ(occurrences(logged, "is already note " + first->id), 1u) << logged;
}

TEST_F(PipelineStages, OverlappingCreationsForOneRecordingLeaveOneNote) {
    constexpr int CREATORS = 4;
    // Lets all four threads go together, so that their creations really overlap and looking for
    // the note and adding it have to act as one step.
    std::latch start(CREATORS);
    // Sized up front, so each thread writes its own slot and no lock is needed. A failed creation
    // leaves its slot empty, which the check after the joins reports.
    std::vector<std::optional<Note>> results(CREATORS);
    std::vector<std::thread> creators;
    for (int i = 0; i < CREATORS; ++i) {
        // `i` is captured by value because the loop goes on changing it while the threads run.
        creators.emplace_back([&, i] {
            start.arrive_and_wait();
            auto note = create_note_for_recording(*state, "same take", std::nullopt, TAKE);
            if (note) {
                results[i] = std::move(*note);
            }
        });
    }
    for (auto& creator : creators) {
        creator.join();
    }

    const std::vector<Note> notes = notes_in_memory();
    ASSERT_EQ(notes.size(), 1u);
    for (const auto& result : results) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->id, notes[0].id);
    }
    EXPECT_EQ(notes_in_file(), notes);
}

TEST_F(PipelineStages, BlankOrUnequalRecordingIdDoesNotFindANote) {
    struct Case {
        std::string label;
        std::string stored_id;
        std::string given_id;
        std::optional<std::string> expected_recording_id;
    };
    // In the first three rows the stored and the given id are equal but blank, and blank ids must
    // not match; the new note then stores no recording id. The last two rows differ by one leading
    // space or by case and must not match either, and there the given id is stored exactly as it
    // came.
    const std::vector<Case> cases = {
        {"Empty", "", "", std::nullopt},
        {"Spaces", "   ", "   ", std::nullopt},
        {"Tabs and newlines", "\t\n", "\t\n", std::nullopt},
        {"Not trimmed", TAKE, " " + TAKE, " " + TAKE},
        {"Case matters", "take-a", "TAKE-A", "TAKE-A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        {
            auto notes = state->notes.lock_unchecked();
            // At the front, so the candidate is the first note a search would meet.
            notes->insert_front(stored_note("stored-" + c.label, c.stored_id));
        }
        // Counted after the candidate went in. Notes pile up from case to case, so the check is
        // for one more and not for a fixed total.
        const std::size_t count = notes_in_memory().size();

        auto note = create_note_for_recording(*state, "fresh words", std::nullopt, c.given_id);
        ASSERT_TRUE(note.has_value()) << note.error().display();

        EXPECT_NE(note->id, "stored-" + c.label);
        EXPECT_EQ(note->recording_id, c.expected_recording_id);
        EXPECT_EQ(notes_in_memory().size(), count + 1);
        EXPECT_EQ(notes_in_memory().front().id, note->id);
    }
}

TEST_F(PipelineStages, AFailedSettingsSaveMakesNoNote) {
    state->settings.lock_unchecked()->note_counter = 2;
    // The file does not exist yet; holding its path is enough to have the save refused.
    hold_unread_file(dir / "settings.json");

    auto note = create_note_for_recording(*state, "words", std::nullopt, TAKE);

    ASSERT_FALSE(note.has_value());
    EXPECT_EQ(note.error().kind(), AppError::Kind::Io) << note.error().display();
    // No note in memory means that the settings are saved before the note is added, so a failure
    // there leaves nothing to undo in the list.
    EXPECT_TRUE(notes_in_memory().empty());
    EXPECT_FALSE(fs::exists(dir / "notes.json"));
    // Raised from 2 to 3 and not put back, so the next untitled note will skip a number.
    EXPECT_EQ(settings_in_memory().note_counter, 3u) << "the raised counter stays in memory";
}

TEST_F(PipelineStages, AFailedNotesSaveReturnsTheError) {
    hold_unread_file(dir / "notes.json");

    auto note = create_note_for_recording(*state, "words to keep", std::nullopt, TAKE);

    ASSERT_FALSE(note.has_value());
    EXPECT_EQ(note.error().kind(), AppError::Kind::Io) << note.error().display();
    EXPECT_FALSE(fs::exists(dir / "notes.json"));
    const std::vector<Note> notes = notes_in_memory();
    ASSERT_EQ(notes.size(), 1u) << "the note stays in memory for the next save";
    EXPECT_EQ(notes[0].transcription, "words to keep");
    // The settings were already saved when the notes were refused, so the counter in the file has
    // gone up although the call failed.
    EXPECT_EQ(settings_in_file().note_counter, 1u);
}

// A note whose save failed is only in memory: found again as the recording's note, it is saved
// before it is answered, and while the file still refuses it the refusal is the answer, so that
// nobody throws the take's audio away for a note the file does not hold.
TEST_F(PipelineStages, NoteOnlyInMemoryIsSavedBeforeItCountsAsTheRecordingsNote) {
    hold_unread_file(dir / "notes.json");
    ASSERT_FALSE(create_note_for_recording(*state, "words to keep", std::nullopt, TAKE));
    // The second call finds the note that the first one left in memory and tries to save it.
    // Answering with that note here would tell the caller it was stored.
    const auto still_refused =
        create_note_for_recording(*state, "words to keep", std::nullopt, TAKE);
    ASSERT_FALSE(still_refused.has_value());
    EXPECT_EQ(still_refused.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(fs::exists(dir / "notes.json"));

    quillan::testing::release_held_files();
    const auto note = create_note_for_recording(*state, "words to keep", std::nullopt, TAKE);
    ASSERT_TRUE(note.has_value()) << note.error().display();
    const std::vector<Note> in_file = notes_in_file();
    ASSERT_EQ(in_file.size(), 1u);
    EXPECT_EQ(in_file[0].id, note->id);
    // Three calls and still one note: the retries save the note left by the first call and do not
    // add their own.
    EXPECT_EQ(notes_in_memory().size(), 1u);
}

TEST_F(PipelineStages, PoisonedLocksFailTheCreationAsInternal) {
    const std::vector<std::pair<std::string, std::function<void()>>> poisoners = {
        {"notes",
         [&] {
             // The exception unwinds through the guard while it holds the lock, and that is what
             // poisons the mutex. The name `guard` is otherwise unused, but without it the lock
             // would be gone before the throw.
             auto guard = state->notes.lock_unchecked();
             throw std::runtime_error("a task failed holding the notes");
         }},
        {"settings",
         [&] {
             auto guard = state->settings.lock_unchecked();
             throw std::runtime_error("a task failed holding the settings");
         }},
    };
    for (const auto& [label, poison] : poisoners) {
        SCOPED_TRACE(label);
        // Poison stays with a state, so each lock is tried on a fresh folder and app; otherwise
        // the second case could fail because of the first one's lock.
        TempDir other;
        FakeAppHandle other_app;
        other_app.states().emplace<AppState>(other.path(), std::vector<Note>{}, Settings{},
                                             std::nullopt, std::nullopt, std::nullopt);
        // The poisoners read `state` when they run, not when they were built, so pointing it at
        // the new app is what makes them hit this round's locks.
        state = try_app_state(other_app.states());
        EXPECT_THROW(poison(), std::runtime_error);

        auto note = create_note_for_recording(*state, "words", std::nullopt, TAKE);

        ASSERT_FALSE(note.has_value());
        EXPECT_EQ(note.error().kind(), AppError::Kind::Internal);
        // Whichever of the two locks is poisoned, the error text is the same, so a caller cannot
        // tell from it which one it was.
        EXPECT_EQ(note.error().text(), poisoned_mutex_error().text());
        EXPECT_FALSE(fs::exists(other / "notes.json"));
        // `other_app` is destroyed at the end of this round and its state goes with it, so the
        // pointer is cleared and not left dangling.
        state = nullptr;
    }
}

}  // namespace
}  // namespace quillan
