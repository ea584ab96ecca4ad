// Segment transcription and session assembly: each segment is paid for once, silence is never
// sent, a take is delivered only with every segment's text (a segment that fails, for whatever
// fault and however long, or whose audio is damaged on disk, holds it), and a transcript
// already in hand is never asked for again. The
// service is scripted per segment (each segment's audio is filled with its own marker byte), or
// a loopback relay for the run through the command table.
#include "commands/takes/segments.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "domain/notices/notices.hpp"
#include "records/pipeline_stages.hpp"
#include "records/pipeline_store.hpp"
#include "support/call_command.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_relay.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using test::FakeAppHandle;
using test::offline_error;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Session id that lay_out_session writes under and that the fixture passes to both commands, so
// that tests laying a session out need not carry an id around.
constexpr std::string_view SESSION = "8e4a2c6b-0d1f-4e3a-9b5c-7d6e5f4a3b2c";
constexpr std::string_view TAKE_ID = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
constexpr std::string_view WEBM = "audio/webm;codecs=opus";
// Sentence a user reads when a take holds nothing to transcribe. It comes as an error from
// session_assemble, although the journal record is then closed as Done.
constexpr std::string_view EMPTY_SENTENCE = "No speech detected (empty_transcription)";
constexpr std::string_view UNAVAILABLE =
    "Transcription is unavailable right now. Your recording is saved — open Quillan to try again.";
constexpr std::string_view UNREACHABLE =
    "Quillan could not reach the transcription service. Please try again in a moment.";

// Long enough to pass the empty-audio gate of the transcription entry point.
constexpr std::size_t SEGMENT_BYTES = 2'000;

// A fault that may pass on its own; the hold tests use it where a segment fails in one run and
// could succeed in a later one.
AppError rate_limited() {
    return classified_error(Fault::RateLimited, "busy", "429 from the relay");
}

// What the scripted service answers for the segment whose audio is filled with a marker.
using Outcome = test::ScriptedRelay::Outcome;
// These are pointers to the static makers of ScriptedRelay, so says("text") and fails(error) build
// an Outcome and read like words in the tests.
constexpr auto says = &test::ScriptedRelay::says;
constexpr auto fails = &test::ScriptedRelay::fails;

// The relay route; a marker with no answer, or audio without a marker, fails as unreadable.
class ScriptedService : public test::ScriptedRelay {
  public:
    // The default outcome is a failure, so a segment that a test did not expect to be sent shows
    // up as a failed transcription instead of passing unnoticed.
    ScriptedService() : ScriptedRelay(fails(AppError::internal("unreadable audio"))) {}
};

// The text of a refusal; a call that succeeded reads "(no refusal)".
template <typename T>
std::string refusal(const Result<T>& result) {
    // Returning a marker text on success lets a test compare the refusal in one EXPECT_EQ: an
    // unexpected success fails with a readable difference, and no missing error is read.
    return result ? std::string("(no refusal)") : result.error().text();
}

Settings relay_settings() {
    Settings settings;
    settings.model_name = "whisper-1";
    return settings;
}

// One segment as a test lays it out: its audio marker, and what its journal says.
struct Laid {
    // The byte that fills the whole audio of the segment. The scripted service picks its answer by
    // it, so segments that must be told apart need different markers.
    char marker = 'A';
    std::uint64_t duration_ms = 30'000;
    // Zero means that sound was measured and none was found, which keeps the segment from being
    // sent. No value means that it was not measured, and such a segment is sent as usual.
    std::optional<std::uint64_t> speech_ms = 20'000;
    std::optional<std::string> text;  // a journalled transcript
    std::size_t bytes = SEGMENT_BYTES;
};

// A finished session written through the store, its journalled texts after the seal lines, and
// a journal record for the recording id unless there is none.
void lay_out_session(const fs::path& data_dir, const std::vector<Laid>& segments,
                     std::optional<std::string_view> recording_id = TAKE_ID,
                     std::string_view mime_type = WEBM) {
    if (recording_id) {
        // The pipeline record has to exist before the assembly, since the tests read its stage,
        // attempts and outcome afterwards.
        ASSERT_TRUE(ensure_pipeline_record(data_dir, *recording_id, "button", std::nullopt));
    }
    const SessionMeta meta{
        .session_id = std::string(SESSION),
        .source = "button",
        .mime_type = std::string(mime_type),
        .started_at = "2026-03-02T08:15:04+00:00",
        .note_id = std::nullopt,
        .recording_id = recording_id ? std::optional<std::string>(*recording_id) : std::nullopt};
    auto session = create_session_dir(data_dir, meta);
    ASSERT_TRUE(session.has_value());
    for (std::uint32_t index = 0; index < segments.size(); ++index) {
        const Laid& laid = segments[index];
        // Each segment passes through open, append and seal in that order; the seal writes the
        // journal line with its duration and speech, while its text is still null.
        ASSERT_TRUE(open_segment(*session, index));
        ASSERT_TRUE(append_segment(*session, index, std::string(laid.bytes, laid.marker)));
        ASSERT_TRUE(seal_segment(*session, index, laid.duration_ms, laid.speech_ms));
    }
    // A second pass puts the text lines after all the seal lines. The journal then holds two lines
    // for one index, and a reader has to take the text from the later one.
    for (std::uint32_t index = 0; index < segments.size(); ++index) {
        const Laid& laid = segments[index];
        if (!laid.text)
            continue;
        // The line repeats the index, size and duration of the segment but leaves speech_ms out,
        // as the line written after a real transcription does.
        const auto line = segment_journal_line(SegmentRecord{.index = index,
                                                             .bytes = laid.bytes,
                                                             .duration_ms = laid.duration_ms,
                                                             .text = laid.text,
                                                             .speech_ms = std::nullopt});
        ASSERT_TRUE(session->journal.write(*line + "\n"));
    }
    // The session is handed over and closed here, so the code under test finds it on disk and not
    // as one that is still open.
    drop_open_session(std::move(*session));
}

