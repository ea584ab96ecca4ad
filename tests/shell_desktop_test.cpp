// The X11 desktop layer and the GTK clipboard against real X servers: a bare one and one that
// openbox manages. Other applications are played by windows of a second connection and by
// xclip. Each test process starts its own servers; skipped when Xvfb, openbox or xclip is
// missing.
#include "base/log.hpp"
#include "base/text.hpp"
#include "linux/desktop_x11.hpp"
#include "shell/clipboard_gtk.hpp"
#include "support/private_display.hpp"
#include "support/temp_dir.hpp"

// Before Xlib, whose macros (None, Bool, Status) would clash with their names.
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#undef Status

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillan {
namespace {

using test::Redirects;
using test::spawn;
using test::start_private_display;
using test::started_processes;

// Upper bound for the waits below. They return as soon as their condition holds, so a generous
// value costs time only when something goes wrong.
constexpr auto PATIENCE = std::chrono::seconds(10);

// ---- processes and servers -------------------------------------------------------------------

// Checks `done` until it holds, reading the connection's traffic in between; false once the
// patience ran out.
template <typename Predicate>
bool wait_until(Display* display, Predicate done) {
    // Measured on the steady clock, so a change of the system time neither shortens nor stretches
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Sleeps at most 10 ms and wakes early on traffic from the server, so conditions that
        // announce themselves with no event, such as a new selection owner, are still polled.
        // XSync then flushes pending requests and moves arrived events into Xlib's queue.
        pollfd watch{ConnectionNumber(display), POLLIN, 0};
        (void)poll(&watch, 1, 10);
        XSync(display, False);
    }
    return true;
}

// Reads the first item of a 32-bit property. The result is empty when the property is missing,
// holds no items, or has another type or format, so callers cannot confuse "not set" with a stored
// 0.
std::optional<unsigned long> read_long(Display* display, Window window, const char* property,
                                       Atom type) {
    Atom actual_type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    // Xlib hands out format 32 items as C longs, 8 bytes each on 64-bit Linux, which is why the
    // item is read as an unsigned long and not as a 32-bit integer.
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 1, False,
                           type, &actual_type, &format, &count, &remaining, &data) == Success &&
        data != nullptr && count == 1 && format == 32)
        value = *reinterpret_cast<unsigned long*>(data);
    // Xlib can allocate a buffer even when no item matched, so it is freed independently of the
    // checks above.
    if (data != nullptr)
        XFree(data);
    return value;
}

// Display names in the form XOpenDisplay takes, not connections; tests open their own.
struct Servers {
    std::string bare;     // no window manager; GTK's display
    std::string managed;  // openbox runs
};

// Starts both servers on the first call and gives the same answer from then on, because the static
// is initialised once. A failure is remembered as well: later callers get null and skip instead of
// trying again. The pointer stays valid until the process ends.
const Servers* servers() {
    static const std::optional<Servers> started = []() -> std::optional<Servers> {
        // `command -v` looks a program up without running it. The && chain gives a status other
        // than 0 as soon as one of the three is not found.
        if (std::system("command -v Xvfb && command -v openbox && command -v xclip") != 0)
            return std::nullopt;
        auto bare = start_private_display();
        auto managed = start_private_display();
        if (!bare || !managed)
            return std::nullopt;
        const pid_t openbox = spawn({"openbox", "--sm-disable"}, *managed);
        if (openbox < 0)
            return std::nullopt;
        // Registered before the checks that follow, so openbox is on the list even when one of
        // them returns early.
        started_processes().push_back(openbox);
        Display* watcher = XOpenDisplay(managed->c_str());
        if (watcher == nullptr)
            return std::nullopt;
        // The property on the root shows that openbox has taken over. Without this wait a test
        // could map its windows before anyone manages them and see the behaviour of a bare server.
        const bool managing = wait_until(watcher, [&] {
            return read_long(watcher, DefaultRootWindow(watcher), "_NET_SUPPORTING_WM_CHECK",
                             XA_WINDOW)
                .has_value();
        });
        XCloseDisplay(watcher);
        if (!managing)
            return std::nullopt;
        // GTK connects to the display named in DISPLAY, so this has to precede gtk_init_check.
        // Limiting GDK to X11 keeps it from choosing another backend, such as Wayland, on a
        // developer's desktop.
        setenv("DISPLAY", bare->c_str(), 1);
        gdk_set_allowed_backends("x11");
        if (gtk_init_check(nullptr, nullptr) != TRUE)
            return std::nullopt;
        return Servers{*bare, *managed};
    }();
    return started ? &*started : nullptr;
}

// ---- another application's windows -----------------------------------------------------------

struct WindowTraits {
    std::string window_class;    // empty: no WM_CLASS
    std::optional<long> pid;     // _NET_WM_PID
    const char* type = nullptr;  // a _NET_WM_WINDOW_TYPE_* name, or none
};

// A key event reduced to what the tests compare: which key, and whether it went down or up.
struct KeySeen {
    bool press = false;
    KeySym keysym = 0;
    unsigned int state = 0;  // the modifiers down; checked on its own, not part of equality
    bool operator==(const KeySeen& other) const {
        return press == other.press && keysym == other.keysym;
    }
};

// Makes GoogleTest print key sequences readably when a comparison fails. It is found by
// argument-dependent lookup, so it has to stay in the namespace of KeySeen.
std::ostream& operator<<(std::ostream& out, const KeySeen& key) {
    // XKeysymToString gives null for a keysym it has no name for, and streaming a null char
    // pointer is undefined, hence the "?" below.
    const char* name = XKeysymToString(key.keysym);
    return out << (key.press ? "press " : "release ") << (name != nullptr ? name : "?")
               << " state=" << key.state;
}

// A second client of the server: the application whose window is in front.
class OtherApp {
  public:
    // `managed` must match the server, since it decides how the focus is given and read. A failed
    // connection leaves `display` null; the fixture checks that before it uses the object.
    OtherApp(const std::string& display_name, bool managed)
        : display(XOpenDisplay(display_name.c_str())), managed_(managed) {}
    ~OtherApp() {
        if (display != nullptr)
            XCloseDisplay(display);
    }
    // The destructor closes the connection, so a copy would close it a second time.
    OtherApp(const OtherApp&) = delete;
    OtherApp& operator=(const OtherApp&) = delete;

