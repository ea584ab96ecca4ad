/*
 * Keeps a recording on disk as numbered audio segments while it is being made, turns the segments
 * into text and joins the texts into one note. A session is begun, pushed to, rolled from one
 * segment to the next and finished, while its open files sit in a map in SegmentState behind one
 * mutex. Transcription and assembly work from what is read back from the session's folder, so they
 * also serve sessions that are no longer open. Texts are journalled as they arrive, which lets a
 * later run pick up where an earlier one stopped. The command table at the end decodes arguments
 * and calls these functions.
 */
#include "commands/takes/segments.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "commands/takes/recording_lock.hpp"
#include "commands/transcription/transcribe.hpp"
#include "domain/notices/notices.hpp"
#include "records/pipeline_stages.hpp"
#include "records/pipeline_store.hpp"

namespace quillan {

namespace fs = std::filesystem;

namespace {

// The fallback sentence, for faults that have neither a notice nor a sentence of their own.
constexpr std::string_view UNAVAILABLE_SENTENCE =
    "Transcription is unavailable right now. Your recording is saved — open Quillan to try again.";
constexpr std::string_view UNREACHABLE_SENTENCE =
    "Quillan could not reach the transcription service. Please try again in a moment.";
// Also the mark that nothing_transcribed_error searches for in an error's display text, so
// changing how it is used in messages changes which error a failed run reports.
constexpr std::string_view UNKNOWN_SESSION = "unknown recording session";
constexpr std::string_view DAMAGED_SESSION_SENTENCE =
    "This recording's files on disk are damaged. What is left of it is listed in the Recovery "
    "Center, with its folder.";
constexpr std::string_view DAMAGED_SEGMENT_SENTENCE =
    "Part of this recording could not be kept on disk, so it is not sent as if it were whole. "
    "What was transcribed is kept in the Recovery Center.";

// A WAV header whose sizes were never filled in (a segment cut off before it was sealed).
constexpr std::size_t WAV_HEADER_BYTES = 44;

AppError unknown_session(std::string_view session_id) {
    return AppError::internal(fmt::format("{} {}", UNKNOWN_SESSION, session_id));
}

// Text from a page reaches neither a path nor the log unless it is a plain session id.
Status check_session_id(std::string_view session_id) {
    if (!is_valid_session_id(session_id))
        return fail(unknown_session("(malformed id)"));
    return {};
}

AppError missing_segment_state(std::string_view command) {
    return AppError::other(
        fmt::format("state not managed for field `seg` on command `{}`. You must call "
                    "`.manage()` before using this command",
                    command));
}

// A piece of audio from a window, decoded before any lock is taken.
Result<std::string> decode_audio(std::uint32_t index, std::string_view audio_b64) {
    // The index serves only the error message; the bytes are not looked at beyond the base64
    // decoding.
    auto bytes = decode_base64(audio_b64);
    if (!bytes) {
        return fail(AppError::internal(
            fmt::format("segment {} is not valid base64: {}", index, bytes.error())));
    }
    // Moved out of the Result, because returning the dereferenced value would copy the whole
    // audio.
    return std::move(*bytes);
}

// No text and a text of white space alone both count as blank here. Elsewhere the difference
// matters: a present but empty text means the segment is done, an absent one that it still has to
// be transcribed.
bool is_blank(const std::optional<std::string>& text) {
    return !text || trim_unicode(*text).empty();
}

// Only a measured value of exactly 0 counts as silence. An absent speech_ms does not compare equal
// to 0, so a segment that was never measured is still sent.
bool is_silent(const SegmentRecord& segment) {
    return !segment.text && segment.speech_ms == std::uint64_t{0};
}

// ---- Writing ----

void link_pipeline_record(const fs::path& data_dir, std::string_view recording_id,
                          std::string_view source, std::string_view session_id,
                          std::string_view mime_type) {
    // A record missing here (the window's `pipeline_begin` lost) is made now; either way the
    // session goes on.
    (void)ensure_pipeline_record(data_dir, recording_id, source, std::nullopt);
    // This closes the link in both directions: the session's meta already names the recording, and
    // now the record names the session.
    update_pipeline_record_or_log(data_dir, recording_id, [&](PipelineRecord& record) {
        record.session_id = std::string(session_id);
        record.mime_type = std::string(mime_type);
    });
}

// ---- Transcription of one segment ----

// Only the session's own folder is read: a pass over many sessions stays linear.
Result<StoredSession> find_session(const fs::path& data_dir, std::string_view session_id) {
    // Three outcomes are kept apart: a folder that cannot be read gives a Storage fault with a
    // sentence for the user, an empty optional gives the unknown-session error, and otherwise the
    // session is moved out of both wrappers.
    auto session = read_session(data_dir, session_id);
    if (!session) {
        return fail(classified_error(
            Fault::Storage, DAMAGED_SESSION_SENTENCE,
            fmt::format("session {} cannot be read: {}", session_id, session.error().display())));
    }
    if (!*session)
        return fail(unknown_session(session_id));
    return std::move(**session);
}

// The index is a label and not a position in the vector, hence the search. The pointer leads into
// the session's own vector, so it holds only while that session lives unchanged; it is null when
// the segment has no record.
const SegmentRecord* find_segment(const StoredSession& session, std::uint32_t index) {
    for (const SegmentRecord& segment : session.segments) {
        if (segment.index == index)
            return &segment;
    }
    return nullptr;
}

// The finished file name is tried before the partial one, so a segment that was cut off and left
// only its partial file can still be sent.
Result<std::string> read_segment_audio(const StoredSession& session, std::uint32_t index) {
    for (const std::string& name : {segment_file_name(index), partial_segment_file_name(index)}) {
        const fs::path path = session.folder / name;
        if (file_present(path))
            return read_file_bytes(path);
    }
    return fail(AppError::internal(
        fmt::format("segment {} of session {} is missing", index, session.meta.session_id)));
}

// Lowest byte first, as WAV wants it: 0x00012345 is stored as 45 23 01 00. The caller must make
// sure that four bytes exist from the offset on.
void put_u32_le(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t byte = 0; byte < 4; ++byte)
        bytes[offset + byte] = static_cast<char>((value >> (8 * byte)) & 0xFF);
}

// A WAV cut off before its header was finished says it holds nothing; the service is sent its
// real sizes. Only the copy in memory changes.
void repair_wav_header(std::string& bytes) {
    // The length test has to come first, since compare throws when its start lies past the end of
    // the string. Other formats, and WAV files whose data chunk does not start at byte 36, are
    // left untouched.
    if (bytes.size() < WAV_HEADER_BYTES || bytes.compare(0, 4, "RIFF") != 0 ||
        bytes.compare(8, 4, "WAVE") != 0 || bytes.compare(36, 4, "data") != 0)
        return;
    // Larger files cannot say their size in the header; they are sent as they are.
    if (bytes.size() - 8 > std::numeric_limits<std::uint32_t>::max())
        return;
    // The RIFF size leaves out the first 8 bytes and the data size leaves out the whole header: a
    // file of 32044 bytes gets 32036 at offset 4 and 32000 at offset 40.
    put_u32_le(bytes, 4, static_cast<std::uint32_t>(bytes.size() - 8));
    put_u32_le(bytes, 40, static_cast<std::uint32_t>(bytes.size() - WAV_HEADER_BYTES));
}

// The way in for a session that is not open. The folder is tested first because it may have been
// discarded while the service was still working on the segment.
bool append_line_to_folder(const fs::path& folder, std::string_view line) {
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return false;
    auto journal =
        BufferedFileWriter::open(folder / SESSION_JOURNAL_FILE, BufferedFileWriter::Mode::Append);
    // The writer buffers, so the line counts as written only once the flush has succeeded too.
    return journal && journal->write(line).has_value() && journal->flush().has_value();
}

// Uses the writer the open session already holds. False covers a failed lock, a session that is
// not open and a failed write alike; in each case the caller turns to the folder.
bool append_line_to_open_session(SegmentState& seg, std::string_view session_id,
                                 std::string_view line) {
    // Held until the function returns, so the session cannot be closed under the writer and no
    // other line can land in the middle of this one.
    auto sessions = lock_mutex(seg.sessions);
    if (!sessions)
        return false;
    const auto open = (*sessions)->find(session_id);
    if (open == (*sessions)->end())
        return false;
    BufferedFileWriter& journal = open->second.journal;
    return journal.write(line).has_value() && journal.flush().has_value();
}

// The text is answered whether or not this works: a lost line only means the segment is sent
// again next time.
void journal_segment_text(SegmentState& seg, const StoredSession& session,
                          const SegmentRecord& record) {
    auto line = segment_journal_line(record);
    if (!line)
        return;
    line->push_back('\n');
    // The open writer comes first, as a second writer on the same file could mix its lines with
    // buffered ones. The folder is used when the session is closed or its writer failed.
    if (append_line_to_open_session(seg, session.meta.session_id, *line))
        return;
    (void)append_line_to_folder(session.folder, *line);
}

bool is_empty_transcription(const AppError& error) {
    return fault_of(error) == Fault::EmptyTranscription;
}

// Expects an id that has already been checked, and tries the cheapest answer first: a text already
// present, then silence, then known damage, and only then the service. Audio handed in as
// kept_audio takes the place of the file on disk and overrides its damage, but it does not cause a
// segment with a text, or a silent one, to be sent again.
Result<std::string> transcribe_checked_segment(AppState& state, SegmentState& seg,
                                               std::string_view session_id, std::uint32_t index,
                                               const TranscriptionClients& clients,
                                               std::optional<std::string> kept_audio = {}) {
    const StoredSession session = TRY(find_session(state.data_dir, session_id));
    std::uint64_t duration_ms = 0;
    // A segment without a record, such as one never sealed, is not an error: its duration stays 0
    // and its audio is looked for all the same.
    if (const SegmentRecord* segment = find_segment(session, index)) {
        // An empty text counts as well, so a segment in which no words were found is not sent a
        // second time.
        if (segment->text)
            return *segment->text;
        // Nothing is journalled here, because the silence can be read from the record again at no
        // cost.
        if (is_silent(*segment)) {
            log_fmt("[segments] segment {} of {}: no sound above the noise floor — not sent", index,
                    session_id);
            return std::string();
        }
        duration_ms = segment->duration_ms;
    }
    // Damage stops the segment only when the caller brought no audio of its own. The map holds the
    // reason for each damaged index, which goes into the detail of the error.
    const auto damage = session.damaged.find(index);
    if (!kept_audio && damage != session.damaged.end()) {
        return fail(classified_error(
            Fault::Storage, DAMAGED_SEGMENT_SENTENCE,
            fmt::format("segment {} of {}: {}", index, session_id, damage->second)));
    }

    std::string audio =
        kept_audio ? std::move(*kept_audio) : TRY(read_segment_audio(session, index));
    // The header repair overwrites bytes in place and does not change this count. When the window
    // supplied the audio, this is the size of that audio rather than of a file.
    const std::uint64_t bytes_read = audio.size();
    repair_wav_header(audio);
    auto transcript =
        transcribe_recording(state, encode_base64(audio), session.meta.mime_type, clients);
    // When the service reports that it found no words, the segment is finished with an empty text.
    // Any other error leaves before the journal is touched, so the segment stays open for another
    // run.
    std::string text;
    if (transcript)
        text = std::move(transcript->text);
    else if (!is_empty_transcription(transcript.error()))
        return fail(std::move(transcript).error());

    // Journalled before the text is returned, so that a run that dies later does not lose it. The
    // missing speech_ms does no harm, since is_silent looks at it only when there is no text.
    journal_segment_text(seg, session,
                         SegmentRecord{.index = index,
                                       .bytes = bytes_read,
                                       .duration_ms = duration_ms,
                                       .text = text,
                                       .speech_ms = std::nullopt});
    return text;
}

// ---- Assembly ----

// What one assembly run found and did.
struct AssemblyRun {
    std::vector<SegmentRecord> segments;  // texts filled in as the run goes
    // True also when the segments without a text are merely silent, so on its own it does not
    // prove that audio was sent.
    bool needed_transcription = false;
    std::uint32_t successes = 0;
    std::vector<AppError> failures;  // in the order they happened
    std::vector<Fault> faults;       // the fault of each failure, same order
};

// An empty list gives true. That is how a run over silent segments alone, with no success and no
// failure, ends up not being counted as an attempt.
bool all_offline(const AssemblyRun& run) {
    return std::all_of(run.faults.begin(), run.faults.end(),
                       [](Fault fault) { return fault == Fault::NetworkOffline; });
}

// Earlier ranks win when nothing could be transcribed: the cause the user can act on first.
int error_rank(Fault fault) {
    // The position is the rank: AuthRejected is 0 and NetworkOffline is 9. A fault that is not
    // listed, such as Storage, gets 10 and so comes after all of these.
    constexpr std::array<Fault, 10> RANKED = {
        Fault::AuthRejected,     Fault::AuthExpired,         Fault::BadApiKey,
        Fault::NoApiKey,         Fault::QuotaExceeded,       Fault::RateLimited,
        Fault::ModelUnavailable, Fault::UpstreamUnavailable, Fault::UpstreamTimeout,
        Fault::NetworkOffline,
    };
    const auto found = std::find(RANKED.begin(), RANKED.end(), fault);
    return static_cast<int>(found - RANKED.begin());
}

// Afterwards each segment has either a text or an entry among the failures. One failure does not
// stop the loop: the remaining segments are still tried, and what they yield is journalled for the
// next run.
void transcribe_missing_segments(AppState& state, SegmentState& seg, std::string_view session_id,
                                 const TranscriptionClients& clients, AssemblyRun& run) {
    for (SegmentRecord& segment : run.segments) {
        if (segment.text)
            continue;
        // Silent segments get an empty text without waiting for a permit and are not counted as
        // successes.
        if (is_silent(segment)) {
            segment.text = std::string();
            continue;
        }
        // Taken anew for each segment, so that a dictation can be served between two; and the
        // journal is read again inside it, so a text that arrived meanwhile is not paid twice.
        Result<std::string> text = fail(unknown_session(session_id));
        {
            // The permit ends with this block, so others can have the gate while the outcome is
            // dealt with below.
            const FairGate::Permit permit = transcribe_gate().acquire();
            text = transcribe_checked_segment(state, seg, session_id, segment.index, clients);
        }
        if (text) {
            ++run.successes;
            segment.text = std::move(*text);
            continue;
        }
        log_fmt("[segments] segment {} of {}: {}", segment.index, session_id,
                text.error().display());
        // The fault is read before the next line moves the error away. Both lists grow together,
        // because later code uses a position in one to look into the other.
        run.faults.push_back(fault_of(text.error()));
        run.failures.push_back(std::move(text).error());
    }
}

// A run counts when it had to send audio and got somewhere, or failed for another reason than
// a missing network: a recording may wait out any length of offline time.
void count_attempt(const StoredSession& session, const AssemblyRun& run, const fs::path& data_dir) {
    // Two segments that both fail offline do not count. One success beside one offline failure
    // counts, and so does a single timeout.
    if (!run.needed_transcription || (run.successes == 0 && all_offline(run)))
        return;
    if (session.meta.recording_id) {
        // The attempts are kept in two places, this record and the session's folder; a session
        // without a recording id has only the latter. Both counters stop at their maximum instead
        // of wrapping round to 0.
        update_pipeline_record_or_log(
            data_dir, *session.meta.recording_id, [](PipelineRecord& record) {
                if (record.attempts < std::numeric_limits<std::uint32_t>::max())
                    record.attempts += 1;
            });
    }
    std::error_code error;
    // The folder may have been discarded during the run, in which case there is nothing left to
    // count for.
    if (fs::is_directory(session.folder, error)) {
        const std::uint32_t before = read_session_attempts(session.folder);
        const std::uint32_t after =
            before < std::numeric_limits<std::uint32_t>::max() ? before + 1 : before;
        (void)write_session_attempts(session.folder, after);
    }
}

// The character counts of the spans add up to the length of the transcript in code points, which
// keeps the two in step.
struct Joined {
    std::string transcript;
    std::vector<TimelineSpan> timeline;
};

// The trimmed texts in index order, blank ones left out, joined by one blank; one span per
// contributing segment, its characters counting the joining blank after it.
Joined join_segments(const std::vector<SegmentRecord>& segments) {
    Joined joined;
    for (const SegmentRecord& segment : segments) {
        // A blank segment leaves no span behind, so its duration does not appear in the timeline
        // either.
        if (is_blank(segment.text))
            continue;
        const std::string_view text = trim_unicode(*segment.text);
        // The blank is added only once another text is known to follow, so none is left at the
        // end. "Hello" and "world" give "Hello world" with spans of 6 and 5 characters, 11 in all.
        if (!joined.timeline.empty()) {
            joined.transcript.push_back(' ');
            joined.timeline.back().chars += 1;
        }
        joined.transcript.append(text);
        joined.timeline.push_back(
            TimelineSpan{.chars = code_point_count(text), .duration_ms = segment.duration_ms});
    }
    return joined;
}

// Builds the error for a take of which only a part was transcribed; it expects at least one
// failure. The first fault other than a missing network decides the sentence: with NetworkOffline,
// QuotaExceeded and Storage in that order, QuotaExceeded is reported, while the detail still
// counts all three.
AppError hold_error(const AssemblyRun& run, std::string_view session_id) {
    std::string detail =
        fmt::format("{} segment(s) of {} could not be transcribed — holding the recording",
                    run.failures.size(), session_id);
    const auto reachable = std::find_if(run.faults.begin(), run.faults.end(),
                                        [](Fault fault) { return fault != Fault::NetworkOffline; });
    if (reachable == run.faults.end())
        return classified_error(Fault::NetworkOffline, UNREACHABLE_SENTENCE, std::move(detail));
    // A notice for the fault takes precedence over the sentences below.
    if (const auto notice = notices::for_fault(*reachable))
        return classified_error(*reachable, notice->body, std::move(detail));
    // A storage fault says itself what became of the audio; the service is not to blame.
    if (*reachable == Fault::Storage) {
        // Both lists have the same order, so the distance in the faults leads to the matching
        // failure.
        const auto failure = run.failures.begin() + (reachable - run.faults.begin());
        return classified_error(Fault::Storage, user_sentence(*failure), std::move(detail));
    }
    return classified_error(*reachable, UNAVAILABLE_SENTENCE, std::move(detail));
}

// The error of a run that transcribed nothing: a session that went away, else the cause the
// user can act on first.
AppError nothing_transcribed_error(AssemblyRun& run) {
    // Looked for in the display text, since the fault alone does not tell a vanished session from
    // other internal errors. The error is moved out, so the run's failures must not be used after
    // this function.
    for (AppError& failure : run.failures) {
        if (failure.display().find(UNKNOWN_SESSION) != std::string::npos)
            return std::move(failure);
    }
    // Needs at least one failure, as the first entry is read without a test. The strict comparison
    // keeps the earliest of equals: UpstreamTimeout, RateLimited, RateLimited have ranks 8, 5 and
    // 5, so the second entry is chosen.
    std::size_t chosen = 0;
    for (std::size_t index = 1; index < run.faults.size(); ++index) {
        if (error_rank(run.faults[index]) < error_rank(run.faults[chosen]))
            chosen = index;
    }
    // Internal has no rank of its own, so it gets here only when no ranked fault occurred. Its
    // technical text is replaced by a sentence meant for the user.
    if (run.faults[chosen] == Fault::Internal) {
        return classified_error(Fault::Internal, UNAVAILABLE_SENTENCE,
                                "could not transcribe this recording");
    }
    return std::move(run.failures[chosen]);
}

// Without save the note is made from the text alone and the pipeline record stays as it was.
Result<Note> deliver(AppHandle& app, AppState& state, const StoredSession& session,
                     std::string transcript, std::optional<std::vector<TimelineSpan>> timeline,
                     bool save) {
    if (!save)
        return note_from_text(std::move(transcript));
    const auto& recording_id = session.meta.recording_id;
    // The note has to exist before the record is marked done, because the mark carries its id. If
    // creating it fails, the function leaves here and the record is not marked.
    Note note = TRY(
        create_note_for_recording(state, std::move(transcript), std::move(timeline), recording_id));
    if (recording_id)
        mark_pipeline_done(app, state, *recording_id, note.id);
    return note;
}

// A transcript the journal record already holds (a run that died between the transcription and
// the note): nothing is sent again.
std::optional<std::string> held_transcript(const StoredSession& session, const fs::path& data_dir) {
    if (!session.meta.recording_id)
        return std::nullopt;
    const auto record = read_pipeline_record(data_dir, *session.meta.recording_id);
    // A record that is Done is not delivered a second time from here, and a blank text is no
    // result; both go on to the ordinary assembly.
    if (!record || record->stage == PipelineStage::Done || is_blank(record->pending_text))
        return std::nullopt;
    return record->pending_text;
}

// Ends in one of five ways: a held transcript is delivered at once, texts with failures hold the
// take, texts without failures become the note, failures without texts give the most useful error,
// and neither of them gives the empty-transcription error. The id must have been checked by the
// caller.
Result<Note> assemble_checked_session(AppHandle& app, AppState& state, SegmentState& seg,
                                      std::string_view session_id, bool save,
                                      const TranscriptionClients& clients) {
    const StoredSession session = TRY(find_session(state.data_dir, session_id));
    // The held text comes without segment bounds, so no timeline can be given for it.
    if (auto transcript = held_transcript(session, state.data_dir))
        return deliver(app, state, session, std::move(*transcript), std::nullopt, save);

    AssemblyRun run;
    run.segments = session.segments;
    // Has to be worked out before the next call, which fills in the missing texts.
    run.needed_transcription =
        std::any_of(run.segments.begin(), run.segments.end(),
                    [](const SegmentRecord& segment) { return !segment.text; });
    transcribe_missing_segments(state, seg, session_id, clients, run);
    // Counted before the outcome is looked at, so that runs ending in an error are counted as
    // well.
    count_attempt(session, run, state.data_dir);
    Joined joined = join_segments(run.segments);
    const auto& recording_id = session.meta.recording_id;

    // A segment that could not be transcribed holds the whole take, whatever the fault and
    // however many runs it took: delivering the others as if they were all would lose what it
    // holds once the caller throws the audio away. Its texts stay journalled for the next run.
    if (!run.failures.empty() && !joined.transcript.empty()) {
        // The record is marked while the error is still whole; only then is it moved into the
        // answer.
        AppError error = hold_error(run, session_id);
        if (recording_id)
            mark_pipeline_failed(app, state, *recording_id, error);
        return fail(std::move(error));
    }
    if (!joined.transcript.empty()) {
        return deliver(app, state, session, std::move(joined.transcript),
                       std::move(joined.timeline), save);
    }
    if (!run.failures.empty()) {
        log_fmt(
            "[segments] could not transcribe {} segment(s) of this recording — the audio is kept "
            "and will be offered again",
            run.failures.size());
        AppError error = nothing_transcribed_error(run);
        if (recording_id)
            mark_pipeline_failed(app, state, *recording_id, error);
        return fail(std::move(error));
    }
    // Reached when no segment failed and none held any words, which includes a session without
    // segments. The record is marked as empty, yet the caller gets an error and not an empty note.
    if (recording_id)
        mark_pipeline_empty(app, state, *recording_id);
    return fail(AppError::gemini(std::string(EMPTY_TRANSCRIPTION)));
}

// ---- The command layer ----

// The next segment is opened even when the disk failed the seal (a full disk refusing the
// journal line, say): the take goes on being written, and the windows mend the segment that
// failed. A seal the caller got wrong (another index, none open) opens nothing.
Result<SegmentRecord> seal_and_open(OpenSession& session, std::uint32_t seal_index,
                                    std::uint64_t seal_duration_ms, std::uint32_t open_index,
                                    std::optional<std::uint64_t> seal_speech_ms) {
    Result<SegmentRecord> sealed =
        seal_segment(session, seal_index, seal_duration_ms, seal_speech_ms);
    // The kind of the error tells the two cases apart: Internal stands for the caller's mistake,
    // and other kinds go on to the opening below.
    if (!sealed && sealed.error().kind() == AppError::Kind::Internal)
        return sealed;
    Status opened = open_segment(session, open_index);
    // If both steps fail, the seal's error is the one answered, as it concerns the segment that
    // already holds audio.
    if (!sealed)
        return sealed;
    if (!opened)
        return fail(std::move(opened).error());
    return sealed;
}

}  // namespace

