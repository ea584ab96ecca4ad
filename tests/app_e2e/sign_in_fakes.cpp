// The outside services of the sign-in end-to-end test, on 127.0.0.1: Google's authorization page
// (it remembers the PKCE challenge and redirects to the program's listener with a code), Google's
// user information, and the relay's sign-in endpoints (the code exchange checks the S256
// challenge against the verifier) and its transcription endpoint, which records the bearer of
// every request.
//   sign_in_fakes <log>
// Prints "LISTENING <port>" once it accepts connections and appends one line per event to the
// log: "AUTHORIZE <challenge>", "EXCHANGE accepted" (then "ISSUED <id token>") or "EXCHANGE
// refused <why>", "USERINFO", "REFRESH", "TRANSCRIBE bearer=<token>". The tokens it hands out are
// made up for the test.
#include <httplib.h>
#include <sodium.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// A signal handler gets nothing but the signal number, so it reaches the server through this
// pointer. It stays null until main has bound the port.
httplib::Server* running_server = nullptr;

void stop_on_signal(int /*signal*/) {
    if (running_server != nullptr)
        running_server->stop();
}

std::string base64url(const unsigned char* bytes, std::size_t size) {
    // The length macro counts the terminating NUL that sodium writes: for 32 bytes it gives 44,
    // which is 43 characters and the NUL.
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                     '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // Drops that NUL from the string. Left in, it would make every comparison with a challenge
    // fail and would end up inside the tokens.
    text.pop_back();
    return text;
}

// Computes the challenge that belongs to a verifier, as PKCE's S256 method defines it: SHA-256
// over the verifier's characters, then the 32 raw digest bytes (not their hex form) as 43
// characters of unpadded base64url.
std::string s256(const std::string& verifier) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()),
                       verifier.size());
    return base64url(digest.data(), digest.size());
}

// An identity token that expires far in the future; its signature is not real.
std::string id_token(const std::string& subject) {
    // The subject is pasted in without JSON escaping, so it must hold no quotes or backslashes;
    // the callers here pass fixed plain words.
    const std::string claims = R"({"sub":")" + subject + R"(","exp":4102444800})";
    return "eyJhbGciOiJSUzI1NiJ9." +
           base64url(reinterpret_cast<const unsigned char*>(claims.data()), claims.size()) +
           ".c2lnbmF0dXJl";
}

// What the authorization request leaves behind for the code exchange, stored under the code that
// was handed out.
struct Grant {
    std::string challenge;
    std::string redirect_uri;
};

}  // namespace

