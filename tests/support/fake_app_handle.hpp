// A stand-in for the application shell: windows that are only flags, events that are only
// recorded, a main thread that is the test's own (work runs at once, or waits in a queue until
// the test runs it), and real managed states and a real async runtime. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"

namespace quillan::test {

// One event as emitted: `target` is the label of `emit_to`, none for `emit` (every window).
struct EmittedEvent {
    std::optional<std::string> target;
    std::string event;
    Json payload;
};

// The state of one fake window.
struct FakeWindow {
    bool visible = true;
    bool focused = false;
    bool minimized = false;
    WindowOptions options;  // as created; only the label for a window added by the test
    // When set, every operation and query on this window fails with a `Window` error of this
    // text (the window is still listed by `window_exists`).
    std::optional<std::string> failure;
};

// One window operation as the program asked for it: "create", "show", "hide", "unminimize",
// "focus" and the label.
struct WindowCall {
    std::string operation;
    std::string label;

    bool operator==(const WindowCall&) const = default;
};

enum class MainThreadMode {
    Inline,  // `run_on_main` runs the work before it returns, on the calling thread
    Queued,  // the work waits until the test calls `run_main_queue`
};

class FakeAppHandle : public AppHandle {
  public:
    explicit FakeAppHandle(std::size_t worker_threads = 2,
                           MainThreadMode mode = MainThreadMode::Inline);
    // Stops the runtime first (running tasks end, queued ones are dropped), so that no task
    // outlives the windows and records it may touch.
    ~FakeAppHandle() override;

    // Windows.
    void add_window(std::string label, bool visible = true, bool focused = false);
    void remove_window(std::string_view label);
    void set_window_visible(std::string_view label, bool visible);
    void set_window_focused(std::string_view label, bool focused);
    void set_window_minimized(std::string_view label, bool minimized);
    // Makes every operation on the window fail with `Window` `text`; none heals it.
    void set_window_failure(std::string_view label, std::optional<std::string> text);
    // The window's state, or none when there is no such window.
    [[nodiscard]] std::optional<FakeWindow> window(std::string_view label) const;
    [[nodiscard]] std::vector<WindowCall> window_calls() const;

    // Events. When `emit_failure` is set, `emit` and `emit_to` fail with `Window` of that text
    // and record nothing.
    void set_emit_failure(std::optional<std::string> text);
    [[nodiscard]] std::vector<EmittedEvent> events() const;
    // The events named `event`, in order.
    [[nodiscard]] std::vector<EmittedEvent> events_named(std::string_view event) const;
    // Waits until at least `count` events have been emitted; false when `timeout` ran out.
    [[nodiscard]] bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_events();

    // The main thread.
    void set_main_thread_mode(MainThreadMode mode);
    // Runs queued main-thread work in order, including work queued meanwhile, until the queue
    // is empty; returns how many ran.
    std::size_t run_main_queue();
    [[nodiscard]] std::size_t queued_main_work() const;
    // Waits until at least `count` are queued; false when `timeout` ran out first.
    [[nodiscard]] bool wait_for_main_work(std::size_t count,
                                          std::chrono::milliseconds timeout) const;

    // The code of the first `exit` call, or none.
    [[nodiscard]] std::optional<int> exit_code() const;
    [[nodiscard]] bool wait_for_exit(std::chrono::milliseconds timeout) const;

    // AppHandle.
    [[nodiscard]] Status emit(std::string_view event, const Json& payload) override;
    [[nodiscard]] Status emit_to(std::string_view label, std::string_view event,
                                 const Json& payload) override;
    [[nodiscard]] bool window_exists(std::string_view label) override;
    [[nodiscard]] Status create_window(const WindowOptions& options) override;
    [[nodiscard]] Status show_window(std::string_view label) override;
    [[nodiscard]] Status hide_window(std::string_view label) override;
    [[nodiscard]] Status unminimize_window(std::string_view label) override;
    [[nodiscard]] Status focus_window(std::string_view label) override;
    [[nodiscard]] Result<bool> is_window_focused(std::string_view label) override;
    [[nodiscard]] Result<bool> is_window_visible(std::string_view label) override;
    void run_on_main(std::function<void()> work) override;
    [[nodiscard]] Status offer_page_stream(std::string_view label, std::string name,
                                           UniqueFd read_end) override;
    void withdraw_page_stream(std::string_view label, std::string_view name) override;
    [[nodiscard]] StateRegistry& states() override { return states_; }
    [[nodiscard]] AsyncRuntime& runtime() override { return *runtime_; }
    void exit(int code) override;
    [[nodiscard]] Status restart(const std::filesystem::path& executable,
                                 const std::vector<std::string>& args) override;

