#include "support/fake_service.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>

namespace quillan::test {

namespace {

// Enough workers that every connection of a busy test has its own: an idle keep-alive
// connection holds its worker until it closes.
constexpr std::size_t WORKER_COUNT = 32;
constexpr std::size_t KEEP_ALIVE_MAX_REQUESTS = 1000;
// cpp-httplib listens with a backlog of 5; a burst of connections beyond it waits a second for
// the client's SYN to be sent again, long enough to trip the short limits tests use.
constexpr int LISTEN_BACKLOG = SOMAXCONN;
// The piece a streamed body is sent in.
constexpr std::size_t STREAM_PIECE_BYTES = 64 * 1024;

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// cpp-httplib adds the connection's addresses to the request headers; the client never sent
// those.
bool added_by_server(std::string_view name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

int port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
}

// The server ends of the connections accepted on `local_port` (those from `peer_port` only,
// when given). cpp-httplib hands handlers no socket, so they are found among the process's
// descriptors: a connected socket whose own port is the service's can only be one it
// accepted, since the client ends have ephemeral ports of their own.
std::vector<int> accepted_connections(int local_port, std::optional<int> peer_port) {
    std::vector<int> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string name = entry.path().filename().string();
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) {
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
            continue;  // not a socket, or the listening one (it has no peer)
        }
        if (port_of(local) == local_port && (!peer_port || port_of(peer) == *peer_port)) {
            found.push_back(fd);
        }
    }
    return found;
}

// Ends the connections without closing their descriptors, which cpp-httplib still owns: its
// next read sees the end and its next write fails, so it drops them itself.
void end_connections(const std::vector<int>& sockets) {
    for (int fd : sockets) {
        shutdown(fd, SHUT_RDWR);
    }
}

RecordedRequest record(const httplib::Request& request) {
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.path = request.path;
    if (const auto mark = request.target.find('?'); mark != std::string::npos) {
        recorded.query = request.target.substr(mark + 1);
    }
    for (const auto& [name, value] : request.headers) {
        if (!added_by_server(name)) {
            recorded.headers.emplace_back(name, value);
        }
    }
    recorded.body = request.body;
    recorded.remote_port = request.remote_port;
    return recorded;
}

FakeAnswer nothing_scripted(const RecordedRequest&) {
    return {.status = 500, .body = "fake service: nothing scripted for this request"};
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_text_ignoring_case(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

FakeService::FakeService()
    : server_(std::make_unique<httplib::Server>()), responder_(nothing_scripted) {
    // The server's accept loop marks itself running before it asks for its task queue; the
    // destructor's stop() is only heard once it runs, so the constructor waits for that.
    auto running = std::make_shared<std::promise<void>>();
    std::future<void> started = running->get_future();
    server_->new_task_queue = [running]() {
        running->set_value();
        return new httplib::ThreadPool(WORKER_COUNT);
    };
    server_->set_keep_alive_max_count(KEEP_ALIVE_MAX_REQUESTS);
    server_->set_tcp_nodelay(true);
    int listening = -1;
    server_->set_socket_options([&listening](socket_t socket) {
        httplib::default_socket_options(socket);
        listening = socket;
    });

    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);

    // Bound means listening: connections queue in the backlog until the loop accepts them.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("fake service: cannot bind a loopback port");
    }
    server_->set_socket_options(httplib::default_socket_options);  // `listening` goes away
    // Listening again on a listening socket only changes its backlog.
    if (listening < 0 || ::listen(listening, LISTEN_BACKLOG) != 0) {
        throw std::runtime_error("fake service: cannot widen the listen backlog");
    }
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    started.wait();
}

FakeService::~FakeService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    // Workers wait on idle keep-alive connections for seconds; ending those connections frees
    // them now. No connection is accepted after stop(), so none escapes this.
    end_connections(accepted_connections(port_, std::nullopt));
    listener_.join();
}

std::string FakeService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeService::push(FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
}

void FakeService::set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool FakeService::pause(std::chrono::milliseconds duration) const {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [this] { return stopping_; });
}