    [[nodiscard]] Window root() const { return DefaultRootWindow(display); }
    Atom atom(const char* name) const { return XInternAtom(display, name, False); }

    // A top-level window listening to its keys, mapped once the call returns.
    Window create(const WindowTraits& traits) {
        const Window window = XCreateSimpleWindow(display, root(), 0, 0, 200, 100, 0, 0, 0);
        // Selected before the window is mapped; otherwise the MapNotify awaited below could be
        // sent before this client has asked for it.
        XSelectInput(display, window, StructureNotifyMask | KeyPressMask | KeyReleaseMask);
        if (!traits.window_class.empty()) {
            // XClassHint wants pointers to non-const text, hence the local copies. Xlib copies the
            // strings into the request, so they may end with this block.
            std::string name = "quillan-test";
            std::string window_class = traits.window_class;
            XClassHint hint{name.data(), window_class.data()};
            XSetClassHint(display, window, &hint);
        }
        if (traits.pid) {
            // Xlib reads format 32 data as an array of longs, so the value must be a long in
            // memory; from the address of an int it would read too far on 64-bit Linux.
            const long pid = *traits.pid;
            XChangeProperty(display, window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&pid), 1);
        }
        if (traits.type != nullptr) {
            const Atom type = atom(traits.type);
            XChangeProperty(display, window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
        }
        XMapWindow(display, window);
        XEvent event;
        // Under a window manager the mapping is only a request that the manager carries out later,
        // so the window may not be visible when XMapWindow returns. MapNotify marks the moment it
        // is mapped.
        const bool mapped = wait_until(display, [&] {
            return XCheckTypedWindowEvent(display, window, MapNotify, &event) == True;
        });
        EXPECT_TRUE(mapped) << "the window was never mapped";
        return window;
    }

    // Who has the focus as the window manager (or, without one, the server) sees it.
    Window focused() const {
        // With a manager the client's id is read from the root, and a missing property gives 0.
        // Without one the server is asked, whose answer can also be None, PointerRoot or the root
        // itself.
        if (managed_)
            return read_long(display, root(), "_NET_ACTIVE_WINDOW", XA_WINDOW).value_or(0);
        Window focus = 0;
        int revert_to = 0;
        XGetInputFocus(display, &focus, &revert_to);
        return focus;
    }

    // Gives `window` the focus the way a task bar would, and waits until it has it.
    void focus(Window window) {
        if (managed_) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
            event.xclient.format = 32;
            // The source indication of EWMH: 2 stands for a pager or task bar acting for the user,
            // whereas 1 would be an ordinary application, whose request a manager may turn down.
            event.xclient.data.l[0] = 2;
            // Sent to the root with the substructure masks, because that is where a manager
            // listens; the window that is meant is named inside the event.
            XSendEvent(display, root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &event);
        } else {
            // Focus and stacking are independent in X, so the window is raised separately.
            // XSetInputFocus demands a viewable window, which create() has ensured by waiting for
            // the mapping.
            XRaiseWindow(display, window);
            XSetInputFocus(display, window, RevertToParent, CurrentTime);
        }
        XSync(display, False);
        // ASSERT_TRUE returns from this function only, so after a failure here the calling test
        // still goes on to its own checks.
        ASSERT_TRUE(wait_until(display, [&] { return focused() == window; }))
            << "the window never got the focus";
    }

    // The child of the root that holds `window` (the frame under a reparenting manager).
    Window top_level_of(Window window) const {
        // Climbs until the parent is the root. For a client inside one frame, the first round
        // moves up to the frame and the second returns it; on a bare server the first round
        // returns the window itself. 0 means that the query failed.
        for (;;) {
            Window root_return = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display, window, &root_return, &parent, &children, &count) == 0)
                return 0;
            // Only the parent matters here, but Xlib also allocates the list of children and
            // leaves freeing it to the caller.
            if (children != nullptr)
                XFree(children);
            if (parent == root_return)
                return window;
            window = parent;
        }
    }

    // Whether `upper`'s top-level is stacked above `lower`'s.
    bool stacked_above(Window upper, Window lower) const {
        // Stacking is an order among siblings. Clients inside different frames are not siblings,
        // but their top-levels are, as children of the root.
        const Window upper_top = top_level_of(upper);
        const Window lower_top = top_level_of(lower);
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        XQueryTree(display, root(), &root_return, &parent, &children, &count);
        const std::vector<Window> order(children, children + count);  // bottom first
        if (children != nullptr)
            XFree(children);
        const auto upper_at = std::find(order.begin(), order.end(), upper_top);
        const auto lower_at = std::find(order.begin(), order.end(), lower_top);
        // Both must be found before the positions are compared: a missing window would sit at
        // end() and so count as the topmost.
        return upper_at != order.end() && lower_at != order.end() && upper_at > lower_at;
    }

    // The key events `window` received, up to the release of `last`.
    std::vector<KeySeen> keys_until_release_of(Window window, KeySym last) {
        std::vector<KeySeen> seen;
        // The condition has a side effect: each round moves the queued key events into `seen`, in
        // the order they arrived, and only then looks at the last one. The events are used up, so
        // a later call starts with newer keys. On a timeout the incomplete list is returned, and
        // the caller's comparison shows what was missing.
        const bool complete = wait_until(display, [&] {
            XEvent event;
            while (XCheckWindowEvent(display, window, KeyPressMask | KeyReleaseMask, &event)) {
                // Level 0 of group 0 is the unshifted symbol, so V typed under Control and Shift
                // is recorded as XK_v. The modifiers are kept in `state`, which X reports as it
                // was just before the event.
                seen.push_back({event.type == KeyPress,
                                XkbKeycodeToKeysym(display, event.xkey.keycode, 0, 0),
                                event.xkey.state});
            }
            return !seen.empty() && !seen.back().press && seen.back().keysym == last;
        });
        EXPECT_TRUE(complete) << "the keys never arrived";
        return seen;
    }

    // The keys the server has down now.
    std::vector<KeySym> keys_down() const {
        // One bit for each of 256 keycodes. Keycode 37, for example, is bit 5 of byte 4, since 37
        // / 8 = 4 and 37 % 8 = 5.
        std::array<char, 32> keys{};
        XQueryKeymap(display, keys.data());
        std::vector<KeySym> down;
        // Starts at 8 because X has no lower keycodes.
        for (int keycode = 8; keycode < 256; ++keycode) {
            if ((static_cast<unsigned char>(keys[keycode / 8]) >> (keycode % 8)) & 1U)
                down.push_back(XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0));
        }
        return down;
    }

    // Public, so that tests can make Xlib calls in the name of this application.
    Display* display;

  private:
    bool managed_;
};

// ---- the desktop layer -----------------------------------------------------------------------

class DesktopOnServer : public ::testing::TestWithParam<bool> {
  protected:
    // Gives each test a fresh connection for the other application and a fresh desktop layer, both
    // on the server the parameter picks: true for the one with openbox, false for the bare one. A
    // skip or a fatal failure here keeps the test body from running.
    void SetUp() override {
        if (servers() == nullptr)
            GTEST_SKIP() << "needs Xvfb, openbox and xclip";
        display_name = managed() ? servers()->managed : servers()->bare;
        // Built in place, because OtherApp can be neither copied nor moved.
        app.emplace(display_name, managed());
        ASSERT_NE(app->display, nullptr);
        auto created = X11DesktopWindows::create(display_name);
        ASSERT_TRUE(created.has_value()) << created.error().text();
        desktop = std::move(*created);
    }

    [[nodiscard]] bool managed() const { return GetParam(); }

    // Waits until the desktop layer reports `window` in front.
    bool foreground_becomes(Window window) {
        // The desktop layer asks over its own connection, while the pauses between the attempts
        // watch the application's. Polling is needed because a raise takes effect some time after
        // the call.
        return wait_until(app->display, [&] {
            const auto found = desktop->foreground_window();
            return found && found->window == window;
        });
    }

    std::string display_name;
    // Members are destroyed in reverse order, so the desktop layer goes before this connection.
    // Closing the connection makes the server destroy the windows created through it, which leaves
    // the shared server clear for the next test.
    std::optional<OtherApp> app;
    std::unique_ptr<X11DesktopWindows> desktop;
};

struct ForegroundCase {
    const char* label;
    WindowTraits traits;
    WindowRole role;
};

TEST_P(DesktopOnServer, ForegroundIsTheOtherApplicationsWindowWithItsPidClassAndRole) {
    // A window with this process's own pid is reported like the others, not filtered out, and one
    // without properties is still found, with an empty class and no pid. Only the types for
    // desktop and dock lead to a role other than Normal.
    const std::vector<ForegroundCase> cases{
        {"a text editor", {"Gedit", 4242, nullptr}, WindowRole::Normal},
        {"this program's own window", {"Quillan-deruz", getpid(), nullptr}, WindowRole::Normal},
        {"a window without class or pid", {"", std::nullopt, nullptr}, WindowRole::Normal},
        {"a normal window by type",
         {"Mousepad", 4243, "_NET_WM_WINDOW_TYPE_NORMAL"},
         WindowRole::Normal},
        {"the desktop", {"Xfdesktop", 4244, "_NET_WM_WINDOW_TYPE_DESKTOP"}, WindowRole::Desktop},
        {"a panel", {"Xfce4-panel", 4245, "_NET_WM_WINDOW_TYPE_DOCK"}, WindowRole::Dock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Window window = app->create(c.traits);
        app->focus(window);
        const auto found = desktop->foreground_window();
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->window, window);
        EXPECT_EQ(found->pid, c.traits.pid);
        EXPECT_EQ(found->window_class, c.traits.window_class);
        EXPECT_EQ(found->role, c.role);
        // Removed before the next row, so that the focus of this window cannot carry over into the
        // next check.
        XDestroyWindow(app->display, window);
        XSync(app->display, False);
    }
}

TEST_P(DesktopOnServer, WindowExistsUntilItIsDestroyed) {
    const Window window = app->create({"Gedit"});
    EXPECT_TRUE(desktop->window_exists(window));
    XDestroyWindow(app->display, window);
    // X keeps requests in order only within one connection. XSync returns once the server has
    // carried out the destruction, so the desktop layer's question, on another connection, surely
    // comes after it.
    XSync(app->display, False);
    EXPECT_FALSE(desktop->window_exists(window));
    EXPECT_FALSE(desktop->window_exists(0));
    // An id the server never handed out, past every client's range.
    EXPECT_FALSE(desktop->window_exists(0x7fffffff));
}

TEST_P(DesktopOnServer, RaisedWindowBecomesTheForegroundOnTopOfTheOthers) {
    const Window target = app->create({"Gedit", 4242});
    const Window other = app->create({"Firefox", 4343});
    // The other window goes to the front first; the target might otherwise be there already, and
    // the raise would prove nothing.
    app->focus(other);
    ASSERT_TRUE(foreground_becomes(other));

    desktop->raise_window(target);
    EXPECT_TRUE(foreground_becomes(target)) << "the raised window never came to the front";
    // Having the focus does not imply being on top, so the stacking is checked on its own.
    EXPECT_TRUE(app->stacked_above(target, other));
}

TEST_P(DesktopOnServer, RaisingAWindowThatIsGoneLeavesTheForegroundAlone) {
    const Window gone = app->create({"Gedit"});
    const Window other = app->create({"Firefox"});
    app->focus(other);
    XDestroyWindow(app->display, gone);
    XSync(app->display, False);

    // The id no longer names a window, and requests that use such an id are answered with a
    // BadWindow error, for which Xlib's default handler ends the process. Merely getting past this
    // call is part of the check.
    desktop->raise_window(gone);
    // Another request after it: once it is answered, the raise has been handled.
    EXPECT_TRUE(desktop->window_exists(other));
    const auto found = desktop->foreground_window();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->window, other);
}

