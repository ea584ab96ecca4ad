#include "base/network_state.hpp"

#include <chrono>

#include "base/log.hpp"

namespace quillan {

NetworkState& network_state() {
    static NetworkState state;
    return state;
}

std::uint8_t set_online(AppHandle& app, bool reachable, NetworkState& network) {
    // The exchange lets exactly one of several callers that see the same change announce it.
    if (network.online.exchange(reachable) == reachable)
        return ONLINE_UNCHANGED;
    if (reachable) {
        // A writer that finds the lock poisoned leaves the value as it is.
        if (auto notice = lock_mutex(network.offline_notice_at))
            (*notice)->reset();
    }
    const bool internet = network.internet.load();
    if (reachable)
        log_message("[net] now online");
    else if (internet)
        log_message("[net] now offline (service unreachable, internet up)");
    else
        log_message("[net] now offline");
    (void)app.emit("network-status", Json{{"internet", internet}, {"online", reachable}});
    return reachable ? NOW_REACHABLE : NOW_UNREACHABLE;
}

std::optional<std::int64_t> whole_seconds_since(Mutex<std::optional<Clock::SteadyTime>>& instant,
                                                const Clock& clock) {
    auto guard = lock_mutex(instant);
    if (!guard || !**guard)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - ***guard).count();
}

}  // namespace quillan
