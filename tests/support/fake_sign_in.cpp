/*
 * Plays both ends of a sign-in for tests: the services that grant and check codes, and the browser
 * that carries a code back. A visit begun by `open_url` runs on its own thread; with
 * `consenting_user` it takes a code from `issue_code` and delivers it to the redirect address
 * through `get`. That code, posted to the relay together with its verifier, is checked by
 * `exchange` against the stored grant, and the access token handed out there is what the user
 * information endpoint expects. Visits and request handlers run on different threads, so grants,
 * counters and recorded pages sit behind mutexes.
 */
#include "support/fake_sign_in.hpp"

#include <sodium.h>

#include <array>

#include <fmt/format.h>

#include "domain/auth/pkce.hpp"
#include "support/auth_fixture.hpp"

namespace quillan::test {

namespace {

// The S256 challenge as Google computes it, hashed here rather than by the program's own
// function (its encoding is pinned to outside values in the PKCE test).
std::string s256(std::string_view verifier) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()),
                       verifier.size());
    // The raw 32 digest bytes are encoded, not their hex spelling, which gives 43 characters.
    return base64url_no_padding(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

std::string fake_id_token(std::optional<std::int64_t> exp, std::string_view subject) {
    Json claims = {{"sub", std::string(subject)}};
    if (exp)
        claims["exp"] = *exp;
    // Only the middle part depends on the arguments: without `exp` and with the default subject it
    // encodes {"sub":"user-1"}.
    return "eyJhbGciOiJSUzI1NiJ9." + base64url_no_padding(claims.dump()) + ".c2lnbmF0dXJl";
}

FakeSignInServices::FakeSignInServices() {
    // `sodium_init` returns 1 when the library is already running, so only a negative result is a
    // failure and a test may build several of these.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not start");
    relay.set_responder([this](const RecordedRequest& request) {
        if (request.method == "POST" && request.path == RELAY_OAUTH_TOKEN_PATH)
            return exchange(request);
        return FakeAnswer{.status = 404, .body = "no such path"};
    });
    google.set_responder([this](const RecordedRequest& request) {
        if (request.method == "GET" && request.path == GOOGLE_USERINFO_PATH)
            return answer_user_info(request);
        return FakeAnswer{.status = 404, .body = "no such path"};
    });
}

std::string FakeSignInServices::issue_code(const std::string& challenge,
                                           const std::string& redirect_uri) {
    std::lock_guard lock(mutex_);
    // The counter only grows, so codes never repeat within one object and a new grant cannot
    // overwrite an older one.
    std::string code = fmt::format("4/fake-code-{}", next_code_++);
    grants_[code] = Grant{challenge, redirect_uri};
    return code;
}

int FakeSignInServices::accepted_exchanges() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::string FakeSignInServices::last_refusal() const {
    std::lock_guard lock(mutex_);
    return last_refusal_;
}

// The lock is held from lookup to erase, so two requests racing with one code cannot both succeed.
// A refusal leaves the grant in place: a wrong verifier does not use up the code, and a later
// correct exchange still works.
FakeAnswer FakeSignInServices::exchange(const RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard lock(mutex_);
    // Comes before any check, so an echoed exchange neither spends the code nor changes
    // `last_refusal_`.
    if (echo_exchange_status)
        return FakeAnswer{.status = *echo_exchange_status, .body = "cannot use " + request.body};
    const auto refuse = [&](std::string why) {
        last_refusal_ = std::move(why);
        return json_answer(400, {{"error", "invalid_grant"}});
    };
    // A body that is not JSON parses to a discarded value rather than throwing, and is refused
    // here as well.
    if (!body.is_object() || !body.contains("code") || !body.contains("code_verifier") ||
        !body.contains("redirect_uri")) {
        return refuse("a key is missing");
    }
    const auto grant = grants_.find(body["code"].get<std::string>());
    if (grant == grants_.end())
        return refuse("unknown code");
    if (body["redirect_uri"] != grant->second.redirect_uri)
        return refuse("another redirect address");
    if (s256(body["code_verifier"].get<std::string>()) != grant->second.challenge)
        return refuse("the verifier does not match the challenge");
    // A code is good once.
    grants_.erase(grant);
    ++accepted_;
    Json answer = {{"access_token", access_token}, {"token_type", "Bearer"}};
    if (id_token)
        answer["id_token"] = *id_token;
    if (refresh_token)
        answer["refresh_token"] = *refresh_token;
    return json_answer(200, answer);
}

FakeAnswer FakeSignInServices::answer_user_info(const RecordedRequest& request) {
    // A missing header is an empty optional, which differs from any string, so it gets the 401
    // too.
    if (request.header("Authorization") != "Bearer " + access_token)
        return json_answer(401, {{"error", {{"code", 401}, {"status", "UNAUTHENTICATED"}}}});
    return json_answer(200, user_info);
}

SignInServices FakeSignInServices::services(Opener& browser, Sleeper& sleeper,
                                            std::chrono::milliseconds callback_timeout) const {
    // One client serves every instance and lives until the program ends, so the raw pointer below
    // stays valid; `browser` and `sleeper` must be kept alive by the caller.
    static const std::shared_ptr<HttpClient> client = make_test_client();
    return SignInServices{.client = client.get(),
                          .opener = &browser,
                          .sleeper = &sleeper,
                          .relay_base = relay.base_url(),
                          .google_auth_base = google.base_url(),
                          .google_userinfo_base = google.base_url(),
                          .client_id = "123-fake.apps.googleusercontent.com",
                          .domains = {"quillan-deruz.com", "deruz.com"},
                          .callback_timeout = callback_timeout};
}

FakeBrowser::FakeBrowser(Visit visit) : visit_(std::move(visit)) {}

FakeBrowser::~FakeBrowser() {
    finish_visits();
}

void FakeBrowser::finish_visits() {
    std::vector<std::thread> running;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but joined after it is released, because a running visit needs
        // the same mutex in `get` and would otherwise deadlock. A second call finds the list
        // empty.
        running.swap(visits_);
    }
    for (std::thread& visit : running) {
        if (visit.joinable())
            visit.join();
    }
}

