#include "shell/global_shortcuts_x11.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

// Xlib names its result type `Status` with a macro; the program has a type of that name.
#undef Status

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/accelerator.hpp"
#include "linux/x11_keys.hpp"

namespace quillan {

namespace {

struct Grab {
    Shortcut shortcut;
    KeyCode keycode = 0;
    unsigned int modifiers = 0;
};

AppError already_registered(const Shortcut& shortcut) {
    return AppError::other(fmt::format("HotKey already registered: {}", format_shortcut(shortcut)));
}

// The modifier bit NumLock sits on (Mod2 on the usual keymaps); 0 when no modifier carries it.
unsigned int find_num_lock_mask(Display* display) {
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    if (num_lock == 0)
        return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr)
        return 0;
    unsigned int mask = 0;
    for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
        for (int key = 0; key < map->max_keypermod; ++key) {
            if (map->modifiermap[modifier * map->max_keypermod + key] == num_lock) {
                mask = 1U << modifier;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

}  // namespace

struct X11GlobalShortcuts::Impl {
    // The thread that built the add-on, whose main loop runs the key filter.
    std::thread::id main_thread = std::this_thread::get_id();
    GdkDisplay* display = nullptr;  // null when the display is not X11
    Display* xdisplay = nullptr;
    Window root = 0;
    GdkWindow* root_window = nullptr;
    unsigned int num_lock_mask = 0;
    bool detectable_repeat = false;
    std::function<void(const Shortcut&, ShortcutState)> handler;
    std::vector<Grab> grabs;
    // The grab whose key is down: its repeated presses are not presses, its release ends it.
    std::optional<Grab> held;
    // Without detectable auto-repeat a held key sends release-press pairs; the press of such a
    // pair is skipped.
    bool skip_repeat_press = false;

    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        return static_cast<Impl*>(data)->on_event(*static_cast<XEvent*>(xevent));
    }

    void deliver(const Shortcut& shortcut, ShortcutState state) const {
        // A copy: the handler may replace the handler or the grabs.
        auto call = handler;
        if (call)
            call(shortcut, state);
    }

    GdkFilterReturn on_event(XEvent& event) {
        if (event.type != KeyPress && event.type != KeyRelease)
            return GDK_FILTER_CONTINUE;
        const XKeyEvent& key = event.xkey;
        if (event.type == KeyPress) {
            if (held && held->keycode == key.keycode)
                return GDK_FILTER_REMOVE;  // auto-repeat of the held key
            if (skip_repeat_press) {
                skip_repeat_press = false;
                if (held && held->keycode == key.keycode)
                    return GDK_FILTER_REMOVE;
            }
            const unsigned int modifiers = key.state & x11_shortcut_modifier_bits();
            const auto found = std::find_if(grabs.begin(), grabs.end(), [&](const Grab& grab) {
                return grab.keycode == key.keycode && grab.modifiers == modifiers;
            });
            if (found == grabs.end())
                return GDK_FILTER_CONTINUE;
            held = *found;
            deliver(found->shortcut, ShortcutState::Pressed);
            return GDK_FILTER_REMOVE;
        }
        // The key's release ends the press whatever the modifiers are by then: releasing Alt
        // before R still ends push-to-talk at R's release.
        if (!held || held->keycode != key.keycode)
            return GDK_FILTER_CONTINUE;  // another key seen during the grab (the Alt release)
        if (!detectable_repeat && is_repeat_release(key))
            return GDK_FILTER_REMOVE;
        const Shortcut shortcut = held->shortcut;
        held.reset();
        deliver(shortcut, ShortcutState::Released);
        return GDK_FILTER_REMOVE;
    }

    // A release followed at once by a press of the same key at the same time is auto-repeat.
    bool is_repeat_release(const XKeyEvent& release) {
        if (XEventsQueued(xdisplay, QueuedAfterReading) == 0)
            return false;
        XEvent next;
        XPeekEvent(xdisplay, &next);
        if (next.type == KeyPress && next.xkey.keycode == release.keycode &&
            next.xkey.time == release.time) {
            skip_repeat_press = true;
            return true;
        }
        return false;
    }

    // The grabs and the held key are the key filter's, which reads them on the main thread as
    // keys arrive: changed from another thread they could be torn under it.
    Status require_main_thread() const {
        if (std::this_thread::get_id() != main_thread)
            return fail(AppError::other("global shortcuts are changed on the main thread only"));
        return {};
    }

    // Grabs or releases every lock variant; returns the X error code the server answered last
    // (BadAccess when another client holds the combination), 0 for none.
    int grab_variants(KeyCode keycode, unsigned int modifiers, bool grab) const {
        gdk_x11_display_error_trap_push(display);
        for (const std::uint32_t variant : x11_lock_variants(num_lock_mask)) {
            if (grab) {
                XGrabKey(xdisplay, keycode, modifiers | variant, root, False, GrabModeAsync,
                         GrabModeAsync);
            } else {
                XUngrabKey(xdisplay, keycode, modifiers | variant, root);
            }
        }
        XSync(xdisplay, False);
        return gdk_x11_display_error_trap_pop(display);
    }
};

X11GlobalShortcuts::X11GlobalShortcuts() : impl_(std::make_unique<Impl>()) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return;
    impl_->display = display;
    impl_->xdisplay = GDK_DISPLAY_XDISPLAY(display);
    impl_->root = DefaultRootWindow(impl_->xdisplay);
    impl_->root_window = gdk_get_default_root_window();
    impl_->num_lock_mask = find_num_lock_mask(impl_->xdisplay);
    Bool supported = False;
    impl_->detectable_repeat =
        XkbSetDetectableAutoRepeat(impl_->xdisplay, True, &supported) && supported;
    gdk_window_add_filter(impl_->root_window, &Impl::filter, impl_.get());
}

X11GlobalShortcuts::~X11GlobalShortcuts() {
    if (impl_->display == nullptr)
        return;
    gdk_window_remove_filter(impl_->root_window, &Impl::filter, impl_.get());
    for (const auto& grab : impl_->grabs)
        (void)impl_->grab_variants(grab.keycode, grab.modifiers, false);
}

void X11GlobalShortcuts::set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) {
    impl_->handler = std::move(handler);
}

