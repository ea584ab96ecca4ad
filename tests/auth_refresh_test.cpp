// The relay's bearer: the stored id token while it has more than 120 s left, otherwise one
// refresh through a fake relay at a time, with the store rule that keeps a refresh from
// overwriting a newer sign-in and the refusal rule, and the file of a remembered session.
#include "domain/auth/id_token.hpp"
#include "domain/auth/token_redaction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "domain/transcription/transcribe_ladder.hpp"
#include "domain/transcription/transcribe_route.hpp"
#include "support/auth_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/fake_sign_in.hpp"
#include "support/fake_token_protector.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using test::FakeAnswer;
using test::FakeClock;
using test::FakeService;
using test::FakeTokenProtector;
using test::json_answer;
using test::NOW;
using test::RecordedRequest;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The claim in the token and the stored expiry agree, both counted from the fixed NOW. The mark
// "old" keeps this token apart from those the relay hands out, so a test can see which one it got.
AuthSession session_expiring_in(std::int64_t seconds, bool remember = true) {
    AuthSession session;
    session.email = "ada@deruz.com";
    session.remember = remember;
    session.id_token = test::fake_id_token(NOW + seconds, "old");
    session.id_token_expires_at = NOW + seconds;
    session.refresh_token = "1//first-refresh-token";
    return session;
}

// Calls refresh_id_token itself, without the commands around it, on an AppState with a fake relay,
// clock and token protector. A test puts a session in memory, queues the relay's answers, calls
// refresh() and then looks at the result, at stored(), at the recorded requests and at
// session.json.
class Refresh : public ::testing::Test {
  protected:
    // Starts with 60 s left, under the 120 s limit, so the first refresh() of a test goes to the
    // relay unless the session is replaced.
    Refresh() { make_state(session_expiring_in(60), protector); }

    void make_state(std::optional<AuthSession> session, std::shared_ptr<TokenProtector> sealer) {
        state = std::make_unique<AppState>(dir.path(), std::vector<Note>{}, Settings{},
                                           std::move(session), std::nullopt, std::nullopt,
                                           std::move(sealer));
    }

    TokenRefreshServices services() {
        return {
            .client = client.get(), .clock = &clock, .relay_base = relay.base_url(), .lock = &lock};
    }

    Result<std::string> refresh() { return refresh_id_token(*state, services()); }

    std::optional<AuthSession> stored() { return *state->session.lock_unchecked(); }

    void replace_session(std::optional<AuthSession> session) {
        *state->session.lock_unchecked() = std::move(session);
    }

    TempDir dir;
    std::shared_ptr<FakeTokenProtector> protector = std::make_shared<FakeTokenProtector>();
    std::unique_ptr<AppState> state;
    FakeService relay;
    FakeClock clock;
    FairGate lock;
    std::shared_ptr<HttpClient> client = test::make_test_client();
};

TEST_F(Refresh, ATokenWithMoreThanTwoMinutesLeftIsUsedWithoutARequest) {
    // The limit from both sides: 121 s is more than 120, so the stored token is used; exactly 120
    // s is not more, so the relay is asked.
    replace_session(session_expiring_in(121));
    EXPECT_EQ(refresh(), *stored()->id_token);
    EXPECT_TRUE(relay.requests().empty());

    replace_session(session_expiring_in(120));
    relay.push(json_answer(200, {{"id_token", test::fake_id_token(NOW + 3600, "new")}}));
    EXPECT_EQ(refresh(), test::fake_id_token(NOW + 3600, "new"));
    EXPECT_EQ(relay.requests().size(), 1u);
}

TEST_F(Refresh, NothingToRefreshWithMeansSigningInAgainWithoutARequest) {
    // Three sessions that cannot be renewed: none, one without a refresh token and with 10 s left,
    // and one without an id token. The last still has its refresh token and 3600 s on the stored
    // expiry, yet it too ends in signing in again and not in a request.
    AuthSession no_refresh = session_expiring_in(10);
    no_refresh.refresh_token.reset();
    AuthSession no_id = session_expiring_in(3600);
    no_id.id_token.reset();
    for (const std::optional<AuthSession>& session :
         {std::optional<AuthSession>(), std::optional<AuthSession>(no_refresh),
          std::optional<AuthSession>(no_id)}) {
        replace_session(session);
        const Result<std::string> token = refresh();
        ASSERT_FALSE(token.has_value());
        EXPECT_EQ(token.error().kind(), AppError::Kind::ReAuthRequired);
        EXPECT_TRUE(is_session_expired_error(token.error()));
    }
    EXPECT_TRUE(relay.requests().empty());
}

