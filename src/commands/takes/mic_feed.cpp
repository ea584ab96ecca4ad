#include "commands/takes/mic_feed.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/unique_fd.hpp"
#include "commands/dispatch.hpp"
#include "domain/call_audio/call_services.hpp"

namespace quillan {
namespace {

// How long one read waits for audio before the stop flag and the requests are looked at.
constexpr std::chrono::milliseconds READ_POLL{20};
// How long a feed that ends on its own waits for the page to read its last frames.
constexpr std::chrono::milliseconds LAST_FRAMES_WAIT{2'000};
// The socket's own buffer: a few seconds of audio the page has not read yet stay in the kernel.
constexpr int SOCKET_BUFFER_BYTES = 1 << 20;
constexpr CaptureFormat FEED_FORMAT{
    .encoding = SampleEncoding::S16, .rate = MIC_FEED_RATE, .channels = 1};
constexpr std::size_t PIECE_BYTES =
    static_cast<std::size_t>(MIC_FEED_RATE) * 2 * MIC_FEED_PIECE.count() / 1000;

void append_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFFU));
}

// The frames on their way to the page, written to the stream's socket without blocking: what
// the socket cannot take yet waits here, so that a page that reads late never holds up the
// reading of the microphone.
class FrameWriter {
  public:
    explicit FrameWriter(UniqueFd socket) : socket_(std::move(socket)) {}

    // Queues one frame and writes what the socket takes now; false once the page can no longer
    // be reached (it closed the stream, or left more than the bound unread).
    bool send(const Json& header, std::string_view body = {}) {
        const std::string text = header.dump();
        append_u32(unsent_, static_cast<std::uint32_t>(text.size()));
        append_u32(unsent_, static_cast<std::uint32_t>(body.size()));
        unsent_ += text;
        unsent_.append(body);
        return pump();
    }

    // Writes what the socket takes now; false as for `send`.
    bool pump() {
        if (broken_)
            return false;
        while (!unsent_.empty()) {
            const ssize_t wrote =
                ::send(socket_.get(), unsent_.data(), unsent_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (wrote > 0) {
                unsent_.erase(0, static_cast<std::size_t>(wrote));
                continue;
            }
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            broken_ = true;
            return false;
        }
        if (unsent_.size() > MIC_FEED_MAX_UNREAD_BYTES) {
            broken_ = true;
            return false;
        }
        return true;
    }

    // Waits, up to `limit`, until the page has taken every frame.
    void drain(std::chrono::milliseconds limit) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (pump() && !unsent_.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return;
            pollfd writable{.fd = socket_.get(), .events = POLLOUT, .revents = 0};
            (void)::poll(&writable, 1, static_cast<int>(left.count()));
        }
    }

    [[nodiscard]] bool has_unsent() const { return !unsent_.empty(); }

  private:
    UniqueFd socket_;
    std::string unsent_;
    bool broken_ = false;
};

class FeedReader {
  public:
    FeedReader(std::string feed_id, FeedControl control, UniqueFd socket)
        : feed_id_(std::move(feed_id)), control_(std::move(control)), out_(std::move(socket)) {
        // A feed opened tapped reads for that tap from its first sample.
        std::lock_guard lock(control_.requests->mutex);
        if (!control_.requests->queue.empty() && control_.requests->queue.front().tap) {
            tap_ = control_.requests->queue.front().tap;
            control_.requests->queue.pop_front();
            ++control_.requests->taken_up;
        }
    }

    // Opens the microphone, says on `opened` whether it could (an error text when not), then
    // reads until stopped. Ends on its own when the stream fails or the page stops reading.
    void run(AudioCapture& capture, std::promise<std::optional<std::string>>& opened) {
        auto stream = capture.open(
            CaptureSide::Microphone, [](const CaptureFormat&) { return FEED_FORMAT; },
            *control_.stop, "Dictation");
        if (!stream) {
            control_.ended->store(true);
            opened.set_value(stream.error().display());
            return;
        }
        if ((*stream)->format() != FEED_FORMAT) {
            control_.ended->store(true);
            opened.set_value("the microphone cannot be read as 48 kHz mono 16-bit audio");
            return;
        }
        opened.set_value(std::nullopt);
        read(**stream);
        control_.ended->store(true);
        // Wakes whoever waits for a request to be taken up: none will be now.
        control_.requests->changed.notify_all();
    }

