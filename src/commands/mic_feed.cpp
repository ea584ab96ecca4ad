#include "commands/mic_feed.hpp"

#include <functional>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/call_services.hpp"
#include "commands/dispatch.hpp"
#include "lib/base64.hpp"
#include "lib/log.hpp"
#include "lib/panic.hpp"

namespace quillan {
namespace {

// How long one read waits for audio before the stop flag and the flush requests are looked at.
constexpr std::chrono::milliseconds READ_POLL{20};
constexpr CaptureFormat FEED_FORMAT{
    .encoding = SampleEncoding::S16, .rate = MIC_FEED_RATE, .channels = 1};
constexpr std::size_t PIECE_BYTES =
    static_cast<std::size_t>(MIC_FEED_RATE) * 2 * MIC_FEED_PIECE.count() / 1000;

// What the reader shares with the commands.
class FeedReader {
  public:
    FeedReader(AppHandle& app, std::string feed_id, std::string label, FeedControl control)
        : app_(app),
          feed_id_(std::move(feed_id)),
          label_(std::move(label)),
          control_(std::move(control)),
          tap_(control_.requests->tap) {}

    // Opens the microphone, says on `opened` whether it could (an error text when not), then
    // reads until stopped. Ends on its own when the stream fails or its window is gone.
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
            Asked asked = take_requests(/*wait=*/!tap_);
            if (control_.stop->load())
                return;
            if (asked.tap_changed) {
                if (asked.tap && paused_ && !pause(stream, false))
                    return;
                // A new tap starts now: what the server holds from before it is not its audio.
                if (asked.tap && !read_some(stream, std::chrono::milliseconds(0)))
                    return;
                pending_.clear();
                seq_ = 0;
                tap_ = asked.tap;
                std::lock_guard lock(control_.requests->mutex);
                // Taken up, unless another request came meanwhile: the next round takes that.
                if (control_.requests->tap == asked.tap)
                    control_.requests->tap_changed = false;
            }
            if (!tap_) {
                if (!answer_flushes(asked.flushes))
                    return;
                continue;
            }
            if (!read_some(stream, READ_POLL))
                return;
            if (!asked.flushes.empty()) {
                // What the server has delivered by now goes with this flush.
                if (!read_some(stream, std::chrono::milliseconds(0)) || !send_piece() ||
                    !answer_flushes(asked.flushes))
                    return;
            } else if (pending_.size() >= PIECE_BYTES || (seq_ == 0 && !pending_.empty())) {
                // The first piece of a tap goes as soon as there is audio: the take starts with
                // it. The others gather a piece's worth.
                if (!send_piece())
                    return;
            }
        }
    }

    // The flushes asked for and the tap as it now stands; with `wait`, once there is any
    // request (or the stop).
    struct Asked {
        std::optional<std::string> tap;
        bool tap_changed = false;
        std::deque<std::string> flushes;
    };
    Asked take_requests(bool wait) {
        FeedRequests& requests = *control_.requests;
        std::unique_lock lock(requests.mutex);
        if (wait) {
            requests.changed.wait(lock, [&] {
                return control_.stop->load() || requests.tap_changed || !requests.flushes.empty();
            });
        }
        Asked asked;
        asked.flushes.swap(requests.flushes);
        asked.tap_changed = requests.tap_changed;
        asked.tap = requests.tap;
        return asked;
    }

    bool answer_flushes(const std::deque<std::string>& ids) {
        for (const std::string& id : ids) {
            if (!emit(MIC_FEED_FLUSHED_EVENT, Json{{"feed", feed_id_}, {"id", id}}))
                return false;
        }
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
        if (send_piece())
            (void)emit(MIC_FEED_ENDED_EVENT, Json{{"feed", feed_id_}, {"error", reason}});
    }

    // The audio read since the last piece, as one piece; false once the window cannot be
    // reached (closed, or the program ending): the reader then has nobody to read for.
    bool send_piece() {
        if (pending_.empty() || !tap_)
            return true;
        Json payload{{"feed", feed_id_},
                     {"tap", *tap_},
                     {"seq", seq_++},
                     {"rate", MIC_FEED_RATE},
                     {"pcm", encode_base64(pending_)}};
        pending_.clear();
        return emit(MIC_FEED_PCM_EVENT, std::move(payload));
    }

    // Posted, not waited for: a busy main thread delays the page's audio but never the reading,
    // so a flush hands over everything read up to its request. False once an earlier event
    // could not be delivered.
    bool emit(std::string_view event, Json payload) {
        if (unreachable_->load())
            return false;
        app_.run_on_main([&app = app_, label = label_, feed = feed_id_, unreachable = unreachable_,
                          name = std::string(event), payload = std::move(payload)] {
            if (unreachable->load())
                return;
            if (Status sent = app.emit_to(label, name, payload); !sent) {
                log_fmt("[mic-feed] feed {} stops: {}", feed, sent.error().display());
                unreachable->store(true);
            }
        });
        return true;
    }

    AppHandle& app_;
    std::string feed_id_;
    std::string label_;
    FeedControl control_;
    std::optional<std::string> tap_;
    bool paused_ = false;
    std::string pending_;
    std::uint64_t seq_ = 0;
    std::shared_ptr<std::atomic<bool>> unreachable_ = std::make_shared<std::atomic<bool>>(false);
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

Result<MicFeedState*> require_state(AppHandle& app) {
    auto* state = app.states().try_get<MicFeedState>();
    if (state == nullptr)
        return fail(AppError::internal("the microphone feed is not registered yet"));
    return state;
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

Result<std::string> mic_feed_open(AppHandle& app, std::string_view window_label,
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
        stop_and_join(feed);

    const auto opening = std::chrono::steady_clock::now();
    FeedControl control;
    // Tapped from the first sample: the stream starts now.
    control.requests->tap = std::move(tap);
    auto opened = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> open_result = opened->get_future();
    auto reader = std::make_shared<FeedReader>(app, feed_id, std::string(window_label), control);
    std::shared_ptr<AudioCapture> capture = platform->audio_capture;
    MicFeed feed{.window_label = std::string(window_label), .control = control, .reader = {}};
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
        stop_and_join(feed);
        return fail(AppError::internal(fmt::format("could not open the microphone: {}", *refused)));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - opening);
    log_fmt("[mic-feed] {} reads the microphone for window \"{}\" (opened in {} ms)", feed_id,
            window_label, took.count());
    std::lock_guard lock(state->mutex);
    state->feeds.emplace(feed_id, std::move(feed));
    return feed_id;
}

namespace {

// Runs `change` on the requests of the window's live feed `feed_id`, under their lock, and wakes
// the reader; false when the window has no such feed, or it has ended.
bool request(AppHandle& app, std::string_view window_label, std::string_view feed_id,
             const std::function<void(FeedRequests&)>& change) {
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
        change(requests);
    }
    requests.changed.notify_all();
    return true;
}

}  // namespace

bool mic_feed_flush(AppHandle& app, std::string_view window_label, std::string_view feed_id,
                    std::string flush_id) {
    return request(app, window_label, feed_id, [&](FeedRequests& requests) {
        requests.flushes.push_back(std::move(flush_id));
    });
}

bool mic_feed_tap(AppHandle& app, std::string_view window_label, std::string_view feed_id,
                  std::optional<std::string> tap, std::optional<std::string> ends) {
    return request(app, window_label, feed_id, [&](FeedRequests& requests) {
        // A late end of an earlier tap is no end of this one.
        if (!tap && ends && requests.tap != ends)
            return;
        requests.tap = std::move(tap);
        requests.tap_changed = true;
    });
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
    stop_and_join(*feed);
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
            const std::string feed =
                TRY(mic_feed_open(context.app, context.window_label, std::move(tap)));
            return Json{{"feed", feed}, {"rate", MIC_FEED_RATE}};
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
