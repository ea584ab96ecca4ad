// The pool of worker threads: tasks, delayed tasks, panics and waiting for quiet.
#include "base/async_runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.hpp"

namespace quillan {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Long enough never to run out on a loaded machine; only a broken runtime waits this long.
constexpr std::chrono::seconds PATIENCE{10};

TEST(AsyncRuntime, SpawnRunsTheTaskOnAWorker) {
    AsyncRuntime runtime(2);
    std::promise<std::thread::id> ran;
    runtime.spawn([&ran] { ran.set_value(std::this_thread::get_id()); });
    std::future<std::thread::id> future = ran.get_future();
    // Asserted before get(), which would block for good if the task never ran.
    ASSERT_EQ(future.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(AsyncRuntime, ZeroThreadsStillStartsOneWorker) {
    // A runtime that took the zero literally would have nobody to run the task, and the wait below
    // would time out.
    AsyncRuntime runtime(0);
    std::promise<void> ran;
    runtime.spawn([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(PATIENCE), std::future_status::ready);
}

TEST(AsyncRuntime, TasksRunAtTheSameTimeOnSeparateWorkers) {
    AsyncRuntime runtime(2);
    // Each task waits for the other to have started: with one worker at a time, the first
    // would give up waiting.
    std::promise<void> first_started;
    // Both promises and the counter are captured by reference; wait_idle below keeps them alive
    // until both tasks have ended.
    std::promise<void> second_started;
    std::shared_future<void> first = first_started.get_future().share();
    std::shared_future<void> second = second_started.get_future().share();
    std::atomic<int> met{0};
    runtime.spawn([&, second] {
        first_started.set_value();
        if (second.wait_for(PATIENCE) == std::future_status::ready)
            ++met;
    });
    runtime.spawn([&, first] {
        second_started.set_value();
        if (first.wait_for(PATIENCE) == std::future_status::ready)
            ++met;
    });
    runtime.wait_idle();
    // With one worker the first task would time out and only the second would find its partner
    // started, which gives 1.
    EXPECT_EQ(met.load(), 2);
}

TEST(AsyncRuntime, DelayedTaskWaitsAtLeastTheDelay) {
    AsyncRuntime runtime(1);
    constexpr std::chrono::milliseconds DELAY{40};
    std::promise<std::chrono::steady_clock::time_point> ran;
    // Taken before the call, so the time measured covers at least the whole delay, however long
    // spawning takes.
    const auto spawned = std::chrono::steady_clock::now();
    runtime.spawn_after(DELAY, [&ran] { ran.set_value(std::chrono::steady_clock::now()); });
    std::future<std::chrono::steady_clock::time_point> future = ran.get_future();
    ASSERT_EQ(future.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_GE(future.get() - spawned, DELAY);
}

TEST(AsyncRuntime, DelayedTaskDoesNotHoldUpOtherTasks) {
    // One worker makes the point: if the delay were slept through on it, the second task could not
    // run until the first had finished.
    AsyncRuntime runtime(1);
    std::promise<void> delayed_ran;
    std::promise<void> later_ran;
    std::shared_future<void> later = later_ran.get_future().share();
    std::atomic<bool> later_was_first{false};
    runtime.spawn_after(std::chrono::milliseconds(20), [&] {
        // A wait of zero only asks whether the other task has already run; it does not give it
        // time to catch up.
        later_was_first = later.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        delayed_ran.set_value();
    });
    runtime.spawn([&later_ran] { later_ran.set_value(); });
    runtime.wait_idle();
    EXPECT_TRUE(later_was_first.load());
}

// One way for a task to fail, with the text that its report must contain.
struct Thrown {
    std::string_view what;
    std::function<void()> body;
    std::string report;  // part of what the panic hook writes to standard error
};

TEST(AsyncRuntime, APanickingTaskEndsAloneAndThePoolServesOn) {
    // The worker must catch all three kinds: the program's own panic, an exception with a message,
    // and a thrown value that has none, reported as "unknown panic".
    const std::vector<Thrown> cases = {
        {"panic", [] { panic("the queue is inconsistent"); }, "the queue is inconsistent"},
        {"standard exception", [] { throw std::runtime_error("vector too long"); },
         "vector too long"},
        {"anything else", [] { throw 42; }, "unknown panic"},
    };
    for (const Thrown& c : cases) {
        SCOPED_TRACE(c.what);
        // One worker: the task after the panic can only run on the worker that saw it.
        AsyncRuntime runtime(1);
        // Starts before the spawn, because the worker may write its report at any moment after it.
        CaptureStderr();
        runtime.spawn(c.body);
        std::promise<void> after;
        runtime.spawn([&after] { after.set_value(); });
        // Must come before the capture is read, or the report could still be missing. That it
        // returns at all shows that a panicked task counts as ended.
        runtime.wait_idle();
        const std::string err = GetCapturedStderr();
        // No patience needed: once the runtime is idle, the second task has either run or been
        // lost.
        EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_THAT(err, HasSubstr("panicked at"));
        EXPECT_THAT(err, HasSubstr(c.report));
    }
}

TEST(AsyncRuntime, APanickingDelayedTaskEndsAlone) {
    AsyncRuntime runtime(1);
    CaptureStderr();
    runtime.spawn_after(std::chrono::milliseconds(1), [] { panic("late failure"); });
    // Waits for the delayed task too, although it is not yet due when this is called.
    runtime.wait_idle();
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("late failure"));
    std::promise<void> after;
    runtime.spawn([&after] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(PATIENCE), std::future_status::ready);
}

TEST(AsyncRuntime, WaitIdleWaitsForQueuedDelayedAndNestedTasks) {
    AsyncRuntime runtime(2);
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i)
        runtime.spawn([&done] { ++done; });
    runtime.spawn_after(std::chrono::milliseconds(30), [&done] { ++done; });
    // A task that spawns another before it ends: the inner one counts as well.
    runtime.spawn([&runtime, &done] {
        // Spawned while the outer task is still running, so the count of unfinished tasks cannot
        // touch zero between the two.
        runtime.spawn_after(std::chrono::milliseconds(30), [&done] { ++done; });
        ++done;
    });
    runtime.wait_idle();
    // 20 plain tasks, 1 delayed, 1 outer and 1 inner make 23; fewer means that wait_idle returned
    // too early.
    EXPECT_EQ(done.load(), 23);
}

TEST(AsyncRuntime, WaitIdleReturnsAtOnceWithNothingSpawned) {
    AsyncRuntime runtime(1);
    // With no task to finish, a wait that relied on a task's end to wake it would hang here. The
    // rest shows that the runtime still works afterwards.
    runtime.wait_idle();
    std::promise<void> ran;
    runtime.spawn([&ran] { ran.set_value(); });
    runtime.wait_idle();
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(AsyncRuntime, DestructionLetsTheRunningTaskEnd) {
    auto runtime = std::make_unique<AsyncRuntime>(1);
    std::promise<void> started;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> finished{false};
    runtime->spawn([&started, opened, &finished] {
        started.set_value();
        opened.wait();
        finished = true;
    });
    // Makes sure the task is running, not just queued, when the destruction begins.
    started.get_future().wait();
    // The gate needs a thread of its own, since reset() blocks this one until the task ends. It
    // may open before or after reset() starts; the result is the same.
    std::jthread opener([&gate] { gate.set_value(); });
    runtime.reset();
    EXPECT_TRUE(finished.load());
}

// The flag lives outside the inner scope, so it outlives the runtime. A destructor that waited for
// the delay would hold the test up for an hour.
TEST(AsyncRuntime, DestructionDropsDelayedTasksThatHaveNotFired) {
    std::atomic<bool> ran{false};
    {
        AsyncRuntime runtime(1);
        runtime.spawn_after(std::chrono::hours(1), [&ran] { ran = true; });
    }
    EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace quillan