int main(int argc, char** argv) {
    // sodium_init returns 0 the first time, 1 when already initialised and a negative number on
    // failure, hence the test for below zero.
    if (argc != 2 || sodium_init() < 0) {
        std::fprintf(stderr, "usage: sign_in_fakes <log>\n");
        return 2;
    }
    std::FILE* log = std::fopen(argv[1], "a");
    if (log == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    // The server runs handlers on several threads. The authorization and exchange handlers hold
    // this lock for their whole run, since both use the grants.
    std::mutex mutex;
    std::map<std::string, Grant> grants;
    int next_code = 1;
    // Flushes after each line, so a test that follows the log sees an event while the server is
    // still running.
    const auto note = [&](const std::string& line) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fflush(log);
    };

    // Declared after the log, the lock and the grants, which the handlers capture by reference, so
    // it is destroyed before the grants and the lock.
    httplib::Server server;
    server.Get("/o/oauth2/v2/auth", [&](const httplib::Request& request,
                                        httplib::Response& response) {
        std::lock_guard lock(mutex);
        // Each authorization gets a code of its own: 4/e2e-code-1, then 4/e2e-code-2. The slash is
        // why the redirect below encodes it, as 4%2Fe2e-code-1.
        const std::string code = "4/e2e-code-" + std::to_string(next_code++);
        grants[code] = Grant{request.get_param_value("code_challenge"),
                             request.get_param_value("redirect_uri")};
        note("AUTHORIZE " + request.get_param_value("code_challenge"));
        response.status = 302;
        response.set_header("Location", request.get_param_value("redirect_uri") +
                                            "/?state=" + request.get_param_value("state") +
                                            "&code=" + httplib::detail::encode_query_param(code));
    });
    server.Post("/v1/oauth/token",
                [&](const httplib::Request& request, httplib::Response& response) {
                    std::lock_guard lock(mutex);
                    // With the last argument false, a parse error throws nothing and gives a
                    // discarded value, which fails the is_object test below.
                    const auto body = nlohmann::json::parse(request.body, nullptr, false);
                    // Logs the reason but tells the client only invalid_grant. It returns void, so
                    // each "return refuse(...)" answers and leaves the handler in one step.
                    const auto refuse = [&](const std::string& why) {
                        note("EXCHANGE refused " + why);
                        response.status = 400;
                        response.set_content(R"({"error":"invalid_grant"})", "application/json");
                    };
                    if (!body.is_object() || !body.contains("code") || !body["code"].is_string() ||
                        !body.contains("code_verifier") || !body["code_verifier"].is_string())
                        return refuse("malformed");
                    const auto grant = grants.find(body["code"].get<std::string>());
                    if (grant == grants.end())
                        return refuse("unknown code");
                    // A missing redirect_uri reads as an empty string, so it is refused unless the
                    // authorization request had none either.
                    if (body.value("redirect_uri", "") != grant->second.redirect_uri)
                        return refuse("another redirect address");
                    if (s256(body["code_verifier"].get<std::string>()) != grant->second.challenge)
                        return refuse("verifier does not match the challenge");
                    // A code works once: a second exchange finds no grant and is refused as
                    // "unknown code". A refused exchange never gets here, so its code stays
                    // usable.
                    grants.erase(grant);
                    note("EXCHANGE accepted");
                    // id_token gives the same text for the same subject, so the logged token
                    // equals the one in the answer below.
                    note("ISSUED " + id_token("e2e-user"));
                    const nlohmann::json answer = {{"access_token", "ya29.e2e-access"},
                                                   {"id_token", id_token("e2e-user")},
                                                   {"refresh_token", "1//e2e-refresh"}};
                    response.set_content(answer.dump(), "application/json");
                });
    server.Get("/oauth2/v2/userinfo", [&](const httplib::Request& request,
                                          httplib::Response& response) {
        note("USERINFO");
        // Only the access token that the exchange hands out is accepted; a missing header reads as
        // empty and gets the 401.
        if (request.get_header_value("Authorization") != "Bearer ya29.e2e-access") {
            response.status = 401;
            response.set_content(R"({"error":"unauthenticated"})", "application/json");
            return;
        }
        response.set_content(
            R"({"email":"Ada@Deruz.com","name":"Ada Lovelace","picture":"https://lh3.example.test/ada.png"})",
            "application/json");
    });
    // Accepts any refresh request without looking at its body. The new token has another subject
    // than the exchanged one, so the bearer in a later TRANSCRIBE line shows which of the two was
    // used.
    server.Post("/v1/oauth/refresh", [&](const httplib::Request&, httplib::Response& response) {
        note("REFRESH");
        response.set_content(nlohmann::json{{"id_token", id_token("e2e-refreshed")}}.dump(),
                             "application/json");
    });
    server.Post("/v1/transcribe",
                [&](const httplib::Request& request, httplib::Response& response) {
                    // A request without the header is still logged and answered; its line then
                    // ends right after "bearer=".
                    std::string bearer = request.get_header_value("Authorization");
                    if (bearer.starts_with("Bearer "))
                        bearer = bearer.substr(7);
                    note("TRANSCRIBE bearer=" + bearer);
                    response.set_content(
                        R"({"text":"Quillan takes dictation.","model":"gpt-4o-mini-transcribe"})",
                        "application/json");
                });
    // The warm-up and anything else: any answer counts as reachable.
    server.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& response) {
        // This pattern matches every GET path, so it must be registered last: the server takes the
        // first handler that matches.
        response.set_content("ok", "text/plain");
    });

    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "sign_in_fakes: cannot bind 127.0.0.1\n");
        return 1;
    }
    // Set before the handlers are installed, so a signal that arrives right after finds the
    // server.
    running_server = &server;
    std::signal(SIGTERM, stop_on_signal);
    std::signal(SIGINT, stop_on_signal);
    std::printf("LISTENING %d\n", port);
    // Standard output into a pipe is buffered, and the next call blocks; without the flush a
    // waiting test would never read the port.
    std::fflush(stdout);
    // Blocks until a signal stops the server.
    return server.listen_after_bind() ? 0 : 1;
}