  private:
    // Untapped, the stream is paused at the sound server and the reader sleeps until the page
    // asks for something: an idle feed wakes nobody. A tap resumes it, which takes one round
    // trip to the server, not the seconds a cold microphone can take.
    void read(CaptureStream& stream) {
        while (!control_.stop->load()) {
            if (!tap_ && !paused_) {
                if (!pause(stream, true))
                    return;
                pending_.clear();
            }
            std::deque<FeedRequest> asked = take_requests();
            if (control_.stop->load())
                return;
            for (FeedRequest& request : asked) {
                if (!take_up(stream, request))
                    return;
            }
            mark_taken_up(asked.size());
            if (!out_.pump()) {
                unreachable();
                return;
            }
            if (!tap_)
                continue;
            if (!read_some(stream, READ_POLL))
                return;
            // The first piece of a tap goes as soon as there is audio: the take starts with
            // it. The others gather a piece's worth.
            if ((pending_.size() >= PIECE_BYTES || (seq_ == 0 && !pending_.empty())) &&
                !send_piece()) {
                unreachable();
                return;
            }
        }
    }

    // The requests that came since the last round, in order. Untapped with nothing left to
    // write, waits until there is one (or the stop).
    std::deque<FeedRequest> take_requests() {
        FeedRequests& requests = *control_.requests;
        std::unique_lock lock(requests.mutex);
        const auto asked_or_stopped = [&] {
            return control_.stop->load() || !requests.queue.empty();
        };
        if (!tap_) {
            if (out_.has_unsent())
                requests.changed.wait_for(lock, READ_POLL, asked_or_stopped);
            else
                requests.changed.wait(lock, asked_or_stopped);
        }
        std::deque<FeedRequest> asked;
        asked.swap(requests.queue);
        return asked;
    }

    void mark_taken_up(std::size_t count) {
        if (count == 0)
            return;
        {
            std::lock_guard lock(control_.requests->mutex);
            control_.requests->taken_up += count;
        }
        control_.requests->changed.notify_all();
    }

    // Acts on one request; false once the feed has ended.
    bool take_up(CaptureStream& stream, const FeedRequest& request) {
        if (request.kind == FeedRequest::Kind::Flush) {
            // What the server has delivered by now goes with this flush.
            if (tap_ && !read_some(stream, std::chrono::milliseconds(0)))
                return false;
            if (!send_piece() || !out_.send(Json{{"event", "flushed"}, {"id", request.flush_id}})) {
                unreachable();
                return false;
            }
            return true;
        }
        // A late end of an earlier tap is no end of the running one.
        if (!request.tap && request.ends && tap_ != request.ends)
            return true;
        if (tap_) {
            // The ending tap's audio, up to now, goes to it before the next one begins.
            if (!read_some(stream, std::chrono::milliseconds(0)))
                return false;
            if (!send_piece()) {
                unreachable();
                return false;
            }
        }
        if (request.tap) {
            if (paused_ && !pause(stream, false))
                return false;
            // A new tap starts now: what the server holds from before it is not its audio.
            if (!read_some(stream, std::chrono::milliseconds(0)))
                return false;
        }
        pending_.clear();
        seq_ = 0;
        tap_ = request.tap;
        return true;
    }

    // Pauses or resumes the stream at the server; false once that failed, which ends the feed.
    bool pause(CaptureStream& stream, bool paused) {
        if (Status status = stream.set_paused(paused, *control_.stop); !status) {
            fail_stream(status.error().display());
            return false;
        }
        paused_ = paused;
        return true;
    }

    // Reads what has come within `timeout`; false once the stream has failed, which ends the
    // feed: the audio read before goes to the page, then the reason.
    bool read_some(CaptureStream& stream, std::chrono::milliseconds timeout) {
        Status status = stream.read(pending_, timeout);
        if (status)
            return true;
        fail_stream(status.error().display());
        return false;
    }

    void fail_stream(const std::string& reason) {
        log_fmt("[mic-feed] the microphone stream of feed {} failed: {}", feed_id_, reason);
        // Ended before the page hears of it: a flush or tap it sends then is refused.
        control_.ended->store(true);
        if (send_piece() && out_.send(Json{{"event", "ended"}, {"error", reason}}))
            out_.drain(LAST_FRAMES_WAIT);
    }

    void unreachable() {
        control_.ended->store(true);
        log_fmt("[mic-feed] feed {} stops: its page no longer reads it", feed_id_);
    }

    // The audio read since the last piece, as one piece of the running tap; false once the
    // page can no longer be reached.
    bool send_piece() {
        if (pending_.empty() || !tap_)
            return true;
        const bool sent = out_.send(
            Json{{"event", "pcm"}, {"tap", *tap_}, {"seq", seq_++}, {"rate", MIC_FEED_RATE}},
            pending_);
        pending_.clear();
        return sent;
    }

    std::string feed_id_;
    FeedControl control_;
    FrameWriter out_;
    std::optional<std::string> tap_;
    bool paused_ = false;
    std::string pending_;
    std::uint64_t seq_ = 0;
};

void stop_and_join(MicFeed& feed) {
    feed.control.stop->store(true);
    {
        // Under the lock: a reader about to wait sees the flag, one waiting is woken.
        std::lock_guard lock(feed.control.requests->mutex);
    }
    feed.control.requests->changed.notify_all();
    if (feed.reader.joinable())
        feed.reader.join();
}

// Stops the feed and takes back its stream if the page never fetched it.
void end_feed(AppHandle& app, MicFeed& feed) {
    stop_and_join(feed);
    app.withdraw_page_stream(feed.window_label, feed.stream_name);
}

Result<MicFeedState*> require_state(AppHandle& app) {
    auto* state = app.states().try_get<MicFeedState>();
    if (state == nullptr)
        return fail(AppError::internal("the microphone feed is not registered yet"));
    return state;
}

// The two ends of a feed's stream: the reader writes to the first, the page reads the second.
Result<std::pair<UniqueFd, UniqueFd>> stream_ends() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return fail(AppError::internal(
            fmt::format("could not make the microphone's stream ({})", std::strerror(errno))));
    }
    UniqueFd writer(ends[0]);
    UniqueFd page(ends[1]);
    (void)::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &SOCKET_BUFFER_BYTES,
                       sizeof SOCKET_BUFFER_BYTES);
    (void)::shutdown(writer.get(), SHUT_RD);
    (void)::shutdown(page.get(), SHUT_WR);
    return std::pair{std::move(writer), std::move(page)};
}

}  // namespace

MicFeedState::~MicFeedState() {
    std::lock_guard lock(mutex);
    for (auto& [id, feed] : feeds)
        stop_and_join(feed);
    feeds.clear();
}

void register_mic_feed_state(AppHandle& app) {
    app.states().emplace<MicFeedState>();
}

Result<OpenedFeed> mic_feed_open(AppHandle& app, std::string_view window_label,
                                 std::optional<std::string> tap,
                                 std::chrono::milliseconds open_timeout) {
    MicFeedState* state = TRY(require_state(app));
    const CallPlatform* platform = call_platform(app);
    if (platform == nullptr || !platform->audio_capture)
        return fail(AppError::internal("there is no sound system to record from"));

    std::vector<MicFeed> earlier;
    std::string feed_id;
    {
        std::lock_guard lock(state->mutex);
        for (auto it = state->feeds.begin(); it != state->feeds.end();) {
            if (it->second.window_label == window_label) {
                earlier.push_back(std::move(it->second));
                it = state->feeds.erase(it);
            } else {
                ++it;
            }
        }
        feed_id = fmt::format("feed-{}", state->next_id++);
    }
    for (MicFeed& feed : earlier)
        end_feed(app, feed);

    auto [writer, page_end] = TRY(stream_ends());
    const std::string stream_name = fmt::format("mic-{}", feed_id);
    if (Status offered = app.offer_page_stream(window_label, stream_name, std::move(page_end));
        !offered) {
        return fail(AppError::internal(fmt::format("could not hand the microphone to the page: {}",
                                                   offered.error().display())));
    }

    const auto opening = std::chrono::steady_clock::now();
    FeedControl control;
    if (tap) {
        control.requests->queue.push_back({.kind = FeedRequest::Kind::Tap, .tap = std::move(tap)});
        ++control.requests->asked;
    }
    auto opened = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> open_result = opened->get_future();
    auto reader = std::make_shared<FeedReader>(feed_id, control, std::move(writer));
    std::shared_ptr<AudioCapture> capture = platform->audio_capture;
    MicFeed feed{.window_label = std::string(window_label),
                 .stream_name = stream_name,
                 .control = control,
                 .reader = {}};
    try {
        feed.reader = std::thread([reader, capture, opened] {
            const bool finished = catch_panic([&] { reader->run(*capture, *opened); });
            if (!finished) {
                try {
                    opened->set_value("the microphone reader stopped unexpectedly");
                } catch (const std::future_error&) {
                    // it had answered already
                }
            }
        });
    } catch (const std::system_error& error) {
        app.withdraw_page_stream(window_label, stream_name);
        return fail(AppError::internal(
            fmt::format("could not start the microphone reader ({})", error.what())));
    }

    std::optional<std::string> refused;
    if (open_result.wait_for(open_timeout) != std::future_status::ready) {
        refused = fmt::format("the microphone did not open within {} ms", open_timeout.count());
    } else {
        refused = open_result.get();
    }
    if (refused) {
        // A reader still opening sees the stop flag within one short wait.
        end_feed(app, feed);
        return fail(AppError::internal(fmt::format("could not open the microphone: {}", *refused)));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - opening);
    log_fmt("[mic-feed] {} reads the microphone for window \"{}\" (opened in {} ms)", feed_id,
            window_label, took.count());
    std::lock_guard lock(state->mutex);
    state->feeds.emplace(feed_id, std::move(feed));
    return OpenedFeed{.id = feed_id, .stream = stream_name};
}

namespace {

// Queues `request` for the window's live feed `feed_id` and wakes its reader; false when the
// window has no such feed, or it has ended.
bool request(AppHandle& app, std::string_view window_label, std::string_view feed_id,
             FeedRequest request) {
    auto* state = app.states().try_get<MicFeedState>();
    if (state == nullptr)
        return false;
    std::lock_guard lock(state->mutex);
    const auto found = state->feeds.find(std::string(feed_id));
    if (found == state->feeds.end() || found->second.window_label != window_label ||
        found->second.control.ended->load())
        return false;
    FeedRequests& requests = *found->second.control.requests;
    {
        std::lock_guard request_lock(requests.mutex);
        requests.queue.push_back(std::move(request));
        ++requests.asked;
    }
    requests.changed.notify_all();
    return true;
}

}  // namespace

bool mic_feed_flush(AppHandle& app, std::string_view window_label, std::string_view feed_id,
                    std::string flush_id) {
    return request(app, window_label, feed_id,
                   {.kind = FeedRequest::Kind::Flush, .flush_id = std::move(flush_id)});
}

bool mic_feed_tap(AppHandle& app, std::string_view window_label, std::string_view feed_id,
                  std::optional<std::string> tap, std::optional<std::string> ends) {
    return request(
        app, window_label, feed_id,
        {.kind = FeedRequest::Kind::Tap, .tap = std::move(tap), .ends = std::move(ends)});
}

void mic_feed_close(AppHandle& app, std::string_view window_label, std::string_view feed_id) {
    auto* state = app.states().try_get<MicFeedState>();
    if (state == nullptr)
        return;
    std::optional<MicFeed> feed;
    {
        std::lock_guard lock(state->mutex);
        const auto found = state->feeds.find(std::string(feed_id));
        if (found == state->feeds.end() || found->second.window_label != window_label)
            return;
        feed = std::move(found->second);
        state->feeds.erase(found);
    }
    end_feed(app, *feed);
}

void mic_feed_close_all(AppHandle& app) {
    auto* state = app.states().try_get<MicFeedState>();
    if (state == nullptr)
        return;
    std::map<std::string, MicFeed> feeds;
    {
        std::lock_guard lock(state->mutex);
        feeds.swap(state->feeds);
    }
    for (auto& [id, feed] : feeds)
        feed.control.stop->store(true);
    for (auto& [id, feed] : feeds)
        stop_and_join(feed);
}

void add_mic_feed_commands(CommandTable& table) {
    table.add({
        .name = "mic_feed_supported",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            const CallPlatform* platform = call_platform(context.app);
            return Json(platform != nullptr && platform->audio_capture != nullptr &&
                        context.app.states().try_get<MicFeedState>() != nullptr);
        },
    });
    table.add({
        .name = "mic_feed_open",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            std::optional<std::string> tap = TRY(args.optional_string("tap"));
            const OpenedFeed feed =
                TRY(mic_feed_open(context.app, context.window_label, std::move(tap)));
            return Json{{"feed", feed.id}, {"rate", MIC_FEED_RATE}, {"stream", feed.stream}};
        },
    });
    table.add({
        .name = "mic_feed_tap",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string feed = TRY(args.string("feed"));
            std::optional<std::string> tap = TRY(args.optional_string("tap"));
            std::optional<std::string> ends = TRY(args.optional_string("ends"));
            return Json(mic_feed_tap(context.app, context.window_label, feed, std::move(tap),
                                     std::move(ends)));
        },
    });
    table.add({
        .name = "mic_feed_flush",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string feed = TRY(args.string("feed"));
            std::string id = TRY(args.string("id"));
            return Json(mic_feed_flush(context.app, context.window_label, feed, std::move(id)));
        },
    });
    table.add({
        .name = "mic_feed_close",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string feed = TRY(args.string("feed"));
            mic_feed_close(context.app, context.window_label, feed);
            return Json(nullptr);
        },
    });
}

}  // namespace quillan
