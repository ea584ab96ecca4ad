// The account commands as the pages call them, against fake Google and relay services on
// loopback, and the background refresh on a schedule of the test's own clock: what the pages
// receive (never a token), what memory and "session.json" hold, a remembered sign-in across a
// restart, and what happens when the relay refuses or cannot be reached.
#include "commands/account/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include <fmt/format.h>
#include <mutex>

#include "commands/takes/overlay.hpp"
#include "support/auth_fixture.hpp"
#include "support/call_command.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/fake_sign_in.hpp"
#include "support/fake_token_protector.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using test::call_command;
using test::FakeAnswer;
using test::FakeAppHandle;
using test::FakeBrowser;
using test::FakeClock;
using test::FakeService;
using test::FakeSignInServices;
using test::FakeTokenProtector;
using test::json_answer;
using test::NOW;
using test::RecordedRequest;
using test::ScopedEnv;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A session whose token expires `seconds_left` after `now` (the system clock's, which the
// commands read, unless the test's clock is given).
AuthSession signed_in(std::int64_t seconds_left, std::int64_t now = unix_seconds(real_clock())) {
    // The token's own claim and the stored expiry come from the same number, so the two agree. A
    // negative count gives a token already expired: signed_in(-10) ran out ten seconds ago.
    AuthSession session;
    session.email = "ada@deruz.com";
    session.name = "Ada";
    session.remember = true;
    session.id_token = test::fake_id_token(now + seconds_left, "stored");
    session.id_token_expires_at = now + seconds_left;
    session.refresh_token = "1//stored-refresh-token";
    return session;
}

// The page form of a session: the account and nothing of its tokens.
std::string page_form(const AuthSession& session) {
    // Written out by hand, so the order of the fields and the explicit nulls for the tokens are
    // part of what is compared. Name and picture go through Json to be quoted and escaped; the
    // email is pasted between quotes as it is, so it must hold nothing that JSON would escape.
    return fmt::format(R"({{"email":"{}","name":{},"pictureUrl":{},"remember":{},"idToken":null,)"
                       R"("idTokenExpiresAt":null,"refreshToken":null}})",
                       session.email, session.name ? Json(*session.name).dump() : "null",
                       session.picture_url ? Json(*session.picture_url).dump() : "null",
                       session.remember ? "true" : "false");
}

// Runs the commands by name through the program's command table, with an AppState and a fake
// browser registered in a fake app handle. The addresses of the fake services reach the commands
// through environment variables, so the order of the members matters: first the fakes, then the
// browser and the variables made from them.
class AuthCommands : public ::testing::Test {
  protected:
    AuthCommands() {
        register_state(std::nullopt, protector);
        app.states().emplace<UrlOpenerState>(UrlOpenerState{browser});
    }

    void register_state(std::optional<AuthSession> session,
                        std::shared_ptr<TokenProtector> sealer) {
        // A registry keeps its first state; each test starts from a fresh handle instead when
        // it needs another.
        app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, Settings{},
                                       std::move(session), std::nullopt, std::nullopt,
                                       std::move(sealer));
        state = try_app_state(app.states());
    }

    void set_session(std::optional<AuthSession> session) {
        *state->session.lock_unchecked() = std::move(session);
    }
    std::optional<AuthSession> session() { return *state->session.lock_unchecked(); }

    CommandReply call(std::string name, Json args = Json::object()) {
        return call_command(table, app, std::move(name), std::move(args), "main");
    }

    TempDir dir;
    std::shared_ptr<FakeTokenProtector> protector = std::make_shared<FakeTokenProtector>();
    FakeSignInServices fakes;
    std::shared_ptr<FakeBrowser> browser =
        std::make_shared<FakeBrowser>(test::consenting_user(fakes));
    ScopedEnv relay_url{"QUILLAN_PROXY_URL", fakes.relay.base_url().c_str()};
    ScopedEnv auth_url{"QUILLAN_GOOGLE_AUTH_URL", fakes.google.base_url().c_str()};
    ScopedEnv userinfo_url{"QUILLAN_GOOGLE_USERINFO_URL", fakes.google.base_url().c_str()};
    ScopedEnv client_id{"QUILLAN_OAUTH_CLIENT_ID", "123-test.apps.googleusercontent.com"};
    // Given no value, so the tests run on the program's own list of domains, which the refusal in
    // AFailedSignInChangesNothing spells out.
    ScopedEnv domains{"QUILLAN_ALLOWED_EMAIL_DOMAINS", nullptr};
    FakeAppHandle app;
    AppState* state = nullptr;
    const CommandTable table = build_command_table();
};

