// The desktop services text insertion needs: which top-level window is in front and whose it
// is, whether a window still exists, raising one, the text of the clipboard and of the primary
// selection, the keys that paste, and typing a text key by key. The window services are X11's
// (src/linux), the selections GTK's (the shell); tests use fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace quillan {

// A window of the windowing system, as the platform layer identifies it.
using WindowId = std::uint64_t;

// What the window manager says a top-level window is for (_NET_WM_WINDOW_TYPE).
enum class WindowRole : std::uint8_t {
    Normal = 0,
    Desktop = 1,  // the desktop's own background window
    Dock = 2,     // a panel or task bar
};

// The keys that paste into a window. Most applications paste the clipboard with Ctrl+V; a
// terminal takes Ctrl+V as "insert the next key literally", so each terminal gets its own.
enum class PasteKeys : std::uint8_t {
    ControlV = 0,
    ControlShiftV = 1,  // the clipboard, in most terminals
    ShiftInsert = 2,    // the primary selection, in xterm and rxvt-unicode
};

// The two selections text is pasted from on X11: the clipboard, and the primary selection (the
// text last selected, which a middle click or Shift+Insert pastes).
enum class Selection : std::uint8_t {
    Clipboard = 0,
    Primary = 1,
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

    // Whether a key other than a modifier is down now. While the key of a global shortcut is
    // held, its grab takes every key event, the program's own included: keys sent then reach no
    // other window.
    [[nodiscard]] virtual bool keys_held() = 0;

    // Sends `keys` to the focused window: the modifiers down, the key down and up, the modifiers
    // up. Modifiers the user still holds (the shortcut's Alt) are released first so that the
    // keys mean what they say. The first event that fails ends the sequence with an error naming
    // why; no key stays held.
    [[nodiscard]] virtual Status send_paste_keystroke(PasteKeys keys) = 0;

    // Types `text` (UTF-8) into the focused window key by key: line breaks as Return, tabs as
    // Tab, other control characters left out. Held modifiers are released first, as above. Fails
    // naming why (before any key is sent when the keyboard cannot type the text); no key stays
    // held.
    [[nodiscard]] virtual Status type_text(std::string_view text) = 0;
};

class ClipboardText {
  public:
    virtual ~ClipboardText() = default;

    // The selection's text; none when it is empty or holds something that is not text. An
    // error when it cannot be read.
    [[nodiscard]] virtual Result<std::optional<std::string>> read_selection(
        Selection selection) = 0;

    // Puts `text` in the selection. The program keeps serving it to other applications until
    // something else takes the selection.
    [[nodiscard]] virtual Status write_selection(Selection selection, std::string_view text) = 0;

    // How many times other applications have been handed text this program put in the
    // selection. It grows when a paste reads the text, which is how a paste is seen to arrive.
    [[nodiscard]] virtual std::uint64_t times_read(Selection selection) = 0;

    // The clipboard proper.
    [[nodiscard]] Result<std::optional<std::string>> read_text() {
        return read_selection(Selection::Clipboard);
    }
    [[nodiscard]] Status write_text(std::string_view text) {
        return write_selection(Selection::Clipboard, text);
    }
};

}  // namespace quillan