TEST_P(DesktopOnServer, PasteKeystrokeReachesTheFocusedWindowWithoutTheHeldAlt) {
    const Window target = app->create({"Gedit"});
    app->focus(target);
    // The user still holds the Alt of the shortcut that ended the take.
    const KeyCode alt = XKeysymToKeycode(app->display, XK_Alt_L);
    // XTest acts as if the key were pressed on the keyboard, so the server regards Alt as held
    // until something releases it. With Alt still down the target would receive Ctrl+Alt+V.
    XTestFakeKeyEvent(app->display, alt, True, CurrentTime);
    XSync(app->display, False);

    const auto sent = desktop->send_paste_keystroke(PasteKeys::ControlV);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();

    const auto keys = app->keys_until_release_of(target, XK_Control_L);
    // The first press is the one made above by the test. The release after it comes from the
    // desktop layer, before Control goes down, and Alt is not pressed again afterwards.
    const std::vector<KeySeen> expected{
        {true, XK_Alt_L}, {false, XK_Alt_L}, {true, XK_Control_L},
        {true, XK_v},     {false, XK_v},     {false, XK_Control_L},
    };
    // Fatal on a mismatch, because the access to keys[3] below relies on the full sequence.
    ASSERT_EQ(keys, expected);
    const KeySeen& v_press = keys[3];
    // The mask picks out Control, Alt (Mod1), Shift and Mod4, so lock keys such as Caps Lock do
    // not affect the result.
    EXPECT_EQ(v_press.state & (ControlMask | Mod1Mask | ShiftMask | Mod4Mask), ControlMask)
        << "V was typed with other modifiers than Control";
    // This includes the Alt, which the test itself never releases.
    EXPECT_EQ(app->keys_down(), std::vector<KeySym>{}) << "a key stayed down";
}

TEST_P(DesktopOnServer, TerminalPasteKeysReachTheFocusedWindowAsTheirChords) {
    struct Case {
        const char* label;
        PasteKeys keys;
        std::vector<KeySeen> expected;
        unsigned int modifiers_of_the_key;
    };
    const std::vector<Case> cases{
        {"Ctrl+Shift+V",
         PasteKeys::ControlShiftV,
         {{true, XK_Control_L},
          {true, XK_Shift_L},
          {true, XK_v},
          {false, XK_v},
          {false, XK_Shift_L},
          {false, XK_Control_L}},
         ControlMask | ShiftMask},
        {"Shift+Insert",
         PasteKeys::ShiftInsert,
         {{true, XK_Shift_L}, {true, XK_Insert}, {false, XK_Insert}, {false, XK_Shift_L}},
         ShiftMask},
    };
    const Window target = app->create({"XTerm"});
    app->focus(target);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto sent = desktop->send_paste_keystroke(c.keys);
        ASSERT_TRUE(sent.has_value()) << sent.error().text();

        // The last expected event is the release of the chord's first key, so its keysym tells
        // where to stop reading.
        const auto keys = app->keys_until_release_of(target, c.expected.back().keysym);
        ASSERT_EQ(keys, c.expected);
        // The presses fill the first half of the sequence and the releases the second, so the last
        // press sits just before the middle: 6 / 2 - 1 = 2 is the V, 4 / 2 - 1 = 1 is the Insert.
        const KeySeen& key_press = keys[c.expected.size() / 2 - 1];
        // Since the state is the one before the event, it shows the modifiers pressed earlier in
        // the chord.
        EXPECT_EQ(key_press.state & (ControlMask | Mod1Mask | ShiftMask | Mod4Mask),
                  c.modifiers_of_the_key);
        EXPECT_EQ(app->keys_down(), std::vector<KeySym>{}) << "a key stayed down";
    }
}

// Runs the fixture's tests once on each server. The names replace the default numbering in the
// test output.
INSTANTIATE_TEST_SUITE_P(WindowManager, DesktopOnServer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Openbox") : std::string("None");
                         });

// Without a window manager: what only the bare server shows.
class DesktopWithoutManager : public DesktopOnServer {};

TEST_P(DesktopWithoutManager, FocusOnAChildWindowReportsItsTopLevel) {
    const Window top_level = app->create({"Gedit", 4242});
    // Made directly rather than through create(), because its parent is the Gedit window and not
    // the root. It has no class or pid of its own, so finding those of the parent shows that the
    // layer climbed up to the top-level.
    const Window child = XCreateSimpleWindow(app->display, top_level, 0, 0, 50, 20, 0, 0, 0);
    XMapWindow(app->display, child);
    XSync(app->display, False);
    app->focus(child);

    const auto found = desktop->foreground_window();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->window, top_level);
    EXPECT_EQ(found->window_class, "Gedit");
    EXPECT_EQ(found->pid, 4242);
}

TEST_P(DesktopWithoutManager, NoForegroundWhenNobodyChoseAWindow) {
    // None and PointerRoot are special focus values, not windows. In these cases no application
    // window has the focus, and the answer must be empty rather than one of these values passed on
    // as a window.
    const std::vector<std::pair<const char*, Window>> focus_values{
        {"None", None}, {"PointerRoot", PointerRoot}, {"the root", app->root()}};
    for (const auto& [label, focus] : focus_values) {
        SCOPED_TRACE(label);
        // Set directly, because OtherApp::focus would also raise the value as a window, which None
        // and PointerRoot are not.
        XSetInputFocus(app->display, focus, RevertToNone, CurrentTime);
        XSync(app->display, False);
        EXPECT_EQ(desktop->foreground_window(), std::nullopt);
    }
}

TEST_P(DesktopWithoutManager, PropertiesComeFromTheClientWindowInsideAFrame) {
    // A frame as a window manager without the EWMH check would build it: the client inside
    // carries WM_STATE, the frame nothing.
    const Window frame = app->create({});
    // Placed at 4, 20 inside the frame, leaving room for a border and a title bar as a manager
    // would.
    const Window client = XCreateSimpleWindow(app->display, frame, 4, 20, 100, 50, 0, 0, 0);
    std::string name = "quillan-test";
    std::string window_class = "Gedit";
    XClassHint hint{name.data(), window_class.data()};
    XSetClassHint(app->display, client, &hint);
    const std::array<long, 2> state{1, 0};  // NormalState, no icon
    const Atom wm_state = app->atom("WM_STATE");
    // WM_STATE is both the name of the property and its type, hence the same atom twice.
    XChangeProperty(app->display, client, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state.data()), 2);
    XMapWindow(app->display, client);
    XSync(app->display, False);
    // The focus goes to the frame, so the layer has to search downwards for the client, the
    // reverse of the case with a focused child.
    app->focus(frame);

    const auto found = desktop->foreground_window();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->window, client);
    EXPECT_EQ(found->window_class, "Gedit");
}