TEST_F(AuthCommands, SignInGivesPagesTheAccountAndKeepsTheTokensInMemoryAndSealedOnDisk) {
    const CommandReply reply = call("google_oauth_start", {{"remember", true}});
    ASSERT_TRUE(reply.ok) << reply.json << " / " << fakes.last_refusal();
    ASSERT_TRUE(session().has_value());
    EXPECT_EQ(session()->email, "ada@deruz.com");
    EXPECT_EQ(session()->id_token, fakes.id_token);
    EXPECT_EQ(session()->refresh_token, fakes.refresh_token);

    EXPECT_EQ(reply.json, page_form(*session()));
    const auto announced = app.events_named("oauth-success");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced.front().payload.dump(), page_form(*session()));
    for (const std::string& token : {*fakes.id_token, *fakes.refresh_token, fakes.access_token}) {
        EXPECT_THAT(reply.json, Not(HasSubstr(token)));
        EXPECT_THAT(announced.front().payload.dump(), Not(HasSubstr(token)));
    }

    const std::string file = test::read_bytes(dir / "session.json");
    EXPECT_THAT(file, HasSubstr(FakeTokenProtector::sealed(*fakes.refresh_token)));
    // The search includes the closing quote of a JSON string, because that is how a token written
    // without sealing would stand in the file.
    EXPECT_THAT(file, Not(HasSubstr(*fakes.refresh_token + "\"")));
}

TEST_F(AuthCommands, ARememberedSignInIsStillSignedInAfterARestart) {
    ASSERT_TRUE(call("google_oauth_start", {{"remember", true}}).ok);
    const AuthSession in_memory = *session();
    // The next start reads the file as start-up does.
    EXPECT_EQ(load_session(dir.path(), *protector), in_memory);
}

TEST_F(AuthCommands, ASignInNotRememberedIsGoneAfterARestart) {
    const CommandReply reply = call("google_oauth_start", {{"remember", false}});
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(session()->email, "ada@deruz.com");
    EXPECT_FALSE(fs::exists(dir / "session.json"));
    EXPECT_EQ(load_session(dir.path(), *protector), std::nullopt);
}

TEST_F(AuthCommands, ASignInNotRememberedLeavesTheEarlierFileAsItWas) {
    ASSERT_TRUE(call("google_oauth_start", {{"remember", true}}).ok);
    const std::string earlier = test::read_bytes(dir / "session.json");
    fakes.user_info["email"] = "bob@quillan-deruz.com";
    const CommandReply reply = call("google_oauth_start", {{"remember", false}});
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(session()->email, "bob@quillan-deruz.com");
    EXPECT_FALSE(session()->remember);
    // The sign-in that is not remembered neither rewrites nor deletes the file, so a restart
    // brings back the account remembered before: bob in memory now, ada from the file.
    EXPECT_EQ(test::read_bytes(dir / "session.json"), earlier);
    EXPECT_EQ(load_session(dir.path(), *protector)->email, "ada@deruz.com");
}

