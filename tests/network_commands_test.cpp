// The network commands and the watcher over loopback services and an injected clock: the
// service flag's transitions and their "network-status" events, the freshness rule of the
// stored answer, the recheck's answer and the back-online pass it starts (once, never while one
// runs), the pre-recording check's notice for each cause, and the watcher's schedule.
#include "commands/account/network.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "commands/dispatch.hpp"
#include "support/call_command.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/held_recordings.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeService;
using test::ScriptedRelay;

// Each session id pairs with the take id of the same rank through hold(). The ids differ so that
// entry(), relay.asked() and the notes can tell several held recordings apart within one test.
constexpr std::string_view FIRST = "1a2b3c4d-0000-4000-8000-000000000001";
constexpr std::string_view SECOND = "1a2b3c4d-0000-4000-8000-000000000002";
constexpr std::string_view THIRD = "1a2b3c4d-0000-4000-8000-000000000003";
constexpr std::string_view FIRST_TAKE = "9f000000-0000-4000-8000-000000000001";
constexpr std::string_view SECOND_TAKE = "9f000000-0000-4000-8000-000000000002";
constexpr std::string_view THIRD_TAKE = "9f000000-0000-4000-8000-000000000003";

// Fixture in which both probes succeed by default: the service answers 200 and the connectivity
// check 204. A test moves a url to a refusing port to stage an outage, and the clock moves when
// the test advances it, so freshness and pauses are exact.
class NetworkCommands : public test::HeldRecordings {
  protected:
    // The log path is reset before it is set, so that each test logs into its own directory and
    // log_count() does not see lines from an earlier test.
    NetworkCommands() {
        testing::reset_log_path();
        (void)set_log_path(dir / "quillan.log");
        service.set_responder([](const auto&) { return FakeAnswer{.status = 200}; });
        connectivity.set_responder([](const auto&) { return FakeAnswer{.status = 204}; });
        service_url = service.base_url() + "/healthz";
    }
    // Background passes work on the app, the relay and callbacks that capture this fixture, so
    // they must end here, before the members are destroyed. The log path is released last, once
    // nothing is left running that logs.
    ~NetworkCommands() override {
        app.runtime().wait_idle();
        testing::reset_log_path();
    }

    // Builds a new bundle on each call. The client and clock are raw pointers into the fixture, so
    // the bundle must not outlive it.
    NetworkServices services() {
        NetworkServices services;
        services.client = client.get();
        services.clock = &clock;
        // The url is read when the probe asks for it, so service_down() and service_up() also
        // affect bundles that already exist. Each question is recorded, which makes the size of
        // routes_asked a count of service probes.
        services.service_url = [this](TranscriptionRoute route) {
            routes_asked.push_back(route);
            return service_url;
        };
        // This url is copied when the bundle is built, unlike the service url, so internet_down()
        // has to come before the services() call it should affect.
        services.connectivity_urls = {connectivity_url};
        services.service_timeout = 500ms;
        services.connectivity_timeout = 500ms;
        services.clients = relay.clients();
        // Replaces the id_token callback that came with the relay's clients, so it must follow the
        // assignment above or it would be overwritten. It counts the session checks and fails with
        // refresh_error when a test has set one.
        services.clients.id_token = [this](AppState&) -> Result<std::string> {
            ++refreshes;
            if (refresh_error)
                return fail(*refresh_error);
            return std::string("tok");
        };
        return services;
    }

    // Takes effect at the next probe, while the stored online flag keeps its value until then.
    // Tests use this gap to tell a fresh answer from a remembered one.
    void service_down() { service_url = refused.base_url() + "/healthz"; }
    void service_up() { service_url = service.base_url() + "/healthz"; }
    void internet_down() { connectivity_url = refused_connectivity.base_url() + "/generate_204"; }

    // Reads the whole file again on each call, so lines written since the last look are included.
    // A missing log gives an empty string, hence a count of 0.
    std::string log_text() const {
        std::ifstream file(dir / "quillan.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // Counts occurrences of a substring rather than whole lines. A prefix such as "[net] "
    // therefore matches each line carrying it, and "[net] now offline" matches whatever reason
    // follows.
    std::size_t log_count(std::string_view line) const {
        const std::string text = log_text();
        std::size_t count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++count;
        return count;
    }

    // The take is laid out on disk before the session is marked as held. The marker is the key by
    // which the relay script answers this take and counts its requests, so takes held in one test
    // need different markers.
    void hold(std::string_view session_id, std::string_view take, char marker,
              std::string_view kind, std::optional<Fault> fault) {
        lay_out(session_id, take, {{.marker = marker}});
        hold_pending_recording(app, session_id, kind, "held", fault, false);
    }

    void sign_in() {
        *state->session.lock_unchecked() = AuthSession{
            .email = "ada@quillan-deruz.com", .id_token = "id", .refresh_token = "refresh"};
    }

    // The model name decides the transcription route, and with it both the url that is probed and
    // whether the pre-recording check looks at the session.
    void select_model(std::string model) { state->settings.lock_unchecked()->model_name = model; }

    FakeService service;
    FakeService connectivity;
    test::RefusingPort refused;
    test::RefusingPort refused_connectivity;
    std::string service_url;
    // The initializer calls connectivity, so that member must stay declared above this one:
    // members are initialised in declaration order.
    std::string connectivity_url = connectivity.base_url() + "/generate_204";
    std::vector<TranscriptionRoute> routes_asked;
    std::shared_ptr<HttpClient> client = test::make_test_client();
    test::FakeClock clock;
    int refreshes = 0;
    // While empty, the id_token callback succeeds with "tok". A value makes each refresh fail with
    // that error.
    std::optional<AppError> refresh_error;
};

// --- the service flag ---

TEST_F(NetworkCommands, SetOnlineAnnouncesEachChangeOnceAndNothingElse) {
    // An offline notice is planted up front, so the test can see which calls leave it in place and
    // which clear it.
    NetworkState& network = network_state();
    *network.offline_notice_at.lock_unchecked() = clock.steady_now();

    // The flag starts out true, so announcing true again is no transition.
    EXPECT_EQ(set_online(app, true), ONLINE_UNCHANGED);
    EXPECT_TRUE(app.events_named("network-status").empty());
    // An unchanged flag leaves even the offline notice alone.
    EXPECT_TRUE(network.offline_notice_at.lock_unchecked()->has_value());

    EXPECT_EQ(set_online(app, false), NOW_UNREACHABLE);
    EXPECT_EQ(set_online(app, false), ONLINE_UNCHANGED);
    // Changed behind set_online's back to show that the event reports the internet flag as it
    // stands, without deriving it from the service flag. That is why the second payload pairs
    // internet false with online true.
    network.internet.store(false);
    EXPECT_EQ(set_online(app, true), NOW_REACHABLE);
    EXPECT_FALSE(network.offline_notice_at.lock_unchecked()->has_value());

    // Four calls, two transitions: true to true and false to false send nothing, while true to
    // false and false to true send one event each.
    const auto events = app.events_named("network-status");
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].payload.dump(), R"({"internet":true,"online":false})");
    EXPECT_EQ(events[1].payload.dump(), R"({"internet":false,"online":true})");
    EXPECT_EQ(log_count("[net] now offline (service unreachable, internet up)"), 1U);
    EXPECT_EQ(log_count("[net] now online"), 1U);
}

