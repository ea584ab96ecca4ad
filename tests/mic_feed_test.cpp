// The microphone feed over a fake sound system: what a tap hands the page (all of it, in order,
// none from before the tap), the stream paused while untapped, flushes that follow the audio read
// before them, a stream that fails, and feeds that belong to their window.
#include "commands/mic_feed.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/call_services.hpp"
#include "lib/base64.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_call_platform.hpp"

namespace quillan {
namespace {

using test::FakeAppHandle;
using test::FakeAudioCapture;
using ::testing::HasSubstr;

constexpr std::chrono::seconds PATIENCE{10};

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

    // Waits until `count` events named `event` were emitted.
    void await_events(std::string_view event, std::size_t count) {
        while (app.events_named(event).size() < count) {
            ASSERT_TRUE(app.wait_for_events(app.events().size() + 1, PATIENCE))
                << "no " << count << " " << event << " events";
        }
    }

    // Waits until the reader has taken up the latest tap request: audio fed from then on is the
    // new tap's.
    void await_tap_taken(const std::string& feed) {
        auto* state = app.states().try_get<MicFeedState>();
        const auto give_up = std::chrono::steady_clock::now() + PATIENCE;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                FeedRequests& requests = *state->feeds.at(feed).control.requests;
                std::lock_guard request_lock(requests.mutex);
                if (!requests.tap_changed)
                    return;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the tap was never taken up";
            std::this_thread::yield();
        }
    }

    // Feeds `bytes` to the microphone and waits until the reader has read them.
    void speak(std::string bytes) {
        capture->feed(CaptureSide::Microphone, std::move(bytes));
        ASSERT_TRUE(capture->wait_drained(CaptureSide::Microphone, PATIENCE));
    }

    // Flushes the feed and waits for its answer; the audio of the tap `tap` up to then.
    std::string flushed_audio(const std::string& feed, const std::string& tap,
                              const std::string& id) {
        EXPECT_TRUE(mic_feed_flush(app, "overlay", feed, id));
        const std::size_t before = app.events_named(MIC_FEED_FLUSHED_EVENT).size();
        await_events(MIC_FEED_FLUSHED_EVENT, before + 1);
        std::string audio;
        for (const auto& event : app.events()) {
            if (event.event == MIC_FEED_FLUSHED_EVENT && event.payload["id"] == id)
                break;
            if (event.event != MIC_FEED_PCM_EVENT || event.payload["tap"] != tap)
                continue;
            EXPECT_EQ(event.target, std::optional<std::string>("overlay"));
            EXPECT_EQ(event.payload["feed"], feed);
            EXPECT_EQ(event.payload["rate"], MIC_FEED_RATE);
            audio += decode_base64(event.payload["pcm"].get<std::string>()).value();
        }
        return audio;
    }

    std::shared_ptr<FakeAudioCapture> capture = std::make_shared<FakeAudioCapture>();
    FakeAppHandle app;
};

TEST_F(MicFeedTest, ATapGetsEveryByteReadSinceItsStartInOrder_AFlushFollowsThem) {
    const std::string feed = mic_feed_open(app, "overlay", "tap-1").value();
    // The server converts: the feed always reads 48 kHz mono 16-bit, whatever the device runs.
    EXPECT_EQ(capture->opened_format(CaptureSide::Microphone),
              (CaptureFormat{.encoding = SampleEncoding::S16, .rate = 48'000, .channels = 1}));

    // More than a piece's worth, in blocks of odd sizes, so that pieces are cut between them.
    std::string spoken;
    for (int block = 0; block < 12; ++block) {
        std::string bytes(960 * 2 + static_cast<std::size_t>(block) * 2, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((block * 31 + i) & 0xFF);
        spoken += bytes;
        speak(bytes);
    }
    const std::string handed = flushed_audio(feed, "tap-1", "f-1");
    EXPECT_EQ(handed.size(), spoken.size());
    EXPECT_TRUE(handed == spoken) << "the audio differs from what was spoken";

    // Pieces are numbered in the order read.
    std::vector<int> seqs;
    for (const auto& event : app.events_named(MIC_FEED_PCM_EVENT))
        seqs.push_back(event.payload["seq"].get<int>());
    for (std::size_t i = 0; i < seqs.size(); ++i)
        EXPECT_EQ(seqs[i], static_cast<int>(i));
    mic_feed_close(app, "overlay", feed);
}

TEST_F(MicFeedTest, AnUntappedFeedSendsNothing_ANewTapStartsWithWhatComesAfterIt) {
    const std::string feed = mic_feed_open(app, "overlay").value();
    // Untapped, the stream is paused at the server: an idle feed wakes nobody.
    ASSERT_TRUE(capture->wait_paused(CaptureSide::Microphone, true, PATIENCE));
    speak(std::string(4'800, 'a'));
    EXPECT_TRUE(mic_feed_flush(app, "overlay", feed, "idle"));
    await_events(MIC_FEED_FLUSHED_EVENT, 1);
    EXPECT_TRUE(app.events_named(MIC_FEED_PCM_EVENT).empty());

    ASSERT_TRUE(mic_feed_tap(app, "overlay", feed, "take-1"));
    await_tap_taken(feed);
    EXPECT_FALSE(capture->paused(CaptureSide::Microphone));
    speak(std::string(9'600, 'c'));
    EXPECT_EQ(flushed_audio(feed, "take-1", "f-1"), std::string(9'600, 'c'));

    // Ended, then a second take: nothing of the first, nothing from between the two.
    ASSERT_TRUE(mic_feed_tap(app, "overlay", feed, std::nullopt));
    await_tap_taken(feed);
    speak(std::string(4'000, 'e'));
    ASSERT_TRUE(mic_feed_tap(app, "overlay", feed, "take-2"));
    await_tap_taken(feed);
    EXPECT_FALSE(capture->paused(CaptureSide::Microphone));
    EXPECT_EQ(capture->pauses(CaptureSide::Microphone), 2) << "paused again between the takes";
    speak(std::string(3'000, 'g'));
    const std::string second = flushed_audio(feed, "take-2", "f-2");
    EXPECT_EQ(second, std::string(3'000, 'g'));
    mic_feed_close(app, "overlay", feed);
}

TEST_F(MicFeedTest, ALateEndOfAnEarlierTapLeavesTheNextTakesTapRunning) {
    const std::string feed = mic_feed_open(app, "overlay").value();
    ASSERT_TRUE(mic_feed_tap(app, "overlay", feed, "take-1"));
    await_tap_taken(feed);
    // The second take taps before the first one's end arrives (commands run in any order).
    ASSERT_TRUE(mic_feed_tap(app, "overlay", feed, "take-2"));
    await_tap_taken(feed);
    ASSERT_TRUE(mic_feed_tap(app, "overlay", feed, std::nullopt, "take-1"));
    speak(std::string(2'000, 'h'));
    EXPECT_EQ(flushed_audio(feed, "take-2", "f-1"), std::string(2'000, 'h'));
    EXPECT_FALSE(capture->paused(CaptureSide::Microphone));

    // Its own end does end it.
    ASSERT_TRUE(mic_feed_tap(app, "overlay", feed, std::nullopt, "take-2"));
    EXPECT_TRUE(capture->wait_paused(CaptureSide::Microphone, true, PATIENCE));
    mic_feed_close(app, "overlay", feed);
}

TEST_F(MicFeedTest, AtTheEndEveryFeedStops) {
    const std::string overlay = mic_feed_open(app, "overlay", "tap-1").value();
    const std::string main = mic_feed_open(app, "main").value();
    mic_feed_close_all(app);
    EXPECT_FALSE(mic_feed_flush(app, "overlay", overlay, "after"));
    EXPECT_FALSE(mic_feed_flush(app, "main", main, "after"));
    EXPECT_TRUE(app.states().try_get<MicFeedState>()->feeds.empty());
}

TEST_F(MicFeedTest, AStreamThatFailsEndsTheFeedWithItsReason_AfterWhatItHadRead) {
    const std::string feed = mic_feed_open(app, "overlay", "tap-1").value();
    speak(std::string(1'000, 'x'));
    capture->fail_stream(CaptureSide::Microphone);
    await_events(MIC_FEED_ENDED_EVENT, 1);
    const auto ended = app.events_named(MIC_FEED_ENDED_EVENT).front();
    EXPECT_EQ(ended.payload["feed"], feed);
    EXPECT_THAT(ended.payload["error"].get<std::string>(), HasSubstr("the device went away"));
    // The audio read before the failure went first.
    const auto events = app.events();
    ASSERT_GE(events.size(), 2U);
    EXPECT_EQ(events[events.size() - 2].event, MIC_FEED_PCM_EVENT);
    // The page learns from the flush's answer that nothing more will come.
    EXPECT_FALSE(mic_feed_flush(app, "overlay", feed, "late"));
    EXPECT_FALSE(mic_feed_tap(app, "overlay", feed, "again"));
    mic_feed_close(app, "overlay", feed);
}

TEST_F(MicFeedTest, AMicrophoneThatCannotOpenFailsTheOpenWithItsReason) {
    capture->set_side(CaptureSide::Microphone,
                      test::FakeSide{.open_error = "no default microphone"});
    const auto opened = mic_feed_open(app, "overlay");
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error().display(), HasSubstr("no default microphone"));

    capture->set_side(CaptureSide::Microphone, test::FakeSide{.hang_until_cancelled = true});
    const auto hung = mic_feed_open(app, "overlay", std::nullopt, std::chrono::milliseconds(50));
    ASSERT_FALSE(hung);
    EXPECT_THAT(hung.error().display(), HasSubstr("did not open within 50 ms"));
    EXPECT_EQ(capture->cancelled_opens(), 1);
}

TEST_F(MicFeedTest, FeedsBelongToTheirWindow_AnOpenClosesTheWindowsEarlierFeed) {
    const std::string old_feed = mic_feed_open(app, "overlay").value();
    const std::string main_feed = mic_feed_open(app, "main").value();
    // Another window can neither tap, flush nor close it.
    EXPECT_FALSE(mic_feed_tap(app, "main", old_feed, "t"));
    EXPECT_FALSE(mic_feed_flush(app, "main", old_feed, "f"));
    mic_feed_close(app, "main", old_feed);
    EXPECT_TRUE(mic_feed_flush(app, "overlay", old_feed, "still-there"));

    // A reloaded page opens again: its earlier feed goes, the other window's stays.
    const std::string new_feed = mic_feed_open(app, "overlay").value();
    EXPECT_NE(new_feed, old_feed);
    EXPECT_FALSE(mic_feed_flush(app, "overlay", old_feed, "gone"));
    EXPECT_TRUE(mic_feed_flush(app, "overlay", new_feed, "new"));
    EXPECT_TRUE(mic_feed_flush(app, "main", main_feed, "main"));
    mic_feed_close(app, "overlay", new_feed);
    mic_feed_close(app, "main", main_feed);
}

}  // namespace
}  // namespace quillan
