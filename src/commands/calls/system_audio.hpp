// Call recording: both sides of a call captured by the back end (the default microphone and
// whatever the default output device plays) and streamed, mixed, into a session of the session
// store as 16 kHz WAV segments, which the session store's assembly later transcribes like any
// long take. The web view opens no microphone for it.
//
// At most one call recording runs. Its start brings up the two capture threads, waits a bounded
// time for both to report, makes the session and starts the segment writer; its stop sets the
// writer's stop flag and joins it, which returns once the last segment is sealed and the session
// closed. Lock order: `CallRecordingState`, then the journal's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"
#include "base/clock.hpp"
#include "base/managed_state.hpp"
#include "domain/call_audio/capture.hpp"
#include "domain/call_audio/mixer.hpp"

namespace quillan {

// How long the start waits for both capture threads to say whether they could start.
inline constexpr std::chrono::milliseconds CAPTURE_START_TIMEOUT{5'000};

inline constexpr std::string_view CALL_SOURCE = "call";
inline constexpr std::string_view CALL_MIME_TYPE = "audio/wav";

// The running call recording.
struct CallRecording {
    std::string session_id;
    std::shared_ptr<std::atomic<bool>> writer_stop;
    // Set only when the program ends during a call: the writer leaves without sealing.
    std::shared_ptr<std::atomic<bool>> writer_abandon;
    std::thread writer;
};

// Registered at start-up, empty.
struct CallRecordingState {
    CallRecordingState() = default;
    // A call still recording when the program ends is left as it is on disk (the open segment
    // stays a ".seg.part" file, which the next start recovers); its threads are joined.
    ~CallRecordingState();
    CallRecordingState(const CallRecordingState&) = delete;
    CallRecordingState& operator=(const CallRecordingState&) = delete;

    Mutex<std::optional<CallRecording>> recording;
};

// What tests replace: the start's bound and the writer's clock and sleeper.
struct CallRecorderOptions {
    std::chrono::milliseconds start_timeout = CAPTURE_START_TIMEOUT;
    const Clock* clock = &real_clock();
    Sleeper* sleeper = &real_sleeper();
};

// Starts a call recording and answers its new session id. A recording id that does not pass
// the id rule is dropped before it reaches a journal path (the session's recordingId is then
// null and no journal record is touched); a valid one's record is made when missing and linked
// to the session. `note_id` is stored as given. Errors: `Internal` "a call recording is already
// running"; `Internal` "could not start call recording — {side}: {reason}[; ...]" when a
// capture thread failed, vanished ("a capture thread stopped before it started") or did not
// report within `start_timeout` (that thread is stopped and joined first); the session store's
// error when the session cannot be made.
[[nodiscard]] Result<std::string> call_recording_start(AppHandle& app,
                                                       std::optional<std::string> note_id,
                                                       std::optional<std::string> recording_id,
                                                       const CallRecorderOptions& options = {});

// Stops the running call recording and answers its session id once the writer has made its last
// write; none when no call recording runs. Fails only on a poisoned state lock.
[[nodiscard]] Result<std::optional<std::string>> call_recording_stop(AppHandle& app);

// Whether the system audio can be captured here (a default output device exists).
[[nodiscard]] bool system_audio_supported(AppHandle& app);

// The session id of the running call recording, for the session store's listing of orphans
// (which must never offer it); none when none runs or the lock is poisoned.
[[nodiscard]] std::optional<std::string> running_call_session_id(AppHandle& app);

// call_recording_start {noteId?, recordingId?}, call_recording_stop, system_audio_supported:
// all tasks.
class CommandTable;
void add_system_audio_commands(CommandTable& table);

}  // namespace quillan
