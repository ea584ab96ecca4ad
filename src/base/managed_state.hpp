// Poisonable mutexes and the registry of managed states: what the shell keeps for the program
// without knowing any of its records.
#pragma once

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <typeindex>
#include <utility>

#include "base/app_error.hpp"

namespace quillan {

// A mutex that owns its value and becomes poisoned for good when a holder's work ends in an
// exception that unwinds through the held lock.
template <typename T>
class Mutex {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_lock_(other.exceptions_at_lock_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_lock_) {
                owner_->poisoned_.store(true);
            }
        }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }

      private:
        friend class Mutex;
        explicit Guard(Mutex& owner)
            : owner_(&owner),
              lock_(owner.mutex_),
              exceptions_at_lock_(std::uncaught_exceptions()) {}

        Mutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_lock_;
    };

    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}

    // Waits for the mutex and holds it, poisoned or not. For code that cannot report an error
    // and states its own fallback; everything else uses `lock_mutex`.
    [[nodiscard]] Guard lock_unchecked() { return Guard(*this); }

    [[nodiscard]] bool is_poisoned() const { return poisoned_.load(); }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

inline constexpr std::string_view POISONED_LOCK_TEXT = "poisoned lock: another task failed inside";

// `Internal` "Mutex poisoned: poisoned lock: another task failed inside".
[[nodiscard]] AppError poisoned_mutex_error();

// The held lock, or `Internal` "Mutex poisoned: poisoned lock: another task failed inside"
// when a holder failed inside it earlier (the lock is then released again at once).
template <typename T>
[[nodiscard]] Result<typename Mutex<T>::Guard> lock_mutex(Mutex<T>& mutex) {
    auto guard = mutex.lock_unchecked();
    if (mutex.is_poisoned()) {
        return fail(poisoned_mutex_error());
    }
    return guard;
}

// Managed states: one value per type for the life of the process. A second registration of a
// type is discarded and the first value stays.
class StateRegistry {
  public:
    // Registers `value`; returns false (and drops `value`) when its type is already registered.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        std::unique_lock lock(mutex_);
        return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    template <typename T, typename... Args>
    bool emplace(Args&&... args) {
        return manage(std::make_shared<T>(std::forward<Args>(args)...));
    }

    // The registered value of type T, or null when none is registered.
    template <typename T>
    [[nodiscard]] T* try_get() const {
        std::shared_lock lock(mutex_);
        auto found = states_.find(std::type_index(typeid(T)));
        if (found == states_.end())
            return nullptr;
        return std::static_pointer_cast<T>(found->second).get();
    }

  private:
    mutable std::shared_mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace quillan