    [[nodiscard]] Result<std::vector<Monitor>> monitors() override;
    [[nodiscard]] Result<std::pair<double, double>> cursor_position() override;
    [[nodiscard]] Status set_window_size(std::string_view label, double width,
                                         double height) override;
    [[nodiscard]] Status set_window_position(std::string_view label, double x, double y) override;
    [[nodiscard]] Status set_ignore_cursor_events(std::string_view label, bool ignore) override;
    [[nodiscard]] Status close_window(std::string_view label) override;
    [[nodiscard]] std::vector<std::string> window_labels() override;
    [[nodiscard]] std::optional<WindowIcon> default_window_icon() override;
    [[nodiscard]] Status create_tray(TrayOptions options) override;
    [[nodiscard]] GlobalShortcuts& global_shortcuts() override;

    // The page's end of the stream offered to the window `label` as `name`, as a page fetching
    // it would take it (once); an invalid descriptor when there is none.
    [[nodiscard]] UniqueFd take_page_stream(std::string_view label, std::string_view name);

    // Monitors the fake reports; an error text makes the listing fail.
    void set_monitors(std::vector<Monitor> monitors);
    void set_monitor_failure(std::optional<std::string> text);
    // Where the pointer is (physical px); none makes `cursor_position` fail. None at start.
    void set_cursor_position(std::optional<std::pair<double, double>> position);
    void set_default_window_icon(std::optional<WindowIcon> icon);
    // When set, `create_tray` fails with `Window` of this text.
    void set_tray_failure(std::optional<std::string> text);
    // The tray as built, or none.
    [[nodiscard]] std::optional<TrayOptions> tray() const;
    // A restart as asked for: the executable and the arguments; none until one is asked.
    struct RestartRequest {
        std::filesystem::path executable;
        std::vector<std::string> args;
    };
    [[nodiscard]] std::optional<RestartRequest> restart_request() const;
    // The geometry the program last gave a window (logical px), for placement tests.
    struct Geometry {
        std::optional<std::pair<double, double>> size;
        std::optional<std::pair<double, double>> position;
        bool ignores_cursor = false;
    };
    [[nodiscard]] Geometry geometry(std::string_view label) const;
    // Replaces the global-shortcut add-on the program sees (the default refuses nothing and
    // records nothing).
    void set_global_shortcuts(GlobalShortcuts* shortcuts);

  private:
    // The window under `label` for an operation, recording the call; `Window` error when it
    // is missing or set to fail. Called with `mutex_` held.
    Result<FakeWindow*> operate(std::string_view operation, std::string_view label);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, FakeWindow, std::less<>> windows_;
    std::vector<WindowCall> window_calls_;
    std::vector<EmittedEvent> events_;
    std::optional<std::string> emit_failure_;
    MainThreadMode mode_;
    std::deque<std::function<void()>> main_queue_;
    std::optional<int> exit_code_;
    StateRegistry states_;
    std::vector<Monitor> monitors_;
    std::optional<std::string> monitor_failure_;
    std::optional<std::pair<double, double>> cursor_;
    std::optional<WindowIcon> default_icon_;
    std::optional<std::string> tray_failure_;
    std::optional<TrayOptions> tray_;
    std::optional<RestartRequest> restart_;
    std::map<std::string, Geometry, std::less<>> geometry_;
    GlobalShortcuts* shortcuts_ = nullptr;
    std::map<std::pair<std::string, std::string>, UniqueFd> page_streams_;
    std::unique_ptr<AsyncRuntime> runtime_;
};

}  // namespace quillan::test