// Root properties a window manager left behind when it died.
class LeftoverManagerProperties {
  public:
    explicit LeftoverManagerProperties(OtherApp& app) : app_(app) {}
    // Runs even when an assertion ends the test early. The bare server is shared by the tests of
    // this process, and the leftover properties could mislead the ones that follow.
    ~LeftoverManagerProperties() {
        XDeleteProperty(app_.display, app_.root(), app_.atom("_NET_SUPPORTING_WM_CHECK"));
        XDeleteProperty(app_.display, app_.root(), app_.atom("_NET_ACTIVE_WINDOW"));
        XSync(app_.display, False);
    }
    void set(const char* property, unsigned long window) {
        XChangeProperty(app_.display, app_.root(), app_.atom(property), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&window), 1);
        // Ensures the property is in place before the desktop layer looks for it over its own
        // connection.
        XSync(app_.display, False);
    }

  private:
    OtherApp& app_;
};

TEST_P(DesktopWithoutManager, CheckWindowOfADeadManagerMeansThereIsNone) {
    const Window focused = app->create({"Gedit"});
    const Window stale_active = app->create({"Firefox"});
    const Window dead_check = app->create({});
    // Only the id is needed: a check property that points to a window no longer there is what a
    // manager leaves when it dies.
    XDestroyWindow(app->display, dead_check);
    LeftoverManagerProperties leftovers(*app);
    leftovers.set("_NET_SUPPORTING_WM_CHECK", dead_check);
    leftovers.set("_NET_ACTIVE_WINDOW", stale_active);
    // The server's focus and _NET_ACTIVE_WINDOW now name different windows on purpose, so the
    // result reveals which of the two the layer relied on.
    app->focus(focused);

    const auto found = desktop->foreground_window();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->window, focused);
    // Raising goes the way without a manager too: nobody would answer the request.
    desktop->raise_window(stale_active);
    EXPECT_TRUE(foreground_becomes(stale_active));
}

// Takes `keysym` off the keyboard until the end of the scope.
class RemovedKey {
  public:
    // Blanks the whole row of the key, in each of its columns, and keeps the old row for the
    // destructor. The map belongs to the server, not to a connection, so the desktop layer is
    // affected too. A keysym without a key changes nothing and leaves removed() false.
    RemovedKey(Display* display, KeySym keysym)
        : display_(display), keycode_(XKeysymToKeycode(display, keysym)) {
        if (keycode_ == 0)
            return;
        KeySym* symbols = XGetKeyboardMapping(display_, keycode_, 1, &per_keycode_);
        saved_.assign(symbols, symbols + per_keycode_);
        XFree(symbols);
        // As wide as the row that was read, so that saved and blank rows have the same layout when
        // they are sent.
        std::vector<KeySym> none(per_keycode_, NoSymbol);
        XChangeKeyboardMapping(display_, keycode_, per_keycode_, none.data(), 1);
        XSync(display_, False);
    }
    ~RemovedKey() {
        if (keycode_ == 0)
            return;
        // Puts the saved row back on the same keycode. The keycode is remembered because the
        // keysym could not be looked up while it is off the map.
        XChangeKeyboardMapping(display_, keycode_, per_keycode_, saved_.data(), 1);
        XSync(display_, False);
    }
    RemovedKey(const RemovedKey&) = delete;
    RemovedKey& operator=(const RemovedKey&) = delete;
    [[nodiscard]] bool removed() const { return keycode_ != 0; }

  private:
    Display* display_;
    KeyCode keycode_;
    int per_keycode_ = 0;
    std::vector<KeySym> saved_;
};

TEST_P(DesktopWithoutManager, KeyboardWithoutAVKeyFailsAndPressesNothing) {
    const Window target = app->create({"Gedit"});
    app->focus(target);
    // The connection learns the keymap before the change, as a running program would.
    ASSERT_TRUE(desktop->send_paste_keystroke(PasteKeys::ControlV).has_value());
    (void)app->keys_until_release_of(target, XK_Control_L);
    {
        // The inner scope brings the key back before the last paste of this test.
        RemovedKey removed(app->display, XK_v);
        ASSERT_TRUE(removed.removed());
        const auto sent = desktop->send_paste_keystroke(PasteKeys::ControlV);
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().kind(), AppError::Kind::Internal);
        EXPECT_EQ(sent.error().text(), "the keyboard has no key for v");
        // The round trip collects key events the server has already sent, so the next check does
        // not pass just because they were still unread.
        XSync(app->display, False);
        XEvent event;
        EXPECT_FALSE(XCheckWindowEvent(app->display, target, KeyPressMask, &event))
            << "a key was pressed";
        // Rules out stopping halfway, with Control already down when V turns out to be missing.
        EXPECT_EQ(app->keys_down(), std::vector<KeySym>{});
    }
    // Once the key is back the paste works again on the same connection.
    ASSERT_TRUE(desktop->send_paste_keystroke(PasteKeys::ControlV).has_value());
    const auto keys = app->keys_until_release_of(target, XK_Control_L);
    // Control and V, each pressed and released.
    EXPECT_EQ(keys.size(), 4u);
}

// The whole keyboard map, as the core protocol reports it.
std::vector<KeySym> keyboard_map(Display* display) {
    int min_keycode = 0;
    int max_keycode = 0;
    XDisplayKeycodes(display, &min_keycode, &max_keycode);
    int per_keycode = 0;
    KeySym* symbols = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode),
                                          max_keycode - min_keycode + 1, &per_keycode);
    // Both ends of the range count: keycodes 8 to 255 make 255 - 8 + 1 = 248 rows, laid end to
    // end, each per_keycode symbols wide.
    std::vector<KeySym> map(symbols, symbols + (max_keycode - min_keycode + 1) * per_keycode);
    XFree(symbols);
    return map;
}

