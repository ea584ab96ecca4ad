// The one way the program writes and reads its data files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_error.hpp"
#include "base/unique_fd.hpp"

namespace quillan {

// The largest file `read_file_bytes` takes in. No data file of the program comes near it (the
// notes of years of daily dictation are a few megabytes); a file beyond it is refused rather
// than read into memory while start-up holds the window.
inline constexpr std::size_t MAX_DATA_FILE_BYTES = std::size_t{64} << 20;  // 64 MiB

// Writes `bytes` to `target` through a temporary sibling of its own, created exclusively with
// mode 0600 under a fresh name "{file name}.{16 hex digits}.tmp", flushed to the disk and
// renamed over `target`; then the folder is synced. Writers of one target, in this process or
// another, never share a temporary, so the last rename wins with a whole file. Writers of the
// same target inside this process are also serialised. On failure `target` keeps its previous
// content, the error is `Io`, and the temporary is removed. A target held by
// `hold_unread_file` is refused with `Io` and not touched.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);
// The same, for a content given as consecutive parts: the file holds their concatenation, which
// is never built in memory.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target,
                                       std::span<const std::string_view> parts);

// A file in memory only, with no name in any folder, holding the concatenation of `parts`, its
// descriptor at the start: bytes handed to a page as a stream without being held in this
// process's own memory. `name` shows in the process's descriptor list. `Io` when the system
// refuses (no memory, or no such files).
[[nodiscard]] Result<UniqueFd> memory_file(const char* name,
                                           std::span<const std::string_view> parts);

// The same file filled as its parts come: `append` adds them at the end, `finish` gives the
// file with its descriptor at the start.
class MemoryFileWriter {
  public:
    [[nodiscard]] static Result<MemoryFileWriter> create(const char* name);
    [[nodiscard]] Status append(std::span<const std::string_view> parts);
    [[nodiscard]] Result<UniqueFd> finish() &&;

  private:
    explicit MemoryFileWriter(UniqueFd file) : file_(std::move(file)) {}
    UniqueFd file_;
};

// Deletes the temporaries that interrupted writes left directly in `folder`: regular files named
// "{name}.{16 hex digits}.tmp" (and "{name}.tmp", the single name of earlier releases). A
// temporary that a live writer (of any process) still holds is left alone. Links, folders and
// every other name stay. Returns how many were deleted; a folder that cannot be listed gives 0.
std::size_t remove_leftover_temporaries(const std::filesystem::path& folder);

// Creates `dir` and any missing parents; the folders it creates, and `dir` itself, get mode
// 0700. `Io` on failure.
[[nodiscard]] Status ensure_private_dir(const std::filesystem::path& dir);

// The whole file as bytes, or `Io`: also for anything but a regular file (a named pipe, a
// device, a folder), which is refused without waiting on it, and for a file larger than
// `max_bytes`.
[[nodiscard]] Result<std::string> read_file_bytes(const std::filesystem::path& path,
                                                  std::size_t max_bytes = MAX_DATA_FILE_BYTES);

// A data file read in pieces, so that a large one is never held whole. `open` refuses what
// `read_file_bytes` refuses, with the same errors; a file that grows past `max_bytes` while it is
// read fails its next piece the same way.
class DataFilePieces {
  public:
    [[nodiscard]] static Result<DataFilePieces> open(const std::filesystem::path& path,
                                                     std::size_t max_bytes);

    // The next bytes of the file, valid until the next call; empty at the end. `Io` on failure.
    [[nodiscard]] Result<std::string_view> next_piece();
    // The size the file had when it was opened.
    [[nodiscard]] std::size_t size_at_open() const { return size_at_open_; }

  private:
    DataFilePieces(UniqueFd file, std::size_t size_at_open, std::size_t max_bytes);

    UniqueFd file_;
    std::size_t size_at_open_ = 0;
    std::size_t max_bytes_ = 0;
    std::size_t read_so_far_ = 0;
    std::vector<char> buffer_;
};

// True when the file's metadata can be read (symbolic links followed).
[[nodiscard]] bool file_present(const std::filesystem::path& path);

// True when there is no file at `path` to read: nothing of that name exists (a link that leads
// nowhere included). Any other failure to look (a link loop, a folder that may not be searched)
// is a file that is there but cannot be read, and must not be replaced as if it were missing.
[[nodiscard]] bool file_absent(const std::filesystem::path& path);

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
