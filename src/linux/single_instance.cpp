#include "base/platform/single_instance.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_budget.hpp"
#include "base/strict_json.hpp"

namespace quillan {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view SOCKET_NAME = "instance.sock";
// Held only while a process decides its role, so that the take-over of a dead socket file
// never meets a socket that is bound but not yet listening (which refuses like a dead one).
constexpr std::string_view LOCK_NAME = "instance.lock";
constexpr std::chrono::milliseconds LOCK_TIMEOUT{5000};
constexpr std::chrono::milliseconds LOCK_RETRY_STEP{10};
constexpr int SETTLE_ATTEMPTS = 5;
constexpr std::size_t LAUNCH_HEADER_BYTES = 4;
// The most read from a connection at one go.
constexpr std::size_t READ_PIECE_BYTES = 64 * 1024;
// Lines about refused launches: any process of the user can make them by the thousand, and a
// line each would push out the history that "Copy diagnostics" sends.
constexpr std::size_t REFUSAL_LINES_PER_WINDOW = 10;
constexpr std::chrono::seconds REFUSAL_LOG_WINDOW{60};

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

AppError io_errno(int errno_value) {
    return AppError::io(os_error(errno_value));
}

AppError io_text(std::string text) {
    return AppError::io(WrappedError{{ErrorLink{std::move(text), false}}});
}

// A folder another user, or a link, could have put in our place is refused, never repaired:
// repairing would mean trusting whatever is there.
Status verify_private_dir(const std::filesystem::path& dir) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        return fail(io_errno(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail(io_text(fmt::format("{} is not a folder", dir.string())));
    }
    if (info.st_uid != ::geteuid()) {
        return fail(io_text(fmt::format("{} belongs to another user", dir.string())));
    }
    if ((info.st_mode & 07777) != 0700) {
        return fail(io_text(
            fmt::format("{} has mode {:04o}, not 0700", dir.string(), info.st_mode & 07777)));
    }
    return {};
}

Status make_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken bits away; the folder is new and ours, so set them exactly.
        if (::chmod(dir.c_str(), 0700) != 0) {
            return fail(io_errno(errno));
        }
    } else if (errno != EEXIST) {
        return fail(io_errno(errno));
    }
    return verify_private_dir(dir);
}

bool usable_runtime_dir(const char* value) {
    if (value == nullptr || value[0] != '/') {
        return false;
    }
    return verify_private_dir(value).has_value();
}

bool plain_name(std::string_view identifier) {
    return !identifier.empty() && identifier != "." && identifier != ".." &&
           identifier.find('/') == std::string_view::npos &&
           identifier.find('\0') == std::string_view::npos;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof(address.sun_path)) {
        return fail(io_errno(ENAMETOOLONG));
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

int remaining_ms(SteadyClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on `fd` until `deadline`; false when the time ran out or poll failed.
bool wait_for(int fd, short events, SteadyClock::time_point deadline) {
    while (true) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

enum class ReadOutcome : std::uint8_t { Complete, Closed, TimedOut, Failed };

ReadOutcome read_exact(int fd, char* buffer, std::size_t size, SteadyClock::time_point deadline) {
    std::size_t done = 0;
    while (done < size) {
        if (!wait_for(fd, POLLIN, deadline)) {
            return ReadOutcome::TimedOut;
        }
        const ssize_t got = ::recv(fd, buffer + done, size - done, MSG_DONTWAIT);
        if (got == 0) {
            return ReadOutcome::Closed;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return ReadOutcome::Failed;
        }
        done += static_cast<std::size_t>(got);
    }
    return ReadOutcome::Complete;
}

Status write_all(int fd, std::string_view bytes, SteadyClock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!wait_for(fd, POLLOUT, deadline)) {
            return fail(io_errno(ETIMEDOUT));
        }
        // MSG_NOSIGNAL: a peer that went away must be an error value, not a SIGPIPE.
        const ssize_t sent =
            ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return fail(io_errno(errno));
        }
        done += static_cast<std::size_t>(sent);
    }
    return {};
}