TEST_F(NetworkCommands, TheProbeTargetsTheRouteOfTheSelectedModel) {
    const std::vector<std::pair<std::string, TranscriptionRoute>> cases = {
        {"gemini-3.5-flash", TranscriptionRoute::GeminiDirect},
        {"whisper-1", TranscriptionRoute::Relay},
    };
    for (const auto& [model, route] : cases) {
        select_model(model);
        // Cleared for each model so that the comparison below also proves the probe asked for its
        // url exactly once.
        routes_asked.clear();
        EXPECT_TRUE(probe_service(app, services()));
        EXPECT_EQ(routes_asked, std::vector<TranscriptionRoute>{route}) << model;
    }
    // The variables are set for this scope and read by service_probe_url itself. The Gemini base
    // is probed as given, the relay gets /healthz and OpenRouter gets /models after its base, so
    // .../api/v1 becomes .../api/v1/models.
    test::ScopedEnv gemini("QUILLAN_GEMINI_URL", "http://127.0.0.1:7001/");
    test::ScopedEnv relay_url("QUILLAN_PROXY_URL", "http://127.0.0.1:7002");
    test::ScopedEnv openrouter("QUILLAN_OPENROUTER_URL", "http://127.0.0.1:7003/api/v1");
    EXPECT_EQ(service_probe_url(TranscriptionRoute::GeminiDirect), "http://127.0.0.1:7001/");
    EXPECT_EQ(service_probe_url(TranscriptionRoute::Relay), "http://127.0.0.1:7002/healthz");
    EXPECT_EQ(service_probe_url(TranscriptionRoute::OpenRouterDirect),
              "http://127.0.0.1:7003/api/v1/models");
}

TEST_F(NetworkCommands, StoredAnswerServesNineteenSecondsAndTheTwentiethProbesAgain) {
    EXPECT_TRUE(fresh_reachability(app, services()));  // never probed: probes
    ASSERT_EQ(service.requests().size(), 1U);
    // The service still answers 200, so forcing the stored flag to false makes the two sources
    // differ: false means the stored answer was used, true means a new probe ran.
    network_state().online.store(false);

    clock.advance(19s);
    EXPECT_FALSE(fresh_reachability(app, services()));  // the stored flag, no request
    EXPECT_EQ(service.requests().size(), 1U);

    // The answer is now 19 + 1 = 20 s old and counts as stale, so the limit itself is already
    // outside the fresh window.
    clock.advance(1s);
    EXPECT_TRUE(fresh_reachability(app, services()));
    EXPECT_EQ(service.requests().size(), 2U);
}

// --- recheck_network and the back-online pass ---

TEST_F(NetworkCommands, RecheckWhileUnreachableCountsTheWaitingAndRetriesNothing) {
    hold(FIRST, FIRST_TAKE, 'A', PENDING_NETWORK, Fault::NetworkOffline);
    hold(SECOND, SECOND_TAKE, 'B', PENDING_NETWORK, Fault::NetworkOffline);
    hold(THIRD, THIRD_TAKE, 'C', PENDING_NETWORK, Fault::NetworkOffline);
    service_down();

    // Only the service is down and the connectivity url still answers, hence internet true beside
    // online false. The three held takes are counted in waiting.
    const Json answer = recheck_network(app, services());
    EXPECT_EQ(answer.dump(), R"({"internet":true,"online":false,"waiting":3})");
    // Waiting first gives a wrongly started pass time to reach the relay, so the zero below is a
    // real result and not just an early look.
    app.runtime().wait_idle();
    EXPECT_EQ(relay.asked('A') + relay.asked('B') + relay.asked('C'), 0U);
    EXPECT_FALSE(network_state().online.load());
}

TEST_F(NetworkCommands, RecheckWhileReachableWithNothingWaitingStartsNothing) {
    const Json answer = recheck_network(app, services());
    EXPECT_EQ(answer.dump(), R"({"internet":true,"online":true,"waiting":0})");
    EXPECT_FALSE(back_online_pass_running());
}

TEST_F(NetworkCommands, RecheckAnswersAtOnceAndThePassItStartsFinishesTheHeldTake) {
    // A take held for an upstream error counts as waiting too, not just one held because the
    // network was away.
    hold(FIRST, FIRST_TAKE, 'A', PENDING_ERROR, Fault::UpstreamUnavailable);
    relay.answer('A', ScriptedRelay::says("Back in business."));
    // The gate is closed before the recheck so that the retry gets stuck at the relay. If
    // recheck_network waited for its pass, it could not return here.
    relay.close_gate();

    const Json answer = recheck_network(app, services());
    EXPECT_EQ(answer.at("waiting"), 1);
    ASSERT_TRUE(relay.wait_for_held_request());  // the answer came before the retry ended
    relay.open_gate();
    app.runtime().wait_idle();
    ASSERT_EQ(notes().size(), 1U);
    EXPECT_EQ(notes()[0].transcription, "Back in business.");
    EXPECT_FALSE(entry(FIRST).has_value());
}

