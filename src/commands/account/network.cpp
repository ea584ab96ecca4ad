#include "commands/account/network.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/network_state.hpp"
#include "base/panic.hpp"
#include "base/service_settings.hpp"
#include "commands/account/gemini_key.hpp"
#include "commands/takes/pending.hpp"
#include "domain/auth/id_token.hpp"
#include "domain/notices/notifications.hpp"

namespace quillan {

namespace {

// One back-online pass at a time for the whole process: the watcher, a window's recheck and the
// next recheck all ask for one when the service comes back, and a second pass would only wait
// behind the first one's retries.
std::atomic<bool> pass_running{false};

// Ends the pass's claim when it goes out of scope, also when a queued pass is dropped unrun.
struct PassClaim {
    PassClaim() = default;
    PassClaim(const PassClaim&) = delete;
    PassClaim& operator=(const PassClaim&) = delete;
    ~PassClaim() { pass_running.store(false); }
};

ProbePlan plan_for(AppHandle& app, const NetworkServices& services) {
    const TranscriptionRoute route = probe_route(app);
    return ProbePlan{
        .service_url =
            services.service_url ? services.service_url(route) : service_probe_url(route),
        .connectivity_urls = services.connectivity_urls,
        .service_timeout = services.service_timeout,
        .connectivity_timeout = services.connectivity_timeout,
    };
}

void set_offline_notice(const Clock& clock, NetworkState& network) {
    // A writer that finds the lock poisoned leaves the value as it is.
    if (auto notice = lock_mutex(network.offline_notice_at))
        **notice = clock.steady_now();
}

void clear_offline_notice(NetworkState& network) {
    if (auto notice = lock_mutex(network.offline_notice_at))
        (*notice)->reset();
}

// The watcher's pacing, kept with the application: which scheduled cycle counts and when it falls
// due, so that a recording held between two probes can bring the next one forward. A cycle
// scheduled earlier and then replaced finds its generation outdated and does nothing.
struct NetworkWatchTimer {
    std::mutex lock;
    std::uint64_t generation = 0;
    std::optional<Clock::SteadyTime> due;  // none while a cycle runs
    bool forward = false;                  // asked for while a cycle ran
    const Clock* clock = &real_clock();    // the clock of the last cycle's services
    std::function<void(std::uint64_t generation, std::chrono::milliseconds delay)> schedule;
};

// The caller holds the timer's lock.
void arm_cycle(NetworkWatchTimer& timer, std::chrono::milliseconds delay) {
    timer.generation += 1;
    timer.due = timer.clock->steady_now() + delay;
    timer.schedule(timer.generation, delay);
}

void post_sign_in_notice(AppHandle& app, std::string body) {
    post_notification(
        app, notice_with_action(new_notice(PREFLIGHT_SIGN_IN_TITLE, std::move(body)), "sign-in"));
}

}  // namespace

NetworkServices NetworkServices::real() {
    NetworkServices services;
    services.client = &shared_http_client();
    services.service_url = service_probe_url;
    services.connectivity_urls = connectivity_probe_urls();
    services.clients = TranscriptionClients::real();
    return services;
}

std::string service_probe_url(TranscriptionRoute route) {
    switch (route) {
        case TranscriptionRoute::GeminiDirect:
            return gemini_base_url() + "/";
        case TranscriptionRoute::OpenRouterDirect:
            return openrouter_base_url() + "/models";
        case TranscriptionRoute::Relay:
            break;
    }
    return relay_base_url() + "/healthz";
}

TranscriptionRoute probe_route(AppHandle& app) {
    if (AppState* state = try_app_state(app.states()))
        return current_provider_mode(*state);
    return has_openrouter_shared_key() ? TranscriptionRoute::OpenRouterDirect
                                       : TranscriptionRoute::Relay;
}

bool probe_service(AppHandle& app, const NetworkServices& services) {
    return probe_reachability(app, plan_for(app, services), *services.client, *services.clock);
}

bool fresh_reachability(AppHandle& app, const NetworkServices& services) {
    NetworkState& network = network_state();
    const auto since = whole_seconds_since(network.last_probe_at, *services.clock);
    if (since && *since <= FRESH_REACHABILITY_SECS)
        return network.online.load();
    return probe_service(app, services);
}

bool run_back_online_pass(AppHandle& app, const TranscriptionClients& clients, RetryLane lane) {
    if (pass_running.exchange(true))
        return false;
    const PassClaim claim;
    retry_deferred_recordings(app, clients, lane);
    return true;
}

bool start_back_online_pass(AppHandle& app, const TranscriptionClients& clients) {
    if (pass_running.exchange(true))
        return false;
    auto claim = std::make_shared<PassClaim>();
    AppHandle* handle = &app;
    app.runtime().spawn([handle, clients, claim = std::move(claim)]() mutable {
        retry_deferred_recordings(*handle, clients);
        // Released here, before the task counts as ended, not whenever the runtime drops it.
        claim.reset();
    });
    return true;
}

bool back_online_pass_running() {
    return pass_running.load();
}

Json recheck_network(AppHandle& app, const NetworkServices& services) {
    const bool reachable = probe_service(app, services);
    (void)set_online(app, reachable);
    const std::uint64_t waiting = count_waiting_recordings(app);
    if (reachable && waiting > 0)
        (void)start_back_online_pass(app, services.clients);
    Json answer = Json::object();
    answer["internet"] = network_state().internet.load();
    answer["online"] = reachable;
    answer["waiting"] = waiting;
    return answer;
}

Json network_status_json(const NetworkState& network) {
    Json status = Json::object();
    status["internet"] = network.internet.load();
    status["online"] = network.online.load();
    return status;
}

void preflight_session_check(AppHandle& app, AppState& state,
                             const std::function<Result<std::string>(AppState&)>& id_token) {
    {
        auto session = lock_mutex(state.session);
        if (!session || !(*session)->has_value()) {
            post_sign_in_notice(app, std::string(PREFLIGHT_SIGNED_OUT_BODY));
            return;
        }
    }
    const auto token = id_token(state);
    if (token)
        return;
    const AppError& error = token.error();
    if (is_session_expired_error(error)) {
        post_sign_in_notice(
            app, fmt::format("{} This recording will be saved either way.", error.display()));
        return;
    }
    log_fmt("[auth] pre-recording session check inconclusive: {}", error_chain_redacted(error));
}

void preflight_recording(AppHandle& app, const NetworkServices& services) {
    NetworkState& network = network_state();
    const bool reachable = fresh_reachability(app, services);
    (void)set_online(app, reachable);
    if (!reachable) {
        const std::string_view body =
            network.internet.load() ? PREFLIGHT_SERVICE_DOWN_BODY : PREFLIGHT_NO_INTERNET_BODY;
        post_notification(app, new_notification(PREFLIGHT_TITLE, body));
        set_offline_notice(*services.clock, network);
        return;
    }
    clear_offline_notice(network);
    AppState* state = try_app_state(app.states());
    if (state == nullptr || current_provider_mode(*state) == TranscriptionRoute::GeminiDirect)
        return;
    const auto refresh = services.clients.id_token
                             ? services.clients.id_token
                             : std::function<Result<std::string>(AppState&)>(
                                   [](AppState& held) { return refresh_id_token(held); });
    preflight_session_check(app, *state, refresh);
}

std::chrono::milliseconds network_watch_cycle(AppHandle& app, const NetworkServices& services) {
    const bool waiting = count_waiting_recordings(app) > 0;
    const bool waiting_slowly = !waiting && count_waiting_recordings(app, RetryLane::Slow) > 0;
    const bool reachable = probe_service(app, services);
    const std::uint8_t change = set_online(app, reachable);
    if (!reachable)
        return NETWORK_WATCH_OFFLINE_INTERVAL;
    if (waiting_slowly)
        (void)run_back_online_pass(app, services.clients, RetryLane::Slow);
    if (!waiting)
        return NETWORK_WATCH_IDLE_INTERVAL;
    if (change == NOW_REACHABLE)
        log_message("[net] back online — retrying deferred recordings");
    // A pass a window's recheck started is already doing this cycle's work.
    (void)run_back_online_pass(app, services.clients);
    return NETWORK_WATCH_OFFLINE_INTERVAL;
}

void start_network_monitor_task(AppHandle& app, WatchSchedule schedule,
                                std::function<NetworkServices()> services) {
    if (!schedule) {
        AppHandle* handle = &app;
        schedule = [handle](std::chrono::milliseconds delay, std::function<void()> work) {
            handle->runtime().spawn_after(delay, std::move(work));
        };
    }
    if (!services)
        services = [] { return NetworkServices::real(); };
    app.states().emplace<NetworkWatchTimer>();
    NetworkWatchTimer* timer = app.states().try_get<NetworkWatchTimer>();
    // Each cycle arms the next one once it has ended; the loop lives as long as a scheduled
    // cycle keeps it.
    auto cycle = std::make_shared<std::function<void(std::uint64_t)>>();
    *cycle = [&app, timer, services](std::uint64_t generation) {
        {
            const std::lock_guard guard(timer->lock);
            if (generation != timer->generation)
                return;  // brought forward meanwhile: the earlier cycle ran instead of this one
            timer->due.reset();
        }
        // A panic inside one cycle is reported and the watcher goes on: it never ends early.
        std::chrono::milliseconds pause = NETWORK_WATCH_OFFLINE_INTERVAL;
        const Clock* clock = nullptr;
        (void)catch_panic([&] {
            const NetworkServices built = services();
            clock = built.clock;
            pause = network_watch_cycle(app, built);
        });
        const std::lock_guard guard(timer->lock);
        if (clock != nullptr)
            timer->clock = clock;
        if (std::exchange(timer->forward, false))
            pause = std::min(pause, NETWORK_WATCH_OFFLINE_INTERVAL);
        arm_cycle(*timer, pause);
    };
    const std::lock_guard guard(timer->lock);
    timer->schedule = [schedule, weak = std::weak_ptr<std::function<void(std::uint64_t)>>(cycle)](
                          std::uint64_t generation, std::chrono::milliseconds delay) {
        if (auto next = weak.lock())
            schedule(delay, [next, generation] { (*next)(generation); });
    };
    // Until the first scheduled cycle holds it, the loop is kept here.
    schedule(NETWORK_WATCH_FIRST_DELAY,
             [cycle, generation = timer->generation + 1] { (*cycle)(generation); });
    timer->generation += 1;
    timer->due = timer->clock->steady_now() + NETWORK_WATCH_FIRST_DELAY;
}

void bring_network_probe_forward(AppHandle& app) {
    NetworkWatchTimer* timer = app.states().try_get<NetworkWatchTimer>();
    if (timer == nullptr)
        return;
    const std::lock_guard guard(timer->lock);
    if (!timer->schedule)
        return;
    if (!timer->due) {
        timer->forward = true;
        return;
    }
    if (*timer->due - timer->clock->steady_now() <= NETWORK_WATCH_OFFLINE_INTERVAL)
        return;
    log_message("[net] a recording is held: the next check comes sooner");
    arm_cycle(*timer, NETWORK_WATCH_OFFLINE_INTERVAL);
}

void add_network_commands(CommandTable& table) {
    table.add({
        .name = "network_status",
        .mode = CommandMode::Now,
        .body = [](const ArgReader& /*args*/, CommandContext& /*context*/) -> Result<Json> {
            return network_status_json();
        },
    });
    table.add({
        .name = "preflight_recording",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& /*args*/, CommandContext& context) -> Result<Json> {
            preflight_recording(context.app, NetworkServices::real());
            return Json(nullptr);
        },
    });
    table.add({
        .name = "recheck_network",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& /*args*/, CommandContext& context) -> Result<Json> {
            return recheck_network(context.app, NetworkServices::real());
        },
    });
}

}  // namespace quillan
