// The desktop services of text insertion on X11: the window in front, whether a window exists,
// raising one, and the paste keys or a whole text typed through the XTest extension. Runs on its
// own Xlib connection, not GDK's, so worker threads call it directly; one call at a time holds the
// connection.
//
// This header knows no toolkit and no Xlib; only its own source does.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "base/platform/desktop.hpp"

namespace quillan {

class X11DesktopWindows final : public DesktopWindows {
  public:
    // Opens `display_name` (empty: $DISPLAY). Fails with `Internal` when the display cannot be
    // opened or its server lacks the XTest extension.
    [[nodiscard]] static Result<std::unique_ptr<X11DesktopWindows>> create(
        const std::string& display_name = {});
    ~X11DesktopWindows() override;
    X11DesktopWindows(const X11DesktopWindows&) = delete;
    X11DesktopWindows& operator=(const X11DesktopWindows&) = delete;

    // With a window manager (root's _NET_SUPPORTING_WM_CHECK names a live window) its
    // _NET_ACTIVE_WINDOW; without one the top-level window holding the input focus. The id
    // and the properties are those of the client window (the one carrying WM_STATE), not of a
    // frame the window manager put around it. None for no focus, PointerRoot or the root.
    [[nodiscard]] std::optional<ForegroundWindow> foreground_window() override;
    // False for 0 and for any id the server does not know (BadWindow).
    [[nodiscard]] bool window_exists(WindowId window) override;
    // With a window manager a _NET_ACTIVE_WINDOW request from a pager (so focus-stealing
    // prevention lets it through); without one the window's top-level is raised and the
    // window given the input focus.
    void raise_window(WindowId window) override;
    // From the server's keyboard state (XQueryKeymap).
    [[nodiscard]] bool keys_held() override;
    // Fails with `Internal` naming the key when the keyboard has no key for one of the keys
    // (Control_L, Shift_L, v, Insert), or when the server refuses an event; keys this call
    // pressed are released again.
    [[nodiscard]] Status send_paste_keystroke(PasteKeys keys) override;
    // Each character by a key of the current layout (with Shift where its second level needs
    // it); characters the layout lacks through free keys bound to them for the typing and unbound
    // half a second after it, so that the target has looked its keys up by then. Fails with
    // `Internal` for text that is not UTF-8, when the layout lacks more characters than there are
    // free keys (nothing is typed), or when the server refuses an event.
    [[nodiscard]] Status type_text(std::string_view text) override;

  private:
    struct Impl;
    explicit X11DesktopWindows(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillan
