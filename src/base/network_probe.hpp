// One probe of the network: can the service of the current route be reached, and, when it
// cannot, is there internet at all? The answer goes into `NetworkState` (the internet flag and
// the time of the probe); the service flag is the caller's to store, through `set_online`.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "base/clock.hpp"
#include "base/http_client.hpp"
#include "base/network_state.hpp"

namespace quillan {

inline constexpr std::chrono::milliseconds SERVICE_PROBE_TIMEOUT{6000};
inline constexpr std::chrono::milliseconds CONNECTIVITY_PROBE_TIMEOUT{4000};

// The public connectivity-check addresses, in the order they are asked: a build-time default
// (two addresses) that QUILLAN_CONNECTIVITY_URLS overrides with one or more comma-separated
// addresses.
inline constexpr const char* CONNECTIVITY_URLS_VARIABLE = "QUILLAN_CONNECTIVITY_URLS";

// The addresses of QUILLAN_CONNECTIVITY_URLS (blanks around each trimmed, empty ones skipped),
// each taken only when `is_acceptable_service_address` allows it (a refused one is logged by
// the variable's name only and left out); the built-in ones when none is left. Read at each call.
[[nodiscard]] std::vector<std::string> connectivity_probe_urls();

// What one probe asks, and how long it waits for each answer.
struct ProbePlan {
    std::string service_url;
    std::vector<std::string> connectivity_urls;
    std::chrono::milliseconds service_timeout = SERVICE_PROBE_TIMEOUT;
    std::chrono::milliseconds connectivity_timeout = CONNECTIVITY_PROBE_TIMEOUT;
};

// One probe cycle. The service answered (any status; the body is never read): `internet` true,
// no connectivity request. It did not (resolution, connection, TLS, time-out): one log line
// "[net] {url} unreachable: {redacted error}", then the connectivity addresses in order until
// one answers; `internet` is whether one did (their failures are not logged). When that changed
// `internet` while `online` is already false, "network-status" {internet, online: false} is
// emitted (otherwise the caller's `set_online` announces it). `last_probe_at` is stamped at the
// end (skipped when its lock is poisoned). Answers whether the service answered; never changes
// `online`. Blocks for up to the three time-outs; never on the main thread.
[[nodiscard]] bool probe_reachability(AppHandle& app, const ProbePlan& plan,
                                      const HttpClient& client, const Clock& clock = real_clock(),
                                      NetworkState& network = network_state());

}  // namespace quillan