TEST_F(AuthCommands, ASignInWhoseTokensCannotBeSealedIsKeptForThisRunOnly) {
    // A handle of its own, because the fixture's already has a state with a protector. The null in
    // the last place of this state is the protector, so nothing can be sealed.
    FakeAppHandle unsealed_app;
    unsealed_app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, Settings{},
                                            std::nullopt, std::nullopt, std::nullopt, nullptr);
    unsealed_app.states().emplace<UrlOpenerState>(UrlOpenerState{browser});
    test::write_bytes(dir / "session.json", "{\"an older\": \"session\"}");
    // The notice is logged once until this resets it, so without the reset the result would depend
    // on which tests ran before in the same process.
    testing::reset_session_not_sealable_notice();
    CaptureStderr();
    const CommandReply reply =
        call_command(table, unsealed_app, "google_oauth_start", {{"remember", true}}, "main");
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ((*try_app_state(unsealed_app.states())->session.lock_unchecked())->email,
              "ada@deruz.com");
    // The older file goes too; had it stayed, the next start would find a file from before this
    // sign-in.
    EXPECT_FALSE(fs::exists(dir / "session.json"));
    EXPECT_THAT(log, HasSubstr(SESSION_NOT_SEALABLE_LOG));
    EXPECT_THAT(log, Not(HasSubstr(*fakes.refresh_token)));
}

TEST_F(AuthCommands, AFileThatCannotBeWrittenFailsTheSignInAfterMemoryTookTheSession) {
    // A folder with something in it stands where the file should go, and a file cannot replace it,
    // so the write is sure to fail.
    fs::create_directories(dir / "session.json" / "in-the-way");
    const CommandReply reply = call("google_oauth_start", {{"remember", true}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, R"("Quillan could not read or write a file on this machine.")");
    // Memory takes the session before the file is written, and the failed write does not take it
    // back. The page gets the error and no oauth-success, although check_session would now answer
    // with the account.
    EXPECT_EQ(session()->email, "ada@deruz.com");
    EXPECT_TRUE(app.events_named("oauth-success").empty());
}

TEST_F(AuthCommands, AFailedSignInChangesNothing) {
    // A session is held from the start, so an untouched memory can be told from one that was
    // cleared. It is in memory only, so a session.json found afterwards would come from the
    // refused sign-in.
    const AuthSession held = signed_in(3600);
    set_session(held);
    fakes.user_info["email"] = "mallory@example.com";
    const CommandReply reply = call("google_oauth_start", {{"remember", true}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, R"("Only @quillan-deruz.com and @deruz.com emails are allowed")");
    EXPECT_EQ(session(), held);
    EXPECT_FALSE(fs::exists(dir / "session.json"));
    EXPECT_TRUE(app.events_named("oauth-success").empty());
}

TEST_F(AuthCommands, CheckSessionAnswersWhatMemoryHoldsWithoutItsTokens) {
    const AuthSession held = signed_in(3600);
    EXPECT_EQ(call("check_session").json, "null");
    set_session(held);
    EXPECT_EQ(call("check_session").json, page_form(held));
    EXPECT_TRUE(fakes.relay.requests().empty());
}

// Two ways of having nothing to check: no session at all, and a token with 3600 s left, far above
// the 120 s at which a refresh becomes due.
TEST_F(AuthCommands, EnsureSessionWithNothingToCheckSendsNothing) {
    const AuthSession held = signed_in(3600);
    EXPECT_EQ(call("ensure_session").json, "null");
    set_session(held);
    EXPECT_EQ(call("ensure_session").json, page_form(held));
    EXPECT_TRUE(fakes.relay.requests().empty());
}

TEST_F(AuthCommands, EnsureSessionSignsOutWhenTheRelayRefusesTheRefreshToken) {
    const AuthSession held = signed_in(-10);
    set_session(held);
    // Saved separately because set_session changes memory alone; otherwise the absence of the file
    // at the end would prove nothing.
    ASSERT_TRUE(save_session(dir.path(), held, *protector).has_value());
    // A 400 with invalid_grant refuses the refresh token itself. ensure_session then signs out in
    // memory and on disk, where the background refresh leaves the session in place.
    fakes.relay.push(json_answer(400, {{"error", "invalid_grant"}}));
    EXPECT_EQ(call("ensure_session").json, "null");
    EXPECT_EQ(session(), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "session.json"));
}

TEST_F(AuthCommands, EnsureSessionKeepsTheSessionThroughAnOutage) {
    const AuthSession held = signed_in(-10);
    test::RefusingPort nowhere;
    // Takes the place of the fixture's relay address until the end of the test, so the command
    // turns to a port that refuses connections.
    ScopedEnv unreachable("QUILLAN_PROXY_URL", nowhere.base_url().c_str());
    set_session(held);
    // The token has expired and cannot be renewed now, yet the page still sees the account: a
    // relay out of reach says nothing about whether the sign-in is still good.
    EXPECT_EQ(call("ensure_session").json, page_form(held));
    EXPECT_EQ(session(), held);
}

TEST_F(AuthCommands, EnsureSessionAnswersTheRefreshedSession) {
    // With 30 s left the token has not expired, but it is under the 120 s limit, so it is renewed.
    const AuthSession held = signed_in(30);
    set_session(held);
    // Made once: a second reading of the clock may fall in the next second.
    const std::string fresh = test::fake_id_token(unix_seconds(real_clock()) + 7200, "fresh");
    fakes.relay.push(json_answer(200, {{"id_token", fresh}}));
    // The form from before the refresh still fits, since the token and its expiry, which the
    // refresh changes, are null in it.
    EXPECT_EQ(call("ensure_session").json, page_form(held));
    EXPECT_EQ(session()->id_token, fresh);
}

TEST_F(AuthCommands, LogoutClearsMemoryAndTheFile) {
    const AuthSession held = signed_in(3600);
    EXPECT_EQ(call("logout").json, "null");
    set_session(held);
    ASSERT_TRUE(save_session(dir.path(), held, *protector).has_value());
    EXPECT_EQ(call("logout").json, "null");
    EXPECT_EQ(session(), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "session.json"));
    EXPECT_EQ(call("check_session").json, "null");
    EXPECT_TRUE(fakes.relay.requests().empty());
}

