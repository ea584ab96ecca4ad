// A stand-in for the desktop text insertion runs on: a scripted foreground window, the windows
// that exist, a clipboard and a primary selection that can refuse reads or writes, paste keys
// and typing that can fail, a target (a terminal) that reads the pasted text some time after its
// keys, and one record of every call in order, stamped with the time of a hand-moved clock.
// Thread-safe: the commands run on runtime workers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/platform/desktop.hpp"
#include "commands/takes/insert.hpp"
#include "support/fake_clock.hpp"

namespace quillan::test {

// One call the program made: "foreground_window", "window_exists", "raise_window",
// "send_paste_keystroke", "type_text", "read_text" or "write_text" (the clipboard),
// "read_primary" or "write_primary" (the primary selection); `detail` is the window id, the
// keys ("Ctrl+V", "Ctrl+Shift+V", "Shift+Insert") or the written or typed text; `at` the clock's
// elapsed time. The read counts are asked for unrecorded.
struct DesktopCall {
    std::string name;
    std::string detail;
    std::chrono::milliseconds at{0};

    bool operator==(const DesktopCall&) const = default;
};

class FakeDesktop final : public DesktopWindows, public ClipboardText {
  public:
    // The process of every window the fake puts in front: never the test's own.
    static constexpr std::int64_t OTHER_PID = 4242;

    explicit FakeDesktop(FakeClock& clock) : clock_(clock) {}

    // --- script ---------------------------------------------------------------------------

    // The window in front; none for no window at all.
    void set_foreground(std::optional<ForegroundWindow> window) {
        std::lock_guard lock(mutex_);
        foreground_ = std::move(window);
    }
    // An existing window of another program, in front.
    void put_in_front(WindowId window, WindowRole role = WindowRole::Normal,
                      std::string window_class = "gedit") {
        std::lock_guard lock(mutex_);
        windows_[window] = Life{};
        foreground_ = ForegroundWindow{window, OTHER_PID, std::move(window_class), role};
    }
    void add_window(WindowId window) {
        std::lock_guard lock(mutex_);
        windows_[window] = Life{};
    }
    void close_window(WindowId window) {
        std::lock_guard lock(mutex_);
        windows_.erase(window);
    }
    // The window is gone from `at` on the clock.
    void close_window_at(WindowId window, std::chrono::milliseconds at) {
        std::lock_guard lock(mutex_);
        windows_[window].closes_at = at;
    }
    // The window answers `checks` existence queries with true, then is gone.
    void close_window_after_checks(WindowId window, std::size_t checks) {
        std::lock_guard lock(mutex_);
        windows_[window].checks_left = checks;
    }
    // How long after a raise the raised window comes to the front; none: it never does. At
    // once by default.
    void set_focus_delay(std::optional<std::chrono::milliseconds> delay) {
        std::lock_guard lock(mutex_);
        focus_delay_ = delay;
    }

    // What the clipboard holds: text, or (none) nothing that is text (empty or an image).
    void set_clipboard(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        clipboard_ = std::move(text);
    }
    // Reads fail with `Other` of this text.
    void refuse_reads(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        read_failure_ = std::move(error);
    }
    // Writes number `from` onwards (counted from 0) fail with `Other` of this text.
    void refuse_writes(std::optional<std::string> error, std::size_t from = 0) {
        std::lock_guard lock(mutex_);
        write_failure_ = std::move(error);
        refuse_writes_from_ = from;
    }
    // Ctrl+V fails with `Other` of this text.
    void fail_keystroke(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        keystroke_failure_ = std::move(error);
    }
    // Typing fails with `Other` of this text.
    void fail_typing(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        typing_failure_ = std::move(error);
    }
    // What the primary selection holds, as `set_clipboard`.
    void set_primary(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        primary_ = std::move(text);
    }
    // Writes to the primary selection fail with `Other` of this text.
    void refuse_primary_writes(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        primary_write_failure_ = std::move(error);
    }
    // The target reads `selection` this long after each paste keystroke (by default the
    // clipboard, at once); none: it never does.
    void read_pastes_from(Selection selection, std::optional<std::chrono::milliseconds> delay) {
        std::lock_guard lock(mutex_);
        paste_reader_ = delay ? std::optional(std::pair{selection, *delay}) : std::nullopt;
    }
    // A key (the stopping shortcut's) is held until the clock reaches `until`; none: for ever.
    void hold_keys_until(std::optional<std::chrono::milliseconds> until) {
        std::lock_guard lock(mutex_);
        keys_held_until_ = until.value_or(std::chrono::milliseconds::max());
    }
    // Another program (a clipboard manager) reads every text written to the clipboard at once.
    void copy_every_clipboard_write() {
        std::lock_guard lock(mutex_);
        copy_every_write_ = true;
    }

    // --- what happened --------------------------------------------------------------------

