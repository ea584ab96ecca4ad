// The desktop services text insertion needs: which top-level window is in front and whose it
// is, whether a window still exists, raising one, the clipboard's text, and a Ctrl+V keystroke.
// The window services are X11's (src/platform/linux), the clipboard GTK's (the shell); tests use
// fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quillan {

// A window of the windowing system, as the platform layer identifies it.
using WindowId = std::uint64_t;

// What the window manager says a top-level window is for (_NET_WM_WINDOW_TYPE).
enum class WindowRole : std::uint8_t {
    Normal = 0,
    Desktop = 1,  // the desktop's own background window
    Dock = 2,     // a panel or task bar
};

struct ForegroundWindow {
    WindowId window = 0;
    std::optional<std::int64_t> pid;  // _NET_WM_PID, when the client set it
    std::string window_class;         // the class part of WM_CLASS; empty when unreadable
    WindowRole role = WindowRole::Normal;
};

class DesktopWindows {
  public:
    virtual ~DesktopWindows() = default;

    // The top-level window in front: the window manager's active window, or without one the
    // top-level window that holds the input focus. None when there is none.
    [[nodiscard]] virtual std::optional<ForegroundWindow> foreground_window() = 0;

    // Whether the window still exists.
    [[nodiscard]] virtual bool window_exists(WindowId window) = 0;

    // Asks for the window to be raised and given the focus. Whether it worked is seen by
    // polling `foreground_window`; nothing is reported here.
    virtual void raise_window(WindowId window) = 0;

    // Sends Ctrl+V to the focused window: Control down, V down, V up, Control up. Modifiers the
    // user still holds (the shortcut's Alt) are released first so the keys mean Ctrl+V. The first
    // event that fails ends the sequence with an error naming why; no key stays held.
    [[nodiscard]] virtual Status send_paste_keystroke() = 0;
};

class ClipboardText {
  public:
    virtual ~ClipboardText() = default;

    // The clipboard's text; none when it is empty or holds something that is not text. An
    // error when it cannot be read.
    [[nodiscard]] virtual Result<std::optional<std::string>> read_text() = 0;

    // Puts `text` on the clipboard. The program keeps serving it to other applications until
    // something else takes the clipboard.
    [[nodiscard]] virtual Status write_text(std::string_view text) = 0;
};

}  // namespace quillan
