/*
 * Stands in for the desktop app in tests: windows, events, the main-thread queue, page streams,
 * tray, restart and exit are kept as plain data under one mutex. Tests set up windows and
 * failures, the code under test calls the app operations, and tests then read back copies of what
 * was recorded. Changes that a test may wait for signal one condition variable, on which the
 * `wait_for_` methods re-check their own condition. Window operations pass through `operate`,
 * which logs the call before it can fail. Main-thread work either runs at once or waits until a
 * test calls `run_main_queue`.
 */
#include "support/fake_app_handle.hpp"

#include <utility>

#include <fmt/format.h>

namespace quillan::test {

FakeAppHandle::FakeAppHandle(std::size_t worker_threads, MainThreadMode mode)
    : mode_(mode), runtime_(std::make_unique<AsyncRuntime>(worker_threads)) {}

FakeAppHandle::~FakeAppHandle() {
    // Ends the runtime while the mutex, the windows and the queue still exist. Members are
    // destroyed after this body, so a task still finishing during the teardown can call into the
    // fake.
    runtime_.reset();
}

// Puts the window in place without logging a call, unlike `create_window`. A label already in use
// is replaced whole, so an earlier minimized state or failure text is gone.
void FakeAppHandle::add_window(std::string label, bool visible, bool focused) {
    std::lock_guard lock(mutex_);
    FakeWindow window{.visible = visible, .focused = focused};
    // The label is copied here first because the next line moves it into the key.
    window.options.label = label;
    windows_.insert_or_assign(std::move(label), std::move(window));
    changed_.notify_all();
}

// An unknown label is ignored. Geometry and page streams stored under the label stay, since they
// live in maps of their own.
void FakeAppHandle::remove_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (const auto found = windows_.find(label); found != windows_.end())
        windows_.erase(found);
}

void FakeAppHandle::set_window_visible(std::string_view label, bool visible) {
    std::lock_guard lock(mutex_);
    if (const auto found = windows_.find(label); found != windows_.end())
        found->second.visible = visible;
}

// Changes this one window and leaves the focus of the others alone, so a test can set up states
// that `focus_window` would not produce.
void FakeAppHandle::set_window_focused(std::string_view label, bool focused) {
    std::lock_guard lock(mutex_);
    if (const auto found = windows_.find(label); found != windows_.end())
        found->second.focused = focused;
}

void FakeAppHandle::set_window_minimized(std::string_view label, bool minimized) {
    std::lock_guard lock(mutex_);
    if (const auto found = windows_.find(label); found != windows_.end())
        found->second.minimized = minimized;
}

// While a text is set, `operate` and the two `is_window_` queries fail with it; `nullopt` lets
// them work again. Emitting to the window and offering it a page stream do not look at this text.
void FakeAppHandle::set_window_failure(std::string_view label, std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    if (const auto found = windows_.find(label); found != windows_.end())
        found->second.failure = std::move(text);
}

// Returns a copy, so the test can inspect it without the lock and later changes do not show in it.
std::optional<FakeWindow> FakeAppHandle::window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(label);
    if (found == windows_.end())
        return std::nullopt;
    return found->second;
}

// Includes calls that failed, because each is logged before its checks.
std::vector<WindowCall> FakeAppHandle::window_calls() const {
    std::lock_guard lock(mutex_);
    return window_calls_;
}

// Applies to `emit` and `emit_to` alike until cleared with `nullopt`. An event refused this way is
// not recorded.
void FakeAppHandle::set_emit_failure(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    emit_failure_ = std::move(text);
}

std::vector<EmittedEvent> FakeAppHandle::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<EmittedEvent> FakeAppHandle::events_named(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<EmittedEvent> named;
    for (const auto& emitted : events_) {
        if (emitted.event == event)
            named.push_back(emitted);
    }
    return named;
}

