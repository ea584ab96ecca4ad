// The program's one way to read the time and to wait: everything that measures a span, stamps a
// record or pauses receives a `Clock` or a `Sleeper`, so that tests move time by hand instead of
// waiting for it. The real ones are process-wide and live until the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace quillan {

class Clock {
  public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    // Monotonic time, for spans, deadlines and throttles: unaffected by changes to the system
    // time. Safe to call from any thread.
    [[nodiscard]] virtual SteadyTime steady_now() const = 0;
    // The system's wall time in UTC, for stamps on records and expiry times set by a server.
    // May jump when the system time is changed. Safe to call from any thread.
    [[nodiscard]] virtual WallTime utc_now() const = 0;
};

class Sleeper {
  public:
    virtual ~Sleeper() = default;

    // Blocks the calling thread for `length`; returns at once when it is zero or less. Never on
    // the main thread while the windows run: a wait there stalls all of them.
    virtual void sleep_for(std::chrono::milliseconds length) = 0;
};

// The steady and system clocks of the standard library.
[[nodiscard]] const Clock& real_clock();

// `std::this_thread::sleep_for`.
[[nodiscard]] Sleeper& real_sleeper();

// Whole milliseconds since 1970-01-01T00:00:00Z of the clock's wall time; 0 before that.
[[nodiscard]] std::uint64_t unix_ms(const Clock& clock);

// Whole seconds since 1970-01-01T00:00:00Z of the clock's wall time (negative before that).
[[nodiscard]] std::int64_t unix_seconds(const Clock& clock);

// The clock's wall time on the file system's clock, to compare with modification times.
[[nodiscard]] std::filesystem::file_time_type file_time_now(const Clock& clock);

}  // namespace quillan
