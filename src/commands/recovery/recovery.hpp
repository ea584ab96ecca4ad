// Finishing what a failure or a crash left behind. The Recovery Center lists every journal
// record that still holds something to deliver a take from (and the delivered ones the journal
// keeps), retries one from the furthest point it reached — the transcript in hand, then its
// session, then its parked audio — or forgets it. The orphan listing offers the start-up sweep
// every session on disk that nothing is writing any more, and tidies away the ones that were
// already delivered or never received audio.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"
#include "base/clock.hpp"
#include "commands/dispatch.hpp"
#include "domain/transcription/transcribe_ladder.hpp"
#include "records/pipeline_store.hpp"
#include "records/session_store.hpp"
#include "records/state.hpp"

namespace quillan {

inline constexpr std::string_view RETRY_SAVE_TRANSCRIPT = "Save the transcript as a note";
inline constexpr std::string_view RETRY_TRANSCRIBE_AUDIO = "Transcribe the saved audio";
// A preview holds at most this many characters of the transcript, then "…".
inline constexpr std::size_t PREVIEW_CHARS = 80;

// One row of the Recovery Center, built afresh from one journal record; its JSON keys in this
// order.
struct RecoverableRecording {
    std::string recording_id;                  // "recordingId"
    std::string started_at;                    // "startedAt"
    std::optional<std::uint64_t> duration_ms;  // "durationMs"
    std::string source;                        // "source"
    std::string stage;                         // "stage", the stage's name
    std::optional<std::string> reason;         // "reason", the lastFault
    std::optional<std::string> model_used;     // "modelUsed"
    std::optional<std::string> note_id;        // "noteId"
    std::optional<std::string> outcome;        // "outcome"
    bool can_retry = false;                    // "canRetry"
    std::string retry_description;             // "retryDescription"
    bool has_text = false;                     // "hasText"
    bool has_audio = false;                    // "hasAudio"
    std::optional<std::string> preview;        // "preview"
    // "partialText": what the take's session has journalled so far, the segments' texts joined
    // as assembly joins them, when the record holds no transcript of its own; the Recovery
    // Center copies it or saves it as a note while the rest waits.
    std::optional<std::string> partial_text;
    std::optional<std::string> session_id;  // "sessionId", the session the row's audio is in
    // "damage": why the session's audio cannot be sent (a description that cannot be read, a
    // segment with a hole or an empty file); "folder": where it is, for the user to look.
    std::optional<std::string> damage;
    std::optional<std::string> folder;
    // "recordedNothing": a take whose microphone opened but which never reached the disk.
    bool recorded_nothing = false;

    bool operator==(const RecoverableRecording&) const = default;
};

[[nodiscard]] Json recoverable_recording_to_json(const RecoverableRecording& row);

// The row of `record`; `notes` gives the preview of a delivered recording.
[[nodiscard]] RecoverableRecording recoverable_row(const PipelineRecord& record,
                                                   const std::vector<Note>& notes);

// Every record with recoverable material or in stage done, and every record left at "recorded"
// with nothing at all (a take that recorded nothing), newest first; a record whose session is
// damaged says why and where, and offers a retry only when its transcript or parked audio can
// do without the session. Then every damaged session no record names, as a row of its own
// (no recording id, its session id and folder). The sessions are read once. `Internal` for a
// poisoned notes lock.
[[nodiscard]] Result<std::vector<RecoverableRecording>> list_recoverable(AppState& state);

// What the session has journalled so far: the trimmed texts of its segments, blank ones left
// out, joined by one blank; none when there is no such session or no text yet.
[[nodiscard]] std::optional<std::string> transcribed_text(const std::filesystem::path& data_dir,
                                                          std::string_view session_id);

// Puts `transcribed_text` of the session on the clipboard: true when the clipboard took it,
// false when it refused. "unknown recording session (malformed id)", "session {id} has no text
// to copy", or `Window` when no clipboard is there.
[[nodiscard]] Result<bool> copy_session_text(AppHandle& app, AppState& state,
                                             std::string_view session_id);

// Saves `transcribed_text` of the session as a note of its own (not the recording's note: the
// take stays held, and its whole transcript still becomes its note once the rest is done), and
// sends "note-added". The refusals of `copy_session_text`, or the note store's error.
[[nodiscard]] Result<Note> save_session_text(AppHandle& app, AppState& state,
                                             std::string_view session_id);

// The reply of `retry_recording`; keys "resumedFrom", "noteId", "wasAlreadyDone".
struct RetryOutcome {
    std::string resumed_from;  // "already-done", "saved", "assembled" or "transcribed"
    std::string note_id;
    bool was_already_done = false;

