// One connection to the sound server (PulseAudio, or PipeWire's server of the same protocol) on
// a main loop of its own that the calling thread drives in short steps, so that every wait has
// a deadline or a cancel flag and nothing hangs on a server that does not answer. Never starts a
// sound server. Used by the PulseAudio implementations only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

struct pa_mainloop;
struct pa_context;

namespace quillan {

class PulseConnection {
  public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Connects and waits until the server has accepted the client, or until `deadline`, or until
    // `cancel` (when given) is set. The error's text is the server's reason.
    [[nodiscard]] static Result<std::unique_ptr<PulseConnection>> connect(
        Deadline deadline, const std::atomic<bool>* cancel = nullptr);

    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    [[nodiscard]] pa_mainloop* loop() const { return loop_; }
    [[nodiscard]] pa_context* context() const { return context_; }

    // Runs the loop in steps of at most `step` until `done` holds; an error when the deadline
    // passes, `cancel` is set or the connection fails first ("{what}: {reason}").
    [[nodiscard]] Status run_until(const std::function<bool()>& done, Deadline deadline,
                                   const std::atomic<bool>* cancel, std::string_view what);

    // One step of the loop, waiting at most `timeout` for something to happen.
    void iterate(std::chrono::milliseconds timeout);

    // The server's text for the connection's last error.
    [[nodiscard]] std::string last_error() const;

  private:
    PulseConnection() = default;

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

}  // namespace quillan
