// The outside of a sign-in, on loopback: Google (its authorization page as the browser meets
// it, handing out codes bound to the PKCE challenge, and its user information), the relay's
// sign-in endpoints (the code exchange, which checks the S256 challenge against the verifier,
// and the token refresh), and the user's browser, which visits the authorization address on a
// thread of its own and does what the test scripted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/platform/opener.hpp"
#include "base/strict_json.hpp"
#include "domain/auth/google_sign_in.hpp"
#include "support/fake_service.hpp"

namespace quillan::test {

// A well-formed identity token whose payload is {"sub": subject, "exp": exp} (no "exp" when
// none); its signature is not real.
[[nodiscard]] std::string fake_id_token(std::optional<std::int64_t> exp,
                                        std::string_view subject = "user-1");

class FakeSignInServices {
  public:
    FakeSignInServices();

    // What the relay hands out for a good code; an absent one is left out of the answer.
    std::string access_token = "ya29.fake-access-token";
    std::optional<std::string> id_token = fake_id_token(1'900'000'000);
    std::optional<std::string> refresh_token = "1//fake-refresh-token";
    // What Google reports for the access token.
    Json user_info = {{"email", "Ada@Deruz.com"},
                      {"name", "Ada"},
                      {"picture", "https://lh3.example.test/ada.jpg"}};

    // When set, the exchange answers this status with a body that echoes the whole request,
    // as a careless service might.
    std::optional<int> echo_exchange_status;

    // Google's consent: a fresh code bound to the challenge and the redirect address.
    [[nodiscard]] std::string issue_code(const std::string& challenge,
                                         const std::string& redirect_uri);
    // Exchanges the relay accepted (a good code, the same redirect, a verifier that hashes to
    // the challenge).
    [[nodiscard]] int accepted_exchanges() const;
    // Why the relay refused the last exchange it refused; empty when none was refused.
    [[nodiscard]] std::string last_refusal() const;

    // A sign-in aimed at these fakes with `domains` as the allowed ones.
    [[nodiscard]] SignInServices services(
        Opener& browser, Sleeper& sleeper,
        std::chrono::milliseconds callback_timeout = std::chrono::seconds(20)) const;

    // Requests of scripted answers (`push`) are answered first; the rest as described above.
    FakeService google;
    FakeService relay;

  private:
    struct Grant {
        std::string challenge;
        std::string redirect_uri;
    };
    FakeAnswer exchange(const RecordedRequest& request);
    FakeAnswer answer_user_info(const RecordedRequest& request);

    mutable std::mutex mutex_;
    std::map<std::string, Grant> grants_;
    int next_code_ = 1;
    int accepted_ = 0;
    std::string last_refusal_;
};

// What the browser read off the authorization address.
struct AuthorizationVisit {
    std::string url;
    std::map<std::string, std::string> query;  // decoded
    std::string redirect_uri;
    std::string state;
    std::string challenge;
};

// A page the browser received from the program's listener, or why it got none.
struct BrowserPage {
    int status = 0;  // 0: no answer
    std::string content_type;
    std::string body;
    std::string error;
};

class FakeBrowser final : public Opener {
  public:
    using Visit = std::function<void(FakeBrowser&, const AuthorizationVisit&)>;

    explicit FakeBrowser(Visit visit);
    // Waits for the visits it started.
    ~FakeBrowser() override;

    // Records the address and starts the visit on a thread of its own; fails with `Internal`
    // "no browser here" when `refuse_to_open` is set.
    [[nodiscard]] Status open_url(std::string_view url) override;

    // GET `url` as a browser would; the page is recorded and returned.
    BrowserPage get(const std::string& url);

    // Waits until every visit started so far has ended.
    void finish_visits();

    [[nodiscard]] std::vector<std::string> opened() const;
    [[nodiscard]] std::vector<BrowserPage> pages() const;

    bool refuse_to_open = false;

  private:
    Visit visit_;
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<BrowserPage> pages_;
    std::vector<std::thread> visits_;
};

// The browser of a user who consents: Google issues a code for the challenge, and the browser
// follows the redirect with the state and the code.
[[nodiscard]] FakeBrowser::Visit consenting_user(FakeSignInServices& services);
// The same redirect with `query` in place of state and code (a cancel, a forged state, ...).
[[nodiscard]] FakeBrowser::Visit redirect_with(
    std::function<std::string(const AuthorizationVisit&)> query);
// A browser that never comes back.
[[nodiscard]] FakeBrowser::Visit idle_user();

}  // namespace quillan::test
