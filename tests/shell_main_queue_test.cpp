/*
 * Tests the queue that carries work from other threads to the thread running GLib's default main
 * context. A worker thread posts closures or waits inside call_on_main, while the test thread
 * iterates the context itself and so plays the main loop. Closing the queue is checked from both
 * sides: later work is refused, and a caller already waiting gets an error. The last test covers
 * run_guarded, where a panic must end the process.
 */
#include "shell/main_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/panic.hpp"

namespace quillan::shell {
namespace {

// Runs the default main context, as the shell's loop does, until `done` holds. Each posted task
// wakes the context, so the blocking iteration returns after every batch.
template <typename Done>
void run_main_until(Done done) {
    while (!done())
        g_main_context_iteration(nullptr, TRUE);
}

TEST(MainQueue, WorkFromAnotherThreadRunsOnTheMainThreadInPostingOrder) {
    MainQueue queue;
    const std::thread::id main_thread = std::this_thread::get_id();
    std::vector<int> order;
    bool all_on_main = true;
    std::thread worker([&] {
        for (int step = 1; step <= 3; ++step) {
            // `step` is copied because the loop variable will have moved on by the time the main
            // thread runs the task.
            queue.post([&, step] {
                order.push_back(step);
                all_on_main = all_on_main && std::this_thread::get_id() == main_thread;
            });
        }
    });
    // `order` needs no lock: the tasks that fill it run inside this thread's own iterations.
    run_main_until([&] { return order.size() == 3; });
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(all_on_main);
}

TEST(MainQueue, CallOnMainGivesTheWorkerTheMainThreadsAnswer) {
    MainQueue queue;
    const std::thread::id main_thread = std::this_thread::get_id();
    std::atomic<bool> finished{false};
    Result<int> answer = fail(AppError::internal("not answered"));
    std::thread worker([&] {
        answer = call_on_main(queue, [&]() -> Result<int> {
            return std::this_thread::get_id() == main_thread ? 42 : -1;
        });
        // Posting the flag wakes the blocking iteration; setting it directly on the worker could
        // leave the main thread asleep in it.
        queue.post([&] { finished = true; });
    });
    run_main_until([&] { return finished.load(); });
    worker.join();
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(*answer, 42);
}

TEST(MainQueue, CallOnMainOnTheMainThreadRunsAtOnce) {
    MainQueue queue;
    // No loop runs here, so a call that queued its work and waited would hang.
    const Result<int> answer = call_on_main(queue, []() -> Result<int> { return 7; });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, 7);
}

TEST(MainQueue, AfterCloseWorkIsRefusedAndCallersGetAnErrorNotAHang) {
    MainQueue queue;
    queue.close();
    EXPECT_FALSE(queue.post([] {}));
    Status answer;
    std::thread worker([&] { answer = call_on_main(queue, []() -> Status { return {}; }); });
    worker.join();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().display(), "Window error: the application is shutting down");
}

TEST(MainQueue, ClosingDropsQueuedWorkAndReleasesItsWaitingCaller) {
    MainQueue queue;
    std::atomic<bool> ran{false};
    Status answer;
    std::thread worker([&] {
        answer = call_on_main(queue, [&]() -> Status {
            ran = true;
            return {};
        });
    });
    // The call is queued once the context has its source; the loop never gets to run it.
    while (!g_main_context_pending(nullptr))
        std::this_thread::yield();
    queue.close();
    worker.join();
    EXPECT_FALSE(ran.load());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().display(), "Window error: the application is shutting down");
}

TEST(RunGuardedDeathTest, APanicOnTheMainThreadEndsTheProcessWithStatus101) {
    // EXPECT_EXIT runs the statement in a child process and matches the text against its standard
    // error.
    EXPECT_EXIT(run_guarded([] { panic("the loop cannot go on"); }), ::testing::ExitedWithCode(101),
                "the loop cannot go on");
}

}  // namespace
}  // namespace quillan::shell
