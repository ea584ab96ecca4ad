/*
 * Keeps the journal of recordings as one JSON file per recording id, with the parked audio in a
 * second file beside it. An id must pass the validity test before it becomes a path, and a record
 * goes from there through a strict read, or a salvage of its first JSON value, into a struct and
 * back out through an atomic write. One process-wide lock covers the read, update, list and remove
 * operations. Loading and saving a single record do not take that lock themselves, so code that
 * combines them, as the update does, has to hold it around both. The audio operations touch
 * neither the lock nor the record.
 */
#include "records/pipeline_store.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace quillan {

namespace {

// Counts the characters kept, which are ASCII, so it also bounds the length of the file names
// built from an id.
constexpr std::size_t MAX_RECORDING_ID_CHARS = 64;

// The order carries meaning: a record stored as an array is read by position, element 0 as
// recordingId and element 15 as updatedAt. Moving a key here changes how such records are read.
constexpr std::array<std::string_view, 16> RECORD_KEYS = {
    "recordingId", "startedAt",       "durationMs", "source",    "stage",     "attempts",
    "lastFault",   "modelUsed",       "noteId",     "sessionId", "audioFile", "mimeType",
    "pendingText", "reportedOutcome", "outcome",    "updatedAt",
};

// Indexed by the numeric value of PipelineStage in both directions, so the order has to follow the
// enumerators. The names are what the files hold; renaming one makes records already stored with
// it unreadable.
constexpr std::array<std::string_view, 6> STAGE_NAMES = {
    "recorded", "transcribing", "transcribed", "inserting", "done", "failed",
};

// Points and slashes are left out, so an accepted id can neither leave the journal directory nor
// bring its own file extension.
bool is_id_char(char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

AppError invalid_id_error() {
    return AppError::other("the recording id is not valid");
}

bool is_journal_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The length of the one JSON object or array at the start of `text`, by bracket matching
// outside strings; none when it does not close. Only finds the boundary: the strict reader
// judges what lies inside.
std::optional<std::size_t> first_value_length(std::string_view text) {
    // Depth only falls after a bracket has raised it, and this test on the first character is what
    // guarantees that.
    if (text.empty() || (text.front() != '{' && text.front() != '[')) {
        return std::nullopt;
    }
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (in_string) {
            // The character after a backslash is skipped unseen, so an escaped quote does not end
            // the string.
            if (c == '\\') {
                ++index;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // Braces and square brackets share one count. For {"a":"}"}xyz the brace at index 6
            // lies in a string and is passed over, the one at index 8 brings the depth from 1 to
            // 0, and the length is 9.
            if (--depth == 0) {
                return index + 1;
            }
        }
    }
    return std::nullopt;
}

// Bad JSON and a well-formed value that is no valid record give the same empty answer; the reason
// is dropped.
std::optional<PipelineRecord> read_record_text(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (!parsed) {
        return std::nullopt;
    }
    auto record = parse_pipeline_record(*parsed);
    if (!record) {
        return std::nullopt;
    }
    return std::move(*record);
}

// A torn write leaves a complete record with the tail of an older, longer one after it; the
// first record is what the last save meant to write.
std::optional<PipelineRecord> salvage_record(std::string_view text) {
    // The boundary search expects the bracket as the very first character, so leading white space
    // has to go first.
    while (!text.empty() && is_journal_white_space(text.front())) {
        text.remove_prefix(1);
    }
    const auto length = first_value_length(text);
    if (!length) {
        return std::nullopt;
    }
    return read_record_text(text.substr(0, *length));
}

// Serializing comes first, so a record that cannot be turned into text leaves the file on disk as
// it was.
Status write_record_file(const std::filesystem::path& path, const PipelineRecord& record) {
    const std::string bytes = TRY(serialize_pipeline_record(record));
    return write_file_atomic(path, bytes);
}

}  // namespace

std::string_view pipeline_stage_name(PipelineStage stage) {
    const auto index = static_cast<std::size_t>(stage);
    // A value outside the table reads as "failed" instead of indexing past its end.
    return index < STAGE_NAMES.size() ? STAGE_NAMES[index] : std::string_view("failed");
}

std::optional<PipelineStage> pipeline_stage_from_name(std::string_view name) {
    for (std::size_t index = 0; index < STAGE_NAMES.size(); ++index) {
        if (STAGE_NAMES[index] == name) {
            return static_cast<PipelineStage>(index);
        }
    }
    return std::nullopt;
}

// Unwanted characters are dropped, not replaced, and the limit applies to what is kept: "a/b c"
// becomes "abc". Different inputs can therefore end up as the same id.
std::string sanitize_recording_id(std::string_view id) {
    std::string kept;
    for (const char c : id) {
        if (kept.size() == MAX_RECORDING_ID_CHARS) {
            break;
        }
        if (is_id_char(c)) {
            kept.push_back(c);
        }
    }
    return kept;
}

// An id is valid when sanitizing would change nothing. "a.b" fails because it would become "ab",
// and 65 letters fail because the last would be cut off.
bool is_valid_recording_id(std::string_view id) {
    return !id.empty() && sanitize_recording_id(id) == id;
}

std::filesystem::path pipeline_dir(const std::filesystem::path& data_dir) {
    return data_dir / "pipeline";
}

std::optional<std::filesystem::path> pipeline_record_path(const std::filesystem::path& data_dir,
                                                          std::string_view id) {
    if (!is_valid_recording_id(id)) {
        return std::nullopt;
    }
    return pipeline_dir(data_dir) / fmt::format("{}.json", id);
}

std::optional<std::filesystem::path> parked_audio_path(const std::filesystem::path& data_dir,
                                                       std::string_view id) {
    if (!is_valid_recording_id(id)) {
        return std::nullopt;
    }
    return pipeline_dir(data_dir) / fmt::format("{}.audio", id);
}

std::string format_rfc3339(UtcTime time) {
    std::string text = format_utc_z(time);
    text.pop_back();  // the "Z"
    text += "+00:00";
    return text;
}

Json pipeline_record_to_json(const PipelineRecord& record) {
    Json object = Json::object();
    object["recordingId"] = record.recording_id;
    object["startedAt"] = record.started_at;
    object["durationMs"] = record.duration_ms ? Json(*record.duration_ms) : Json(nullptr);
    object["source"] = record.source;
    object["stage"] = std::string(pipeline_stage_name(record.stage));
    object["attempts"] = record.attempts;
    object["lastFault"] = optional_text(record.last_fault);
    object["modelUsed"] = optional_text(record.model_used);
    object["noteId"] = optional_text(record.note_id);
    object["sessionId"] = optional_text(record.session_id);
    object["audioFile"] = optional_text(record.audio_file);
    object["mimeType"] = optional_text(record.mime_type);
    object["pendingText"] = optional_text(record.pending_text);
    object["reportedOutcome"] = optional_text(record.reported_outcome);
    object["outcome"] = optional_text(record.outcome);
    object["updatedAt"] = record.updated_at;
    return object;
}

Result<std::string> serialize_pipeline_record(const PipelineRecord& record) {
    return dump_pretty(pipeline_record_to_json(record));
}

Result<PipelineRecord> parse_pipeline_record(const Json& value) {
    if (value.is_array()) {
        // Without names the position is all there is to go by, so an array of any other length is
        // refused. A fitting one is turned into an object and parsed again, which recurses only
        // once.
        if (value.size() != RECORD_KEYS.size()) {
            return fail(
                AppError::json(fmt::format("invalid length {}, expected struct "
                                           "PipelineRecord with 16 elements",
                                           value.size())));
        }
        Json object = Json::object();
        for (std::size_t index = 0; index < RECORD_KEYS.size(); ++index) {
            object[std::string(RECORD_KEYS[index])] = value[index];
        }
        return parse_pipeline_record(object);
    }

    const RecordFields fields = TRY(
        RecordFields::read(value, "struct PipelineRecord",
                           {"recordingId", "startedAt", "durationMs", "source", "stage", "attempts",
                            "lastFault", "modelUsed", "noteId", "sessionId", "audioFile",
                            "mimeType", "pendingText", "reportedOutcome", "outcome", "updatedAt"},
                           ""));

    PipelineRecord record;
    record.recording_id = TRY(fields.required_string("recordingId"));
    record.started_at = TRY(fields.required_string("startedAt"));
    record.duration_ms = TRY(fields.optional_u64("durationMs"));
    record.source = TRY(fields.required_string("source"));
    const std::string stage = TRY(fields.required_string("stage"));
    const auto parsed_stage = pipeline_stage_from_name(stage);
    // An unknown stage rejects the whole record; it is not mapped to "failed" as an unknown value
    // is when writing.
    if (!parsed_stage) {
        return fail(AppError::json("unknown variant of `stage`"));
    }
    record.stage = *parsed_stage;
    // Missing attempts count as 0. The range is tested before narrowing, since 4294967296 would
    // otherwise wrap to 0.
    const std::uint64_t attempts = TRY(fields.optional_u64("attempts")).value_or(0);
    if (attempts > std::numeric_limits<std::uint32_t>::max()) {
        return fail(AppError::json("invalid value: `attempts` out of range for u32"));
    }
    record.attempts = static_cast<std::uint32_t>(attempts);
    record.last_fault = TRY(fields.optional_string("lastFault"));
    record.model_used = TRY(fields.optional_string("modelUsed"));
    record.note_id = TRY(fields.optional_string("noteId"));
    record.session_id = TRY(fields.optional_string("sessionId"));
    record.audio_file = TRY(fields.optional_string("audioFile"));
    record.mime_type = TRY(fields.optional_string("mimeType"));
    record.pending_text = TRY(fields.optional_string("pendingText"));
    record.reported_outcome = TRY(fields.optional_string("reportedOutcome"));
    record.outcome = TRY(fields.optional_string("outcome"));
    record.updated_at = TRY(fields.required_string("updatedAt"));
    return record;
}

// The mutex is not recursive: a thread that holds it must not call an operation that takes it
// again, such as read_pipeline_record. It is shared by all data directories.
std::unique_lock<std::mutex> take_pipeline_lock() {
    // A plain mutex under RAII: a holder that unwinds releases it, so a later caller is never
    // locked out by an earlier failure.
    static std::mutex lock;
    return std::unique_lock<std::mutex>(lock);
}

// The caller holds the journal lock, because loading may also write. A missing file and one beyond
// salvage both come back as none.
std::optional<PipelineRecord> load_pipeline_record(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) {
        return std::nullopt;
    }
    if (auto record = read_record_text(*bytes)) {
        return record;
    }
    auto salvaged = salvage_record(*bytes);
    if (!salvaged) {
        return std::nullopt;
    }
    // Rewritten directly and not through save_pipeline_record, so the record keeps its own
    // updatedAt: a repair is no change of the take.
    log_fmt("[pipeline] salvaged a torn record for {} — rewriting it clean",
            salvaged->recording_id);
    // A failed rewrite leaves the torn file, which the next load salvages again.
    (void)write_record_file(path, *salvaged);
    return salvaged;
}

std::optional<PipelineRecord> read_pipeline_record(const std::filesystem::path& data_dir,
                                                   std::string_view id) {
    const auto path = pipeline_record_path(data_dir, id);
    if (!path) {
        return std::nullopt;
    }
    const auto guard = take_pipeline_lock();
    return load_pipeline_record(*path);
}

// The file is chosen by the id inside the record. The new updatedAt goes into a copy, so the
// caller's record keeps its old one.
Status save_pipeline_record(const std::filesystem::path& data_dir, const PipelineRecord& record,
                            UtcTime now) {
    const auto path = pipeline_record_path(data_dir, record.recording_id);
    if (!path) {
        return fail(invalid_id_error());
    }
    TRY(ensure_private_dir(pipeline_dir(data_dir)));
    PipelineRecord stamped = record;
    stamped.updated_at = format_rfc3339(now);
    return write_record_file(*path, stamped);
}

Status save_pipeline_record(const std::filesystem::path& data_dir, const PipelineRecord& record) {
    return save_pipeline_record(data_dir, record, real_clock().utc_now());
}

// False means that the id is invalid or no record could be loaded, and nothing is written; an
// error comes only from the save.
Result<bool> update_pipeline_record(const std::filesystem::path& data_dir, std::string_view id,
                                    const std::function<void(PipelineRecord&)>& change) {
    const auto path = pipeline_record_path(data_dir, id);
    if (!path) {
        return false;
    }
    const auto guard = take_pipeline_lock();
    auto record = load_pipeline_record(*path);
    if (!record) {
        return false;
    }
    // Runs with the journal lock held, so the callback must not call back into a locking
    // operation. It must also leave recording_id alone, since the save picks its file by it.
    change(*record);
    TRY(save_pipeline_record(data_dir, *record));
    return true;
}

