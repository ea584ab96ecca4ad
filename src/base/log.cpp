#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/clock.hpp"

namespace quillan {

namespace {

std::mutex& log_path_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::filesystem::path>& log_path_value() {
    static std::optional<std::filesystem::path> path;
    return path;
}

// Serialises rotation and writing, so lines never interleave and one writer rotates.
std::mutex& log_lock() {
    static std::mutex mutex;
    return mutex;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void rotate_if_large(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return;
    if (static_cast<std::uintmax_t>(info.st_size) <= LOG_ROTATE_BYTES)
        return;
    std::filesystem::path previous = path;
    previous += ".1";
    ::unlink(previous.c_str());
    ::rename(path.c_str(), previous.c_str());
}

}  // namespace

bool set_log_path(std::filesystem::path path) {
    std::lock_guard lock(log_path_mutex());
    auto& value = log_path_value();
    if (value)
        return false;
    value = std::move(path);
    return true;
}

std::optional<std::filesystem::path> log_path() {
    std::lock_guard lock(log_path_mutex());
    return log_path_value();
}

std::string local_time_stamp() {
    // Not std::time: it may read a coarser clock that lags the precise one by a tick, so a line
    // could carry the second before a time taken just earlier elsewhere in the program.
    const std::time_t now = std::chrono::system_clock::to_time_t(real_clock().utc_now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

void log_line(std::string_view message) {
    const auto path = log_path();
    if (!path)
        return;
    // The line is built before the lock is taken.
    std::string line = local_time_stamp();
    line += ' ';
    line += message;
    line += '\n';

    // Nothing below throws, so the lock can never be left by a failure half-way.
    std::lock_guard lock(log_lock());
    rotate_if_large(*path);
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    write_all(fd, line);
    ::close(fd);
}

void log_message(std::string_view message) {
    // One write per message, so that lines of several threads stay whole on standard error too.
    std::string line(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    log_line(message);
}

namespace testing {
void reset_log_path() {
    std::lock_guard lock(log_path_mutex());
    log_path_value().reset();
}
}  // namespace testing

}  // namespace quillan
