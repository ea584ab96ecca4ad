// A stand-in for the desktop text insertion runs on: a scripted foreground window, the windows
// that exist, a clipboard that can refuse reads or writes, a Ctrl+V that can fail, and one record
// of every call in order, stamped with the time of a hand-moved clock. Thread-safe: the commands
// run on runtime workers.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/insert.hpp"
#include "platform/desktop.hpp"
#include "support/fake_clock.hpp"

namespace quillan::test {

// One call the program made: "foreground_window", "window_exists", "raise_window",
// "send_paste_keystroke", "read_text" or "write_text"; `detail` is the window id or the
// written text; `at` the clock's elapsed time.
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
    void put_in_front(WindowId window, WindowRole role = WindowRole::Normal) {
        std::lock_guard lock(mutex_);
        windows_[window] = Life{};
        foreground_ = ForegroundWindow{window, OTHER_PID, "gedit", role};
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

    // --- what happened --------------------------------------------------------------------

    [[nodiscard]] std::optional<std::string> clipboard() const {
        std::lock_guard lock(mutex_);
        return clipboard_;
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
    void raise_window(WindowId window) override {
        std::lock_guard lock(mutex_);
        record("raise_window", std::to_string(window));
        raised_ = std::pair{window, clock_.elapsed()};
    }
    Status send_paste_keystroke() override {
        std::lock_guard lock(mutex_);
        record("send_paste_keystroke", "");
        if (keystroke_failure_)
            // The desktop layer reports its failures as internal errors.
            return fail(AppError::internal(*keystroke_failure_));
        return {};
    }

    // --- ClipboardText --------------------------------------------------------------------

    Result<std::optional<std::string>> read_text() override {
        std::lock_guard lock(mutex_);
        record("read_text", "");
        if (read_failure_)
            return fail(AppError::internal(*read_failure_));
        return clipboard_;
    }
    Status write_text(std::string_view text) override {
        std::lock_guard lock(mutex_);
        record("write_text", std::string(text));
        const std::size_t index = writes_++;
        if (write_failure_ && index >= refuse_writes_from_)
            return fail(AppError::internal(*write_failure_));
        clipboard_ = std::string(text);
        return {};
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
