// Stand-ins for the sound system of the call features: a microphone-holder listing the test
// sets, and a capture whose two sides open (or refuse, or hang until given up) and deliver the
// blocks of audio the test feeds them. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/platform/audio_capture.hpp"
#include "base/platform/mic_users.hpp"

namespace quillan::test {

class FakeMicUsers : public MicUsers {
  public:
    [[nodiscard]] std::optional<HolderScan> scan() override {
        std::lock_guard lock(mutex_);
        ++scans_;
        scanned_.notify_all();
        return scan_;
    }
    // Waits until `count` scans were made; false when `timeout` ran out first.
    [[nodiscard]] bool wait_for_scans(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return scanned_.wait_for(lock, timeout, [&] { return scans_ >= count; });
    }
    // What every later scan answers; none: the sound system cannot be asked.
    void set(std::optional<HolderScan> scan) {
        std::lock_guard lock(mutex_);
        scan_ = std::move(scan);
    }
    void set_holders(std::vector<std::string> holders) {
        set(HolderScan{.holders = std::move(holders), .scanned = 0});
    }
    [[nodiscard]] int scans() const {
        std::lock_guard lock(mutex_);
        return scans_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable scanned_;
    std::optional<HolderScan> scan_ = HolderScan{};
    int scans_ = 0;
};

// How one side behaves when it is opened.
struct FakeSide {
    CaptureFormat device;                   // the device's own format
    std::optional<std::string> open_error;  // refuse with this text
    bool hang_until_cancelled = false;      // never open; give up when cancelled
    bool vanish = false;                    // the thread ends without a word (a panic)
};

class FakeAudioCapture : public AudioCapture {
  public:
    class Stream : public CaptureStream {
      public:
        Stream(FakeAudioCapture& owner, CaptureSide side, CaptureFormat format)
            : owner_(owner), side_(side), format_(format) {}
        [[nodiscard]] CaptureFormat format() const override { return format_; }
        [[nodiscard]] Status read(std::string& out, std::chrono::milliseconds timeout) override {
            return owner_.read(side_, out, timeout);
        }
        [[nodiscard]] Status set_paused(bool paused, const std::atomic<bool>&) override {
            owner_.set_paused(side_, paused);
            return {};
        }

      private:
        FakeAudioCapture& owner_;
        CaptureSide side_;
        CaptureFormat format_;
    };

    void set_side(CaptureSide side, FakeSide behaviour) {
        std::lock_guard lock(mutex_);
        sides_[side] = std::move(behaviour);
    }
    void set_system_audio_supported(bool supported) {
        std::lock_guard lock(mutex_);
        system_supported_ = supported;
    }
    // Queues a block of bytes for the side's stream; `fail` makes the stream fail after the
    // blocks queued before it. A paused stream captures nothing: what is fed meanwhile is gone.
    void feed(CaptureSide side, std::string bytes) {
        {
            std::lock_guard lock(mutex_);
            if (paused_[side])
                return;
            blocks_[side].push_back(std::move(bytes));
        }
        changed_.notify_all();
    }
    void fail_stream(CaptureSide side) {
        {
            std::lock_guard lock(mutex_);
            blocks_[side].push_back(std::nullopt);
        }
        changed_.notify_all();
    }
    // Waits until every block fed to `side` has been read.
    [[nodiscard]] bool wait_drained(CaptureSide side, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return blocks_[side].empty(); });
    }

    // The format each side was opened in, once it was.
    [[nodiscard]] std::optional<CaptureFormat> opened_format(CaptureSide side) const {
        std::lock_guard lock(mutex_);
        const auto found = opened_.find(side);
        return found == opened_.end() ? std::nullopt : std::optional(found->second);
    }
    // Whether the side's stream is paused now, and how often it was paused.
    [[nodiscard]] bool paused(CaptureSide side) const {
        std::lock_guard lock(mutex_);
        const auto found = paused_.find(side);
        return found != paused_.end() && found->second;
    }
    // Waits until the side's stream is paused (or resumed, with `paused` false).
    [[nodiscard]] bool wait_paused(CaptureSide side, bool paused,
                                   std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return paused_[side] == paused; });
    }
    [[nodiscard]] int pauses(CaptureSide side) const {
        std::lock_guard lock(mutex_);
        const auto found = pause_count_.find(side);
        return found == pause_count_.end() ? 0 : found->second;
    }
    void set_paused(CaptureSide side, bool paused) {
        {
            std::lock_guard lock(mutex_);
            if (paused && !paused_[side])
                ++pause_count_[side];
            paused_[side] = paused;
        }
        changed_.notify_all();
    }

    // Lets every hanging open fail now, cancelled or not.
    void release_hangs() { released_.store(true); }
    // How many opens gave up because they were cancelled.
    [[nodiscard]] int cancelled_opens() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    [[nodiscard]] Result<std::unique_ptr<CaptureStream>> open(
        CaptureSide side, const FormatChoice& choose, const std::atomic<bool>& cancel,
        std::string_view /*purpose*/) override {
        FakeSide behaviour;
        {
            std::lock_guard lock(mutex_);
            behaviour = sides_[side];
        }
        if (behaviour.vanish)
            throw std::runtime_error("the capture thread ends without a word");
        if (behaviour.hang_until_cancelled) {
            while (!cancel.load() && !released_.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard lock(mutex_);
            if (cancel.load())
                ++cancelled_;
            return fail(AppError::other("given up"));
        }
        if (behaviour.open_error)
            return fail(AppError::other(*behaviour.open_error));
        const CaptureFormat format = choose(behaviour.device);
        {
            std::lock_guard lock(mutex_);
            opened_[side] = format;
        }
        return std::make_unique<Stream>(*this, side, format);
    }

    [[nodiscard]] bool system_audio_supported() override {
        std::lock_guard lock(mutex_);
        return system_supported_;
    }

  private:
    Status read(CaptureSide side, std::string& out, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        auto& queue = blocks_[side];
        if (!changed_.wait_for(lock, timeout, [&] { return !queue.empty(); }))
            return {};
        std::optional<std::string> block = std::move(queue.front());
        queue.pop_front();
        changed_.notify_all();
        if (!block)
            return fail(AppError::other("the device went away"));
        out.append(*block);
        return {};
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<CaptureSide, FakeSide> sides_;
    std::map<CaptureSide, std::deque<std::optional<std::string>>> blocks_;
    std::map<CaptureSide, CaptureFormat> opened_;
    std::map<CaptureSide, bool> paused_;
    std::map<CaptureSide, int> pause_count_;
    bool system_supported_ = true;
    int cancelled_ = 0;
    std::atomic<bool> released_{false};
};

// A sleeper that really waits, but only a little: a writer thread under test ticks quickly
// without spinning.
class ShortSleeper final : public Sleeper {
  public:
    void sleep_for(std::chrono::milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

}  // namespace quillan::test
