// One capture thread per side of a call: opens the side's default device through the platform's
// `AudioCapture`, reports once whether it could start, then reads until the capture stop flag is
// set. Every block read becomes mono (the channels averaged), is brought to 16,000 samples per
// second by a box filter, and goes to the mixer as one batch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/audio_capture.hpp"
#include "domain/call_audio/mixer.hpp"

namespace quillan {

// How long one read waits for audio before the stop flag is looked at again.
inline constexpr std::chrono::milliseconds CAPTURE_POLL{20};

// The format a side is read in: the device's own, except that a device slower than 16 kHz is
// read at 16 kHz (the sound server resamples), so that the box filter never has fewer than one
// input sample per output sample, which would change the output's rate and level.
[[nodiscard]] CaptureFormat capture_format_for(const CaptureFormat& device);

// The box filter from the device's rate down to 16 kHz.
struct DownsampleState {
    double ratio = 1.0;  // input samples per output sample
    double sum = 0.0;    // of the samples since the last output
    double count = 0.0;  // counted towards the next output, the carried fraction included
};

// The filter for a device running at `rate` (0 counts as 16 kHz).
[[nodiscard]] DownsampleState make_downsample(std::uint32_t rate);

// Feeds one mono sample; appends at most one output sample to `batch`. The divisor is the count,
// which includes the fraction carried from the output before.
void downsample_push(DownsampleState& state, float sample, std::vector<float>& batch);

// Turns whole frames of `bytes` (in `format`) into mono samples fed to the filter; a trailing
// part of a frame is ignored.
void decode_frames(const CaptureFormat& format, std::string_view bytes, DownsampleState& state,
                   std::vector<float>& batch);

// What one capture thread tells the start: started, or why not.
struct CaptureReport {
    CaptureSide side = CaptureSide::Microphone;
    std::optional<std::string> error;  // none: started
};

// The start channel of one call recording: each capture thread reports once; a thread that
// ends without a report is noticed as gone.
class StartReports {
  public:
    void report(CaptureReport report);
    void gone();

    // Waits until `expected` threads have reported or gone, or until `deadline`. Returns the
    // reports in arrival order and how many threads went without one.
    struct Outcome {
        std::vector<CaptureReport> reports;
        std::size_t gone = 0;
    };
    [[nodiscard]] Outcome wait(std::size_t expected,
                               std::chrono::steady_clock::time_point deadline);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Outcome outcome_;
};

// The body of one capture thread. Reports on `reports` exactly once (or is counted gone when it
// ends without, by a panic); returns once the capture stop flag is set, or at once after a start
// that failed. A stream that fails later leaves its side silent until the stop.
void capture_loop(AudioCapture& capture, CaptureSide side, std::shared_ptr<CallMixer> mixer,
                  std::shared_ptr<std::atomic<bool>> stop_flag,
                  std::shared_ptr<StartReports> reports);

}  // namespace quillan
