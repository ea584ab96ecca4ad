// Start-up tidying of what earlier runs left in the data folder, and the age rules it uses.
// Each step runs synchronously on the main thread during start-up, never fails start-up and
// reports only through the log.
//
// Start-up calls, in order: `sweep_data_dir_tmp_files` right after the rollback decision and
// its health task; later, once the shared state is registered, the rebuild of unreadable
// session descriptions, `gc_stale_sessions` and then `prune_pipeline_journal`.
//
// Nothing here deletes audio whose words were not delivered: age alone never makes a take
// expendable, and a take held for weeks is still the user's.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "records/time_text.hpp"

namespace quillan {

inline constexpr std::string_view RECORDINGS_FOLDER = "recordings";
inline constexpr std::string_view PIPELINE_FOLDER = "pipeline";
inline constexpr std::string_view TMP_EXTENSION = "tmp";

// A session folder whose age in whole seconds exceeds this is deleted when its take is done
// with.
inline constexpr std::chrono::seconds STALE_SESSION_AGE{604'800};
// A temporary file in "pipeline" whose age in whole seconds exceeds this is deleted.
inline constexpr std::chrono::seconds PIPELINE_TMP_MAX_AGE{60};
// A journal record started longer ago than this is expired: `done` ones, and all others.
inline constexpr std::chrono::seconds DONE_RECORD_TTL{86'400};
inline constexpr std::chrono::seconds RECORD_TTL{604'800};

// The text after the last full stop of a file name; none without one, for a name whose only
// full stop is its first character (".tmp") and for "..". "a." has the empty extension.
[[nodiscard]] std::optional<std::string_view> name_extension(std::string_view file_name);

// Whether something last modified at `modified` is older than `limit` at `now`: its age in
// whole seconds exceeds `limit`. A time in the future is never old.
[[nodiscard]] bool older_than(std::filesystem::file_time_type modified,
                              std::filesystem::file_time_type now, std::chrono::seconds limit);

// Whether a journal record has expired at `now`: its age in whole seconds (rounded toward zero,
// negative in the future) must be greater than `DONE_RECORD_TTL` for a `done` record and
// `RECORD_TTL` for any other. A `started_at` that is not RFC 3339 never has: an age that cannot
// be read is no age.
[[nodiscard]] bool record_expired(std::string_view started_at, bool done, UtcTime now);

// Deletes the files directly in `data_dir` whose extension is exactly "tmp", however new,
// unless a writer (of any process) still holds one; folders and anything in subfolders stay.
// Silent.
void sweep_data_dir_tmp_files(const std::filesystem::path& data_dir);

// Deletes the session folders directly in "recordings" that are older than
// `STALE_SESSION_AGE` and whose take is done with: its journal record is `done` (delivered, or
// found to hold no speech), or the folder holds no audio at all. Every other old folder stays,
// a folder that cannot be read among them. Returns how many went. A missing "recordings" is
// silent; one that cannot be listed logs "[segments] gc failed: {}"; deletions log "[segments]
// garbage-collected {} stale session(s)", and the old folders kept "[segments] kept {} session(s)
// older than seven days: their words are not delivered yet".
std::size_t gc_stale_sessions(const std::filesystem::path& data_dir,
                              std::filesystem::file_time_type now = file_time_now(real_clock()));

// Deletes the "tmp" files directly in "pipeline" older than `PIPELINE_TMP_MAX_AGE`. Silent.
void prune_pipeline_tmp_files(const std::filesystem::path& data_dir,
                              std::filesystem::file_time_type now = file_time_now(real_clock()));

// What the journal's start-up prune did.
struct JournalPruneCounts {
    std::size_t pruned = 0;       // expired records removed
    std::size_t outstanding = 0;  // records left that are not `done` and can still be finished

    bool operator==(const JournalPruneCounts&) const = default;
};

// The journal's start-up prune. First `prune_pipeline_tmp_files` at `now`; then each listed
// record that `record_expired` at `utc_now` (measured from its startedAt, never its updatedAt)
// is removed with its parked audio and counted, unless it is not `done` and still holds what
// its take can be delivered from (a transcript, parked audio, or a session folder that is on
// disk). A record whose startedAt cannot be read is kept and logged "[recovery] kept record {}:
// its start time cannot be read". Then the records left are listed again and those not
// `done` with `has_recoverable_material` are counted as outstanding. Logs "[recovery] pruned {}
// expired record(s), {} recording(s) still outstanding" when either count is not zero. A record
// file that cannot be read is not listed, so neither removed nor counted.
JournalPruneCounts prune_pipeline_journal(
    const std::filesystem::path& data_dir,
    std::filesystem::file_time_type now = file_time_now(real_clock()),
    UtcTime utc_now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(real_clock().utc_now()));

}  // namespace quillan