TEST_P(DesktopWithoutManager, TypingPressesAKeyForEachCharacterAndLeavesTheKeyboardAsItWas) {
    const Window target = app->create({"XTerm"});
    app->focus(target);
    const std::vector<KeySym> map_before = keyboard_map(app->display);
    // Two characters a US keyboard lacks, one that needs Shift, a CR LF typed as one Return.
    const std::string text = "Gr\u00fc\u00dfe \u2713\r\n";

    // Typing runs on a thread of its own so that this one can read the keys while they arrive, as
    // the receiving application would. The two threads use different connections: the desktop
    // layer's there, the application's here.
    auto typing = std::async(std::launch::async, [&] { return desktop->type_text(text); });
    const auto keys = app->keys_until_release_of(target, XK_Return);
    const Status typed = typing.get();

    ASSERT_TRUE(typed.has_value()) << typed.error().text();
    std::vector<bool> shifted;
    // Presses of Shift itself are left out, so that one entry remains for each character typed.
    for (const KeySeen& key : keys) {
        if (key.press && key.keysym != XK_Shift_L)
            shifted.push_back((key.state & ShiftMask) != 0);
    }
    // Eight presses, once CR LF has become one Return: G, r, ü, ß, e, space, ✓, Return. Only the G
    // carries Shift; the characters missing from the keyboard arrive without it.
    EXPECT_EQ(shifted, (std::vector<bool>{true, false, false, false, false, false, false, false}));
    EXPECT_EQ(app->keys_down(), std::vector<KeySym>{}) << "a key stayed down";
    // The map is compared as a whole, so a key that was bound for a missing character and not
    // given back would show wherever it lies.
    EXPECT_EQ(keyboard_map(app->display), map_before) << "a borrowed key stayed bound";
}

TEST_P(DesktopWithoutManager, TextLackingMoreCharactersThanThereAreFreeKeysTypesNothing) {
    const Window target = app->create({"XTerm"});
    app->focus(target);
    const std::vector<KeySym> map_before = keyboard_map(app->display);
    std::string text;
    // These are 300 different characters, while X has at most 248 keycodes, from 8 to 255.
    // Whatever the layout, one free key for each cannot exist.
    for (char32_t code = 0x4e00; code < 0x4e00 + 300; ++code)
        append_utf8(text, code);

    const Status typed = desktop->type_text(text);

    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().kind(), AppError::Kind::Internal);
    // Only the end is compared, which leaves the number of free keys on the server's keyboard
    // open.
    EXPECT_TRUE(typed.error().text().ends_with("free keys for the 300 characters it lacks"))
        << typed.error().text();
    XSync(app->display, False);
    XEvent event;
    EXPECT_FALSE(XCheckWindowEvent(app->display, target, KeyPressMask, &event))
        << "a key was pressed";
    // Together with the check for a key press this makes typing all or nothing: a shortage leaves
    // neither part of the text nor a changed key behind.
    EXPECT_EQ(keyboard_map(app->display), map_before);
}

// Deriving from DesktopOnServer passes on the fixture but not its instantiation, so the suite
// needs this one. The single value false selects the bare server.
INSTANTIATE_TEST_SUITE_P(Bare, DesktopWithoutManager, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return std::string("None"); });

TEST(X11DesktopWindowsCreate, FailsWithoutAServerOrWithoutXTest) {
    if (servers() == nullptr)
        GTEST_SKIP() << "needs Xvfb, openbox and xclip";
    // This server can be reached and differs only in lacking the extension, so its case gets past
    // opening the display and fails at the later check.
    const auto without_xtest = start_private_display({"-extension", "XTEST"});
    ASSERT_TRUE(without_xtest.has_value());
    const std::vector<std::pair<std::string, std::string>> cases{
        {":2147483000", "cannot open the X display :2147483000"},
        {*without_xtest, "the X server has no XTest extension"},
    };
    for (const auto& [display, message] : cases) {
        SCOPED_TRACE(display);
        const auto created = X11DesktopWindows::create(display);
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error().kind(), AppError::Kind::Internal);
        EXPECT_EQ(created.error().text(), message);
    }
}

// ---- the clipboard ---------------------------------------------------------------------------

// The shell's run_on_main: the work runs in a later iteration of the main loop.
void post_to_main_loop(std::function<void()> work) {
    // The function moves to the heap and belongs to the source: GLib calls the last callback when
    // the source goes away, whether or not the work ran. G_SOURCE_REMOVE makes it run once.
    // Sources may be added from other threads, which is how a worker hands over its work.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs the main loop until `done` holds or the patience ran out.
template <typename Predicate>
bool run_main_loop_until(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    // The iterations do not block, because a condition such as a finished worker does not wake the
    // main context; a blocking one could sleep past it.
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE);
    // Asked again, since the condition may have come true in the very round in which the deadline
    // passed.
    return done();
}

// Runs `work` on a worker thread while this thread runs the main loop, as in the program.
template <typename Work>
auto on_worker(Work work) -> std::invoke_result_t<Work&> {
    // launch::async forces a real thread. A deferred task would run only inside get() and would
    // never be reported as ready to the loop below.
    auto answer = std::async(std::launch::async, std::move(work));
    const bool done = run_main_loop_until(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(done) << "the worker never finished";
    return answer.get();
}

// `status` is the raw value from waitpid, 0 for a normal exit with code 0. It stays -1 when the
// program was not started or had to be killed.
struct Finished {
    int status = -1;
    std::string output;
};

// Runs a program on GTK's display while the main loop keeps serving the clipboard.
Finished run_while_serving(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe(out) != 0)
        return {};
    // The child gets the writing end as its output and is told to close its copy of the reading
    // end.
    const pid_t pid =
        spawn(argv, servers()->bare, {.stdout_fd = out[1], .close_in_child = {out[0]}});
    // As long as this process held the writing end open, the read loop below would never see the
    // end of the output.
    close(out[1]);
    Finished finished;
    if (pid > 0) {
        // WNOHANG makes waitpid return at once while the child runs, so the main loop keeps
        // turning. A blocking wait would stall both sides: the child asks GTK for the clipboard,
        // and GTK answers only from this loop.
        const bool ended =
            run_main_loop_until([&] { return waitpid(pid, &finished.status, WNOHANG) == pid; });
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Read only after the child has ended, so its output has to fit the pipe's buffer, 64 KiB by
    // default on Linux. The tests paste short texts.
    char buffer[4096];
    ssize_t count = 0;
    while ((count = read(out[0], buffer, sizeof buffer)) > 0)
        finished.output.append(buffer, static_cast<std::size_t>(count));
    close(out[0]);
    return finished;
}

// xclip holding the clipboard with `content` of `target` type, until the end of the scope.
class XclipOffer {
  public:
    XclipOffer(Display* watcher, const std::string& target, const std::string& content)
        : watcher_(watcher) {
        const Atom clipboard = XInternAtom(watcher_, "CLIPBOARD", False);
        // The clipboard may already have an owner, such as GTK after an earlier test. Only a
        // change to a different owner shows that xclip has taken over.
        const Window before = XGetSelectionOwner(watcher_, clipboard);
        int in[2];
        if (pipe(in) != 0)
            return;
        // -quiet keeps xclip in the foreground. It would otherwise fork into the background, and
        // `pid_` would name a process already gone instead of the one that holds the clipboard.
        pid_ = spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"},
                     servers()->bare, {.stdin_fd = in[0], .close_in_child = {in[1]}});
        close(in[0]);
        (void)write(in[1], content.data(), content.size());
        // The end of input tells xclip that the content is complete. The child closes its own copy
        // of this end, or it would go on waiting for itself.
        close(in[1]);
        // GTK may own the clipboard now; its answers need the main loop.
        owning_ = pid_ > 0 && run_main_loop_until([&] {
                      XSync(watcher_, False);
                      const Window owner = XGetSelectionOwner(watcher_, clipboard);
                      return owner != None && owner != before;
                  });
    }
    ~XclipOffer() { quit(); }
    XclipOffer(const XclipOffer&) = delete;
    XclipOffer& operator=(const XclipOffer&) = delete;

    [[nodiscard]] bool owning() const { return owning_; }

    // Ends xclip; the clipboard then has no owner.
    void quit() {
        // Lets the destructor call quit() again after a test has already done so.
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        const Atom clipboard = XInternAtom(watcher_, "CLIPBOARD", False);
        // The server drops the ownership when it sees the connection close, which need not have
        // happened when the process is reaped, so the owner is polled until there is none.
        EXPECT_TRUE(
            wait_until(watcher_, [&] { return XGetSelectionOwner(watcher_, clipboard) == None; }));
    }

  private:
    Display* watcher_;
    pid_t pid_ = -1;
    bool owning_ = false;
};

