#include "storage/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "lib/log.hpp"

namespace quillan {

namespace {

// Attempts at a free name before moving aside gives up; far more than two backups of one file
// made within one second.
constexpr int MOVE_ASIDE_ATTEMPTS = 1000;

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

// Closes on every path out; `release` hands the descriptor back for a close whose error counts.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_failure(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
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

Status write_temporary(const std::filesystem::path& temporary, std::string_view bytes) {
    FileDescriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!file.valid()) {
        return os_failure(errno);
    }
    // A temporary left by an earlier run may carry wider bits; the content may be secret.
    if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) {
        return os_failure(errno);
    }
    TRY(write_all(file.get(), bytes));
    if (::fsync(file.get()) != 0) {
        return os_failure(errno);
    }
    if (::close(file.release()) != 0) {
        return os_failure(errno);
    }
    return {};
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
    std::lock_guard guard(writer_lock(target));
    if (is_unread_file_held(target)) {
        return fail(AppError::io(WrappedError{{{fmt::format(
            "refusing to replace {}: it could not be read or moved aside earlier in this run",
            target.filename().string())}}}));
    }
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    TRY(write_temporary(temporary, bytes));
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return os_failure(errno);
    }
    sync_folder(folder_of(target));
    return {};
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

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return os_failure(errno);
    }
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_failure(errno);
        }
        if (count == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

bool file_present(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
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
