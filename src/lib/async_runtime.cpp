#include "lib/async_runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include <asio.hpp>

#include "lib/panic.hpp"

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
};

AsyncRuntime::AsyncRuntime(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {}

AsyncRuntime::~AsyncRuntime() {
    impl_->pool.stop();
    impl_->pool.join();
    // No worker runs any more, so nothing else touches the timers.
    impl_->timers.clear();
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

void AsyncRuntime::wait_idle() {
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait(lock, [this] { return impl_->outstanding == 0; });
}

}  // namespace quillan
