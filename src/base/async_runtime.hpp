// The async runtime: a pool of worker threads for commands and background tasks, and the
// threads of their own that background work needs now and then. A blocking call (a file, an
// HTTP request) on a worker is fine; the main thread never blocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/app_error.hpp"

namespace quillan {

class AsyncRuntime {
  public:
    // Starts `threads` workers (at least one).
    explicit AsyncRuntime(std::size_t threads);
    // Stops the workers after the running tasks end (queued tasks are dropped), then waits for
    // every thread of `spawn_thread` to end: nothing the runtime started outlives it.
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // Runs `task` on a worker. A panic escaping the task runs the panic hook and ends only that
    // task.
    void spawn(std::function<void()> task);

    // Runs `task` on a worker once `delay` has passed.
    void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

    // Runs `task` on a thread of its own, for work that must not hold a worker for its whole
    // length (a wait with a deadline of its own). The task may outlive its caller, but not the
    // runtime, whose destruction waits for it; so it may use what outlives the runtime. A panic
    // escaping it runs the panic hook and ends only that thread. `Internal` error, with the task
    // dropped unrun, when the system cannot start a thread or the runtime is stopping.
    [[nodiscard]] Status spawn_thread(std::function<void()> task);

    // Waits until every task spawned so far has ended (tests and shutdown). Threads of
    // `spawn_thread` are not waited for.
    void wait_idle();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillan
