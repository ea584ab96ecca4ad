#include "base/platform/redirect_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quillan {

namespace {

// Bounds each wait of the answer's send: the page is small enough to fit the socket's buffer at
// once, so only a client that stopped reading altogether can hold it up.
constexpr std::chrono::milliseconds ANSWER_SEND_TIMEOUT{3000};

AppError system_error(std::string_view what, int errno_value) {
    return AppError::internal(fmt::format("{}: {}", what, os_error(errno_value).text()));
}

void close_socket(int& socket) {
    if (socket >= 0)
        ::close(socket);
    socket = -1;
}

// Where a head ends: after the first blank line (browsers send CRLF; a bare LF is taken too).
bool head_complete(const std::string& head) {
    return head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos;
}

// "METHOD TARGET VERSION" of the head's first line; missing parts are empty.
RedirectRequest request_line(const std::string& head) {
    std::string_view line(head);
    line = line.substr(0, line.find_first_of("\r\n"));
    RedirectRequest request;
    const auto first_space = line.find(' ');
    request.method = std::string(line.substr(0, first_space));
    if (first_space != std::string_view::npos) {
        const std::string_view rest = line.substr(first_space + 1);
        request.target = std::string(rest.substr(0, rest.find(' ')));
    }
    return request;
}

// Whether a connection comes from a loopback address. Binding 127.0.0.1 alone does not ensure
// it: where the system lets other hosts' traffic be forwarded to the loopback address
// (net.ipv4.conf.*.route_localnet, set by some container tools), their source address stays
// theirs. The browser on this machine always connects from 127.x.
bool is_loopback_peer(const sockaddr_storage& peer, socklen_t length) {
    if (peer.ss_family != AF_INET || length < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return false;
    const auto& address = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

Result<std::unique_ptr<RedirectListener>> RedirectListener::bind_loopback() {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0)
        return fail(system_error("socket", errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close_socket(socket);
        return fail(system_error("bind 127.0.0.1:0", error));
    }
    if (::listen(socket, static_cast<int>(REDIRECT_MAX_CONNECTIONS)) != 0) {
        const int error = errno;
        close_socket(socket);
        return fail(system_error("listen", error));
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        bound.sin_family != AF_INET) {
        close_socket(socket);
        return fail(AppError::internal("the listener's address has no port"));
    }
    return std::unique_ptr<RedirectListener>(new RedirectListener(socket, ntohs(bound.sin_port)));
}

RedirectListener::RedirectListener(int listening_socket, int port)
    : listening_socket_(listening_socket), port_(port) {}

RedirectListener::~RedirectListener() {
    close();
}

void RedirectListener::accept_waiting() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        int accepted = ::accept4(listening_socket_, reinterpret_cast<sockaddr*>(&peer),
                                 &peer_length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted < 0)
            return;  // nothing more waiting (or a connection that went away meanwhile)
        if (!is_loopback_peer(peer, peer_length)) {
            close_socket(accepted);
            continue;
        }
        if (connections_.size() >= REDIRECT_MAX_CONNECTIONS) {
            close_socket(connections_.front().socket);
            connections_.erase(connections_.begin());
        }
        connections_.push_back(Connection{.socket = accepted, .head = {}});
    }
}

bool RedirectListener::read_from(Connection& connection) {
    char buffer[1024];
    for (;;) {
        const std::size_t room = REDIRECT_HEAD_MAX_BYTES + 1 - connection.head.size();
        const ssize_t received =
            ::recv(connection.socket, buffer, std::min(sizeof buffer, room), 0);
        if (received > 0) {
            connection.head.append(buffer, static_cast<std::size_t>(received));
            // Only the head is wanted; stop at its end even if more follows in the same read.
            if (head_complete(connection.head))
                return true;
            if (connection.head.size() > REDIRECT_HEAD_MAX_BYTES) {
                close_socket(connection.socket);
                return false;
            }
            continue;
        }
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (received < 0 && errno == EINTR)
            continue;
        // The client closed (or broke) its connection before finishing a head.
        close_socket(connection.socket);
        return false;
    }
}

Result<std::optional<RedirectRequest>> RedirectListener::wait_for_request(
    std::chrono::steady_clock::time_point deadline) {
    close_socket(answering_socket_);  // a request left unanswered gets nothing
    while (listening_socket_ >= 0) {
        std::erase_if(connections_, [](const Connection& c) { return c.socket < 0; });
        std::vector<pollfd> watched;
        watched.push_back({.fd = listening_socket_, .events = POLLIN, .revents = 0});
        for (const Connection& connection : connections_)
            watched.push_back({.fd = connection.socket, .events = POLLIN, .revents = 0});

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::optional<RedirectRequest>();
        const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return fail(system_error("poll", errno));
        }
        if (ready == 0)
            continue;  // the deadline is checked at the top
        for (std::size_t index = 1; index < watched.size(); ++index) {
            if (watched[index].revents == 0)
                continue;
            Connection& connection = connections_[index - 1];
            if (read_from(connection)) {
                RedirectRequest request = request_line(connection.head);
                answering_socket_ = std::exchange(connection.socket, -1);
                return std::optional<RedirectRequest>(std::move(request));
            }
        }
        if ((watched[0].revents & POLLIN) != 0)
            accept_waiting();
    }
    return fail(AppError::internal("the listener was closed"));
}

void RedirectListener::answer(const RedirectAnswer& answer, AfterAnswer after) {
    if (answering_socket_ >= 0) {
        const std::string bytes = fmt::format(
            "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: "
            "close\r\nCache-Control: no-store\r\n\r\n{}",
            answer.status, answer.reason, answer.content_type, answer.body.size(), answer.body);
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            pollfd writable{.fd = answering_socket_, .events = POLLOUT, .revents = 0};
            if (::poll(&writable, 1, static_cast<int>(ANSWER_SEND_TIMEOUT.count())) <= 0)
                break;
            const ssize_t written =
                ::send(answering_socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (written < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (written <= 0)
                break;
            sent += static_cast<std::size_t>(written);
        }
        ::shutdown(answering_socket_, SHUT_WR);
        // Bytes the client sent past its head, left unread, would make the close reset the
        // connection and could cost the browser the page; what has arrived is read away.
        char discard[1024];
        for (std::size_t drained = 0; drained < REDIRECT_HEAD_MAX_BYTES * 8;) {
            const ssize_t received = ::recv(answering_socket_, discard, sizeof discard, 0);
            if (received <= 0)
                break;
            drained += static_cast<std::size_t>(received);
        }
    }
    close_socket(answering_socket_);
    if (after == AfterAnswer::Close)
        close();
}

void RedirectListener::close() {
    close_socket(listening_socket_);
    close_socket(answering_socket_);
    for (Connection& connection : connections_)
        close_socket(connection.socket);
    connections_.clear();
}

}  // namespace quillan