    [[nodiscard]] std::optional<std::string> clipboard() const {
        std::lock_guard lock(mutex_);
        return clipboard_;
    }
    [[nodiscard]] std::optional<std::string> primary() const {
        std::lock_guard lock(mutex_);
        return primary_;
    }
    [[nodiscard]] std::vector<DesktopCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls named `name`, in order.
    [[nodiscard]] std::vector<DesktopCall> calls_named(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<DesktopCall> named;
        for (const DesktopCall& call : calls_) {
            if (call.name == name)
                named.push_back(call);
        }
        return named;
    }
    // The call names in order, without the foreground polls (which depend on the focus wait).
    [[nodiscard]] std::vector<std::string> call_names_without_polls() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const DesktopCall& call : calls_) {
            if (call.name != "foreground_window")
                names.push_back(call.name);
        }
        return names;
    }
    void clear_calls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    // --- DesktopWindows -------------------------------------------------------------------

    std::optional<ForegroundWindow> foreground_window() override {
        std::lock_guard lock(mutex_);
        record("foreground_window", "");
        if (raised_ && focus_delay_ && clock_.elapsed() >= raised_->second + *focus_delay_ &&
            exists(raised_->first)) {
            foreground_ = ForegroundWindow{raised_->first, OTHER_PID, "gedit", WindowRole::Normal};
            raised_.reset();
        }
        return foreground_;
    }
    bool window_exists(WindowId window) override {
        std::lock_guard lock(mutex_);
        record("window_exists", std::to_string(window));
        const bool alive = exists(window);
        if (alive) {
            auto& life = windows_[window];
            if (life.checks_left) {
                if (*life.checks_left == 0) {
                    windows_.erase(window);
                    return false;
                }
                --*life.checks_left;
            }
        }
        return alive;
    }
    // Not recorded as a call: it is polled, as the foreground window is.
    bool keys_held() override {
        std::lock_guard lock(mutex_);
        return clock_.elapsed() < keys_held_until_;
    }
    void raise_window(WindowId window) override {
        std::lock_guard lock(mutex_);
        record("raise_window", std::to_string(window));
        raised_ = std::pair{window, clock_.elapsed()};
    }
    Status send_paste_keystroke(PasteKeys keys) override {
        std::lock_guard lock(mutex_);
        record("send_paste_keystroke", std::string(paste_keys_name(keys)));
        if (keystroke_failure_)
            // The desktop layer reports its failures as internal errors.
            return fail(AppError::internal(*keystroke_failure_));
        if (paste_reader_)
            pending_reads_.emplace_back(paste_reader_->first,
                                        clock_.elapsed() + paste_reader_->second);
        return {};
    }
    Status type_text(std::string_view text) override {
        std::lock_guard lock(mutex_);
        record("type_text", std::string(text));
        if (typing_failure_)
            return fail(AppError::internal(*typing_failure_));
        return {};
    }

    // --- ClipboardText --------------------------------------------------------------------

    Result<std::optional<std::string>> read_selection(Selection selection) override {
        std::lock_guard lock(mutex_);
        if (selection == Selection::Primary) {
            record("read_primary", "");
            return primary_;
        }
        record("read_text", "");
        if (read_failure_)
            return fail(AppError::internal(*read_failure_));
        return clipboard_;
    }
    Status write_selection(Selection selection, std::string_view text) override {
        std::lock_guard lock(mutex_);
        if (selection == Selection::Primary) {
            record("write_primary", std::string(text));
            if (primary_write_failure_)
                return fail(AppError::internal(*primary_write_failure_));
            primary_ = std::string(text);
            return {};
        }
        record("write_text", std::string(text));
        const std::size_t index = writes_++;
        if (write_failure_ && index >= refuse_writes_from_)
            return fail(AppError::internal(*write_failure_));
        clipboard_ = std::string(text);
        if (copy_every_write_)
            ++reads_[0];
        return {};
    }
    std::uint64_t times_read(Selection selection) override {
        std::lock_guard lock(mutex_);
        std::erase_if(pending_reads_, [&](const auto& read) {
            if (read.second > clock_.elapsed())
                return false;
            ++reads_[read.first == Selection::Primary ? 1 : 0];
            return true;
        });
        return reads_[selection == Selection::Primary ? 1 : 0];
    }

  private:
    struct Life {
        std::optional<std::chrono::milliseconds> closes_at;
        std::optional<std::size_t> checks_left;
    };

    // Called with `mutex_` held.
    void record(std::string name, std::string detail) {
        calls_.push_back({std::move(name), std::move(detail), clock_.elapsed()});
    }
    bool exists(WindowId window) const {
        const auto found = windows_.find(window);
        if (found == windows_.end())
            return false;
        return !found->second.closes_at || clock_.elapsed() < *found->second.closes_at;
    }

    FakeClock& clock_;
    mutable std::mutex mutex_;
    std::optional<ForegroundWindow> foreground_;
    std::map<WindowId, Life> windows_;
    std::optional<std::pair<WindowId, std::chrono::milliseconds>> raised_;
    std::optional<std::chrono::milliseconds> focus_delay_{std::chrono::milliseconds(0)};
    std::optional<std::string> clipboard_;
    std::optional<std::string> read_failure_;
    std::optional<std::string> write_failure_;
    std::size_t refuse_writes_from_ = 0;
    std::size_t writes_ = 0;
    std::optional<std::string> keystroke_failure_;
    std::optional<std::string> typing_failure_;
    std::optional<std::string> primary_;
    std::optional<std::string> primary_write_failure_;
    std::optional<std::pair<Selection, std::chrono::milliseconds>> paste_reader_{
        std::pair{Selection::Clipboard, std::chrono::milliseconds(0)}};
    std::vector<std::pair<Selection, std::chrono::milliseconds>> pending_reads_;
    bool copy_every_write_ = false;
    std::chrono::milliseconds keys_held_until_{0};  // none held before it
    std::array<std::uint64_t, 2> reads_{};
    std::vector<DesktopCall> calls_;
};

// Services over `desktop` that read `clock` and wait on `sleeper` (which moves that clock)
// instead of passing real time.
[[nodiscard]] inline InsertionServices fake_services(const std::shared_ptr<FakeDesktop>& desktop,
                                                     const FakeClock& clock, FakeSleeper& sleeper) {
    InsertionServices services;
    services.windows = desktop;
    services.clipboard = desktop;
    services.clock = &clock;
    services.sleeper = &sleeper;
    return services;
}

}  // namespace quillan::test
