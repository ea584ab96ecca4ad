// The update bookkeeping ("update-state.json" in the data folder), the install folder of the
// running program, its snapshot under the data folder, and the tree copy used to take a
// snapshot and to put one back.
//
// The install folder is touched (snapshot, restore, leftover clean-up) only when it is the
// program's own: the installer writes the marker file ".quillan-install" next to the
// executable. A folder without it (a developer's build folder, a shared folder such as
// /usr/bin) has no install folder as far as these operations go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"

namespace quillan {

inline constexpr std::string_view UPDATE_STATE_FILE = "update-state.json";
inline constexpr std::string_view INSTALL_MARKER_FILE = ".quillan-install";
inline constexpr std::string_view ROLLBACK_FOLDER = "rollback";
inline constexpr std::size_t REJECTED_VERSIONS_MAX = 5;

// The persisted rollback record. Versions are the program's version texts, compared exactly.
struct UpdateState {
    // The version that started and has not yet been marked healthy.
    std::optional<std::string> running;
    // Consecutive starts of `running` that found the previous start never marked healthy.
    std::uint32_t strikes = 0;
    // The version whose installation the snapshot holds.
    std::optional<std::string> backup_version;
    // Versions rolled back on this machine, oldest first, at most `REJECTED_VERSIONS_MAX`.
    std::vector<std::string> rejected;

    bool operator==(const UpdateState&) const = default;
};

// Reads the file's text: each key may be missing (its default); unknown keys are skipped; a
// key given twice, a wrong type (a null list, a negative, fractional or too large `strikes`)
// or any strict-JSON fault is an error for the whole record.
[[nodiscard]] Result<UpdateState> parse_update_state(std::string_view text);

// The file's text: two-space indent, all four keys in order ("running", "strikes",
// "backupVersion", "rejected"), null for an absent text, no final line break.
[[nodiscard]] Result<std::string> render_update_state(const UpdateState& state);

// The record in `data_dir`, or the default when the file is missing, unreadable or malformed.
// Never logs.
[[nodiscard]] UpdateState load_update_state(const std::filesystem::path& data_dir);

// Writes the record through "update-state.json.tmp" and renames it over the file. Failures
// are silent; the old file then stays as it was.
void save_update_state(const std::filesystem::path& data_dir, const UpdateState& state);

// One load-change-save under the process-wide lock of the record, so that the start-up
// decision, the exit mark, the health task and the updater never lose each other's changes.
// `change` returns whether the record is to be saved.
void change_update_state(const std::filesystem::path& data_dir,
                         const std::function<bool(UpdateState&)>& change);

// The running executable's path (symbolic links resolved), or none.
[[nodiscard]] std::optional<std::filesystem::path> running_executable();

// The folder holding `executable` when it carries the install marker; none when it has none,
// when the executable has no parent folder or when that folder is the file-system root.
[[nodiscard]] std::optional<std::filesystem::path> install_dir_of(
    const std::filesystem::path& executable);

// `install_dir_of(running_executable())`.
[[nodiscard]] std::optional<std::filesystem::path> install_dir();

// "rollback" in `data_dir` joined with the install folder's own name; none when the install
// folder has no name (a root).
[[nodiscard]] std::optional<std::filesystem::path> snapshot_dir(
    const std::filesystem::path& data_dir, const std::filesystem::path& install_dir);

// Copies the tree `src` to `dst`, replacing what `dst` held: creates `dst`'s parent (an error
// there is returned), deletes `dst` (failure ignored), then `copy_dir_recursive`.
[[nodiscard]] Status copy_install_tree(const std::filesystem::path& src,
                                       const std::filesystem::path& dst);

// Copies `src` into `dst` (created as needed): folders recursively, regular files with their
// permissions, symbolic links as links (never followed). Any other kind of entry, a link that
// cannot be made, and the first other failure end the copy with `Io`; what was copied so far
// stays.
[[nodiscard]] Status copy_dir_recursive(const std::filesystem::path& src,
                                        const std::filesystem::path& dst);

}  // namespace quillan
