#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"

namespace quillan {

namespace {

// Attempts at a free name before moving aside gives up; far more than two backups of one file
// made within one second.
constexpr int MOVE_ASIDE_ATTEMPTS = 1000;

// Attempts at a fresh temporary before a write gives up. With 64 random bits a name is taken
// again only when the tidy-up of a starting instance deleted the file under a new writer.
constexpr int TEMPORARY_ATTEMPTS = 16;

constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";

// One spelling per file, so that "dir/a.json" and "dir/./a.json" share their lock and their hold.
std::filesystem::path path_key(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    if (absolute.empty()) {
        absolute = path;
    }
    return absolute.lexically_normal();
}

std::mutex& writer_lock(const std::filesystem::path& target) {
    static std::mutex registry_lock;
    // Map nodes never move, so a reference stays good after the registry lock is released.
    static std::map<std::filesystem::path, std::mutex> locks;
    std::lock_guard guard(registry_lock);
    return locks[path_key(target)];
}

struct HeldFiles {
    std::mutex lock;
    std::set<std::filesystem::path> paths;
};

HeldFiles& held_files() {
    static HeldFiles held;
    return held;
}

std::unexpected<AppError> os_failure(int errno_value) {
    return fail(AppError::io(os_error(errno_value)));
}

std::unexpected<AppError> io_failure(std::string text) {
    return fail(AppError::io(WrappedError{{ErrorLink{std::move(text)}}}));
}

// Closes on every path out. Movable, so that a temporary and its descriptor travel together.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

// The pieces of a read: large enough that a big file costs few calls, small enough to be
// nothing beside the data it reads.
constexpr std::size_t READ_PIECE_BYTES = std::size_t{1} << 20;

// Writes the parts in order with as few calls as the system allows, resuming where a short
// write stopped.
Status write_all(int fd, std::span<const std::string_view> parts) {
    std::vector<iovec> pending;
    pending.reserve(std::min<std::size_t>(parts.size(), IOV_MAX));
    std::size_t next_part = 0;
    while (true) {
        while (pending.size() < IOV_MAX && next_part < parts.size()) {
            const std::string_view part = parts[next_part++];
            if (!part.empty()) {
                pending.push_back({const_cast<char*>(part.data()), part.size()});
            }
        }
        if (pending.empty()) {
            return {};
        }
        const ssize_t written = ::writev(fd, pending.data(), static_cast<int>(pending.size()));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_failure(errno);
        }
        auto left = static_cast<std::size_t>(written);
        auto done = pending.begin();
        while (done != pending.end() && left >= done->iov_len) {
            left -= done->iov_len;
            ++done;
        }
        if (done != pending.end()) {
            done->iov_base = static_cast<char*>(done->iov_base) + left;
            done->iov_len -= left;
        }
        pending.erase(pending.begin(), done);
    }
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// The rename is only durable once the folder's entry is on the disk. The new content is in
// place whatever happens here, so a failure is logged rather than reported as a failed save.
void sync_folder(const std::filesystem::path& folder) {
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.get()) != 0) {
        log_fmt("[storage] could not sync the folder {} ({})", folder.string(),
                os_error(errno).text());
    }
}

Result<std::uint64_t> random_name_part() {
    std::uint64_t value = 0;
    while (true) {
        const ssize_t count = ::getrandom(&value, sizeof value, 0);
        if (count == static_cast<ssize_t>(sizeof value)) {
            return value;
        }
        if (count < 0 && errno != EINTR) {
            return os_failure(errno);
        }
    }
}

// A temporary this writer created and still holds. The lock tells the start-up tidy-up of
// another instance that the file is in use; it lasts until the descriptor is closed, after the
// file has been renamed into place or removed.
struct Temporary {
    std::filesystem::path path;
    FileDescriptor file;
};

Status lock_exclusively(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return os_failure(errno);
        }
    }
    return {};
}

// Whether the tidy-up of a starting instance took the lock first and deleted the file; it is
// then nobody's, and the writer starts again under a new name.
Result<bool> deleted_under_us(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return os_failure(errno);
    }
    return info.st_nlink == 0;
}

