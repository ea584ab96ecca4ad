// The program's one log: every message goes to standard error and, with the local time in
// front, to "quillan.log" in the data directory, rotated to "quillan.log.1" past 512 KiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quillan {

inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 524'288;

// Sets the log file path once; later calls leave the first value in place. Returns whether
// this call set it.
bool set_log_path(std::filesystem::path path);

// The log file path, or none before start-up set it.
[[nodiscard]] std::optional<std::filesystem::path> log_path();

// Appends "{local time} {message}\n" to the log file. Does nothing before the path is set;
// never reports a failure. Callable from any thread.
void log_line(std::string_view message);

// The logging convention: the message to standard error with a line feed, then to the file.
// Messages begin with their area's tag ("[settings] ").
void log_message(std::string_view message);

template <typename... Args>
void log_fmt(fmt::format_string<Args...> format, Args&&... args) {
    log_message(fmt::format(format, std::forward<Args>(args)...));
}

// The local time as "%Y-%m-%d %H:%M:%S", the prefix of every line of the file.
[[nodiscard]] std::string local_time_stamp();

namespace testing {
// Forgets the log path so that a test can set another one. Tests only.
void reset_log_path();
}  // namespace testing

}  // namespace quillan