TEST_F(NetworkCommands, NoSecondPassStartsWhileOneRuns) {
    hold(FIRST, FIRST_TAKE, 'A', PENDING_NETWORK, Fault::NetworkOffline);
    relay.answer('A', ScriptedRelay::says("Once."));
    relay.close_gate();

    ASSERT_TRUE(start_back_online_pass(app, relay.clients()));
    // Once the request is parked, the pass is known to be running with the take in hand. A take in
    // flight is no longer counted as waiting, which is why the recheck below answers 0.
    ASSERT_TRUE(relay.wait_for_held_request());
    EXPECT_TRUE(back_online_pass_running());
    // Both entry points, the one that starts a pass in the background and the one that runs it in
    // place, refuse with false while a pass is active.
    EXPECT_FALSE(start_back_online_pass(app, relay.clients()));
    EXPECT_FALSE(run_back_online_pass(app, relay.clients()));
    // A recheck meanwhile answers, but starts no pass of its own.
    EXPECT_EQ(recheck_network(app, services()).at("waiting"), 0);

    relay.open_gate();
    app.runtime().wait_idle();
    EXPECT_FALSE(back_online_pass_running());
    // One request in total shows that the refused starts and the recheck did not retry the take a
    // second time.
    EXPECT_EQ(relay.asked('A'), 1U);
    EXPECT_EQ(entry(FIRST), std::nullopt);
    // Once it ended, the next one may start.
    EXPECT_TRUE(run_back_online_pass(app, relay.clients()));
}

TEST_F(NetworkCommands, NetworkStatusReadsTheFlagsOnly) {
    // Both flags are set against what a probe would find, since both services are up. A reply of
    // false for each shows that the command did not go and check.
    network_state().online.store(false);
    network_state().internet.store(false);
    CommandTable table;
    add_network_commands(table);
    const CommandReply reply = test::call_command(table, app, "network_status", Json::object());
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, R"({"internet":false,"online":false})");
    EXPECT_TRUE(service.requests().empty());
}

// --- the pre-recording check ---

TEST_F(NetworkCommands, NoInternetIsToldOnceAndTheNextTakeUsesTheStoredVerdict) {
    // Both outages are staged before services() is called, because the connectivity url is copied
    // into the bundle.
    service_down();
    internet_down();
    preflight_recording(app, services());
    EXPECT_FALSE(network_state().online.load());
    EXPECT_TRUE(network_state().offline_notice_at.lock_unchecked()->has_value());

    clock.advance(10s);
    preflight_recording(app, services());  // within 20 s: no probe, the same notice suppressed
    const auto shown = shown_so_far();
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0].title, "Quillan Deruz");
    EXPECT_EQ(shown[0].body,
              "No internet connection. Your recording will be saved and processed once you're "
              "back online.");
    EXPECT_FALSE(shown[0].action_id.has_value());
    EXPECT_EQ(refreshes, 0);  // no session check while unreachable
    // One line for two preflights: the second take relied on the stored verdict instead of probing
    // again.
    EXPECT_EQ(log_count("[net] " + refused.base_url() + "/healthz unreachable"), 1U);
}

