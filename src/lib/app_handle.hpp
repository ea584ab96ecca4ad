// What the program needs of the application shell: events to the pages, the windows, work on
// the main thread, the managed states, the async runtime, and the end of the process. The GTK
// shell implements it; tests use a fake.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "lib/async_runtime.hpp"
#include "lib/state.hpp"
#include "storage/strict_json.hpp"

namespace quillan {

// How a window is made. Sizes in logical pixels.
struct WindowOptions {
    std::string label;
    std::string url;  // a page of the embedded assets, relative ("index.html")
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    std::optional<int> x;
    std::optional<int> y;
    bool center = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    // An override-redirect window the window manager leaves alone (the overlay): with an empty
    // input shape it lets the mouse through even under a reparenting window manager.
    bool popup = false;
    bool ignore_cursor_events = false;
};

class AppHandle {
  public:
    virtual ~AppHandle() = default;

    // Emits `event` with `payload` to every window, or to the window labelled `label`.
    // `Window` error when the event cannot be delivered (no such window for `emit_to`).
    [[nodiscard]] virtual Status emit(std::string_view event, const Json& payload) = 0;
    [[nodiscard]] virtual Status emit_to(std::string_view label, std::string_view event,
                                         const Json& payload) = 0;

    // Window operations; `Window` error when there is no window with that label or the
    // operation fails. Safe from any thread: they run on the main thread.
    [[nodiscard]] virtual bool window_exists(std::string_view label) = 0;
    [[nodiscard]] virtual Status create_window(const WindowOptions& options) = 0;
    [[nodiscard]] virtual Status show_window(std::string_view label) = 0;
    [[nodiscard]] virtual Status hide_window(std::string_view label) = 0;
    [[nodiscard]] virtual Status unminimize_window(std::string_view label) = 0;
    [[nodiscard]] virtual Status focus_window(std::string_view label) = 0;
    [[nodiscard]] virtual Result<bool> is_window_focused(std::string_view label) = 0;
    [[nodiscard]] virtual Result<bool> is_window_visible(std::string_view label) = 0;

    // Runs `work` on the main thread, later; callable from any thread.
    virtual void run_on_main(std::function<void()> work) = 0;

    [[nodiscard]] virtual StateRegistry& states() = 0;
    [[nodiscard]] virtual AsyncRuntime& runtime() = 0;

    // Ends the event loop; the process exits with `code`.
    virtual void exit(int code) = 0;
};

}  // namespace quillan
