/*
 * Tests the channel through which a later start of the program hands its arguments and working
 * directory to the one already running, over a Unix socket in a private folder. Acquiring decides
 * the role; a secondary sends one length-prefixed JSON message and waits for an ack byte, while
 * the primary reads it in accept_launch when its listening descriptor becomes readable. Because
 * handing over blocks, the sender usually needs a thread or process of its own. Raw clients write
 * the same format by hand to send what a real secondary would not. The fixtures change
 * XDG_RUNTIME_DIR, which is shared by the whole process.
 */
#include "base/platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace quillan {

// GoogleTest finds this overload by argument-dependent lookup, which does not reach into an
// unnamed namespace, so it stands outside the one below. A failed comparison then prints, for
// example, {args: "a" "", cwd: /} instead of raw bytes.
static void PrintTo(const LaunchRequest& launch, std::ostream* out) {
    *out << "{args:";
    // The quotes keep empty arguments and ones with spaces visible in the output.
    for (const std::string& arg : launch.args) {
        *out << " \"" << arg << "\"";
    }
    *out << ", cwd: " << launch.cwd << "}";
}

namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::string_view IDENTIFIER = "com.vornik.quillan-test";
// Generous: these bound a wait for something that is already under way, never a guess at timing.
constexpr int READY_TIMEOUT_MS = 10'000;

// lstat reports on the path itself, not on what a link points to. The mask keeps the setuid,
// setgid and sticky bits too, so 01700 does not pass for 0700.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Readable means more than a new connection: the byte-by-byte test relies on this descriptor also
// waking for data on a connection already accepted. A timeout and a poll error both give false.
bool listen_fd_ready(const SingleInstance& primary) {
    pollfd entry{primary.listen_fd(), POLLIN, 0};
    return ::poll(&entry, 1, READY_TIMEOUT_MS) == 1;
}

// Builds a message as it goes over the wire: four length bytes, the most significant first, then
// the body. A body of 300 bytes gets the header 0, 0, 1, 44. Passing `claimed_length` makes the
// header lie about the body, which the bad-message cases use.
std::string frame(std::string_view body, std::optional<std::uint32_t> claimed_length = {}) {
    const std::uint32_t length = claimed_length.value_or(static_cast<std::uint32_t>(body.size()));
    std::string bytes;
    bytes.push_back(static_cast<char>(length >> 24));
    bytes.push_back(static_cast<char>((length >> 16) & 0xff));
    bytes.push_back(static_cast<char>((length >> 8) & 0xff));
    bytes.push_back(static_cast<char>(length & 0xff));
    bytes.append(body);
    return bytes;
}

