/*
 * Records from the sound server and hands the audio to a reader as raw bytes. Opening connects,
 * asks for the default source of the wanted side, lets the caller choose a format from the
 * device's own, then starts a record stream and waits for it to become ready. The resulting stream
 * object takes over both the connection and the PulseAudio stream. Server answers arrive through
 * callbacks that fill a local variable of the function waiting for them, so each request is
 * followed by a wait on that variable.
 */
#include "linux/pulse_capture.hpp"

#include <pulse/context.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/sample.h>
#include <pulse/stream.h>

#include <fmt/format.h>

#include "linux/pulse_connection.hpp"

namespace quillan {

namespace {

// The server resolves these names when it is asked, so the query finds whatever is the default at
// that moment.
constexpr const char* DEFAULT_SOURCE = "@DEFAULT_SOURCE@";
constexpr const char* DEFAULT_MONITOR = "@DEFAULT_MONITOR@";
// Small fragments: the reading thread gets audio, and looks at its stop flag, every 20 ms.
constexpr pa_usec_t FRAGMENT_USEC = 20'000;
// How long a pause or a resume may take the server.
constexpr std::chrono::seconds PAUSE_TIMEOUT{5};
// A backstop for a server that neither answers nor fails; the start's own bound comes first.
constexpr std::chrono::seconds OPEN_BACKSTOP{30};

struct DeviceInfo {
    bool done = false;
    bool found = false;
    bool is_monitor = false;
    std::string name;
    pa_sample_spec spec{};
};

// PulseAudio calls this with eol 0 for a source, then once more with a positive eol at the end, or
// with a negative one on error. `info` is not usable in that last call, so an unknown name leaves
// `found` false with `done` set. The name is copied because `info` lives only as long as the
// callback.
void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* device = static_cast<DeviceInfo*>(data);
    if (eol != 0) {
        device->done = true;
        return;
    }
    device->found = true;
    device->is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    device->name = info->name != nullptr ? info->name : "";
    device->spec = info->sample_spec;
}

pa_sample_format_t pulse_format_for(SampleEncoding encoding) {
    switch (encoding) {
        case SampleEncoding::S16:
            return PA_SAMPLE_S16LE;
        case SampleEncoding::S32:
            return PA_SAMPLE_S32LE;
        case SampleEncoding::F32:
            return PA_SAMPLE_FLOAT32LE;
    }
    return PA_SAMPLE_FLOAT32LE;
}

AppError side_error(CaptureSide side, std::string_view reason) {
    return AppError::other(
        fmt::format("could not open the {} device ({})", capture_side_name(side), reason));
}

// Used once the record stream has been requested; side_error words the failures of the steps
// before that.
AppError record_error(CaptureSide side, std::string_view reason) {
    return AppError::other(side == CaptureSide::Microphone
                               ? fmt::format("could not open the microphone ({})", reason)
                               : fmt::format("could not open system audio ({})", reason));
}

// The default device of the side, asked of the server.
Result<DeviceInfo> find_device(PulseConnection& connection, CaptureSide side,
                               PulseConnection::Deadline deadline,
                               const std::atomic<bool>* cancel) {
    DeviceInfo device;
    const char* name = side == CaptureSide::Microphone ? DEFAULT_SOURCE : DEFAULT_MONITOR;
    pa_operation* operation =
        pa_context_get_source_info_by_name(connection.context(), name, on_source, &device);
    if (operation != nullptr)
        pa_operation_unref(operation);
    const Status asked = connection.run_until([&] { return device.done; }, deadline, cancel,
                                              "the sound server did not answer");
    // Covers both a wait that failed and an answer without a source; `asked` then decides which
    // reason the message gives.
    const bool missing = !asked || !device.found;
    if (side == CaptureSide::Microphone) {
        if (missing) {
            return fail(AppError::other(
                fmt::format("no default microphone ({})",
                            asked ? "the sound server has no source" : asked.error().display())));
        }
        // Checked for the microphone alone, since the system audio side asks for a monitor on
        // purpose.
        if (device.is_monitor) {
            return fail(AppError::other(
                "no default microphone (the default source only repeats an output)"));
        }
    } else if (missing) {
        return fail(AppError::other(
            fmt::format("no default playback device ({})",
                        asked ? "the sound server has no output" : asked.error().display())));
    }
    return device;
}

class PulseCaptureStream : public CaptureStream {
  public:
    PulseCaptureStream(std::unique_ptr<PulseConnection> connection, pa_stream* stream,
                       CaptureFormat format)
        : connection_(std::move(connection)), stream_(stream), format_(format) {}

    // The body runs before the members are destroyed, so the stream is let go while its connection
    // still exists.
    ~PulseCaptureStream() override {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    [[nodiscard]] CaptureFormat format() const override { return format_; }

    // Audio already delivered is handed over before the state is checked, so data that came ahead
    // of a failure is not lost. Success with `out` unchanged means that nothing arrived in time; a
    // failure during the wait is reported by a later call.
    [[nodiscard]] Status read(std::string& out, std::chrono::milliseconds timeout) override {
        if (take_readable(out))
            return {};
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
            return fail(AppError::other(connection_->last_error()));
        connection_->iterate(timeout);
        (void)take_readable(out);
        return {};
    }

    [[nodiscard]] Status set_paused(bool paused, const std::atomic<bool>& cancel) override {
        struct Outcome {
            bool done = false;
            bool success = false;
        } outcome;
        pa_operation* operation = pa_stream_cork(
            stream_, paused ? 1 : 0,
            [](pa_stream*, int success, void* data) {
                auto* result = static_cast<Outcome*>(data);
                result->done = true;
                result->success = success != 0;
            },
            &outcome);
        if (operation == nullptr)
            return fail(AppError::other(connection_->last_error()));
        // `answered` tells only whether the wait ended with a reply; whether the server did as
        // asked is in `outcome.success`, checked last.
        const Status answered =
            connection_->run_until([&outcome] { return outcome.done; },
                                   std::chrono::steady_clock::now() + PAUSE_TIMEOUT, &cancel,
                                   paused ? "the sound server did not pause the stream"
                                          : "the sound server did not resume the stream");
        // Without the cancel, a late reply would write into `outcome` after this function has
        // returned.
        if (!outcome.done)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
        if (!answered)
            return answered;
        if (!outcome.success)
            return fail(AppError::other(connection_->last_error()));
        return {};
    }

  private:
    // Moves everything the server has delivered into `out`; true when anything was there. A
    // hole in the stream (data lost on the way) is read as silence.
    bool take_readable(std::string& out) {
        bool took = false;
        // On error pa_stream_readable_size returns (size_t)-1, which also enters the loop; the
        // failing peek then ends it.
        while (pa_stream_readable_size(stream_) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0)
                break;
            // Null data with a nonzero size marks a hole. Filling it keeps later audio at its
            // right time, and zero bytes are silence in all three encodings.
            if (data != nullptr)
                out.append(static_cast<const char*>(data), bytes);
            else
                out.append(bytes, '\0');
            // Holes have to be dropped too, or the next peek returns the same fragment. The data
            // pointer is invalid afterwards, so the copy comes first.
            pa_stream_drop(stream_);
            took = true;
        }
        return took;
    }

    std::unique_ptr<PulseConnection> connection_;
    pa_stream* stream_;
    CaptureFormat format_;
};

}  // namespace

SampleEncoding encoding_for_pulse_format(int pulse_format) {
    switch (static_cast<pa_sample_format_t>(pulse_format)) {
        case PA_SAMPLE_S16LE:
            return SampleEncoding::S16;
        case PA_SAMPLE_S32LE:
            return SampleEncoding::S32;
        default:
            return SampleEncoding::F32;
    }
}

Result<std::unique_ptr<CaptureStream>> PulseAudioCapture::open(CaptureSide side,
                                                               const FormatChoice& choose,
                                                               const std::atomic<bool>& cancel,
                                                               std::string_view purpose) {
    // One deadline spans connecting, the device query and the stream start, so the three waits
    // share 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + OPEN_BACKSTOP;
    auto connected = PulseConnection::connect(deadline, &cancel);
    if (!connected)
        return fail(side_error(side, connected.error().display()));
    std::unique_ptr<PulseConnection> connection = std::move(*connected);
    const DeviceInfo device = TRY(find_device(*connection, side, deadline, &cancel));

    // A device running at 24-bit, 48000 Hz stereo is offered as F32 with the same rate and
    // channels. The server converts to whatever format is chosen.
    const CaptureFormat wanted = choose(CaptureFormat{
        .encoding = encoding_for_pulse_format(device.spec.format),
        .rate = device.spec.rate,
        .channels = device.spec.channels,
    });
    const pa_sample_spec spec{.format = pulse_format_for(wanted.encoding),
                              .rate = wanted.rate,
                              .channels = static_cast<std::uint8_t>(wanted.channels)};
    if (pa_sample_spec_valid(&spec) == 0)
        return fail(side_error(side, "the device's sample format cannot be read"));

    const std::string stream_name = fmt::format("{} ({})", purpose, capture_side_name(side));
    pa_stream* stream = pa_stream_new(connection->context(), stream_name.c_str(), &spec, nullptr);
    if (stream == nullptr)
        return fail(side_error(side, connection->last_error()));
    pa_buffer_attr buffer{};
    buffer.maxlength = static_cast<std::uint32_t>(-1);
    // At 48000 Hz stereo float, 20 ms is 960 frames of 8 bytes, or 7680 bytes.
    buffer.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
    // Connecting by the name found above keeps the stream on the source whose format was read,
    // even if the default changes meanwhile.
    if (pa_stream_connect_record(stream, device.name.c_str(), &buffer, flags) < 0) {
        const std::string reason = connection->last_error();
        pa_stream_unref(stream);
        return fail(record_error(side, reason));
    }
    const Status ready = connection->run_until(
        [stream] {
            const pa_stream_state_t state = pa_stream_get_state(stream);
            return state == PA_STREAM_READY || state == PA_STREAM_FAILED ||
                   state == PA_STREAM_TERMINATED;
        },
        deadline, &cancel, "the sound server did not start the stream");
    // The wait also succeeds when the stream fails or terminates, so the state is tested again.
    // The reason is read before the cleanup can disturb it.
    if (!ready || pa_stream_get_state(stream) != PA_STREAM_READY) {
        const std::string reason = ready ? connection->last_error() : ready.error().display();
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        return fail(record_error(side, reason));
    }
    return std::make_unique<PulseCaptureStream>(std::move(connection), stream, wanted);
}

// Opens no stream: it only asks for the default monitor. Connecting and asking share one deadline,
// and a failure of either counts as unsupported.
bool PulseAudioCapture::system_audio_supported() {
    const auto deadline = std::chrono::steady_clock::now() + probe_timeout_;
    auto connection = PulseConnection::connect(deadline);
    if (!connection)
        return false;
    return find_device(**connection, CaptureSide::SystemAudio, deadline, nullptr).has_value();
}

}  // namespace quillan
