// The microphone feed: the default microphone read by the back end and handed to a page as
// PCM, for everything the page does with the microphone (the take's recorder, its level bars,
// its speech verdict, the recording watch). The sound server keeps what a busy reader has not
// read yet, so a loaded machine delays the feed but loses none of it; the web view's own
// capture path (its real-time audio thread) drops and pads audio when it falls behind.
//
// A page opens a feed and keeps it open (a microphone that is already running starts a take at
// once); the feed sends audio only while it is tapped. The feed's audio reaches the page as
// bytes, not as script: the page fetches the stream the open answers with
// ("quillan://localhost/streams/{stream}") and reads frames from it, each
//
//   u32 header length H, u32 body length B (both little-endian), H bytes of JSON header, B bytes
//
// with one of three headers: {"event":"pcm","tap","seq","rate"} (the body: mono signed 16-bit
// little-endian samples, read since the piece before; `seq` counts a tap's pieces from 0),
// {"event":"flushed","id"} (every piece read before the flush was asked for went before it) and
// {"event":"ended","error"} (the stream failed; nothing follows, and the stream closes).
//
// A tap names itself, and from its start the audio goes to the page marked with that name; what
// was read before it is dropped. The page's requests (taps, ends of taps, flushes) are taken up
// in the order they came, so a flush sent before an end gets the tap's audio up to the end, and
// the audio of a tap that ends goes to the page before the next tap begins. One reader thread
// per feed; a page that opens a feed closes the earlier ones of its window (a reloaded page
// never closed them).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"
#include "base/platform/audio_capture.hpp"

namespace quillan {

// Opus's own rate: the page's encoder resamples nothing. The sound server converts.
inline constexpr std::uint32_t MIC_FEED_RATE = 48'000;
// A piece goes to the page once this much audio has come in (or at a flush).
inline constexpr std::chrono::milliseconds MIC_FEED_PIECE{100};
// How long opening the microphone may take before the open fails.
inline constexpr std::chrono::milliseconds MIC_FEED_OPEN_TIMEOUT{5'000};
// Frames the page has not read yet are held up to this much; past it the page has stopped
// reading (about five minutes of audio), and the feed ends.
inline constexpr std::size_t MIC_FEED_MAX_UNREAD_BYTES = 32U << 20U;

// One request of the page, as it came.
struct FeedRequest {
    enum class Kind : std::uint8_t { Tap, Flush };
    Kind kind = Kind::Tap;
    // Tap: the new tap's name; none ends the running tap (only when it is `ends`, if given).
    std::optional<std::string> tap;
    std::optional<std::string> ends;
    std::string flush_id;  // Flush
};

// What the page asked of a feed's reader, which takes it up after its next read.
struct FeedRequests {
    std::mutex mutex;                 // guards the rest
    std::condition_variable changed;  // a request came, one was taken up, or the stop
    std::deque<FeedRequest> queue;    // in the order they came
    std::uint64_t asked = 0;          // requests queued so far
    std::uint64_t taken_up = 0;       // of those, the ones the reader has acted on
};

// What a feed's reader shares with the commands.
struct FeedControl {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<FeedRequests> requests = std::make_shared<FeedRequests>();
    // Set by the reader when it ends on its own (its stream failed, the page stopped reading).
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// One running feed: its window, its stream's name and its reader thread.
struct MicFeed {
    std::string window_label;
    std::string stream_name;
    FeedControl control;
    std::thread reader;
};

// Registered at start-up, empty. Its end stops and joins every reader.
class MicFeedState {
  public:
    MicFeedState() = default;
    ~MicFeedState();
    MicFeedState(const MicFeedState&) = delete;
    MicFeedState& operator=(const MicFeedState&) = delete;

    std::mutex mutex;
    std::map<std::string, MicFeed> feeds;  // by feed id
    std::uint64_t next_id = 1;
};

void register_mic_feed_state(AppHandle& app);

// A feed as opened: its id and the name of the stream its page reads.
struct OpenedFeed {
    std::string id;
    std::string stream;
};

// Opens the default microphone for the window `window_label`, offers the window the feed's
// stream and starts its reader, tapped as `tap` when given. Earlier feeds of that window are
// closed first. Errors: `Internal` when no sound system is registered, the microphone cannot be
// opened (the capture's own text) or the stream cannot be offered.
[[nodiscard]] Result<OpenedFeed> mic_feed_open(
    AppHandle& app, std::string_view window_label, std::optional<std::string> tap = std::nullopt,
    std::chrono::milliseconds open_timeout = MIC_FEED_OPEN_TIMEOUT);

// Starts the tap `tap` (audio from then on goes to the page, marked with it), or with none ends
// the running tap when it is `ends` (any running tap when `ends` is none): an end that comes
// late, after the next take's tap, leaves that tap alone. False when the window has no such
// feed, or it has ended.
[[nodiscard]] bool mic_feed_tap(AppHandle& app, std::string_view window_label,
                                std::string_view feed_id, std::optional<std::string> tap,
                                std::optional<std::string> ends = std::nullopt);

// Asks the feed's reader to hand over everything read so far, then to send a "flushed" frame
// with `flush_id`. False when there is no such feed (it was closed, or its stream ended).
// Only the window that opened a feed can tap, flush or close it.
[[nodiscard]] bool mic_feed_flush(AppHandle& app, std::string_view window_label,
                                  std::string_view feed_id, std::string flush_id);

// Stops the feed's reader and waits for it; nothing when the window has no such feed.
void mic_feed_close(AppHandle& app, std::string_view window_label, std::string_view feed_id);

// Stops and joins every feed: the program is ending (its main loop first, while posting to it
// still works).
void mic_feed_close_all(AppHandle& app);

// mic_feed_supported, mic_feed_open {tap?} → {feed, rate, stream}, mic_feed_tap {feed, tap?,
// ends?}, mic_feed_flush {feed, id}, mic_feed_close {feed}: tasks.
class CommandTable;
void add_mic_feed_commands(CommandTable& table);

}  // namespace quillan