Result<Temporary> create_temporary(const std::filesystem::path& target) {
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
        std::filesystem::path path = target;
        path += fmt::format(".{:016x}{}", TRY(random_name_part()), TEMPORARY_SUFFIX);
        Temporary temporary{
            path, FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                        S_IRUSR | S_IWUSR))};
        if (!temporary.file.valid()) {
            if (errno == EEXIST) {
                continue;
            }
            return os_failure(errno);
        }
        Status locked = lock_exclusively(temporary.file.get());
        Result<bool> deleted = locked ? deleted_under_us(temporary.file.get())
                                      : Result<bool>(fail(std::move(locked).error()));
        if (!deleted) {
            ::unlink(path.c_str());
            return fail(std::move(deleted).error());
        }
        if (!*deleted) {
            return temporary;
        }
    }
    return os_failure(EEXIST);
}

Status fill_temporary(const Temporary& temporary, std::span<const std::string_view> bytes) {
    // The umask may have taken bits; the content may be secret, so it is exactly 0600.
    if (::fchmod(temporary.file.get(), S_IRUSR | S_IWUSR) != 0) {
        return os_failure(errno);
    }
    TRY(write_all(temporary.file.get(), bytes));
    if (::fsync(temporary.file.get()) != 0) {
        return os_failure(errno);
    }
    return {};
}

// The descriptor is closed only after the rename, so the lock covers the file until it is in
// place; the data was flushed before, so the close has nothing left to report.
Status replace_with_temporary(const std::filesystem::path& target,
                              std::span<const std::string_view> bytes) {
    const Temporary temporary = TRY(create_temporary(target));
    Status placed = fill_temporary(temporary, bytes);
    if (placed && ::rename(temporary.path.c_str(), target.c_str()) != 0) {
        placed = os_failure(errno);
    }
    if (!placed) {
        // The name is this writer's alone, so nobody else would ever clean it up.
        ::unlink(temporary.path.c_str());
    }
    return placed;
}

// A name that a write of this program gives its temporaries: "{name}.{16 hex digits}.tmp"
// today, "{name}.tmp" in earlier releases; both end in ".tmp" after a non-empty name.
bool is_temporary_name(std::string_view name) {
    return name.size() > TEMPORARY_SUFFIX.size() && name.ends_with(TEMPORARY_SUFFIX);
}

// Deletes the temporary at `path` unless a writer still holds it. The lock is taken on the file
// that was opened, and the name must still lead to that file when it is deleted: a writer may
// have renamed it into place in between.
bool remove_abandoned_temporary(const std::filesystem::path& path) {
    FileDescriptor file(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        return false;
    }
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return false;
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

}  // namespace

Result<UniqueFd> memory_file(const char* name, std::span<const std::string_view> parts) {
    MemoryFileWriter writer = TRY(MemoryFileWriter::create(name));
    TRY(writer.append(parts));
    return std::move(writer).finish();
}

Result<MemoryFileWriter> MemoryFileWriter::create(const char* name) {
    UniqueFd file(::memfd_create(name, MFD_CLOEXEC));
    if (!file.valid()) {
        return os_failure(errno);
    }
    return MemoryFileWriter(std::move(file));
}

Status MemoryFileWriter::append(std::span<const std::string_view> parts) {
    return write_all(file_.get(), parts);
}

Result<UniqueFd> MemoryFileWriter::finish() && {
    if (::lseek(file_.get(), 0, SEEK_SET) != 0) {
        return os_failure(errno);
    }
    return std::move(file_);
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
    return write_file_atomic(target, std::span<const std::string_view>(&bytes, 1));
}

Status write_file_atomic(const std::filesystem::path& target,
                         std::span<const std::string_view> bytes) {
    std::lock_guard guard(writer_lock(target));
    if (is_unread_file_held(target)) {
        return io_failure(fmt::format(
            "refusing to replace {}: it could not be read or moved aside earlier in this run",
            target.filename().string()));
    }
    TRY(replace_with_temporary(target, bytes));
    sync_folder(folder_of(target));
    return {};
}

std::size_t remove_leftover_temporaries(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        return 0;
    }
    std::size_t removed = 0;
    for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) {
            break;
        }
        const std::filesystem::path& path = entries->path();
        if (is_temporary_name(path.filename().string()) && remove_abandoned_temporary(path)) {
            ++removed;
        }
    }
    return removed;
}

