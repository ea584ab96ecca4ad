/*
 * Mixes the two sides of a call into one mono stream and writes it as a series of WAV segments.
 * Capture threads push batches into CallMixer, which pairs samples under its lock; CallWriter
 * drains the result on every tick into pending_, and write_call_samples cuts that into segments. A
 * segment starts with placeholder sizes, which are patched before it is sealed. At the stop, the
 * capture threads must be joined before the last samples are mixed, and those written before the
 * session is closed.
 */
#include "domain/call_audio/mixer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "domain/notices/notifications.hpp"

namespace quillan {

namespace fs = std::filesystem;

namespace {

float clamp_unit(float value) {
    return std::clamp(value, -1.0F, 1.0F);
}

void raise_peak(float& peak, const std::vector<float>& batch) {
    for (const float sample : batch) {
        // A NaN never compares greater, so it never becomes the peak.
        if (std::fabs(sample) > peak)
            peak = std::fabs(sample);
    }
}

// Mixes as many samples as both queues hold and keeps the surplus: 100 microphone and 60 system
// samples give 60 mixed and leave 40 microphone samples. Afterwards at least one queue is empty,
// which mix_one_side relies on.
void mix_available(MixerBuffers& buffers) {
    const std::size_t pairs = std::min(buffers.microphone.size(), buffers.system.size());
    buffers.mixed.reserve(buffers.mixed.size() + pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        const float sum = MIC_GAIN * buffers.microphone[i] + SYSTEM_GAIN * buffers.system[i];
        // Two loud sides can add up to more than full scale, so the sum is limited here.
        buffers.mixed.push_back(clamp_unit(sum));
    }
    buffers.microphone.erase(buffers.microphone.begin(),
                             buffers.microphone.begin() + static_cast<std::ptrdiff_t>(pairs));
    buffers.system.erase(buffers.system.begin(),
                         buffers.system.begin() + static_cast<std::ptrdiff_t>(pairs));
}

// Up to `count` samples of the one non-empty queue, mixed against silence.
void mix_one_side(MixerBuffers& buffers, std::size_t count) {
    const bool microphone = !buffers.microphone.empty();
    std::vector<float>& queue = microphone ? buffers.microphone : buffers.system;
    const float gain = microphone ? MIC_GAIN : SYSTEM_GAIN;
    const std::size_t taken = std::min(count, queue.size());
    for (std::size_t i = 0; i < taken; ++i)
        buffers.mixed.push_back(clamp_unit(gain * queue[i]));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(taken));
}

void put_u16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int byte = 0; byte < 4; ++byte)
        out.push_back(static_cast<char>((value >> (8 * byte)) & 0xFF));
}

// Takes the first `count` samples, which must not exceed the vector's size. The cast to unsigned
// keeps the bit pattern, so -2 is stored as the bytes FE FF.
std::string pcm16_bytes(const std::vector<float>& samples, std::size_t count) {
    std::string bytes;
    bytes.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i)
        put_u16(bytes, static_cast<std::uint16_t>(pcm16_from_sample(samples[i])));
    return bytes;
}

Status write_u32_at(const fs::path& path, std::uint64_t offset, std::uint32_t value) {
    std::string bytes;
    put_u32(bytes, value);
    // A second descriptor of its own: the segment's writer keeps its place at the end.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(AppError::io(os_error(errno)));
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    // Saved before close, which may set errno itself.
    const int cause = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(bytes.size()))
        return fail(AppError::io(os_error(written < 0 ? cause : EIO)));
    return {};
}

}  // namespace

// ---- The mixer ----

void CallMixer::push_side_samples(CaptureSide side, const std::vector<float>& batch) {
    if (batch.empty())
        return;
    auto buffers = buffers_.lock_unchecked();
    // A panic under the lock may have left the buffers half changed, so from then on the mixer
    // ignores input and its readers get nothing.
    if (buffers_.is_poisoned())
        return;
    const bool microphone = side == CaptureSide::Microphone;
    // Peaks are taken from the raw batch, before the gain and before the backlog check, so they
    // show what a side delivered even when its audio is then dropped.
    raise_peak(microphone ? buffers->microphone_peak : buffers->system_peak, batch);
    std::vector<float>& queue = microphone ? buffers->microphone : buffers->system;
    queue.insert(queue.end(), batch.begin(), batch.end());
    // Nobody drains the output: rather lose the audio than all the memory.
    if (buffers->mixed.size() >= BACKLOG_LIMIT) {
        // Both queues are dropped together, this batch included, so neither side gets ahead of the
        // other. The mixed samples stay, and mixing resumes once take_mixed has emptied them.
        buffers->microphone.clear();
        buffers->system.clear();
        return;
    }
    mix_available(*buffers);
    // After mix_available only one queue can still hold samples, so the larger size is that side's
    // lead. Whatever exceeds LEAD_LIMIT is mixed against silence, so a side that delivers nothing
    // cannot hold up the output: a lead of LEAD_LIMIT + 500 releases 500 samples.
    const std::size_t lead = std::max(buffers->microphone.size(), buffers->system.size());
    if (lead > LEAD_LIMIT)
        mix_one_side(*buffers, lead - LEAD_LIMIT);
}

std::vector<float> CallMixer::take_mixed() {
    auto buffers = buffers_.lock_unchecked();
    if (buffers_.is_poisoned())
        return {};
    // Leaves an empty buffer behind, which also ends a backlog stop in push_side_samples.
    return std::exchange(buffers->mixed, {});
}

std::pair<float, float> CallMixer::read_peaks() {
    auto buffers = buffers_.lock_unchecked();
    if (buffers_.is_poisoned())
        return {0.0F, 0.0F};
    return {buffers->microphone_peak, buffers->system_peak};
}

// Empties both queues, with no lead held back for a slower side. This belongs after the capture
// threads have ended, since samples arriving later would be paired out of step with those already
// mixed against silence.
void CallMixer::mix_remainder() {
    auto buffers = buffers_.lock_unchecked();
    if (buffers_.is_poisoned())
        return;
    if (buffers->mixed.size() >= BACKLOG_LIMIT) {
        buffers->microphone.clear();
        buffers->system.clear();
        return;
    }
    mix_available(*buffers);
    const std::size_t rest = std::max(buffers->microphone.size(), buffers->system.size());
    if (rest > 0)
        mix_one_side(*buffers, rest);
}

// ---- The capture set ----

CaptureSet::CaptureSet(std::vector<std::thread> threads, std::shared_ptr<CallMixer> mixer,
                       std::shared_ptr<std::atomic<bool>> stop_flag)
    : threads_(std::move(threads)), mixer_(std::move(mixer)), stop_flag_(std::move(stop_flag)) {}

CaptureSet::~CaptureSet() {
    // A moved-from set owns nothing.
    if (stop_flag_)
        (void)stop_capture();
}

std::vector<float> CaptureSet::stop_capture() {
    if (stopped_)
        return {};
    // Set before the joins; a second call, such as the one from the destructor after an explicit
    // stop, returns nothing and joins nothing.
    stopped_ = true;
    stop_flag_->exchange(true);
    for (std::thread& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
    // The join above guarantees that no thread pushes any more, so this takes in the last batch of
    // both sides.
    mixer_->mix_remainder();
    return mixer_->take_mixed();
}

// ---- WAV segments ----

std::int16_t pcm16_from_sample(float sample) {
    // NaN passes through a clamp unchanged, and converting it to an integer is undefined, so it
    // becomes silence here.
    if (std::isnan(sample))
        return 0;
    // Scaling by 32767 maps both ends symmetrically: 1.0 gives 32767 and -1.0 gives -32767. The
    // fraction is cut off, so 0.5 gives 16383.
    const float scaled = clamp_unit(sample) * 32767.0F;
    return static_cast<std::int16_t>(std::clamp(std::trunc(scaled), -32768.0F, 32767.0F));
}

// Without a sample count the size fields hold placeholders, as the length is unknown while
// recording. With one, the RIFF size is the data size plus the 36 header bytes that follow that
// field: 16,000 samples give 32,000 data bytes and a RIFF size of 32,036.
std::string wav_header(std::optional<std::uint64_t> samples) {
    const std::uint32_t data_bytes =
        samples ? static_cast<std::uint32_t>(*samples * 2) : WAV_DATA_PLACEHOLDER;
    const std::uint32_t riff_bytes =
        samples ? static_cast<std::uint32_t>(36 + *samples * 2) : WAV_RIFF_PLACEHOLDER;
    std::string header;
    header.reserve(WAV_HEADER_SIZE);
    header.append("RIFF");
    put_u32(header, riff_bytes);
    header.append("WAVE");
    header.append("fmt ");
    put_u32(header, 16);  // the format chunk's size
    put_u16(header, 1);   // PCM
    put_u16(header, 1);   // one channel
    put_u32(header, CALL_SAMPLE_RATE);
    put_u32(header, CALL_SAMPLE_RATE * 2);  // bytes per second
    put_u16(header, 2);                     // block align
    put_u16(header, 16);                    // bits per sample
    header.append("data");
    put_u32(header, data_bytes);
    return header;
}

Status patch_segment_u32(OpenSession& session, std::uint32_t index, std::uint64_t offset,
                         std::uint32_t value) {
    if (!session.segment)
        return fail(AppError::internal(fmt::format("no open segment for {}", index)));
    if (session.segment->index != index) {
        return fail(AppError::internal(
            fmt::format("patch segment {} but {} is open", index, session.segment->index)));
    }
    // Bytes still buffered in the writer must reach the file first, because the patch goes through
    // a separate descriptor and overwrites a header that has to be there already.
    TRY(session.segment->writer.flush());
    return write_u32_at(session.folder / partial_segment_file_name(index), offset, value);
}

// Offsets 4 and 40 are the RIFF and data size fields of the header from wav_header. Both are
// patched before sealing, because patch_segment_u32 needs the segment open and under its partial
// name. One second of audio, 16,000 samples, is sealed with a duration of 1000 ms.
bool finalize_wav_segment(OpenSession& session, std::uint32_t index, std::uint64_t samples) {
    if (!patch_segment_u32(session, index, 4, static_cast<std::uint32_t>(36 + 2 * samples)))
        return false;
    if (!patch_segment_u32(session, index, 40, static_cast<std::uint32_t>(2 * samples)))
        return false;
    const std::uint64_t duration_ms = samples * 1000 / CALL_SAMPLE_RATE;
    return seal_segment(session, index, duration_ms, std::nullopt).has_value();
}

// Spreads `pending` over as many segments as it needs and returns true once it is empty. With room
// for 100 samples in the open segment and 250 pending, 100 complete and seal it, and the other 150
// start the next. Progress outlives the call, so a partly filled segment is continued next time.
// On false the callers give up the recording, and samples already taken from `pending` are not put
// back.
bool write_call_samples(OpenSession& session, SegmentProgress& progress,
                        std::vector<float>& pending) {
    while (!pending.empty()) {
        if (!progress.open) {
            if (!open_segment(session, progress.index))
                return false;
            progress.samples = 0;
            progress.open = true;
            progress.header_written = false;
        }
        // The header goes in ahead of any sample, as the size patches rely on its fixed offsets.
        if (!progress.header_written) {
            if (!append_segment(session, progress.index, wav_header(std::nullopt)))
                return false;
            progress.header_written = true;
        }
        const std::size_t count = static_cast<std::size_t>(
            std::min<std::uint64_t>(pending.size(), SEGMENT_SAMPLES - progress.samples));
        const std::string bytes = pcm16_bytes(pending, count);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
        if (!append_segment(session, progress.index, bytes))
            return false;
        progress.samples += count;
        if (progress.samples == SEGMENT_SAMPLES) {
            if (!finalize_wav_segment(session, progress.index, SEGMENT_SAMPLES))
                return false;
            // The next segment opens only when more samples come: no empty one follows.
            progress.open = false;
            progress.index += 1;
        }
    }
    return true;
}

// ---- The writer ----

CallWriter::CallWriter(AppHandle& app, CaptureSet capture, OpenSession session,
                       std::shared_ptr<std::atomic<bool>> stop_flag,
                       std::shared_ptr<std::atomic<bool>> abandon_flag, const Clock& clock,
                       Sleeper& sleeper)
    : app_(app),
      capture_(std::move(capture)),
      session_(std::move(session)),
      stop_flag_(std::move(stop_flag)),
      abandon_flag_(std::move(abandon_flag)),
      clock_(clock),
      sleeper_(sleeper),
      started_(clock.steady_now()) {}

// The sleep comes first, so capture has had a tick's time before the first drain. The loop must
// end on any result but Continue: by then tick has emptied capture_ and session_, which another
// tick would dereference.
void CallWriter::run() {
    for (;;) {
        sleeper_.sleep_for(WRITER_TICK);
        if (tick() != TickResult::Continue)
            return;
    }
}

CallWriter::TickResult CallWriter::tick() {
    if (abandon_flag_->load()) {
        // Destroying the capture set stops and joins its threads and discards what they still
        // held; pending_ is not written either. Abandoning is checked before the stop flag and so
        // wins when both are set.
        capture_.reset();
        close_session();
        return TickResult::Abandoned;
    }
    // Read before the samples are taken: whatever was mixed up to the stop is written.
    const bool stop = stop_flag_->load();
    std::vector<float> mixed = capture_->mixer().take_mixed();
    pending_.insert(pending_.end(), mixed.begin(), mixed.end());

    if (!warned_ && clock_.steady_now() - started_ >= FAR_SIDE_CHECK_AFTER) {
        // A peak never falls, so exactly zero means no system sound since the start. The check is
        // repeated on later ticks until it warns, but once any sound was heard it can no longer do
        // so.
        if (capture_->mixer().read_peaks().second == 0.0F) {
            (void)app_.emit(FAR_SIDE_EVENT, Json(std::string(FAR_SIDE_SILENT_TEXT)));
            warned_ = true;
        }
    }

    if (!write_call_samples(*session_, progress_, pending_)) {
        fail_writing();
        return TickResult::Failed;
    }
    if (!stop)
        return TickResult::Continue;
    finish();
    return TickResult::Finished;
}

void CallWriter::finish() {
    // Read while capture_ still exists; it is reset a few lines below.
    const auto [microphone_peak, system_peak] = capture_->mixer().read_peaks();
    // Blocks until the capture threads have ended, then returns what was mixed since the last
    // drain together with the unpaired remainder.
    std::vector<float> rest = capture_->stop_capture();
    capture_.reset();
    pending_.insert(pending_.end(), rest.begin(), rest.end());
    log_fmt("[call] finished — mic peak {:.3f}, system peak {:.3f}", microphone_peak, system_peak);
    if (system_peak == 0.0F) {
        log_message(
            "[call] WARNING: the system-audio side was silent for the whole call — only your own "
            "voice was recorded.");
        (void)app_.emit(FAR_SIDE_EVENT, Json(std::string(FAR_SIDE_NEVER_HEARD_TEXT)));
    }
    if (!write_call_samples(*session_, progress_, pending_)) {
        // The last segment stays unsealed, its samples on disk.
        close_session();
        return;
    }
    // An open segment here is the short last one. When the samples ended exactly on a segment
    // boundary, write_call_samples has already sealed it and nothing is left to do.
    if (progress_.open) {
        if (progress_.samples > 0) {
            (void)finalize_wav_segment(*session_, progress_.index, progress_.samples);
        } else {
            // Opened for samples that never came: no empty segment is left behind.
            session_->segment.reset();
            std::error_code error;
            fs::remove(session_->folder / partial_segment_file_name(progress_.index), error);
        }
    }
    close_session();
}

void CallWriter::fail_writing() {
    log_message("[call] WARNING: could not write a segment — capture stopped early");
    (void)app_.emit(FAR_SIDE_EVENT, Json(std::string(WRITE_STOPPED_TEXT)));
    post_notification(app_, new_notification(WRITE_STOPPED_TITLE, WRITE_STOPPED_BODY));
    // What the capture still held is lost with it.
    capture_.reset();
    close_session();
}

// Safe to call without a session: the optional is emptied after the hand-over, so
// drop_open_session runs at most once.
void CallWriter::close_session() {
    if (session_) {
        drop_open_session(std::move(*session_));
        session_.reset();
    }
}

std::thread spawn_call_writer(std::unique_ptr<CallWriter> writer) {
    // The thread owns the writer, which is destroyed when the thread ends. The caller must join or
    // detach the returned thread, as destroying a joinable one ends the program.
    return std::thread([writer = std::move(writer)] {
        // A panic ends only the writer: the recording stays registered until it is stopped.
        catch_panic([&] { writer->run(); });
    });
}

}  // namespace quillan
