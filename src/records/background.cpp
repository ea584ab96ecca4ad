#include "records/background.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "records/pipeline_store.hpp"
#include "records/session_store.hpp"

namespace fs = std::filesystem;

namespace quillan {

namespace {

// The entry's own modification time, a link's included (never what it points to).
std::optional<fs::file_time_type> own_modified_time(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    const auto since_epoch =
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return fs::file_time_type::clock::from_sys(
        std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch));
}

bool is_tmp_name(const fs::path& path) {
    const std::string name = path.filename().string();
    return name_extension(name) == TMP_EXTENSION;
}

// Deletes the entry as a file: a folder of that name stays (remove() would take an empty one).
void remove_as_file(const fs::path& path) {
    std::error_code ignored;
    if (fs::symlink_status(path, ignored).type() != fs::file_type::directory) {
        fs::remove(path, ignored);
    }
}

// Whether the folder holds a segment file with bytes in it, whatever its name says otherwise.
bool holds_segment_audio(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return true;  // what cannot be looked at is kept
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error)
            return true;
        const std::string name = entries->path().filename().string();
        if (!name.ends_with(".seg") && !name.ends_with(".seg.part"))
            continue;
        std::error_code size_error;
        const auto size = entries->file_size(size_error);
        if (size_error || size > 0)
            return true;
    }
    return false;
}

// An old session folder may go once its take is done with: delivered (or found to hold no
// speech, or discarded, which removes the record too: a record that is gone names nothing to
// wait for only when the folder holds no audio), or holding no audio at all.
bool take_is_done_with(const fs::path& data_dir, const fs::path& folder) {
    const auto session = read_session(data_dir, folder.filename().string());
    if (!session)
        return false;  // damaged: the Recovery Center shows it
    if (!*session)
        return !holds_segment_audio(folder);
    const StoredSession& stored = **session;
    const bool no_audio = std::none_of(
        stored.segments.begin(), stored.segments.end(),
        [](const SegmentRecord& segment) { return segment.bytes > 0 || segment.text; });
    if (no_audio && stored.damaged.empty())
        return true;
    if (!stored.meta.recording_id)
        return false;
    const auto record = read_pipeline_record(data_dir, *stored.meta.recording_id);
    return record && record->stage == PipelineStage::Done;
}

// What an old record still holds of its take, when it is not done: the take is not delivered
// while any of it is there.
bool holds_undelivered_take(const fs::path& data_dir, const PipelineRecord& record) {
    if (record.pending_text && !trim_unicode(*record.pending_text).empty())
        return true;
    if (record.session_id && is_valid_session_id(*record.session_id)) {
        std::error_code error;
        if (fs::exists(fs::symlink_status(session_dir(data_dir, *record.session_id), error)))
            return true;
    }
    const auto parked = parked_audio_path(data_dir, record.recording_id);
    return record.audio_file && parked && file_present(*parked);
}

}  // namespace

std::optional<std::string_view> name_extension(std::string_view file_name) {
    if (file_name == "..") {
        return std::nullopt;
    }
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return file_name.substr(dot + 1);
}

bool older_than(fs::file_time_type modified, fs::file_time_type now, std::chrono::seconds limit) {
    if (modified > now) {
        return false;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(now - modified) > limit;
}

bool record_expired(std::string_view started_at, bool done, UtcTime now) {
    const auto started = parse_rfc3339(started_at);
    if (!started) {
        return false;
    }
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *started);
    return age > (done ? DONE_RECORD_TTL : RECORD_TTL);
}

void sweep_data_dir_tmp_files(const fs::path& data_dir) {
    // A second instance may be writing right now: its temporary is locked and stays.
    (void)remove_leftover_temporaries(data_dir);
}

std::size_t gc_stale_sessions(const fs::path& data_dir, fs::file_time_type now) {
    const fs::path recordings = data_dir / RECORDINGS_FOLDER;
    std::error_code error;
    (void)fs::status(recordings, error);
    if (error) {
        return 0;  // no recordings yet
    }
    fs::directory_iterator entries(recordings, error);
    if (error) {
        log_fmt("[segments] gc failed: {}", AppError::io(error).display());
        return 0;
    }
    std::size_t removed = 0;
    std::size_t kept = 0;
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) {
            break;
        }
        const fs::path path = entries->path();
        std::error_code entry_error;
        if (entries->symlink_status(entry_error).type() != fs::file_type::directory) {
            continue;
        }
        const auto modified = own_modified_time(path);
        if (!modified || !older_than(*modified, now, STALE_SESSION_AGE)) {
            continue;
        }
        if (!take_is_done_with(data_dir, path)) {
            ++kept;
            continue;
        }
        fs::remove_all(path, entry_error);
        if (!entry_error) {
            ++removed;
        }
    }
    if (removed > 0) {
        log_fmt("[segments] garbage-collected {} stale session(s)", removed);
    }
    if (kept > 0) {
        log_fmt(
            "[segments] kept {} session(s) older than seven days: their words are not "
            "delivered yet",
            kept);
    }
    return removed;
}

void prune_pipeline_tmp_files(const fs::path& data_dir, fs::file_time_type now) {
    std::error_code error;
    fs::directory_iterator entries(data_dir / PIPELINE_FOLDER, error);
    if (error) {
        return;
    }
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) {
            return;
        }
        const fs::path path = entries->path();
        if (!is_tmp_name(path)) {
            continue;
        }
        const auto modified = own_modified_time(path);
        if (modified && older_than(*modified, now, PIPELINE_TMP_MAX_AGE)) {
            remove_as_file(path);
        }
    }
}

JournalPruneCounts prune_pipeline_journal(const fs::path& data_dir, fs::file_time_type now,
                                          UtcTime utc_now) {
    prune_pipeline_tmp_files(data_dir, now);

    JournalPruneCounts counts;
    // Each listing and removal takes the journal lock by itself; none is held across the loop.
    for (const PipelineRecord& record : list_pipeline_records(data_dir)) {
        const bool done = record.stage == PipelineStage::Done;
        if (!parse_rfc3339(record.started_at)) {
            log_fmt("[recovery] kept record {}: its start time cannot be read",
                    record.recording_id);
            continue;
        }
        if (!record_expired(record.started_at, done, utc_now))
            continue;
        if (!done && holds_undelivered_take(data_dir, record))
            continue;
        remove_pipeline_record(data_dir, record.recording_id);
        ++counts.pruned;
    }
    for (const PipelineRecord& record : list_pipeline_records(data_dir)) {
        if (record.stage != PipelineStage::Done && has_recoverable_material(record))
            ++counts.outstanding;
    }
    if (counts.pruned != 0 || counts.outstanding != 0) {
        log_fmt("[recovery] pruned {} expired record(s), {} recording(s) still outstanding",
                counts.pruned, counts.outstanding);
    }
    return counts;
}

}  // namespace quillan