    bool operator==(const RetryOutcome&) const = default;
};

[[nodiscard]] Json retry_outcome_to_json(const RetryOutcome& outcome);

// Marks the record failed with the error (or closes it as empty), queues the operator alert
// and hands the error back.
[[nodiscard]] AppError fail_and_alert(AppHandle& app, AppState& state,
                                      std::string_view recording_id, AppError error);

// The parked audio of the record: none when its audioFile is null; read only from
// "pipeline/{recordingId}.audio" (never from the name the record carries); none when it cannot
// be read.
[[nodiscard]] std::optional<std::string> read_record_parked_audio(
    const std::filesystem::path& data_dir, const PipelineRecord& record);

// Delivers the recording from the furthest point its record reached: its transcript, else its
// session (whose audio then goes, once the note is stored), else its parked audio; a session
// that is damaged gives way to parked audio when there is some. `Internal` "malformed recording
// id", "no record for recording {id}", "recording {id} has neither text nor audio left to retry";
// otherwise the error of the step that failed.
[[nodiscard]] Result<RetryOutcome> retry_recording(AppHandle& app, AppState& state,
                                                   SegmentState& seg, std::string_view recording_id,
                                                   const TranscriptionClients& clients);

// Forgets the recording: its pending entry, its session, its record and its parked audio; a
// note made from it stays. When its session cannot be deleted the deletion's error is the
// answer and the record stays, so the row is still listed and the discard can be repeated.
// `Internal` "malformed recording id".
[[nodiscard]] Status discard_recording(AppHandle& app, AppState& state, SegmentState& seg,
                                       std::string_view recording_id);

// One session the start-up sweep may finish.
struct OrphanSession {
    StoredSession session;
    std::uint32_t attempts = 0;
    bool auto_retry = true;
};

[[nodiscard]] Json orphan_session_to_json(const OrphanSession& orphan);

// A session without audio idle for longer than this is removed.
inline constexpr std::chrono::seconds ORPHAN_IDLE_LIMIT{600};
// A lasting refusal is retried automatically again once its record is this old.
inline constexpr std::chrono::seconds REFUSAL_BACK_OFF{21'600};
inline constexpr std::uint32_t ORPHAN_AUTO_ATTEMPTS = 5;

// Whether a record's fault lets the sweep retry without waiting for the back-off.
[[nodiscard]] bool fault_retries_at_once(std::string_view code);

// The sessions on disk nothing is writing: the open ones of `seg` and the one `call_session`
// names (the call being recorded) are passed over, both read after the listing, so a take started
// meanwhile is never touched. Delivered sessions ("already delivered") and sessions without audio
// idle for more than ten minutes ("no audio") are removed and logged "[segments] removing orphan
// session {} ({})". A damaged session (nothing can send it whole) and one whose text was being
// pasted when the program ended (it may have arrived: sending it again could deliver it twice)
// are passed over, logged, and left to the Recovery Center. Oldest first. The listing's error
// or `Internal` for a poisoned `seg` lock.
[[nodiscard]] Result<std::vector<OrphanSession>> list_orphan_sessions(
    AppState& state, SegmentState& seg,
    const std::function<std::optional<std::string>()>& call_session,
    const Clock& clock = real_clock());

// What leaves the machine, for the Settings panel's disclosure: {alerts {enabled, neverSends,
// sends}, enabled, neverSends, sends}, keys in byte order; `enabled` is whether this build sends
// outcome reports, and the lists are the exact contents of an outcome report and of an alert.
[[nodiscard]] Json recovery_log_status();

// list_recoverable, retry_recording {recordingId}, discard_recording {recordingId},
// copy_session_text {sessionId}, save_session_text {sessionId}, list_orphan_sessions: all
// tasks; recovery_log_status: answered at once.
void add_recovery_commands(CommandTable& table);

}  // namespace quillan
