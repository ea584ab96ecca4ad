#include "records/pipeline_stages.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "records/note_title.hpp"
#include "records/outcome_reports.hpp"
#include "records/settings.hpp"

namespace quillan {

namespace {

UtcTime now_utc() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(real_clock().utc_now());
}

bool holds_text(std::string_view text) {
    return !trim_unicode(text).empty();
}

// Parked audio lives until the take is closed as done or empty. Only a record that names its
// audio has any: a stray file of the same name is not this take's to delete.
void discard_audio_of_closed_record(const std::filesystem::path& data_dir, std::string_view id) {
    const auto record = read_pipeline_record(data_dir, id);
    if (!record || !record->audio_file) {
        return;
    }
    update_pipeline_record_or_log(data_dir, id, [](PipelineRecord& r) { r.audio_file.reset(); });
    discard_parked_audio(data_dir, id);
}

// A copy of the first note (newest first) made from this recording; the caller holds the
// notes lock. Compared byte for byte: the id is a key, not a text to normalise.
std::optional<Note> note_of_recording(const std::vector<Note>& notes,
                                      std::string_view recording_id) {
    for (const Note& note : notes) {
        if (note.recording_id && *note.recording_id == recording_id) {
            return note;
        }
    }
    return std::nullopt;
}

// The notes put at the front of the list whose save failed: the list in memory holds them, the
// file may not. A note counts as delivered only once the file holds it.
class UnsavedNotes {
  public:
    void add(const std::string& id) {
        const std::lock_guard guard(lock_);
        ids_.insert(id);
    }
    void forget(const std::string& id) {
        const std::lock_guard guard(lock_);
        ids_.erase(id);
    }
    [[nodiscard]] bool holds(const std::string& id) const {
        const std::lock_guard guard(lock_);
        return ids_.contains(id);
    }

  private:
    mutable std::mutex lock_;
    std::set<std::string> ids_;
};

UnsavedNotes& unsaved_notes() {
    static UnsavedNotes notes;
    return notes;
}

// The note the recording already became, once the notes file holds it: one whose own save
// failed is saved again first, and that save's error is the answer when it fails again.
Result<Note> returned_duplicate(AppState& state, std::string_view recording_id, Note note) {
    if (unsaved_notes().holds(note.id)) {
        {
            auto notes = TRY(lock_mutex(state.notes));
            TRY(notes->save(state.data_dir));
        }
        unsaved_notes().forget(note.id);
    }
    log_fmt(
        "[notes] recording {} is already note {} — returning it instead of creating a "
        "duplicate",
        recording_id, note.id);
    return note;
}

}  // namespace

std::string failed_outcome(Fault fault) {
    return fmt::format("failed:{}", fault_code(fault));
}

void log_pipeline_update_failure(std::string_view id, const AppError& error) {
    log_fmt("[pipeline] could not update {}: {}", id, error.display());
}

void update_pipeline_record_or_log(const std::filesystem::path& data_dir, std::string_view id,
                                   const std::function<void(PipelineRecord&)>& change) {
    const auto updated = update_pipeline_record(data_dir, id, change);
    if (!updated)
        log_pipeline_update_failure(id, updated.error());
}

Result<PipelineRecord> ensure_pipeline_record(const std::filesystem::path& data_dir,
                                              std::string_view id, std::string_view source,
                                              std::optional<std::uint64_t> duration_ms) {
    const auto path = pipeline_record_path(data_dir, id);
    if (!path) {
        return fail(AppError::other("the recording id is not valid"));
    }
    const auto guard = take_pipeline_lock();
    if (auto existing = load_pipeline_record(*path)) {
        return std::move(*existing);
    }
    const UtcTime now = now_utc();
    PipelineRecord record;
    record.recording_id = std::string(id);
    record.started_at = format_rfc3339(now);
    record.duration_ms = duration_ms;
    record.source = std::string(source);
    record.stage = PipelineStage::Recorded;
    record.attempts = 0;
    record.updated_at = record.started_at;
    TRY(save_pipeline_record(data_dir, record, now));
    return record;
}

void mark_pipeline_transcribing(const std::filesystem::path& data_dir, std::string_view id) {
    update_pipeline_record_or_log(data_dir, id,
                                  [](PipelineRecord& r) { r.stage = PipelineStage::Transcribing; });
}

