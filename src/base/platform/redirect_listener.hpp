// The HTTP listener that receives the browser's redirect at the end of a sign-in. It listens on
// the IPv4 loopback address only, at a port the system picks, drops at once any connection whose
// peer is not a loopback address, and hands out request heads one at a time as they arrive
// complete on its connections. Each is answered once, and its connection closed: nothing is read
// past a head. Any local process can connect to a loopback port, so the caller decides which
// request ends the wait; the others are answered and the listener goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_error.hpp"

namespace quillan {

// A request head longer than this is not a redirect: its connection is dropped unanswered.
inline constexpr std::size_t REDIRECT_HEAD_MAX_BYTES = 8192;
// Connections held open at once while waiting; the oldest is dropped to make room for a newer
// one, so a crowd of silent clients cannot keep the real redirect out.
inline constexpr std::size_t REDIRECT_MAX_CONNECTIONS = 16;

// The request line of a request that arrived.
struct RedirectRequest {
    std::string method;
    std::string target;  // as sent: "/?state=…&code=…"
};

struct RedirectAnswer {
    int status = 200;
    std::string reason = "OK";
    std::string content_type = "text/html";
    std::string body;
};

// What the listener does once a request is answered.
enum class AfterAnswer {
    KeepListening,  // only that request's connection is closed
    Close,          // every socket is closed, as by `close`
};

class RedirectListener {
  public:
    // Bound to 127.0.0.1 at a port of the system's choosing and accepting connections when it
    // returns. `Internal` with the system's text when the socket cannot be made, bound or
    // listened on. Its sockets are closed on exec, so no program started meanwhile (the
    // browser) keeps them.
    [[nodiscard]] static Result<std::unique_ptr<RedirectListener>> bind_loopback();

    ~RedirectListener();
    RedirectListener(const RedirectListener&) = delete;
    RedirectListener& operator=(const RedirectListener&) = delete;

    // The port it listens on.
    [[nodiscard]] int port() const { return port_; }

    // Waits until a connection has sent a whole request head (up to the blank line), until
    // `deadline` at the latest, however many connections come and go meanwhile; none when the
    // time ran out. Connections that send nothing, or more than REDIRECT_HEAD_MAX_BYTES without
    // ending their head, never hold up the others. `Internal` when waiting itself fails or the
    // listener is closed. Called again after `answer` with KeepListening, it waits for the next.
    [[nodiscard]] Result<std::optional<RedirectRequest>> wait_for_request(
        std::chrono::steady_clock::time_point deadline);

    // Sends `answer` (with "Connection: close") to the connection of the request that
    // `wait_for_request` returned last, within a few seconds at most, and closes that
    // connection; with `AfterAnswer::Close` every other socket too. Failures to send are
    // ignored: the browser may have gone.
    void answer(const RedirectAnswer& answer, AfterAnswer after);

    // Closes every socket; later connections are refused. Idempotent.
    void close();

  private:
    struct Connection {
        int socket = -1;
        std::string head;
    };

    RedirectListener(int listening_socket, int port);
    void accept_waiting();
    // Reads what a connection has; true when its head is complete.
    bool read_from(Connection& connection);

    int listening_socket_ = -1;
    int port_ = 0;
    std::vector<Connection> connections_;
    int answering_socket_ = -1;
};

}  // namespace quillan
