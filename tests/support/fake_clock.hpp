// Time that moves only when the test says so, and waits that pass no real time: a clock the test
// advances by hand, and a sleeper that records every wait asked of it and advances that clock by
// exactly the wait. Thread-safe: the code under test may read or wait on worker threads.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/clock.hpp"

namespace quillan::test {

class FakeClock final : public Clock {
  public:
    // Far from zero, so that arithmetic around it never wraps.
    static constexpr SteadyTime STEADY_START{std::chrono::hours(1000)};
    // 2026-01-01T00:00:00Z.
    static constexpr WallTime UTC_START{std::chrono::seconds(1'767'225'600)};

    [[nodiscard]] SteadyTime steady_now() const override {
        std::lock_guard lock(mutex_);
        return STEADY_START + elapsed_;
    }
    [[nodiscard]] WallTime utc_now() const override {
        std::lock_guard lock(mutex_);
        return utc_base_ + elapsed_;
    }

    // Moves both clocks on by `by`; back, when it is negative (which a real steady clock never
    // does, and which code that compares times must survive).
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(mutex_);
        elapsed_ += by;
    }
    // Puts both clocks `since_start` after where they started (before, when negative).
    void set_elapsed(std::chrono::milliseconds since_start) {
        std::lock_guard lock(mutex_);
        elapsed_ = since_start;
    }
    // Puts the wall clock at `time` from now on, as a change of the system time would; the
    // steady clock does not move. Later advances move both again.
    void set_utc(WallTime time) {
        std::lock_guard lock(mutex_);
        utc_base_ = time - elapsed_;
    }
    // How far the clocks were moved since they were made.
    [[nodiscard]] std::chrono::milliseconds elapsed() const {
        std::lock_guard lock(mutex_);
        return elapsed_;
    }

  private:
    mutable std::mutex mutex_;
    std::chrono::milliseconds elapsed_{0};
    WallTime utc_base_ = UTC_START;
};

class FakeSleeper final : public Sleeper {
  public:
    // Records the waits only; no clock moves.
    FakeSleeper() = default;
    // Records the waits and advances `clock` by each, which must outlive the sleeper.
    explicit FakeSleeper(FakeClock& clock) : clock_(&clock) {}

    void sleep_for(std::chrono::milliseconds length) override {
        {
            std::lock_guard lock(mutex_);
            waits_.push_back(length);
        }
        if (clock_ != nullptr)
            clock_->advance(length);
    }

    // Every wait asked for, in order.
    [[nodiscard]] std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

  private:
    FakeClock* clock_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace quillan::test
