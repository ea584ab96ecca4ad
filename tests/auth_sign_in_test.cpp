// Google sign-in against fake Google and relay services on loopback, with a scripted browser:
// the authorization-code flow with PKCE (the fake relay checks the S256 challenge), what the
// redirect listener answers and to whom, the time-out, and each failure of the exchange and the
// user information with its sentence.
#include "domain/auth/google_sign_in.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/platform/redirect_listener.hpp"
#include "domain/auth/pkce.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_sign_in.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

// Everything the other side sends until it closes.
using test::read_to_end;

using test::AuthorizationVisit;
using test::FakeBrowser;
using test::FakeSignInServices;
using test::FakeSleeper;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// ---- Raw connections, for what no well-behaved client does ----

int port_of(const std::string& redirect_uri) {
    return std::stoi(redirect_uri.substr(redirect_uri.rfind(':') + 1));
}

// A connected socket to 127.0.0.1:`port`, or -1 when the connection is refused.
int connect_to(int port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The tests carry ports as int, while the socket address wants 16 bits in network byte order.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Several tests use this failure as their proof that the listener has closed its port, so a
    // refused connection is an ordinary result here and reports no test failure of its own.
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    // A blocking read on this socket gives up after 20 seconds. Without the limit, a listener that
    // neither answers nor closes would hang the whole test run.
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
}

// An IPv4 address of this machine outside the loopback range, or none.
std::optional<in_addr> non_loopback_address() {
    // getifaddrs hands over a list that has to be released with freeifaddrs. The loop copies the
    // address out by value, so the result stays valid after the list is gone.
    ifaddrs* addresses = nullptr;
    if (::getifaddrs(&addresses) != 0)
        return std::nullopt;
    std::optional<in_addr> found;
    for (const ifaddrs* entry = addresses; entry != nullptr && !found; entry = entry->ifa_next) {
        // An interface may have no address at all, and other families use other structures, so
        // both checks must come before the cast to sockaddr_in.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) != 127)
            found = address;
    }
    ::freeifaddrs(addresses);
    return found;
}

// A socket bound to `source` and connected to 127.0.0.1:`port`, or -1.
int connect_from(in_addr source, int port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The local port stays zero, so the kernel picks a free one at bind. Only the source address
    // matters: it is what the listener sees as its peer, although the destination is still
    // 127.0.0.1.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = source;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(socket);
        return -1;
    }
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
}

