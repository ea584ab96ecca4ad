/*
 * Keeps the rollback record on disk and provides the folder operations that snapshots and restores
 * are built from. A change travels through `change_update_state`, which loads and parses the file,
 * lets the caller edit the record in memory, and renders and writes it back under one lock.
 * Reading is forgiving at the outer level: `parse_update_state` reports faults, while
 * `load_update_state` turns them into a default record, which names no backup and so cannot
 * trigger a rollback. On the folder side, `install_dir_of` decides whether a folder may be touched
 * at all, `snapshot_dir` derives the matching snapshot path, and `copy_install_tree` clears the
 * target before the recursive copy fills it.
 */
#include "domain/updates/update_state.hpp"

#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/strict_json.hpp"

namespace fs = std::filesystem;

namespace quillan {

namespace {

// Reader and writer share these key names. Changing one makes the value in existing files count as
// missing, and its default is used without an error.
constexpr std::string_view RUNNING_KEY = "running";
constexpr std::string_view STRIKES_KEY = "strikes";
constexpr std::string_view BACKUP_VERSION_KEY = "backupVersion";
constexpr std::string_view REJECTED_KEY = "rejected";

AppError io_error_at(const fs::path& path, std::string_view what) {
    return AppError::io(WrappedError{{ErrorLink{fmt::format("{}: {}", path.string(), what)}}});
}

}  // namespace

Result<UpdateState> parse_update_state(std::string_view text) {
    const Json value = TRY(parse_strict_json(text));
    const RecordFields fields =
        TRY(RecordFields::read(value, "struct UpdateState",
                               {RUNNING_KEY, STRIKES_KEY, BACKUP_VERSION_KEY, REJECTED_KEY}, ""));
    UpdateState state;
    state.running = TRY(fields.optional_string(RUNNING_KEY));
    // Read at 64 bits so that the range check sees the real number; 4294967296 cast straight to 32
    // bits would turn into 0 strikes.
    const std::uint64_t strikes = TRY(fields.u64_or(STRIKES_KEY, 0));
    if (strikes > std::numeric_limits<std::uint32_t>::max()) {
        return fail(AppError::json(
            fmt::format("invalid value: integer `{}`, expected u32 at {}", strikes, STRIKES_KEY)));
    }
    state.strikes = static_cast<std::uint32_t>(strikes);
    state.backup_version = TRY(fields.optional_string(BACKUP_VERSION_KEY));
    state.rejected = TRY(fields.string_list_or(REJECTED_KEY, {}));
    return state;
}

Result<std::string> render_update_state(const UpdateState& state) {
    Json value = Json::object();
    value[RUNNING_KEY] = optional_text(state.running);
    value[STRIKES_KEY] = state.strikes;
    value[BACKUP_VERSION_KEY] = optional_text(state.backup_version);
    // Set to an array before the loop so that an empty list is written as one; left untouched it
    // would be null, which the parser rejects for the whole record.
    value[REJECTED_KEY] = Json::array();
    for (const auto& version : state.rejected) {
        value[REJECTED_KEY].push_back(version);
    }
    return dump_pretty(value);
}

UpdateState load_update_state(const fs::path& data_dir) {
    const auto bytes = read_file_bytes(data_dir / UPDATE_STATE_FILE);
    if (!bytes) {
        return {};
    }
    auto state = parse_update_state(*bytes);
    return state ? std::move(*state) : UpdateState{};
}

void save_update_state(const fs::path& data_dir, const UpdateState& state) {
    const auto text = render_update_state(state);
    if (!text) {
        return;
    }
    (void)write_file_atomic(data_dir / UPDATE_STATE_FILE, *text);
}

void change_update_state(const fs::path& data_dir,
                         const std::function<bool(UpdateState&)>& change) {
    // One mutex for the whole process; it does not hold off a second process. It is not recursive,
    // so `change` must not call `change_update_state` itself.
    static std::mutex record_lock;
    std::lock_guard lock(record_lock);
    UpdateState state = load_update_state(data_dir);
    // When `change` returns false, edits it made to `state` are dropped along with this local
    // copy.
    if (change(state)) {
        save_update_state(data_dir, state);
    }
}

std::optional<fs::path> running_executable() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) {
        return std::nullopt;
    }
    return path;
}