// A client that speaks the wire format by hand; -1 when it cannot connect.
int raw_connect(const fs::path& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the array, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    // Limits how long answer_of can block, here 10,000 / 1,000 = 10 seconds. A receive that times
    // out comes back as no answer, so a silent primary cannot hang a test.
    const timeval receive_timeout{READY_TIMEOUT_MS / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof(receive_timeout));
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return; otherwise SIGPIPE would
        // end the whole test process.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        // A send may take just part of the data, so the loop goes on with what is left.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// What the primary answered: the ack byte, or none when it closed without one.
std::optional<std::uint8_t> answer_of(int fd) {
    char byte = 0;
    // A closed connection gives 0 and an error or timeout gives -1; both count as no answer.
    if (::recv(fd, &byte, 1, 0) == 1) {
        return static_cast<std::uint8_t>(byte);
    }
    return std::nullopt;
}

// Serves the primary as the main loop does, until it hands out a launch; none when nothing
// stirs on the channel for READY_TIMEOUT_MS first.
std::optional<LaunchRequest> next_launch(SingleInstance& primary) {
    // An empty result from accept_launch is no failure: the wake may have been for a partial
    // message or a dropped connection. The timeout starts afresh at each wake, so it limits
    // silence and not the total wait.
    while (listen_fd_ready(primary)) {
        if (auto launch = primary.accept_launch()) {
            return launch;
        }
    }
    return std::nullopt;
}

// Serves the primary as the main loop does until `client` hears back: the ack, or none when
// the primary closed the connection without one. Launches handed out meanwhile are failures.
std::optional<std::uint8_t> serve_until_answered(SingleInstance& primary, int client) {
    while (true) {
        // Both ends are watched by one thread: the primary has to be served for the client to hear
        // anything, and the client's descriptor tells when it has.
        std::array<pollfd, 2> entries{{{primary.listen_fd(), POLLIN, 0}, {client, POLLIN, 0}}};
        if (::poll(entries.data(), entries.size(), READY_TIMEOUT_MS) <= 0) {
            ADD_FAILURE() << "the primary neither answered nor closed the connection";
            return std::nullopt;
        }
        // Testing for any event, not just POLLIN, also catches a hang-up, so a connection closed
        // without an ack ends the loop as well.
        if (entries[1].revents != 0) {
            return answer_of(client);
        }
        // Taken in a loop until nothing is left, so that several launches behind one wake are all
        // reported.
        while (const auto launch = primary.accept_launch()) {
            ADD_FAILURE() << "took a launch of " << launch->args.size() << " arguments";
        }
    }
}

// Both sides of one handover, so that a test can compare what the primary took with what the
// secondary was told. `received` is empty when the primary gave up waiting.
struct Delivery {
    std::optional<LaunchRequest> received;
    Status handed_over;
};

// The secondary hands over on a thread of its own while the primary takes the launch, as two
// processes would.
Delivery deliver(SingleInstance& primary, SingleInstance& secondary, const LaunchRequest& launch) {
    Status handed_over;
    // hand_over waits for the ack, which comes only once the primary is served, so calling it on
    // this thread would block before next_launch could run. `handed_over` is written by the sender
    // and must not be read before the join.
    std::thread sender([&] { handed_over = secondary.hand_over(launch.args, launch.cwd); });
    std::optional<LaunchRequest> received = next_launch(primary);
    sender.join();
    return {std::move(received), std::move(handed_over)};
}

// Each test gets a runtime folder of its own, as a login session would.
class SingleInstanceTest : public ::testing::Test {
  protected:
    // Remembers the caller's XDG_RUNTIME_DIR and points it at a fresh folder, so a test cannot
    // meet a real running instance or one left by another test.
    void SetUp() override {
        if (const char* previous = ::getenv("XDG_RUNTIME_DIR")) {
            previous_runtime_ = previous;
        }
        // The folder has to be private to its owner: with a wider mode the channel would move to
        // its fallback under /tmp and the path checks would fail.
        ASSERT_EQ(::chmod(runtime_.path().c_str(), 0700), 0);
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    }
    // A variable that was unset before is unset again rather than left empty.
    void TearDown() override {
        if (previous_runtime_) {
            ::setenv("XDG_RUNTIME_DIR", previous_runtime_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }

    [[nodiscard]] fs::path channel_dir() const { return runtime_ / IDENTIFIER; }

    // Acquires an instance and checks its role. A wrong role is recorded and the test goes on, but
    // a failed acquire aborts the process, since there is no instance to return.
    static SingleInstance acquire_as(SingleInstance::Role role) {
        Result<SingleInstance> instance = SingleInstance::acquire(IDENTIFIER);
        if (!instance) {
            ADD_FAILURE() << "acquire failed: " << instance.error().display();
            std::abort();
        }
        EXPECT_EQ(instance->role(), role);
        return std::move(*instance);
    }

    // Belongs to the fixture so that the folder outlives the instances, which are locals of the
    // test bodies and clean up their socket inside it.
    TempDir runtime_;
    std::optional<std::string> previous_runtime_;
};

TEST_F(SingleInstanceTest, SecondAcquireFindsTheFirstAndBecomesSecondary) {
    // The first instance has to stay alive while the second is acquired; the roles depend on the
    // order of these two lines.
    SingleInstance primary = acquire_as(SingleInstance::Role::Primary);
    SingleInstance secondary = acquire_as(SingleInstance::Role::Secondary);
    EXPECT_EQ(primary.socket_path(), channel_dir() / "instance.sock");
    EXPECT_EQ(mode_of(channel_dir()), 0700u);
    EXPECT_GE(primary.listen_fd(), 0);
    EXPECT_EQ(secondary.listen_fd(), -1);
}

TEST_F(SingleInstanceTest, ListeningSocketIsNonBlockingAndCloseOnExec) {
    SingleInstance primary = acquire_as(SingleInstance::Role::Primary);
    EXPECT_NE(::fcntl(primary.listen_fd(), F_GETFL) & O_NONBLOCK, 0);
    // Without close-on-exec, a program started by the primary would inherit the socket and could
    // keep it open after the primary has ended.
    EXPECT_NE(::fcntl(primary.listen_fd(), F_GETFD) & FD_CLOEXEC, 0);
    // Non-blocking in effect: with nobody connecting, the main loop is never held up.
    EXPECT_EQ(primary.accept_launch(), std::nullopt);
}

TEST_F(SingleInstanceTest, HandOverDeliversArgumentsAndWorkingDirectoryUnchanged) {
    // Each entry strains a different part of the encoding: a bare command, spaces, multi-byte
    // text, empty arguments in the middle and at the end, and characters that JSON must escape.
    const std::vector<LaunchRequest> launches = {
        {{"/usr/bin/quillan-deruz"}, "/home/ana"},
        {{"/opt/Quillan Deruz/quillan-deruz", "--open", "notes from today.txt"},
         "/home/ana/My Documents"},
        {{"quillan-deruz", "Zürich — 東京 🎙", "naïve"}, "/home/ana/Überblick/日本"},
        {{"quillan-deruz", "", "--flag", "", ""}, "/"},
        {{"quillan-deruz", "quote \" backslash \\ tab \t newline \n"}, "/tmp/a\"b"},
    };
    SingleInstance primary = acquire_as(SingleInstance::Role::Primary);
    // One primary serves every later launch in turn.
    for (const LaunchRequest& launch : launches) {
        SCOPED_TRACE(launch.args.back());
        SingleInstance secondary = acquire_as(SingleInstance::Role::Secondary);
        Delivery delivery = deliver(primary, secondary, launch);
        EXPECT_TRUE(delivery.handed_over.has_value())
            << (delivery.handed_over ? "" : delivery.handed_over.error().display());
        // The whole request is compared, so a lost empty argument or a changed order fails as
        // surely as altered text.
        EXPECT_EQ(delivery.received, launch);
    }
}

TEST_F(SingleInstanceTest, ArgumentBytesThatAreNotUtf8ArriveReplacedNotRefused) {
    SingleInstance primary = acquire_as(SingleInstance::Role::Primary);
    SingleInstance secondary = acquire_as(SingleInstance::Role::Secondary);
    // The byte E9 cannot stand alone in UTF-8, so it arrives as the replacement character U+FFFD.
    // The sending side must do the replacing, because a raw message holding the same byte is
    // refused, as the InvalidUtf8 case below shows.
    Delivery delivery = deliver(primary, secondary, {{"quillan-deruz", "caf\xE9"}, "/home/ana"});
    ASSERT_TRUE(delivery.handed_over.has_value());
    ASSERT_TRUE(delivery.received.has_value());
    EXPECT_EQ(delivery.received->args, (std::vector<std::string>{"quillan-deruz", "caf\uFFFD"}));
}

TEST_F(SingleInstanceTest, StaleSocketFileIsTakenOver) {
    // Called for its side effect: it creates the channel folder, without which the bind below
    // would have nowhere to put the socket file.
    ASSERT_TRUE(instance_channel_dir(IDENTIFIER).has_value());
    const fs::path socket_path = channel_dir() / "instance.sock";
    // A socket bound and closed without unlinking: what a crashed primary leaves.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
        // bind creates the file, and closing the descriptor does not remove it. The path then
        // exists but nobody listens, so the next start must replace it and not take it for a live
        // primary.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs::is_socket(socket_path));

    SingleInstance primary = acquire_as(SingleInstance::Role::Primary);
    SingleInstance secondary = acquire_as(SingleInstance::Role::Secondary);
    Delivery delivery = deliver(primary, secondary, {{"quillan-deruz"}, "/"});
    EXPECT_TRUE(delivery.handed_over.has_value());
    EXPECT_TRUE(delivery.received.has_value());
}

TEST_F(SingleInstanceTest, ReleaseRemovesTheSocketSoARestartBecomesPrimary) {
    SingleInstance first = acquire_as(SingleInstance::Role::Primary);
    const fs::path socket_path = first.socket_path();
    first.release();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path)));
    EXPECT_EQ(first.listen_fd(), -1);
    first.release();  // a second release changes nothing

    // `first` is still in scope here, so the new role shows that release alone gave up the
    // channel, without help from the destructor.
    SingleInstance restarted = acquire_as(SingleInstance::Role::Primary);
    EXPECT_TRUE(fs::is_socket(socket_path));
}

