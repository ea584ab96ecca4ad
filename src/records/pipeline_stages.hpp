// The stages a take's journal record moves through, the operations that open and close it, and
// the hand-off of a finished transcript to a note (at most one note per recording id). The
// closing operations never fail towards their caller: a journal write that fails is logged
// "[pipeline] could not update {id}: {error}" and the caller goes on.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"
#include "records/note.hpp"
#include "records/pipeline_store.hpp"
#include "records/state.hpp"

namespace quillan {

// The source the transcription command opens a record with.
inline constexpr std::string_view PIPELINE_SOURCE_WEBVIEW = "webview";

// Outcome texts.
inline constexpr std::string_view OUTCOME_NOTE = "note";
inline constexpr std::string_view OUTCOME_INSERTED = "inserted";
inline constexpr std::string_view OUTCOME_EMPTY = "empty";
// "failed:{fault code}".
[[nodiscard]] std::string failed_outcome(Fault fault);

// "[pipeline] could not update {id}: {error display text}", logged.
void log_pipeline_update_failure(std::string_view id, const AppError& error);

// One load-change-save of the record under the journal lock; a missing or unreadable record is
// left alone and a failed save is only logged: journal trouble never fails a take.
void update_pipeline_record_or_log(const std::filesystem::path& data_dir, std::string_view id,
                                   const std::function<void(PipelineRecord&)>& change);

// The existing record of `id` unchanged, or a new one saved in stage "recorded" (startedAt and
// updatedAt now, attempts 0, the given source and duration). The caller has checked the id;
// an invalid one is `Other`. A failed save is the error, and nothing is written.
[[nodiscard]] Result<PipelineRecord> ensure_pipeline_record(
    const std::filesystem::path& data_dir, std::string_view id, std::string_view source,
    std::optional<std::uint64_t> duration_ms);

// Stage "transcribing" (a retry of parked audio).
void mark_pipeline_transcribing(const std::filesystem::path& data_dir, std::string_view id);

// Stage "done": with a non-empty note id, noteId set, pendingText cleared, outcome "note";
// otherwise outcome "inserted". Then the outcome report and the parked audio removed.
void mark_pipeline_done(AppHandle& app, AppState& state, std::string_view id,
                        std::optional<std::string_view> note_id);

// Stage "done" with outcome "empty", pendingText and lastFault cleared, the parked audio
// removed; unless the record still holds a transcript, which is kept (logged
// "[transcribe] {id} came back empty but holds a transcript — keeping it").
void mark_pipeline_empty(AppHandle& app, AppState& state, std::string_view id);

// Stage "failed", lastFault and outcome "failed:{code}" from the error's fault; everything the
// take can be retried from stays. An empty transcription closes the record as empty instead.
void mark_pipeline_failed(AppHandle& app, AppState& state, std::string_view id,
                          const AppError& error);

// An unsaved note: id and autoTitle empty, the text, createdAt now, nothing else.
[[nodiscard]] Note note_from_text(std::string text);

// The note this recording became: the first note (newest first) already carrying this
// recording id when there is one (logged; saved again first when its own save had failed, so
// that an answered note is always one the notes file holds), else a new note titled by
// `heuristic_title` or "Text {counter}", stored at the front of the notes. A failed settings or
// notes save is the error.
[[nodiscard]] Result<Note> create_note_for_recording(
    AppState& state, std::string text, std::optional<std::vector<TimelineSpan>> timeline,
    std::optional<std::string_view> recording_id);

// Tells every window about a new note: the event "note-added" with the note as payload. A failed
// emission is ignored.
void emit_note_added(AppHandle& app, const Note& note);

}  // namespace quillan
