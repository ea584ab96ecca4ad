// The shared HTTP client of the program's own requests to outside services: one connection
// pool and one set of limits for everything (relay, Gemini, OpenRouter, sign-in, probes,
// alerts). Built on first use; lives until the process ends. TLS is always verified.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/app_error.hpp"

namespace quillan {

inline constexpr std::chrono::seconds HTTP_POOL_IDLE_TIMEOUT{300};
inline constexpr std::chrono::seconds HTTP_TCP_KEEPALIVE{60};
inline constexpr std::chrono::seconds HTTP_REQUEST_TIMEOUT{90};

// Caps on the body of an answer, by kind of request: far above any real answer of that kind,
// low enough that a faulty or hostile service cannot make the program hold gigabytes. An answer
// over its cap ends the request with an error naming the cap.
// Every request that sets no cap of its own: model lists, warm-ups, alerts, sign-in answers.
inline constexpr std::size_t HTTP_MAX_BODY_BYTES = std::size_t{8} << 20;
// The relay's, Gemini's and OpenRouter's answers to transcription and text requests: a
// transcript, a title, an enhanced text or the speaker turns of a long call, each well under
// 1 MiB.
inline constexpr std::size_t HTTP_SERVICE_ANSWER_MAX_BYTES = std::size_t{32} << 20;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One piece of an answer's body as it arrives: its size, the status of the answer it belongs
// to, and the body's length as the answer announced it (Content-Length), if it did.
struct HttpBodyPiece {
    std::size_t bytes = 0;
    long status = 0;
    std::optional<std::uint64_t> announced_bytes;
};

// What `send` does with an answer whose status and headers arrived but whose body could not be
// read to its end (the time ran out, the connection broke, the body passed its cap).
enum class UnreadBody : std::uint8_t {
    Fail,        // the request fails with the body's error
    KeepStatus,  // the response comes back with its status, an empty body and `body_error`
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    // Replaces the client's whole-request limit for this request, shorter or longer.
    std::optional<std::chrono::milliseconds> timeout;
    // The most bytes of answer body this request takes; reading stops there.
    std::size_t max_body_bytes = HTTP_MAX_BODY_BYTES;
    UnreadBody unread_body = UnreadBody::Fail;
    // When set, called on the thread of `send` after each piece of the body has been kept (a
    // large download's progress). It must not throw.
    std::function<void(const HttpBodyPiece&)> on_body_piece;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // names lower-cased, in the order received
    std::string body;
    // Only with `UnreadBody::KeepStatus`: why the body could not be read (`body` is then empty).
    std::optional<AppError> body_error;
    // For a redirect (a 3xx answer with a Location header), the absolute address it names,
    // resolved against the request's as URLs are; the client never follows it itself.
    std::optional<std::string> redirect_url;

    // The first header of that (lower-case) name, or none.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct HttpClientConfig {
    // none: no whole-request limit, the library's default pool idle time and keep-alive.
    std::optional<std::chrono::milliseconds> request_timeout;
    std::optional<std::chrono::seconds> pool_idle_timeout;
    std::optional<std::chrono::seconds> tcp_keepalive;

    // The settings of the shared client.
    [[nodiscard]] static HttpClientConfig shared_defaults();
};

class HttpClient {
  public:
    // Builds a client; an error when the library cannot provide one.
    [[nodiscard]] static Result<std::shared_ptr<HttpClient>> build(const HttpClientConfig& config);

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and reads the whole answer. Any status is a response; a transport
    // failure (refused, unreachable, timed out, TLS) is `Http`, whose chain marks a time-out.
    // An answer that is no HTTP answer (garbage, a broken status line) or whose body cannot be
    // decoded is `Json` "error reading the answer for url ({url})": the server was reached.
    // A body longer than `max_body_bytes` is `Http` "the answer body is larger than the limit
    // of {n} bytes for this request", never marked as a time-out or a connection failure; see
    // `UnreadBody` for a body that fails after the status arrived. Safe to call from any number
    // of threads at once.
    [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request) const;

    [[nodiscard]] const HttpClientConfig& config() const { return config_; }

  private:
    struct Pool;
    explicit HttpClient(HttpClientConfig config, std::unique_ptr<Pool> pool);

    HttpClientConfig config_;
    std::unique_ptr<Pool> pool_;
};

// True for an `Http` error of a server that could not be reached at all (refused, unreachable,
// unresolvable); never for a time-out. The failures a request may be retried after.
[[nodiscard]] bool is_connection_failure(const AppError& error);

// True for an `Http` error whose chain marks a time-out (the client's own limit or the
// operating system's): a request that may have reached the service, never retried.
[[nodiscard]] bool is_timeout_failure(const AppError& error);

// The wait before the next attempt of a retried request: `base` × 2^(attempts − 1), `attempts`
// being those made so far (0 counts as 1; the factor stops growing at 2^32 − 1).
[[nodiscard]] std::chrono::milliseconds retry_backoff(std::chrono::milliseconds base,
                                                      std::uint32_t attempts);

// The standard reason phrase of an HTTP status ("Service Unavailable"), or none.
[[nodiscard]] std::optional<std::string_view> http_reason_phrase(long status);
// "{code} {reason phrase}", or "{code} <unknown status code>" for a code without one.
[[nodiscard]] std::string http_status_text(long status);

// The process-wide client. The first call builds it with the shared settings; when that build
// fails, "[http] shared client build failed ({}); falling back to defaults" is logged and a
// client with library defaults is used for good; when that fails too, panic.
[[nodiscard]] const HttpClient& shared_http_client();

// The build-and-fallback step of `shared_http_client`, with the builder injected for tests.
[[nodiscard]] std::shared_ptr<HttpClient> build_client_with_fallback(
    const std::function<Result<std::shared_ptr<HttpClient>>(const HttpClientConfig&)>& builder);

}  // namespace quillan
