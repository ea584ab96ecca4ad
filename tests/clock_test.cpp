// The readings derived from a clock's wall time, and the hand-moved clock and recording sleeper
// the other tests rely on.
#include "base/clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_clock.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::FakeSleeper;
using ::testing::ElementsAre;

// Checks that the time readings follow the clock they are handed, and that the test clock and
// sleeper move as other tests assume. A FakeClock keeps wall and steady time: advance moves both,
// set_utc only the wall one, and a FakeSleeper turns a wait into an advance of its clock. A
// UnixCase pairs an offset from the epoch with its expected readings, seconds signed and
// milliseconds not.
struct UnixCase {
    std::chrono::milliseconds since_epoch;
    std::uint64_t ms;
    std::int64_t seconds;
};

TEST(ClockReadings, UnixTimesCountFromTheEpochAndMillisecondsStopAtZero) {
    // The last row lies before the epoch: milliseconds cannot go negative and stop at 0, while
    // -1.5 seconds is cut toward zero to -1.
    const UnixCase cases[] = {
        {0ms, 0, 0},
        {1'500ms, 1'500, 1},
        {1'750'000'000'123ms, 1'750'000'000'123, 1'750'000'000},
        {-1'500ms, 0, -1},
    };
    FakeClock clock;
    for (const UnixCase& c : cases) {
        clock.set_utc(Clock::WallTime(c.since_epoch));
        EXPECT_EQ(unix_ms(clock), c.ms) << c.since_epoch.count();
        EXPECT_EQ(unix_seconds(clock), c.seconds) << c.since_epoch.count();
    }
}

TEST(ClockReadings, FileTimeIsTheSameInstantAsTheWallTime) {
    FakeClock clock;
    EXPECT_EQ(std::chrono::file_clock::to_sys(file_time_now(clock)), clock.utc_now());
}

TEST(FakeClock, AdvancingMovesBothClocksAndSettingTheWallTimeLeavesTheSteadyOne) {
    FakeClock clock;
    clock.advance(90s);
    EXPECT_EQ(clock.steady_now(), FakeClock::STEADY_START + 90s);
    EXPECT_EQ(clock.utc_now(), FakeClock::UTC_START + 90s);

    clock.set_utc(FakeClock::UTC_START - 1h);
    EXPECT_EQ(clock.steady_now(), FakeClock::STEADY_START + 90s);
    clock.advance(10s);
    EXPECT_EQ(clock.utc_now(), FakeClock::UTC_START - 1h + 10s);
    // 90 s and 10 s add up; the wall clock's step back by an hour does not count.
    EXPECT_EQ(clock.elapsed(), 100s);
}

TEST(FakeSleeper, EveryWaitIsRecordedAndMovesItsClock) {
    FakeClock clock;
    FakeSleeper sleeper(clock);
    sleeper.sleep_for(400ms);
    sleeper.sleep_for(800ms);
    EXPECT_THAT(sleeper.waits(), ElementsAre(400ms, 800ms));
    EXPECT_EQ(clock.elapsed(), 1200ms);
}

}  // namespace
}  // namespace quillan
