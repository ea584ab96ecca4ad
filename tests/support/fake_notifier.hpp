// A stand-in for the desktop's notification server: records what was shown, lets a test play
// the user's click, can hold the notification thread inside `show` and can refuse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/platform/notifier.hpp"

namespace quillan::test {

class FakeNotifier : public Notifier {
  public:
    using Activation = std::function<void(std::optional<std::string>)>;

    [[nodiscard]] Status show(const OsNotification& notification,
                              Activation on_activated) override {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        shown_.push_back(notification);
        activations_.push_back(std::move(on_activated));
        changed_.notify_all();
        if (failure_)
            return fail(AppError::other(*failure_));
        return {};
    }

    // While held, `show` waits before it records anything.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Every later `show` records the notification and then fails with this text.
    void set_failure(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(text);
    }

    [[nodiscard]] std::vector<OsNotification> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    // Waits until `count` notifications were shown; false when `timeout` ran out first.
    [[nodiscard]] bool wait_for_shown(std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return shown_.size() >= count; });
    }
    // Waits until `done` holds for the notifications shown so far.
    [[nodiscard]] bool wait_until(std::function<bool(const std::vector<OsNotification>&)> done,
                                  std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(shown_); });
    }
    // Waits until `count` calls have entered `show` (held or not).
    [[nodiscard]] bool wait_for_entered(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return entered_ >= count; });
    }
    // Whether notification `index` was shown with a click handler.
    [[nodiscard]] bool has_activation(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return index < activations_.size() && static_cast<bool>(activations_[index]);
    }
    // Plays a click on notification `index`: none for its body, the action id for its button.
    void activate(std::size_t index, std::optional<std::string> action) {
        Activation handler;
        {
            std::lock_guard lock(mutex_);
            handler = activations_.at(index);
        }
        handler(std::move(action));
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<OsNotification> shown_;
    std::vector<Activation> activations_;
    std::optional<std::string> failure_;
    std::size_t entered_ = 0;
    bool held_ = false;
};

}  // namespace quillan::test
