// The commands of segmented takes. The windows stream every take to disk while it is spoken
// (`segment_begin`, `segment_push`, `segment_roll`, `segment_finish`, `discard_session`), each
// sealed segment is transcribed once and its text journalled (`transcribe_segment`), and
// `session_assemble` joins the texts into one note, or holds the take for a later try while the
// service is only briefly away.
//
// Every command checks its session id first: an id that is not a valid session id is
// "unknown recording session (malformed id)" (discard answers null and deletes nothing), so no
// text from a page ever reaches a path. Failures are `AppError`s; the window gets their user
// sentence, which for `Internal` is "Internal error: {text}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/transcribe_ladder.hpp"
#include "error/app_error.hpp"
#include "lib/app_handle.hpp"
#include "lib/state.hpp"
#include "models/note.hpp"
#include "storage/session_store.hpp"

namespace quillan {

// Faults that pass: a recording failing only with these is held for a later try.
[[nodiscard]] bool is_transient_fault(Fault fault);

// The registered segment state, or `Other` "state not managed for field `seg` on command
// `{command}`. ..." for a command that finds it was never registered.
[[nodiscard]] Result<SegmentState*> require_segment_state(AppHandle& app, std::string_view command);

// The decoded arguments of `segment_begin`.
struct SegmentBeginArgs {
    std::string source;
    std::string mime_type;
    std::optional<std::string> note_id;
    std::optional<std::string> recording_id;
};

// Makes a session (a fresh UUID), its folder and the partial file of segment 0, and keeps it
// open in `seg`. A recording id that is not valid is dropped; a valid one's journal record is
// made when missing and given the session id and mime type (a failed save is only logged).
[[nodiscard]] Result<std::string> segment_begin(AppState& state, SegmentState& seg,
                                                const SegmentBeginArgs& args);

// Decodes the chunk (before any lock) and appends it to the open segment `index`; the session's
// new total. "segment {index} is not valid base64: {reason}", "unknown recording session {id}"
// and the refusals of `append_segment`.
[[nodiscard]] Result<std::uint64_t> segment_push(SegmentState& seg, std::string_view session_id,
                                                 std::uint32_t index, std::string_view audio_b64);

// Seals `seal_index` and opens `open_index`; the sealed record. A failed seal opens nothing; a
// failed opening is returned although the seal was done.
[[nodiscard]] Result<SegmentRecord> segment_roll(SegmentState& seg, std::string_view session_id,
                                                 std::uint32_t seal_index,
                                                 std::uint64_t seal_duration_ms,
                                                 std::uint32_t open_index,
                                                 std::optional<std::uint64_t> seal_speech_ms);

// Takes the session out of `seg`, seals `index` and closes its files; the sealed record or the
// seal's error. The session is gone from `seg` either way, its files on disk.
[[nodiscard]] Result<SegmentRecord> segment_finish(SegmentState& seg, std::string_view session_id,
                                                   std::uint32_t index, std::uint64_t duration_ms,
                                                   std::optional<std::uint64_t> speech_ms);

// Closes the session's files when it is open, then deletes its folder. Nothing for an id that
// is not valid or a session that is not there; `Io` when the deletion fails, `Internal` for a
// poisoned lock (nothing deleted then).
[[nodiscard]] Status discard_session(AppState& state, SegmentState& seg,
                                     std::string_view session_id);

// The segment's text: the journalled one, the empty text for a segment measured silent (never
// sent), or the transcript of its file (the sealed one, else the partial one), journalled at
// once. Takes no gate. An answer judged empty is the empty text; other failures are the
// transcription's error and journal nothing.
[[nodiscard]] Result<std::string> transcribe_segment(AppState& state, SegmentState& seg,
                                                     std::string_view session_id,
                                                     std::uint32_t index,
                                                     const TranscriptionClients& clients);

// The note of a session: resumed from the transcript its journal record holds, else the texts
// of its segments joined by one blank, transcribing the missing ones one at a time under the
// transcription gate. With `save` the note is stored (at most one per recording) and the record
// closed as done; without, an unsaved note is answered and the record left alone. Held while
// only transient faults stand in the way (network outages for ever, others until the fifth
// counted run); the error then carries the notice for the fault. Nothing transcribed: the
// most telling error, or "empty_transcription" when nothing was said. The folder always stays.
[[nodiscard]] Result<Note> session_assemble(AppHandle& app, AppState& state, SegmentState& seg,
                                            std::string_view session_id, bool save,
                                            const TranscriptionClients& clients);

// segment_begin {source, mimeType, noteId?, recordingId?}, segment_push {sessionId, index,
// audioB64}, segment_roll {sessionId, sealIndex, sealDurationMs, openIndex, sealSpeechMs?},
// segment_finish {sessionId, index, durationMs, speechMs?}, transcribe_segment {sessionId,
// index}, session_assemble {sessionId, save}, discard_session {sessionId}: all tasks.
void add_segment_commands(CommandTable& table);

}  // namespace quillan