class SegmentAssembly : public ::testing::Test {
  protected:
    // Members are built before this body runs, so dir already has its path. AppState lives in the
    // app's state registry, and the pointer fetched from it stays a plain view that the fixture
    // does not own.
    SegmentAssembly() {
        app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, relay_settings(),
                                       std::nullopt, std::nullopt, std::nullopt);
        state = try_app_state(app.states());
    }

    void lay_out(const std::vector<Laid>& segments,
                 std::optional<std::string_view> recording_id = TAKE_ID,
                 std::string_view mime_type = WEBM) {
        lay_out_session(dir.path(), segments, recording_id, mime_type);
    }

    // Runs the whole assembly against the scripted service. With save false the note is only
    // answered, which the tests use to look at the text without storing anything.
    Result<Note> assemble(bool save = true) {
        return session_assemble(app, *state, seg, SESSION, save, service.clients());
    }

    Result<std::string> transcribe(std::uint32_t index) {
        return transcribe_segment(*state, seg, SESSION, index, service.clients());
    }

    [[nodiscard]] fs::path folder() const { return session_dir(dir.path(), SESSION); }
    // Reads the record from disk at each call, so a check made after a run sees what that run
    // stored and not a copy from before it.
    std::optional<PipelineRecord> record() const {
        return read_pipeline_record(dir.path(), TAKE_ID);
    }
    // The list is returned by value. The temporary lock lasts to the end of the return expression,
    // so the copy is made while it is held.
    std::vector<Note> notes() { return state->notes.lock_unchecked()->notes(); }
    // Reads the session folder afresh, which makes it a check of what was journalled and not of
    // what memory holds. It yields an empty list unless exactly one session is found.
    std::vector<SegmentRecord> segments_on_disk() const {
        const auto sessions = list_sessions(dir.path());
        return sessions && sessions->size() == 1 ? sessions->front().segments
                                                 : std::vector<SegmentRecord>{};
    }

    // Declared first and so destroyed last: the app and its state are gone before the folder they
    // write to is removed.
    TempDir dir;
    // Stands before app so that the setting is in force by the time the constructor builds
    // AppState, and is put back only after app is gone.
    test::ScopedSecretSetting no_shared_key{OPENROUTER_SHARED_KEY_VARIABLE, nullptr};
    FakeAppHandle app;
    AppState* state = nullptr;
    SegmentState seg;
    ScriptedService service;
};

// ---- One segment ----

TEST_F(SegmentAssembly, SegmentIsTranscribedOnceAndJournalledAtOnce) {
    lay_out({{.marker = 'A'}});
    service.answer('A', says("Meet me at the station at noon."));
    EXPECT_EQ(transcribe(0), "Meet me at the station at noon.");
    // The second call has to find the text in the journal; the count of one request below is what
    // proves that the service was not asked again.
    EXPECT_EQ(transcribe(0), "Meet me at the station at noon.");
    EXPECT_EQ(service.asked('A'), 1U);
    ASSERT_EQ(segments_on_disk().size(), 1U);
    EXPECT_EQ(segments_on_disk()[0].text, "Meet me at the station at noon.");
    EXPECT_EQ(segments_on_disk()[0].duration_ms, 30'000U);
}

TEST_F(SegmentAssembly, TextOfAnOpenSessionGoesThroughItsOwnJournalWriter) {
    // This session stays open while its first segment is transcribed, unlike those from lay_out.
    // It has no recording id, so no journal record takes part.
    const auto begun = segment_begin(*state, seg,
                                     SegmentBeginArgs{.source = "overlay",
                                                      .mime_type = std::string(WEBM),
                                                      .note_id = std::nullopt,
                                                      .recording_id = std::nullopt});
    ASSERT_TRUE(begun.has_value());
    ASSERT_TRUE(segment_push(seg, *begun, 0, encode_base64(std::string(SEGMENT_BYTES, 'A'))));
    // Seals segment 0 with 30 seconds, 9 of them speech, and opens segment 1. Segment 0 can then
    // be transcribed while the recording goes on.
    ASSERT_TRUE(segment_roll(seg, *begun, 0, 30'000, 1, 9'000));
    service.answer('A', says("Bring the blue folder."));
    EXPECT_EQ(transcribe_segment(*state, seg, *begun, 0, service.clients()),
              "Bring the blue folder.");
    // Recording continues after the text was journalled, which shows that the session's writer
    // still works and that the text line did not cut in on it.
    ASSERT_TRUE(segment_push(seg, *begun, 1, encode_base64(std::string(SEGMENT_BYTES, 'B'))));
    ASSERT_TRUE(segment_finish(seg, *begun, 1, 4'000, std::nullopt));
    const std::string journal = read_bytes(session_dir(dir.path(), *begun) / "journal.jsonl");
    // The order is seal, text, seal. The size is that of the decoded audio, 2000 bytes, and not of
    // its base64 form. An unmeasured speech length leaves its key out, whereas a missing text is
    // written as null.
    EXPECT_EQ(journal,
              R"({"index":0,"bytes":2000,"durationMs":30000,"text":null,"speechMs":9000})"
              "\n"
              R"({"index":0,"bytes":2000,"durationMs":30000,"text":"Bring the blue folder."})"
              "\n"
              R"({"index":1,"bytes":2000,"durationMs":4000,"text":null})"
              "\n");
}

TEST_F(SegmentAssembly, SilentSegmentIsNeverSent) {
    lay_out({{.marker = 'A', .speech_ms = 0}});
    CaptureStderr();
    // The empty text is a success, so the caller needs no special case for silence.
    EXPECT_EQ(transcribe(0), "");
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(service.asked_in_all(), 0U);
    EXPECT_NE(
        log.find(fmt::format(
            "[segments] segment 0 of {}: no sound above the noise floor — not sent", SESSION)),
        std::string::npos)
        << log;
    // Silence writes no text line: the zero speech length in the seal line is enough to skip the
    // segment again next time.
    EXPECT_EQ(segments_on_disk()[0].text, std::nullopt);
}

TEST_F(SegmentAssembly, EmptyAnswerIsJournalledAsTheEmptyText) {
    lay_out({{.marker = 'A'}});
    // The service reports a recording without words as an error, but for one segment that is a
    // valid answer. It is stored as an empty string, which differs from no value: the first means
    // asked and empty, the second not yet asked.
    service.answer('A', fails(AppError::gemini("empty_transcription")));
    EXPECT_EQ(transcribe(0), "");
    EXPECT_EQ(transcribe(0), "");
    EXPECT_EQ(service.asked('A'), 1U);
    EXPECT_EQ(segments_on_disk()[0].text, "");
}

TEST_F(SegmentAssembly, FailedTranscriptionJournalsNothing) {
    lay_out({{.marker = 'A'}});
    service.answer('A', fails(rate_limited()));
    const auto failed = transcribe(0);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(fault_of(failed.error()), Fault::RateLimited);
    // With no text in the journal the segment still counts as open, so a later run may ask for it
    // again.
    EXPECT_EQ(segments_on_disk()[0].text, std::nullopt);
}

TEST_F(SegmentAssembly, PartialFileOfACutOffTakeIsSentAndItsEstimateJournalled) {
    lay_out({{.marker = 'A', .text = "Bring the blue folder."}});
    // A file still under its .part name, with no journal line of its own, is what remains of a
    // segment that was being written when the take was cut off.
    write_bytes(folder() / "000001.seg.part", std::string(3'000, 'B'));
    service.answer('B', says("And the red one."));
    EXPECT_EQ(transcribe(1), "And the red one.");
    const auto segments = segments_on_disk();
    ASSERT_EQ(segments.size(), 2U);
    // Without a seal line there is no measured duration, so one is estimated from the size: 3'000
    // bytes are journalled as 500 ms. The speech length stays unset because nothing measured it.
    EXPECT_EQ(segments[1], (SegmentRecord{.index = 1,
                                          .bytes = 3'000,
                                          .duration_ms = 500,
                                          .text = "And the red one.",
                                          .speech_ms = std::nullopt}));
}

TEST_F(SegmentAssembly, MissingSegmentAndMissingSessionAreNamed) {
    lay_out({{.marker = 'A'}});
    // The session exists but has no segment 4, so the refusal names the segment; below, with an id
    // that was never laid out, it names the session.
    EXPECT_EQ(refusal(transcribe(4)), fmt::format("segment 4 of session {} is missing", SESSION));
    const std::string_view other = "0a0b0c0d-0e0f-4a1b-8c2d-3e4f5a6b7c8d";
    EXPECT_EQ(refusal(transcribe_segment(*state, seg, other, 0, service.clients())),
              fmt::format("unknown recording session {}", other));
    EXPECT_EQ(refusal(session_assemble(app, *state, seg, other, true, service.clients())),
              fmt::format("unknown recording session {}", other));
}

// Reads four bytes with the lowest first, as WAV stores its sizes: 34 27 00 00 in hex gives
// 0x2734, or 10'036. The step through unsigned char matters, because a plain char may be signed
// and a byte from 0x80 up would then spread ones over the higher bits.
std::uint32_t le32_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t byte = 0; byte < 4; ++byte)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + byte]))
                 << (8 * byte);
    return value;
}

// Builds a WAV whose two size fields are still zero, as when recording stops before the header is
// completed. The RIFF size sits at offset 4, the data tag at 36 and the data size at 40. The size
// must be at least 44, and the tag four characters long, or the later offsets shift.
std::string wav_without_sizes(std::size_t size, std::string_view data_tag = "data") {
    // Filling everything with W first keeps the marker in the audio part, so the scripted service
    // can still recognise the segment.
    std::string bytes(size, 'W');
    bytes.replace(0, 4, "RIFF");
    bytes.replace(4, 4, std::string(4, '\0'));
    bytes.replace(8, 4, "WAVE");
    bytes.replace(36, 4, data_tag);
    bytes.replace(40, 4, std::string(4, '\0'));
    return bytes;
}

TEST_F(SegmentAssembly, CutOffWavIsSentWithItsRealSizesAndTheFileIsLeftAlone) {
    lay_out({{.marker = 'W', .bytes = 10'044}}, TAKE_ID, "audio/wav");
    const std::string cut_off = wav_without_sizes(10'044);
    // Replaces the sealed audio with a file of the same length, so the size in the journal still
    // agrees with the disk.
    write_bytes(folder() / "000000.seg", cut_off);
    service.answer('W', says("Call me back tomorrow."));
    ASSERT_TRUE(transcribe(0).has_value());
    ASSERT_EQ(service.audio_sent().size(), 1U);
    const std::string sent = service.audio_sent()[0];
    // The RIFF size leaves out the first 8 bytes, 10'044 - 8 = 10'036, and the data size leaves
    // out the 44-byte header, 10'044 - 44 = 10'000.
    EXPECT_EQ(le32_at(sent, 4), 10'036U);
    EXPECT_EQ(le32_at(sent, 40), 10'000U);
    EXPECT_EQ(sent.substr(44), cut_off.substr(44));
    // The sizes are filled in only in the copy that is sent; the recording on disk must stay byte
    // for byte as it was.
    EXPECT_EQ(read_bytes(folder() / "000000.seg"), cut_off);
}

TEST_F(SegmentAssembly, WavWithoutItsDataTagIsSentAsItIs) {
    lay_out({{.marker = 'W', .bytes = 10'044}}, TAKE_ID, "audio/wav");
    // With another tag at offset 36 the four bytes at 40 cannot be taken for the size of the
    // audio, so nothing in the header may be rewritten, not even the zero RIFF size.
    const std::string odd = wav_without_sizes(10'044, "LIST");
    write_bytes(folder() / "000000.seg", odd);
    service.answer('W', says("Call me back tomorrow."));
    ASSERT_TRUE(transcribe(0).has_value());
    EXPECT_EQ(service.audio_sent().at(0), odd);
}

// ---- Assembly ----

// The journal is the only memory a new process has: texts a run before the crash paid for are
// read from it and never asked for again.
TEST_F(SegmentAssembly, JournalledTextsAreNeverSentAgainAfterARestart) {
    lay_out({{.marker = 'A'}, {.marker = 'B'}, {.marker = 'C'}});
    // A forked child has its own memory, so its state, its service and their counters are lost
    // with it. Only what it wrote to disk reaches the parent, as with a real crash.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        AppState fresh(dir.path(), {}, relay_settings(), std::nullopt, std::nullopt, std::nullopt);
        SegmentState fresh_seg;
        ScriptedService before_crash;
        before_crash.answer('A', says("Meet me at the station"));
        before_crash.answer('B', says("at noon."));
        // Segments 0 and 1 are transcribed outside an assembly and C is left open, so the parent
        // has exactly one segment to pay for.
        const bool ok = transcribe_segment(fresh, fresh_seg, SESSION, 0, before_crash.clients()) &&
                        transcribe_segment(fresh, fresh_seg, SESSION, 1, before_crash.clients());
        // A failed transcription leaves with a normal exit code and the child's crash is a signal,
        // so the parent can tell the two apart. SIGKILL runs no destructors and flushes nothing,
        // which means the texts must already be in the journal file.
        if (!ok)
            ::_exit(2);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Without this check a child that failed early would look like a crash, and the requests
    // counted below would mislead.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not get to its crash";

    service.answer('C', says("Bring the blue folder."));
    const auto note = assemble();
    ASSERT_TRUE(note.has_value()) << note.error().display();
    EXPECT_EQ(note->transcription, "Meet me at the station at noon. Bring the blue folder.");
    // These counters belong to the parent's service; what the child asked is not in them.
    EXPECT_EQ(service.asked('A'), 0U);
    EXPECT_EQ(service.asked('B'), 0U);
    EXPECT_EQ(service.asked('C'), 1U);
    EXPECT_EQ(record()->stage, PipelineStage::Done);
    EXPECT_EQ(record()->note_id, note->id);
    // One counted run: the assembly in the parent. The single transcriptions in the child did not
    // raise the count.
    EXPECT_EQ(record()->attempts, 1U);
}

TEST_F(SegmentAssembly, SessionWhoseTextsAreAllKnownSendsNothingAndCountsNothing) {
    lay_out({{.marker = 'A', .text = "Meet me"}, {.marker = 'B', .text = "at noon."}});
    CaptureStderr();
    const auto note = assemble();
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->transcription, "Meet me at noon.");
    EXPECT_EQ(service.asked_in_all(), 0U);
    EXPECT_EQ(log.find("[segments]"), std::string::npos) << log;
    // A run that has nothing to send is not a try, so the record stays at zero and no attempts
    // file is created in the session folder.
    EXPECT_EQ(record()->attempts, 0U);
    EXPECT_FALSE(fs::exists(folder() / "attempts"));
}

TEST_F(SegmentAssembly, SilentSegmentsAreLeftOutWithoutBeingSent) {
    lay_out({{.marker = 'A', .speech_ms = 0}, {.marker = 'B'}, {.marker = 'C', .speech_ms = 0}});
    service.answer('B', says("Only this was said."));
    const auto note = assemble();
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->transcription, "Only this was said.");
    EXPECT_EQ(service.asked_in_all(), 1U);
    // Silent segments get no span. The 19 characters are the whole of "Only this was said.", with
    // no joining space since no other text follows.
    EXPECT_EQ(note->timeline, (std::vector<TimelineSpan>{{.chars = 19, .duration_ms = 30'000}}));
}

TEST_F(SegmentAssembly, TakeOfSilenceOnlySendsNothingAndClosesTheRecordAsEmpty) {
    lay_out({{.marker = 'A', .speech_ms = 0}, {.marker = 'B', .speech_ms = 0}});
    const auto answer = assemble();
    ASSERT_FALSE(answer.has_value());
    // An empty take is answered as an error so that no note is made, yet the record is Done with
    // the outcome "empty": there is nothing left to try again.
    EXPECT_EQ(user_sentence(answer.error()), EMPTY_SENTENCE);
    EXPECT_EQ(service.asked_in_all(), 0U);
    EXPECT_EQ(record()->stage, PipelineStage::Done);
    EXPECT_EQ(record()->outcome, "empty");
    EXPECT_EQ(record()->attempts, 0U);
    EXPECT_FALSE(fs::exists(folder() / "attempts"));
    // Closing the record does not delete the recording; its folder is still there afterwards.
    EXPECT_TRUE(fs::exists(folder()));
}

TEST_F(SegmentAssembly, SessionWithoutSegmentsIsEmpty) {
    lay_out({});
    const auto answer = assemble();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(user_sentence(answer.error()), EMPTY_SENTENCE);
    // With no segments at all the take ends like one of pure silence.
    EXPECT_EQ(record()->outcome, "empty");
    EXPECT_EQ(service.asked_in_all(), 0U);
}

// One assembly run against the service, from a given attempt count.
struct HoldCase {
    std::string name;
    std::vector<Laid> segments;
    // Answers by marker for segments that are expected to be sent. A segment with a journalled
    // text needs none, and the failed entries also give the number expected in the error detail.
    std::map<char, Outcome> outcomes;
    // Written to both the journal record and the attempts file before the run, so the two start in
    // agreement.
    std::uint32_t attempts_before = 0;
    // Held, or delivered as this transcript.
    std::optional<std::string> delivered;
    Fault fault = Fault::Internal;  // of the hold
    std::string_view sentence;      // of the hold
    std::uint32_t attempts_after = 0;
};

// The cases pin down when a run is counted and which fault names the hold. A success or a fault
// other than offline raises the count, as in 3 to 4 or 6 to 7; a run with only offline failures
// leaves it, so 9 stays 9, and a text journalled earlier does not count as a success of this run.
// Going past five changes nothing about holding.
std::vector<HoldCase> hold_cases() {
    // None of these has a text yet, so all three are sent. In most cases A succeeds and B fails,
    // which makes them partly transcribed takes.
    const std::vector<Laid> three = {{.marker = 'A'}, {.marker = 'B'}, {.marker = 'C'}};
    // For common faults the user reads the sentence of the matching notice. A storage fault keeps
    // the sentence of its own error, and offline has the one in UNREACHABLE.
    const std::string_view busy = notices::for_fault(Fault::RateLimited)->body;
    return {
        {.name = "a passing fault within the first five runs holds",
         .segments = three,
         .outcomes = {{'A', says("One.")}, {'B', fails(rate_limited())}, {'C', says("Three.")}},
         .attempts_before = 3,
         .fault = Fault::RateLimited,
         .sentence = busy,
         .attempts_after = 4},
        {.name = "the fifth counted run still holds: a missing segment is never left out",
         .segments = three,
         .outcomes = {{'A', says("One.")}, {'B', fails(rate_limited())}, {'C', says("Three.")}},
         .attempts_before = 4,
         .fault = Fault::RateLimited,
         .sentence = busy,
         .attempts_after = 5},
        {.name = "a lasting fault holds the take with that fault",
         .segments = three,
         .outcomes = {{'A', says("One.")},
                      {'B', fails(classified_error(Fault::QuotaExceeded, "limit", "daily"))},
                      {'C', says("Three.")}},
         .fault = Fault::QuotaExceeded,
         .sentence = notices::for_fault(Fault::QuotaExceeded)->body,
         .attempts_after = 1},
        {.name = "a storage fault holds the take with the store's own sentence",
         .segments = three,
         .outcomes = {{'A', says("One.")},
                      {'B', fails(classified_error(Fault::Storage, "The disk said no.", "EIO"))},
                      {'C', says("Three.")}},
         .fault = Fault::Storage,
         .sentence = "The disk said no.",
         .attempts_after = 1},
        {.name = "offline with nothing achieved is not counted and holds past five",
         .segments = {{.marker = 'A', .text = "One."}, {.marker = 'B'}, {.marker = 'C'}},
         .outcomes = {{'B', fails(offline_error())}, {'C', fails(offline_error())}},
         .attempts_before = 9,
         .fault = Fault::NetworkOffline,
         .sentence = UNREACHABLE,
         .attempts_after = 9},
        {.name = "offline with one success is counted and still holds",
         .segments = three,
         .outcomes = {{'A', says("One.")},
                      {'B', fails(offline_error())},
                      {'C', fails(offline_error())}},
         .attempts_before = 6,
         .fault = Fault::NetworkOffline,
         .sentence = UNREACHABLE,
         .attempts_after = 7},
        {.name = "the first fault that is not offline names the hold",
         .segments = three,
         .outcomes = {{'A', says("One.")},
                      {'B', fails(AppError::processing_timed_out())},
                      {'C', fails(offline_error())}},
         .attempts_before = 1,
         .fault = Fault::UpstreamTimeout,
         .sentence = notices::for_fault(Fault::UpstreamTimeout)->body,
         .attempts_after = 2},
    };
}

TEST_F(SegmentAssembly, HoldRules) {
    for (const HoldCase& c : hold_cases()) {
        SCOPED_TRACE(c.name);
        // A folder, app and state of its own for each case keep texts and counts from leaking into
        // the next one.
        TempDir case_dir;
        FakeAppHandle case_app;
        AppState case_state(case_dir.path(), {}, relay_settings(), std::nullopt, std::nullopt,
                            std::nullopt);
        lay_out_session(case_dir.path(), c.segments);
        const fs::path case_folder = session_dir(case_dir.path(), SESSION);
        // The count is kept twice, in the record here and in the session folder below. Setting
        // only one would make the starting count depend on which of them is ahead.
        ASSERT_TRUE(update_pipeline_record(
            case_dir.path(), TAKE_ID, [&](PipelineRecord& r) { r.attempts = c.attempts_before; }));
        ASSERT_TRUE(write_session_attempts(case_folder, c.attempts_before));

        ScriptedService case_service;
        for (const auto& [marker, outcome] : c.outcomes)
            case_service.answer(marker, outcome);
        SegmentState case_seg;
        const auto answer =
            session_assemble(case_app, case_state, case_seg, SESSION, true, case_service.clients());

        const auto stored = read_pipeline_record(case_dir.path(), TAKE_ID);
        ASSERT_TRUE(stored.has_value());
        // Both copies of the count must move together, or a later run would start from a different
        // number than the one shown in the record.
        EXPECT_EQ(stored->attempts, c.attempts_after);
        EXPECT_EQ(read_session_attempts(case_folder), c.attempts_after);
        if (c.delivered) {
            ASSERT_TRUE(answer.has_value()) << answer.error().display();
            EXPECT_EQ(answer->transcription, *c.delivered);
            EXPECT_EQ(stored->stage, PipelineStage::Done);
            continue;
        }
        ASSERT_FALSE(answer.has_value()) << answer->transcription;
        EXPECT_EQ(fault_of(answer.error()), c.fault);
        EXPECT_EQ(user_sentence(answer.error()), c.sentence);
        // The detail gives the number of failed segments, found by running each scripted outcome
        // and counting the errors: one for the rate-limited cases, two where both B and C fail.
        EXPECT_EQ(error_detail(answer.error()),
                  fmt::format("{} segment(s) of {} could not be transcribed — holding the "
                              "recording",
                              std::count_if(c.outcomes.begin(), c.outcomes.end(),
                                            [](const auto& entry) { return !entry.second(); }),
                              SESSION));
        // A held take is marked Failed with the code of the fault that named the hold, and its
        // audio stays on disk for another run.
        EXPECT_EQ(stored->stage, PipelineStage::Failed);
        EXPECT_EQ(stored->last_fault, fault_code(c.fault));
        EXPECT_TRUE(fs::exists(case_folder / "000000.seg"));
    }
}

// While only the network is missing a recording may wait any length of time: runs that get
// nowhere do not use up its tries.
TEST_F(SegmentAssembly, RunsWhileOfflineNeverUseUpTheTries) {
    lay_out({{.marker = 'A', .text = "One."}, {.marker = 'B'}});
    service.answer('B', fails(offline_error()));
    // Seven runs go beyond five, so a limit on tries would show here if these runs were counted.
    for (int run = 0; run < 7; ++run) {
        SCOPED_TRACE(run);
        const auto answer = assemble();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(fault_of(answer.error()), Fault::NetworkOffline);
    }
    EXPECT_EQ(record()->attempts, 0U);
    EXPECT_EQ(read_session_attempts(folder()), 0U);
    service.answer('B', says("Two."));
    const auto note = assemble();
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->transcription, "One. Two.");
    // Seven failed runs and one that succeeded make eight requests, so B was asked once in each
    // run. The text of A came from the journal throughout.
    EXPECT_EQ(service.asked('B'), 8U);
}

// However many runs a take needs, what it finally delivers is all of it: the runs only count.
TEST_F(SegmentAssembly, TakeHeldPastItsFifthRunDeliversEverySegmentOnceTheServiceAnswers) {
    lay_out({{.marker = 'A'}, {.marker = 'B'}});
    ASSERT_TRUE(
        update_pipeline_record(dir.path(), TAKE_ID, [](PipelineRecord& r) { r.attempts = 1; }));
    ASSERT_TRUE(write_session_attempts(folder(), 3));  // the file is ahead: it decides
    service.answer('A', says("One."));
    service.answer('B', fails(rate_limited()));
    // The file says 3 and the record 1; the larger number is carried on, so the first run here is
    // the fourth and the last the seventh.
    for (std::uint32_t run = 4; run <= 7; ++run) {
        SCOPED_TRACE(run);
        const auto held = assemble();
        ASSERT_FALSE(held.has_value()) << held->transcription;
        EXPECT_EQ(read_session_attempts(folder()), run);
        EXPECT_EQ(record()->stage, PipelineStage::Failed);
    }
    EXPECT_EQ(segments_on_disk()[0].text, "One.");  // journalled by the first run, never resent
    // No partial note may appear while the take is held, even though the text of A is already
    // known.
    EXPECT_TRUE(notes().empty());
    service.answer('B', says("Two."));
    const auto note = assemble();
    ASSERT_TRUE(note.has_value()) << note.error().display();
    EXPECT_EQ(note->transcription, "One. Two.");
    // A was paid for in the first of these runs; the three held runs after it and the one that
    // delivers all read its text from the journal.
    EXPECT_EQ(service.asked('A'), 1U);
    EXPECT_EQ(record()->stage, PipelineStage::Done);
}

// A segment whose audio on disk is not whole is never sent as it is, so the take is never
// delivered as if whole; the copy the window kept is sent instead when it gives one.
TEST_F(SegmentAssembly, DamagedSegmentHoldsTheTakeUntilItsKeptCopyIsSent) {
    // A way of damaging segment 1 on disk, together with the reason the store must give for it.
    // Segment 0 already has its text, so only the damaged one can hold the take.
    struct Case {
        std::string name;
        std::function<void(const fs::path& folder)> damage;
        std::string_view reason;
    };
    // The hole mark tells by its mere presence that audio is missing, even though the segment file
    // itself looks complete. In the second case the contradiction is with the journal, which has
    // 2'000 bytes and 20 seconds of speech for a file that is now empty.
    const std::vector<Case> cases = {
        {"a hole mark left by a failed write",
         [](const fs::path& folder) { write_bytes(folder / segment_hole_file_name(1), ""); },
         "part of its audio could not be written to disk"},
        {"an empty file where the journal says sound was recorded",
         [](const fs::path& folder) { write_bytes(folder / "000001.seg", ""); },
         "its audio file is empty or gone, although it was recorded with sound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        FakeAppHandle case_app;
        AppState case_state(case_dir.path(), {}, relay_settings(), std::nullopt, std::nullopt,
                            std::nullopt);
        lay_out_session(case_dir.path(), {{.marker = 'A', .text = "One."}, {.marker = 'B'}});
        const fs::path case_folder = session_dir(case_dir.path(), SESSION);
        c.damage(case_folder);
        ScriptedService case_service;
        case_service.answer('B', says("Two."));
        case_service.answer('K', says("Two, kept."));
        SegmentState case_seg;

        // The damage is already found when the session is listed, before anything is sent, and is
        // reported by segment index with its reason.
        const auto listed = list_sessions(case_dir.path());
        ASSERT_TRUE(listed && listed->size() == 1);
        EXPECT_EQ(listed->front().damaged,
                  (std::map<std::uint32_t, std::string>{{1, std::string(c.reason)}}));
        const auto held =
            session_assemble(case_app, case_state, case_seg, SESSION, true, case_service.clients());
        ASSERT_FALSE(held.has_value()) << held->transcription;
        EXPECT_EQ(fault_of(held.error()), Fault::Storage);
        EXPECT_NE(user_sentence(held.error()).find("not sent as if it were whole"),
                  std::string::npos);
        // Neither segment went out: one has its text and the other is held back. This keeps a
        // transcript of incomplete audio from being stored as if it were final.
        EXPECT_EQ(case_service.asked_in_all(), 0U);
        EXPECT_EQ(read_pipeline_record(case_dir.path(), TAKE_ID)->last_fault, "storage");

        // The kept copy has a marker of its own, so an answer of "Two, kept." proves that this
        // audio was sent and not the file on disk.
        const std::string kept(SEGMENT_BYTES, 'K');
        const auto text = transcribe_segment(case_state, case_seg, SESSION, 1,
                                             case_service.clients(), encode_base64(kept));
        ASSERT_TRUE(text.has_value()) << text.error().display();
        EXPECT_EQ(*text, "Two, kept.");
        // The same assembly now succeeds, because segment 1 has a text from the call above, and
        // the damaged file is not sent after all.
        const auto note =
            session_assemble(case_app, case_state, case_seg, SESSION, true, case_service.clients());
        ASSERT_TRUE(note.has_value()) << note.error().display();
        EXPECT_EQ(note->transcription, "One. Two, kept.");
        EXPECT_EQ(case_service.asked('B'), 0U);
    }
}

// The window's kept copy of a segment whose writes failed replaces what the disk holds of it,
// whether the session is still being recorded or finished, and the hole mark goes with it.
TEST_F(SegmentAssembly, MendedSegmentIsWholeOnDiskAndSentAsItIs) {
    lay_out({{.marker = 'A', .text = "One."}, {.marker = 'B'}});
    // Both signs of a failed write are set up: the mark, and a file of 4 bytes where the journal
    // says 2'000.
    write_bytes(folder() / segment_hole_file_name(1), "");
    write_bytes(folder() / "000001.seg", "torn");
    const std::string whole(SEGMENT_BYTES, 'M');
    // Takes the duration and speech length along with the whole audio, since the journal must
    // describe the new content and not the old.
    const auto mended = segment_mend(*state, seg, SESSION, 1, 30'000, 12'000, encode_base64(whole));
    ASSERT_TRUE(mended.has_value()) << mended.error().display();
    EXPECT_EQ(mended->bytes, SEGMENT_BYTES);
    EXPECT_EQ(read_bytes(folder() / "000001.seg"), whole);
    EXPECT_FALSE(fs::exists(folder() / segment_hole_file_name(1)));
    const auto segments = segments_on_disk();
    ASSERT_EQ(segments.size(), 2U);
    EXPECT_EQ(segments[1].bytes, SEGMENT_BYTES);
    // The 12 seconds come from the mending call and take the place of the 20 that the first seal
    // had written.
    EXPECT_EQ(segments[1].speech_ms, 12'000U);
    service.answer('M', says("Two."));
    const auto note = assemble();
    ASSERT_TRUE(note.has_value()) << note.error().display();
    EXPECT_EQ(note->transcription, "One. Two.");

    // An id that does not have the form of a session id is refused without being repeated in the
    // sentence; the well-formed but unknown one below is named.
    EXPECT_EQ(refusal(segment_mend(*state, seg, "../x", 1, 1, std::nullopt, "QQ==")),
              "unknown recording session (malformed id)");
    EXPECT_EQ(refusal(segment_mend(*state, seg, "0b9a8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d", 0, 1,
                                   std::nullopt, "QQ==")),
              "unknown recording session 0b9a8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d");
}

TEST_F(SegmentAssembly, NothingTranscribedAnswersTheCauseTheUserCanActOnFirst) {
    lay_out({{.marker = 'A'}, {.marker = 'B'}});
    // The first segment fails for a reason that passes by itself and the second for one that only
    // the user can put right. The order matters: it shows that the answer is not simply the first
    // fault.
    service.answer('A', fails(rate_limited()));
    service.answer('B', fails(AppError::session_rejected("account disabled")));
    CaptureStderr();
    const auto answer = assemble();
    const std::string log = GetCapturedStderr();
    ASSERT_FALSE(answer.has_value());
    // Where nothing at all was transcribed, the rejected sign-in wins over the earlier rate limit,
    // because waiting would not help. This differs from a partly transcribed take, where the first
    // fault other than offline names the hold.
    EXPECT_EQ(fault_of(answer.error()), Fault::AuthRejected);
    EXPECT_NE(user_sentence(answer.error()).find("sign in again"), std::string::npos);
    EXPECT_NE(log.find("[segments] could not transcribe 2 segment(s) of this recording — the "
                       "audio is kept and will be offered again"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format("[segments] segment 0 of {}: ", SESSION)), std::string::npos);
    EXPECT_EQ(record()->stage, PipelineStage::Failed);
    EXPECT_EQ(record()->last_fault, "auth_rejected");
    // Both requests failed, but neither for lack of a network, so the run counts as a try.
    EXPECT_EQ(record()->attempts, 1U);
}

TEST_F(SegmentAssembly, NothingTranscribedForAnInternalReasonSaysTheServiceIsUnavailable) {
    lay_out({{.marker = 'A'}});
    service.answer('A', fails(AppError::internal("boom")));
    const auto answer = assemble();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(fault_of(answer.error()), Fault::Internal);
    // The text of an internal error means nothing to a user, so "boom" is replaced by a general
    // sentence that says the recording is saved.
    EXPECT_EQ(user_sentence(answer.error()), UNAVAILABLE);
    EXPECT_EQ(error_detail(answer.error()), "could not transcribe this recording");
}

// A run that died between the transcription and the note left the transcript in the journal
// record: it is the take's text, the audio is not looked at.
TEST_F(SegmentAssembly, StoredTranscriptResumesWithoutReadingAudio) {
    lay_out({{.marker = 'A'}, {.marker = 'B'}});
    // With the audio gone, success is possible only if the stored transcript is used and the
    // segments are not read.
    fs::remove(folder() / "000000.seg");
    fs::remove(folder() / "000001.seg");
    ASSERT_TRUE(update_pipeline_record(dir.path(), TAKE_ID, [](PipelineRecord& r) {
        r.stage = PipelineStage::Failed;
        r.pending_text = "  two words  ";
        r.attempts = 2;
    }));
    const auto note = assemble();
    ASSERT_TRUE(note.has_value()) << note.error().display();
    // The stored transcript is taken exactly as it is, outer spaces included, whereas texts joined
    // from segments are trimmed.
    EXPECT_EQ(note->transcription, "  two words  ");
    // One finished text does not tell which part belongs to which segment, so no timeline can be
    // given.
    EXPECT_EQ(note->timeline, std::nullopt);
    EXPECT_EQ(note->recording_id, TAKE_ID);
    EXPECT_EQ(service.asked_in_all(), 0U);
    EXPECT_EQ(record()->stage, PipelineStage::Done);
    // Finishing from a stored transcript sends nothing, so the count of 2 does not rise.
    EXPECT_EQ(record()->attempts, 2U);
    EXPECT_EQ(notes().size(), 1U);
}

TEST_F(SegmentAssembly, TranscriptOfADoneRecordIsNotResumed) {
    lay_out({{.marker = 'A', .text = "From the segments."}});
    // A Done record belongs to a take that was already delivered, so a text left in it must not
    // stand in for the one built from the segments.
    ASSERT_TRUE(update_pipeline_record(dir.path(), TAKE_ID, [](PipelineRecord& r) {
        r.stage = PipelineStage::Done;
        r.pending_text = "from the record";
    }));
    const auto note = assemble(false);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->transcription, "From the segments.");
}

TEST_F(SegmentAssembly, TimelineCountsCharactersOfTheTrimmedTexts) {
    // Covers trimming, a segment of white space only and letters outside ASCII in one take. The
    // middle segment must leave neither a double space in the text nor a span in the timeline.
    lay_out({{.marker = 'A', .duration_ms = 4'000, .text = " Hello there "},
             {.marker = 'B', .duration_ms = 30'000, .text = "  \n "},
             {.marker = 'C', .duration_ms = 3'000, .text = "How are you? Grüße"}});
    const auto note = assemble();
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->transcription, "Hello there How are you? Grüße");
    // "Hello there" has 11 characters and the joining space counts towards it, giving 12. The last
    // text has 18 characters, though ü and ß make it 20 bytes in UTF-8. Together they cover all 30
    // characters of the transcript.
    EXPECT_EQ(note->timeline, (std::vector<TimelineSpan>{{.chars = 12, .duration_ms = 4'000},
                                                         {.chars = 18, .duration_ms = 3'000}}));
    ASSERT_EQ(notes().size(), 1U);
    EXPECT_EQ(notes()[0].id, note->id);
    EXPECT_EQ(record()->note_id, note->id);
    EXPECT_EQ(record()->outcome, "note");
}

TEST_F(SegmentAssembly, WithoutSaveTheNoteIsOnlyAnswered) {
    lay_out({{.marker = 'A', .text = "Meet me"}, {.marker = 'B'}});
    service.answer('B', says("at noon."));
    const auto note = assemble(false);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->transcription, "Meet me at noon.");
    EXPECT_EQ(note->timeline, std::nullopt);
    EXPECT_TRUE(note->id.empty());
    EXPECT_TRUE(notes().empty());
    // Without saving, the take is not finished: the record keeps its stage, so the recording can
    // still become a note later. The try is counted all the same, since segment B was sent.
    EXPECT_EQ(record()->stage, PipelineStage::Recorded);
    EXPECT_EQ(record()->attempts, 1U);
}

TEST_F(SegmentAssembly, SecondAssemblyOfTheSameRecordingGivesTheSameNote) {
    lay_out({{.marker = 'A', .text = "Meet me at noon."}});
    const auto first = assemble();
    const auto second = assemble();
    ASSERT_TRUE(first && second);
    // Assembling a delivered take again must lead back to its note; a new id here would mean a
    // duplicate for one recording.
    EXPECT_EQ(first->id, second->id);
    EXPECT_EQ(notes().size(), 1U);
}

// ---- Through the command table and a loopback relay ----

TEST(SegmentAssemblyThroughTheRelay, LongTakeBecomesANoteWithEachSegmentSentOnce) {
    TempDir dir;
    test::FakeService relay;
    // Points the real relay client at the loopback server, so this test covers the HTTP request
    // itself, which the scripted service leaves out.
    test::ScopedEnv relay_url("QUILLAN_PROXY_URL", relay.base_url().c_str());
    test::ScopedSecretSetting no_shared_key{OPENROUTER_SHARED_KEY_VARIABLE, nullptr};
    FakeAppHandle app;
    CommandTable table;
    add_segment_commands(table);
    AuthSession session;
    session.email = "ada@example.com";
    session.id_token = "id-token-of-ada";
    // An expiry this far off keeps the token valid whenever the test runs.
    session.id_token_expires_at = 32503680000;  // the year 3000
    app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, relay_settings(), session,
                                   std::nullopt, std::nullopt);
    // The commands find their shared state in the app, so the open session made by segment_begin
    // is the one the later calls work on.
    app.states().emplace<SegmentState>();
    ASSERT_TRUE(ensure_pipeline_record(dir.path(), TAKE_ID, "overlay", std::nullopt));

    const auto call = [&](std::string name, Json args) {
        return test::call_command(table, app, std::move(name), std::move(args));
    };
    const std::string first(SEGMENT_BYTES, 'A');
    const std::string second(SEGMENT_BYTES, 'B');
    const auto json_answer = [](std::string_view text) {
        return test::FakeAnswer{.status = 200,
                                .body = Json{{"text", text}, {"model", "whisper-1"}}.dump(),
                                .headers = {{"Content-Type", "application/json"}}};
    };
    // Answers are handed out in the order they are pushed. The first goes to transcribe_segment
    // for segment 0 and the second to the request that session_assemble makes for segment 1.
    relay.push(json_answer("Meet me at the station"));
    relay.push(json_answer("at noon."));

    const CommandReply begun = call("segment_begin", Json{{"source", "overlay"},
                                                          {"mimeType", WEBM},
                                                          {"noteId", nullptr},
                                                          {"recordingId", TAKE_ID}});
    ASSERT_TRUE(begun.ok) << begun.json;
    // The reply is JSON, so the id has to be parsed out of its quotes before it can be passed to
    // the other commands.
    const std::string id = Json::parse(begun.json).get<std::string>();
    ASSERT_TRUE(call("segment_push",
                     Json{{"sessionId", id}, {"index", 0}, {"audioB64", encode_base64(first)}})
                    .ok);
    // Segment 0 must be sealed before its text is asked for, and segment 1 opened before audio is
    // pushed to it; this one call does both.
    ASSERT_TRUE(call("segment_roll", Json{{"sessionId", id},
                                          {"sealIndex", 0},
                                          {"sealDurationMs", 30'000},
                                          {"openIndex", 1},
                                          {"sealSpeechMs", 12'000}})
                    .ok);
    const CommandReply text = call("transcribe_segment", Json{{"sessionId", id}, {"index", 0}});
    ASSERT_TRUE(text.ok) << text.json;
    EXPECT_EQ(Json::parse(text.json), "Meet me at the station");
    ASSERT_TRUE(call("segment_push",
                     Json{{"sessionId", id}, {"index", 1}, {"audioB64", encode_base64(second)}})
                    .ok);
    // No speech length is given for the last segment. Not measured is not the same as silent, so
    // it is still sent.
    ASSERT_TRUE(
        call("segment_finish", Json{{"sessionId", id}, {"index", 1}, {"durationMs", 5'000}}).ok);

    // Segment 0 already has its text from the call during the recording, so only segment 1 is left
    // to send.
    const CommandReply assembled =
        call("session_assemble", Json{{"sessionId", id}, {"save", true}});
    ASSERT_TRUE(assembled.ok) << assembled.json;
    const Json note = Json::parse(assembled.json);
    EXPECT_EQ(note["transcription"], "Meet me at the station at noon.");
    EXPECT_EQ(note["recordingId"], TAKE_ID);
    // The first text has 22 characters and the joining space makes 23; the last has 8 and nothing
    // after it.
    EXPECT_EQ(note["timeline"], Json::parse(R"([{"chars":23,"durationMs":30000},)"
                                            R"({"chars":8,"durationMs":5000}])"));

    const auto received = relay.requests();
    // Two segments and two requests: a third would mean that one of them was paid for twice.
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0].header("Authorization"), "Bearer id-token-of-ada");
    // The audio must arrive as the window pushed it, after being decoded, written to disk, read
    // back and encoded again.
    EXPECT_EQ(Json::parse(received[0].body)["audio_b64"], encode_base64(first));
    EXPECT_EQ(Json::parse(received[1].body)["audio_b64"], encode_base64(second));
    EXPECT_EQ(Json::parse(received[1].body)["mime_type"], WEBM);
    const auto stored = read_pipeline_record(dir.path(), TAKE_ID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->stage, PipelineStage::Done);
    EXPECT_EQ(stored->session_id, id);
    // Only the assembly counts as a try; the text fetched while recording does not.
    EXPECT_EQ(stored->attempts, 1U);

    // Delivering the note leaves the recording in place, and it is this separate command that
    // removes the folder.
    ASSERT_TRUE(call("discard_session", Json{{"sessionId", id}}).ok);
    EXPECT_FALSE(fs::exists(session_dir(dir.path(), id)));
}

}  // namespace
}  // namespace quillan
