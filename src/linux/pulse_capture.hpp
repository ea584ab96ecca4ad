// Capture of the two sides of a call from the sound server (PulseAudio, or PipeWire's server of
// the same protocol): the default source for the microphone, the default sink's monitor for
// what the computer plays. Each stream has its own connection and main loop, driven by the
// thread that reads it.
#pragma once

#include <chrono>
#include <optional>

#include "base/platform/audio_capture.hpp"

namespace quillan {

// The encoding a server sample format is read in: its own for 16-bit, 32-bit and float
// little-endian, float for every other (the server converts).
[[nodiscard]] SampleEncoding encoding_for_pulse_format(int pulse_format);

class PulseAudioCapture : public AudioCapture {
  public:
    // `probe_timeout` bounds `system_audio_supported`.
    explicit PulseAudioCapture(
        std::chrono::milliseconds probe_timeout = std::chrono::milliseconds(2'000))
        : probe_timeout_(probe_timeout) {}

    // The microphone side refuses a default source that is itself the monitor of an output
    // (a machine with no microphone): it would record the computer's sound twice.
    [[nodiscard]] Result<std::unique_ptr<CaptureStream>> open(CaptureSide side,
                                                              const FormatChoice& choose,
                                                              const std::atomic<bool>& cancel,
                                                              std::string_view purpose) override;

    [[nodiscard]] bool system_audio_supported() override;

  private:
    std::chrono::milliseconds probe_timeout_;
};

}  // namespace quillan