TEST_F(NetworkCommands, EachCauseGetsItsOwnNotice) {
    // One row holds the state to set up and the outcome to expect. The refreshes field pins down
    // whether the session was checked at all, which a missing notice alone would not show.
    struct Case {
        const char* name;
        std::string model;
        bool service_up;
        bool signed_in;
        std::optional<AppError> refresh_error;
        std::optional<std::string> title;  // none: no notice
        std::string body;
        std::optional<std::string> action;
        int refreshes;
    };
    // A service outage takes precedence over the session, so its row expects 0 refreshes even
    // though it is signed in. Signed out matters on the relay route but not on the Gemini route.
    // An inconclusive refresh is logged without telling the user, while a refused one asks for a
    // new sign-in.
    const std::vector<Case> cases = {
        {"internet up, relay down", "whisper-1", false, true, std::nullopt, "Quillan Deruz",
         "Quillan's transcription service isn't responding right now. Your recording will be "
         "saved and processed automatically once it's reachable.",
         std::nullopt, 0},
        {"gemini route signed out", "gemini-3.5-flash", true, false, std::nullopt, std::nullopt, "",
         std::nullopt, 0},
        {"relay route signed out", "whisper-1", true, false, std::nullopt,
         "Quillan Deruz — sign in again",
         "You are not signed in. Open Quillan and sign in — this recording will be saved either "
         "way.",
         "sign-in", 0},
        {"relay route, refresh refused", "whisper-1", true, true, AppError::reauth_required(),
         "Quillan Deruz — sign in again",
         "Your session has expired — please sign in again. This recording will be saved either "
         "way.",
         "sign-in", 1},
        {"relay route, relay refuses the session", "whisper-1", true, true,
         AppError::session_rejected("account disabled"), "Quillan Deruz — sign in again",
         "Your session has expired — please sign in again. Because: account disabled This "
         "recording will be saved either way.",
         "sign-in", 1},
        {"relay route, fresh token", "whisper-1", true, true, std::nullopt, std::nullopt, "",
         std::nullopt, 1},
        {"relay route, refresh inconclusive", "whisper-1", true, true,
         AppError::oauth("relay said 502"), std::nullopt, "", std::nullopt, 1},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Notices pile up across rows, so each row compares against the count before it ran.
        const std::size_t before = shown_so_far().size();
        select_model(row.model);
        row.service_up ? service_up() : service_down();
        if (row.signed_in)
            sign_in();
        else
            state->session.lock_unchecked()->reset();
        // Both the error and the counter are set afresh, or the previous row's refusal and
        // refreshes would leak into this one.
        refresh_error = row.refresh_error;
        refreshes = 0;
        // 30 s is past the 20 s limit, so a row cannot inherit the reachability verdict of the row
        // before it.
        clock.advance(30s);  // every take probes afresh

        preflight_recording(app, services());
        const auto shown = shown_so_far();
        EXPECT_EQ(refreshes, row.refreshes);
        if (!row.title) {
            EXPECT_EQ(shown.size(), before);
            continue;
        }
        ASSERT_EQ(shown.size(), before + 1);
        EXPECT_EQ(shown.back().title, *row.title);
        EXPECT_EQ(shown.back().body, row.body);
        EXPECT_EQ(shown.back().action_id, row.action);
    }
    // Just the oauth row logs this. The two refusals are conclusive and end in a notice instead.
    EXPECT_EQ(log_count("[auth] pre-recording session check inconclusive: "), 1U);
}

TEST_F(NetworkCommands, ReachableServiceClearsTheOfflineNoticeEvenWhenAlreadyOnline) {
    // The Gemini route keeps the session check out of the test, so a sign-in notice cannot
    // interfere.
    select_model("gemini-3.5-flash");
    *network_state().offline_notice_at.lock_unchecked() = clock.steady_now();
    ASSERT_TRUE(network_state().online.load());
    // The flag is already true, so no transition happens and set_online alone would leave the
    // notice in place. The check has to clear it itself, and the empty event list confirms that no
    // change was announced.
    preflight_recording(app, services());
    EXPECT_FALSE(network_state().offline_notice_at.lock_unchecked()->has_value());
    EXPECT_TRUE(app.events_named("network-status").empty());
}

// --- the watcher ---

class Watcher : public NetworkCommands {
  protected:
    // A captured request for later work. Nothing runs by itself: the test decides when, or
    // whether, a cycle happens.
    struct Scheduled {
        std::chrono::milliseconds delay;
        std::function<void()> work;
    };

    // Hands the monitor a scheduler that merely records, and a factory for the services instead of
    // one fixed bundle, so a later cycle can be given freshly built ones.
    void start() {
        start_network_monitor_task(
            app,
            [this](std::chrono::milliseconds delay, std::function<void()> work) {
                scheduled.push_back({delay, std::move(work)});
            },
            [this] { return services(); });
    }