// The exclusive lock of the channel folder, waited for up to `timeout`: a process stopped while
// holding it must not hang every later launch.
Result<UniqueFd> lock_channel(const std::filesystem::path& dir, std::chrono::milliseconds timeout) {
    const std::filesystem::path path = dir / LOCK_NAME;
    UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) {
        return fail(io_errno(errno));
    }
    const SteadyClock::time_point deadline = SteadyClock::now() + timeout;
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return fail(io_errno(errno));
        }
        if (SteadyClock::now() >= deadline) {
            return fail(io_text("the instance channel stayed locked by another process"));
        }
        const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(LOCK_RETRY_STEP);
        const timespec pause{0, static_cast<long>(step.count())};
        ::nanosleep(&pause, nullptr);
    }
    return lock;
}

enum class ConnectOutcome : std::uint8_t { Connected, NobodyListens, Failed };

struct ConnectResult {
    ConnectOutcome outcome;
    UniqueFd fd;
    int error = 0;
};

ConnectResult connect_to(const sockaddr_un& address) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return {ConnectOutcome::Failed, UniqueFd(), errno};
    }
    // A primary whose backlog is full would block the connect; the send time-out bounds it.
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(HAND_OVER_TIMEOUT);
    const timeval send_timeout{static_cast<time_t>(limit.count() / 1'000'000),
                               static_cast<suseconds_t>(limit.count() % 1'000'000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return {ConnectOutcome::Connected, std::move(fd)};
    }
    const int error = errno;
    // ECONNREFUSED: a socket file left by a process that ended; EPROTOTYPE: something that is
    // not a stream socket. Both live in our private folder, so they are ours to replace.
    if (error == ENOENT || error == ECONNREFUSED || error == EPROTOTYPE) {
        return {ConnectOutcome::NobodyListens, UniqueFd(), error};
    }
    return {ConnectOutcome::Failed, UniqueFd(), error};
}

struct Listener {
    UniqueFd fd;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// None when the address was taken by another process in between (EADDRINUSE).
Result<std::optional<Listener>> bind_listener(const std::filesystem::path& path,
                                              const sockaddr_un& address) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return fail(io_errno(errno));
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno == EADDRINUSE) {
            return std::optional<Listener>();
        }
        return fail(io_errno(errno));
    }
    struct stat info {};
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &info) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return fail(io_errno(error));
    }
    return std::optional<Listener>(Listener{std::move(fd), static_cast<std::uint64_t>(info.st_dev),
                                            static_cast<std::uint64_t>(info.st_ino)});
}

Result<LaunchRequest> parse_launch(std::string_view body) {
    const Json root = TRY(parse_strict_json(body));
    const RecordFields fields = TRY(RecordFields::read(root, "a launch", {"args", "cwd"}, ""));
    TRY(fields.require("args"));
    LaunchRequest launch;
    launch.args = TRY(fields.string_list_or("args", {}));
    launch.cwd = TRY(fields.required_string("cwd"));
    return launch;
}

// A connection being read: what it has sent so far, header first, and when its time is up.
struct Connection {
    UniqueFd fd;
    SteadyClock::time_point deadline;
    std::string received;
};

