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
//
// The running side reads on its main thread, so it never waits for a peer: every connection is
// non-blocking and read as its bytes come, each within its own bounds (`LAUNCH_READ_TIMEOUT`,
// `MAX_LAUNCH_MESSAGE_BYTES`), at most `MAX_LAUNCH_CONNECTIONS` at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_error.hpp"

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
// How long the running instance gives a connection it has accepted to deliver its whole
// message; then the connection is closed unanswered.
inline constexpr std::chrono::milliseconds LAUNCH_READ_TIMEOUT{2000};
// Connections the running instance reads at once; one more makes room by closing the oldest,
// so that idle connections can never keep a real launch out.
inline constexpr std::size_t MAX_LAUNCH_CONNECTIONS = 16;
// The answer of the running instance to a launch it has taken.
inline constexpr std::uint8_t LAUNCH_ACK = 0x06;

// The private folder of the channel for `identifier` (see above), created and verified; `Io`
// when it cannot be created or fails the verification. `identifier` must be a plain name.
[[nodiscard]] Result<std::filesystem::path> instance_channel_dir(std::string_view identifier);

// The connections a primary is reading (single_instance.cpp).
class LaunchReader;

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

    // Primary: the descriptor for the main loop to watch for input (non-blocking,
    // close-on-exec). It is readable whenever `accept_launch` has work: a connection to accept,
    // bytes or an end on a connection being read, a connection whose time is up. -1 for a
    // secondary or after `release`.
    [[nodiscard]] int listen_fd() const;

    // Primary: does the work the channel has ready, never waiting for a peer: accepts pending
    // connections, reads what has arrived on each and answers the ack to every launch that is
    // now complete. A connection is closed unanswered when its peer is another user, when its
    // message is oversized, malformed or cut off, or when it is not whole within
    // `LAUNCH_READ_TIMEOUT` of its acceptance; a connection beyond `MAX_LAUNCH_CONNECTIONS`
    // closes the oldest one. Returns the oldest launch taken and not yet returned, or none;
    // the caller calls again until none each time `listen_fd` is readable. The primary keeps
    // serving in every case. Always none on a secondary.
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
                   std::uint64_t inode, std::unique_ptr<LaunchReader> reader);

    Role role_;
    // A primary's listening socket; a secondary's connection to the primary.
    int fd_ = -1;
    std::filesystem::path socket_path_;
    // The identity of the socket file a primary bound.
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    // A primary's connections being read; null on a secondary and after `release`.
    std::unique_ptr<LaunchReader> reader_;
};

}  // namespace quillan