void mark_pipeline_done(AppHandle& app, AppState& state, std::string_view id,
                        std::optional<std::string_view> note_id) {
    const bool as_note = note_id && !note_id->empty();
    update_pipeline_record_or_log(state.data_dir, id, [&](PipelineRecord& r) {
        r.stage = PipelineStage::Done;
        r.last_fault.reset();
        if (as_note) {
            r.note_id = std::string(*note_id);
            r.pending_text.reset();
            r.outcome = std::string(OUTCOME_NOTE);
        } else {
            // Typed into another application: what the record holds stays for the user.
            r.outcome = std::string(OUTCOME_INSERTED);
        }
    });
    report_outcome(app, state.data_dir, id);
    discard_audio_of_closed_record(state.data_dir, id);
}

void mark_pipeline_empty(AppHandle& app, AppState& state, std::string_view id) {
    // A transcript already in hand outweighs a later empty answer: closing the take would lose
    // the only copy of what was said.
    if (const auto record = read_pipeline_record(state.data_dir, id);
        record && record->pending_text && holds_text(*record->pending_text)) {
        log_fmt("[transcribe] {} came back empty but holds a transcript — keeping it", id);
        return;
    }
    update_pipeline_record_or_log(state.data_dir, id, [](PipelineRecord& r) {
        r.stage = PipelineStage::Done;
        r.pending_text.reset();
        r.last_fault.reset();
        r.outcome = std::string(OUTCOME_EMPTY);
    });
    report_outcome(app, state.data_dir, id);
    discard_audio_of_closed_record(state.data_dir, id);
}

void mark_pipeline_failed(AppHandle& app, AppState& state, std::string_view id,
                          const AppError& error) {
    const Fault fault = fault_of(error);
    if (fault == Fault::EmptyTranscription) {
        mark_pipeline_empty(app, state, id);
        return;
    }
    // Everything else the record holds (attempts, text, audio, session, note, model) stays, so
    // a retry can go on from it.
    update_pipeline_record_or_log(state.data_dir, id, [fault](PipelineRecord& r) {
        r.stage = PipelineStage::Failed;
        r.last_fault = std::string(fault_code(fault));
        r.outcome = failed_outcome(fault);
    });
    report_outcome(app, state.data_dir, id);
}

Note note_from_text(std::string text) {
    Note note;
    note.transcription = std::move(text);
    note.created_at = now_utc();
    return note;
}

Result<Note> create_note_for_recording(AppState& state, std::string text,
                                       std::optional<std::vector<TimelineSpan>> timeline,
                                       std::optional<std::string_view> recording_id) {
    // A blank id names no recording, so it neither finds nor marks a note.
    const bool dedupe = recording_id && holds_text(*recording_id);
    // The notes are looked at before the counter is taken, with or without a recording: while
    // the start-up is still reading them this waits until they are in and the counter is raised
    // past their numbers.
    std::optional<Note> existing;
    {
        auto notes = TRY(lock_mutex(state.notes));
        if (dedupe) {
            existing = note_of_recording(notes->notes(), *recording_id);
        }
    }
    if (existing) {
        return returned_duplicate(state, *recording_id, std::move(*existing));
    }

    std::string title;
    std::string id = random_uuid_v4();
    {
        auto settings = TRY(lock_mutex(state.settings));
        settings->note_counter += 1;
        title = heuristic_title(text).value_or(fmt::format("Text {}", settings->note_counter));
        TRY(save_settings(state.data_dir, *settings));
    }

    Note note = note_from_text(std::move(text));
    note.id = std::move(id);
    note.auto_title = std::move(title);
    note.timeline = std::move(timeline);
    if (dedupe) {
        note.recording_id = std::string(*recording_id);
    }

    std::optional<Note> stored_meanwhile;
    {
        auto notes = TRY(lock_mutex(state.notes));
        // Two creations for one recording can both pass the first test before either stores
        // its note; repeating it under the lock that stores keeps one note per recording.
        if (dedupe) {
            stored_meanwhile = note_of_recording(notes->notes(), *recording_id);
        }
        if (!stored_meanwhile) {
            notes->insert_front(note);
            if (Status saved = notes->save(state.data_dir); !saved) {
                unsaved_notes().add(note.id);
                return fail(std::move(saved).error());
            }
        }
    }
    if (stored_meanwhile) {
        return returned_duplicate(state, *recording_id, std::move(*stored_meanwhile));
    }
    return note;
}

void emit_note_added(AppHandle& app, const Note& note) {
    (void)app.emit("note-added", note_to_json_value(note));
}

}  // namespace quillan