std::size_t announced_length(std::string_view header) {
    const auto byte = [&](std::size_t index) {
        return std::size_t{static_cast<unsigned char>(header[index])};
    };
    return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

// The bytes `connection` still owes before its message is whole, as far as its header tells.
std::size_t bytes_missing(const Connection& connection) {
    const std::size_t have = connection.received.size();
    if (have < LAUNCH_HEADER_BYTES) {
        return LAUNCH_HEADER_BYTES - have;
    }
    return LAUNCH_HEADER_BYTES + announced_length(connection.received) - have;
}

bool add_to_watch(int watch, int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return ::epoll_ctl(watch, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

// Every descriptor the primary waits on sits in one epoll set, so the main loop watches one
// descriptor and wakes for any of them: the listener, each connection being read, and a timer
// set to the earliest deadline. Closing a connection takes it out of the set.
class LaunchReader {
  public:
    [[nodiscard]] static Result<std::unique_ptr<LaunchReader>> create(int listen_fd);

    [[nodiscard]] int watch_fd() const { return watch_.get(); }
    [[nodiscard]] std::optional<LaunchRequest> next(int listen_fd);

  private:
    enum class Progress : std::uint8_t { Waiting, Done };

    LaunchReader(UniqueFd watch, UniqueFd timer)
        : watch_(std::move(watch)),
          timer_(std::move(timer)),
          refusals_("[single-instance]", "refused launches", REFUSAL_LINES_PER_WINDOW,
                    REFUSAL_LOG_WINDOW) {}

    void accept_pending(int listen_fd);
    void read_connections();
    [[nodiscard]] Progress read_available(Connection& connection);
    void take(Connection& connection);
    void close_expired();
    void arm_timer();
    void refuse(std::string line);

    UniqueFd watch_;
    UniqueFd timer_;
    LogBudget refusals_;
    std::deque<Connection> connections_;  // in the order accepted, so the earliest deadline first
    std::deque<LaunchRequest> taken_;
};

Result<std::unique_ptr<LaunchReader>> LaunchReader::create(int listen_fd) {
    UniqueFd watch(::epoll_create1(EPOLL_CLOEXEC));
    if (watch.get() < 0) {
        return fail(io_errno(errno));
    }
    // Waiting on the set never happens, but the main loop may ask it for input at any time.
    if (::fcntl(watch.get(), F_SETFL, ::fcntl(watch.get(), F_GETFL) | O_NONBLOCK) != 0) {
        return fail(io_errno(errno));
    }
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (timer.get() < 0) {
        return fail(io_errno(errno));
    }
    if (!add_to_watch(watch.get(), listen_fd) || !add_to_watch(watch.get(), timer.get())) {
        return fail(io_errno(errno));
    }
    return std::unique_ptr<LaunchReader>(new LaunchReader(std::move(watch), std::move(timer)));
}

std::optional<LaunchRequest> LaunchReader::next(int listen_fd) {
    if (taken_.empty()) {
        accept_pending(listen_fd);
        read_connections();
        close_expired();
        refusals_.flush(SteadyClock::now());
        arm_timer();
    }
    if (taken_.empty()) {
        return std::nullopt;
    }
    LaunchRequest launch = std::move(taken_.front());
    taken_.pop_front();
    return launch;
}

void LaunchReader::accept_pending(int listen_fd) {
    // At most one full set per call: a flood of connections must not hold the main thread,
    // and the rest wait in the backlog, which keeps the listener readable.
    for (std::size_t accepted = 0; accepted < MAX_LAUNCH_CONNECTIONS; ++accepted) {
        UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.get() < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                errno != ECONNABORTED) {
                refuse(fmt::format("[single-instance] accept failed: {}", os_error(errno).text()));
            }
            return;
        }
        ucred peer{};
        socklen_t peer_size = sizeof(peer);
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0) {
            continue;
        }
        if (peer.uid != ::geteuid()) {
            refuse(fmt::format("[single-instance] ignored a launch from another user (uid {})",
                               peer.uid));
            continue;
        }
        if (connections_.size() >= MAX_LAUNCH_CONNECTIONS) {
            refuse("[single-instance] too many launches at once; closed the oldest unfinished one");
            connections_.pop_front();
        }
        if (!add_to_watch(watch_.get(), fd.get())) {
            refuse(
                fmt::format("[single-instance] cannot watch a launch: {}", os_error(errno).text()));
            continue;
        }
        connections_.push_back({std::move(fd), SteadyClock::now() + LAUNCH_READ_TIMEOUT, {}});
    }
}

void LaunchReader::read_connections() {
    for (auto connection = connections_.begin(); connection != connections_.end();) {
        if (read_available(*connection) == Progress::Done) {
            connection = connections_.erase(connection);
        } else {
            ++connection;
        }
    }
}

// Reads what has arrived, never past the end of the message, without waiting for more.
LaunchReader::Progress LaunchReader::read_available(Connection& connection) {
    while (true) {
        const std::size_t wanted = std::min(bytes_missing(connection), READ_PIECE_BYTES);
        const std::size_t before = connection.received.size();
        // Grown only by what arrives: a header that claims a megabyte costs nothing until the
        // bytes come.
        connection.received.resize(before + wanted);
        const ssize_t got =
            ::recv(connection.fd.get(), connection.received.data() + before, wanted, 0);
        const int error = errno;
        connection.received.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got == 0) {
            refuse("[single-instance] ignored a launch that did not arrive whole");
            return Progress::Done;
        }
        if (got < 0) {
            if (error == EINTR) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return Progress::Waiting;
            }
            refuse(fmt::format("[single-instance] ignored a launch that could not be read: {}",
                               os_error(error).text()));
            return Progress::Done;
        }
        if (connection.received.size() < LAUNCH_HEADER_BYTES) {
            continue;
        }
        if (const std::size_t length = announced_length(connection.received);
            length > MAX_LAUNCH_MESSAGE_BYTES) {
            refuse(fmt::format("[single-instance] ignored a launch of {} bytes", length));
            return Progress::Done;
        }
        if (bytes_missing(connection) == 0) {
            take(connection);
            return Progress::Done;
        }
    }
}