void FakeService::handle(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded = record(request);
    std::optional<FakeAnswer> scripted;
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(recorded);
        if (!script_.empty()) {
            scripted = std::move(script_.front());
            script_.pop_front();
        } else {
            responder = responder_;
        }
    }
    changed_.notify_all();
    // The responder is the test's code: it runs outside the lock.
    FakeAnswer answer = scripted ? std::move(*scripted) : responder(recorded);

    if (!pause(answer.delay)) {
        response.status = 503;
        return;
    }
    if (answer.close_without_answer) {
        end_connections(accepted_connections(port_, request.remote_port));
        return;
    }

    response.status = answer.status;
    std::string content_type = "text/plain";
    for (const auto& [name, value] : answer.headers) {
        if (same_text_ignoring_case(name, "content-type")) {
            content_type = value;
        } else {
            response.set_header(name, value);
        }
    }
    if (answer.streamed_body_bytes > 0) {
        stream_body(response, content_type, answer);
        return;
    }
    if (answer.body_chunks.empty()) {
        response.set_content(answer.body, content_type);
        return;
    }
    auto next = std::make_shared<std::size_t>(0);
    response.set_chunked_content_provider(
        content_type,
        [this, chunks = std::move(answer.body_chunks), interval = answer.chunk_interval, next](
            std::size_t, httplib::DataSink& sink) {
            if (!pause(interval)) {
                return false;
            }
            // An empty piece would read as the end of a chunked body.
            const std::string& chunk = chunks[*next];
            if (!chunk.empty() && !sink.write(chunk.data(), chunk.size())) {
                return false;
            }
            if (++*next == chunks.size()) {
                sink.done();
            }
            return true;
        });
}

void FakeService::stream_body(httplib::Response& response, const std::string& content_type,
                              const FakeAnswer& answer) {
    static const std::string piece(STREAM_PIECE_BYTES, 'x');
    const std::uint64_t total = answer.streamed_body_bytes;
    // One piece per call, so that a client that hangs up, or a service that stops, ends the
    // body within a piece.
    const bool chunked = !answer.streamed_body_declares_length;
    const auto send_piece = [this, total, chunked](std::uint64_t offset, httplib::DataSink& sink) {
        if (!pause(std::chrono::milliseconds(0))) {
            return false;  // the service is stopping
        }
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - offset));
        if (!sink.write(piece.data(), size)) {
            return false;
        }
        streamed_bytes_sent_ += size;
        // A body of announced length ends with its last byte; a chunked one must be ended.
        if (chunked && offset + size == total) {
            sink.done();
        }
        return true;
    };
    if (!chunked) {
        response.set_content_provider(
            static_cast<std::size_t>(total), content_type,
            [send_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                return send_piece(offset, sink);
            });
    } else {
        response.set_chunked_content_provider(
            content_type, [send_piece](std::size_t offset, httplib::DataSink& sink) {
                return send_piece(offset, sink);
            });
    }
}

RefusingPort::RefusingPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        throw std::runtime_error(std::string("refusing port: socket: ") + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        const int error = errno;
        close(socket_);
        throw std::runtime_error(std::string("refusing port: bind: ") + std::strerror(error));
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    close(socket_);
}

std::string RefusingPort::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

RawAnswerPort::RawAnswerPort(std::string answer) : answer_(std::move(answer)) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(socket_, LISTEN_BACKLOG) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        const int error = errno;
        if (socket_ >= 0)
            close(socket_);
        throw std::runtime_error(std::string("raw answer port: ") + std::strerror(error));
    }
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { serve(); });
}

RawAnswerPort::~RawAnswerPort() {
    stopping_ = true;
    // Wakes the server's wait on the listening socket.
    shutdown(socket_, SHUT_RDWR);
    server_.join();
    close(socket_);
}

std::string RawAnswerPort::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void RawAnswerPort::serve() {
    while (!stopping_) {
        const int connection = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd readable{.fd = connection, .events = POLLIN, .revents = 0};
            if (poll(&readable, 1, 10'000) <= 0)
                break;
            const ssize_t count = recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(count));
        }
        (void)send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        close(connection);
    }
}

std::shared_ptr<HttpClient> make_test_client(const HttpClientConfig& config) {
    auto built = HttpClient::build(config);
    if (!built)
        throw std::runtime_error("client build failed: " + built.error().display());
    return *built;
}

}  // namespace quillan::test