// MSG_NOSIGNAL matters because some tests write to a connection the listener may have closed
// already. A plain send could then raise SIGPIPE and kill the test program. Callers judge the
// outcome by what they read back.
void send_all(int socket, std::string_view bytes) {
    ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Builds the raw bytes of a redirect that should complete the sign-in. The code is issued for this
// visit's challenge and redirect address, so the exchange that follows can pass the fake relay's
// check. The empty line at the end completes the request head.
std::string good_redirect(FakeSignInServices& fakes, const AuthorizationVisit& visit) {
    return "GET /?state=" + visit.state +
           "&code=" + fakes.issue_code(visit.challenge, visit.redirect_uri) +
           " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Counts the places where `part` starts. The search resumes one character after each match, so
// overlapping matches count too: "aa" occurs twice in "aaa".
std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// ---- The sign-in's own values and texts ----

// The expected values were computed apart from this program (Python's hashlib and base64).
TEST(Pkce, ChallengeIsTheUrlSafeUnpaddedSha256OfTheVerifier) {
    // SHA-256 gives 32 bytes, which base64 turns into 43 characters once the padding is dropped.
    // The "_" in the expected value belongs to the URL-safe alphabet; the ordinary one would have
    // "/" there.
    EXPECT_EQ(code_challenge_of("dBjftJeZ4CVP-mJ92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "ngF5GsXcbwljx6u133FFr3Xht9xooA_DuaX_3QwODtc");
    EXPECT_EQ(code_challenge_of(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(Pkce, EachSignInDrawsFreshValuesOfTheRightLength) {
    const PkceValues first = new_pkce_values();
    const PkceValues second = new_pkce_values();
    // 43 characters is the shortest verifier PKCE permits. The challenge has the same length for
    // another reason: 256 bits at six bits a character come to 42.67, rounded up, with no "=" at
    // the end.
    EXPECT_EQ(first.code_verifier.size(), 43u);
    EXPECT_EQ(first.code_challenge.size(), 43u);
    EXPECT_EQ(first.state.size(), 22u);
    // The pair must belong together: the challenge goes out in the browser's address and the
    // verifier follows in the exchange. If they did not match, every sign-in would be refused at
    // its last step.
    EXPECT_EQ(first.code_challenge, code_challenge_of(first.code_verifier));
    EXPECT_NE(first.code_verifier, second.code_verifier);
    EXPECT_NE(first.state, second.state);
}

TEST(AuthorizationUrl, TenParametersInOrderWithTheRedirectUnescaped) {
    // Comparing the whole string pins the order and the escaping together. The spaces in the scope
    // become %20, while the colon and slashes of the redirect stay as they are, which a query
    // allows. "access_type=offline" asks Google for a refresh token, and "prompt=consent" makes it
    // issue one again to a user who has agreed before.
    EXPECT_EQ(authorization_url({.google_auth_base = "https://accounts.example.test",
                                 .client_id = "123-abc.apps.googleusercontent.com",
                                 .redirect_uri = "http://127.0.0.1:43117",
                                 .code_challenge = "CHALLENGE",
                                 .state = "STATE",
                                 .hosted_domain = "quillan-deruz.com"}),
              "https://accounts.example.test/o/oauth2/v2/auth?client_id=123-abc.apps."
              "googleusercontent.com&redirect_uri=http://127.0.0.1:43117&response_type=code&scope="
              "openid%20email%20profile&code_challenge=CHALLENGE&code_challenge_method=S256&state="
              "STATE&hd=quillan-deruz.com&access_type=offline&prompt=consent");
}

TEST(CallbackQuery, DecodesValuesAndKeepsTheLastOfARepeatedKey) {
    struct Case {
        std::string target;
        std::map<std::string, std::string> expected;
    };
    // The rows pin the decoder's edge cases. "+" becomes a space before the percent escapes are
    // decoded, so "a%2Bb+c" gives "a+b c". A pair splits at its first "=", and a second "?" ends
    // the query. A broken escape disappears: "%zzq" leaves "q" and "%4" leaves nothing. A byte
    // that is not UTF-8 becomes U+FFFD. "/" has no pairs, but "/?" has one with an empty key and
    // value.
    const std::vector<Case> cases = {
        {"/", {}},
        {"/?", {{"", ""}}},
        {"/?state=a%2Bb+c&code=4%2F0A", {{"state", "a+b c"}, {"code", "4/0A"}}},
        {"/?flag&x=1", {{"flag", ""}, {"x", "1"}}},
        {"/?x=1&x=2", {{"x", "2"}}},
        {"/?x=a=b", {{"x", "a=b"}}},
        {"/?x=1?y=2", {{"x", "1"}}},
        {"/?x=%zzq", {{"x", "q"}}},
        {"/?x=%4", {{"x", ""}}},
        {"/?x=%ff", {{"x", "\xEF\xBF\xBD"}}},
        {"/?X=%41", {{"X", "A"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_callback_query(c.target), c.expected) << c.target;
}

TEST(CallbackCode, StateFirstThenErrorThenCode) {
    using Query = std::map<std::string, std::string>;
    // The map is what parse_callback_query returns, so these cases start from values already
    // decoded.
    EXPECT_EQ(callback_code(Query{{"state", "s1"}, {"code", "c"}}, "s1"), "c");
    // It is the presence of the key that counts here: an empty code is passed on as it is, while a
    // missing one is refused in the last row below.
    EXPECT_EQ(callback_code(Query{{"state", "s1"}, {"code", ""}}, "s1"), "");
    // Rows with two reasons to refuse show which one wins. A wrong state hides the error sent with
    // it, so a foreign request cannot choose the message. With the right state, an error beats a
    // code that came along.
    const struct {
        Query query;
        std::string text;
    } refusals[] = {
        {{{"code", "c"}}, "OAuth state mismatch — possible CSRF"},
        {{{"state", "s2"}, {"error", "access_denied"}}, "OAuth state mismatch — possible CSRF"},
        {{{"state", "s1"}, {"error", "access_denied"}, {"code", "c"}},
         "Google returned error: access_denied"},
        {{{"state", "s1"}}, "No authorization code in callback"},
    };
    for (const auto& refusal : refusals) {
        const Result<std::string> code = callback_code(refusal.query, "s1");
        // This has to stop the test, because reading error() from a result that holds a value
        // would be meaningless.
        ASSERT_FALSE(code.has_value());
        EXPECT_EQ(code.error().kind(), AppError::Kind::OAuthError);
        EXPECT_EQ(code.error().text(), refusal.text);
    }
}

TEST(EmailDomainRule, OnlyTheWholeDomainAfterTheAtSignCounts) {
    const AllowedEmailDomains domains{"quillan-deruz.com", "deruz.com"};
    const struct {
        std::string email;
        bool allowed;
    } cases[] = {
        {"ada@deruz.com", true},
        {"ada@quillan-deruz.com", true},
        {"ada@sub.deruz.com", false},
        {"ada@notderuz.com", false},
        {"ada@deruz.com.example", false},
        {"deruz.com", false},
        {"ada@", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(email_domain_allowed(c.email, domains), c.allowed) << c.email;
    EXPECT_FALSE(email_domain_allowed("ada@", AllowedEmailDomains{"", ""}));
    // Lowering covers letters beyond ASCII too: the leading "Å" becomes "å", which a byte-by-byte
    // ASCII conversion would leave alone.
    EXPECT_EQ(lower_case_email("ÅSA.Lund@Deruz.COM"), "åsa.lund@deruz.com");
}

TEST(SignInPages, TheSuccessPageIsTheFixedOneAndTheFailurePageEchoesNothing) {
    // The fixed size catches an accidental edit to the page, even one that keeps the heading
    // checked next.
    EXPECT_EQ(SIGN_IN_SUCCESS_PAGE.size(), 224u);
    EXPECT_THAT(std::string(SIGN_IN_SUCCESS_PAGE),
                HasSubstr("<h2>Authentication successful!</h2>"));
    EXPECT_THAT(std::string(SIGN_IN_FAILURE_PAGE), Not(HasSubstr("successful")));
}

TEST(SignInAddresses, EachOutsideAddressIsABuiltInDefaultThatTheEnvironmentOverrides) {
    // SignInServices::real needs a browser to refer to, but this test runs no sign-in, so nothing
    // is opened.
    FakeBrowser browser(test::idle_user());
    {
        // Trailing slashes are cut from the addresses, one here and two in the user information
        // address below. The paths added later begin with a slash of their own, as in
        // "/v1/oauth/token". Plain http is accepted here because the host is loopback.
        const test::ScopedEnv relay("QUILLAN_PROXY_URL", "http://127.0.0.1:4001/");
        const test::ScopedEnv auth("QUILLAN_GOOGLE_AUTH_URL", "http://127.0.0.1:4002");
        const test::ScopedEnv info("QUILLAN_GOOGLE_USERINFO_URL", "https://info.example.test//");
        const test::ScopedEnv client("QUILLAN_OAUTH_CLIENT_ID", "42-x.apps.googleusercontent.com");
        // The list is split at the comma, trimmed and lowered, so " B.example" comes out as
        // "b.example". Addresses are lowered as well, so both sides of the domain comparison have
        // the same case.
        const test::ScopedEnv domains("QUILLAN_ALLOWED_EMAIL_DOMAINS", "a.example, B.example");
        const SignInServices services = SignInServices::real(browser);
        EXPECT_EQ(services.relay_base, "http://127.0.0.1:4001");
        EXPECT_EQ(services.google_auth_base, "http://127.0.0.1:4002");
        EXPECT_EQ(services.google_userinfo_base, "https://info.example.test");
        EXPECT_EQ(services.client_id, "42-x.apps.googleusercontent.com");
        EXPECT_EQ(services.domains.first, "a.example");
        EXPECT_EQ(services.domains.second, "b.example");
        EXPECT_EQ(services.callback_timeout, OAUTH_CALLBACK_TIMEOUT);
    }
    // A null value stands for an unset variable, so the defaults checked below do not depend on
    // the environment the tests are started from.
    const test::ScopedEnv relay("QUILLAN_PROXY_URL", nullptr);
    const test::ScopedEnv info("QUILLAN_GOOGLE_USERINFO_URL", nullptr);
    // Plain http to another computer could be read on the way: the built-in address is used.
    const test::ScopedEnv auth("QUILLAN_GOOGLE_AUTH_URL", "http://accounts.example.test");
    // GoogleTest permits one stderr capture at a time, so each CaptureStderr needs its
    // GetCapturedStderr before the next. The text is dropped here; the capture just keeps it out
    // of the test output.
    CaptureStderr();
    const SignInServices services = SignInServices::real(browser);
    (void)GetCapturedStderr();
    EXPECT_EQ(services.google_auth_base, "https://accounts.google.com");
    EXPECT_EQ(services.google_userinfo_base, "https://www.googleapis.com");
    EXPECT_THAT(services.relay_base, StartsWith("https://"));
}

// ---- The whole flow ----

class SignIn : public ::testing::Test {
  protected:
    // Signs in and lets the browser finish reading what it was sent.
    Result<AuthSession> sign_in(FakeBrowser& browser, bool remember = true,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // The whole sign-in happens inside this call: opening the browser, waiting for the
        // redirect, the exchange and the user information. The timeout covers the wait for the
        // redirect.
        Result<AuthSession> session =
            run_google_sign_in(remember, fakes.services(browser, sleeper, timeout));
        // The sign-in can return while the browser's script is still reading its page. Waiting
        // here lets tests read pages() and the variables their scripts fill in without racing the
        // script.
        browser.finish_visits();
        return session;
    }

    // The one exchange request the relay got, as JSON.
    Json exchange_body() {
        const auto requests = fakes.relay.requests();
        // An ASSERT cannot be used in a function that returns a value, so a wrong count is
        // recorded and the function goes on. With no request at all it returns a null Json instead
        // of reading front() of an empty list.
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? Json() : Json::parse(requests.front().body);
    }

    // GoogleTest builds a new fixture for each test, so request lists and issued codes start
    // empty. Tests that loop over several exchanges make their own local fakes for the same
    // reason.
    FakeSignInServices fakes;
    // Records the waits between attempts instead of sleeping, so retry tests finish quickly and
    // can check the exact delays.
    FakeSleeper sleeper;
};

TEST_F(SignIn, ConsentSignsInWithTheVerifiedChallengeAndAnswersTheSuccessPage) {
    FakeBrowser browser(test::consenting_user(fakes));
    const Result<AuthSession> session = sign_in(browser, /*remember=*/true);
    ASSERT_TRUE(session.has_value()) << session.error().display() << " / " << fakes.last_refusal();

    EXPECT_EQ(session->email, "ada@deruz.com");
    EXPECT_EQ(session->name, "Ada");
    EXPECT_EQ(session->picture_url, "https://lh3.example.test/ada.jpg");
    EXPECT_TRUE(session->remember);
    EXPECT_EQ(session->id_token, fakes.id_token);
    // The expiry is taken from the ID token itself, in seconds since 1970. The two tests after
    // this one show it missing when the token is absent or its expiry is unusable.
    EXPECT_EQ(session->id_token_expires_at, 1'900'000'000);
    EXPECT_EQ(session->refresh_token, fakes.refresh_token);
    EXPECT_EQ(fakes.accepted_exchanges(), 1);

    // The authorization address: the fake Google, the challenge, the loopback redirect.
    ASSERT_EQ(browser.opened().size(), 1u);
    // The callback parser works on a full address too, since it starts at the "?". A missing
    // parameter makes at() throw, which fails the test.
    const auto query = parse_callback_query(browser.opened().front());
    EXPECT_THAT(browser.opened().front(),
                StartsWith(fakes.google.base_url() + "/o/oauth2/v2/auth?client_id="));
    EXPECT_EQ(query.at("code_challenge_method"), "S256");
    EXPECT_EQ(query.at("code_challenge").size(), 43u);
    EXPECT_EQ(query.at("hd"), "quillan-deruz.com");
    // The port differs from run to run, so the pattern fixes the address and leaves the digits
    // open.
    EXPECT_THAT(query.at("redirect_uri"), ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));

    // The browser saw the success page, as it is, and nothing else.
    ASSERT_EQ(browser.pages().size(), 1u);
    EXPECT_EQ(browser.pages().front().status, 200);
    EXPECT_EQ(browser.pages().front().content_type, "text/html");
    EXPECT_EQ(browser.pages().front().body, SIGN_IN_SUCCESS_PAGE);

    // The exchange: JSON, no authorisation, its three keys in order.
    const auto exchange = fakes.relay.requests().front();
    EXPECT_EQ(exchange.header("Content-Type"), "application/json");
    EXPECT_EQ(exchange.header("Authorization"), std::nullopt);
    // Collecting the keys checks that nothing else is sent: ElementsAre fails on a fourth key as
    // well as on a missing one.
    std::vector<std::string> keys;
    const Json sent = exchange_body();
    for (auto it = sent.begin(); it != sent.end(); ++it)
        keys.push_back(it.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("code", "code_verifier", "redirect_uri"));
    // OAuth requires the exchange to repeat the redirect address of the authorization request
    // exactly, port included, or the code is refused.
    EXPECT_EQ(sent["redirect_uri"], query.at("redirect_uri"));
    // The user information with the access token, which goes nowhere else.
    ASSERT_EQ(fakes.google.requests().size(), 1u);
    EXPECT_EQ(fakes.google.requests().front().header("Authorization"),
              "Bearer " + fakes.access_token);

    // The listener is gone with the sign-in.
    EXPECT_EQ(connect_to(port_of(query.at("redirect_uri"))), -1);
}

TEST_F(SignIn, ExchangeAnswerWithoutIdTokenStillSignsInWithoutOne) {
    fakes.id_token.reset();
    FakeBrowser browser(test::consenting_user(fakes));
    const Result<AuthSession> session = sign_in(browser, /*remember=*/false);
    ASSERT_TRUE(session.has_value()) << session.error().display();
    EXPECT_EQ(session->id_token, std::nullopt);
    EXPECT_EQ(session->id_token_expires_at, std::nullopt);
    EXPECT_FALSE(session->remember);
}

TEST_F(SignIn, AnIdTokenWhoseExpiryWouldWrapIsStoredWithoutOne) {
    // Taking more than 5 from this value would overflow a signed 64-bit integer, so any larger
    // safety margin subtracted from the expiry would wrap to a date far in the future. The sign-in
    // must still succeed and keep the token; just the expiry is left out.
    fakes.id_token = test::fake_id_token(std::numeric_limits<std::int64_t>::min() + 5);
    FakeBrowser browser(test::consenting_user(fakes));
    const Result<AuthSession> session = sign_in(browser);
    ASSERT_TRUE(session.has_value()) << session.error().display();
    EXPECT_EQ(session->id_token, fakes.id_token);
    EXPECT_EQ(session->id_token_expires_at, std::nullopt);
}

// A redirect with this attempt's state that does not complete it ends it: the neutral page,
// nothing of the query in it, no exchange.
TEST_F(SignIn, RedirectsThatDoNotCompleteTheSignInGetTheNeutralPageAndNoExchange) {
    // The queries are functions because the state is drawn afresh for each attempt and is known
    // only once the browser is sent to the authorization address.
    const struct {
        const char* name;
        std::function<std::string(const AuthorizationVisit&)> query;
        std::string error;
    } cases[] = {
        {"user cancelled",
         [](const AuthorizationVisit& v) { return "?state=" + v.state + "&error=access_denied"; },
         "OAuth error: Google returned error: access_denied"},
        {"error and code",
         [](const AuthorizationVisit& v) {
             // The code must be ignored when an error comes with it. Its value is distinctive so
             // that the check on the page below can look for it.
             return "?state=" + v.state + "&error=server_error&code=stolen1";
         },
         "OAuth error: Google returned error: server_error"},
        {"no code", [](const AuthorizationVisit& v) { return "?state=" + v.state; },
         "OAuth error: No authorization code in callback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBrowser browser(test::redirect_with(c.query));
        const Result<AuthSession> session = sign_in(browser);
        ASSERT_FALSE(session.has_value());
        // user_sentence puts "OAuth error: " in front of the error's own text, so the expected
        // strings here are longer than those in the callback_code test.
        EXPECT_EQ(user_sentence(session.error()), c.error);
        ASSERT_EQ(browser.pages().size(), 1u);
        const test::BrowserPage page = browser.pages().front();
        EXPECT_EQ(page.status, 400);
        EXPECT_EQ(page.body, SIGN_IN_FAILURE_PAGE);
        for (const char* echoed : {"stolen1", "access_denied", "server_error"})
            EXPECT_THAT(page.body, Not(HasSubstr(echoed)));
        // The fakes are shared by all the rows, so this also confirms that no earlier row reached
        // the relay.
        EXPECT_TRUE(fakes.relay.requests().empty());
    }
}

// Any local process can reach the listener's port (another user's too: it is readable in
// /proc/net/tcp). A request without this attempt's state gets the neutral page and cannot end
// the attempt; the browser's redirect that comes after it still signs in.
TEST_F(SignIn, StrayRequestsBeforeTheBrowsersAreAnsweredNeutrallyAndTheSignInGoesOn) {
    // In order: a head with no request line, a wrong state with a code, a code with no state, and
    // the icon request that browsers send unasked. The listener must read past each of them and
    // keep waiting.
    const std::vector<std::string> strays = {
        "\r\n\r\n",
        "GET /?state=forged1&code=stolen1 HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /?code=stolen1 HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    std::vector<std::string> stray_answers;
    FakeBrowser browser([&](FakeBrowser& self, const AuthorizationVisit& visit) {
        for (const std::string& stray : strays) {
            const int connection = connect_to(port_of(visit.redirect_uri));
            // In a lambda, ASSERT leaves just the lambda, and the test itself carries on. The
            // later comparison of the number of answers catches a script that stopped early.
            ASSERT_GE(connection, 0);
            send_all(connection, stray);
            // Reading until the connection closes means each stray has been fully dealt with
            // before the next is sent, and all of them before the real redirect.
            stray_answers.push_back(read_to_end(connection));
            ::close(connection);
        }
        // consenting_user returns a script, which is called here with the same browser and visit,
        // so the normal redirect follows the strays.
        test::consenting_user(fakes)(self, visit);
    });
    const Result<AuthSession> session = sign_in(browser);
    ASSERT_TRUE(session.has_value()) << session.error().display();
    EXPECT_EQ(fakes.accepted_exchanges(), 1);
    ASSERT_EQ(stray_answers.size(), strays.size());
    for (const std::string& answer : stray_answers) {
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
        EXPECT_THAT(answer, ::testing::EndsWith(std::string(SIGN_IN_FAILURE_PAGE)));
        EXPECT_THAT(answer, Not(HasSubstr("stolen1")));
    }
    // The strays went over raw sockets and are not among the browser's pages, so the single page
    // is the answer to the real redirect.
    ASSERT_EQ(browser.pages().size(), 1u);
    EXPECT_EQ(browser.pages().front().status, 200);
}

TEST_F(SignIn, OnlyStrayRequestsLeaveTheSignInWaitingUntilItsDeadline) {
    FakeBrowser browser(test::redirect_with(
        [](const AuthorizationVisit&) { return "?state=forged1&code=stolen1"; }));
    // Three seconds leave time for the stray request to be answered while the listener is still
    // open. The rest of the wait then shows that the answer did not end the attempt.
    const Result<AuthSession> session = sign_in(browser, true, std::chrono::seconds(3));
    ASSERT_FALSE(session.has_value());
    // The outcome is a time-out, not the state mismatch that callback_code reports for such a
    // query: a wrong state does not end the attempt, so its error does not reach the user.
    EXPECT_EQ(user_sentence(session.error()),
              "OAuth error: OAuth timed out — no response from browser");
    ASSERT_EQ(browser.pages().size(), 1u);
    EXPECT_EQ(browser.pages().front().status, 400);
    EXPECT_EQ(browser.pages().front().body, SIGN_IN_FAILURE_PAGE);
    EXPECT_TRUE(fakes.relay.requests().empty());
}

TEST_F(SignIn, PercentEncodedStateStillMatches) {
    FakeBrowser browser(test::redirect_with([this](const AuthorizationVisit& v) {
        std::string encoded;
        // Every character is escaped, even those that need no escaping: "A" becomes "%41". The
        // state must therefore be compared after decoding. The cast keeps a char with its top bit
        // set from being formatted as a negative number.
        for (const char character : v.state)
            encoded += fmt::format("%{:02X}", static_cast<unsigned char>(character));
        return "?state=" + encoded + "&code=" + fakes.issue_code(v.challenge, v.redirect_uri);
    }));
    const Result<AuthSession> session = sign_in(browser);
    EXPECT_TRUE(session.has_value()) << session.error().display();
}

TEST_F(SignIn, NoRedirectWithinTheDeadlineTimesOutAndClosesTheListener) {
    // Only the deadline itself is shortened here; the program waits OAUTH_CALLBACK_TIMEOUT.
    static_assert(OAUTH_CALLBACK_TIMEOUT == std::chrono::seconds(120));
    FakeBrowser browser(test::idle_user());
    const Result<AuthSession> session = sign_in(browser, true, std::chrono::milliseconds(300));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(user_sentence(session.error()),
              "OAuth error: OAuth timed out — no response from browser");
    // The browser was opened even though no redirect followed, so the address it was given still
    // tells which port the listener had.
    const auto query = parse_callback_query(browser.opened().front());
    EXPECT_EQ(connect_to(port_of(query.at("redirect_uri"))), -1);
}

TEST_F(SignIn, AClientThatSendsNothingNeitherBlocksTheRedirectNorOutlastsTheDeadline) {
    int silent = -1;
    FakeBrowser browser([&](FakeBrowser& self, const AuthorizationVisit& visit) {
        // This connection is made before the redirect and sends nothing. A listener that served
        // one client at a time would wait on it and miss the redirect behind it.
        silent = connect_to(port_of(visit.redirect_uri));
        test::consenting_user(fakes)(self, visit);
    });
    const Result<AuthSession> session = sign_in(browser);
    ASSERT_TRUE(session.has_value()) << session.error().display();
    ASSERT_GE(silent, 0);
    // Closed unanswered when the sign-in ended.
    EXPECT_EQ(read_to_end(silent), "");
    ::close(silent);

    // Alone, it holds the listener only until the deadline.
    int alone = -1;
    FakeBrowser quiet([&](FakeBrowser&, const AuthorizationVisit& visit) {
        alone = connect_to(port_of(visit.redirect_uri));
    });
    // The first half showed the silent client losing to a redirect. Here no redirect comes, and
    // its open connection must not extend the 300 milliseconds.
    const Result<AuthSession> timed_out = sign_in(quiet, true, std::chrono::milliseconds(300));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().text(), "OAuth timed out — no response from browser");
    EXPECT_EQ(read_to_end(alone), "");
    ::close(alone);
}

TEST_F(SignIn, OnlyTheFirstRequestIsAnsweredAndOnlyOnce) {
    std::string first_answer;
    std::string late_answer;
    bool late_refused = false;
    FakeBrowser browser([&](FakeBrowser&, const AuthorizationVisit& visit) {
        const int port = port_of(visit.redirect_uri);
        // Connected ahead of the redirect, so that it is already waiting when the listener
        // answers. A connection tried afterwards would be refused and could not show what happens
        // to one still open.
        const int late = connect_to(port);
        const int first = connect_to(port);
        // A second request pipelined behind the redirect on the same connection.
        send_all(first, good_redirect(fakes, visit) + "GET /?again HTTP/1.1\r\nHost: x\r\n\r\n");
        // The read lasts until the listener closes, so a second answer to the pipelined request
        // would be in this text and would raise the count of status lines checked below.
        first_answer = read_to_end(first);
        ::close(first);
        // A request on a connection accepted before the answer, sent after it.
        send_all(late, "GET /?state=" + visit.state + " HTTP/1.1\r\nHost: x\r\n\r\n");
        // The late request carries the right state but no code. If it were read, it would earn the
        // failure page; an empty answer shows the connection was closed without one.
        late_answer = read_to_end(late);
        ::close(late);
        // Tested inside the script, while the sign-in may still be busy with the exchange: the
        // port must be closed once the redirect has been answered, not just when the whole sign-in
        // is over.
        late_refused = connect_to(port) == -1;
    });
    const Result<AuthSession> session = sign_in(browser);
    ASSERT_TRUE(session.has_value()) << session.error().display();
    // Each answer begins with a status line containing "HTTP/1.1 ", so one occurrence means one
    // answer.
    EXPECT_EQ(count_of(first_answer, "HTTP/1.1 "), 1u) << first_answer;
    EXPECT_THAT(first_answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(first_answer, HasSubstr("\r\nContent-Type: text/html\r\n"));
    EXPECT_EQ(late_answer, "");
    EXPECT_TRUE(late_refused);
}

TEST_F(SignIn, AConnectionFromOutsideTheLoopbackRangeIsDroppedUnread) {
    // The test needs a second address to connect from. On a machine that has just loopback it is
    // skipped, not failed.
    const std::optional<in_addr> source = non_loopback_address();
    if (!source)
        GTEST_SKIP() << "this machine has no IPv4 address outside 127.0.0.0/8";
    int outsider = -1;
    std::string outsider_answer;
    FakeBrowser browser([&](FakeBrowser& self, const AuthorizationVisit& visit) {
        // A complete, well-formed redirect, even with the right state: it must not count.
        outsider = connect_from(*source, port_of(visit.redirect_uri));
        ASSERT_GE(outsider, 0);
        // The query is an error with the right state, which would end the attempt at once if it
        // were read. The successful sign-in afterwards is thus proof that it was not.
        send_all(outsider, "GET /?state=" + visit.state +
                               "&error=access_denied HTTP/1.1\r\n"
                               "Host: x\r\n\r\n");
        outsider_answer = read_to_end(outsider);
        ::close(outsider);
        test::consenting_user(fakes)(self, visit);
    });
    const Result<AuthSession> session = sign_in(browser);
    ASSERT_TRUE(session.has_value()) << session.error().display();
    // Not even the neutral page is sent, unlike the answer to a stray request from the loopback
    // range.
    EXPECT_EQ(outsider_answer, "");
    EXPECT_EQ(fakes.accepted_exchanges(), 1);
}

TEST_F(SignIn, AnOverlongRequestHeadIsDroppedUnanswered) {
    std::string overlong_answer;
    FakeBrowser browser([&](FakeBrowser& self, const AuthorizationVisit& visit) {
        const int overlong = connect_to(port_of(visit.redirect_uri));
        // "GET /?" adds 6 characters to the 10 extra ones, so the head is 16 bytes over the limit,
        // and it has no closing empty line. The listener must give up by size, without waiting for
        // the end of the head.
        send_all(overlong, "GET /?" + std::string(REDIRECT_HEAD_MAX_BYTES + 10, 'a'));
        overlong_answer = read_to_end(overlong);
        ::close(overlong);
        test::consenting_user(fakes)(self, visit);
    });
    const Result<AuthSession> session = sign_in(browser);
    EXPECT_TRUE(session.has_value()) << session.error().display();
    EXPECT_EQ(overlong_answer, "");
}

TEST_F(SignIn, ABrowserThatCannotBeOpenedEndsTheSignIn) {
    FakeBrowser browser(test::idle_user());
    // The failure is reported straight away with the browser's own message, where waiting for a
    // redirect that cannot come would end in the time-out sentence.
    browser.refuse_to_open = true;
    const Result<AuthSession> session = sign_in(browser);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(user_sentence(session.error()),
              "OAuth error: Failed to open browser: no browser here");
}

TEST_F(SignIn, UnreachableRelayIsTriedThreeTimesSevenHundredFiftyMillisecondsApart) {
    test::RefusingPort nowhere;
    FakeBrowser browser(test::consenting_user(fakes));
    SignInServices services = fakes.services(browser, sleeper);
    // Just the relay is moved to a port that refuses connections; the redirect still works, so the
    // failure falls in the exchange. The services are changed by hand because sign_in() builds its
    // own and has no place for this.
    services.relay_base = nowhere.base_url();
    CaptureStderr();
    const Result<AuthSession> session = run_google_sign_in(true, services);
    const std::string log = GetCapturedStderr();
    ASSERT_FALSE(session.has_value());
    EXPECT_THAT(user_sentence(session.error()),
                StartsWith("OAuth error: Token exchange via proxy failed: "));
    // Three attempts have two gaps between them, and nothing is waited for after the last.
    EXPECT_EQ(sleeper.waits(),
              (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(750),
                                                      std::chrono::milliseconds(750)}));
    // The first two failures each write an attempt line that announces a retry. The third writes
    // the "failed after" line instead, whose wording does not match the counted text.
    EXPECT_EQ(count_of(log, "[auth] token exchange attempt "), 2u) << log;
    EXPECT_THAT(log, HasSubstr("[auth] token exchange attempt 1/3 could not connect to " +
                               nowhere.base_url() + "/v1/oauth/token, retrying: "));
    EXPECT_THAT(log, HasSubstr("[auth] token exchange failed after 3 attempt(s): "));
}

// The sentences are compared by their beginnings, since a parser's own description of the trouble
// may follow. The 599 row shows the text used for a status without a standard phrase.
TEST_F(SignIn, ExchangeFailuresAndTheirSentences) {
    const struct {
        const char* name;
        test::FakeAnswer answer;
        std::string sentence;
    } cases[] = {
        {"refused",
         {.status = 400, .body = "code already used"},
         "OAuth error: Token exchange error (400 Bad Request): code already used"},
        {"odd status",
         {.status = 599, .body = ""},
         "OAuth error: Token exchange error (599 <unknown status code>): "},
        {"not JSON",
         {.status = 200, .body = "<html>"},
         "OAuth error: Failed to parse token response: "},
        {"no access token",
         {.status = 200, .body = R"({"id_token":"x"})"},
         "OAuth error: No access_token in response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSignInServices local;
        // The prepared answer replaces the fake relay's own, so the redirect and the code are good
        // and the exchange answer alone is at fault.
        local.relay.push(c.answer);
        FakeBrowser browser(test::consenting_user(local));
        CaptureStderr();
        const Result<AuthSession> session =
            run_google_sign_in(true, local.services(browser, sleeper));
        const std::string log = GetCapturedStderr();
        ASSERT_FALSE(session.has_value());
        EXPECT_THAT(user_sentence(session.error()), StartsWith(c.sentence));
        // A retry is for a connection that could not be made. Once the relay has answered, the
        // code may be used up, and sending it again could not help.
        EXPECT_EQ(local.relay.requests().size(), 1u) << "no second attempt";
        // Without an access token there is nothing to ask Google with, so the user information
        // must not be requested.
        EXPECT_TRUE(local.google.requests().empty());
        if (c.answer.status == 400)
            EXPECT_THAT(
                log,
                HasSubstr("[auth] token exchange rejected (400 Bad Request): code already used"));
    }
}

TEST_F(SignIn, ARelayThatEchoesTheRequestLeaksNeitherCodeNorVerifier) {
    // The fake relay answers 400 and repeats the request it got. An error body is normally shown
    // to the user and logged, which is how the code and verifier could get out.
    fakes.echo_exchange_status = 400;
    FakeBrowser browser(test::consenting_user(fakes));
    CaptureStderr();
    const Result<AuthSession> session = sign_in(browser);
    const std::string log = GetCapturedStderr();
    ASSERT_FALSE(session.has_value());
    // Both secrets are new in each run, so the test takes them from the request the relay
    // received.
    const Json sent = exchange_body();
    const std::string sentence = user_sentence(session.error());
    // This shows that the echoed body did reach the sentence and was masked there. Without it, the
    // checks below would also pass if the body had simply been left out.
    EXPECT_THAT(sentence, HasSubstr("<redacted>"));
    for (const std::string secret :
         {sent["code"].get<std::string>(), sent["code_verifier"].get<std::string>()}) {
        EXPECT_THAT(sentence, Not(HasSubstr(secret)));
        EXPECT_THAT(log, Not(HasSubstr(secret)));
    }
}

TEST_F(SignIn, UserInfoFailuresAndTheirSentences) {
    {
        SCOPED_TRACE("an error answer has no e-mail, and is not retried");
        FakeSignInServices local;
        // The body is valid JSON, so what the user reads is the missing e-mail and not the 401
        // status.
        local.google.push({.status = 401, .body = R"({"error":{"code":401}})"});
        FakeBrowser browser(test::consenting_user(local));
        const Result<AuthSession> session =
            run_google_sign_in(true, local.services(browser, sleeper));
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(user_sentence(session.error()), "OAuth error: No email in user info");
        EXPECT_EQ(local.google.requests().size(), 1u);
    }
    {
        SCOPED_TRACE("not JSON");
        FakeSignInServices local;
        local.google.push({.status = 200, .body = "<html>"});
        FakeBrowser browser(test::consenting_user(local));
        const Result<AuthSession> session =
            run_google_sign_in(true, local.services(browser, sleeper));
        ASSERT_FALSE(session.has_value());
        EXPECT_THAT(user_sentence(session.error()),
                    StartsWith("OAuth error: Failed to parse user info: "));
    }
    {
        SCOPED_TRACE("unreachable: three attempts");
        test::RefusingPort nowhere;
        // A separate recorder, so the count of waits below belongs to this sign-in alone.
        FakeSleeper waits;
        FakeBrowser browser(test::consenting_user(fakes));
        SignInServices services = fakes.services(browser, waits);
        // The exchange succeeds here, so the access token is already in hand when the connection
        // to the user information service is refused.
        services.google_userinfo_base = nowhere.base_url();
        CaptureStderr();
        const Result<AuthSession> session = run_google_sign_in(true, services);
        const std::string log = GetCapturedStderr();
        ASSERT_FALSE(session.has_value());
        EXPECT_THAT(user_sentence(session.error()),
                    StartsWith("OAuth error: Failed to fetch user info: "));
        EXPECT_EQ(waits.waits().size(), 2u);
        EXPECT_EQ(count_of(log, "[auth] userinfo attempt "), 2u) << log;
        EXPECT_THAT(log, HasSubstr("[auth] userinfo failed after 3 attempt(s): "));
        // The failing request carries the access token in its Authorization header; the log may
        // describe the failure but not the token.
        EXPECT_THAT(log, Not(HasSubstr(fakes.access_token)));
    }
}

// The "hd" parameter merely suggests a domain to Google's sign-in page, so an account from
// elsewhere can come back. The address in the user information is what decides, after the exchange
// has already succeeded.
TEST_F(SignIn, AnAccountOfAnotherDomainIsRefusedWithTheDomainSentence) {
    const struct {
        std::string email;
        bool allowed;
    } cases[] = {
        {"ADA@DERUZ.COM", true},
        {"ada@sub.deruz.com", false},
        {"ada@gmail.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        FakeSignInServices local;
        local.user_info["email"] = c.email;
        FakeBrowser browser(test::consenting_user(local));
        const Result<AuthSession> session =
            run_google_sign_in(true, local.services(browser, sleeper));
        if (c.allowed) {
            ASSERT_TRUE(session.has_value()) << session.error().display();
            // An upper-case address is accepted, and the session stores it in lower case, so one
            // account does not appear under two spellings.
            EXPECT_EQ(session->email, "ada@deruz.com");
        } else {
            ASSERT_FALSE(session.has_value());
            // A refused domain has its own error kind, and its sentence reaches the user without
            // the "OAuth error: " prefix of the other failures.
            EXPECT_EQ(session.error().kind(), AppError::Kind::InvalidEmailDomain);
            EXPECT_EQ(user_sentence(session.error()),
                      "Only @quillan-deruz.com and @deruz.com emails are allowed");
        }
    }
}

}  // namespace
}  // namespace quillan