class GtkClipboard : public ::testing::Test {
  protected:
    void SetUp() override {
        if (servers() == nullptr)
            GTEST_SKIP() << "needs Xvfb, openbox and xclip";
        // A plain Xlib connection beside GTK's own, for looking at the selection's owner without
        // going through GTK.
        watcher = XOpenDisplay(servers()->bare.c_str());
        ASSERT_NE(watcher, nullptr);
    }
    void TearDown() override {
        if (watcher != nullptr)
            XCloseDisplay(watcher);
    }

    // More patience than the program's own: a loaded test machine (sanitizers, tests in
    // parallel) can take longer than two seconds to get the main loop round.
    GtkClipboardText clipboard{post_to_main_loop, std::chrono::seconds(20)};
    Display* watcher = nullptr;
};

// Holds characters of two and three bytes in UTF-8, a line break and a tab, so a conversion that
// alters one of them shows up in the comparison.
constexpr const char* DICTATED = "Grüße — dictated ✓\nsecond line\t end";

TEST_F(GtkClipboard, TextWrittenFromAWorkerIsReadBackAndServedToOtherApplications) {
    const auto written = on_worker([&] { return clipboard.write_text(DICTATED); });
    ASSERT_TRUE(written.has_value()) << written.error().text();

    const auto read = on_worker([&] { return clipboard.read_text(); });
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, std::optional<std::string>(DICTATED));

    // A separate process has to obtain the text through the X server, which reading it back within
    // this process would not prove.
    const auto pasted = run_while_serving({"xclip", "-selection", "clipboard", "-o"});
    EXPECT_EQ(pasted.status, 0);
    EXPECT_EQ(pasted.output, DICTATED);
}

TEST_F(GtkClipboard, PrimarySelectionIsServedApartFromTheClipboardAndEveryReadIsCounted) {
    // Both writes happen in one piece of work, the second only if the first succeeded. The primary
    // selection is read after the clipboard was written, so an overwrite of one by the other would
    // show.
    const auto written = on_worker([&] {
        auto both = clipboard.write_selection(Selection::Primary, "selected for the terminal");
        if (both)
            both = clipboard.write_text(DICTATED);
        return both;
    });
    ASSERT_TRUE(written.has_value()) << written.error().text();
    const auto read = on_worker([&] { return clipboard.read_selection(Selection::Primary); });
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, std::optional<std::string>("selected for the terminal"));

    struct Case {
        Selection selection;
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases{
        {Selection::Primary, "primary", "selected for the terminal"},
        {Selection::Clipboard, "clipboard", DICTATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters run on, and the reads above may have moved them, so only the difference
        // made by the one paste below is checked.
        const std::uint64_t primary_before = clipboard.times_read(Selection::Primary);
        const std::uint64_t clipboard_before = clipboard.times_read(Selection::Clipboard);

        const auto pasted = run_while_serving({"xclip", "-selection", c.name, "-o"});

        EXPECT_EQ(pasted.status, 0);
        EXPECT_EQ(pasted.output, c.text);
        const bool primary = c.selection == Selection::Primary;
        // The paste raises the count of its own selection by exactly 1 and leaves the other
        // unchanged. For the primary row the additions are 1 and 0, for the clipboard row 0 and 1.
        EXPECT_EQ(clipboard.times_read(Selection::Primary), primary_before + (primary ? 1 : 0));
        EXPECT_EQ(clipboard.times_read(Selection::Clipboard), clipboard_before + (primary ? 0 : 1));
    }
}

TEST_F(GtkClipboard, OnTheMainThreadTheWorkRunsAtOnce) {
    // Handing over work fails the test. Queuing it from the main thread would mean waiting for a
    // loop that this same thread has to run.
    GtkClipboardText inline_clipboard(
        [](std::function<void()>) { ADD_FAILURE() << "work was queued from the main thread"; });
    ASSERT_TRUE(inline_clipboard.write_text("from the main thread").has_value());
    const auto read = inline_clipboard.read_text();
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, std::optional<std::string>("from the main thread"));
}

// An empty `expected` stands for a successful read that found no text, which is different from a
// read that fails.
struct OfferCase {
    const char* label;
    std::string target;
    std::string content;
    bool owner_quits;
    std::optional<std::string> expected;
};

