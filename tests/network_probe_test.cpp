// One probe of the network against loopback services that answer, refuse, hang up and stall:
// any answer of the service means reachable (its body never read) and spares the connectivity
// checks; a service that gives no answer is logged once and the connectivity checks decide the
// internet flag; the flag change is announced by the probe only while the service is already
// known to be offline.
#include "base/network_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeService;

// This limit is shorter than the 2 s and 3 s pauses of the stalling answers below, so those rows
// run past it while a stalled request costs a test less than half a second.
constexpr std::chrono::milliseconds SHORT_TIMEOUT{400};

// The log goes into the test's own directory, so log_text() sees what this test's probes wrote.
// The network flags, the clock and the app handle belong to the fixture, so state carries over
// between several probes of one test but not between tests.
class NetworkProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log path belongs to the process and not to the fixture, so it is reset on both sides
        // of a test. Without the reset in TearDown the next test would inherit a path into a
        // directory of this one.
        testing::reset_log_path();
        ASSERT_TRUE(set_log_path(dir / "quillan.log"));
    }
    void TearDown() override { testing::reset_log_path(); }

    // Service and connectivity requests get the same short limit, so a stall on either side ends
    // quickly.
    ProbePlan plan(std::string service_url, std::vector<std::string> connectivity) const {
        return ProbePlan{.service_url = std::move(service_url),
                         .connectivity_urls = std::move(connectivity),
                         .service_timeout = SHORT_TIMEOUT,
                         .connectivity_timeout = SHORT_TIMEOUT};
    }

    // The result is whether the service answered. The internet flag, the time stamp and the events
    // are side effects, to be read from network and app afterwards.
    bool probe(const ProbePlan& probe_plan) {
        return probe_reachability(app, probe_plan, *client, clock, network);
    }

    // A log file that cannot be opened gives an empty text, so a test should also look for a line
    // it expects and not only for the absence of one.
    std::string log_text() const {
        std::ifstream file(dir / "quillan.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    test::TempDir dir;
    test::FakeClock clock;
    std::shared_ptr<HttpClient> client = test::make_test_client();
    NetworkState network;
    test::FakeAppHandle app;
};

// The reachable value sets two expectations: the result of the probe and, through it, whether the
// connectivity service gets no request or exactly one.
struct ServiceCase {
    const char* name;
    FakeAnswer answer;
    bool reachable;
};

TEST_F(NetworkProbe, AnyAnswerOfTheServiceIsReachableAndAnythingElseIsNot) {
    const std::vector<ServiceCase> cases = {
        {"answers 200", {.status = 200, .body = "ok"}, true},
        {"answers 500", {.status = 500, .body = "broken"}, true},
        {"answers 404 with a large body it never reads",
         {.status = 404, .streamed_body_bytes = 4u << 20},
         true},
        {"sends its status and then stalls in the body",
         {.status = 200, .body_chunks = {"late"}, .chunk_interval = 2s},
         true},
        {"hangs up without an answer", FakeAnswer::hang_up(), false},
        {"stalls past the time-out", {.status = 200, .delay = 3s}, false},
    };
    // Both services are created anew for each row, so the request counts and the queued answers
    // start from nothing.
    for (const ServiceCase& row : cases) {
        SCOPED_TRACE(row.name);
        FakeService service;
        FakeService connectivity;
        service.push(row.answer);
        service.push(row.answer);  // curl's one retry of a reused connection that hangs up
        connectivity.set_responder([](const auto&) { return FakeAnswer{.status = 204}; });
        // Starting from false makes the final check meaningful: a true can then only come from
        // this probe.
        network.internet.store(false);

        EXPECT_EQ(probe(plan(service.base_url() + "/healthz",
                             {connectivity.base_url() + "/generate_204"})),
                  row.reachable);
        // The request is recorded even in the rows where the service hangs up or stalls, so the
        // first entry must exist for each row.
        EXPECT_EQ(service.requests().at(0).path, "/healthz");
        EXPECT_EQ(service.requests().at(0).method, "GET");
        // A service that answered spares the connectivity check and proves the internet.
        EXPECT_EQ(connectivity.requests().size(), row.reachable ? 0U : 1U);
        // The flag ends true in all rows, by two routes. With a 500 the service itself is the
        // proof and no check is sent; after a hang-up the probe returns false, and the 204 of the
        // one connectivity request sets the flag.
        EXPECT_TRUE(network.internet.load());
    }
}

// The four addresses cover the whole chain: the service refuses, the first check refuses, the
// second answers 204, and the third must not be asked any more.
TEST_F(NetworkProbe, RefusedServiceAsksTheConnectivityChecksInOrderUntilOneAnswers) {
    test::RefusingPort service;
    test::RefusingPort first;
    FakeService second;
    FakeService third;
    second.push({.status = 204});

    // The query is there for the log check below: its value must not reach the log file.
    EXPECT_FALSE(
        probe(plan(service.base_url() + "/healthz?key=hidden",
                   {first.base_url() + "/generate_204", second.base_url() + "/generate_204",
                    third.base_url() + "/generate_204"})));
    EXPECT_TRUE(network.internet.load());
    EXPECT_EQ(second.requests().size(), 1U);
    EXPECT_TRUE(third.requests().empty());
    // Only the service failure is logged, its query redacted.
    const std::string log = log_text();
    EXPECT_NE(
        log.find(fmt::format("[net] {}/healthz?<redacted> unreachable: ", service.base_url())),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("hidden"), std::string::npos) << log;
    // A refused connectivity check is an expected step on the way to the next address, so its
    // address must not show up in the log.
    EXPECT_EQ(log.find(first.base_url()), std::string::npos) << log;
    // No connectivity request carries anything but the bare GET.
    EXPECT_TRUE(second.requests().at(0).body.empty());
    EXPECT_FALSE(second.requests().at(0).header("Authorization").has_value());
}

// The two checks fail in different ways, one by refusing and one by answering only after 3 s
// against a limit of 400 ms. Neither counts as an answer.
TEST_F(NetworkProbe, NoConnectivityAnswerMeansNoInternet) {
    test::RefusingPort service;
    test::RefusingPort first;
    FakeService second;
    second.push({.status = 204, .delay = 3s});
    // The flag starts true, so the false below shows that the probe cleared it.
    network.internet.store(true);
    EXPECT_FALSE(probe(plan(service.base_url() + "/", {first.base_url(), second.base_url()})));
    EXPECT_FALSE(network.internet.load());
}

TEST_F(NetworkProbe, InternetChangeIsAnnouncedByTheProbeOnlyWhileAlreadyOffline) {
    test::RefusingPort service;
    test::RefusingPort connectivity;
    // One plan serves all three probes; only the flags set before each one differ.
    const ProbePlan nothing_answers = plan(service.base_url() + "/", {connectivity.base_url()});

    // Online still true: the caller's set_online with false announces it.
    network.online.store(true);
    network.internet.store(true);
    EXPECT_FALSE(probe(nothing_answers));
    EXPECT_TRUE(app.events_named("network-status").empty());

    // Already offline: the probe itself tells the windows.
    network.online.store(false);
    // The first probe has already cleared this flag, so it is raised again to give the second
    // probe a change to announce.
    network.internet.store(true);
    EXPECT_FALSE(probe(nothing_answers));
    const auto events = app.events_named("network-status");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].payload.dump(), R"({"internet":false,"online":false})");
    // Without a target the event is not limited to a single window.
    EXPECT_FALSE(events[0].target.has_value());

    // Unchanged internet: nothing.
    EXPECT_FALSE(probe(nothing_answers));
    // The flag was false before this third probe and stays false, so the count is still the 1 left
    // by the second probe.
    EXPECT_EQ(app.events_named("network-status").size(), 1U);
}