// Counts the events held now, not new arrivals: with two recorded, waiting for 2 returns true at
// once, while after `clear_events` it takes two more. Returns false if the timeout passes first.
bool FakeAppHandle::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

void FakeAppHandle::clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

// Work already queued stays queued. With two items waiting, a switch away from `Queued` lets a
// third run at once, ahead of them.
void FakeAppHandle::set_main_thread_mode(MainThreadMode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

// Runs the queue on the calling thread, oldest first, until it is empty, and returns how many
// items ran. Work queued meanwhile is included: one item that queues another gives 2.
std::size_t FakeAppHandle::run_main_queue() {
    std::size_t ran = 0;
    while (true) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (main_queue_.empty())
                return ran;
            // Taken off the queue before it runs, so a nested `run_main_queue` cannot run the same
            // item twice.
            work = std::move(main_queue_.front());
            main_queue_.pop_front();
        }
        // Outside the lock: the work may call back into the fake.
        work();
        ++ran;
    }
}

std::size_t FakeAppHandle::queued_main_work() const {
    std::lock_guard lock(mutex_);
    return main_queue_.size();
}

// Can be satisfied only by work that `run_on_main` queued in `Queued` mode; work run directly does
// not pass through the queue.
bool FakeAppHandle::wait_for_main_work(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return main_queue_.size() >= count; });
}

std::optional<int> FakeAppHandle::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

bool FakeAppHandle::wait_for_exit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return exit_code_.has_value(); });
}

Status FakeAppHandle::emit(std::string_view event, const Json& payload) {
    std::lock_guard lock(mutex_);
    if (emit_failure_)
        return fail(AppError::window(*emit_failure_));
    events_.push_back({.target = std::nullopt, .event = std::string(event), .payload = payload});
    changed_.notify_all();
    return {};
}

// The emit failure is checked before the label, so with both wrong the caller gets the set text
// and not "not found".
Status FakeAppHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    std::lock_guard lock(mutex_);
    if (emit_failure_)
        return fail(AppError::window(*emit_failure_));
    if (!windows_.contains(label))
        return fail(AppError::window(fmt::format("window `{}` not found", label)));
    events_.push_back(
        {.target = std::string(label), .event = std::string(event), .payload = payload});
    changed_.notify_all();
    return {};
}

bool FakeAppHandle::window_exists(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
}

Status FakeAppHandle::create_window(const WindowOptions& options) {
    std::lock_guard lock(mutex_);
    // Logged before the duplicate check, so a refused creation still shows in `window_calls`.
    window_calls_.push_back({.operation = "create", .label = options.label});
    if (windows_.contains(options.label)) {
        return fail(
            AppError::window(fmt::format("a window labelled `{}` already exists", options.label)));
    }
    // A window created hidden does not get the focus even if asked to: `visible` false and `focus`
    // true give `focused` false.
    windows_.emplace(options.label, FakeWindow{.visible = options.visible,
                                               .focused = options.visible && options.focus,
                                               .options = options});
    changed_.notify_all();
    return {};
}

// Shared first step of the window operations: logs the call, then fails for an unknown label or
// with the window's set failure text. The caller must already hold `mutex_`, as no lock is taken
// here, and may use the returned pointer only while it holds the lock and the window stays in the
// map.
Result<FakeWindow*> FakeAppHandle::operate(std::string_view operation, std::string_view label) {
    window_calls_.push_back({.operation = std::string(operation), .label = std::string(label)});
    const auto found = windows_.find(label);
    if (found == windows_.end())
        return fail(AppError::window(fmt::format("window `{}` not found", label)));
    if (found->second.failure)
        return fail(AppError::window(*found->second.failure));
    return &found->second;
}

Status FakeAppHandle::show_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    FakeWindow* window = TRY(operate("show", label));
    window->visible = true;
    return {};
}

