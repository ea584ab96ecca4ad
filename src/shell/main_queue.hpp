// Work handed to the main thread from any thread. Every GTK and WebKit call happens on the main
// thread; other threads post their work here and, where they need an answer, wait for it.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/app_error.hpp"

namespace quillan::shell {

// Runs `body` as the body of a main-thread callback: a panic escaping it runs the panic hook
// and ends the process with status 101, because the main loop cannot go on past a broken
// expectation.
void run_guarded(const std::function<void()>& body);

class MainQueue {
  public:
    // The thread that constructs the queue is the main thread until `set_main_thread`.
    MainQueue() : main_thread_(std::this_thread::get_id()) {}
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    void set_main_thread() { main_thread_ = std::this_thread::get_id(); }
    [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

    // Queues `work` for the main loop, after everything posted before it. Returns false, and
    // drops `work`, once the queue is closed.
    bool post(std::function<void()> work);

    // Drops the work still queued and refuses more: the loop has ended. Waiting callers of
    // `call_on_main` then get an error instead of an answer.
    void close();
    [[nodiscard]] bool is_closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

  private:
    static int drain(void* queue);
    void run_pending();

    std::thread::id main_thread_;
    std::mutex mutex_;
    std::deque<std::function<void()>> pending_;
    bool closed_ = false;
    unsigned source_ = 0;  // the idle source that will drain, 0 when none is attached
};

// Runs `work` (returning a `Result`) on the main thread and gives back its answer; runs it at
// once when called there. `Window` "the application is shutting down" when the loop ends first.
template <typename Work>
auto call_on_main(MainQueue& queue, Work work) -> std::invoke_result_t<Work&> {
    using Answer = std::invoke_result_t<Work&>;
    if (queue.on_main_thread())
        return work();
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    // The queue holds the only reference to the promise, so dropping the work breaks it.
    queue.post([promise = std::move(promise), work = std::move(work)]() mutable {
        promise->set_value(work());
    });
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return fail(AppError::window("the application is shutting down"));
    }
}

}  // namespace quillan::shell
