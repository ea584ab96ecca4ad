// The two sides of a call recording joined and put on disk. Both capture threads push mono
// 16 kHz samples into the `CallMixer`, which mixes them sample by sample with fixed gains and
// lets one side run at most half a second ahead of the other. The writer drains the mixer four
// times a second into 30-second 16-bit WAV segments of the call's session, warns when the far
// side of the call has been silent from the start, and stops the whole capture when it can no
// longer write.
//
// One lock, the mixer's, guards its queues, output and peaks; it is held only for a push, a
// swap of the output and a read of the peaks. Conversion, file writes and events happen on the
// writer's thread outside it, so the capture threads never wait on the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/app_handle.hpp"
#include "base/clock.hpp"
#include "base/managed_state.hpp"
#include "base/platform/audio_capture.hpp"
#include "records/session_store.hpp"

namespace quillan {

inline constexpr std::uint32_t CALL_SAMPLE_RATE = 16'000;
inline constexpr float MIC_GAIN = 0.7F;
inline constexpr float SYSTEM_GAIN = 0.5F;
// The most one side may hold unmixed while the other side's queue is empty (0.5 s).
inline constexpr std::size_t LEAD_LIMIT = 8'000;
// Mixed samples waiting for the writer beyond which pushes are dropped (600 s).
inline constexpr std::size_t BACKLOG_LIMIT = 9'600'000;
inline constexpr std::chrono::milliseconds WRITER_TICK{250};
// Samples per segment (30 s); every segment of a call but the last holds exactly this many.
inline constexpr std::uint64_t SEGMENT_SAMPLES = 480'000;
// The far side counts as silent once this long has passed with its peak still zero.
inline constexpr std::chrono::milliseconds FAR_SIDE_CHECK_AFTER{12'000};
inline constexpr std::size_t WAV_HEADER_SIZE = 44;
// The sizes a segment's header holds until it is sealed.
inline constexpr std::uint32_t WAV_RIFF_PLACEHOLDER = 0xFFFFFFFF;
inline constexpr std::uint32_t WAV_DATA_PLACEHOLDER = 0xFFFFFFFF - 36;

inline constexpr std::string_view FAR_SIDE_EVENT = "call-far-side-silent";
inline constexpr std::string_view FAR_SIDE_SILENT_TEXT =
    "Quillan is not hearing the other side of this call — only your own voice is being "
    "recorded.";
inline constexpr std::string_view FAR_SIDE_NEVER_HEARD_TEXT =
    "Only your own voice was recorded — Quillan never heard the other side of this call.";
inline constexpr std::string_view WRITE_STOPPED_TEXT =
    "Quillan could not keep writing this call to disk, so recording has stopped — check free "
    "disk space. The part recorded so far is kept; press stop to transcribe it.";
inline constexpr std::string_view WRITE_STOPPED_TITLE = "Quillan — call recording stopped";
inline constexpr std::string_view WRITE_STOPPED_BODY =
    "Quillan could not keep writing this call to disk, so recording has stopped. The part "
    "recorded so far is kept — press stop to transcribe it.";

struct MixerBuffers {
    std::vector<float> microphone;
    std::vector<float> system;
    std::vector<float> mixed;
    float microphone_peak = 0.0F;
    float system_peak = 0.0F;
};

class CallMixer {
  public:
    // Adds one batch of one side: raises its peak, queues it, mixes what both sides have and
    // mixes the leading side alone beyond `LEAD_LIMIT`. With the backlog at its limit, both
    // queues are emptied instead (the batch with them). An empty batch takes no lock; a
    // poisoned lock drops the batch.
    void push_side_samples(CaptureSide side, const std::vector<float>& batch);

    // The whole mixed output, moved out; empty on a poisoned lock.
    [[nodiscard]] std::vector<float> take_mixed();

    // (microphone peak, system peak); (0, 0) on a poisoned lock.
    [[nodiscard]] std::pair<float, float> read_peaks();

    // After the capture has stopped: mixes everything left, the tail of the longer side alone
    // (nothing when the backlog is at its limit, which empties both queues). Skipped on a
    // poisoned lock.
    void mix_remainder();

    // For tests of the poisoned-lock paths.
    [[nodiscard]] Mutex<MixerBuffers>& buffers() { return buffers_; }

  private:
    Mutex<MixerBuffers> buffers_;
};

// The capture threads of one call and what they share. Stopping sets the stop flag, joins the
// threads in order (microphone first) and mixes what they left; a destroyed set stops itself.
class CaptureSet {
  public:
    CaptureSet(std::vector<std::thread> threads, std::shared_ptr<CallMixer> mixer,
               std::shared_ptr<std::atomic<bool>> stop_flag);
    ~CaptureSet();
    CaptureSet(CaptureSet&&) noexcept = default;
    CaptureSet& operator=(CaptureSet&&) = delete;
    CaptureSet(const CaptureSet&) = delete;
    CaptureSet& operator=(const CaptureSet&) = delete;

    // The rest of the mixed output once both threads have ended; empty when already stopped.
    // The threads are joined before the mixer's lock is taken, so no push comes after it.
    [[nodiscard]] std::vector<float> stop_capture();

    [[nodiscard]] CallMixer& mixer() { return *mixer_; }

  private:
    std::vector<std::thread> threads_;
    std::shared_ptr<CallMixer> mixer_;
    std::shared_ptr<std::atomic<bool>> stop_flag_;
    bool stopped_ = false;
};

// A sample as 16-bit PCM: clamped to -1..1, times 32,767, truncated toward zero; NaN gives 0.
[[nodiscard]] std::int16_t pcm16_from_sample(float sample);

// The 44-byte header of a segment holding `samples` samples, or the placeholder sizes of a
// segment still being written when none.
[[nodiscard]] std::string wav_header(std::optional<std::uint64_t> samples);

// Overwrites four bytes of the open segment `index` at `offset` (little-endian) and goes back
// to its end. `Internal` "no open segment for {index}" or "patch segment {index} but {open} is
// open"; `Io` on a file-system failure.
[[nodiscard]] Status patch_segment_u32(OpenSession& session, std::uint32_t index,
                                       std::uint64_t offset, std::uint32_t value);

// Fills in the two sizes of the open segment and seals it (duration samples × 1000 / 16000 ms,
// rounded down; no speech time). False on any failure.
[[nodiscard]] bool finalize_wav_segment(OpenSession& session, std::uint32_t index,
                                        std::uint64_t samples);

// Where the writer stands in its segments.
struct SegmentProgress {
    std::uint32_t index = 0;
    std::uint64_t samples = 0;  // in the open segment
    bool open = true;           // segment 0 is opened by the start
    bool header_written = false;
};

// Writes every pending sample into segments, sealing each one that is full and opening the next
// only when more samples come. True when all were written; false at the first failure (the
// errors of the session store are dropped here).
[[nodiscard]] bool write_call_samples(OpenSession& session, SegmentProgress& progress,
                                      std::vector<float>& pending);

// The segment writer of one call recording. `run` is the thread's body; `tick` and `finish` its
// two steps, for tests that drive the writer by hand.
class CallWriter {
  public:
    // `stop_flag` ends the recording in order; `abandon_flag` (the program is ending) leaves at
    // the next tick with the capture stopped, the session closed and the open segment as it is,
    // telling nobody.
    CallWriter(AppHandle& app, CaptureSet capture, OpenSession session,
               std::shared_ptr<std::atomic<bool>> stop_flag,
               std::shared_ptr<std::atomic<bool>> abandon_flag, const Clock& clock = real_clock(),
               Sleeper& sleeper = real_sleeper());

    // Until stopped or a write fails: sleep one tick, then `tick`.
    void run();

    enum class TickResult : std::uint8_t {
        Continue,
        Finished,   // the stop flag was set: the capture is stopped and the session closed
        Abandoned,  // the program is ending: capture stopped, session closed as it was
        Failed,     // a write failed: capture stopped, session closed, the user told
    };
    // One tick: reads the stop flag, takes the mixed samples, warns once when the far side has
    // been silent from the start for `FAR_SIDE_CHECK_AFTER`, writes, and finishes when stopped.
    [[nodiscard]] TickResult tick();

  private:
    void finish();
    void fail_writing();
    void close_session();

    AppHandle& app_;
    std::optional<CaptureSet> capture_;
    std::optional<OpenSession> session_;
    std::shared_ptr<std::atomic<bool>> stop_flag_;
    std::shared_ptr<std::atomic<bool>> abandon_flag_;
    const Clock& clock_;
    Sleeper& sleeper_;
    Clock::SteadyTime started_;
    SegmentProgress progress_;
    std::vector<float> pending_;
    bool warned_ = false;
};

// Starts the writer's thread; the handle is joined by the stop of the call recording.
[[nodiscard]] std::thread spawn_call_writer(std::unique_ptr<CallWriter> writer);

}  // namespace quillan
