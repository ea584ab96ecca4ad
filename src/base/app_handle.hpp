// What the program needs of the application shell: events to the pages, the windows, work on
// the main thread, the managed states, the async runtime, and the end of the process. The GTK
// shell implements it; tests use a fake.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/app_error.hpp"
#include "base/async_runtime.hpp"
#include "base/managed_state.hpp"
#include "base/platform/global_shortcuts.hpp"
#include "base/strict_json.hpp"
#include "base/unique_fd.hpp"
#include "base/web_assets.hpp"

namespace quillan {

// The label of the program's main window.
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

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

// A monitor as the windowing system lists it: position and size in physical pixels.
struct Monitor {
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;
};

struct TrayMenuItem {
    std::string id;  // empty for a separator
    std::string label;
};

enum class TrayIconEventKind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class ButtonState : std::uint8_t { Pressed, Released };

struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Released;
};

struct TrayOptions {
    std::string id;
    std::string tooltip;
    WindowIcon icon;
    std::vector<TrayMenuItem> menu;  // top to bottom
    bool menu_on_left_click = false;
    // Both on the main thread.
    std::function<void(std::string_view item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

// The events of the run loop, delivered to the run-event hook on the main thread.
enum class RunEvent : std::uint8_t {
    Ready,          // the configured windows exist and setup has succeeded
    ExitRequested,  // an exit was asked for; the exit follows (it cannot be prevented)
    Exit,           // the loop is ending
};

enum class WindowEventKind : std::uint8_t {
    CloseRequested,  // the user or the window manager asks to close the window
    FocusChanged,    // the window became the active one, or stopped being it
};

// One event of one window, delivered to the window-event hook on the main thread.
struct WindowEvent {
    WindowEventKind kind = WindowEventKind::CloseRequested;
    std::string label;
    bool focused = false;  // FocusChanged: the new state

    // CloseRequested: keep the window open (the hook hides it instead, for instance).
    void prevent_close() { close_prevented = true; }
    bool close_prevented = false;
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

    // Geometry in logical pixels; monitors in physical pixels.
    [[nodiscard]] virtual Result<std::vector<Monitor>> monitors() = 0;
    // The mouse pointer's position on the desktop in physical pixels (the monitors' unit);
    // `Window` error when the pointer cannot be read.
    [[nodiscard]] virtual Result<std::pair<double, double>> cursor_position() = 0;
    [[nodiscard]] virtual Status set_window_size(std::string_view label, double width,
                                                 double height) = 0;
    [[nodiscard]] virtual Status set_window_position(std::string_view label, double x,
                                                     double y) = 0;
    [[nodiscard]] virtual Status set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
    [[nodiscard]] virtual Status close_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::vector<std::string> window_labels() = 0;

    // The application's default window icon, or none.
    [[nodiscard]] virtual std::optional<WindowIcon> default_window_icon() = 0;
    // Builds the tray icon with its menu; an error when the desktop offers no tray.
    [[nodiscard]] virtual Status create_tray(TrayOptions options) = 0;

    // The global-shortcut add-on.
    [[nodiscard]] virtual GlobalShortcuts& global_shortcuts() = 0;

    // Hands the page of the window `label` a byte stream: the page fetches
    // "quillan://localhost/streams/{name}" and reads, as they come, the bytes written to the
    // other end of `read_end` (a socket or a pipe), or the bytes of the file `read_end` opens
    // from where it stands (the shell owns it from now on). Only that
    // window's own page can fetch it, and only once; a stream not fetched yet goes with the
    // window's next document, or with `withdraw_page_stream`. A stream of the same name offered
    // before is withdrawn. `Window` error when there is no such window. Callable from any
    // thread; the stream can be fetched once this has returned.
    [[nodiscard]] virtual Status offer_page_stream(std::string_view label, std::string name,
                                                   UniqueFd read_end) = 0;
    // Closes the stream `name` of the window `label` if the page has not fetched it yet.
    virtual void withdraw_page_stream(std::string_view label, std::string_view name) = 0;

    // Runs `work` on the main thread, later; callable from any thread.
    virtual void run_on_main(std::function<void()> work) = 0;

    [[nodiscard]] virtual StateRegistry& states() = 0;
    [[nodiscard]] virtual AsyncRuntime& runtime() = 0;

    // Ends the event loop; the process exits with `code`.
    virtual void exit(int code) = 0;

    // Ends this process and starts `executable` with `args` (program path first) in its place,
    // after releasing the single-instance channel so the new process does not hand over to this
    // one. Returns only when the new process could not be started (the error says why).
    [[nodiscard]] virtual Status restart(const std::filesystem::path& executable,
                                         const std::vector<std::string>& args) = 0;
};

}  // namespace quillan
