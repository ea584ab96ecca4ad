// The pipeline journal: one record file per take, from the moment its microphone opens until
// the take is delivered, came back empty or failed, plus the parked audio of a take whose
// transcription failed. Files live in "{data dir}/pipeline": "{id}.json" and "{id}.audio".
//
// A recording id reaches a path only when it passes `is_valid_recording_id`; every operation
// that takes an id refuses (or, for the ones that never fail, skips) an invalid one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/strict_json.hpp"
#include "records/time_text.hpp"

namespace quillan {

// Where a take stands; the numbering is fixed.
enum class PipelineStage : std::uint8_t {
    Recorded = 0,
    Transcribing = 1,
    Transcribed = 2,
    Inserting = 3,
    Done = 4,
    Failed = 5,
};

// The stage's name in files: "recorded", "transcribing", "transcribed", "inserting", "done",
// "failed".
[[nodiscard]] std::string_view pipeline_stage_name(PipelineStage stage);
// The stage named exactly `name`, or none.
[[nodiscard]] std::optional<PipelineStage> pipeline_stage_from_name(std::string_view name);

// The journal entry of one recording. Written with its sixteen keys in this order; absent
// values are written as null.
struct PipelineRecord {
    std::string recording_id;                       // "recordingId"
    std::string started_at;                         // "startedAt", journal timestamp form
    std::optional<std::uint64_t> duration_ms;       // "durationMs"
    std::string source;                             // "source"
    PipelineStage stage = PipelineStage::Recorded;  // "stage"
    std::uint32_t attempts = 0;                     // "attempts"
    std::optional<std::string> last_fault;          // "lastFault", a fault code
    std::optional<std::string> model_used;          // "modelUsed"
    std::optional<std::string> note_id;             // "noteId"
    std::optional<std::string> session_id;          // "sessionId"
    std::optional<std::string> audio_file;          // "audioFile", informative only: parked
                                                    // audio is always found by the id
    std::optional<std::string> mime_type;           // "mimeType"
    std::optional<std::string> pending_text;        // "pendingText"
    std::optional<std::string> reported_outcome;    // "reportedOutcome"
    std::optional<std::string> outcome;             // "outcome"
    std::string updated_at;                         // "updatedAt", stamped by every save

    bool operator==(const PipelineRecord&) const = default;
};

// Keeps, in order, only "-", ASCII digits and ASCII letters, and stops after the 64th kept.
[[nodiscard]] std::string sanitize_recording_id(std::string_view id);

// Not empty and equal to its own sanitised form: 1 to 64 ASCII letters, digits and "-".
[[nodiscard]] bool is_valid_recording_id(std::string_view id);

// "{data dir}/pipeline".
[[nodiscard]] std::filesystem::path pipeline_dir(const std::filesystem::path& data_dir);

// "{data dir}/pipeline/{id}.json", or none when the id is not valid.
[[nodiscard]] std::optional<std::filesystem::path> pipeline_record_path(
    const std::filesystem::path& data_dir, std::string_view id);

// "{data dir}/pipeline/{id}.audio", or none when the id is not valid.
[[nodiscard]] std::optional<std::filesystem::path> parked_audio_path(
    const std::filesystem::path& data_dir, std::string_view id);

// The journal timestamp form: UTC RFC 3339 ending in "+00:00", with a fraction only when the
// sub-second part is not zero (3, 6 or 9 digits, as few as the value needs).
[[nodiscard]] std::string format_rfc3339(UtcTime time);

// The record as its JSON object, keys in file order.
[[nodiscard]] Json pipeline_record_to_json(const PipelineRecord& record);
// The record in its file form (pretty, two-space indent, no final line break); `Json` error
// when a text is not valid UTF-8.
[[nodiscard]] Result<std::string> serialize_pipeline_record(const PipelineRecord& record);
// Reads a record from an object (keys in any order, unknown keys skipped, a known key twice
// refused) or from an array of exactly the sixteen values in key order. Required: recordingId,
// startedAt, source, stage, updatedAt; a missing or null attempts reads 0; null reads as absent
// for every other optional key.
[[nodiscard]] Result<PipelineRecord> parse_pipeline_record(const Json& value);

// The one process-wide journal lock. Every read-modify-write of a record file, every listing
// and every removal happens while it is held. Not re-entrant: code holding it uses
// `load_pipeline_record` / `save_pipeline_record` only.
[[nodiscard]] std::unique_lock<std::mutex> take_pipeline_lock();

// The caller holds the journal lock. The record at `path`, or none when the file is missing,
// unreadable, or holds no readable record. A readable record followed by other bytes (a torn
// write) is salvaged, logged and rewritten clean, its updatedAt kept.
[[nodiscard]] std::optional<PipelineRecord> load_pipeline_record(const std::filesystem::path& path);

// Takes the journal lock and loads the record of `id`; none for an invalid id.
[[nodiscard]] std::optional<PipelineRecord> read_pipeline_record(
    const std::filesystem::path& data_dir, std::string_view id);

// The caller holds the journal lock. Writes a copy of `record` stamped with updatedAt = `now`
// through `write_file_atomic`; the caller's record is not changed. `Io` when the folder cannot
// be made or the file written, `Json` when the record cannot be serialised, `Other` when its
// recordingId is not valid.
[[nodiscard]] Status save_pipeline_record(const std::filesystem::path& data_dir,
                                          const PipelineRecord& record, UtcTime now);
[[nodiscard]] Status save_pipeline_record(const std::filesystem::path& data_dir,
                                          const PipelineRecord& record);

// The usual read-modify-write under the journal lock: loads the record of `id`, lets `change`
// edit it and saves it. Returns false, writing nothing, when there is no readable record (a
// writer never creates one) or the id is not valid.
[[nodiscard]] Result<bool> update_pipeline_record(
    const std::filesystem::path& data_dir, std::string_view id,
    const std::function<void(PipelineRecord&)>& change);

// Every readable "*.json" record of the journal folder, newest startedAt first (byte order;
// equal stamps keep the folder's order). Takes the journal lock. A missing folder lists empty.
[[nodiscard]] std::vector<PipelineRecord> list_pipeline_records(
    const std::filesystem::path& data_dir);

// Deletes the record file and the parked audio of `id`. Takes the journal lock. Never fails;
// an invalid id touches nothing.
void remove_pipeline_record(const std::filesystem::path& data_dir, std::string_view id);

// Whether the record still holds something to finish the take from: a pendingText that is not
// blank, a sessionId, or an audioFile (even an empty one).
[[nodiscard]] bool has_recoverable_material(const PipelineRecord& record);

// Parks the take's audio (the base64 text the web view sent) as "{id}.audio" through
// `write_file_atomic`: a temporary sibling, flushed, renamed into place. Returns the file name
// for the record's audioFile. `Other` for an invalid id, `Io` on a write failure.
[[nodiscard]] Result<std::string> park_audio(const std::filesystem::path& data_dir,
                                             std::string_view id, std::string_view audio);

// The parked audio of `id`, read only from "{id}.audio" in the journal folder (never from a
// name a record carries). `Other` for an invalid id, `Io` when the file cannot be read.
[[nodiscard]] Result<std::string> read_parked_audio(const std::filesystem::path& data_dir,
                                                    std::string_view id);

// Deletes the parked audio of `id`; a missing file or an invalid id is ignored.
void discard_parked_audio(const std::filesystem::path& data_dir, std::string_view id);

}  // namespace quillan
