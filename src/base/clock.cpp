/*
 * Supplies the real clock and sleeper behind the two interfaces, and converts a clock's wall time
 * to the units callers compare or store.
 */
#include "base/clock.hpp"

#include <thread>

namespace quillan {

namespace {

class SystemClock final : public Clock {
  public:
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    WallTime utc_now() const override { return std::chrono::system_clock::now(); }
};

class ThreadSleeper final : public Sleeper {
  public:
    void sleep_for(std::chrono::milliseconds length) override {
        if (length > std::chrono::milliseconds::zero())
            std::this_thread::sleep_for(length);
    }
};

}  // namespace

const Clock& real_clock() {
    // Never destroyed: threads that outlive `main` may still read the time.
    static const SystemClock* const clock = new SystemClock();
    return *clock;
}

Sleeper& real_sleeper() {
    // Allocated once and never freed, like the clock above, so it stays usable during shutdown.
    static ThreadSleeper* const sleeper = new ThreadSleeper();
    return *sleeper;
}

std::uint64_t unix_ms(const Clock& clock) {
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.utc_now().time_since_epoch());
    // A negative count cast to unsigned would become a huge number, hence the clamp to 0.
    return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

std::filesystem::file_time_type file_time_now(const Clock& clock) {
    // The two clocks may count from different epochs, so the time point is converted instead of
    // its count being reused.
    return std::chrono::file_clock::from_sys(clock.utc_now());
}

// The cast truncates toward zero: 1.9 s gives 1 and -1.5 s gives -1.
std::int64_t unix_seconds(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.utc_now().time_since_epoch())
        .count();
}

}  // namespace quillan
