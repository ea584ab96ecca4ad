// The one way the program writes and reads its data files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quillan {

// Writes `bytes` to `target` through the temporary sibling "{file name}.tmp", created with
// mode 0600, flushed to the disk, renamed over `target`; then the folder is synced. Writers of
// the same target inside this process are serialised. On failure `target` keeps its previous
// content and the error is `Io`; a temporary file that could not be renamed is left in place.
// A target held by `hold_unread_file` is refused with `Io` and not touched.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Creates `dir` and any missing parents; the folders it creates, and `dir` itself, get mode
// 0700. `Io` on failure.
[[nodiscard]] Status ensure_private_dir(const std::filesystem::path& dir);

// The whole file as bytes, or `Io`.
[[nodiscard]] Result<std::string> read_file_bytes(const std::filesystem::path& path);

// True when the file's metadata can be read (symbolic links followed).
[[nodiscard]] bool file_present(const std::filesystem::path& path);

// Deletes the file; a file that is not there is success. `Io` on any other failure.
[[nodiscard]] Status remove_file_if_present(const std::filesystem::path& path);

// Renames `source` to `directory / name` without ever replacing an existing file: when that
// name is taken, "-2", "-3", ... is appended to it. Returns the path used, or `Io`.
[[nodiscard]] Result<std::filesystem::path> move_aside_without_replacing(
    const std::filesystem::path& source, const std::string& name);

// Marks a file that could not be read and could not be moved aside: for the rest of this run
// `write_file_atomic` refuses to replace it, so its bytes are never lost to a newer save.
void hold_unread_file(const std::filesystem::path& path);
[[nodiscard]] bool is_unread_file_held(const std::filesystem::path& path);

namespace testing {
// Forgets every held file. Tests only.
void release_held_files();
}  // namespace testing

}  // namespace quillan