TEST_F(NetworkProbe, EveryProbeStampsItsEndAndNeverTouchesTheServiceFlag) {
    FakeService service;
    service.push({.status = 200});
    network.online.store(false);
    // No stamp may exist before the probe, or the comparison below could pass on an older one.
    ASSERT_FALSE(network.last_probe_at.lock_unchecked()->has_value());
    // Moving the clock away from its starting value shows that the stamp is taken from the clock
    // handed in.
    clock.advance(42s);
    EXPECT_TRUE(probe(plan(service.base_url() + "/", {})));
    EXPECT_EQ(*network.last_probe_at.lock_unchecked(), clock.steady_now());
    // The service answered, yet online stays false: the probe reports through its result and
    // leaves this flag to the caller.
    EXPECT_FALSE(network.online.load());
}

TEST(ConnectivityUrls, EnvironmentReplacesTheBuiltInAddressesAndRefusesOutsidePlainHttp) {
    {
        // A null value removes the variable for this block, so a setting in the environment of the
        // test run cannot change the result.
        test::ScopedEnv unset(CONNECTIVITY_URLS_VARIABLE, nullptr);
        const auto built_in = connectivity_probe_urls();
        ASSERT_EQ(built_in.size(), 2U);
        for (const std::string& url : built_in) {
            EXPECT_TRUE(url.starts_with("https://")) << url;
            EXPECT_TRUE(url.ends_with("/generate_204")) << url;
        }
    }
    {
        // Of the four entries two remain. The first loses its surrounding spaces and keeps plain
        // http because it names the loopback address, the blank one is skipped, the http address
        // of an outside host is dropped, and the https one is kept.
        test::ScopedEnv set(CONNECTIVITY_URLS_VARIABLE,
                            " http://127.0.0.1:9/generate_204 , ,http://example.com/x,"
                            "https://check.example/generate_204");
        EXPECT_EQ(connectivity_probe_urls(),
                  (std::vector<std::string>{"http://127.0.0.1:9/generate_204",
                                            "https://check.example/generate_204"}));
    }
    {
        // The only entry is refused, which leaves nothing usable, so the two built-in addresses
        // come back instead of an empty list.
        test::ScopedEnv refused(CONNECTIVITY_URLS_VARIABLE, "http://example.com/generate_204");
        EXPECT_EQ(connectivity_probe_urls().size(), 2U);
        EXPECT_TRUE(connectivity_probe_urls().front().starts_with("https://"));
    }
}

}  // namespace
}  // namespace quillan