// The pointer is borrowed from the app's states and must not be deleted by the caller.
Result<SegmentState*> require_segment_state(AppHandle& app, std::string_view command) {
    SegmentState* seg = app.states().try_get<SegmentState>();
    if (seg == nullptr)
        return fail(missing_segment_state(command));
    return seg;
}

// The folder and the first segment are made before the session enters the map, so a failure there
// leaves no half-made session for later pushes to find.
Result<std::string> segment_begin(AppState& state, SegmentState& seg,
                                  const SegmentBeginArgs& args) {
    std::optional<std::string> recording_id = args.recording_id;
    // A malformed recording id is dropped instead of refused: the session starts all the same,
    // only without a link to a pipeline record.
    if (recording_id && !is_valid_recording_id(*recording_id))
        recording_id.reset();
    SessionMeta meta{
        .session_id = random_uuid_v4(),
        .source = args.source,
        .mime_type = args.mime_type,
        .started_at = format_rfc3339(
            std::chrono::time_point_cast<std::chrono::nanoseconds>(real_clock().utc_now())),
        .note_id = args.note_id,
        .recording_id = recording_id};

    OpenSession session = TRY(create_session_dir(state.data_dir, meta));
    // Segment 0 is opened here, so the first push can follow without a roll.
    TRY(open_segment(session, 0));
    {
        auto sessions = lock_mutex(seg.sessions);
        if (!sessions)
            return fail(std::move(sessions).error());
        // Needed because emplace does not replace an entry that is already there: the new session
        // would be lost and the old one would go on receiving the audio.
        if (auto replaced = take_open_session(**sessions, meta.session_id))
            drop_open_session(std::move(*replaced));
        (*sessions)->emplace(meta.session_id, std::move(session));
    }
    // Done after the block above has given up the lock, so that other sessions need not wait for
    // this file work.
    if (recording_id) {
        link_pipeline_record(state.data_dir, *recording_id, meta.source, meta.session_id,
                             meta.mime_type);
    }
    return meta.session_id;
}

