// One running instance per user: a later launch hands its arguments and working directory to
// the running one and ends, before it opens any window.
//
// The channel is a Unix-domain stream socket "instance.sock" in a private folder of this user:
// "$XDG_RUNTIME_DIR/{identifier}/" when XDG_RUNTIME_DIR is an absolute path to a folder owned by
// this user with mode 0700, otherwise "/tmp/{identifier}-{uid}/". Either folder is created with
// mode 0700 and, when it is already there, must be a real folder (not a symbolic link) owned by
// this user with mode exactly 0700; anything else is refused, never repaired or followed. Only a
// peer of the same user is listened to.
//
// Wire format: the launching side sends one message, a 4-byte big-endian length followed by
// that many bytes of JSON {"args":[...],"cwd":"..."}; the running side answers the one byte
// `LAUNCH_ACK` once it has taken the launch, then closes the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.hpp"

namespace quillan {

// A launch handed over by a later process: its full argument list, program path first, and its
// working directory. Bytes that are not UTF-8 arrive as U+FFFD.
struct LaunchRequest {
    std::vector<std::string> args;
    std::filesystem::path cwd;

    bool operator==(const LaunchRequest&) const = default;
};

// The largest message body the running instance reads; a longer one is dropped unread.
inline constexpr std::size_t MAX_LAUNCH_MESSAGE_BYTES = std::size_t{1} << 20;
// How long the launching side waits for the running one to take its launch.
inline constexpr std::chrono::milliseconds HAND_OVER_TIMEOUT{5000};
// How long the running instance waits for the body of a connection it has accepted.
inline constexpr std::chrono::milliseconds LAUNCH_READ_TIMEOUT{2000};
// The answer of the running instance to a launch it has taken.
inline constexpr std::uint8_t LAUNCH_ACK = 0x06;

// The private folder of the channel for `identifier` (see above), created and verified; `Io`
// when it cannot be created or fails the verification. `identifier` must be a plain name.
[[nodiscard]] Result<std::filesystem::path> instance_channel_dir(std::string_view identifier);

class SingleInstance {
  public:
    enum class Role : std::uint8_t {
        Primary,    // this process runs the program and listens for later launches
        Secondary,  // another process runs it; hand the launch over and exit with status 0
    };

    // Finds the running instance for `identifier` or becomes it. A socket file that nobody
    // listens on (left by a crash) is taken over. When several processes start together,
    // exactly one of them becomes the primary. `Io` when the channel folder is refused or the
    // socket cannot be set up.
    [[nodiscard]] static Result<SingleInstance> acquire(std::string_view identifier);

    SingleInstance(SingleInstance&& other) noexcept;
    SingleInstance& operator=(SingleInstance&& other) noexcept;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    // Closes the channel; a primary also removes its socket file, but only while that file is
    // still the one it bound (a successor's socket is left alone).
    ~SingleInstance();

    [[nodiscard]] Role role() const { return role_; }
    [[nodiscard]] bool is_primary() const { return role_ == Role::Primary; }
    [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }

    // Primary: the listening socket (non-blocking, close-on-exec) for the main loop to watch
    // for input; -1 for a secondary or after `release`.
    [[nodiscard]] int listen_fd() const { return role_ == Role::Primary ? fd_ : -1; }

    // Primary: takes one pending connection and returns its launch, after answering the ack.
    // None, with nothing waited for, when no connection is pending; none also when the peer
    // is another user (closed unanswered), or sends a message that is oversized, malformed or
    // not complete within `LAUNCH_READ_TIMEOUT`. The primary keeps serving in every case.
    // Always none on a secondary.
    [[nodiscard]] std::optional<LaunchRequest> accept_launch();

    // Secondary: sends the launch to the primary and waits up to `timeout` for its ack. The
    // caller then ends the process with status 0. `Io` when the message cannot be sent, the
    // primary closes without answering, or the time runs out; `Internal` on a primary.
    [[nodiscard]] Status hand_over(const std::vector<std::string>& args,
                                   const std::filesystem::path& cwd,
                                   std::chrono::milliseconds timeout = HAND_OVER_TIMEOUT);

    // Closes the channel now (a primary also removes its own socket file, as the destructor
    // does), so that a restarting program can take it over. Safe to call more than once.
    void release();

  private:
    SingleInstance(Role role, int fd, std::filesystem::path socket_path, std::uint64_t device,
                   std::uint64_t inode)
        : role_(role),
          fd_(fd),
          socket_path_(std::move(socket_path)),
          device_(device),
          inode_(inode) {}

    Role role_;
    int fd_ = -1;
    std::filesystem::path socket_path_;
    // The identity of the socket file a primary bound.
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};

}  // namespace quillan
