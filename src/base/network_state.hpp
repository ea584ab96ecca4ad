// The program's one answer to "can the transcription service be reached, and is there internet
// at all?": flags that every part reads cheaply, changed by the probes and by a recording held
// for the network. A change of the service flag is logged once and sent to every window as
// "network-status".
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/app_handle.hpp"
#include "base/clock.hpp"
#include "base/managed_state.hpp"

namespace quillan {

struct NetworkState {
    // The service answered the last probe; true at start. Changed only through `set_online`.
    std::atomic<bool> online{true};
    // The internet as such answered at the last probe; true at start.
    std::atomic<bool> internet{true};
    // When the last probe ended (monotonic); none before the first.
    Mutex<std::optional<Clock::SteadyTime>> last_probe_at;
    // When the pre-recording check last posted its offline notice; cleared when the service is
    // reachable again.
    Mutex<std::optional<Clock::SteadyTime>> offline_notice_at;
};

// The process-wide value, made before start-up runs; it needs no registration.
[[nodiscard]] NetworkState& network_state();

// What `set_online` did.
inline constexpr std::uint8_t NOW_UNREACHABLE = 0;
inline constexpr std::uint8_t NOW_REACHABLE = 1;
inline constexpr std::uint8_t ONLINE_UNCHANGED = 2;

// Stores the service flag. Unchanged: `ONLINE_UNCHANGED` and nothing else. A change clears the
// offline-notice time when now reachable, logs "[net] now {}" ("online", "offline (service
// unreachable, internet up)" or "offline") and emits "network-status" {"internet", "online"}
// to every window (a failed emit is ignored).
std::uint8_t set_online(AppHandle& app, bool reachable, NetworkState& network = network_state());

// The whole seconds since `instant` when it is set, by `clock`; none otherwise (a poisoned
// lock reads as none).
[[nodiscard]] std::optional<std::int64_t> whole_seconds_since(
    Mutex<std::optional<Clock::SteadyTime>>& instant, const Clock& clock = real_clock());

}  // namespace quillan