Result<std::uint64_t> segment_push(SegmentState& seg, std::string_view session_id,
                                   std::uint32_t index, std::string_view audio_b64) {
    TRY(check_session_id(session_id));
    // Decoding a large piece takes time, so it happens before the mutex that all open sessions
    // share is taken.
    const std::string bytes = TRY(decode_audio(index, audio_b64));
    // Kept through the append, so that a finish or a discard cannot take the session out of the
    // map while its file is being written.
    auto sessions = TRY(lock_mutex(seg.sessions));
    const auto open = sessions->find(session_id);
    if (open == sessions->end())
        return fail(unknown_session(session_id));
    return append_segment(open->second, index, bytes);
}

Result<SegmentRecord> segment_roll(SegmentState& seg, std::string_view session_id,
                                   std::uint32_t seal_index, std::uint64_t seal_duration_ms,
                                   std::uint32_t open_index,
                                   std::optional<std::uint64_t> seal_speech_ms) {
    TRY(check_session_id(session_id));
    // One lock covers both the seal and the opening, so no push can slip in between them. A
    // typical call seals segment 2 and opens segment 3.
    auto sessions = TRY(lock_mutex(seg.sessions));
    const auto open = sessions->find(session_id);
    if (open == sessions->end())
        return fail(unknown_session(session_id));
    return seal_and_open(open->second, seal_index, seal_duration_ms, open_index, seal_speech_ms);
}

