// The global-shortcut add-on on X11: passive key grabs on the root window of GDK's display,
// their key events read by a filter on that window. Everything runs on the main thread.
//
// This header knows no toolkit; only the shell's own sources do.
#pragma once

#include <functional>
#include <memory>

#include "base/platform/global_shortcuts.hpp"

namespace quillan {

class X11GlobalShortcuts final : public GlobalShortcuts {
  public:
    // Uses GDK's default display; build it on the main thread after GTK is initialised. On a
    // display that is not X11 every registration fails with "global shortcuts need an X11
    // display". Turns on detectable auto-repeat for the connection, so a held key gives one
    // press.
    X11GlobalShortcuts();
    // Releases every grab and stops reading key events.
    ~X11GlobalShortcuts() override;
    X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
    X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

    // Main thread only, as are the two below.
    void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) override;
    // Grabs the key with its modifiers, also with CapsLock and NumLock on. Fails with
    // "HotKey already registered: {shortcut}" when this program or another client holds it,
    // or "the key {code} is not on this keyboard". Both calls are refused with "global
    // shortcuts are changed on the main thread only" on any thread but the one that built the
    // add-on, whose loop reads the grabs as keys are pressed.
    [[nodiscard]] Status register_shortcut(const Shortcut& shortcut) override;
    [[nodiscard]] Status unregister_shortcut(const Shortcut& shortcut) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillan
