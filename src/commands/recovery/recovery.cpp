/*
 * Lists recordings that did not end in a finished note, and retries or discards them. It joins two
 * sources: the journal's pipeline records, and the session folders that hold segments and their
 * texts, so a damaged session that no record names is shown too. `retry_recording` uses the
 * material that needs least work first: a held transcript, then the session, then the parked
 * audio, and each success ends in `deliver`. `list_orphan_sessions` serves a separate sweep, which
 * removes folders with nothing left to give and offers the others with advice on automatic retry.
 * Records read here are snapshots; changes go to the stored record, not to the copy in hand.
 */
#include "commands/recovery/recovery.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "commands/calls/system_audio.hpp"
#include "commands/takes/insert.hpp"
#include "commands/takes/pending.hpp"
#include "commands/takes/recording_lock.hpp"
#include "commands/takes/segments.hpp"
#include "domain/notices/alerts.hpp"
#include "records/outcome_reports.hpp"
#include "records/pipeline_stages.hpp"
#include "records/time_text.hpp"

namespace quillan {

namespace fs = std::filesystem;

namespace {

// Stands in when a record with parked audio names no type for it.
constexpr std::string_view DEFAULT_PARKED_MIME = "audio/wav";
constexpr std::string_view ELLIPSIS = "\u2026";
constexpr std::string_view UNREADABLE_DESCRIPTION =
    "the file that describes this recording cannot be read";

// Text made only of blanks counts as none, so a retry goes on to the audio instead of making an
// empty note.
bool holds_text(const std::optional<std::string>& text) {
    return text && !trim_unicode(*text).empty();
}

// The cut is counted in code points and applied in bytes, so it falls between characters. The
// ellipsis is added only when something was cut off: a text of exactly PREVIEW_CHARS stays as it
// is.
std::optional<std::string> preview_of(std::string_view source) {
    const std::string_view trimmed = trim_unicode(source);
    if (trimmed.empty())
        return std::nullopt;
    const std::size_t bytes = code_point_prefix_bytes(trimmed, PREVIEW_CHARS);
    std::string preview(trimmed.substr(0, bytes));
    if (bytes < trimmed.size())
        preview.append(ELLIPSIS);
    return preview;
}

// The id comes from the page and is used to build a file path, so it is checked before any lookup.
Status check_recording_id(std::string_view recording_id) {
    if (!is_valid_recording_id(recording_id))
        return fail(AppError::internal("malformed recording id"));
    return {};
}

// The delivery tail after a note was made for the recording.
RetryOutcome deliver(AppHandle& app, AppState& state, const PipelineRecord& record,
                     const Note& note, std::string_view resumed_from) {
    // The caller has stored the note by now, so the windows are told of one that exists.
    emit_note_added(app, note);
    if (record.session_id)
        remove_pending_entry(app, *record.session_id);
    // Comes last: if the program ended before this line, the recording would still be listed as
    // unfinished, not closed with its pending entry left behind.
    mark_pipeline_done(app, state, record.recording_id, note.id);
    return RetryOutcome{
        .resumed_from = std::string(resumed_from), .note_id = note.id, .was_already_done = false};
}

// The same gate for session ids, which lead to a folder on disk.
Status check_session_id(std::string_view session_id) {
    if (!is_valid_session_id(session_id))
        return fail(AppError::internal("unknown recording session (malformed id)"));
    return {};
}

// Segments that have no text yet, or only blanks, are skipped without leaving a double space:
// "one", none and " two " give "one two". Callers get none instead of an empty string, so presence
// alone says there is something to show.
std::optional<std::string> joined_texts(const StoredSession& session) {
    std::string joined;
    for (const SegmentRecord& segment : session.segments) {
        if (!segment.text)
            continue;
        const std::string_view text = trim_unicode(*segment.text);
        if (text.empty())
            continue;
        if (!joined.empty())
            joined.push_back(' ');
        joined.append(text);
    }
    if (joined.empty())
        return std::nullopt;
    return joined;
}

// Reports the first damaged part only. Indexes start at 0 and the message counts from 1, so index
// 0 reads "part 1 of the recording".
std::optional<std::string> damage_of(const StoredSession& session) {
    if (session.damaged.empty())
        return std::nullopt;
    const auto& [index, reason] = *session.damaged.begin();
    return fmt::format("part {} of the recording: {}", index + 1, reason);
}

// What the disk holds of every session, read once for a whole listing.
struct SessionsOnDisk {
    // Owns the sessions that both maps refer to.
    SessionScan scan;
    // Keys and pointers lead into the vectors of `scan`, so those must not change once the maps
    // are filled. A copy of this object would still point into the first one.
    std::map<std::string_view, const StoredSession*, std::less<>> readable;
    std::map<std::string_view, const UnreadableSession*, std::less<>> unreadable;

    // The maps are built from the member, not from `read`, which has been moved from by then.
    explicit SessionsOnDisk(SessionScan read) : scan(std::move(read)) {
        for (const StoredSession& session : scan.sessions)
            readable.emplace(session.meta.session_id, &session);
        for (const UnreadableSession& folder : scan.unreadable)
            unreadable.emplace(folder.name, &folder);
    }
};

// A record can outlive its file, so the name in the record is not enough and the disk is asked as
// well.
bool has_parked_audio(const fs::path& data_dir, const PipelineRecord& record) {
    if (!record.audio_file)
        return false;
    const auto path = parked_audio_path(data_dir, record.recording_id);
    return path && file_present(*path);
}

// The session half of a record's row: what has been transcribed, and whether the session can
// still be sent. A damaged one is retried only from what needs no session.
void describe_session(RecoverableRecording& row, const PipelineRecord& record,
                      const SessionsOnDisk& disk, const fs::path& data_dir) {
    // The caller must have checked that the record names a session. A session found in neither map
    // leaves the row as the record alone described it.
    const std::string_view session_id = *record.session_id;
    if (const auto found = disk.readable.find(session_id); found != disk.readable.end()) {
        const StoredSession& session = *found->second;
        // A row with the held transcript needs no partial text from the segments.
        if (!row.has_text)
            row.partial_text = joined_texts(session);
        row.damage = damage_of(session);
        if (row.damage)
            row.folder = session.folder.string();
    } else if (const auto bad = disk.unreadable.find(session_id); bad != disk.unreadable.end()) {
        row.damage = std::string(UNREADABLE_DESCRIPTION);
        row.folder = bad->second->folder.string();
    }
    // Damage can only take the retry away, never grant it. It stays where `retry_recording` has a
    // source besides the session: the held text or the parked copy.
    if (row.damage && row.can_retry)
        row.can_retry = row.has_text || has_parked_audio(data_dir, record);
    // The note's or the held text's preview, when there is one, goes before the partial text.
    if (!row.preview && row.partial_text)
        row.preview = preview_of(*row.partial_text);
}

// Three things must hold: the read succeeded, the session exists, and none of its parts is
// damaged.
bool session_can_be_sent(const fs::path& data_dir, std::string_view session_id) {
    const auto session = read_session(data_dir, session_id);
    return session && *session && (*session)->damaged.empty();
}

// The file clock may count from another epoch than the system clock, so the time is converted
// before it is formatted. A time that cannot be read gives an empty text, not an error.
std::string folder_time(const fs::path& folder) {
    std::error_code error;
    const auto written = fs::last_write_time(folder, error);
    if (error)
        return {};
    return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(written)));
}

// A damaged session that no journal record names: listed by its session and folder.
RecoverableRecording folder_row(std::string session_id, std::string damage, const fs::path& folder,
                                std::string started_at, std::string source,
                                std::optional<std::uint64_t> duration_ms,
                                std::optional<std::string> partial_text) {
    // With no record to ask, the row is presented as a failed recording with a storage fault. No
    // recording id is set, since the retry and discard commands look up a record by that id.
    RecoverableRecording row;
    row.started_at = std::move(started_at);
    row.duration_ms = duration_ms;
    row.source = std::move(source);
    row.stage = std::string(pipeline_stage_name(PipelineStage::Failed));
    row.reason = std::string(fault_code(Fault::Storage));
    row.retry_description = std::string(RETRY_TRANSCRIBE_AUDIO);
    row.has_audio = true;
    row.partial_text = std::move(partial_text);
    if (row.partial_text)
        row.preview = preview_of(*row.partial_text);
    row.session_id = std::move(session_id);
    row.damage = std::move(damage);
    row.folder = folder.string();
    return row;
}

void add_unnamed_damaged_sessions(std::vector<RecoverableRecording>& rows,
                                  const SessionsOnDisk& disk,
                                  const std::set<std::string, std::less<>>& named) {
    // Undamaged sessions without a record are not shown here; they are left to the orphan sweep. A
    // session in `named` already has its damage on the record's row and would otherwise appear
    // twice.
    for (const StoredSession& session : disk.scan.sessions) {
        const auto damage = damage_of(session);
        if (!damage || named.contains(session.meta.session_id))
            continue;
        rows.push_back(folder_row(session.meta.session_id, *damage, session.folder,
                                  session.meta.started_at, session.meta.source,
                                  session.total_duration_ms, joined_texts(session)));
    }
    for (const UnreadableSession& folder : disk.scan.unreadable) {
        if (named.contains(folder.name))
            continue;
        // An unreadable description gives no start time, so the folder's modification time is
        // used; source, duration and text stay unknown.
        rows.push_back(folder_row(folder.name, std::string(UNREADABLE_DESCRIPTION), folder.folder,
                                  folder_time(folder.folder), {}, std::nullopt, std::nullopt));
    }
}

// The newest modification time among the folder and its entries; none when nothing can be read.
std::optional<fs::file_time_type> newest_touch(const fs::path& folder) {
    std::error_code error;
    std::optional<fs::file_time_type> newest;
    const auto folder_time = fs::last_write_time(folder, error);
    // A failure here is not final, as the entries below can still supply a time.
    if (!error)
        newest = folder_time;
    // A folder that cannot be listed answers none even when its own time is known, because newer
    // files may be inside. `is_stale` then keeps it.
    fs::directory_iterator entries(folder, error);
    if (error)
        return std::nullopt;
    for (const fs::directory_entry& entry : entries) {
        std::error_code entry_error;
        const auto time = entry.last_write_time(entry_error);
        // An entry may vanish between the listing and this read; it is passed over.
        if (entry_error)
            continue;
        if (!newest || time > *newest)
            newest = time;
    }
    return newest;
}

// A yes leads to deletion, so each doubtful case answers no: an unknown time, or one in the
// future, as after the clock was set back. Idle time of exactly ORPHAN_IDLE_LIMIT is not yet
// stale.
bool is_stale(const fs::path& folder, const Clock& clock) {
    const auto touched = newest_touch(folder);
    if (!touched)
        return false;
    const auto now = file_time_now(clock);
    if (*touched > now)
        return false;
    return now - *touched > ORPHAN_IDLE_LIMIT;
}

void clear_record_session(const fs::path& data_dir, std::string_view recording_id) {
    // Held from the load to the save, so that another writer's change to the same record cannot
    // fall between them and be overwritten.
    auto lock = take_pipeline_lock();
    const auto path = pipeline_record_path(data_dir, recording_id);
    if (!path)
        return;
    auto record = load_pipeline_record(*path);
    if (!record)
        return;
    // Only the reference goes; the record stays in the journal. A save that fails is logged and
    // not reported to the sweep.
    record->session_id.reset();
    if (auto saved = save_pipeline_record(data_dir, *record); !saved)
        log_pipeline_update_failure(recording_id, saved.error());
}

bool may_retry_now(const std::optional<PipelineRecord>& record, std::uint32_t attempts,
                   const Clock& clock) {
    // The cap is tested first, so it binds whatever the fault was.
    if (attempts >= ORPHAN_AUTO_ATTEMPTS)
        return false;
    if (!record || !record->last_fault)
        return true;
    // Passing faults need no wait. The others must let REFUSAL_BACK_OFF go by since the record's
    // last update.
    if (fault_retries_at_once(*record->last_fault))
        return true;
    // An unreadable time counts as long past. The cap on attempts still limits the retries this
    // allows.
    const auto updated = parse_rfc3339(record->updated_at);
    if (!updated)
        return true;
    return clock.utc_now() - *updated >= REFUSAL_BACK_OFF;
}

}  // namespace

Json recovery_log_status() {
    // Used in both parts of the answer, so it is copied each time and not moved.
    const Json never_sends = Json::array(
        {"the audio", "the transcript, or any part of it", "the contents of your notes"});
    Json alerts = Json::object();
    alerts["enabled"] = true;
    alerts["neverSends"] = never_sends;
    alerts["sends"] = Json::array({
        "the kind of failure (a short code)",
        "the error message the transcription service returned",
        "which AI model was involved",
        "the app version and operating system",
        "your signed-in account (taken from your sign-in token)",
    });
    Json status = Json::object();
    status["alerts"] = std::move(alerts);
    // Read at the time of the call, whereas the value for alerts above is fixed.
    status["enabled"] = outcome_reports_enabled();
    status["neverSends"] = never_sends;
    status["sends"] = Json::array({
        "your email address (taken from your sign-in, not from this app)",
        "a recording id",
        "when the recording started, and how long it ran",
        "how it ended, and a short code for why if it failed",
        "which transcription model ran",
        "the app version and operating system",
    });
    return status;
}

Json recoverable_recording_to_json(const RecoverableRecording& row) {
    Json value = Json::object();
    value["recordingId"] = row.recording_id;
    value["startedAt"] = row.started_at;
    // An unknown length is sent as null, so the page can tell it from a length of 0.
    value["durationMs"] = row.duration_ms ? Json(*row.duration_ms) : Json(nullptr);
    value["source"] = row.source;
    value["stage"] = row.stage;
    value["reason"] = optional_text(row.reason);
    value["modelUsed"] = optional_text(row.model_used);
    value["noteId"] = optional_text(row.note_id);
    value["outcome"] = optional_text(row.outcome);
    value["canRetry"] = row.can_retry;
    value["retryDescription"] = row.retry_description;
    value["hasText"] = row.has_text;
    value["hasAudio"] = row.has_audio;
    value["preview"] = optional_text(row.preview);
    value["partialText"] = optional_text(row.partial_text);
    value["sessionId"] = optional_text(row.session_id);
    value["damage"] = optional_text(row.damage);
    value["folder"] = optional_text(row.folder);
    value["recordedNothing"] = row.recorded_nothing;
    return value;
}

// Works from the record and the notes alone, without reading the disk. `describe_session` later
// adds what the session folder shows.
RecoverableRecording recoverable_row(const PipelineRecord& record, const std::vector<Note>& notes) {
    RecoverableRecording row;
    row.recording_id = record.recording_id;
    row.started_at = record.started_at;
    row.duration_ms = record.duration_ms;
    row.source = record.source;
    row.stage = std::string(pipeline_stage_name(record.stage));
    row.reason = record.last_fault;
    row.model_used = record.model_used;
    row.note_id = record.note_id;
    row.outcome = record.outcome;
    row.has_text = holds_text(record.pending_text);
    // Says what the record names, not what was found on disk.
    row.has_audio = record.session_id.has_value() || record.audio_file.has_value();
    // Matches the first choice in `retry_recording`: held text is saved as it is, and only without
    // it is audio transcribed.
    row.retry_description =
        std::string(row.has_text ? RETRY_SAVE_TRANSCRIPT : RETRY_TRANSCRIBE_AUDIO);
    // A recording whose last fault was an empty transcription is not offered again although its
    // audio is there. A record without a fault passes this test, since an empty optional differs
    // from any code.
    row.can_retry = record.stage != PipelineStage::Done && has_recoverable_material(record) &&
                    record.last_fault != fault_code(Fault::EmptyTranscription);
    row.session_id = record.session_id;
    // Marks a recording that stopped at its first stage with nothing to recover;
    // `list_recoverable` keeps such a row although there is nothing to retry.
    row.recorded_nothing =
        record.stage == PipelineStage::Recorded && !has_recoverable_material(record);

    // Stays null when the note has since been deleted; the preview then falls back to the held
    // text.
    const Note* note = nullptr;
    if (record.note_id) {
        const auto found = std::find_if(notes.begin(), notes.end(), [&](const Note& candidate) {
            return candidate.id == *record.note_id;
        });
        if (found != notes.end())
            note = &*found;
    }
    if (note != nullptr)
        row.preview = preview_of(note->transcription);
    else if (record.pending_text)
        row.preview = preview_of(*record.pending_text);
    return row;
}

Result<std::vector<RecoverableRecording>> list_recoverable(AppState& state) {
    std::vector<Note> notes;
    {
        // The notes are copied and the lock released before the disk is read, so a slow scan does
        // not hold up the note writers.
        auto guard = TRY(lock_mutex(state.notes));
        notes = guard->notes();
    }
    // A listing that fails leaves the rows without what their sessions would add.
    const SessionsOnDisk disk(scan_sessions(state.data_dir).value_or(SessionScan{}));
    std::set<std::string, std::less<>> named;
    std::vector<RecoverableRecording> rows;
    for (const PipelineRecord& record : list_pipeline_records(state.data_dir)) {
        RecoverableRecording row = recoverable_row(record, notes);
        // Records with nothing to recover are dropped, with two exceptions: finished ones, and
        // those that recorded nothing.
        if (!has_recoverable_material(record) && record.stage != PipelineStage::Done &&
            !row.recorded_nothing)
            continue;
        if (record.session_id) {
            // Set only for records that get a row. The damaged session of a dropped record is
            // therefore still listed by its folder.
            named.insert(*record.session_id);
            describe_session(row, record, disk, state.data_dir);
        }
        rows.push_back(std::move(row));
    }
    // Must follow the loop, which completes `named`.
    add_unnamed_damaged_sessions(rows, disk, named);
    return rows;
}

// A failed read and a missing session both answer none; callers cannot tell them apart.
std::optional<std::string> transcribed_text(const fs::path& data_dir, std::string_view session_id) {
    const auto session = read_session(data_dir, session_id);
    if (!session || !*session)
        return std::nullopt;
    return joined_texts(**session);
}

namespace {

// Shared by copying and saving, so both refuse the same ids and the same sessions without text.
// The id is checked before the disk is touched.
Result<std::string> text_to_hand_over(const fs::path& data_dir, std::string_view session_id) {
    TRY(check_session_id(session_id));
    auto text = transcribed_text(data_dir, session_id);
    if (!text)
        return fail(AppError::internal(fmt::format("session {} has no text to copy", session_id)));
    return std::move(*text);
}

}  // namespace

Result<bool> copy_session_text(AppHandle& app, AppState& state, std::string_view session_id) {
    const std::string text = TRY(text_to_hand_over(state.data_dir, session_id));
    InsertionServices* services = app.states().try_get<InsertionServices>();
    // A missing clipboard service is an error, while a clipboard that refuses the write below
    // answers `false`.
    if (services == nullptr || !services->clipboard)
        return fail(AppError::window("could not copy: the clipboard is not available"));
    if (auto written = services->clipboard->write_text(text); !written) {
        // Names the session only; the text itself stays out of the log.
        log_fmt("[recovery] the clipboard refused the text of session {}", session_id);
        return false;
    }
    return true;
}

Result<Note> save_session_text(AppHandle& app, AppState& state, std::string_view session_id) {
    std::string text = TRY(text_to_hand_over(state.data_dir, session_id));
    // No recording id: the recording's own note is still to come, with the whole transcript.
    Note note = TRY(create_note_for_recording(state, std::move(text), std::nullopt, std::nullopt));
    log_fmt(
        "[recovery] saved what session {} has transcribed so far as note {}; the rest of it "
        "stays held",
        session_id, note.id);
    emit_note_added(app, note);
    return note;
}

Json retry_outcome_to_json(const RetryOutcome& outcome) {
    Json value = Json::object();
    value["resumedFrom"] = outcome.resumed_from;
    value["noteId"] = outcome.note_id;
    value["wasAlreadyDone"] = outcome.was_already_done;
    return value;
}

// Writes the failure to the journal, raises the alert, and hands the error back so that the caller
// can return it in the same statement.
AppError fail_and_alert(AppHandle& app, AppState& state, std::string_view recording_id,
                        AppError error) {
    mark_pipeline_failed(app, state, recording_id, error);
    alert_fault(error);
    return error;
}

// Read failures and a missing file both count as no audio, which lets `retry_recording` end in its
// own message.
std::optional<std::string> read_record_parked_audio(const fs::path& data_dir,
                                                    const PipelineRecord& record) {
    if (!record.audio_file)
        return std::nullopt;
    auto audio = read_parked_audio(data_dir, record.recording_id);
    if (!audio)
        return std::nullopt;
    return std::move(*audio);
}

// The note is made only once there is text, and each source is tried only when the ones before it
// do not apply. A source that was chosen and fails ends the retry; the next one is not tried.
Result<RetryOutcome> retry_recording(AppHandle& app, AppState& state, SegmentState& seg,
                                     std::string_view recording_id,
                                     const TranscriptionClients& clients) {
    TRY(check_recording_id(recording_id));
    const auto found = read_pipeline_record(state.data_dir, recording_id);
    if (!found)
        return fail(AppError::internal(fmt::format("no record for recording {}", recording_id)));
    const PipelineRecord& record = *found;
    // A repeated request for a finished recording answers the note it already has instead of
    // making a second one.
    if (record.note_id && !record.note_id->empty() && record.stage == PipelineStage::Done) {
        return RetryOutcome{
            .resumed_from = "already-done", .note_id = *record.note_id, .was_already_done = true};
    }

    // Counted before the work starts, so an attempt cut short by the end of the program still
    // counts towards the automatic limit. The counter stops at its maximum: wrapping to 0 would
    // open automatic retries again. `record` keeps the values from before this change.
    update_pipeline_record_or_log(state.data_dir, recording_id, [](PipelineRecord& stored) {
        if (stored.attempts < std::numeric_limits<std::uint32_t>::max())
            stored.attempts += 1;
        stored.last_fault.reset();
    });

    // The transcript was already paid for by an earlier attempt, so no service is asked and only
    // the note is made.
    if (holds_text(record.pending_text)) {
        const Note note = TRY(create_note_for_recording(state, *record.pending_text, std::nullopt,
                                                        record.recording_id));
        return deliver(app, state, record, note, "saved");
    }
    // A session that cannot be sent whole gives way to the parked copy of the take, when the
    // transcription path kept one.
    if (record.session_id && (session_can_be_sent(state.data_dir, *record.session_id) ||
                              !has_parked_audio(state.data_dir, record))) {
        auto assembled = session_assemble(app, state, seg, *record.session_id, true, clients);
        if (!assembled)
            return fail(fail_and_alert(app, state, recording_id, std::move(assembled).error()));
        RetryOutcome outcome = deliver(app, state, record, *assembled, "assembled");
        // The note is stored and holds every segment's text: the audio has done its work.
        (void)discard_session(state, seg, *record.session_id);
        return outcome;
    }
    if (const auto audio = read_record_parked_audio(state.data_dir, record)) {
        const std::string mime_type = record.mime_type.value_or(std::string(DEFAULT_PARKED_MIME));
        // The stage is written before the long call, so the journal shows how far the retry had
        // come if the program ends during it.
        mark_pipeline_transcribing(state.data_dir, recording_id);
        auto transcript = transcribe_recording(state, *audio, mime_type, clients);
        if (!transcript)
            return fail(fail_and_alert(app, state, recording_id, std::move(transcript).error()));
        // Stage and model go to the journal before the note is made, so they remain on record if
        // storing the note fails.
        update_pipeline_record_or_log(state.data_dir, recording_id, [&](PipelineRecord& stored) {
            stored.stage = PipelineStage::Transcribed;
            stored.model_used = transcript->model;
        });
        const Note note = TRY(create_note_for_recording(state, std::move(transcript->text),
                                                        std::nullopt, record.recording_id));
        return deliver(app, state, record, note, "transcribed");
    }
    // Reached when the record names no usable source, or when its parked file could not be read.
    return fail(AppError::internal(
        fmt::format("recording {} has neither text nor audio left to retry", recording_id)));
}

Status discard_recording(AppHandle& app, AppState& state, SegmentState& seg,
                         std::string_view recording_id) {
    TRY(check_recording_id(recording_id));
    // An id without a record is no error: the session steps are skipped and the command still
    // succeeds.
    const auto record = read_pipeline_record(state.data_dir, recording_id);
    if (record && record->session_id) {
        remove_pending_entry(app, *record->session_id);
        // Kept when its session stays: the next sweep would otherwise make a note of audio the
        // user discarded.
        TRY(discard_session(state, seg, *record->session_id));
    }
    remove_pipeline_record(state.data_dir, recording_id);
    return {};
}

// Puts the sweep's findings, the attempts and the retry advice, beside the session's own data.
Json orphan_session_to_json(const OrphanSession& orphan) {
    Json segments = Json::array();
    for (const SegmentRecord& segment : orphan.session.segments)
        segments.push_back(segment_record_to_json(segment));
    Json value = Json::object();
    value["meta"] = session_meta_to_json(orphan.session.meta);
    value["segments"] = std::move(segments);
    value["totalBytes"] = orphan.session.total_bytes;
    value["totalDurationMs"] = orphan.session.total_duration_ms;
    value["truncated"] = orphan.session.truncated;
    value["attempts"] = orphan.attempts;
    value["autoRetry"] = orphan.auto_retry;
    return value;
}

// Tells passing faults from those that asking again at once would not cure. An unknown code counts
// as passing.
bool fault_retries_at_once(std::string_view code) {
    const auto fault = fault_from_code(code);
    if (!fault)
        return true;
    switch (*fault) {
        // These wait out the back-off in `may_retry_now`; they are not barred for good.
        case Fault::QuotaExceeded:
        case Fault::ModelUnavailable:
        case Fault::BadApiKey:
        case Fault::NoApiKey:
        case Fault::EmptyTranscription:
        case Fault::TranscriptionUnreliable:
        case Fault::TargetGone:
        case Fault::Diarization:
        case Fault::Prompt:
            return false;
        // A fault added later is retried at once until it is listed above.
        default:
            return true;
    }
}

// Sorts the sessions that nobody is using into three groups: passed over, removed, or offered.
// Only the last group is returned; the other two show in the log, except a recent empty session,
// which is skipped silently.
Result<std::vector<OrphanSession>> list_orphan_sessions(
    AppState& state, SegmentState& seg,
    const std::function<std::optional<std::string>()>& call_session, const Clock& clock) {
    std::vector<StoredSession> sessions = TRY(list_sessions(state.data_dir));
    // Taken after the listing: a session opened while it ran is open by now and passed over.
    std::set<std::string, std::less<>> in_use;
    // The function may be empty, and calling an empty `std::function` throws.
    if (call_session) {
        if (auto call = call_session())
            in_use.insert(std::move(*call));
    }
    {
        // The ids are copied so that the lock is free again before the file work below.
        auto open = TRY(lock_mutex(seg.sessions));
        for (const auto& [id, session] : *open)
            in_use.insert(id);
    }

    std::vector<OrphanSession> orphans;
    for (StoredSession& session : sessions) {
        if (in_use.contains(session.meta.session_id))
            continue;
        const auto& recording_id = session.meta.recording_id;
        std::optional<PipelineRecord> record;
        if (recording_id)
            record = read_pipeline_record(state.data_dir, *recording_id);
        // Without a record there is no proof of delivery, so such a session is never treated as
        // delivered.
        const bool delivered = record && record->stage == PipelineStage::Done;
        // Delivery is tested first: once the note exists, even a damaged session may be removed.
        // Otherwise damaged audio is kept for the user to decide on, and so is a session
        // interrupted while inserting, where another run could deliver the same text twice.
        if (!delivered &&
            (!session.damaged.empty() || (record && record->stage == PipelineStage::Inserting))) {
            log_fmt("[segments] passing over session {}: {} — it is kept for the Recovery Center",
                    session.meta.session_id,
                    session.damaged.empty() ? "its text was being pasted when the program ended"
                                            : "part of its audio is damaged");
            continue;
        }
        const bool empty = session.segments.empty();
        const bool stale = empty && is_stale(session.folder, clock);
        // An empty session that was touched recently may only just have begun, so it is left for a
        // later sweep.
        if (empty && !stale)
            continue;
        if (delivered || stale) {
            log_fmt("[segments] removing orphan session {} ({})", session.meta.session_id,
                    delivered ? "already delivered" : "no audio");
            (void)delete_session_dir(state.data_dir, session.meta.session_id);
            // The record of a stale, empty session outlives the folder, so its reference is
            // cleared. A delivered record is left as it stands.
            if (!delivered && recording_id && record)
                clear_record_session(state.data_dir, *recording_id);
            continue;
        }
        OrphanSession orphan;
        const std::uint32_t from_file = read_session_attempts(session.folder);
        // Attempts are counted in two places and the larger number wins, so a lower count in one
        // does not reset the cap: 1 in the record and 3 in the folder give 3.
        orphan.attempts = record ? std::max(record->attempts, from_file) : from_file;
        orphan.auto_retry = may_retry_now(record, orphan.attempts, clock);
        log_fmt("[segments] offering orphan session {} to the sweep ({} attempt(s), {})",
                session.meta.session_id, orphan.attempts,
                orphan.auto_retry ? "retried automatically" : "not retried automatically");
        // Moved only now, since the log line above still reads the session's id.
        orphan.session = std::move(session);
        orphans.push_back(std::move(orphan));
    }
    return orphans;
}

// Bodies that take arguments read them before they ask for the state, so a malformed call fails
// before any work begins.
void add_recovery_commands(CommandTable& table) {
    table.add({
        .name = "list_recoverable",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& /*args*/, CommandContext& context) -> Result<Json> {
            AppState* state = TRY(require_app_state(context.app, "list_recoverable"));
            Json rows = Json::array();
            for (const RecoverableRecording& row : TRY(list_recoverable(*state)))
                rows.push_back(recoverable_recording_to_json(row));
            return rows;
        },
    });
    table.add({
        .name = "retry_recording",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string recording_id = TRY(args.string("recordingId"));
            AppState* state = TRY(require_app_state(context.app, "retry_recording"));
            SegmentState* seg = TRY(require_segment_state(context.app, "retry_recording"));
            return retry_outcome_to_json(TRY(retry_recording(
                context.app, *state, *seg, recording_id, TranscriptionClients::real())));
        },
    });
    table.add({
        .name = "discard_recording",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string recording_id = TRY(args.string("recordingId"));
            AppState* state = TRY(require_app_state(context.app, "discard_recording"));
            SegmentState* seg = TRY(require_segment_state(context.app, "discard_recording"));
            TRY(discard_recording(context.app, *state, *seg, recording_id));
            return Json(nullptr);
        },
    });
    table.add({
        .name = "recovery_log_status",
        .mode = CommandMode::Now,
        .body = [](const ArgReader& /*args*/, CommandContext& /*context*/) -> Result<Json> {
            return recovery_log_status();
        },
    });
    table.add({
        .name = "copy_session_text",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string session_id = TRY(args.string("sessionId"));
            AppState* state = TRY(require_app_state(context.app, "copy_session_text"));
            return Json(TRY(copy_session_text(context.app, *state, session_id)));
        },
    });
    table.add({
        .name = "save_session_text",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string session_id = TRY(args.string("sessionId"));
            AppState* state = TRY(require_app_state(context.app, "save_session_text"));
            return note_to_json_value(TRY(save_session_text(context.app, *state, session_id)));
        },
    });
    table.add({
        .name = "list_orphan_sessions",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& /*args*/, CommandContext& context) -> Result<Json> {
            AppState* state = TRY(require_app_state(context.app, "list_orphan_sessions"));
            SegmentState* seg = TRY(require_segment_state(context.app, "list_orphan_sessions"));
            // The lambda keeps a pointer to the handle. That holds because `list_orphan_sessions`
            // calls it before returning and does not store it.
            AppHandle* app = &context.app;
            const auto orphans = TRY(list_orphan_sessions(
                *state, *seg, [app] { return running_call_session_id(*app); }));
            Json list = Json::array();
            for (const OrphanSession& orphan : orphans)
                list.push_back(orphan_session_to_json(orphan));
            return list;
        },
    });
}

}  // namespace quillan