Result<SegmentRecord> segment_finish(SegmentState& seg, std::string_view session_id,
                                     std::uint32_t index, std::uint64_t duration_ms,
                                     std::optional<std::uint64_t> speech_ms) {
    TRY(check_session_id(session_id));
    auto sessions = TRY(lock_mutex(seg.sessions));
    // Taken out of the map before the seal, so the session is closed even if sealing fails. Later
    // pushes then find no session, while segment_mend can still reach the segment through the
    // folder.
    std::optional<OpenSession> session = take_open_session(*sessions, session_id);
    if (!session)
        return fail(unknown_session(session_id));
    Result<SegmentRecord> sealed = seal_segment(*session, index, duration_ms, speech_ms);
    // The seal's result is kept aside and returned after the files are closed, so a failed seal
    // still reaches the caller.
    drop_open_session(std::move(*session));
    return sealed;
}

// Hands complete audio for one segment to mend_segment, through the open session if there is one
// and otherwise straight through its folder.
Result<SegmentRecord> segment_mend(AppState& state, SegmentState& seg, std::string_view session_id,
                                   std::uint32_t index, std::uint64_t duration_ms,
                                   std::optional<std::uint64_t> speech_ms,
                                   std::string_view audio_b64) {
    TRY(check_session_id(session_id));
    const std::string bytes = TRY(decode_audio(index, audio_b64));
    {
        auto sessions = TRY(lock_mutex(seg.sessions));
        if (const auto open = sessions->find(session_id); open != sessions->end()) {
            OpenSession& session = open->second;
            // Refused because pushes still go to the open segment, and mending it would mean two
            // writers for the same audio. Other segments of an open session may be mended.
            if (session.segment && session.segment->index == index) {
                return fail(AppError::internal(
                    fmt::format("segment {} is still open; seal it before mending it", index)));
            }
            // Through the open journal writer, so that its lines and this one never interleave.
            return mend_segment(session.folder, index, bytes, duration_ms, speech_ms,
                                &session.journal);
        }
    }
    const fs::path folder = session_dir(state.data_dir, session_id);
    std::error_code error;
    // symlink_status does not follow links, so a link that points to a directory is turned away. A
    // folder without its meta file does not count as a session either.
    if (!fs::is_directory(fs::symlink_status(folder, error)) || error ||
        !file_present(folder / SESSION_META_FILE))
        return fail(unknown_session(session_id));
    return mend_segment(folder, index, bytes, duration_ms, speech_ms, nullptr);
}