    // Runs the one scheduled cycle and answers the pause it asked for next.
    std::chrono::milliseconds run_cycle() {
        // EXPECT is used because ASSERT needs a function that returns void. A cycle must leave
        // exactly one successor, which this check and the one after the work enforce.
        EXPECT_EQ(scheduled.size(), 1U);
        // The entry is moved out and the list cleared before the work runs, because the work
        // appends the next cycle to the same vector.
        Scheduled next = std::move(scheduled.back());
        scheduled.clear();
        // The clock moves by the requested pause, so stored answers age as they would if the pause
        // had really passed.
        clock.advance(next.delay);
        next.work();
        EXPECT_EQ(scheduled.size(), 1U);
        return scheduled.empty() ? 0ms : scheduled.back().delay;
    }

    std::vector<Scheduled> scheduled;
};

TEST_F(Watcher, FirstCycleAfterTenSecondsRunsThePassQuietlyThenPausesFifteen) {
    hold(FIRST, FIRST_TAKE, 'A', PENDING_ERROR, Fault::UpstreamUnavailable);
    relay.answer('A', ScriptedRelay::says("Held take."));
    start();
    ASSERT_EQ(scheduled.size(), 1U);
    EXPECT_EQ(scheduled[0].delay, NETWORK_WATCH_FIRST_DELAY);

    // The cycle that retried something asks for the short pause even though its pass emptied the
    // queue. The following one finds nothing waiting and takes the long pause.
    EXPECT_EQ(run_cycle(), NETWORK_WATCH_OFFLINE_INTERVAL);
    ASSERT_EQ(notes().size(), 1U);  // the pass ran to its end inside the cycle
    // The flag was true from the start, so there is no transition to log, and retrying on its own
    // does not count as coming back online.
    EXPECT_EQ(log_count("[net] "), 0U);
    EXPECT_EQ(run_cycle(), NETWORK_WATCH_IDLE_INTERVAL);
}

TEST_F(Watcher, OutageThenReturnRetriesEveryWaitingTakeOnce) {
    hold(FIRST, FIRST_TAKE, 'A', PENDING_NETWORK, Fault::NetworkOffline);
    hold(SECOND, SECOND_TAKE, 'B', PENDING_NETWORK, Fault::NetworkOffline);
    relay.answer('A', ScriptedRelay::says("First."));
    relay.answer('B', ScriptedRelay::says("Second."));
    service_down();
    start();
    // Four failed probes in a row must keep the short pause, leave the held takes alone and log
    // the outage once.
    for (int cycle = 0; cycle < 4; ++cycle)
        EXPECT_EQ(run_cycle(), NETWORK_WATCH_OFFLINE_INTERVAL);
    EXPECT_EQ(relay.asked('A'), 0U);
    EXPECT_EQ(log_count("[net] now offline"), 1U);

    service_up();
    EXPECT_EQ(run_cycle(), NETWORK_WATCH_OFFLINE_INTERVAL);
    // One snapshot is used for both searches, so that the two positions can be compared: the
    // change of state has to be logged before the retries it leads to.
    const std::string log = log_text();
    const auto online = log.find("[net] now online");
    const auto retrying = log.find("[net] back online — retrying deferred recordings");
    ASSERT_NE(online, std::string::npos) << log;
    ASSERT_NE(retrying, std::string::npos) << log;
    EXPECT_LT(online, retrying);
    EXPECT_EQ(notes().size(), 2U);
    // Each take is asked for once, so the pass worked through both in a single cycle without
    // repeating the first.
    EXPECT_EQ(relay.asked('A'), 1U);
    EXPECT_EQ(relay.asked('B'), 1U);

    // Nothing waits any more: the long pause, and no second "back online".
    EXPECT_EQ(run_cycle(), NETWORK_WATCH_IDLE_INTERVAL);
    EXPECT_EQ(log_count("[net] back online"), 1U);
}