Status ensure_private_dir(const std::filesystem::path& dir) {
    if (dir.empty()) {
        return os_failure(ENOENT);
    }
    std::filesystem::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (part.empty() || part == prefix.root_path()) {
            continue;
        }
        if (::mkdir(prefix.c_str(), S_IRWXU) == 0) {
            // The umask may have taken bits the folder needs; it must be exactly 0700.
            if (::chmod(prefix.c_str(), S_IRWXU) != 0) {
                return os_failure(errno);
            }
            continue;
        }
        if (errno != EEXIST) {
            return os_failure(errno);
        }
        struct stat info {};
        if (::stat(prefix.c_str(), &info) != 0) {
            return os_failure(errno);
        }
        if (!S_ISDIR(info.st_mode)) {
            return os_failure(ENOTDIR);
        }
    }
    if (::chmod(dir.c_str(), S_IRWXU) != 0) {
        return os_failure(errno);
    }
    return {};
}

DataFilePieces::DataFilePieces(UniqueFd file, std::size_t size_at_open, std::size_t max_bytes)
    : file_(std::move(file)), size_at_open_(size_at_open), max_bytes_(max_bytes) {}

Result<DataFilePieces> DataFilePieces::open(const std::filesystem::path& path,
                                            std::size_t max_bytes) {
    // Without O_NONBLOCK, opening a named pipe waits for a writer that never comes.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        return os_failure(errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return os_failure(errno);
    }
    // Judged on what was opened, so a link to a pipe or a device is refused as well.
    if (!S_ISREG(info.st_mode)) {
        return io_failure("not a regular file");
    }
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
        return io_failure(fmt::format("the file is larger than {} bytes", max_bytes));
    }
    return DataFilePieces(std::move(file), static_cast<std::size_t>(info.st_size), max_bytes);
}

Result<std::string_view> DataFilePieces::next_piece() {
    if (buffer_.empty()) {
        // One more than the size, so that a small file ends in the read that finds its end.
        buffer_.resize(std::clamp(size_at_open_ + 1, std::size_t{4096}, READ_PIECE_BYTES));
    }
    while (true) {
        const ssize_t count = ::read(file_.get(), buffer_.data(), buffer_.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_failure(errno);
        }
        // The file may grow while it is read.
        if (static_cast<std::size_t>(count) > max_bytes_ - read_so_far_) {
            return io_failure(fmt::format("the file is larger than {} bytes", max_bytes_));
        }
        read_so_far_ += static_cast<std::size_t>(count);
        return std::string_view(buffer_.data(), static_cast<std::size_t>(count));
    }
}

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
    DataFilePieces file = TRY(DataFilePieces::open(path, max_bytes));
    std::string bytes;
    bytes.reserve(file.size_at_open());
    while (true) {
        const std::string_view piece = TRY(file.next_piece());
        if (piece.empty()) {
            return bytes;
        }
        bytes.append(piece);
    }
}

bool file_present(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool file_absent(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

Status remove_file_if_present(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return os_failure(errno);
    }
    return {};
}

Result<std::filesystem::path> move_aside_without_replacing(const std::filesystem::path& source,
                                                           const std::string& name) {
    const std::filesystem::path folder = source.parent_path();
    // Set once a file system refuses the no-replace rename; from then on link and unlink, which
    // also never replace, do the move.
    bool link_instead = false;
    for (int attempt = 1; attempt <= MOVE_ASIDE_ATTEMPTS; ++attempt) {
        const std::filesystem::path target =
            folder / (attempt == 1 ? name : fmt::format("{}-{}", name, attempt));
        if (!link_instead) {
            if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
                0) {
                return target;
            }
            if (errno == EINVAL || errno == ENOSYS) {
                link_instead = true;
            } else if (errno == EEXIST) {
                continue;
            } else {
                return os_failure(errno);
            }
        }
        if (::link(source.c_str(), target.c_str()) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return os_failure(errno);
        }
        if (::unlink(source.c_str()) != 0) {
            const int unlink_errno = errno;
            // Leave one name only: the source, which the caller still knows.
            ::unlink(target.c_str());
            return os_failure(unlink_errno);
        }
        return target;
    }
    return os_failure(EEXIST);
}

void hold_unread_file(const std::filesystem::path& path) {
    HeldFiles& held = held_files();
    std::lock_guard guard(held.lock);
    held.paths.insert(path_key(path));
}

bool is_unread_file_held(const std::filesystem::path& path) {
    HeldFiles& held = held_files();
    std::lock_guard guard(held.lock);
    return held.paths.contains(path_key(path));
}

namespace testing {

void release_held_files() {
    HeldFiles& held = held_files();
    std::lock_guard guard(held.lock);
    held.paths.clear();
}

}  // namespace testing

}  // namespace quillan
