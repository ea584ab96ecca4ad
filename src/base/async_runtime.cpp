#include "base/async_runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "base/panic.hpp"

namespace quillan {

struct AsyncRuntime::Impl {
    explicit Impl(std::size_t threads) : pool(threads) {}

    // Runs one task body and marks it ended, whatever the body did.
    void run(const std::function<void()>& task) {
        catch_panic(task);
        finish();
    }

    void finish() {
        std::lock_guard lock(mutex);
        --outstanding;
        if (outstanding == 0)
            idle.notify_all();
    }

    void begin() {
        std::lock_guard lock(mutex);
        ++outstanding;
    }

    // Declared first so that it is destroyed last: the timers below belong to its services.
    asio::thread_pool pool;

    std::mutex mutex;
    std::condition_variable idle;
    std::size_t outstanding = 0;
    // The timers of pending delayed tasks, owned here rather than by their handlers so that
    // each one is destroyed while the pool is still there.
    std::map<std::uint64_t, std::unique_ptr<asio::steady_timer>> timers;
    std::uint64_t next_timer = 0;

    // The threads of `spawn_thread`, by id. A thread puts its id on `ended_threads` as its last
    // step; the next start joins it, so a long run does not pile up finished threads.
    std::mutex threads_mutex;
    std::map<std::uint64_t, std::thread> threads;
    std::vector<std::uint64_t> ended_threads;
    std::uint64_t next_thread = 0;
    bool threads_stopping = false;

    // The threads that have ended, taken out to be joined outside the lock. Called with
    // `threads_mutex` held.
    std::vector<std::thread> take_ended_threads() {
        std::vector<std::thread> ended;
        for (const std::uint64_t id : ended_threads) {
            if (auto found = threads.find(id); found != threads.end()) {
                ended.push_back(std::move(found->second));
                threads.erase(found);
            }
        }
        ended_threads.clear();
        return ended;
    }

    // Refuses new threads and waits for every one started.
    void join_threads() {
        std::vector<std::thread> running;
        {
            std::lock_guard lock(threads_mutex);
            threads_stopping = true;
            for (auto& [id, thread] : threads)
                running.push_back(std::move(thread));
            threads.clear();
            ended_threads.clear();
        }
        for (std::thread& thread : running)
            thread.join();
    }
};

AsyncRuntime::AsyncRuntime(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {}

AsyncRuntime::~AsyncRuntime() {
    impl_->pool.stop();
    impl_->pool.join();
    // No worker runs any more, so nothing else touches the timers.
    impl_->timers.clear();
    impl_->join_threads();
}

void AsyncRuntime::spawn(std::function<void()> task) {
    impl_->begin();
    asio::post(impl_->pool, [impl = impl_.get(), task = std::move(task)] { impl->run(task); });
}

void AsyncRuntime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
    Impl* impl = impl_.get();
    impl->begin();
    std::lock_guard lock(impl->mutex);
    const std::uint64_t id = impl->next_timer++;
    auto& timer = impl->timers[id];
    timer = std::make_unique<asio::steady_timer>(impl->pool, delay);
    timer->async_wait([impl, id, task = std::move(task)](const std::error_code& error) {
        {
            std::lock_guard lock(impl->mutex);
            impl->timers.erase(id);
        }
        if (error) {
            impl->finish();
            return;
        }
        impl->run(task);
    });
}

Status AsyncRuntime::spawn_thread(std::function<void()> task) {
    Impl* impl = impl_.get();
    std::vector<std::thread> ended;
    Status started;
    {
        std::lock_guard lock(impl->threads_mutex);
        ended = impl->take_ended_threads();
        if (impl->threads_stopping) {
            started = fail(AppError::internal("the runtime is stopping"));
        } else {
            const std::uint64_t id = impl->next_thread++;
            try {
                // The thread cannot report its end before it is listed: that takes this lock.
                impl->threads.emplace(id, std::thread([impl, id, task = std::move(task)] {
                                          catch_panic(task);
                                          std::lock_guard ending(impl->threads_mutex);
                                          impl->ended_threads.push_back(id);
                                      }));
            } catch (const std::system_error& error) {
                started = fail(AppError::internal(error.what()));
            }
        }
    }
    // Past their last step already: joining them is quick, but not done under the lock.
    for (std::thread& thread : ended)
        thread.join();
    return started;
}

void AsyncRuntime::wait_idle() {
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait(lock, [this] { return impl_->outstanding == 0; });
}

}  // namespace quillan
