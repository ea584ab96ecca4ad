/*
 * Reads one side of a call from its device and hands it to the mixer as 16 kHz mono. capture_loop
 * opens the stream, reports the outcome through StartReports, then passes each block through
 * decode_frames and downsample_push before pushing the batch. The filter state lives as long as
 * the thread, so output spacing carries over from block to block. StartReports is shared between
 * the capture threads and the waiting start, and its mutex guards the collected outcome.
 */
#include "domain/call_audio/capture.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>
#include <utility>

#include "base/log.hpp"

namespace quillan {

namespace {

// Full scale maps to the range -1.0 to just under 1.0: the 16-bit value -32768 becomes -1.0 and
// 16384 becomes 0.5.
constexpr float S16_SCALE = 1.0F / 32768.0F;       // 2^-15
constexpr float S32_SCALE = 1.0F / 2147483648.0F;  // 2^-31
// Room reserved once for a batch and reused from block to block.
constexpr std::size_t BATCH_RESERVE = 4'096;
// A side whose stream has failed waits this long between looks at the stop flag.
constexpr std::chrono::milliseconds FAILED_STREAM_PAUSE{10};

std::uint32_t read_u32_le(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) |
           (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// The bytes are joined as an unsigned little-endian value and only then reinterpreted as signed,
// so the bytes FF FF of a 16-bit sample read as -1, not 65535.
float channel_sample(SampleEncoding encoding, const unsigned char* bytes) {
    switch (encoding) {
        case SampleEncoding::S16: {
            const auto value = static_cast<std::int16_t>(
                static_cast<std::uint16_t>(bytes[0]) | (static_cast<std::uint16_t>(bytes[1]) << 8));
            return static_cast<float>(value) * S16_SCALE;
        }
        case SampleEncoding::S32:
            return static_cast<float>(static_cast<std::int32_t>(read_u32_le(bytes))) * S32_SCALE;
        case SampleEncoding::F32:
            return std::bit_cast<float>(read_u32_le(bytes));
    }
    return 0.0F;
}

// Sends the report when the thread ends without one: the start waits for every thread.
class ReportGuard {
  public:
    ReportGuard(std::shared_ptr<StartReports> reports, CaptureSide side)
        : reports_(std::move(reports)), side_(side) {}
    ~ReportGuard() {
        if (!sent_)
            reports_->gone();
    }
    ReportGuard(const ReportGuard&) = delete;
    ReportGuard& operator=(const ReportGuard&) = delete;

    void send(std::optional<std::string> error) {
        // Set first, so that the destructor does not also count this thread as gone.
        sent_ = true;
        reports_->report(CaptureReport{side_, std::move(error)});
    }

  private:
    std::shared_ptr<StartReports> reports_;
    CaptureSide side_;
    bool sent_ = false;
};

}  // namespace

CaptureFormat capture_format_for(const CaptureFormat& device) {
    CaptureFormat chosen = device;
    chosen.channels = std::max<std::uint32_t>(chosen.channels, 1);
    chosen.rate = std::max(chosen.rate, CALL_SAMPLE_RATE);
    return chosen;
}

DownsampleState make_downsample(std::uint32_t rate) {
    const double device_rate = rate == 0 ? CALL_SAMPLE_RATE : rate;
    return DownsampleState{.ratio = device_rate / CALL_SAMPLE_RATE, .sum = 0.0, .count = 0.0};
}

// At 48,000 Hz the ratio is 3, so three samples are averaged into one. At 44,100 Hz it is 2.75625:
// the third sample brings the count to 3, one output is made and 0.24375 is carried. The carry
// grows with the next outputs until one needs only two inputs, which keeps the average rate at
// 16,000.
void downsample_push(DownsampleState& state, float sample, std::vector<float>& batch) {
    state.sum += sample;
    state.count += 1.0;
    if (state.count >= state.ratio) {
        batch.push_back(static_cast<float>(state.sum / state.count));
        state.sum = 0.0;
        state.count = std::max(state.count - state.ratio, 0.0);
    }
}

void decode_frames(const CaptureFormat& format, std::string_view bytes, DownsampleState& state,
                   std::vector<float>& batch) {
    const std::size_t sample_bytes = bytes_per_sample(format.encoding);
    const std::size_t channels = std::max<std::uint32_t>(format.channels, 1);
    const std::size_t frame_bytes = sample_bytes * channels;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t frames = bytes.size() / frame_bytes;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        // Averaging rather than summing the channels keeps the level within range: stereo samples
        // 0.8 and 0.4 give 0.6.
        float sum = 0.0F;
        for (std::size_t channel = 0; channel < channels; ++channel)
            sum += channel_sample(format.encoding,
                                  data + frame * frame_bytes + channel * sample_bytes);
        downsample_push(state, sum / static_cast<float>(channels), batch);
    }
}

void StartReports::report(CaptureReport report) {
    {
        std::lock_guard lock(mutex_);
        outcome_.reports.push_back(std::move(report));
    }
    changed_.notify_all();
}

void StartReports::gone() {
    {
        std::lock_guard lock(mutex_);
        outcome_.gone += 1;
    }
    changed_.notify_all();
}

StartReports::Outcome StartReports::wait(std::size_t expected,
                                         std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock, so a report that arrived before the wait began is
    // counted at once. At the deadline the outcome is returned as it stands, possibly with fewer
    // than the expected entries.
    changed_.wait_until(lock, deadline,
                        [&] { return outcome_.reports.size() + outcome_.gone >= expected; });
    return outcome_;
}

void capture_loop(AudioCapture& capture, CaptureSide side, std::shared_ptr<CallMixer> mixer,
                  std::shared_ptr<std::atomic<bool>> stop_flag,
                  std::shared_ptr<StartReports> reports) {
    // Created before the open, so that a panic there still reaches the waiting start as a gone
    // thread.
    ReportGuard report(std::move(reports), side);
    auto opened = capture.open(side, capture_format_for, *stop_flag, "Call recording");
    if (!opened) {
        report.send(opened.error().display());
        return;
    }
    std::unique_ptr<CaptureStream> stream = std::move(*opened);
    const CaptureFormat format = stream->format();
    report.send(std::nullopt);

    // Built once from the format the stream really delivers and kept across reads; a new state for
    // each block would drop the partial sum and the carried fraction at every block edge.
    DownsampleState downsample = make_downsample(format.rate);
    std::string block;
    std::vector<float> batch;
    batch.reserve(BATCH_RESERVE);
    bool failed = false;
    while (!stop_flag->load()) {
        if (failed) {
            // The device or the server went away: this side stays silent until the stop.
            std::this_thread::sleep_for(FAILED_STREAM_PAUSE);
            continue;
        }
        block.clear();
        if (Status read = stream->read(block, CAPTURE_POLL); !read) {
            log_fmt("[call] the {} stopped delivering audio: {}", capture_side_name(side),
                    read.error().display());
            failed = true;
            // Releases the failed stream now instead of holding it until the stop; the failed flag
            // keeps the loop from touching the null pointer.
            stream.reset();
            continue;
        }
        if (block.empty())
            continue;
        batch.clear();
        decode_frames(format, block, downsample, batch);
        mixer->push_side_samples(side, batch);
    }
}

}  // namespace quillan
