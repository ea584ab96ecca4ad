// The network as the rest of the program sees it: the probe of the current route's service, the
// pages' two network commands, the pre-recording check that warns while the user speaks, and
// the watcher that keeps the network state current and finishes held recordings once the
// service answers again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/app_handle.hpp"
#include "base/clock.hpp"
#include "base/http_client.hpp"
#include "base/network_probe.hpp"
#include "commands/dispatch.hpp"
#include "commands/takes/pending.hpp"
#include "domain/transcription/transcribe_ladder.hpp"
#include "domain/transcription/transcribe_route.hpp"
#include "records/state.hpp"

namespace quillan {

// A stored answer at most this many whole seconds old is used without a new probe.
inline constexpr std::int64_t FRESH_REACHABILITY_SECS = 19;

inline constexpr std::chrono::milliseconds NETWORK_WATCH_FIRST_DELAY{10'000};
inline constexpr std::chrono::milliseconds NETWORK_WATCH_OFFLINE_INTERVAL{15'000};
inline constexpr std::chrono::milliseconds NETWORK_WATCH_IDLE_INTERVAL{120'000};

inline constexpr std::string_view PREFLIGHT_TITLE = "Quillan Deruz";
inline constexpr std::string_view PREFLIGHT_SERVICE_DOWN_BODY =
    "Quillan's transcription service isn't responding right now. Your recording will be saved "
    "and processed automatically once it's reachable.";
inline constexpr std::string_view PREFLIGHT_NO_INTERNET_BODY =
    "No internet connection. Your recording will be saved and processed once you're back "
    "online.";
inline constexpr std::string_view PREFLIGHT_SIGN_IN_TITLE = "Quillan Deruz — sign in again";
inline constexpr std::string_view PREFLIGHT_SIGNED_OUT_BODY =
    "You are not signed in. Open Quillan and sign in — this recording will be saved either way.";

// What the network code talks to. `real()`: the shared client, the real clock, the
// connectivity addresses of now, the real transcription clients and, for the service address,
// the route of the moment.
struct NetworkServices {
    const HttpClient* client = nullptr;  // never null once built
    const Clock* clock = &real_clock();
    // The address the service probe asks for `route`.
    std::function<std::string(TranscriptionRoute route)> service_url;
    std::vector<std::string> connectivity_urls;
    std::chrono::milliseconds service_timeout = SERVICE_PROBE_TIMEOUT;
    std::chrono::milliseconds connectivity_timeout = CONNECTIVITY_PROBE_TIMEOUT;
    // The back-online pass's clients; their `id_token` is also the pre-recording check's
    // refresh.
    TranscriptionClients clients;

    [[nodiscard]] static NetworkServices real();
};

// The address the service probe asks: the Gemini API root ("{base}/"), OpenRouter's
// "{base}/models", or the relay's "{base}/healthz", from the addresses of now.
[[nodiscard]] std::string service_probe_url(TranscriptionRoute route);

// The route a probe targets: the current settings' route with the application state
// registered; without it, openrouter-direct when a shared key is configured, else relay.
[[nodiscard]] TranscriptionRoute probe_route(AppHandle& app);

// `probe_reachability` of the route's service and the connectivity addresses.
[[nodiscard]] bool probe_service(AppHandle& app, const NetworkServices& services);

// The stored `online` flag when the last probe ended at most FRESH_REACHABILITY_SECS whole
// seconds ago, else the answer of a new probe (also when its lock is poisoned).
[[nodiscard]] bool fresh_reachability(AppHandle& app, const NetworkServices& services);

// Runs the back-online pass (`retry_deferred_recordings`) of `lane` on this thread unless one is
// running already, anywhere in the process; returns whether this call ran it.
bool run_back_online_pass(AppHandle& app, const TranscriptionClients& clients,
                          RetryLane lane = RetryLane::Quick);

// The same as a task of the runtime; returns whether a pass was started (false while one
// runs). The task holds its own copy of the clients.
bool start_back_online_pass(AppHandle& app, const TranscriptionClients& clients);

// Whether a back-online pass is running now.
[[nodiscard]] bool back_online_pass_running();

// Probes now, stores the answer, starts the back-online pass in the background when the
// service answered and held recordings wait, and answers {internet, online, waiting} (keys in
// that order) without waiting for the pass. Never fails.
[[nodiscard]] Json recheck_network(AppHandle& app, const NetworkServices& services);

// {internet, online} from the stored flags; no request.
[[nodiscard]] Json network_status_json(const NetworkState& network = network_state());

// The session half of the pre-recording check: at most one notification. Nobody signed in (or
// the session lock poisoned): "sign in again" with the action "sign-in". Otherwise the token is
// made fresh through `id_token`; a session that only a new sign-in can mend gets "{error} This
// recording will be saved either way." with the action "sign-in"; any other failure is only
// logged ("[auth] pre-recording session check inconclusive: {}").
void preflight_session_check(AppHandle& app, AppState& state,
                             const std::function<Result<std::string>(AppState&)>& id_token);

// The pre-recording check of a microphone take: the network verdict (`fresh_reachability`,
// stored with `set_online`); unreachable: one notification worded by the internet flag, the
// offline-notice time set, and nothing more. Reachable: the offline-notice time cleared and, on
// every route but gemini-direct, `preflight_session_check`. Tells the user only through
// notifications; never fails.
void preflight_recording(AppHandle& app, const NetworkServices& services);

// One cycle of the watcher: counts the recordings waiting (before the probe), probes, stores
// the answer, and when the service answered and recordings wait runs the back-online pass to
// its end (after "[net] back online — retrying deferred recordings" when the service has just
// come back), then pauses the offline pause. With none waiting but some whose quick tries are
// used up, it runs their pass instead and pauses the long pause, which paces them. Answers the
// pause before the next cycle.
[[nodiscard]] std::chrono::milliseconds network_watch_cycle(AppHandle& app,
                                                            const NetworkServices& services);

// How the watcher is paced: runs `work` once `delay` has passed. The runtime's timers in the
// program; tests run the cycles by hand.
using WatchSchedule =
    std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

// Starts the watcher: its first cycle NETWORK_WATCH_FIRST_DELAY from now, each later one the
// cycle's pause after the previous cycle ended, for as long as the process runs. `schedule`
// empty: the app's runtime; `services` empty: `NetworkServices::real()` at every cycle.
void start_network_monitor_task(AppHandle& app, WatchSchedule schedule = {},
                                std::function<NetworkServices()> services = {});

// A recording was just held for the back-online pass: the watcher's next cycle comes at most
// NETWORK_WATCH_OFFLINE_INTERVAL from now (the one armed later is dropped), or, when a cycle
// runs now, the pause after it is at most that. Nothing without a watcher.
void bring_network_probe_forward(AppHandle& app);

// network_status (Now), recheck_network (Task), preflight_recording (Task).
void add_network_commands(CommandTable& table);

}  // namespace quillan