Status FakeAppHandle::hide_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    FakeWindow* window = TRY(operate("hide", label));
    window->visible = false;
    // A hidden window cannot keep the focus. `show_window` does not give it back; that takes a
    // `focus_window` call.
    window->focused = false;
    return {};
}

Status FakeAppHandle::unminimize_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    FakeWindow* window = TRY(operate("unminimize", label));
    window->minimized = false;
    return {};
}

Status FakeAppHandle::focus_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    // Comes before the loop so that a failed call leaves the focus where it was.
    FakeWindow* window = TRY(operate("focus", label));
    // One window has the keyboard focus at a time.
    for (auto& [other_label, other] : windows_)
        other.focused = false;
    window->focused = true;
    return {};
}

// Looks the window up itself instead of through `operate`, so queries do not appear among the
// window calls.
Result<bool> FakeAppHandle::is_window_focused(std::string_view label) {
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(label);
    if (found == windows_.end())
        return fail(AppError::window(fmt::format("window `{}` not found", label)));
    if (found->second.failure)
        return fail(AppError::window(*found->second.failure));
    return found->second.focused;
}

Result<bool> FakeAppHandle::is_window_visible(std::string_view label) {
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(label);
    if (found == windows_.end())
        return fail(AppError::window(fmt::format("window `{}` not found", label)));
    if (found->second.failure)
        return fail(AppError::window(*found->second.failure));
    return found->second.visible;
}

// The mode is read under the lock, but direct work runs after the inner block has released it, on
// the caller's thread, so it may call back into the fake.
void FakeAppHandle::run_on_main(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (mode_ == MainThreadMode::Queued) {
            main_queue_.push_back(std::move(work));
            changed_.notify_all();
            return;
        }
    }
    work();
}

// Streams are keyed by window label and name together. A second offer under the same pair replaces
// the first.
Status FakeAppHandle::offer_page_stream(std::string_view label, std::string name,
                                        UniqueFd read_end) {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label))
        return fail(AppError::window(fmt::format("no window labelled \"{}\"", label)));
    page_streams_[{std::string(label), std::move(name)}] = std::move(read_end);
    changed_.notify_all();
    return {};
}

void FakeAppHandle::withdraw_page_stream(std::string_view label, std::string_view name) {
    std::lock_guard lock(mutex_);
    page_streams_.erase({std::string(label), std::string(name)});
}

// Hands the read end over to the caller. A second take of the same pair, or one after a
// withdrawal, gets a default `UniqueFd`.
UniqueFd FakeAppHandle::take_page_stream(std::string_view label, std::string_view name) {
    std::lock_guard lock(mutex_);
    const auto found = page_streams_.find({std::string(label), std::string(name)});
    if (found == page_streams_.end())
        return UniqueFd();
    // Moved out before the erase, which destroys the map's entry.
    UniqueFd taken = std::move(found->second);
    page_streams_.erase(found);
    return taken;
}

// Records the code and lets the process run on. The first code wins: `exit(0)` followed by
// `exit(1)` leaves 0.
void FakeAppHandle::exit(int code) {
    std::lock_guard lock(mutex_);
    if (!exit_code_)
        exit_code_ = code;
    changed_.notify_all();
}

namespace {

// Accepts every shortcut and reports nothing: for tests that do not look at shortcuts.
class NullShortcuts final : public GlobalShortcuts {
  public:
    void set_handler(std::function<void(const Shortcut&, ShortcutState)>) override {}
    Status register_shortcut(const Shortcut&) override { return {}; }
    Status unregister_shortcut(const Shortcut&) override { return {}; }
};

}  // namespace

// Only notes the request; nothing is started. Unlike with `exit`, a later request replaces an
// earlier one.
Status FakeAppHandle::restart(const std::filesystem::path& executable,
                              const std::vector<std::string>& args) {
    std::lock_guard lock(mutex_);
    restart_ = RestartRequest{executable, args};
    changed_.notify_all();
    return {};
}

