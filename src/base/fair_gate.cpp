#include "base/fair_gate.hpp"

namespace quillan {

// A ticket lock: each caller draws the next number and waits until it is served, so the order
// of entry is the order of arrival whatever order the waiting threads wake in.
FairGate::Permit FairGate::acquire() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
    return Permit(this);
}

void FairGate::release() {
    {
        std::lock_guard lock(mutex_);
        ++serving_;
    }
    turn_.notify_all();
}

std::uint64_t FairGate::occupancy() const {
    std::lock_guard lock(mutex_);
    return next_ticket_ - serving_;
}

}  // namespace quillan
