// Capture of the two sides of a call: the default microphone, and whatever the default output
// device plays. Each side is one stream, read by a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace quillan {

enum class CaptureSide : std::uint8_t {
    Microphone = 0,
    SystemAudio = 1,
};

// "microphone" or "system audio", as error texts name the side.
[[nodiscard]] constexpr std::string_view capture_side_name(CaptureSide side) {
    return side == CaptureSide::Microphone ? "microphone" : "system audio";
}

// How one sample of one channel is stored: little-endian, channels interleaved frame by frame.
enum class SampleEncoding : std::uint8_t {
    S16,  // signed 16-bit integer
    S32,  // signed 32-bit integer
    F32,  // IEEE single precision
};

[[nodiscard]] constexpr std::size_t bytes_per_sample(SampleEncoding encoding) {
    return encoding == SampleEncoding::S16 ? 2 : 4;
}

struct CaptureFormat {
    SampleEncoding encoding = SampleEncoding::F32;
    std::uint32_t rate = 16'000;  // frames per second
    std::uint32_t channels = 1;

    bool operator==(const CaptureFormat&) const = default;
};

// One open capture stream.
class CaptureStream {
  public:
    virtual ~CaptureStream() = default;

    // The format the bytes of `read` come in.
    [[nodiscard]] virtual CaptureFormat format() const = 0;

    // Waits at most `timeout` for captured audio and appends what has arrived, whole frames
    // only, to `out`; appends nothing when nothing came in time. An error (with the system's
    // reason) once the stream has failed for good: the device went away, or the sound server.
    [[nodiscard]] virtual Status read(std::string& out, std::chrono::milliseconds timeout) = 0;

    // Pauses the stream at the sound server (nothing is captured for it, and nothing wakes its
    // reader) or resumes it; returns once the server has done so, or soon after `cancel` is
    // set. An error when it cannot.
    [[nodiscard]] virtual Status set_paused(bool paused, const std::atomic<bool>& cancel) = 0;
};

class AudioCapture {
  public:
    // Given the format the side's device runs at, the format to read it in.
    using FormatChoice = std::function<CaptureFormat(const CaptureFormat& device)>;

    virtual ~AudioCapture() = default;

    // Opens the default device of `side` and starts capturing, in the format `choose` makes of
    // the device's own. Gives up, with an error, once `cancel` is set; every wait inside is
    // short, so a set `cancel` is seen within a few tens of milliseconds. The error's text says
    // what failed ("no default microphone (...)"). `purpose` names the stream where the
    // desktop's sound settings list it ("Call recording", "Dictation").
    [[nodiscard]] virtual Result<std::unique_ptr<CaptureStream>> open(
        CaptureSide side, const FormatChoice& choose, const std::atomic<bool>& cancel,
        std::string_view purpose) = 0;

    // Whether a default output device exists whose sound can be captured. Opens no stream and
    // asks for no permission; bounded in time.
    [[nodiscard]] virtual bool system_audio_supported() = 0;
};

}  // namespace quillan