// A malformed id answers success and touches nothing, unlike the functions that use
// check_session_id.
Status discard_session(AppState& state, SegmentState& seg, std::string_view session_id) {
    if (!is_valid_session_id(session_id))
        return {};
    std::optional<OpenSession> session;
    {
        // Only the removal from the map needs the lock; closing the files and deleting the folder
        // happen after it is released.
        auto sessions = TRY(lock_mutex(seg.sessions));
        session = take_open_session(*sessions, session_id);
    }
    // Closed before the folder goes, so that no descriptor keeps a deleted file alive.
    if (session)
        drop_open_session(std::move(*session));
    // Runs whether or not the session was open, so finished sessions are discarded in the same
    // way.
    return delete_session_dir(state.data_dir, session_id);
}

// Audio passed by the window is decoded first and then used in place of the stored file, which
// lets a segment that is damaged on disk still be transcribed.
Result<std::string> transcribe_segment(AppState& state, SegmentState& seg,
                                       std::string_view session_id, std::uint32_t index,
                                       const TranscriptionClients& clients,
                                       std::optional<std::string_view> audio_b64) {
    TRY(check_session_id(session_id));
    std::optional<std::string> kept_audio;
    if (audio_b64)
        kept_audio = TRY(decode_audio(index, *audio_b64));
    return transcribe_checked_segment(state, seg, session_id, index, clients,
                                      std::move(kept_audio));
}