TEST_F(Watcher, ServiceBackWithNothingWaitingOnlyLogsTheChange) {
    // The service is up, so the first probe finds a transition although no outage was staged.
    network_state().online.store(false);
    start();
    EXPECT_EQ(run_cycle(), NETWORK_WATCH_IDLE_INTERVAL);
    EXPECT_EQ(log_count("[net] now online"), 1U);
    EXPECT_EQ(log_count("[net] back online"), 0U);
}

// Five quick tries, then one at every long pause: a take held for a passing reason never waits
// for the user, however long the service stays away, and costs little while it does.
TEST_F(Watcher, TakeThatKeepsFailingIsRetriedQuicklyFiveTimesThenAtTheLongPause) {
    hold(FIRST, FIRST_TAKE, 'A', PENDING_ERROR, Fault::UpstreamUnavailable);
    // The scripted failure stays in force until it is replaced below, so each cycle adds one
    // attempt to the entry.
    relay.answer('A', ScriptedRelay::fails(test::refused_error(Fault::UpstreamUnavailable)));
    start();
    // Attempts 1 up to and including AUTO_RETRY_LIMIT are followed by the short pause. The failure
    // that reaches the limit still gets it.
    for (std::uint32_t attempt = 1; attempt <= AUTO_RETRY_LIMIT; ++attempt) {
        EXPECT_EQ(run_cycle(), NETWORK_WATCH_OFFLINE_INTERVAL) << attempt;
        EXPECT_EQ(entry(FIRST)->attempts, attempt);
    }
    // From the first attempt past the limit the pause is the long one, but the counter still rises
    // by one per cycle, so the take has not been given up.
    for (std::uint32_t attempt = AUTO_RETRY_LIMIT + 1; attempt <= AUTO_RETRY_LIMIT + 2; ++attempt) {
        EXPECT_EQ(run_cycle(), NETWORK_WATCH_IDLE_INTERVAL) << attempt;
        EXPECT_EQ(entry(FIRST)->attempts, attempt);
    }
    // Two lines for the two attempts beyond the limit. The quick tries before them do not log
    // this.
    EXPECT_EQ(log_count("[pending] retrying 1 held recording(s) that kept failing"), 2U);
    EXPECT_TRUE(notes().empty());

    relay.answer('A', ScriptedRelay::says("At last."));
    EXPECT_EQ(run_cycle(), NETWORK_WATCH_IDLE_INTERVAL);
    ASSERT_EQ(notes().size(), 1U);
    EXPECT_EQ(notes()[0].transcription, "At last.");
    EXPECT_FALSE(entry(FIRST).has_value());
    // The count is kept so that one more cycle can show that a delivered take is not sent again.
    const std::size_t asked = relay.asked('A');
    EXPECT_EQ(run_cycle(), NETWORK_WATCH_IDLE_INTERVAL);
    EXPECT_EQ(relay.asked('A'), asked);
}

// A take held between two probes is not left for the long pause: the next probe comes within
// the offline pause, and the probe that was armed for later does nothing when it comes.
TEST_F(Watcher, TakeHeldBetweenProbesBringsTheNextProbeForward) {
    start();
    EXPECT_EQ(run_cycle(), NETWORK_WATCH_IDLE_INTERVAL);
    relay.answer('A', ScriptedRelay::says("Held between probes."));
    hold(FIRST, FIRST_TAKE, 'A', PENDING_NETWORK, Fault::NetworkOffline);
    // The scheduler offers no way to cancel, so the earlier probe stays armed and a second, sooner
    // one is added beside it.
    ASSERT_EQ(scheduled.size(), 2U);
    EXPECT_EQ(scheduled[0].delay, NETWORK_WATCH_IDLE_INTERVAL);
    EXPECT_EQ(scheduled[1].delay, NETWORK_WATCH_OFFLINE_INTERVAL);
    EXPECT_EQ(log_count("[net] a recording is held: the next check comes sooner"), 1U);

    // Both entries are moved out before the list is cleared. They are then run in the order their
    // delays would fire, the sooner one first.
    Scheduled sooner = std::move(scheduled[1]);
    Scheduled later = std::move(scheduled[0]);
    scheduled.clear();
    clock.advance(sooner.delay);
    sooner.work();
    ASSERT_EQ(notes().size(), 1U);
    ASSERT_EQ(scheduled.size(), 1U);
    EXPECT_EQ(scheduled[0].delay, NETWORK_WATCH_OFFLINE_INTERVAL);
    // The url is asked for at each probe, so an unchanged size after the outdated work proves that
    // it did not probe. It must not schedule either, or two chains of cycles would run side by
    // side.
    const std::size_t probes = routes_asked.size();
    later.work();  // armed before the hold: outdated
    EXPECT_EQ(routes_asked.size(), probes);
    EXPECT_EQ(scheduled.size(), 1U);

    // A second hold while the next probe is already near changes nothing.
    hold(SECOND, SECOND_TAKE, 'B', PENDING_NETWORK, Fault::NetworkOffline);
    // The probe already armed is due after the offline pause, so the new hold adds no entry.
    EXPECT_EQ(scheduled.size(), 1U);
}

