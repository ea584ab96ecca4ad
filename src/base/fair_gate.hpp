// A first-come-first-served gate: whoever holds it is alone, and waiters are let in strictly
// in the order they asked. Guards no data of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quillan {

class FairGate {
  public:
    // Held from `acquire` until destroyed or moved from.
    class Permit {
      public:
        Permit(Permit&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Permit& operator=(Permit&&) = delete;
        Permit(const Permit&) = delete;
        ~Permit() {
            if (gate_ != nullptr)
                gate_->release();
        }

      private:
        friend class FairGate;
        explicit Permit(FairGate* gate) : gate_(gate) {}
        FairGate* gate_;
    };

    FairGate() = default;
    FairGate(const FairGate&) = delete;
    FairGate& operator=(const FairGate&) = delete;

    // Waits for this caller's turn (blocking the calling worker thread) and holds the gate.
    [[nodiscard]] Permit acquire();

    // Callers holding or waiting for the gate; for tests and diagnostics.
    [[nodiscard]] std::uint64_t occupancy() const;

  private:
    void release();

    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace quillan
