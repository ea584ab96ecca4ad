// The X11 global-shortcut add-on against a real X server: grabs, one press and one release per
// hold, the lock-key variants, and a combination another client holds. Each test process starts
// its own Xvfb; skipped when Xvfb or xdotool is missing.
#include "shell/global_shortcuts_x11.hpp"

// Before Xlib, whose macros (None, Bool) would clash with its names.
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#undef Status

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/accelerator.hpp"
#include "commands/settings_windows/hotkey_settings.hpp"
#include "commands/takes/hotkeys.hpp"
#include "linux/x11_keys.hpp"
#include "records/state.hpp"
#include "support/fake_app_handle.hpp"
#include "support/private_display.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

constexpr auto PATIENCE = std::chrono::seconds(10);

bool display_ready() {
    static const bool ready = [] {
        if (std::system("command -v xdotool >/dev/null 2>&1 && command -v Xvfb >/dev/null 2>&1") !=
            0)
            return false;
        // A private X server, so the grabs never touch the user's desktop.
        const auto display = test::start_private_display();
        if (!display)
            return false;
        setenv("DISPLAY", display->c_str(), 1);
        gdk_set_allowed_backends("x11");
        return gtk_init_check(nullptr, nullptr) == TRUE;
    }();
    return ready;
}

Shortcut shortcut_of(std::string_view text) {
    return parse_shortcut(text).value();
}

void xdotool(const std::string& args) {
    ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
}

class X11Shortcuts : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!display_ready())
            GTEST_SKIP() << "needs Xvfb and xdotool";
        shortcuts.emplace();
        shortcuts->set_handler([this](const Shortcut& shortcut, ShortcutState state) {
            seen.emplace_back(format_shortcut(shortcut), state);
        });
        ASSERT_TRUE(shortcuts->register_shortcut(MARKER).has_value());
    }

    // Runs the main loop until `done` holds or the patience ran out.
    template <typename Predicate>
    bool await(Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            g_main_context_iteration(nullptr, FALSE);
        return done();
    }

    bool await_events(std::size_t count) {
        return await([&] { return seen.size() >= count; });
    }

    // X delivers in order: once the marker's release has arrived, everything the server sent
    // before it has been handled. Returns the events before the marker.
    std::vector<std::pair<std::string, ShortcutState>> settle() {
        xdotool("key ctrl+alt+shift+F12");
        const std::pair<std::string, ShortcutState> marker_release{"Control+Alt+Shift+F12",
                                                                   ShortcutState::Released};
        EXPECT_TRUE(await([&] { return !seen.empty() && seen.back() == marker_release; }))
            << "the marker never arrived";
        auto events = seen;
        while (!events.empty() && events.back().first == marker_release.first)
            events.pop_back();
        return events;
    }

    const Shortcut MARKER = shortcut_of("Ctrl+Alt+Shift+F12");
    std::optional<X11GlobalShortcuts> shortcuts;
    std::vector<std::pair<std::string, ShortcutState>> seen;
};

using Events = std::vector<std::pair<std::string, ShortcutState>>;
constexpr auto PRESSED = ShortcutState::Pressed;
constexpr auto RELEASED = ShortcutState::Released;

// Counts the key presses the server sends, before the add-on's filter sees them.
GdkFilterReturn count_presses(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    if (static_cast<XEvent*>(xevent)->type == KeyPress)
        ++*static_cast<int*>(data);
    return GDK_FILTER_CONTINUE;
}

TEST_F(X11Shortcuts, HeldKeyGivesOnePressAndOneReleaseThroughAutoRepeat) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    int raw_presses = 0;
    // Ahead of the add-on's filter: filters run in the order they were added.
    shortcuts.reset();
    gdk_window_add_filter(gdk_get_default_root_window(), count_presses, &raw_presses);
    shortcuts.emplace();
    shortcuts->set_handler([this](const Shortcut& shortcut, ShortcutState state) {
        seen.emplace_back(format_shortcut(shortcut), state);
    });
    ASSERT_TRUE(shortcuts->register_shortcut(MARKER).has_value());
    ASSERT_TRUE(shortcuts->register_shortcut(shortcut_of("Alt+KeyR")).has_value());
    // A fast auto-repeat, so the held key repeats soon.
    unsigned int delay = 0;
    unsigned int interval = 0;
    XkbGetAutoRepeatRate(display, XkbUseCoreKbd, &delay, &interval);
    XkbSetAutoRepeatRate(display, XkbUseCoreKbd, 30, 10);

    xdotool("keydown alt keydown r");
    // The press and at least four repeats have reached this program.
    const bool repeated = await([&] { return raw_presses >= 5; });
    xdotool("keyup r keyup alt");
    XkbSetAutoRepeatRate(display, XkbUseCoreKbd, delay, interval);
    gdk_window_remove_filter(gdk_get_default_root_window(), count_presses, &raw_presses);
    ASSERT_TRUE(repeated) << "the server never repeated the held key";
    EXPECT_EQ(settle(), (Events{{"Alt+KeyR", PRESSED}, {"Alt+KeyR", RELEASED}}));
}