Result<Note> session_assemble(AppHandle& app, AppState& state, SegmentState& seg,
                              std::string_view session_id, bool save,
                              const TranscriptionClients& clients) {
    // The one check for the whole assembly: the functions further in rely on it when they turn the
    // id into a folder.
    TRY(check_session_id(session_id));
    return assemble_checked_session(app, state, seg, session_id, save, clients);
}

// Each body decodes its arguments first, then looks up the states it needs, and only then acts. A
// missing argument or state therefore returns an error before anything has changed. The camelCase
// keys are what the windows send, so renaming one breaks its callers.
void add_segment_commands(CommandTable& table) {
    table.add({
        .name = "segment_begin",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            SegmentBeginArgs decoded;
            decoded.source = TRY(args.string("source"));
            decoded.mime_type = TRY(args.string("mimeType"));
            decoded.note_id = TRY(args.optional_string("noteId"));
            decoded.recording_id = TRY(args.optional_string("recordingId"));
            AppState* state = TRY(require_app_state(context.app, "segment_begin"));
            SegmentState* seg = TRY(require_segment_state(context.app, "segment_begin"));
            return Json(TRY(segment_begin(*state, *seg, decoded)));
        },
    });
    table.add({
        .name = "segment_push",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string session_id = TRY(args.string("sessionId"));
            const std::uint32_t index = TRY(args.u32("index"));
            const std::string audio_b64 = TRY(args.string("audioB64"));
            SegmentState* seg = TRY(require_segment_state(context.app, "segment_push"));
            const std::uint64_t total = TRY(segment_push(*seg, session_id, index, audio_b64));
            // The total comes from the append and not from the length of this one piece.
            return Json{{"totalBytes", total}};
        },
    });
    table.add({
        .name = "segment_roll",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string session_id = TRY(args.string("sessionId"));
            const std::uint32_t seal_index = TRY(args.u32("sealIndex"));
            const std::uint64_t seal_duration_ms = TRY(args.u64("sealDurationMs"));
            const std::uint32_t open_index = TRY(args.u32("openIndex"));
            // May be absent, and that is not the same as 0: is_silent takes only 0 to mean that
            // there was no speech.
            const auto seal_speech_ms = TRY(args.optional_u64("sealSpeechMs"));
            SegmentState* seg = TRY(require_segment_state(context.app, "segment_roll"));
            return segment_record_to_json(TRY(segment_roll(
                *seg, session_id, seal_index, seal_duration_ms, open_index, seal_speech_ms)));
        },
    });
    table.add({
        .name = "segment_finish",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string session_id = TRY(args.string("sessionId"));
            const std::uint32_t index = TRY(args.u32("index"));
            const std::uint64_t duration_ms = TRY(args.u64("durationMs"));
            const auto speech_ms = TRY(args.optional_u64("speechMs"));
            SegmentState* seg = TRY(require_segment_state(context.app, "segment_finish"));
            return segment_record_to_json(
                TRY(segment_finish(*seg, session_id, index, duration_ms, speech_ms)));
        },
    });
    table.add({
        .name = "segment_mend",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string session_id = TRY(args.string("sessionId"));
            const std::uint32_t index = TRY(args.u32("index"));
            const std::uint64_t duration_ms = TRY(args.u64("durationMs"));
            const auto speech_ms = TRY(args.optional_u64("speechMs"));
            const std::string audio_b64 = TRY(args.string("audioB64"));
            AppState* state = TRY(require_app_state(context.app, "segment_mend"));
            SegmentState* seg = TRY(require_segment_state(context.app, "segment_mend"));
            return segment_record_to_json(TRY(
                segment_mend(*state, *seg, session_id, index, duration_ms, speech_ms, audio_b64)));
        },
    });
    table.add({
        .name = "transcribe_segment",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string session_id = TRY(args.string("sessionId"));
            const std::uint32_t index = TRY(args.u32("index"));
            // Kept as an owned string in this scope, because the view passed on below points into
            // it and must stay valid until the call returns.
            const auto audio_b64 = TRY(args.optional_string("audioB64"));
            AppState* state = TRY(require_app_state(context.app, "transcribe_segment"));
            SegmentState* seg = TRY(require_segment_state(context.app, "transcribe_segment"));
            // The real clients are chosen only in the command bodies; the functions beneath take
            // them as a parameter, so other clients can be passed in.
            return Json(TRY(transcribe_segment(
                *state, *seg, session_id, index, TranscriptionClients::real(),
                audio_b64 ? std::optional<std::string_view>(*audio_b64) : std::nullopt)));
        },
    });
    table.add({
        .name = "session_assemble",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string session_id = TRY(args.string("sessionId"));
            // With false the note comes back to the window, but the recording's pipeline record is
            // not marked done.
            const bool save = TRY(args.boolean("save"));
            AppState* state = TRY(require_app_state(context.app, "session_assemble"));
            SegmentState* seg = TRY(require_segment_state(context.app, "session_assemble"));
            return note_to_json_value(TRY(session_assemble(context.app, *state, *seg, session_id,
                                                           save, TranscriptionClients::real())));
        },
    });
    table.add({
        .name = "discard_session",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string session_id = TRY(args.string("sessionId"));
            AppState* state = TRY(require_app_state(context.app, "discard_session"));
            SegmentState* seg = TRY(require_segment_state(context.app, "discard_session"));
            TRY(discard_session(*state, *seg, session_id));
            // There is nothing to report on success, so the answer is a JSON null.
            return Json(nullptr);
        },
    });
}

}  // namespace quillan
