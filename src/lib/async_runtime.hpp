// The async runtime: a pool of worker threads for commands and background tasks. A blocking
// call (a file, an HTTP request) on a worker is fine; the main thread never blocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quillan {

class AsyncRuntime {
  public:
    // Starts `threads` workers (at least one).
    explicit AsyncRuntime(std::size_t threads);
    ~AsyncRuntime();  // stops the workers after the running tasks end; queued tasks are dropped
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // Runs `task` on a worker. A panic escaping the task runs the panic hook and ends only that
    // task.
    void spawn(std::function<void()> task);

    // Runs `task` on a worker once `delay` has passed.
    void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

    // Waits until every task spawned so far has ended (tests and shutdown).
    void wait_idle();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillan
