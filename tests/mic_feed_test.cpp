// The microphone feed over a fake sound system, read as the page reads it (the frames of the
// stream it fetches): what a tap hands the page (all of it, in order, none from before the tap),
// requests taken up in the order they came (a flush and an end sent together lose nothing), the
// stream paused while untapped, a stream that fails, and feeds that belong to their window.
#include "commands/takes/mic_feed.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/call_audio/call_services.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_call_platform.hpp"

namespace quillan {
namespace {

using test::FakeAppHandle;
using test::FakeAudioCapture;
using ::testing::HasSubstr;

constexpr std::chrono::seconds PATIENCE{10};

struct Frame {
    Json header;
    std::string body;
};

// The page's end of a feed's stream: reads whole frames as they come.
class PageReader {
  public:
    explicit PageReader(UniqueFd stream) : stream_(std::move(stream)) {}

    // The next frame; none when the stream ended (or nothing came within the patience).
    std::optional<Frame> next() {
        for (;;) {
            if (std::optional<Frame> frame = parse())
                return frame;
            pollfd readable{.fd = stream_.get(), .events = POLLIN, .revents = 0};
            const int ready = ::poll(&readable, 1, static_cast<int>(PATIENCE.count() * 1000));
            if (ready <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t got = ::recv(stream_.get(), chunk, sizeof chunk, 0);
            if (got <= 0)
                return std::nullopt;
            bytes_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // The frames up to and including the first whose event is `event` (and id `id`, if given).
    std::vector<Frame> until(std::string_view event, std::string_view id = {}) {
        std::vector<Frame> frames;
        while (std::optional<Frame> frame = next()) {
            frames.push_back(*frame);
            if (frame->header["event"] == event && (id.empty() || frame->header["id"] == id))
                return frames;
        }
        ADD_FAILURE() << "the stream ended before a " << event << " frame";
        return frames;
    }

  private:
    static std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = (value << 8U) | static_cast<unsigned char>(bytes[at + i]);
        return value;
    }

    std::optional<Frame> parse() {
        if (bytes_.size() < 8)
            return std::nullopt;
        const std::size_t header = u32_at(bytes_, 0);
        const std::size_t body = u32_at(bytes_, 4);
        if (bytes_.size() < 8 + header + body)
            return std::nullopt;
        Frame frame{Json::parse(bytes_.substr(8, header)), bytes_.substr(8 + header, body)};
        bytes_.erase(0, 8 + header + body);
        return frame;
    }

    UniqueFd stream_;
    std::string bytes_;
};

// The audio of the tap `tap` among `frames`, checking that its pieces are numbered in order.
std::string audio_of(const std::vector<Frame>& frames, std::string_view tap) {
    std::string audio;
    std::int64_t expected_seq = -1;
    for (const Frame& frame : frames) {
        if (frame.header["event"] != "pcm" || frame.header["tap"] != tap)
            continue;
        EXPECT_EQ(frame.header["rate"], MIC_FEED_RATE);
        const auto seq = frame.header["seq"].get<std::int64_t>();
        if (expected_seq >= 0) {
            EXPECT_EQ(seq, expected_seq + 1) << "a piece is missing or out of order";
        }
        expected_seq = seq;
        audio += frame.body;
    }
    return audio;
}

class MicFeedTest : public ::testing::Test {
  protected:
    MicFeedTest() {
        capture->set_side(
            CaptureSide::Microphone,
            test::FakeSide{
                .device = {.encoding = SampleEncoding::F32, .rate = 44'100, .channels = 2}});
        app.states().emplace<CallPlatform>(CallPlatform{nullptr, nullptr, capture});
        app.add_window("overlay");
        app.add_window("main");
        register_mic_feed_state(app);
    }

    // Opens a feed of the overlay and takes its stream as the page would.
    std::pair<std::string, std::unique_ptr<PageReader>> open(
        std::optional<std::string> tap = std::nullopt, std::string_view window = "overlay") {
        const OpenedFeed opened = mic_feed_open(app, window, std::move(tap)).value();
        UniqueFd stream = app.take_page_stream(window, opened.stream);
        EXPECT_TRUE(stream.valid()) << "the page was offered no stream";
        return {opened.id, std::make_unique<PageReader>(std::move(stream))};
    }

    // Waits until the reader has taken up every request sent so far.
    void await_taken_up(const std::string& feed) {
        std::shared_ptr<FeedRequests> requests;
        {
            auto* state = app.states().try_get<MicFeedState>();
            std::lock_guard lock(state->mutex);
            requests = state->feeds.at(feed).control.requests;
        }
        std::unique_lock lock(requests->mutex);
        ASSERT_TRUE(requests->changed.wait_for(lock, PATIENCE, [&] {
            return requests->taken_up == requests->asked;
        })) << "the reader never took up the requests";
    }

    // Feeds `bytes` to the microphone and waits until the reader has read them.
    void speak(std::string bytes) {
        capture->feed(CaptureSide::Microphone, std::move(bytes));
        ASSERT_TRUE(capture->wait_drained(CaptureSide::Microphone, PATIENCE));
    }

    // Flushes the feed and reads up to its answer; the audio of the tap `tap` up to then.
    std::string flushed_audio(const std::string& feed, PageReader& page, std::string_view tap,
                              const std::string& id) {
        EXPECT_TRUE(mic_feed_flush(app, "overlay", feed, id));
        return audio_of(page.until("flushed", id), tap);
    }

    std::shared_ptr<FakeAudioCapture> capture = std::make_shared<FakeAudioCapture>();
    FakeAppHandle app;
};

// Distinct bytes, so that a piece lost, repeated or out of place changes the whole.
std::string spoken_bytes(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((seed * 31 + i * 7) & 0xFFU);
    return bytes;
}

TEST_F(MicFeedTest, ATapGetsEveryByteReadSinceItsStartInOrder_AFlushFollowsThem) {
    auto [feed, page] = open("tap-1");
    // The server converts: the feed always reads 48 kHz mono 16-bit, whatever the device runs.
    EXPECT_EQ(capture->opened_format(CaptureSide::Microphone),
              (CaptureFormat{.encoding = SampleEncoding::S16, .rate = 48'000, .channels = 1}));

    // More than a piece's worth, in blocks of odd sizes, so that pieces are cut between them.
    std::string spoken;
    for (int block = 0; block < 12; ++block) {
        std::string bytes = spoken_bytes(960 * 2 + static_cast<std::size_t>(block) * 2, block);
        spoken += bytes;
        speak(bytes);
    }
    const std::string handed = flushed_audio(feed, *page, "tap-1", "f-1");
    EXPECT_EQ(handed.size(), spoken.size());
    EXPECT_TRUE(handed == spoken) << "the audio differs from what was spoken";
    mic_feed_close(app, "overlay", feed);
}

TEST_F(MicFeedTest, RequestsSentTogetherAreTakenUpInTheirOrder_NoHeldAudioIsDropped) {
    auto [feed, page] = open("take-1");
    const std::string first = spoken_bytes(5'760, 1);
    speak(first);
    // The take's stop: a flush, then the end of its tap, then at once the next take's tap and a
    // flush of it, all waiting for the reader together.
    {
        std::shared_ptr<FeedRequests> requests;
        {
            auto* state = app.states().try_get<MicFeedState>();
            std::lock_guard lock(state->mutex);
            requests = state->feeds.at(feed).control.requests;
        }
        std::lock_guard lock(requests->mutex);
        requests->queue.push_back({.kind = FeedRequest::Kind::Flush, .flush_id = "stop-1"});
        requests->queue.push_back({.kind = FeedRequest::Kind::Tap, .ends = "take-1"});
        requests->queue.push_back({.kind = FeedRequest::Kind::Tap, .tap = "take-2"});
        requests->queue.push_back({.kind = FeedRequest::Kind::Flush, .flush_id = "start-2"});
        requests->asked += 4;
        requests->changed.notify_all();
    }
    const std::vector<Frame> up_to_stop = page->until("flushed", "stop-1");
    EXPECT_EQ(audio_of(up_to_stop, "take-1"), first) << "the take lost audio at its stop";
    await_taken_up(feed);
    const std::string second = spoken_bytes(3'000, 2);
    speak(second);
    EXPECT_EQ(flushed_audio(feed, *page, "take-2", "f-2"), second);
    mic_feed_close(app, "overlay", feed);
}

TEST_F(MicFeedTest, AnUntappedFeedSendsNothing_ANewTapStartsWithWhatComesAfterIt) {
    auto [feed, page] = open();
    // Untapped, the stream is paused at the server: an idle feed wakes nobody.
    ASSERT_TRUE(capture->wait_paused(CaptureSide::Microphone, true, PATIENCE));
    speak(std::string(4'800, 'a'));
    EXPECT_TRUE(mic_feed_flush(app, "overlay", feed, "idle"));
    const std::vector<Frame> idle = page->until("flushed", "idle");
    EXPECT_EQ(idle.size(), 1U) << "an untapped feed sent audio";

    ASSERT_TRUE(mic_feed_tap(app, "overlay", feed, "take-1"));
    await_taken_up(feed);
    EXPECT_FALSE(capture->paused(CaptureSide::Microphone));
    speak(std::string(9'600, 'c'));
    EXPECT_EQ(flushed_audio(feed, *page, "take-1", "f-1"), std::string(9'600, 'c'));

    // Ended, then a second take: nothing of the first, nothing from between the two. The feed
    // pauses the stream right after it has taken up the end; what is spoken before that pause
    // would wait unread in the fake server.
    ASSERT_TRUE(mic_feed_tap(app, "overlay", feed, std::nullopt));
    await_taken_up(feed);
    ASSERT_TRUE(capture->wait_paused(CaptureSide::Microphone, true, PATIENCE));
    speak(std::string(4'000, 'e'));
    ASSERT_TRUE(mic_feed_tap(app, "overlay", feed, "take-2"));
    await_taken_up(feed);
    EXPECT_FALSE(capture->paused(CaptureSide::Microphone));
    EXPECT_EQ(capture->pauses(CaptureSide::Microphone), 2) << "paused again between the takes";
    speak(std::string(3'000, 'g'));
    EXPECT_EQ(flushed_audio(feed, *page, "take-2", "f-2"), std::string(3'000, 'g'));
    mic_feed_close(app, "overlay", feed);
}

TEST_F(MicFeedTest, ALateEndOfAnEarlierTapLeavesTheNextTakesTapRunning) {
    auto [feed, page] = open();
    ASSERT_TRUE(mic_feed_tap(app, "overlay", feed, "take-1"));
    // The second take taps before the first one's end arrives (commands run in any order).
    ASSERT_TRUE(mic_feed_tap(app, "overlay", feed, "take-2"));
    ASSERT_TRUE(mic_feed_tap(app, "overlay", feed, std::nullopt, "take-1"));
    await_taken_up(feed);
    speak(std::string(2'000, 'h'));
    EXPECT_EQ(flushed_audio(feed, *page, "take-2", "f-1"), std::string(2'000, 'h'));
    EXPECT_FALSE(capture->paused(CaptureSide::Microphone));

    // Its own end does end it.
    ASSERT_TRUE(mic_feed_tap(app, "overlay", feed, std::nullopt, "take-2"));
    EXPECT_TRUE(capture->wait_paused(CaptureSide::Microphone, true, PATIENCE));
    mic_feed_close(app, "overlay", feed);
}

TEST_F(MicFeedTest, AtTheEndEveryFeedStops) {
    auto [overlay, overlay_page] = open("tap-1");
    auto [main, main_page] = open(std::nullopt, "main");
    mic_feed_close_all(app);
    EXPECT_FALSE(mic_feed_flush(app, "overlay", overlay, "after"));
    EXPECT_FALSE(mic_feed_flush(app, "main", main, "after"));
    EXPECT_TRUE(app.states().try_get<MicFeedState>()->feeds.empty());
    // The pages' streams end with them.
    EXPECT_FALSE(overlay_page->next());
    EXPECT_FALSE(main_page->next());
}

TEST_F(MicFeedTest, AStreamThatFailsEndsTheFeedWithItsReason_AfterWhatItHadRead) {
    auto [feed, page] = open("tap-1");
    speak(std::string(1'000, 'x'));
    capture->fail_stream(CaptureSide::Microphone);
    const std::vector<Frame> frames = page->until("ended");
    EXPECT_THAT(frames.back().header["error"].get<std::string>(),
                HasSubstr("the device went away"));
    // The audio read before the failure went first, and nothing follows the end.
    EXPECT_EQ(audio_of(frames, "tap-1"), std::string(1'000, 'x'));
    EXPECT_FALSE(page->next());
    // The page learns from the flush's answer that nothing more will come.
    EXPECT_FALSE(mic_feed_flush(app, "overlay", feed, "late"));
    EXPECT_FALSE(mic_feed_tap(app, "overlay", feed, "again"));
    mic_feed_close(app, "overlay", feed);
}

TEST_F(MicFeedTest, APageThatStopsReadingEndsTheFeedInsteadOfHoldingItsAudioForEver) {
    auto [feed, page] = open("tap-1");
    page.reset();  // the page went away (reloaded, or its window closed)
    capture->feed(CaptureSide::Microphone, std::string(9'600, 'z'));
    // The next piece finds nobody at the other end: the feed ends, and says so to requests.
    const auto give_up = std::chrono::steady_clock::now() + PATIENCE;
    while (mic_feed_flush(app, "overlay", feed, "probe")) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the feed never noticed";
        std::this_thread::yield();
    }
    mic_feed_close(app, "overlay", feed);
}

TEST_F(MicFeedTest, AMicrophoneThatCannotOpenFailsTheOpenWithItsReason) {
    capture->set_side(CaptureSide::Microphone,
                      test::FakeSide{.open_error = "no default microphone"});
    const auto opened = mic_feed_open(app, "overlay");
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error().display(), HasSubstr("no default microphone"));
    // Its stream is taken back.
    EXPECT_FALSE(app.take_page_stream("overlay", "mic-feed-1").valid());

    capture->set_side(CaptureSide::Microphone, test::FakeSide{.hang_until_cancelled = true});
    const auto hung = mic_feed_open(app, "overlay", std::nullopt, std::chrono::milliseconds(50));
    ASSERT_FALSE(hung);
    EXPECT_THAT(hung.error().display(), HasSubstr("did not open within 50 ms"));
    EXPECT_EQ(capture->cancelled_opens(), 1);
}

TEST_F(MicFeedTest, FeedsBelongToTheirWindow_AnOpenClosesTheWindowsEarlierFeed) {
    auto [old_feed, old_page] = open();
    auto [main_feed, main_page] = open(std::nullopt, "main");
    // Another window can neither tap, flush nor close it.
    EXPECT_FALSE(mic_feed_tap(app, "main", old_feed, "t"));
    EXPECT_FALSE(mic_feed_flush(app, "main", old_feed, "f"));
    mic_feed_close(app, "main", old_feed);
    EXPECT_TRUE(mic_feed_flush(app, "overlay", old_feed, "still-there"));

    // A reloaded page opens again: its earlier feed goes, the other window's stays.
    auto [new_feed, new_page] = open();
    EXPECT_NE(new_feed, old_feed);
    EXPECT_FALSE(mic_feed_flush(app, "overlay", old_feed, "gone"));
    EXPECT_TRUE(mic_feed_flush(app, "overlay", new_feed, "new"));
    EXPECT_TRUE(mic_feed_flush(app, "main", main_feed, "main"));
    mic_feed_close(app, "overlay", new_feed);
    mic_feed_close(app, "main", main_feed);
}

}  // namespace
}  // namespace quillan