std::vector<PipelineRecord> list_pipeline_records(const std::filesystem::path& data_dir) {
    const auto guard = take_pipeline_lock();
    std::vector<PipelineRecord> records;
    std::error_code error;
    std::filesystem::directory_iterator entries(pipeline_dir(data_dir), error);
    // A journal directory that does not exist yet gives an empty list, not an error.
    if (error) {
        return records;
    }
    // Stepped by hand because a range-based loop would throw on a failed step; here the listing
    // ends with the records gathered so far.
    for (auto entry = std::filesystem::begin(entries); entry != std::filesystem::end(entries);
         entry.increment(error)) {
        if (error) {
            break;
        }
        // path::extension ignores a leading point, so ".json" alone has none.
        if (entry->path().extension() != ".json") {
            continue;
        }
        // A record that cannot be read is left out and does not stop the listing.
        if (auto record = load_pipeline_record(entry->path())) {
            records.push_back(std::move(*record));
        }
    }
    // Newest first, comparing the start times as text, which matches time order as long as they
    // share one format and offset. Equal starts keep the order the directory gave.
    std::stable_sort(records.begin(), records.end(),
                     [](const PipelineRecord& a, const PipelineRecord& b) {
                         return a.started_at > b.started_at;
                     });
    return records;
}

// Both files go under one hold of the lock, so no update can load the record in between and write
// it back. A file that is already gone is no error.
void remove_pipeline_record(const std::filesystem::path& data_dir, std::string_view id) {
    const auto record_path = pipeline_record_path(data_dir, id);
    const auto audio_path = parked_audio_path(data_dir, id);
    if (!record_path || !audio_path) {
        return;
    }
    const auto guard = take_pipeline_lock();
    std::error_code ignored;
    std::filesystem::remove(*record_path, ignored);
    std::filesystem::remove(*audio_path, ignored);
}

