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

#include "base/app_error.hpp"
#include "base/app_handle.hpp"
#include "commands/dispatch.hpp"
#include "domain/transcription/transcribe_ladder.hpp"
#include "records/note.hpp"
#include "records/session_store.hpp"
#include "records/state.hpp"

namespace quillan {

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

// Seals `seal_index` and opens `open_index`; the sealed record. The next segment is opened even
// when the disk fails the seal, so that the take goes on reaching the disk (the seal's error is
// answered, then a failed opening's); a seal refused as misuse (another index, none open)
// opens nothing.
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

// Writes segment `index` whole, from the copy the window kept (`audio_b64`), over what the disk
// holds of it after one of its writes failed: the sealed file, then a journal line with
// `duration_ms` and `speech_ms`; its hole mark goes. The session may still be open (at another
// segment) or finished. "unknown recording session {id}", "segment {index} is still open; seal it
// before mending it", the base64 refusal of `segment_push`, and the store's errors
// (`DISK_FULL_MESSAGE` while the disk is full).
[[nodiscard]] Result<SegmentRecord> segment_mend(AppState& state, SegmentState& seg,
                                                 std::string_view session_id, std::uint32_t index,
                                                 std::uint64_t duration_ms,
                                                 std::optional<std::uint64_t> speech_ms,
                                                 std::string_view audio_b64);

// Closes the session's files when it is open, then deletes its folder. Nothing for an id that
// is not valid or a session that is not there; `Io` when the deletion fails, `Internal` for a
// poisoned lock (nothing deleted then).
[[nodiscard]] Status discard_session(AppState& state, SegmentState& seg,
                                     std::string_view session_id);

// The segment's text: the journalled one, the empty text for a segment measured silent (never
// sent), or the transcript of its file (the sealed one, else the partial one), journalled at
// once. `audio_b64`, when given, is the whole segment as the window kept it after the disk
// refused it: it is sent instead of the file. Takes no gate. An answer judged empty is the empty
// text; other failures are the transcription's error and journal nothing. A segment damaged on
// disk and not given from memory is the `storage` fault, never sent.
[[nodiscard]] Result<std::string> transcribe_segment(
    AppState& state, SegmentState& seg, std::string_view session_id, std::uint32_t index,
    const TranscriptionClients& clients, std::optional<std::string_view> audio_b64 = {});

// The note of a session: resumed from the transcript its journal record holds, else the texts
// of its segments joined by one blank, transcribing the missing ones one at a time under the
// transcription gate. With `save` the note is stored (at most one per recording) and the record
// closed as done; without, an unsaved note is answered and the record left alone. A note is
// answered only when every segment has its text (an empty one for silence): a segment that
// fails, for whatever fault, or whose audio is damaged on disk, holds the take with that fault
// (the notice's sentence, or the store's own), its record failed, the other texts journalled.
// Runs that had to send audio are counted, except those that only met a missing network.
// Nothing transcribed: the most telling error, or "empty_transcription" when nothing was said.
// The folder always stays.
[[nodiscard]] Result<Note> session_assemble(AppHandle& app, AppState& state, SegmentState& seg,
                                            std::string_view session_id, bool save,
                                            const TranscriptionClients& clients);

// segment_begin {source, mimeType, noteId?, recordingId?}, segment_push {sessionId, index,
// audioB64}, segment_roll {sessionId, sealIndex, sealDurationMs, openIndex, sealSpeechMs?},
// segment_finish {sessionId, index, durationMs, speechMs?}, segment_mend {sessionId, index,
// durationMs, speechMs?, audioB64}, transcribe_segment {sessionId, index, audioB64?},
// session_assemble {sessionId, save}, discard_session {sessionId}: all tasks.
void add_segment_commands(CommandTable& table);

}  // namespace quillan