void LaunchReader::take(Connection& connection) {
    const std::string_view body = std::string_view(connection.received).substr(LAUNCH_HEADER_BYTES);
    // Arguments may carry anything the user typed, so the message is never quoted.
    Result<LaunchRequest> launch = parse_launch(body);
    if (!launch) {
        refuse(fmt::format("[single-instance] ignored a malformed launch: {}",
                           launch.error().display()));
        return;
    }
    // One byte into a socket nobody has written to yet never waits. The launch is taken even
    // when the other process has gone before reading the ack.
    const char ack = static_cast<char>(LAUNCH_ACK);
    (void)::send(connection.fd.get(), &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    taken_.push_back(std::move(*launch));
}

void LaunchReader::close_expired() {
    const SteadyClock::time_point now = SteadyClock::now();
    while (!connections_.empty() && connections_.front().deadline <= now) {
        refuse(
            fmt::format("[single-instance] ignored a launch that did not arrive whole within {} ms",
                        LAUNCH_READ_TIMEOUT.count()));
        connections_.pop_front();
    }
}

void LaunchReader::refuse(std::string line) {
    refusals_.log(line, SteadyClock::now());
}

void LaunchReader::arm_timer() {
    // A timer that has fired stays readable until it is read.
    std::uint64_t expirations = 0;
    (void)::read(timer_.get(), &expirations, sizeof(expirations));
    // The earliest of the oldest connection's deadline and the end of a window whose count of
    // refused launches is still to be logged, so the count comes even when the flood stops.
    std::optional<SteadyClock::time_point> wake = refusals_.flush_due();
    if (!connections_.empty() && (!wake || connections_.front().deadline < *wake))
        wake = connections_.front().deadline;
    itimerspec when{};
    if (wake) {
        const auto left = std::max(*wake - SteadyClock::now(),
                                   SteadyClock::duration(std::chrono::milliseconds(1)));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const auto nanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
        when.it_value.tv_sec = static_cast<time_t>(seconds.count());
        when.it_value.tv_nsec = static_cast<long>(nanoseconds.count());
    }
    // All zero disarms it: with no connection there is no deadline.
    if (::timerfd_settime(timer_.get(), 0, &when, nullptr) != 0) {
        log_fmt("[single-instance] cannot set the launch timer: {}", os_error(errno).text());
    }
}

Result<std::filesystem::path> instance_channel_dir(std::string_view identifier) {
    if (!plain_name(identifier)) {
        return fail(io_text("the instance identifier is not a plain name"));
    }
    if (const char* runtime = ::getenv("XDG_RUNTIME_DIR"); usable_runtime_dir(runtime)) {
        std::filesystem::path dir = std::filesystem::path(runtime) / identifier;
        TRY(make_private_dir(dir));
        return dir;
    }
    std::filesystem::path dir =
        std::filesystem::path("/tmp") / fmt::format("{}-{}", identifier, ::geteuid());
    TRY(make_private_dir(dir));
    return dir;
}

Result<SingleInstance> SingleInstance::acquire(std::string_view identifier) {
    const std::filesystem::path dir = TRY(instance_channel_dir(identifier));
    std::filesystem::path socket_path = dir / SOCKET_NAME;
    const sockaddr_un address = TRY(socket_address(socket_path));
    const UniqueFd lock = TRY(lock_channel(dir, LOCK_TIMEOUT));

    // Only processes of another build that skip the lock can make an attempt lose; a few
    // rounds settle that too.
    for (int attempt = 0; attempt < SETTLE_ATTEMPTS; ++attempt) {
        ConnectResult connected = connect_to(address);
        if (connected.outcome == ConnectOutcome::Connected) {
            return SingleInstance(Role::Secondary, connected.fd.release(), std::move(socket_path),
                                  0, 0, nullptr);
        }
        if (connected.outcome == ConnectOutcome::Failed) {
            return fail(io_errno(connected.error));
        }
        if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
            return fail(io_errno(errno));
        }
        std::optional<Listener> listener = TRY(bind_listener(socket_path, address));
        if (listener) {
            Result<std::unique_ptr<LaunchReader>> reader = LaunchReader::create(listener->fd.get());
            if (!reader) {
                ::unlink(socket_path.c_str());
                return fail(std::move(reader).error());
            }
            return SingleInstance(Role::Primary, listener->fd.release(), std::move(socket_path),
                                  listener->device, listener->inode, std::move(*reader));
        }
    }
    return fail(io_text("the instance channel kept changing hands"));
}

