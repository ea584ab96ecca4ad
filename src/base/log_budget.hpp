// A budget for log lines that someone outside the program can provoke at will (a connection
// made and dropped, a malformed message): without one, a flood writes a line each and pushes out
// the history that the diagnostics send.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace quillan {

class LogBudget {
  public:
    // Up to `lines_per_window` lines in each `window`, counted from the first line of the
    // window; the ones over that are counted, and "{tag} {n} more {what} in the last {s} s"
    // says how many once the window has ended.
    LogBudget(std::string tag, std::string what, std::size_t lines_per_window,
              std::chrono::seconds window);

    // Logs `line`, or counts it when this window's lines are spent. A line that comes after a
    // window with a count first logs that count.
    void log(std::string_view line, Clock::SteadyTime now);

    // Logs the count held back in a window that has ended by `now`; nothing otherwise.
    void flush(Clock::SteadyTime now);

    // When `flush` has a count to log: the end of the window that holds it; none without one.
    [[nodiscard]] std::optional<Clock::SteadyTime> flush_due() const;

  private:
    std::string tag_;
    std::string what_;
    std::size_t lines_per_window_;
    std::chrono::seconds window_;
    std::optional<Clock::SteadyTime> window_start_;
    std::size_t logged_in_window_ = 0;
    std::uint64_t held_back_ = 0;
};

}  // namespace quillan