TEST_F(X11Shortcuts, ReleaseOfTheKeyEndsItAfterTheModifierWasLetGo) {
    ASSERT_TRUE(shortcuts->register_shortcut(shortcut_of("Alt+KeyR")).has_value());
    xdotool("keydown alt keydown r keyup alt");
    ASSERT_TRUE(await_events(1));
    xdotool("keyup r");
    EXPECT_EQ(settle(), (Events{{"Alt+KeyR", PRESSED}, {"Alt+KeyR", RELEASED}}));
}

TEST_F(X11Shortcuts, GrabHoldsWithCapsLockOn) {
    ASSERT_TRUE(shortcuts->register_shortcut(shortcut_of("Alt+Space")).has_value());
    xdotool("key Caps_Lock");
    xdotool("key alt+space");
    xdotool("key Caps_Lock");
    EXPECT_EQ(settle(), (Events{{"Alt+Space", PRESSED}, {"Alt+Space", RELEASED}}));
}

TEST_F(X11Shortcuts, OtherModifiersDoNotFire) {
    ASSERT_TRUE(shortcuts->register_shortcut(shortcut_of("Alt+Space")).has_value());
    xdotool("key ctrl+alt+space");
    EXPECT_EQ(settle(), Events{});
}

TEST_F(X11Shortcuts, CombinationHeldByAnotherClientIsRefused) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const KeyCode keycode = XKeysymToKeycode(other, *x11_keysym_for_code("KeyT"));
    XGrabKey(other, keycode, x11_modifier_mask(shortcut_of("Alt+KeyT").modifiers),
             DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    const auto refused = shortcuts->register_shortcut(shortcut_of("Alt+KeyT"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "HotKey already registered: Alt+KeyT");

    XCloseDisplay(other);
    // Nothing of the refused attempt was kept: once the other client is gone it can be bound.
    EXPECT_TRUE(shortcuts->register_shortcut(shortcut_of("Alt+KeyT")).has_value());
}

TEST_F(X11Shortcuts, SecondRegistrationOfOneCombinationIsRefusedUntilUnregistered) {
    ASSERT_TRUE(shortcuts->register_shortcut(shortcut_of("Alt+KeyY")).has_value());
    const auto again = shortcuts->register_shortcut(shortcut_of("option+y"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "HotKey already registered: Alt+KeyY");

    EXPECT_TRUE(shortcuts->unregister_shortcut(shortcut_of("Alt+KeyY")).has_value());
    EXPECT_TRUE(shortcuts->unregister_shortcut(shortcut_of("Alt+KeyY")).has_value());
    xdotool("key alt+y");
    EXPECT_EQ(settle(), Events{});
    EXPECT_TRUE(shortcuts->register_shortcut(shortcut_of("Alt+KeyY")).has_value());
}

int bad_access_errors = 0;
int count_bad_access(Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess)
        ++bad_access_errors;
    return 0;
}

// How many lock variants of the combination another client was refused.
int refused_to_other_client(std::string_view text) {
    Display* other = XOpenDisplay(nullptr);
    EXPECT_NE(other, nullptr);
    if (other == nullptr)
        return -1;
    const Shortcut shortcut = shortcut_of(text);
    const KeyCode keycode = XKeysymToKeycode(other, *x11_keysym_for_code(shortcut.key));
    bad_access_errors = 0;
    auto* previous = XSetErrorHandler(count_bad_access);
    for (const std::uint32_t variant : x11_lock_variants(Mod2Mask)) {
        XGrabKey(other, keycode, x11_modifier_mask(shortcut.modifiers) | variant,
                 DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    }
    XSync(other, False);
    XSetErrorHandler(previous);
    XCloseDisplay(other);
    return bad_access_errors;
}

TEST_F(X11Shortcuts, GrabCoversEveryLockVariantAndEndsWithTheAddOn) {
    ASSERT_TRUE(shortcuts->register_shortcut(shortcut_of("Alt+KeyU")).has_value());
    EXPECT_EQ(refused_to_other_client("Alt+KeyU"), 4);
    shortcuts.reset();
    EXPECT_EQ(refused_to_other_client("Alt+KeyU"), 0);
}

// The key filter reads the grabs on the main thread while keys arrive; a change from a worker
// would tear them under it, so it is refused and grabs nothing.
TEST_F(X11Shortcuts, ChangesFromAnotherThreadAreRefusedAndLeaveTheGrabsAlone) {
    Status registered;
    Status unregistered;
    std::thread([&] {
        registered = shortcuts->register_shortcut(shortcut_of("Alt+KeyG"));
        unregistered = shortcuts->unregister_shortcut(MARKER);
    }).join();

    for (const Status* refused : {&registered, &unregistered}) {
        ASSERT_FALSE(refused->has_value());
        EXPECT_EQ(refused->error().text(), "global shortcuts are changed on the main thread only");
    }
    EXPECT_EQ(refused_to_other_client("Alt+KeyG"), 0);
    EXPECT_EQ(refused_to_other_client("Ctrl+Alt+Shift+F12"), 4);
    xdotool("key alt+g");
    EXPECT_EQ(settle(), Events{});
}

TEST(X11Keys, EveryParsableKeyHasAKeysym) {
    for (const auto& code : known_key_codes())
        EXPECT_TRUE(x11_keysym_for_code(code).has_value()) << code;
    EXPECT_FALSE(x11_keysym_for_code("Banana").has_value());
}

TEST(X11Keys, ModifierMasksAndLockVariants) {
    EXPECT_EQ(x11_modifier_mask(shortcut_of("Ctrl+Alt+Shift+Super+KeyA").modifiers),
              ControlMask | Mod1Mask | ShiftMask | Mod4Mask);
    EXPECT_EQ(x11_modifier_mask(0), 0U);
    EXPECT_EQ(x11_lock_variants(Mod2Mask),
              (std::vector<std::uint32_t>{0, LockMask, Mod2Mask, LockMask | Mod2Mask}));
    EXPECT_EQ(x11_lock_variants(0), (std::vector<std::uint32_t>{0, LockMask}));
}

}  // namespace
}  // namespace quillan