// A take held while a cycle runs shortens the pause that cycle chooses.
TEST_F(Watcher, TakeHeldWhileACycleRunsShortensItsPause) {
    // Only the files are prepared here. The hold itself happens inside the responder, which the
    // cycle's own probe triggers, so the queue is still empty when the cycle begins.
    lay_out(FIRST, FIRST_TAKE, {{.marker = 'A'}});
    service.set_responder([this](const auto&) {
        hold_pending_recording(app, FIRST, PENDING_NETWORK, "held", Fault::NetworkOffline, false);
        return FakeAnswer{.status = 200};
    });
    start();
    // Without the hold, a cycle with nothing waiting would ask for the idle pause.
    EXPECT_EQ(run_cycle(), NETWORK_WATCH_OFFLINE_INTERVAL);
}

TEST_F(Watcher, CycleLeavesTheWaitingToThePassThatAlreadyRuns) {
    hold(FIRST, FIRST_TAKE, 'A', PENDING_NETWORK, Fault::NetworkOffline);
    hold(SECOND, SECOND_TAKE, 'B', PENDING_NETWORK, Fault::NetworkOffline);
    relay.answer('A', ScriptedRelay::says("First of one pass."));
    relay.answer('B', ScriptedRelay::says("Second of one pass."));
    relay.close_gate();
    ASSERT_TRUE(start_back_online_pass(app, relay.clients()));
    ASSERT_TRUE(relay.wait_for_held_request());
    // B still waits, but the running pass will reach it: the cycle does not wait behind it.
    start();
    // The cycle returns while the gate is still closed, so it neither joins the running pass nor
    // blocks on it. It asks for the short pause because work is still outstanding.
    EXPECT_EQ(run_cycle(), NETWORK_WATCH_OFFLINE_INTERVAL);
    relay.open_gate();
    app.runtime().wait_idle();
    // One request per take shows that the first pass delivered both and the cycle did not send
    // them again.
    EXPECT_EQ(relay.asked('A'), 1U);
    EXPECT_EQ(relay.asked('B'), 1U);
    EXPECT_EQ(notes().size(), 2U);
}

TEST_F(Watcher, PanicInsideACycleIsReportedAndTheNextCycleStillComes) {
    bool panicked = false;
    start_network_monitor_task(
        app,
        [this](std::chrono::milliseconds delay, std::function<void()> work) {
            scheduled.push_back({delay, std::move(work)});
        },
        [this, &panicked] {
            // The first build panics and later ones succeed, so the second cycle can show a normal
            // recovery.
            if (!panicked) {
                panicked = true;
                panic("the services could not be built");
            }
            return services();
        });
    // After a panic the watcher must still schedule a successor, and it picks the short pause.
    // run_cycle() would report a failure if the chain had ended here.
    EXPECT_EQ(run_cycle(), NETWORK_WATCH_OFFLINE_INTERVAL);
    EXPECT_TRUE(panicked);
    EXPECT_EQ(run_cycle(), NETWORK_WATCH_IDLE_INTERVAL);
}

}  // namespace
}  // namespace quillan