Result<std::vector<Monitor>> FakeAppHandle::monitors() {
    std::lock_guard lock(mutex_);
    if (monitor_failure_)
        return fail(AppError::window(*monitor_failure_));
    return monitors_;
}

// With no position set, the call fails, which lets a test play a pointer that cannot be read.
Result<std::pair<double, double>> FakeAppHandle::cursor_position() {
    std::lock_guard lock(mutex_);
    if (!cursor_)
        return fail(AppError::window("the pointer cannot be read"));
    return *cursor_;
}

Status FakeAppHandle::set_window_size(std::string_view label, double width, double height) {
    std::lock_guard lock(mutex_);
    TRY(operate("set_size", label));
    // Creates the geometry entry on first use. Position and cursor setting keep their defaults
    // until their own calls set them.
    geometry_[std::string(label)].size = std::pair{width, height};
    return {};
}

Status FakeAppHandle::set_window_position(std::string_view label, double x, double y) {
    std::lock_guard lock(mutex_);
    TRY(operate("set_position", label));
    geometry_[std::string(label)].position = std::pair{x, y};
    return {};
}

Status FakeAppHandle::set_ignore_cursor_events(std::string_view label, bool ignore) {
    std::lock_guard lock(mutex_);
    TRY(operate("set_ignore_cursor_events", label));
    geometry_[std::string(label)].ignores_cursor = ignore;
    return {};
}

Status FakeAppHandle::close_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    TRY(operate("close", label));
    // `operate` has just found the label under this same lock, so `find` cannot return `end()`,
    // which must not be passed to `erase`. The geometry entry remains readable after the close.
    windows_.erase(windows_.find(label));
    return {};
}

std::vector<std::string> FakeAppHandle::window_labels() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, window] : windows_)
        labels.push_back(label);
    return labels;
}

std::optional<WindowIcon> FakeAppHandle::default_window_icon() {
    std::lock_guard lock(mutex_);
    return default_icon_;
}

// On failure a tray created earlier is kept; on success the new options replace it.
Status FakeAppHandle::create_tray(TrayOptions options) {
    std::lock_guard lock(mutex_);
    if (tray_failure_)
        return fail(AppError::window(*tray_failure_));
    tray_ = std::move(options);
    return {};
}

GlobalShortcuts& FakeAppHandle::global_shortcuts() {
    // Static, so the returned reference stays valid after the call. It holds no state, so fakes
    // can share it.
    static NullShortcuts null_shortcuts;
    std::lock_guard lock(mutex_);
    return shortcuts_ != nullptr ? *shortcuts_ : null_shortcuts;
}

void FakeAppHandle::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

void FakeAppHandle::set_monitor_failure(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    monitor_failure_ = std::move(text);
}

void FakeAppHandle::set_cursor_position(std::optional<std::pair<double, double>> position) {
    std::lock_guard lock(mutex_);
    cursor_ = position;
}

void FakeAppHandle::set_default_window_icon(std::optional<WindowIcon> icon) {
    std::lock_guard lock(mutex_);
    default_icon_ = icon;
}

void FakeAppHandle::set_tray_failure(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    tray_failure_ = std::move(text);
}

std::optional<TrayOptions> FakeAppHandle::tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
}

std::optional<FakeAppHandle::RestartRequest> FakeAppHandle::restart_request() const {
    std::lock_guard lock(mutex_);
    return restart_;
}

// Gives a default `Geometry` when nothing was set for the label, whether or not such a window
// exists.
FakeAppHandle::Geometry FakeAppHandle::geometry(std::string_view label) const {
    std::lock_guard lock(mutex_);
    const auto found = geometry_.find(label);
    return found == geometry_.end() ? Geometry{} : found->second;
}

void FakeAppHandle::set_global_shortcuts(GlobalShortcuts* shortcuts) {
    std::lock_guard lock(mutex_);
    shortcuts_ = shortcuts;
}

}  // namespace quillan::test