// ---- The background refresh ----

// Work armed on the test's clock, run when the test moves the clock past it.
class ManualSchedule {
  public:
    explicit ManualSchedule(FakeClock& clock) : clock_(clock) {}

    // The function returned keeps a pointer to this object, so the schedule must outlive the task
    // that arms work on it.
    RefreshSchedule schedule() {
        return [this](std::chrono::milliseconds delay, std::function<void()> work) {
            std::lock_guard lock(mutex_);
            // The due time is fixed when the work is armed, from the clock at that moment. Work is
            // kept in the order of arming, not of due time; while one piece is armed at a time the
            // two are the same.
            armed_.push_back({clock_.steady_now() + delay, std::move(work)});
        };
    }
    // When the next work is due, as an offset from the clock's start.
    std::chrono::milliseconds next_due() {
        // The caller must know that work is armed, since front() of an empty queue is undefined
        // behaviour.
        std::lock_guard lock(mutex_);
        return std::chrono::duration_cast<std::chrono::milliseconds>(armed_.front().due -
                                                                     FakeClock::STEADY_START);
    }
    std::size_t armed() {
        std::lock_guard lock(mutex_);
        return armed_.size();
    }
    // Moves the clock to the next work and runs it.
    void run_next() {
        // The work is taken out of the queue under the lock and run after its release. An attempt
        // arms the next one through the function from schedule(), and locking the same std::mutex
        // twice on one thread is undefined behaviour.
        Armed next;
        {
            std::lock_guard lock(mutex_);
            next = std::move(armed_.front());
            armed_.pop_front();
        }
        clock_.advance(
            std::chrono::duration_cast<std::chrono::milliseconds>(next.due - clock_.steady_now()));
        next.work();
    }

  private:
    struct Armed {
        Clock::SteadyTime due;
        std::function<void()> work;
    };
    FakeClock& clock_;
    std::mutex mutex_;
    std::deque<Armed> armed_;
};