TEST_F(Refresh, TheRequestCarriesTheRefreshTokenAndNoBearer) {
    relay.push(json_answer(200, {{"id_token", test::fake_id_token(NOW + 3600)}}));
    ASSERT_TRUE(refresh().has_value());
    ASSERT_EQ(relay.requests().size(), 1u);
    const RecordedRequest request = relay.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/oauth/refresh");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    EXPECT_EQ(request.body, R"({"refresh_token":"1//first-refresh-token"})");
}

TEST_F(Refresh, TheNewExpiryComesFromTheTokenElseFromExpiresIn) {
    // The exp claim wins when it can be read: NOW + 999, although expires_in says 5. Otherwise
    // expires_in is added to the present time, so -5 gives NOW - 5, which is past but still a
    // time. A sum that overflows or falls outside the readable range leaves no expiry;
    // LATEST_TOKEN_EXPIRY - NOW + 1 lands one second beyond it. The text "3600" is no number and
    // leaves none either.
    const struct {
        const char* name;
        Json answer;
        std::optional<std::int64_t> expiry;
    } cases[] = {
        {"exp claim", {{"id_token", test::fake_id_token(NOW + 999)}, {"expires_in", 5}}, NOW + 999},
        {"expires_in",
         {{"id_token", test::fake_id_token(std::nullopt)}, {"expires_in", 3600}},
         NOW + 3600},
        {"negative expires_in", {{"id_token", "opaque-token"}, {"expires_in", -5}}, NOW - 5},
        // Times that would wrap are unreadable, never a time far away or long past.
        {"huge expires_in",
         {{"id_token", "opaque-token"}, {"expires_in", std::numeric_limits<std::int64_t>::max()}},
         std::nullopt},
        {"expires_in near the smallest value",
         {{"id_token", "opaque-token"},
          {"expires_in", std::numeric_limits<std::int64_t>::min() + 1}},
         std::nullopt},
        {"expires_in past the year 9999",
         {{"id_token", "opaque-token"}, {"expires_in", LATEST_TOKEN_EXPIRY - NOW + 1}},
         std::nullopt},
        {"exp claim near the smallest value",
         {{"id_token", test::fake_id_token(std::numeric_limits<std::int64_t>::min() + 5)},
          {"expires_in", 3600}},
         NOW + 3600},
        // Last: the tail below starts from a session whose expiry is unknown.
        {"neither", {{"id_token", "opaque-token"}, {"expires_in", "3600"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to 60 s each time; the case before may have left a token that is still fresh, and
        // then no request would be made.
        replace_session(session_expiring_in(60));
        relay.push(json_answer(200, c.answer));
        ASSERT_TRUE(refresh().has_value());
        EXPECT_EQ(stored()->id_token, c.answer["id_token"].get<std::string>());
        EXPECT_EQ(stored()->id_token_expires_at, c.expiry);
    }
    // With no expiry known, every use refreshes again: one request per call.
    const std::size_t before = relay.requests().size();
    relay.push(json_answer(200, {{"id_token", "opaque-token"}}));
    relay.push(json_answer(200, {{"id_token", "opaque-token"}}));
    ASSERT_TRUE(refresh().has_value());
    ASSERT_TRUE(refresh().has_value());
    EXPECT_EQ(relay.requests().size(), before + 2);
}

// A stored expiry outside the readable range is no expiry at all: the token is renewed, never
// taken as fresh for ever.
TEST_F(Refresh, AStoredExpiryOutOfRangeIsUnreadableAndTheTokenIsRenewed) {
    // Values at both ends of the type and just outside the readable range. The smallest ones
    // matter for the arithmetic: the minimum less NOW does not fit in 64 bits, and if it wrapped
    // it would look like a great deal of time left.
    for (const std::int64_t expiry :
         {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min() + 60,
          std::int64_t{-1}, LATEST_TOKEN_EXPIRY + 1, std::numeric_limits<std::int64_t>::max()}) {
        SCOPED_TRACE(expiry);
        // The token's own claim still says 3600 s left, so a renewal shows that the stored expiry
        // decides.
        AuthSession session = session_expiring_in(3600);
        session.id_token_expires_at = expiry;
        replace_session(session);
        const auto cached = cached_id_token(*state, NOW);
        ASSERT_TRUE(cached.has_value()) << cached.error().display();
        EXPECT_EQ(*cached, std::nullopt);
        const std::size_t before = relay.requests().size();
        relay.push(json_answer(200, {{"id_token", test::fake_id_token(NOW + 3600, "new")}}));
        EXPECT_EQ(refresh(), test::fake_id_token(NOW + 3600, "new"));
        EXPECT_EQ(relay.requests().size(), before + 1);
    }
}

TEST_F(Refresh, ANewRefreshTokenReplacesTheOldOneInMemoryAndSealedInTheFile) {
    // An answer without refresh_token leaves the old one in place. Dropping it would make the next
    // refresh impossible.
    relay.push(json_answer(200, {{"id_token", test::fake_id_token(NOW + 3600)}}));
    ASSERT_TRUE(refresh().has_value());
    EXPECT_EQ(stored()->refresh_token, "1//first-refresh-token");

    // The first refresh left 3600 s on the token, so without this the second call would be
    // answered from memory and never fetch the rotated token.
    replace_session(session_expiring_in(60));
    relay.push(json_answer(
        200, {{"id_token", test::fake_id_token(NOW + 3600)}, {"refresh_token", "1//rotated"}}));
    ASSERT_TRUE(refresh().has_value());
    EXPECT_EQ(stored()->refresh_token, "1//rotated");
    const std::string file = test::read_bytes(dir / "session.json");
    EXPECT_THAT(file, HasSubstr(FakeTokenProtector::sealed("1//rotated")));
    EXPECT_THAT(file, Not(HasSubstr("1//rotated\"")));
}

TEST_F(Refresh, ASessionThatIsNotRememberedIsRefreshedInMemoryOnly) {
    replace_session(session_expiring_in(60, /*remember=*/false));
    relay.push(json_answer(200, {{"id_token", test::fake_id_token(NOW + 3600)}}));
    ASSERT_TRUE(refresh().has_value());
    EXPECT_FALSE(fs::exists(dir / "session.json"));
}

TEST_F(Refresh, ManyCallersAtOnceMakeOneRequestAndAllGetItsToken) {
    constexpr int CALLERS = 6;
    const std::string fresh = test::fake_id_token(NOW + 3600, "fresh");
    // Holds the relay's answer back, so the first caller is still inside its refresh while the
    // others arrive.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    relay.set_responder([&](const RecordedRequest&) {
        released.wait();
        return json_answer(200, {{"id_token", fresh}});
    });
    std::vector<std::future<Result<std::string>>> calls;
    // std::launch::async gives each call a thread of its own. A deferred call would not start
    // before get(), and the count below would never reach six.
    for (int i = 0; i < CALLERS; ++i)
        calls.push_back(std::async(std::launch::async, [this] { return refresh(); }));
    // Every caller holds or waits for the lock before the answer comes.
    ASSERT_TRUE(relay.wait_for_requests(1, std::chrono::seconds(20)));
    // Polls at most 2000 times with 5 ms between, about ten seconds, so callers who never arrive
    // make the check below fail instead of hanging the test.
    for (int spin = 0; lock.occupancy() < CALLERS && spin < 2000; ++spin)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(lock.occupancy(), static_cast<std::uint64_t>(CALLERS));
    release.set_value();
    for (auto& call : calls)
        EXPECT_EQ(call.get(), fresh);
    // One caller makes the request while five wait at the gate. Those five must look at the
    // session again once they get through; they find a token with 3600 s left and send nothing.
    EXPECT_EQ(relay.requests().size(), 1u);
}

// The request is held until the test has changed the session, as a sign-in or a logout
// would while a refresh waits for its answer.
class RacedRefresh : public Refresh {
  protected:
    // The callback runs when the request has arrived and before its answer goes out, so the
    // session changes after the refresh has read it. The status follows from the answer: 200 with
    // an id_token, otherwise 400 as for a refusal.
    Result<std::string> refresh_while(const std::function<void()>& meanwhile, Json answer) {
        relay.set_responder([this, meanwhile, answer](const RecordedRequest&) {
            meanwhile();
            return json_answer(answer.contains("id_token") ? 200 : 400, answer);
        });
        return refresh();
    }

    // Differs from the first session in account and in both tokens, so no check passes by chance,
    // and has 3600 s left, so its token can be answered without another request.
    AuthSession newer() {
        AuthSession session = session_expiring_in(3600);
        session.email = "bob@deruz.com";
        session.id_token = "newer-id-token";
        session.refresh_token = "1//newer-refresh-token";
        return session;
    }
};

TEST_F(RacedRefresh, AStaleRefreshLeavesANewerSignInAloneAndAnswersItsToken) {
    const Result<std::string> token =
        refresh_while([this] { replace_session(newer()); },
                      {{"id_token", test::fake_id_token(NOW + 3600, "stale")}});
    // The relay's token belongs to the session that started the refresh. Storing it would mix one
    // account's token into another's session, so it is dropped and the caller gets the token of
    // the session now in memory.
    EXPECT_EQ(token, "newer-id-token");
    EXPECT_EQ(stored(), newer());
    EXPECT_FALSE(fs::exists(dir / "session.json"));
}

TEST_F(RacedRefresh, ARefusalThatArrivesAfterANewSignInAnswersTheNewToken) {
    const Result<std::string> token =
        refresh_while([this] { replace_session(newer()); }, {{"error", "invalid_grant"}});
    // invalid_grant speaks of the refresh token that was sent, which is no longer the one in use.
    // Asking for a sign-in now would bother a user who has just done it.
    EXPECT_EQ(token, "newer-id-token");
}

TEST_F(RacedRefresh, ALogoutDuringTheRequestEndsInSigningInAgainWithNothingStored) {
    const Result<std::string> token = refresh_while(
        [this] { replace_session(std::nullopt); }, {{"id_token", test::fake_id_token(NOW + 3600)}});
    // The relay did send a new token, but no session is left to hold it. Storing it would undo the
    // logout, so the caller gets an error instead.
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().kind(), AppError::Kind::ReAuthRequired);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "session.json"));
}

TEST_F(Refresh, ARefusedRefreshTokenAsksForASignInAndChangesNothing) {
    // The refusal is only reported here. Ending the session is up to whoever asked: the
    // ensure_session command does it, the background refresh does not.
    const AuthSession before = *stored();
    relay.push(json_answer(400, {{"error", "invalid_grant"}, {"error_description", "revoked"}}));
    const Result<std::string> token = refresh();
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().kind(), AppError::Kind::ReAuthRequired);
    EXPECT_EQ(stored(), before);
}

TEST_F(Refresh, OtherAnswersAreSignInErrorsThatKeepTheSession) {
    // A 400 alone is not a refusal: the body must say invalid_grant, and plain text spelling it
    // Invalid_Grant does not count. A 200 without a usable id_token is an error too, even when the
    // field is there as the number 5.
    const struct {
        const char* name;
        FakeAnswer answer;
        std::string text;
    } cases[] = {
        {"401",
         {.status = 401, .body = "go away"},
         "Token refresh failed (401 Unauthorized): go away"},
        {"400 without invalid_grant",
         {.status = 400, .body = "Invalid_Grant"},
         "Token refresh failed (400 Bad Request): Invalid_Grant"},
        {"2xx not JSON", {.status = 200, .body = "<html>"}, "Failed to parse refresh response: "},
        {"no id_token", {.status = 200, .body = "{}"}, "Refresh response had no id_token"},
        {"id_token not text",
         {.status = 200, .body = R"({"id_token":5})"},
         "Refresh response had no id_token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AuthSession before = *stored();
        relay.push(c.answer);
        const Result<std::string> token = refresh();
        ASSERT_FALSE(token.has_value());
        EXPECT_EQ(token.error().kind(), AppError::Kind::OAuthError);
        EXPECT_THAT(token.error().text(), StartsWith(c.text));
        EXPECT_EQ(stored(), before);
    }
}

TEST_F(Refresh, ARelayBodyThatEchoesATokenIsRedacted) {
    // The session does not hold this token, so its shape alone can give it away; the refresh token
    // in the same body is one the session does hold.
    const std::string echoed_id = test::fake_id_token(NOW + 5, "someone");
    relay.push(
        {.status = 401, .body = "bad refresh_token 1//first-refresh-token for " + echoed_id});
    const Result<std::string> token = refresh();
    ASSERT_FALSE(token.has_value());
    const std::string sentence = user_sentence(token.error());
    EXPECT_EQ(sentence,
              "OAuth error: Token refresh failed (401 Unauthorized): bad refresh_token <redacted> "
              "for <redacted>");
}

// No answer (a relay out of reach) is an outage; an answer that is no HTTP answer (garbage) is
// unreadable, not a relay out of reach. Either way the session stays.
TEST_F(Refresh, ARelayThatGivesNoReadableAnswerKeepsTheSession) {
    test::RefusingPort nowhere;
    test::RawAnswerPort garbage("this is no HTTP answer\r\n\r\n");
    // The two faults must stay apart in all they produce, since only the first may tell the user
    // that the service was out of reach.
    const struct {
        const char* name;
        std::string relay_base;
        Fault fault;
        std::string sentence;
        std::string detail;
        std::string log;
    } cases[] = {
        {"unreachable", nowhere.base_url(), Fault::NetworkOffline,
         "Quillan could not reach the transcription service. Please try again in a moment.",
         "token refresh request failed: ", "[auth] token refresh transport failure: "},
        {"garbage", garbage.base_url(), Fault::UpstreamUnavailable,
         "Quillan received a reply it could not read. Please try again.",
         "token refresh answer could not be read: ",
         "[auth] token refresh answer could not be read: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TokenRefreshServices relay_here = services();
        relay_here.relay_base = c.relay_base;
        const AuthSession before = *stored();
        CaptureStderr();
        const Result<std::string> token = refresh_id_token(*state, relay_here);
        const std::string log = GetCapturedStderr();
        ASSERT_FALSE(token.has_value());
        EXPECT_EQ(fault_of(token.error()), c.fault);
        // An outage taken for an expired session would send the user to a sign-in that cannot
        // help.
        EXPECT_FALSE(is_session_expired_error(token.error()));
        EXPECT_EQ(user_sentence(token.error()), c.sentence);
        EXPECT_THAT(*error_detail(token.error()), StartsWith(c.detail));
        EXPECT_THAT(log, StartsWith(c.log));
        EXPECT_THAT(log, Not(HasSubstr("1//first-refresh-token")));
        EXPECT_EQ(stored(), before);
    }
}

TEST_F(Refresh, TokensThatCannotBeSealedAreKeptForThisRunAndSaidSoOnce) {
    test::write_bytes(dir / "session.json", "{\"older\": true}");
    make_state(session_expiring_in(60), nullptr);
    testing::reset_session_not_sealable_notice();
    // The first new token has only 100 s left, under the limit, so the second call refreshes again
    // and could log the notice a second time.
    relay.push(json_answer(200, {{"id_token", test::fake_id_token(NOW + 100)}}));
    relay.push(json_answer(200, {{"id_token", test::fake_id_token(NOW + 3600, "second")}}));
    CaptureStderr();
    ASSERT_TRUE(refresh().has_value());
    ASSERT_TRUE(refresh().has_value());
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(stored()->id_token, test::fake_id_token(NOW + 3600, "second"));
    EXPECT_FALSE(fs::exists(dir / "session.json"));
    EXPECT_EQ(log, std::string(SESSION_NOT_SEALABLE_LOG) + "\n");
}

TEST_F(Refresh, AFailedWriteFailsTheCallButMemoryKeepsTheNewToken) {
    // A folder in the file's place cannot be replaced by a file.
    fs::create_directories(dir / "session.json" / "in-the-way");
    relay.push(json_answer(200, {{"id_token", test::fake_id_token(NOW + 3600, "kept")}}));
    const Result<std::string> token = refresh();
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().kind(), AppError::Kind::Io);
    // The folder is still in the way, so this call succeeds only because it writes nothing: memory
    // already holds the new token with 3600 s left.
    EXPECT_EQ(refresh(), test::fake_id_token(NOW + 3600, "kept"));
    EXPECT_EQ(relay.requests().size(), 1u);
}

// The transcription's relay route with the program's own token source: an identity token with
// less than two minutes left is renewed first, and the transcription carries the new one.
TEST(RelayBearer, AnExpiringTokenIsRenewedBeforeTheTranscriptionWhichCarriesTheNewOne) {
    TempDir dir;
    FakeService relay;
    const test::ScopedEnv relay_address("QUILLAN_PROXY_URL", relay.base_url().c_str());
    // Without a shared key the recording goes by way of the relay, which needs the identity token.
    const test::ScopedSecretSetting no_shared_key{OPENROUTER_SHARED_KEY_VARIABLE, nullptr};
    // The system clock, since transcribe_recording is given no clock to read; times counted from
    // NOW would not fit it.
    const std::int64_t now = unix_seconds(real_clock());
    const std::string renewed = test::fake_id_token(now + 3600, "renewed");
    // Queued in the order of use: the refresh first, then the transcription. Swapped, the refresh
    // would get an answer with no id_token.
    relay.push(json_answer(200, {{"id_token", renewed}}));
    relay.push(json_answer(200, {{"text", "Guten Tag."}, {"model", "whisper-1"}}));

    AuthSession session;
    session.email = "ada@deruz.com";
    session.remember = false;
    session.id_token = test::fake_id_token(now + 60, "expiring");
    session.id_token_expires_at = now + 60;
    session.refresh_token = "1//first-refresh-token";
    Settings settings;
    settings.model_name = "whisper-1";
    AppState state(dir.path(), std::vector<Note>{}, settings, session, std::nullopt, std::nullopt);

    std::string audio = "GkXfo59ChoEB";  // Base64 of a WebM header, then filler
    // Q is a Base64 digit and 2048 is a multiple of four, so the text decodes without padding, to
    // 1536 bytes.
    audio.resize(2048, 'Q');
    const Result<Transcript> transcript =
        transcribe_recording(state, audio, "audio/webm;codecs=opus");
    ASSERT_TRUE(transcript.has_value()) << transcript.error().display();
    EXPECT_EQ(transcript->text, "Guten Tag.");

    const std::vector<RecordedRequest> requests = relay.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/oauth/refresh");
    EXPECT_EQ(Json::parse(requests[0].body), (Json{{"refresh_token", "1//first-refresh-token"}}));
    EXPECT_EQ(requests[1].path, "/v1/transcribe");
    // The bearer must be the token the refresh gave; one read from the session beforehand would
    // still be the expiring one.
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + renewed);
    EXPECT_EQ(state.session.lock_unchecked()->value().id_token, renewed);
}

TEST(TokenRedaction, KnownSecretsAndAnythingShapedLikeATokenGoOrdinaryTextStays) {
    // Text that starts with eyJ and has two or three parts joined by dots goes, and so does the
    // ya29. token, though neither is in the list of known secrets passed below. The letters eyJ
    // inside a word, as in keyJ.b, or standing alone do not count. 1//ab is in that list and still
    // stays, because it is too short.
    const struct {
        std::string text;
        std::string cleaned;
    } cases[] = {
        {"refused 1//abcdef-refresh now", "refused <redacted> now"},
        {"jwt eyJhbGci.eyJzdWIi.c2ln end", "jwt <redacted> end"},
        {"two parts eyJhbGci.eyJzdWIi", "two parts <redacted>"},
        {"bearer ya29.a0Af-x_y.z done", "bearer <redacted> done"},
        {"keyJ.b is a word, eyJ alone too", "keyJ.b is a word, eyJ alone too"},
        {"short 1//ab stays", "short 1//ab stays"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact_secrets(c.text, {"1//abcdef-refresh", "1//ab"}), c.cleaned) << c.text;
}

}  // namespace
}  // namespace quillan