Status X11GlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
    TRY(impl_->require_main_thread());
    if (impl_->display == nullptr)
        return fail(AppError::other("global shortcuts need an X11 display"));
    const auto keysym = x11_keysym_for_code(shortcut.key);
    const KeyCode keycode = keysym ? XKeysymToKeycode(impl_->xdisplay, *keysym) : 0;
    if (keycode == 0)
        return fail(
            AppError::other(fmt::format("the key {} is not on this keyboard", shortcut.key)));
    const unsigned int modifiers = x11_modifier_mask(shortcut.modifiers);
    for (const auto& grab : impl_->grabs) {
        if (grab.keycode == keycode && grab.modifiers == modifiers)
            return fail(already_registered(shortcut));
    }
    if (const int error = impl_->grab_variants(keycode, modifiers, true); error != 0) {
        // Some variants may have been granted; none is kept.
        (void)impl_->grab_variants(keycode, modifiers, false);
        if (error == BadAccess)
            return fail(already_registered(shortcut));
        return fail(AppError::other(
            fmt::format("could not grab {}: X error {}", format_shortcut(shortcut), error)));
    }
    impl_->grabs.push_back({shortcut, keycode, modifiers});
    return {};
}

Status X11GlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) {
    TRY(impl_->require_main_thread());
    auto& grabs = impl_->grabs;
    const auto found = std::find_if(grabs.begin(), grabs.end(),
                                    [&](const Grab& grab) { return grab.shortcut == shortcut; });
    if (found == grabs.end())
        return {};
    (void)impl_->grab_variants(found->keycode, found->modifiers, false);
    if (impl_->held && impl_->held->keycode == found->keycode &&
        impl_->held->modifiers == found->modifiers) {
        impl_->held.reset();
    }
    grabs.erase(found);
    return {};
}

}  // namespace quillan