TEST_F(SingleInstanceTest, EndingPrimaryLeavesASuccessorsSocketInPlace) {
    // Held in an optional so that the test can end the old primary at a chosen moment, with reset.
    std::optional<SingleInstance> old_primary = acquire_as(SingleInstance::Role::Primary);
    const fs::path socket_path = old_primary->socket_path();
    // A successor that took the path over while the old primary still lived.
    ASSERT_EQ(::unlink(socket_path.c_str()), 0);
    const int successor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(successor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // Once the socket listens, a client can connect through the backlog without anyone accepting,
    // which is all the check below needs.
    ASSERT_EQ(::listen(successor, 4), 0);

    // The destructor runs here. If it removed the path without regard to whose socket now lies
    // there, the successor would be running but out of reach.
    old_primary.reset();
    EXPECT_TRUE(fs::is_socket(socket_path));
    const int client = raw_connect(socket_path);
    EXPECT_GE(client, 0) << "the successor's socket no longer answers";
    if (client >= 0) {
        ::close(client);
    }
    ::close(successor);
}

TEST_F(SingleInstanceTest, HandOverTimesOutWhenThePrimaryNeverTakesTheLaunch) {
    SingleInstance primary = acquire_as(SingleInstance::Role::Primary);
    SingleInstance secondary = acquire_as(SingleInstance::Role::Secondary);
    // Nobody calls accept_launch: the connection waits in the backlog and no ack can come.
    const Status handed_over =
        secondary.hand_over({"quillan-deruz"}, "/", std::chrono::milliseconds(50));
    ASSERT_FALSE(handed_over.has_value());
    EXPECT_EQ(handed_over.error().kind(), AppError::Kind::Io);
    // The kind alone would also fit a refused connection; the source shows that the wait itself
    // ran out.
    EXPECT_TRUE(handed_over.error().source()->any_timed_out());
}

TEST_F(SingleInstanceTest, HandOverFailsWhenThePrimaryGoesAwayWithoutAnswering) {
    SingleInstance primary = acquire_as(SingleInstance::Role::Primary);
    SingleInstance secondary = acquire_as(SingleInstance::Role::Secondary);
    // Released only after the secondary has its role: it now holds that role with nobody behind
    // it. The handover must then report an error, not claim a delivery.
    primary.release();
    const Status handed_over = secondary.hand_over({"quillan-deruz"}, "/");
    ASSERT_FALSE(handed_over.has_value());
    EXPECT_EQ(handed_over.error().kind(), AppError::Kind::Io);
}

TEST_F(SingleInstanceTest, PrimaryRefusesToHandOverAndSecondaryAcceptsNothing) {
    SingleInstance primary = acquire_as(SingleInstance::Role::Primary);
    SingleInstance secondary = acquire_as(SingleInstance::Role::Secondary);
    const Status handed_over = primary.hand_over({"quillan-deruz"}, "/");
    ASSERT_FALSE(handed_over.has_value());
    // The Internal kind sets a call made in the wrong role apart from a channel that failed, which
    // gives Io.
    EXPECT_EQ(handed_over.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(secondary.accept_launch(), std::nullopt);
}

// One malformed message. `name` becomes part of the test's name, so it must keep to letters and
// digits; `bytes` goes out as it stands, header included.
struct BadMessage {
    std::string name;
    std::string bytes;
};

class BadLaunchMessageTest : public SingleInstanceTest,
                             public ::testing::WithParamInterface<BadMessage> {};

TEST_P(BadLaunchMessageTest, IsIgnoredUnansweredAndThePrimaryKeepsServing) {
    SingleInstance primary = acquire_as(SingleInstance::Role::Primary);
    const int client = raw_connect(primary.socket_path());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(send_all(client, GetParam().bytes));
    // The end of what the client sends: a short message is seen as cut off, not waited for.
    ::shutdown(client, SHUT_WR);

    // No answer here means that the connection was closed, because the helper records a failure
    // when the primary just stays silent.
    EXPECT_EQ(serve_until_answered(primary, client), std::nullopt);
    ::close(client);

    // The same primary must then take a proper launch, so a bad message may not leave it stuck or
    // closed.
    SingleInstance secondary = acquire_as(SingleInstance::Role::Secondary);
    const LaunchRequest launch{{"quillan-deruz", "--after"}, "/home/ana"};
    Delivery delivery = deliver(primary, secondary, launch);
    EXPECT_TRUE(delivery.handed_over.has_value());
    EXPECT_EQ(delivery.received, launch);
}

// The cases go from broken framing to broken content. CutOffBody claims 100 bytes but carries 21,
// and Oversized claims one byte above the limit. HalfAHeader passes its length explicitly because
// a plain C string would end at the first null byte. InvalidUtf8 is not a raw literal, since \xE9
// would stay four ordinary characters in one.
INSTANTIATE_TEST_SUITE_P(
    , BadLaunchMessageTest,
    ::testing::Values(
        BadMessage{"Oversized",
                   frame("", static_cast<std::uint32_t>(MAX_LAUNCH_MESSAGE_BYTES + 1))},
        BadMessage{"ClaimsFourGigabytes", frame("", 0xffffffffu)}, BadMessage{"NothingSent", ""},
        BadMessage{"HalfAHeader", std::string("\0\0", 2)},
        BadMessage{"CutOffBody", frame(R"({"args":[],"cwd":"/"})", 100)},
        BadMessage{"NotJson", frame("open the window")}, BadMessage{"EmptyBody", frame("")},
        BadMessage{"TopLevelArray", frame(R"(["quillan-deruz"])")},
        BadMessage{"ArgsNotAllText", frame(R"({"args":["quillan-deruz",7],"cwd":"/"})")},
        BadMessage{"ArgsMissing", frame(R"({"cwd":"/"})")},
        BadMessage{"CwdMissing", frame(R"({"args":["quillan-deruz"]})")},
        BadMessage{"CwdNull", frame(R"({"args":["quillan-deruz"],"cwd":null})")},
        BadMessage{"DuplicateArgs", frame(R"({"args":[],"args":["x"],"cwd":"/"})")},
        BadMessage{"InvalidUtf8", frame("{\"args\":[\"caf\xE9\"],\"cwd\":\"/\"}")},
        BadMessage{"TrailingBytes", frame(R"({"args":[],"cwd":"/"} {})")}),
    [](const ::testing::TestParamInfo<BadMessage>& info) { return info.param.name; });

// Extra members, a nested object among them, must not cost the launch, whereas a missing or
// repeated `args` does.
TEST_F(SingleInstanceTest, UnknownMembersOfALaunchAreSkipped) {
    SingleInstance primary = acquire_as(SingleInstance::Role::Primary);
    const int client = raw_connect(primary.socket_path());
    ASSERT_GE(client, 0);
    // This message is small enough to wait in the socket's buffer, so one thread can send it first
    // and serve the primary afterwards.
    ASSERT_TRUE(
        send_all(client, frame(R"({"version":2,"args":["quillan-deruz"],"cwd":"/srv","env":{}})")));
    EXPECT_EQ(next_launch(primary), (LaunchRequest{{"quillan-deruz"}, "/srv"}));
    EXPECT_EQ(answer_of(client), LAUNCH_ACK);
    ::close(client);
}

TEST_F(SingleInstanceTest, LaunchOfTheLargestSizeAllowedIsTaken) {
    SingleInstance primary = acquire_as(SingleInstance::Role::Primary);
    const std::string empty_launch = R"({"args":["quillan-deruz",""],"cwd":"/"})";
    std::string body = empty_launch;
    // The first `"]` in the text closes the empty second argument, so the padding lands inside
    // that string. The launch around it takes 39 bytes, which leaves the limit minus 39 for the
    // letters. Each is one byte and needs no escape, so the body comes out at exactly the limit;
    // the Oversized case covers one byte more.
    body.insert(body.find(R"("])"), MAX_LAUNCH_MESSAGE_BYTES - empty_launch.size(), 'a');
    ASSERT_EQ(body.size(), MAX_LAUNCH_MESSAGE_BYTES);
    const int client = raw_connect(primary.socket_path());
    ASSERT_GE(client, 0);
    // More than the socket holds: the client sends while the primary reads.
    std::thread sender([&] { EXPECT_TRUE(send_all(client, frame(body))); });
    const std::optional<LaunchRequest> received = next_launch(primary);
    sender.join();
    ASSERT_TRUE(received.has_value());
    ASSERT_EQ(received->args.size(), 2u);
    EXPECT_EQ(received->args[1], std::string(MAX_LAUNCH_MESSAGE_BYTES - empty_launch.size(), 'a'));
    EXPECT_EQ(answer_of(client), LAUNCH_ACK);
    ::close(client);
}

TEST_F(SingleInstanceTest, PrimaryNeverWaitsForABodyStillOnItsWay) {
    SingleInstance primary = acquire_as(SingleInstance::Role::Primary);
    const int client = raw_connect(primary.socket_path());
    ASSERT_GE(client, 0);
    const std::string message = frame(R"({"args":["quillan-deruz","--slow"],"cwd":"/"})");
    // Each byte goes out only after the primary has come back from handling the one before: a
    // primary that waited for the rest of a message would wait for a byte that cannot come.
    std::optional<LaunchRequest> received;
    // The message is 4 header bytes and 45 of body, so the primary is called 49 times. The check
    // at the top of the loop lets just the last call return a launch.
    for (const char byte : message) {
        ASSERT_FALSE(received.has_value()) << "taken before the message was whole";
        ASSERT_TRUE(send_all(client, std::string_view(&byte, 1)));
        // The wake has to come from the byte just sent: after the first round there is no new
        // connection to report.
        ASSERT_TRUE(listen_fd_ready(primary));
        received = primary.accept_launch();
    }
    EXPECT_EQ(received, (LaunchRequest{{"quillan-deruz", "--slow"}, "/"}));
    EXPECT_EQ(answer_of(client), LAUNCH_ACK);
    ::close(client);
}

TEST_F(SingleInstanceTest, IdleConnectionsHeldOpenDoNotKeepARealLaunchOut) {
    SingleInstance primary = acquire_as(SingleInstance::Role::Primary);
    // More silent peers than the primary reads at once, all connected before the real launch.
    std::vector<int> idle;
    // Two more than the limit, so the silent peers alone are enough to fill it before the real
    // launch connects.
    for (std::size_t index = 0; index < MAX_LAUNCH_CONNECTIONS + 2; ++index) {
        idle.push_back(raw_connect(primary.socket_path()));
        ASSERT_GE(idle.back(), 0);
    }
    ASSERT_TRUE(send_all(idle.back(), std::string("\0\0", 2)));  // half a header, then nothing

    SingleInstance secondary = acquire_as(SingleInstance::Role::Secondary);
    const LaunchRequest launch{{"quillan-deruz", "--open"}, "/home/ana"};
    Delivery delivery = deliver(primary, secondary, launch);
    EXPECT_TRUE(delivery.handed_over.has_value())
        << (delivery.handed_over ? "" : delivery.handed_over.error().display());
    EXPECT_EQ(delivery.received, launch);
    // The oldest made room, closed without an answer.
    EXPECT_EQ(answer_of(idle.front()), std::nullopt);
    for (const int fd : idle) {
        ::close(fd);
    }
}

// Any process of the user can connect by the thousand; a log line each would push out the
// history that "Copy diagnostics" sends.
TEST_F(SingleInstanceTest, AFloodOfDroppedConnectionsLogsAFewLinesNotOneEach) {
    SingleInstance primary = acquire_as(SingleInstance::Role::Primary);
    constexpr int FLOOD = 2000;
    ::testing::internal::CaptureStderr();
    // Nothing calls accept_launch during this loop, so the connections pile up in the backlog,
    // already closed by their clients. The primary meets them later, while deliver serves it.
    for (int index = 0; index < FLOOD; ++index) {
        const int fd = raw_connect(primary.socket_path());
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // A real launch behind all of them still arrives.
    SingleInstance secondary = acquire_as(SingleInstance::Role::Secondary);
    const LaunchRequest launch{{"quillan-deruz", "--show"}, "/"};
    const Delivery delivery = deliver(primary, secondary, launch);
    // Read after the delivery, because dropping the flood, and logging it, happens while the
    // primary is served. Reading earlier would miss those lines.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(delivery.received, launch);

    std::size_t lines = 0;
    // Counts the log's tag and not line breaks, so other output on standard error does not add to
    // the number.
    for (auto at = logged.find("[single-instance] "); at != std::string::npos;
         at = logged.find("[single-instance] ", at + 1))
        ++lines;
    // Both limits matter: the flood must leave some trace, yet 2,000 drops may cost ten lines at
    // most. The cut to 2,000 characters keeps a failure report readable.
    EXPECT_GE(lines, 1u) << logged;
    EXPECT_LE(lines, 10u) << logged.substr(0, 2000);
}

TEST_F(SingleInstanceTest, ConnectionSilentPastTheReadTimeoutIsClosedUnanswered) {
    SingleInstance primary = acquire_as(SingleInstance::Role::Primary);
    // Taken before connecting, so the time measured cannot come out shorter than the primary's own
    // wait.
    const auto connected = std::chrono::steady_clock::now();
    const int client = raw_connect(primary.socket_path());
    ASSERT_GE(client, 0);
    // Three of the four header bytes: the message has begun, but its length can never be known.
    ASSERT_TRUE(send_all(client, std::string("\0\0\0", 3)));

    // LAUNCH_READ_TIMEOUT has to stay below READY_TIMEOUT_MS, or the helper would report a silent
    // primary before the connection is due to close.
    EXPECT_EQ(serve_until_answered(primary, client), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - connected, LAUNCH_READ_TIMEOUT);
    ::close(client);

    SingleInstance secondary = acquire_as(SingleInstance::Role::Secondary);
    const LaunchRequest launch{{"quillan-deruz"}, "/"};
    EXPECT_EQ(deliver(primary, secondary, launch).received, launch);
}

TEST_F(SingleInstanceTest, LaunchFromAnotherUserIsIgnored) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    SingleInstance primary = acquire_as(SingleInstance::Role::Primary);
    // The folders are private; open them up for this test alone, so that the peer check, not
    // the folder, is what stands between the other user and the primary.
    ASSERT_EQ(::chmod(runtime_.path().c_str(), 0711), 0);
    // 0711 lets other users pass through the folder without listing it. The socket gets write
    // permission as well, which connecting to it requires on Linux.
    ASSERT_EQ(::chmod(channel_dir().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(primary.socket_path().c_str(), 0666), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so it never returns into the copied test run,
    // nor destroys its copy of `primary`, which could remove the parent's socket.
    if (child == 0) {
        // The group goes first: once the user id is no longer root, changing the group would be
        // refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        const int fd = raw_connect(primary.socket_path());
        if (fd < 0) {
            ::_exit(3);
        }
        // The primary may drop the connection before the send, or after it: either way the
        // launch must not be taken, so only an ack fails the test.
        (void)send_all(fd, frame(R"({"args":["quillan-deruz","--intruder"],"cwd":"/"})"));
        ::_exit(answer_of(fd).has_value() ? 1 : 0);
    }

    ASSERT_TRUE(listen_fd_ready(primary));
    EXPECT_EQ(primary.accept_launch(), std::nullopt);
    int status = 0;
    // Waiting comes after accept_launch because the child blocks for an answer until the primary
    // has dealt with its connection.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: acked, 2: setuid, 3: connect";

    // A runtime folder open to others would send the next acquire to the fallback under /tmp,
    // where it would not find this primary.
    ASSERT_EQ(::chmod(runtime_.path().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(channel_dir().c_str(), 0700), 0);
    SingleInstance secondary = acquire_as(SingleInstance::Role::Secondary);
    const LaunchRequest launch{{"quillan-deruz"}, "/home/ana"};
    EXPECT_EQ(deliver(primary, secondary, launch).received, launch);
}

TEST_F(SingleInstanceTest, ConcurrentStartsLeaveExactlyOnePrimary) {
    constexpr int PROCESSES = 8;
    // `go` and `hold` carry no data: when the parent closes its write end, the children blocked on
    // the read end wake together at end of file. `results` brings back one letter from each child.
    int go[2];
    int results[2];
    int hold[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(hold), 0);

    std::vector<pid_t> children;
    for (int index = 0; index < PROCESSES; ++index) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(go[1]);
            ::close(hold[1]);
            ::close(results[0]);
            // The write ends had to be closed first. A child that kept its own copy of `go` or
            // `hold` would never see end of file on it.
            char byte = 0;
            (void)::read(go[0], &byte, 1);  // all start together once the parent closes `go`
            // 'E' stays when acquire fails. It is sent too, so the parent gets its full count and
            // the failure shows up among the letters.
            char role = 'E';
            {
                // The inner block ends the instance before _exit, which runs no destructors and
                // would leave the socket behind.
                Result<SingleInstance> instance = SingleInstance::acquire(IDENTIFIER);
                if (instance) {
                    role = instance->is_primary() ? 'P' : 'S';
                }
                (void)::write(results[1], &role, 1);
                // Every instance lives until all have settled, so no primary ends early and
                // lets a later one take its place legitimately.
                (void)::read(hold[0], &byte, 1);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(go[0]);
    ::close(results[1]);
    ::close(hold[0]);
    ::close(go[1]);

    std::string roles;
    char role = 0;
    // Stops at eight letters and does not wait for end of file, because the children keep their
    // end of the pipe open until `hold` is closed. That close has to come before the waitpid calls
    // below, or both sides would wait for each other.
    while (roles.size() < PROCESSES && ::read(results[0], &role, 1) == 1) {
        roles.push_back(role);
    }
    ::close(hold[1]);
    ::close(results[0]);
    for (const pid_t child : children) {
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    ASSERT_EQ(roles.size(), static_cast<std::size_t>(PROCESSES)) << roles;
    // With eight starts this means one 'P' and seven 'S'; two primaries or a single 'E' break the
    // counts.
    EXPECT_EQ(std::count(roles.begin(), roles.end(), 'P'), 1) << roles;
    EXPECT_EQ(std::count(roles.begin(), roles.end(), 'S'), PROCESSES - 1) << roles;
}

// The fallback folder lives in the shared /tmp, where anyone may plant things first.
class FallbackChannelTest : public ::testing::Test {
  protected:
    // Unsets the runtime folder so that the fallback is used. The process id and a counter keep
    // the name apart from other runs and earlier tests: process 4242, first test, user 1000 gives
    // /tmp/quillan-test-4242-1-1000.
    void SetUp() override {
        if (const char* previous = ::getenv("XDG_RUNTIME_DIR")) {
            previous_runtime_ = previous;
        }
        ::unsetenv("XDG_RUNTIME_DIR");
        identifier_ = fmt::format("quillan-test-{}-{}", ::getpid(), ++counter_);
        fallback_ = fs::path("/tmp") / fmt::format("{}-{}", identifier_, ::geteuid());
    }
    void TearDown() override {
        std::error_code ignored;
        // A planted symbolic link is removed itself and its target left alone. Errors are ignored,
        // since a test may not have created the folder.
        fs::remove_all(fallback_, ignored);
        if (previous_runtime_) {
            ::setenv("XDG_RUNTIME_DIR", previous_runtime_->c_str(), 1);
        }
    }

    // Static because GoogleTest builds a new fixture object for each test, which would restart an
    // ordinary member at zero.
    static inline std::atomic<int> counter_{0};
    std::string identifier_;
    fs::path fallback_;
    std::optional<std::string> previous_runtime_;
};

TEST_F(FallbackChannelTest, RuntimeFolderThatIsNotPrivateFallsBackToTmp) {
    TempDir shared_runtime;
    ASSERT_EQ(::chmod(shared_runtime.path().c_str(), 0755), 0);
    // In turn: unset, empty, a relative path, a folder others can read, and one that does not
    // exist.
    const std::vector<std::optional<std::string>> runtimes = {
        std::nullopt, "", "run/user/1000", shared_runtime.path().string(),
        (shared_runtime / "missing").string()};
    for (const auto& runtime : runtimes) {
        SCOPED_TRACE(runtime.value_or("(unset)"));
        if (runtime) {
            ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        const Result<fs::path> dir = instance_channel_dir(identifier_);
        ASSERT_TRUE(dir.has_value()) << dir.error().display();
        // From the second round on the fallback folder is already there, so this also shows that
        // the program accepts a private folder it made before.
        EXPECT_EQ(*dir, fallback_);
        EXPECT_EQ(mode_of(fallback_), 0700u);
    }
    // Turning a runtime folder down must not leave a channel folder behind in it.
    EXPECT_FALSE(fs::exists(shared_runtime / identifier_));
}

TEST_F(FallbackChannelTest, FallbackChannelServesLikeTheRuntimeOne) {
    Result<SingleInstance> primary = SingleInstance::acquire(identifier_);
    ASSERT_TRUE(primary.has_value()) << primary.error().display();
    Result<SingleInstance> secondary = SingleInstance::acquire(identifier_);
    ASSERT_TRUE(secondary.has_value()) << secondary.error().display();
    EXPECT_TRUE(primary->is_primary());
    EXPECT_FALSE(secondary->is_primary());
    EXPECT_EQ(primary->socket_path(), fallback_ / "instance.sock");
}

// Something placed at the fallback path before the program starts. `plant` is a plain function
// pointer, so its lambdas cannot capture; they get both paths as arguments, and `elsewhere`
// matters just to the link case.
struct PlantedFolder {
    std::string name;
    void (*plant)(const fs::path& fallback, const fs::path& elsewhere);
    bool needs_root = false;
};

class PlantedFallbackTest : public FallbackChannelTest,
                            public ::testing::WithParamInterface<PlantedFolder> {};

TEST_P(PlantedFallbackTest, IsRefusedAndLeftAsItWas) {
    if (GetParam().needs_root && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a folder another user's";
    }
    TempDir elsewhere;  // mkdtemp: ours, mode 0700, the very kind of folder the check wants
    GetParam().plant(fallback_, elsewhere.path());
    // Recorded with lstat so that, for a link, the link itself is compared later and not its
    // target.
    struct stat planted {};
    ASSERT_EQ(::lstat(fallback_.c_str(), &planted), 0);

    const Result<SingleInstance> instance = SingleInstance::acquire(identifier_);
    ASSERT_FALSE(instance.has_value());
    EXPECT_EQ(instance.error().kind(), AppError::Kind::Io);
    // Had the link been followed, the socket would have been created in the folder it points to.
    EXPECT_FALSE(fs::exists(elsewhere / "instance.sock")) << "followed the planted link";
    EXPECT_FALSE(fs::exists(fs::symlink_status(fallback_ / "instance.sock")));
    struct stat after {};
    ASSERT_EQ(::lstat(fallback_.c_str(), &after), 0);
    // Refusing must not turn into repairing: a chmod or chown that made the folder fit would show
    // up here.
    EXPECT_EQ(after.st_mode, planted.st_mode);
    EXPECT_EQ(after.st_uid, planted.st_uid);
}

INSTANTIATE_TEST_SUITE_P(
    , PlantedFallbackTest,
    ::testing::Values(PlantedFolder{"SymbolicLinkToAPrivateFolder",
                                    [](const fs::path& fallback, const fs::path& elsewhere) {
                                        // The target would pass a check of owner and mode, so this
                                        // case fails unless the link itself is noticed.
                                        fs::create_directory_symlink(elsewhere, fallback);
                                    }},
                      PlantedFolder{"FolderOpenToOthers",
                                    [](const fs::path& fallback, const fs::path&) {
                                        // The mode is set in a separate step because the one given
                                        // at creation depends on the umask.
                                        fs::create_directory(fallback);
                                        ::chmod(fallback.c_str(), 0755);
                                    }},
                      PlantedFolder{"FolderWithGroupAccess",
                                    [](const fs::path& fallback, const fs::path&) {
                                        fs::create_directory(fallback);
                                        ::chmod(fallback.c_str(), 0770);
                                    }},
                      PlantedFolder{"FolderWithStickyBit",
                                    [](const fs::path& fallback, const fs::path&) {
                                        // Nobody else gets access here, yet 01700 is still
                                        // refused: the mode has to be exactly 0700, not merely
                                        // closed to others.
                                        fs::create_directory(fallback);
                                        ::chmod(fallback.c_str(), 01700);
                                    }},
                      PlantedFolder{"RegularFile",
                                    [](const fs::path& fallback, const fs::path&) {
                                        test::write_bytes(fallback, "");
                                    }},
                      PlantedFolder{"FolderOfAnotherUser",
                                    [](const fs::path& fallback, const fs::path&) {
                                        // The mode is the right one, so the owner is all that is
                                        // wrong. Giving a folder away takes root, hence the flag
                                        // at the end of this entry.
                                        fs::create_directory(fallback);
                                        ::chmod(fallback.c_str(), 0700);
                                        (void)::chown(fallback.c_str(), 65534, 65534);
                                    },
                                    true}),
    [](const ::testing::TestParamInfo<PlantedFolder>& info) { return info.param.name; });

// The identifier becomes a folder name, so "." would mean the parent folder itself, ".." the one
// above it, and a slash would reach into another folder. Such names are refused with an error, not
// altered to fit.
TEST(SingleInstanceIdentifierTest, IdentifierThatIsNotAPlainNameIsRefused) {
    for (const std::string_view identifier : {"", ".", "..", "../escape", "a/b"}) {
        SCOPED_TRACE(identifier);
        const Result<fs::path> dir = instance_channel_dir(identifier);
        ASSERT_FALSE(dir.has_value());
        EXPECT_EQ(dir.error().kind(), AppError::Kind::Io);
    }
}

}  // namespace
}  // namespace quillan
