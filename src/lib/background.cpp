/*
 * Clears out what earlier runs left in the data folder: temporary files, old recording sessions
 * and expired pipeline records. Ages of files come from the entry's own modification time and ages
 * of records from their stored start time, both measured against a "now" the caller passes in. The
 * sweeps are best effort: an entry that cannot be examined or removed does not stop the rest, and
 * failures are not returned to the caller.
 */
#include "lib/background.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "error/app_error.hpp"
#include "lib/log.hpp"
#include "storage/atomic_file.hpp"
#include "storage/pipeline_store.hpp"

namespace fs = std::filesystem;

namespace quillan {

namespace {

// The entry's own modification time, a link's included (never what it points to).
std::optional<fs::file_time_type> own_modified_time(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // Seconds and nanoseconds are added to keep the full precision; from_sys then moves the value
    // from the Unix epoch to the file clock's own, so that it can be compared with "now".
    const auto since_epoch =
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return fs::file_time_type::clock::from_sys(
        std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch));
}

bool is_tmp_name(const fs::path& path) {
    const std::string name = path.filename().string();
    // A name without an extension gives an empty optional, which never equals the constant, so
    // such a file is not taken for a temporary.
    return name_extension(name) == TMP_EXTENSION;
}

// Deletes the entry as a file: a folder of that name stays (remove() would take an empty one).
void remove_as_file(const fs::path& path) {
    std::error_code ignored;
    // The status is that of the entry itself, so a link to a folder counts as a link and is
    // removed, while its target stays.
    if (fs::symlink_status(path, ignored).type() != fs::file_type::directory) {
        fs::remove(path, ignored);
    }
}

}  // namespace

std::optional<std::string_view> name_extension(std::string_view file_name) {
    if (file_name == "..") {
        return std::nullopt;
    }
    // Only the last dot counts: "a.json.tmp" gives "tmp" and "a." gives an empty extension, while
    // "a" and ".tmp" give none, since a leading dot belongs to the name.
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
    // The age is cut to whole seconds and must exceed the limit: with a limit of 60 s, an age of
    // 60.9 s is not yet older, one of 61 s is.
    return std::chrono::duration_cast<std::chrono::seconds>(now - modified) > limit;
}

bool record_expired(std::string_view started_at, bool done, UtcTime now) {
    const auto started = parse_rfc3339(started_at);
    if (!started) {
        // Without a readable start time no age can be worked out, so the record counts as expired
        // instead of staying for good.
        return true;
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
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) {
            break;
        }
        const fs::path path = entries->path();
        // Kept apart from the loop's own error, so that trouble with one entry does not end the
        // walk.
        std::error_code entry_error;
        if (entries->symlink_status(entry_error).type() != fs::file_type::directory) {
            continue;
        }
        const auto modified = own_modified_time(path);
        if (!modified || !older_than(*modified, now, STALE_SESSION_AGE)) {
            continue;
        }
        fs::remove_all(path, entry_error);
        // A session counts only when its whole folder went without an error.
        if (!entry_error) {
            ++removed;
        }
    }
    if (removed > 0) {
        log_fmt("[segments] garbage-collected {} stale session(s)", removed);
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
        // A temporary whose time cannot be read is kept, as it may still be in use.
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
        if (record_expired(record.started_at, record.stage == PipelineStage::Done, utc_now)) {
            remove_pipeline_record(data_dir, record.recording_id);
            ++counts.pruned;
        }
    }
    // Listed afresh after the removals, so that a record pruned above is not also counted as
    // outstanding.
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
