/*
 * Drives one browser sign-in from fresh PKCE values to a filled `AuthSession`. The listener comes
 * first because its port is part of the redirect address, which must be the same in the
 * authorization page and in the code exchange. The redirect yields a code, the relay turns it into
 * tokens, and the access token fetches the account whose e-mail decides the outcome. Everything
 * passes through locals, so a failed step returns an error and no partial session. The two HTTP
 * steps redact the texts they log or return.
 */
#include "domain/auth/google_sign_in.hpp"

#include <sodium.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "base/platform/redirect_listener.hpp"
#include "base/service_settings.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "domain/auth/id_token.hpp"
#include "domain/auth/pkce.hpp"
#include "domain/auth/token_redaction.hpp"

namespace quillan {

namespace {

// Returns -1 for a character that is no hex digit, so callers test for `>= 0`; 'b' gives 98 - 97 +
// 10 = 11.
int hex_value(char character) {
    if (character >= '0' && character <= '9')
        return character - '0';
    if (character >= 'a' && character <= 'f')
        return character - 'a' + 10;
    if (character >= 'A' && character <= 'F')
        return character - 'A' + 10;
    return -1;
}

// Bytes that are not UTF-8 become U+FFFD, one for each maximal invalid run start.
std::string as_utf8(std::string_view bytes) {
    // Valid text is returned byte for byte; the ICU round trip below is needed only to replace
    // invalid sequences.
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    const icu::UnicodeString decoded = icu::UnicodeString::fromUTF8(
        icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
    std::string text;
    decoded.toUTF8String(text);
    return text;
}

// Collects raw bytes and reads them as UTF-8 only at the end, because one character can span
// several escapes: "%C3%A9" is two bytes that form a letter only together.
std::string decode_query_value(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t index = 0; index < value.size(); ++index) {
        const char character = value[index];
        if (character == '+') {
            bytes.push_back(' ');
        } else if (character == '%') {
            // The bounds tests make an escape cut off by the end of the value count as malformed:
            // "%4" leaves `low` at -1 and appends nothing, while "%2F" appends 2 * 16 + 15 = 47, a
            // slash.
            const int high = index + 1 < value.size() ? hex_value(value[index + 1]) : -1;
            const int low = index + 2 < value.size() ? hex_value(value[index + 2]) : -1;
            if (high >= 0 && low >= 0)
                bytes.push_back(static_cast<char>(high * 16 + low));
            // Well-formed or not, the "%" and the two characters after it are consumed.
            index += std::min<std::size_t>(2, value.size() - index - 1);
        } else {
            bytes.push_back(character);
        }
    }
    return as_utf8(bytes);
}

// Compared in constant time: the state is the one secret the redirect carries back.
bool same_state(std::string_view received, std::string_view expected) {
    // The sizes must be compared first, since `sodium_memcmp` reads `expected.size()` bytes from
    // both sides and would run past a shorter `received`.
    return received.size() == expected.size() &&
           sodium_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

HttpRequest sign_in_request(std::string method, std::string url) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(SIGN_IN_REQUEST_TIMEOUT);
    // A body that breaks off still comes back as a response, so both callers have to look at
    // `body_error` before they parse.
    request.unread_body = UnreadBody::KeepStatus;
    return request;
}

// The answer's body, or "<unreadable body: {}>" when it broke off.
std::string body_text(const HttpResponse& response) {
    if (response.body_error)
        return fmt::format("<unreadable body: {}>", error_chain_redacted(*response.body_error));
    return response.body;
}

// Only the access token is required; the other two stay empty when the relay's answer lacks them
// or holds something other than a string.
struct ExchangedTokens {
    std::string access_token;
    std::optional<std::string> id_token;
    std::optional<std::string> refresh_token;
};

// The secrets one sign-in sends out; none of them may come back in a text.
struct SentSecrets {
    // These are views, so the strings behind them must outlive this object; a secret not in play
    // at a step is left empty.
    std::string_view code;
    std::string_view code_verifier;
    std::string_view access_token;

    [[nodiscard]] std::string clean(std::string_view text) const {
        return redact_secrets(text, {code, code_verifier, access_token});
    }
};

// Repeats only when no connection was made. An authorization code can be redeemed once, so a
// request that may have reached the relay is not sent again, and a received answer is final
// whatever it says.
Result<ExchangedTokens> exchange_code(const SignInServices& services, std::string_view code,
                                      std::string_view code_verifier,
                                      std::string_view redirect_uri) {
    const SentSecrets secrets{.code = code, .code_verifier = code_verifier, .access_token = {}};
    const std::string url = fmt::format("{}{}", services.relay_base, RELAY_OAUTH_TOKEN_PATH);
    Json body = Json::object();
    body["code"] = std::string(code);
    body["code_verifier"] = std::string(code_verifier);
    body["redirect_uri"] = std::string(redirect_uri);
    HttpRequest request = sign_in_request("POST", url);
    request.headers = {{"Content-Type", "application/json"}};
    // Serialised once, before the loop: a failure here returns before anything is sent, and each
    // attempt sends the same body.
    request.body = TRY(dump_compact(body));

    for (std::uint32_t attempt = 1;; ++attempt) {
        Result<HttpResponse> response = services.client->send(request);
        if (!response) {
            const std::string chain = secrets.clean(error_chain_redacted(response.error()));
            // With three attempts, connection failures on the first and second lead to a pause and
            // another try; the third falls through to the error, so the pauses add at most 1.5
            // seconds.
            if (is_connection_failure(response.error()) && attempt < SIGN_IN_REQUEST_ATTEMPTS) {
                log_fmt("[auth] token exchange attempt {}/{} could not connect to {}, retrying: {}",
                        attempt, SIGN_IN_REQUEST_ATTEMPTS, url, chain);
                services.sleeper->sleep_for(SIGN_IN_RETRY_PAUSE);
                continue;
            }
            log_fmt("[auth] token exchange failed after {} attempt(s): {}", attempt, chain);
            return fail(AppError::oauth(fmt::format("Token exchange via proxy failed: {}", chain)));
        }
        // The status is judged before `body_error`, so a rejection whose body broke off is still
        // reported with its status, and `body_text` supplies a placeholder for the text.
        if (response->status < 200 || response->status > 299) {
            const std::string status = http_status_text(response->status);
            // The relay's answer may quote the request, so the code and the verifier are removed
            // before the text reaches the log or the error.
            const std::string text = secrets.clean(body_text(*response));
            log_fmt("[auth] token exchange rejected ({}): {}", status, text);
            return fail(
                AppError::oauth(fmt::format("Token exchange error ({}): {}", status, text)));
        }
        if (response->body_error) {
            return fail(AppError::oauth(
                fmt::format("Failed to parse token response: {}",
                            secrets.clean(error_chain_redacted(*response->body_error)))));
        }
        Result<Json> answer = parse_strict_json(response->body);
        if (!answer) {
            return fail(
                AppError::oauth(fmt::format("Failed to parse token response: {}",
                                            secrets.clean(error_chain_redacted(answer.error())))));
        }
        // A missing key and a value of another type are treated alike: an "id_token" that is null
        // reads as absent. The object test comes first because the answer may be valid JSON of
        // another kind, such as an array.
        const auto text_member = [&](const char* key) -> std::optional<std::string> {
            if (!answer->is_object())
                return std::nullopt;
            const auto found = answer->find(key);
            if (found == answer->end() || !found->is_string())
                return std::nullopt;
            return found->get<std::string>();
        };
        ExchangedTokens tokens;
        auto access_token = text_member("access_token");
        if (!access_token)
            return fail(AppError::oauth("No access_token in response"));
        tokens.access_token = std::move(*access_token);
        tokens.id_token = text_member("id_token");
        tokens.refresh_token = text_member("refresh_token");
        return tokens;
    }
}

// Unlike the code exchange, this repeats after any failure to send, since a GET uses nothing up.
// Three attempts at 30 seconds each and two pauses bound it at about 91.5 seconds. Once an answer
// has arrived, a broken body or bad JSON ends it without another try.
Result<Json> fetch_user_info(const SignInServices& services, std::string_view access_token) {
    const SentSecrets secrets{.code = {}, .code_verifier = {}, .access_token = access_token};
    HttpRequest request = sign_in_request(
        "GET", fmt::format("{}{}", services.google_userinfo_base, GOOGLE_USERINFO_PATH));
    request.headers = {{"Authorization", fmt::format("Bearer {}", access_token)}};

    for (std::uint32_t attempt = 1;; ++attempt) {
        Result<HttpResponse> response = services.client->send(request);
        if (!response) {
            const std::string chain = secrets.clean(error_chain_redacted(response.error()));
            if (attempt < SIGN_IN_REQUEST_ATTEMPTS) {
                log_fmt("[auth] userinfo attempt {}/{} failed, retrying: {}", attempt,
                        SIGN_IN_REQUEST_ATTEMPTS, chain);
                services.sleeper->sleep_for(SIGN_IN_RETRY_PAUSE);
                continue;
            }
            log_fmt("[auth] userinfo failed after {} attempt(s): {}", attempt, chain);
            return fail(AppError::oauth(fmt::format("Failed to fetch user info: {}", chain)));
        }
        // Whatever the status: an error answer has no "email", and that says enough.
        if (response->body_error) {
            return fail(AppError::oauth(
                fmt::format("Failed to parse user info: {}",
                            secrets.clean(error_chain_redacted(*response->body_error)))));
        }
        Result<Json> info = parse_strict_json(response->body);
        if (!info) {
            return fail(
                AppError::oauth(fmt::format("Failed to parse user info: {}",
                                            secrets.clean(error_chain_redacted(info.error())))));
        }
        return std::move(*info);
    }
}

// A member of the wrong type counts as missing, so a null "picture" leaves the session's field
// empty instead of failing the sign-in.
std::optional<std::string> string_member(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

RedirectAnswer page(int status, std::string_view reason, std::string_view body) {
    return {.status = status,
            .reason = std::string(reason),
            .content_type = "text/html",
            .body = std::string(body)};
}

// Waits for the redirect of this attempt and answers it: the success page only for a redirect
// that completes the sign-in, the neutral page for anything else. Any local process can reach
// the loopback port (another user's too, who reads it in /proc/net/tcp), so a request without
// this attempt's state cannot end the attempt: it gets the neutral page and the wait goes on to
// the deadline.
Result<std::string> receive_redirect(RedirectListener& listener, const SignInServices& services,
                                     std::string_view expected_state) {
    // Fixed once, outside the loop, so stray requests cannot prolong the wait: one that arrives
    // after 100 of 120 seconds leaves 20 for the real redirect. The steady clock keeps changes of
    // the system time out of it.
    const auto deadline = std::chrono::steady_clock::now() + services.callback_timeout;
    for (;;) {
        Result<std::optional<RedirectRequest>> received = listener.wait_for_request(deadline);
        if (!received) {
            return fail(
                AppError::oauth(fmt::format("Callback server error: {}", received.error().text())));
        }
        // Two layers: a failed result is a listener error, whereas a successful but empty one
        // means the deadline passed.
        if (!received->has_value())
            return fail(AppError::oauth("OAuth timed out — no response from browser"));
        const auto query = parse_callback_query((*received)->target);
        const auto state = query.find("state");
        if (state == query.end() || !same_state(state->second, expected_state)) {
            // The port has to stay open here, because the genuine redirect may still be on its
            // way.
            listener.answer(page(400, "Bad Request", SIGN_IN_FAILURE_PAGE),
                            AfterAnswer::KeepListening);
            continue;
        }
        // The state has already matched, so only an "error" key or a missing "code" can fail here.
        // Such a redirect does belong to this attempt and ends it, for example when the user
        // declines.
        Result<std::string> code = callback_code(query, expected_state);
        // The browser is answered before the code is exchanged, so the success page means a usable
        // redirect arrived; a later step can still fail.
        listener.answer(code ? page(200, "OK", SIGN_IN_SUCCESS_PAGE)
                             : page(400, "Bad Request", SIGN_IN_FAILURE_PAGE),
                        AfterAnswer::Close);
        return code;
    }
}

}  // namespace

// Only values are decoded; keys are compared as they were sent. "/?state=a%2Bb&code=x&code=y"
// gives "a+b" for "state" and "y" for "code".
std::map<std::string, std::string> parse_callback_query(std::string_view target) {
    std::map<std::string, std::string> query;
    const auto question = target.find('?');
    if (question == std::string_view::npos)
        return query;
    std::string_view text = target.substr(question + 1);
    // Without a second "?" `find` returns `npos`, and `substr` then keeps the whole text.
    text = text.substr(0, text.find('?'));
    while (true) {
        const auto amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        const auto equals = piece.find('=');
        // A piece without "=" becomes the key as a whole, again through `npos`.
        const std::string key(piece.substr(0, equals));
        const std::string value = equals == std::string_view::npos
                                      ? std::string()
                                      : decode_query_value(piece.substr(equals + 1));
        query[key] = value;
        // Tested after the piece is stored, so the last piece is kept too; an empty query or a
        // trailing "&" therefore adds an entry with an empty key.
        if (amp == std::string_view::npos)
            break;
        text = text.substr(amp + 1);
    }
    return query;
}

// Nothing is escaped here, so callers must pass values that can stand in a query; an "&" inside
// one would start a new parameter. Offline access together with the consent prompt is what makes
// Google issue a refresh token. `hd` only steers the account choice, so the domain is checked
// again after sign-in.
std::string authorization_url(const AuthorizationRequest& request) {
    return fmt::format(
        "{}{}?client_id={}&redirect_uri={}&response_type=code&scope=openid%20email%20profile"
        "&code_challenge={}&code_challenge_method=S256&state={}&hd={}&access_type=offline"
        "&prompt=consent",
        request.google_auth_base, GOOGLE_AUTHORIZATION_PATH, request.client_id,
        request.redirect_uri, request.code_challenge, request.state, request.hosted_domain);
}

Result<std::string> callback_code(const std::map<std::string, std::string>& query,
                                  std::string_view expected_state) {
    const auto state = query.find("state");
    // A missing state becomes an empty view, which fails on length against a non-empty
    // `expected_state`. This comes first so that nothing else from a foreign redirect is used.
    if (!same_state(state == query.end() ? std::string_view() : std::string_view(state->second),
                    expected_state)) {
        return fail(AppError::oauth("OAuth state mismatch — possible CSRF"));
    }
    if (const auto error = query.find("error"); error != query.end())
        return fail(AppError::oauth(fmt::format("Google returned error: {}", error->second)));
    const auto code = query.find("code");
    if (code == query.end())
        return fail(AppError::oauth("No authorization code in callback"));
    return code->second;
}

std::string lower_case_email(std::string_view email) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(email.data(), static_cast<int32_t>(email.size())));
    // The root locale keeps the result independent of the system language; Turkish rules would
    // turn "I" into a dotless letter and break the domain comparison.
    text.toLower(icu::Locale::getRoot());
    std::string lowered;
    text.toUTF8String(lowered);
    return lowered;
}

bool email_domain_allowed(std::string_view email, const AllowedEmailDomains& domains) {
    for (const std::string* domain : {&domains.first, &domains.second}) {
        // The "@" makes the whole domain match: for "a.b", addresses ending in "@x.a.b" or "@xa.b"
        // are refused. Without the empty test, an unset domain would accept an address ending in
        // "@". The comparison is case-sensitive, so the domains must be lower-case as well.
        if (!domain->empty() && email.ends_with("@" + *domain))
            return true;
    }
    return false;
}

// The three pointers are borrowed, so `opener` must outlive the returned services.
SignInServices SignInServices::real(Opener& opener) {
    return SignInServices{.client = &shared_http_client(),
                          .opener = &opener,
                          .sleeper = &real_sleeper(),
                          .relay_base = relay_base_url(),
                          .google_auth_base = google_auth_base_url(),
                          .google_userinfo_base = google_userinfo_base_url(),
                          .client_id = oauth_client_id(),
                          .domains = allowed_email_domains(),
                          .callback_timeout = OAUTH_CALLBACK_TIMEOUT};
}

Result<AuthSession> run_google_sign_in(bool remember, const SignInServices& services) {
    const PkceValues pkce = new_pkce_values();

    Result<std::unique_ptr<RedirectListener>> bound = RedirectListener::bind_loopback();
    if (!bound) {
        return fail(AppError::oauth(
            fmt::format("Failed to start callback server: {}", bound.error().text())));
    }
    // `bound` keeps ownership, so an early return below also destroys the listener.
    RedirectListener& listener = **bound;
    if (listener.port() <= 0)
        return fail(AppError::oauth("Failed to get server port"));
    // Used twice, in the authorization address and in the exchange; OAuth requires both to be
    // identical, so build it once.
    const std::string redirect_uri = fmt::format("http://127.0.0.1:{}", listener.port());

    // The browser sees only the challenge. The verifier stays here until the exchange, where it
    // proves that the program redeeming the code is the one that asked for it. Only the first
    // domain fits the hint, though the later check accepts either.
    const std::string url = authorization_url({.google_auth_base = services.google_auth_base,
                                               .client_id = services.client_id,
                                               .redirect_uri = redirect_uri,
                                               .code_challenge = pkce.code_challenge,
                                               .state = pkce.state,
                                               .hosted_domain = services.domains.first});
    if (Status opened = services.opener->open_url(url); !opened) {
        return fail(
            AppError::oauth(fmt::format("Failed to open browser: {}", opened.error().text())));
    }

    const std::string code = TRY(receive_redirect(listener, services, pkce.state));
    // The code is in hand, so the port need not stay open during the requests that follow.
    listener.close();

    const ExchangedTokens tokens =
        TRY(exchange_code(services, code, pkce.code_verifier, redirect_uri));
    const Json info = TRY(fetch_user_info(services, tokens.access_token));

    const auto email = string_member(info, "email");
    if (!email)
        return fail(AppError::oauth("No email in user info"));
    AuthSession session;
    // Lower-cased before the domain check, which compares exact characters; the session keeps this
    // form.
    session.email = lower_case_email(*email);
    if (!email_domain_allowed(session.email, services.domains))
        return fail(AppError::invalid_email_domain());
    session.name = string_member(info, "name");
    session.picture_url = string_member(info, "picture");
    session.remember = remember;
    session.id_token = tokens.id_token;
    // Without an ID token there is no expiry to read, and the field keeps its default.
    if (session.id_token)
        session.id_token_expires_at = readable_token_expiry(id_token_expiry(*session.id_token));
    session.refresh_token = tokens.refresh_token;
    return session;
}

}  // namespace quillan