SingleInstance::SingleInstance(Role role, int fd, std::filesystem::path socket_path,
                               std::uint64_t device, std::uint64_t inode,
                               std::unique_ptr<LaunchReader> reader)
    : role_(role),
      fd_(fd),
      socket_path_(std::move(socket_path)),
      device_(device),
      inode_(inode),
      reader_(std::move(reader)) {}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : role_(other.role_),
      fd_(std::exchange(other.fd_, -1)),
      socket_path_(std::move(other.socket_path_)),
      device_(other.device_),
      inode_(other.inode_),
      reader_(std::move(other.reader_)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
    if (this != &other) {
        release();
        role_ = other.role_;
        fd_ = std::exchange(other.fd_, -1);
        socket_path_ = std::move(other.socket_path_);
        device_ = other.device_;
        inode_ = other.inode_;
        reader_ = std::move(other.reader_);
    }
    return *this;
}

SingleInstance::~SingleInstance() {
    release();
}

int SingleInstance::listen_fd() const {
    return role_ == Role::Primary && reader_ != nullptr ? reader_->watch_fd() : -1;
}

void SingleInstance::release() {
    // The connections being read end unanswered: their launches fail rather than wait.
    reader_.reset();
    if (fd_ < 0) {
        return;
    }
    ::close(std::exchange(fd_, -1));
    if (role_ != Role::Primary) {
        return;
    }
    // Under the lock, so that a successor cannot bind between the look and the unlink; without
    // the lock the look alone still spares a successor that has already bound.
    const Result<UniqueFd> lock = lock_channel(socket_path_.parent_path(), LOCK_TIMEOUT);
    struct stat info {};
    if (::lstat(socket_path_.c_str(), &info) == 0 &&
        static_cast<std::uint64_t>(info.st_dev) == device_ &&
        static_cast<std::uint64_t>(info.st_ino) == inode_) {
        ::unlink(socket_path_.c_str());
    }
}

std::optional<LaunchRequest> SingleInstance::accept_launch() {
    if (role_ != Role::Primary || fd_ < 0 || reader_ == nullptr) {
        return std::nullopt;
    }
    return reader_->next(fd_);
}

Status SingleInstance::hand_over(const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd,
                                 std::chrono::milliseconds timeout) {
    if (role_ != Role::Secondary) {
        return fail(AppError::internal("hand_over called on the running instance"));
    }
    if (fd_ < 0) {
        return fail(io_errno(ENOTCONN));
    }
    Json message = Json::object();
    message["args"] = args;
    message["cwd"] = cwd.string();
    // Arguments are whatever bytes the launch got; the hand-over must not fail on one that is
    // not UTF-8, so such bytes are replaced rather than refused.
    const std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (body.size() > MAX_LAUNCH_MESSAGE_BYTES) {
        return fail(io_errno(EMSGSIZE));
    }
    std::string frame;
    frame.reserve(4 + body.size());
    const auto length = static_cast<std::uint32_t>(body.size());
    frame.push_back(static_cast<char>((length >> 24) & 0xff));
    frame.push_back(static_cast<char>((length >> 16) & 0xff));
    frame.push_back(static_cast<char>((length >> 8) & 0xff));
    frame.push_back(static_cast<char>(length & 0xff));
    frame += body;

    const UniqueFd connection(std::exchange(fd_, -1));
    const SteadyClock::time_point deadline = SteadyClock::now() + timeout;
    TRY(write_all(connection.get(), frame, deadline));
    char answer = 0;
    switch (read_exact(connection.get(), &answer, 1, deadline)) {
        case ReadOutcome::Complete:
            break;
        case ReadOutcome::TimedOut:
            return fail(io_errno(ETIMEDOUT));
        case ReadOutcome::Closed:
            return fail(
                io_text("the running instance closed the channel without taking the launch"));
        case ReadOutcome::Failed:
            return fail(io_errno(errno));
    }
    if (static_cast<std::uint8_t>(answer) != LAUNCH_ACK) {
        return fail(io_text("the running instance gave an unexpected answer"));
    }
    return {};
}

}  // namespace quillan
