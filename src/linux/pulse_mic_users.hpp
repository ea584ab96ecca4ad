// The microphone's users as the sound server lists them: its recording streams (source outputs)
// that record from a real source, not from the monitor of an output, less the server's own
// internal streams and the program's own (its process and the processes it started, such as
// its web processes, told by process id).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/platform/mic_users.hpp"

namespace quillan {

// One recording stream as the server describes it.
struct RecordingStream {
    bool internal = false;      // no client: a module's own stream (a remapped source's)
    bool from_monitor = false;  // records the monitor of an output, not a microphone
    bool corked = false;        // paused by its application
    std::optional<std::int64_t> pid;
    std::string process_binary;    // "application.process.binary"
    std::string application_name;  // "application.name"
    std::string sandbox_app_id;    // the Flatpak application id of a sandboxed client
};

// The name a stream's application is known by: its sandbox's application id, else its process
// name, else its application name, in holder-key form.
[[nodiscard]] std::string stream_holder_key(const RecordingStream& stream);

// The scan of a listing: every stream counts as examined; the holders are those that record
// from a microphone and are not internal, paused, or the program's own (`is_own_process`).
[[nodiscard]] HolderScan scan_from_streams(const std::vector<RecordingStream>& streams,
                                           const std::function<bool(std::int64_t)>& is_own_process);

// Whether `pid` is this process or one it started (directly or further down), read from /proc.
[[nodiscard]] bool is_this_process_or_its_child(std::int64_t pid);

class PulseMicUsers : public MicUsers {
  public:
    // Each scan connects afresh and gives up after `timeout`.
    explicit PulseMicUsers(std::chrono::milliseconds timeout = std::chrono::milliseconds(2'000))
        : timeout_(timeout) {}

    [[nodiscard]] std::optional<HolderScan> scan() override;

  private:
    std::chrono::milliseconds timeout_;
};

}  // namespace quillan
