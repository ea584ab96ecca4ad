/*
 * Posted work gathers in a deque under the mutex, and a single idle source carries the whole batch
 * to the main loop, where each item runs under the panic guard.
 */
#include "shell/main_queue.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdio>

#include "base/panic.hpp"

namespace quillan::shell {
namespace {

constexpr int MAIN_THREAD_PANIC_STATUS = 101;

}  // namespace

void run_guarded(const std::function<void()>& body) {
    if (!catch_panic(body)) {
        // `_exit` skips stdio's own flushing, so buffered output would be lost without this.
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(MAIN_THREAD_PANIC_STATUS);
    }
}

MainQueue::~MainQueue() {
    close();
}

bool MainQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            pending_.push_back(std::move(work));
            // Three posts before a drain attach one source, which takes all three.
            if (source_ == 0)
                source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
            return true;
        }
    }
    // Dropped outside the lock: destroying the work may post again (a reply that releases
    // its WebKit objects on the main thread).
    work = nullptr;
    return false;
}

void MainQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(pending_);
        if (source_ != 0) {
            // The source holds a bare `this`, so it must not outlive the queue.
            g_source_remove(source_);
            source_ = 0;
        }
    }
    dropped.clear();
}

int MainQueue::drain(void* queue) {
    static_cast<MainQueue*>(queue)->run_pending();
    return G_SOURCE_REMOVE;
}

void MainQueue::run_pending() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        // Reset together with the swap, so work posted by the batch attaches a new source.
        source_ = 0;
    }
    for (auto& work : batch) {
        run_guarded(work);
        // Frees the captures before the next item runs.
        work = nullptr;
    }
}

}  // namespace quillan::shell
