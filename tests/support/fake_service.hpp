// A scripted HTTP service on the loopback interface, for tests of code that talks to outside
// services. It answers each request with the next scripted answer, records what it received,
// and can stall, trickle a body or hang up. Nothing here ever leaves 127.0.0.1.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http_client.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quillan::test {

// One answer of the fake service.
struct FakeAnswer {
    int status = 200;
    std::string body;
    // Sent as given; a "Content-Type" here is the body's type (else "text/plain").
    HttpHeaders headers;
    // Waited before anything is sent; cut short when the service stops.
    std::chrono::milliseconds delay{0};
    // Hang up instead of answering: the client sees the connection end with no response.
    // curl retries a request once on a fresh connection when a reused one ends this way, so
    // script it for the first request of a fresh client, or script two.
    bool close_without_answer = false;
    // When not empty, the body is sent chunked in these pieces after the headers, each one
    // `chunk_interval` after the one before (the first one too); `body` is then ignored.
    std::vector<std::string> body_chunks;
    std::chrono::milliseconds chunk_interval{0};
    // When not zero: a body of this many bytes ('x'), made piece by piece as it is sent and
    // never held whole, for answers too large to script; sent chunked, or with its length
    // announced when `streamed_body_declares_length`. `body` and `body_chunks` are then ignored.
    std::uint64_t streamed_body_bytes = 0;
    bool streamed_body_declares_length = false;

    [[nodiscard]] static FakeAnswer hang_up() { return {.close_without_answer = true}; }
};

// A request as the service received it.
struct RecordedRequest {
    std::string method;
    std::string path;     // decoded, without the query
    std::string query;    // raw, after the "?"; empty when there was none
    HttpHeaders headers;  // cpp-httplib drops those with an empty value
    std::string body;
    int remote_port = 0;  // the client's port: equal ports mean one reused connection

    // The first header of that name, compared without regard to case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class FakeService {
  public:
    using Responder = std::function<FakeAnswer(const RecordedRequest&)>;

    // Listening on 127.0.0.1 at an ephemeral port when the constructor returns.
    FakeService();
    // Stops promptly: running delays and trickled bodies are cut short, and open connections
    // are closed, also those a client keeps in its pool.
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:PORT".
    [[nodiscard]] std::string base_url() const;

    // Appends an answer to the script; requests take answers first in, first out.
    void push(FakeAnswer answer);
    // Answers requests that find the script empty (by default: 500 "nothing scripted").
    void set_responder(Responder responder);

    // Every request received so far, in order of arrival.
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests have arrived; false when `timeout` ran out first.
    [[nodiscard]] bool wait_for_requests(std::size_t count,
                                         std::chrono::milliseconds timeout) const;
    // Bytes of streamed bodies (`streamed_body_bytes`) handed to the connection so far.
    [[nodiscard]] std::uint64_t streamed_bytes_sent() const { return streamed_bytes_sent_; }

  private:
    void handle(const httplib::Request& request, httplib::Response& response);
    // Waits `duration` unless the service stops first; false when it stopped.
    bool pause(std::chrono::milliseconds duration) const;
    void stream_body(httplib::Response& response, const std::string& content_type,
                     const FakeAnswer& answer);

    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<FakeAnswer> script_;
    Responder responder_;
    std::vector<RecordedRequest> requests_;
    std::atomic<std::uint64_t> streamed_bytes_sent_{0};
};

// A client of its own for one test (never the shared one), so that limits and pools do not leak
// between tests. Throws when the library cannot build one.
[[nodiscard]] std::shared_ptr<HttpClient> make_test_client(const HttpClientConfig& config = {});

// A loopback port where nothing listens: connecting to it is refused. The port stays bound
// (without listening) while the object lives, so no other test can take it meanwhile.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:PORT".
    [[nodiscard]] std::string base_url() const;

  private:
    int socket_ = -1;
    int port_ = 0;
};

// A loopback port whose server answers every connection with `answer` as it stands, once the
// request head has arrived, and closes it: for answers no HTTP server sends (bytes that are no
// HTTP at all, a broken status line).
class RawAnswerPort {
  public:
    explicit RawAnswerPort(std::string answer);
    ~RawAnswerPort();
    RawAnswerPort(const RawAnswerPort&) = delete;
    RawAnswerPort& operator=(const RawAnswerPort&) = delete;

    // "http://127.0.0.1:PORT".
    [[nodiscard]] std::string base_url() const;

  private:
    void serve();

    int socket_ = -1;
    int port_ = 0;
    std::string answer_;
    std::atomic<bool> stopping_{false};
    std::thread server_;
};

}  // namespace quillan::test
