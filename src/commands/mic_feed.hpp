// The microphone feed: the default microphone read by the back end and handed to a page as
// PCM, for the page's own recorder. The sound server keeps what a busy reader has not read yet,
// so a loaded machine delays the feed but loses none of it; the web view's own capture path
// (its real-time audio thread) drops and pads audio when it falls behind.
//
// A page opens a feed and keeps it open (a microphone that is already running starts a take at
// once); the feed sends audio only while it is tapped. A tap names itself, and from its start
// the audio goes to the page as "mic-feed-pcm" events ({feed, tap, seq, rate, pcm}: mono signed
// 16-bit little-endian samples, base64); what was read before it is dropped. The page asks for
// flushes ("mic-feed-flushed" {feed, id} follows the last piece read before the request), ends
// the tap, and closes the feed when it no longer needs the microphone. A feed whose stream fails
// says so with "mic-feed-ended" {feed, error} and stops. One reader thread per feed; a page that
// opens a feed closes the earlier ones of its window (a reloaded page never closed them).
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

#include "error/app_error.hpp"
#include "lib/app_handle.hpp"
#include "platform/audio_capture.hpp"

namespace quillan {

inline constexpr std::string_view MIC_FEED_PCM_EVENT = "mic-feed-pcm";
inline constexpr std::string_view MIC_FEED_FLUSHED_EVENT = "mic-feed-flushed";
inline constexpr std::string_view MIC_FEED_ENDED_EVENT = "mic-feed-ended";

// Opus's own rate: the page's encoder resamples nothing. The sound server converts.
inline constexpr std::uint32_t MIC_FEED_RATE = 48'000;
// A piece goes to the page once this much audio has come in (or at a flush).
inline constexpr std::chrono::milliseconds MIC_FEED_PIECE{100};
// How long opening the microphone may take before the open fails.
inline constexpr std::chrono::milliseconds MIC_FEED_OPEN_TIMEOUT{5'000};

// What the page asked of a feed's reader, which takes it up after its next read.
struct FeedRequests {
    std::mutex mutex;                 // guards the rest
    std::condition_variable changed;  // a request came, or the stop
    std::optional<std::string> tap;   // the running tap's name; none: not tapped
    bool tap_changed = false;
    std::deque<std::string> flushes;  // ids, answered after the next drain
};

// What a feed's reader shares with the commands.
struct FeedControl {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<FeedRequests> requests = std::make_shared<FeedRequests>();
    // Set by the reader when it ends on its own (its stream failed, its window is gone).
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// One running feed: its window and its reader thread.
struct MicFeed {
    std::string window_label;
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

// Opens the default microphone for the window `window_label` and starts its reader, tapped as
// `tap` when given; answers the feed's id. Earlier feeds of that window are closed first. Errors:
// `Internal` when no sound system is registered or the microphone cannot be opened (the capture's
// own text).
[[nodiscard]] Result<std::string> mic_feed_open(
    AppHandle& app, std::string_view window_label, std::optional<std::string> tap = std::nullopt,
    std::chrono::milliseconds open_timeout = MIC_FEED_OPEN_TIMEOUT);

// Starts the tap `tap` (audio from now on goes to the page, marked with it), or with none ends
// the running tap when it is `ends` (any running tap when `ends` is none): an end that comes
// late, after the next take's tap, leaves that tap alone. False when the window has no such
// feed, or it has ended.
[[nodiscard]] bool mic_feed_tap(AppHandle& app, std::string_view window_label,
                                std::string_view feed_id, std::optional<std::string> tap,
                                std::optional<std::string> ends = std::nullopt);

// Stops and joins every feed: the program is ending (its main loop first, while posting to it
// still works).
void mic_feed_close_all(AppHandle& app);

// Asks the feed's reader to hand over everything read so far, then to emit "mic-feed-flushed"
// with `flush_id`. False when there is no such feed (it was closed, or its stream ended).
// Only the window that opened a feed can flush or close it.
[[nodiscard]] bool mic_feed_flush(AppHandle& app, std::string_view window_label,
                                  std::string_view feed_id, std::string flush_id);

// Stops the feed's reader and waits for it; nothing when the window has no such feed.
void mic_feed_close(AppHandle& app, std::string_view window_label, std::string_view feed_id);

// mic_feed_supported, mic_feed_open {tap?}, mic_feed_tap {feed, tap?, ends?}, mic_feed_flush {feed,
// id}, mic_feed_close {feed}: tasks; the events go to the calling window.
class CommandTable;
void add_mic_feed_commands(CommandTable& table);

}  // namespace quillan