Status FakeBrowser::open_url(std::string_view url) {
    // Returns before anything is recorded, so `opened()` does not show a refused address.
    if (refuse_to_open)
        return fail(AppError::internal("no browser here"));
    AuthorizationVisit visit;
    visit.url = std::string(url);
    visit.query = parse_callback_query(url);
    visit.redirect_uri = visit.query["redirect_uri"];
    visit.state = visit.query["state"];
    visit.challenge = visit.query["code_challenge"];
    std::lock_guard lock(mutex_);
    opened_.push_back(visit.url);
    // The thread gets its own copy of `visit`, since the local one is gone once this function
    // returns.
    visits_.emplace_back([this, visit] { visit_(*this, visit); });
    return {};
}

BrowserPage FakeBrowser::get(const std::string& url) {
    static const std::shared_ptr<HttpClient> client = make_test_client();
    HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(20);
    BrowserPage page;
    if (Result<HttpResponse> response = client->send(request)) {
        page.status = static_cast<int>(response->status);
        page.content_type = response->header("content-type").value_or("");
        page.body = response->body;
    } else {
        page.error = response.error().display();
    }
    // Locked only after the request is over, so a slow answer does not block `opened()` or
    // `pages()`. Failed requests are recorded too, with status 0.
    std::lock_guard lock(mutex_);
    pages_.push_back(page);
    return page;
}

std::vector<std::string> FakeBrowser::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<BrowserPage> FakeBrowser::pages() const {
    std::lock_guard lock(mutex_);
    return pages_;
}

FakeBrowser::Visit consenting_user(FakeSignInServices& services) {
    return [&services](FakeBrowser& browser, const AuthorizationVisit& visit) {
        std::string code = services.issue_code(visit.challenge, visit.redirect_uri);
        // As Google sends it: the code's "/" percent-encoded.
        std::string encoded;
        // For example, "4/fake-code-1" becomes "4%2Ffake-code-1".
        for (const char character : code)
            encoded += character == '/' ? std::string("%2F") : std::string(1, character);
        browser.get(fmt::format("{}/?state={}&code={}&scope=email%20profile", visit.redirect_uri,
                                visit.state, encoded));
    };
}

FakeBrowser::Visit redirect_with(std::function<std::string(const AuthorizationVisit&)> query) {
    return [query = std::move(query)](FakeBrowser& browser, const AuthorizationVisit& visit) {
        // Only the "/" is added here, so `query` must supply its own "?", as in
        // "?error=access_denied".
        browser.get(fmt::format("{}/{}", visit.redirect_uri, query(visit)));
    };
}

FakeBrowser::Visit idle_user() {
    // The address is still recorded, but the visit ends at once and no redirect is ever requested.
    return [](FakeBrowser&, const AuthorizationVisit&) {};
}

}  // namespace quillan::test