class BackgroundRefresh : public AuthCommands {
  protected:
    void start() {
        start_session_refresh_task(
            app, [this](AppHandle&, NotificationRequest request) { posted.push_back(request); },
            schedule.schedule(),
            [this] {
                return TokenRefreshServices{.client = client.get(),
                                            .clock = &clock,
                                            .relay_base = fakes.relay.base_url(),
                                            .lock = nullptr};
            });
    }

    FakeClock clock;
    ManualSchedule schedule{clock};
    std::vector<NotificationRequest> posted;
    std::shared_ptr<HttpClient> client = test::make_test_client();
};

TEST_F(BackgroundRefresh, TriesSixHundredSecondsAfterStartAndAfterTheEndOfEachAttempt) {
    start();
    ASSERT_EQ(schedule.armed(), 1u);
    EXPECT_EQ(schedule.next_due(), std::chrono::seconds(600));

    // Signed out: nothing is sent, and the next attempt is armed all the same.
    schedule.run_next();
    EXPECT_TRUE(fakes.relay.requests().empty());
    ASSERT_EQ(schedule.armed(), 1u);
    EXPECT_EQ(schedule.next_due(), std::chrono::seconds(1200));

    // An attempt that takes 20 s pushes the next one back by as much.
    set_session(signed_in(-1, NOW));
    // The responder runs while the request is open, so the clock moves in the middle of the
    // attempt.
    fakes.relay.set_responder([this](const RecordedRequest&) {
        clock.advance(std::chrono::seconds(20));
        return json_answer(200, {{"id_token", test::fake_id_token(NOW + 99999, "background")}});
    });
    schedule.run_next();
    EXPECT_EQ(fakes.relay.requests().size(), 1u);
    EXPECT_EQ(session()->id_token, test::fake_id_token(NOW + 99999, "background"));
    // The attempt began at 1200 s, ended at 1220 s and armed the next one 600 s later, at 1820 s.
    // Arming at its start would have given 1800 s.
    EXPECT_EQ(schedule.next_due(), std::chrono::seconds(1200 + 20 + 600));
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(app.events_named("need-reauth").empty());
}

TEST_F(BackgroundRefresh, ARefusedRefreshAsksTheUserToSignInEveryTimeUntilSomeoneDoes) {
    // Counted from NOW and not from the system clock, because the task is given the test's clock;
    // the token ran out one second before it.
    set_session(signed_in(-1, NOW));
    fakes.relay.set_responder([](const RecordedRequest&) {
        return json_answer(400, {{"error", "invalid_grant"}});
    });
    start();
    CaptureStderr();
    schedule.run_next();
    schedule.run_next();
    const std::string log = GetCapturedStderr();

    const NotificationRequest expected = notice_with_action(
        new_notification("Quillan Deruz — sign in again",
                         "Your Google session has expired. Open Quillan and sign in to keep "
                         "transcribing."),
        "sign-in");
    EXPECT_EQ(posted, (std::vector<NotificationRequest>{expected, expected}));
    const auto asked = app.events_named("need-reauth");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked.front().payload, Json(nullptr));
    EXPECT_EQ(asked.front().target, std::nullopt);
    EXPECT_THAT(log, StartsWith("[auth] background refresh needs a fresh sign-in: Your session "
                                "has expired — please sign in again.\n"));
    // The task itself never ends the session.
    EXPECT_EQ(session(), signed_in(-1, NOW));
}

TEST_F(BackgroundRefresh, AnOutageIsDeferredWithoutBotheringTheUser) {
    set_session(signed_in(-1, NOW));
    // Two broken connections are queued, so a second try within the same attempt would fail as
    // well.
    fakes.relay.push(FakeAnswer::hang_up());
    fakes.relay.push(FakeAnswer::hang_up());
    start();
    CaptureStderr();
    schedule.run_next();
    const std::string log = GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[auth] background refresh deferred: "));
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(app.events_named("need-reauth").empty());
    EXPECT_EQ(session(), signed_in(-1, NOW));
    // A failed attempt still arms the next one, so the refresh goes on once the relay is back.
    EXPECT_EQ(schedule.armed(), 1u);
}

}  // namespace
}  // namespace quillan