TEST_F(GtkClipboard, ReadGivesTheTextAnotherApplicationOffersAndNothingElse) {
    const std::vector<OfferCase> cases{
        {"text", "UTF8_STRING", "offered by another app ✓", false, "offered by another app ✓"},
        {"an image only", "image/png", std::string("\x89PNG\r\n\x1a\n", 8), false, std::nullopt},
        {"no owner", "UTF8_STRING", "gone with its owner", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Lives for one round, so its destructor takes the offer away before the next row starts.
        XclipOffer offer(watcher, c.target, c.content);
        ASSERT_TRUE(offer.owning()) << "xclip never took the clipboard";
        if (c.owner_quits)
            offer.quit();
        const auto read = on_worker([&] { return clipboard.read_text(); });
        ASSERT_TRUE(read.has_value()) << read.error().text();
        EXPECT_EQ(*read, c.expected);
        // The main thread itself runs the loop while the owner answers.
        const auto read_inline = clipboard.read_text();
        ASSERT_TRUE(read_inline.has_value()) << read_inline.error().text();
        EXPECT_EQ(*read_inline, c.expected);
    }
}

TEST_F(GtkClipboard, TextThatIsNotUtf8IsRefusedAndTheClipboardKept) {
    ASSERT_TRUE(clipboard.write_text("kept").has_value());
    // The bytes 0xff and 0xfe never occur in UTF-8.
    const auto refused = clipboard.write_text("\xff\xfe broken");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "the text for the clipboard is not UTF-8");
    // The old text is still there, so the refusal came before the clipboard was touched.
    EXPECT_EQ(clipboard.read_text().value(), std::optional<std::string>("kept"));
}

TEST_F(GtkClipboard, MainLoopThatNeverRunsTheWorkGivesAnError) {
    // Declared outside the loop, so the work of the second case can still be run once its callers
    // have given up.
    std::vector<std::function<void()>> held;
    struct Case {
        const char* label;
        GtkClipboardText::RunOnMain run_on_main;
    };
    const std::vector<Case> cases{
        {"the work is dropped", [](std::function<void()>) {}},
        {"the work waits forever",
         [&](std::function<void()> work) { held.push_back(std::move(work)); }},
    };
    ASSERT_TRUE(clipboard.write_text("before").has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A short patience, since both calls are meant to use it up. They go through on_worker
        // because on the main thread the work would run at once and run_on_main would not be
        // asked.
        GtkClipboardText stuck(c.run_on_main, std::chrono::milliseconds(50));
        const auto read = on_worker([&] { return stuck.read_text(); });
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().text(), "the clipboard did not answer");
        const auto written = on_worker([&] { return stuck.write_text("too late"); });
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().text(), "the clipboard did not answer");
    }
    // The main loop gets to the work after the callers gave up: the write reported as failed
    // does not happen behind their backs.
    for (auto& work : held)
        work();
    // Lets the loop finish whatever the late work set off, so that a write that did happen would
    // be visible in the next line.
    ASSERT_TRUE(run_main_loop_until([] { return g_main_context_pending(nullptr) == FALSE; }));
    EXPECT_EQ(clipboard.read_text().value(), std::optional<std::string>("before"));
}

// Contents this process put on the clipboard itself; GTK calls `on_clear` on the main thread,
// in the middle of the next write, when that write takes the clipboard over.
struct OwnContents {
    // Set by the test, and called from within GTK's handover of the clipboard.
    std::function<void()> on_clear;

    // `::GtkClipboard`: the fixture below takes the name within this file.
    static void serve(::GtkClipboard*, GtkSelectionData*, guint, gpointer) {}
    // GTK passes back the pointer given when the contents were set, so that object must live until
    // the clipboard has been taken over.
    static void clear(::GtkClipboard*, gpointer data) {
        static_cast<OwnContents*>(data)->on_clear();
    }
};

bool file_mentions(const std::filesystem::path& path, std::string_view text) {
    // A file that does not exist yet counts as no mention, and this overload of exists() reports
    // errors through the code instead of throwing.
    std::error_code error;
    return std::filesystem::exists(path, error) &&
           test::read_bytes(path).find(text) != std::string::npos;
}

// The main loop, late, starts a write just as the caller's patience runs out: the text does
// reach the clipboard, so the caller must not be told the write failed.
TEST_F(GtkClipboard, WriteTheMainThreadBeganAsThePatienceRanOutIsReportedAsDone) {
    // The log is sent to a file because the test learns from its text that the caller has begun to
    // wait for the outcome of the write.
    test::TempDir logs;
    testing::reset_log_path();
    ASSERT_TRUE(set_log_path(logs / "quillan.log"));

    // Two signals cross the threads: `write_begun` goes from the main thread to the writer,
    // `answer` from the writer back to the main thread.
    std::promise<void> clearing;
    std::shared_future<void> write_begun = clearing.get_future().share();
    std::promise<Status> answered;
    std::shared_future<Status> answer = answered.get_future().share();
    OwnContents previous;
    // Holds the main thread inside the write until the caller has given its answer or said that
    // it waits for the write's outcome.
    previous.on_clear = [&] {
        // Releases the writer, whose 10 ms of patience start now, while this thread stays inside
        // the write.
        clearing.set_value();
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (
            answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
            !file_mentions(logs / "quillan.log", "[clipboard] the main thread began the write") &&
            std::chrono::steady_clock::now() < deadline) {
        }
    };
    GtkTargetEntry target{const_cast<gchar*>("UTF8_STRING"), 0, 0};
    // Makes this process the owner first. When the late write replaces these contents GTK calls
    // `clear`, which gives the test a foothold in the middle of that write.
    ASSERT_TRUE(gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &target, 1,
                                            &OwnContents::serve, &OwnContents::clear, &previous));

    // The main loop takes the work up at once, and the caller's wait begins only once the main
    // thread is inside the write: it is late by exactly the time the write is held up.
    GtkClipboardText late(
        [&](std::function<void()> work) {
            // Posted before the wait, because the signal awaited next is given from within this
            // very work.
            post_to_main_loop(std::move(work));
            write_begun.wait();
        },
        std::chrono::milliseconds(10));
    // Declared after the objects it uses, so at the end of the scope the thread is joined before
    // they are destroyed.
    std::jthread writer([&] { answered.set_value(late.write_text("written late")); });
    ASSERT_TRUE(run_main_loop_until(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));

    const Status written = answer.get();
    // Set back before the checks, so that later log lines do not go to a file in the temporary
    // directory.
    testing::reset_log_path();
    EXPECT_TRUE(written.has_value()) << written.error().text();
    // The reported success has to be true: the text really is on the clipboard.
    EXPECT_EQ(clipboard.read_text().value(), std::optional<std::string>("written late"));
}

}  // namespace
}  // namespace quillan