// Text of nothing but white space does not count. A session id or audio name counts by being
// present; whether the audio file exists is not checked here.
bool has_recoverable_material(const PipelineRecord& record) {
    const bool has_text = record.pending_text && !trim_unicode(*record.pending_text).empty();
    return has_text || record.session_id.has_value() || record.audio_file.has_value();
}

// Returns the bare file name, "abc.audio" for the id "abc", not the full path. The journal record
// is not changed here.
Result<std::string> park_audio(const std::filesystem::path& data_dir, std::string_view id,
                               std::string_view audio) {
    const auto path = parked_audio_path(data_dir, id);
    if (!path) {
        return fail(invalid_id_error());
    }
    TRY(ensure_private_dir(pipeline_dir(data_dir)));
    TRY(write_file_atomic(*path, audio));
    return path->filename().string();
}

Result<std::string> read_parked_audio(const std::filesystem::path& data_dir, std::string_view id) {
    const auto path = parked_audio_path(data_dir, id);
    if (!path) {
        return fail(invalid_id_error());
    }
    return read_file_bytes(*path);
}

// Removes only the file; the record's audio_file stays as it is, so a caller closing a take clears
// that field itself.
void discard_parked_audio(const std::filesystem::path& data_dir, std::string_view id) {
    if (const auto path = parked_audio_path(data_dir, id)) {
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
    }
}

}  // namespace quillan