std::optional<fs::path> install_dir_of(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    // A file directly under the root would make the root the install folder, which a restore would
    // then try to rename.
    if (folder.empty() || folder == folder.root_path()) {
        return std::nullopt;
    }
    // The marker itself, not what a link would point to: a link planted in a shared folder
    // must not make it ours.
    std::error_code error;
    // A missing marker or a failed query also yields a type other than regular, so doubt counts as
    // "not ours" and `error` needs no check of its own.
    if (fs::symlink_status(folder / INSTALL_MARKER_FILE, error).type() != fs::file_type::regular) {
        return std::nullopt;
    }
    return folder;
}

std::optional<fs::path> install_dir() {
    const auto executable = running_executable();
    return executable ? install_dir_of(*executable) : std::nullopt;
}

std::optional<fs::path> snapshot_dir(const fs::path& data_dir, const fs::path& install_dir) {
    fs::path folder = install_dir.lexically_normal();
    if (folder.filename().empty()) {
        folder = folder.parent_path();  // a trailing separator
    }
    const fs::path name = folder.filename();
    // Joined to the rollback folder, ".." would lead back to the data folder and "." to the
    // rollback folder itself, instead of a folder for this installation.
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    return data_dir / ROLLBACK_FOLDER / name;
}

// `src` must not lie inside `dst`, because `dst` is deleted before the first file is read.
Status copy_install_tree(const fs::path& src, const fs::path& dst) {
    std::error_code error;
    // A bare relative name has an empty parent, and there is no folder to create for it.
    if (const fs::path parent = dst.parent_path(); !parent.empty()) {
        fs::create_directories(parent, error);
        if (error) {
            return fail(AppError::io(error));
        }
    }
    // The recursive copy only adds and overwrites, so files that exist only in the old tree would
    // otherwise survive among the new ones.
    fs::remove_all(dst, error);  // usually not there at all
    return copy_dir_recursive(src, dst);
}

Status copy_dir_recursive(const fs::path& src, const fs::path& dst) {
    std::error_code error;
    fs::create_directories(dst, error);
    if (error) {
        return fail(AppError::io(error));
    }
    fs::directory_iterator entries(src, error);
    if (error) {
        return fail(AppError::io(error));
    }
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) {
            return fail(AppError::io(error));
        }
        const fs::path source = entries->path();
        const fs::path target = dst / source.filename();
        // Asks about the entry itself; a status that follows links would report a link as its
        // target and copy the target's contents.
        const fs::file_status status = entries->symlink_status(error);
        if (error) {
            return fail(AppError::io(error));
        }
        switch (status.type()) {
            case fs::file_type::symlink: {
                // A link of the installation (a library's versioned name) stays a link; what
                // it points to is never read, so a dangling one is copied as it is.
                std::error_code ignored;
                // `copy_symlink` fails when the target name is taken, so an old file or link is
                // removed first. A folder there is left alone, and the copy then ends with an
                // error.
                if (fs::symlink_status(target, ignored).type() != fs::file_type::directory) {
                    fs::remove(target, ignored);
                }
                // A snapshot or restore without one of its links is a broken installation:
                // the copy fails rather than reporting success.
                fs::copy_symlink(source, target, error);
                if (error) {
                    return fail(AppError::io(error));
                }
                break;
            }
            case fs::file_type::directory:
                TRY(copy_dir_recursive(source, target));
                break;
            case fs::file_type::regular:
                fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
                if (error) {
                    return fail(AppError::io(error));
                }
                break;
            // Sockets, pipes and devices cannot be copied as files, and leaving one out silently
            // would pass off an incomplete tree as a full one.
            default:
                return fail(io_error_at(source, "neither a file, a folder nor a link"));
        }
    }
    // A failed `increment` turns the iterator into the end iterator, so the loop stops as if the
    // folder were finished; this check tells the two apart.
    if (error) {
        return fail(AppError::io(error));
    }
    // Last, so that a read-only source folder does not stop its own contents being copied.
    fs::permissions(dst, fs::status(src, error).permissions(), error);
    return {};
}

}  // namespace quillan