namespace quillan {
namespace {

// A shortcut change while the program runs takes the new pair's grabs for real and lets the old
// pair go: the old keys no longer reach the program, the new ones do.
TEST_F(X11Shortcuts, ChangedShortcutsAreGrabbedAndTheOldOnesReleased) {
    test::TempDir data;
    test::FakeAppHandle app;
    app.set_global_shortcuts(&*shortcuts);
    app.states().emplace<AppState>(data.path(), std::vector<Note>{}, default_settings(),
                                   std::nullopt, shortcut_of("Alt+Space"), shortcut_of("Alt+KeyR"));
    app.states().emplace<HotkeyState>();
    shortcuts->set_handler(global_shortcut_handler(app));
    ASSERT_TRUE(shortcuts->register_shortcut(shortcut_of("Alt+Space")).has_value());
    ASSERT_TRUE(shortcuts->register_shortcut(shortcut_of("Alt+KeyR")).has_value());

    xdotool("key alt+space");
    ASSERT_TRUE(await([&] { return app.events_named("hotkey-recording-toggle").size() == 1; }));

    ASSERT_TRUE(save_hotkeys(app, "Alt+KeyT", "Alt+KeyY").has_value());

    // The old pair is free for other programs again; the new pair is held.
    EXPECT_EQ(refused_to_other_client("Alt+Space"), 0);
    EXPECT_EQ(refused_to_other_client("Alt+KeyR"), 0);
    EXPECT_EQ(refused_to_other_client("Alt+KeyT"), 4);
    xdotool("key alt+t");
    ASSERT_TRUE(await([&] { return app.events_named("hotkey-recording-toggle").size() == 2; }));
    xdotool("keydown alt keydown y keyup y keyup alt");
    ASSERT_TRUE(await([&] { return !app.events_named("hotkey-ptt-stop").empty(); }));
    EXPECT_EQ(app.events_named("hotkey-ptt-start").size(), 1u);
}

}  // namespace
}  // namespace quillan
