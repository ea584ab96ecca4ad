#include "linux/desktop_x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// Xlib names its result type `Status` with a macro; the program has a type of that name.
#undef Status

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quillan {

namespace {

// Xlib has one error handler for the whole process, and its default one ends the process. While
// a call of this module runs, `record_error` is installed: it keeps the errors of the connection
// the calling thread has a trap open on and hands every other error to the handler it replaced
// (GDK's, in the program), so other connections and threads see no difference.
class ErrorTrap;
thread_local ErrorTrap* open_trap = nullptr;
std::mutex handler_mutex;
int handler_users = 0;
std::atomic<XErrorHandler> replaced_handler = nullptr;

int record_error(Display* display, XErrorEvent* event);

class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display) : display_(display), outer_(open_trap) {
        open_trap = this;
        std::lock_guard lock(handler_mutex);
        if (handler_users++ == 0)
            replaced_handler = XSetErrorHandler(record_error);
    }
    ~ErrorTrap() {
        // Errors of requests still in flight belong to this trap, not to whoever comes next.
        XSync(display_, False);
        open_trap = outer_;
        std::lock_guard lock(handler_mutex);
        if (--handler_users == 0) {
            // Whoever installed a handler meanwhile (GDK starting up) keeps theirs.
            const XErrorHandler current = XSetErrorHandler(replaced_handler.load());
            if (current != record_error)
                XSetErrorHandler(current);
        }
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits until the server has handled every request so far; whether none failed since the
    // last `clear`.
    [[nodiscard]] bool sync_ok() {
        XSync(display_, False);
        return error_code_ == 0;
    }
    void clear() { error_code_ = 0; }

    // The first error since the last `clear`, as the server's error database words it.
    [[nodiscard]] std::string describe() const {
        std::array<char, 160> text{};
        XGetErrorText(display_, error_code_, text.data(), static_cast<int>(text.size()));
        return fmt::format("{} (request {})", text.data(), request_code_);
    }

    [[nodiscard]] Display* display() const { return display_; }
    void record(const XErrorEvent& event) {
        if (error_code_ != 0)
            return;
        error_code_ = event.error_code;
        request_code_ = event.request_code;
    }

  private:
    Display* display_;
    ErrorTrap* outer_;
    unsigned char error_code_ = 0;
    unsigned char request_code_ = 0;
};

int record_error(Display* display, XErrorEvent* event) {
    if (open_trap != nullptr && open_trap->display() == display) {
        open_trap->record(*event);
        return 0;
    }
    return replaced_handler.load()(display, event);
}

// The modifier keys a held hotkey may leave down; any of them turns Ctrl+V into something else.
bool is_modifier_keysym(KeySym keysym) {
    switch (keysym) {
        case XK_Shift_L:
        case XK_Shift_R:
        case XK_Control_L:
        case XK_Control_R:
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R:
        case XK_Super_L:
        case XK_Super_R:
        case XK_Hyper_L:
        case XK_Hyper_R:
        case XK_ISO_Level3_Shift:
        case XK_ISO_Level5_Shift:
        case XK_Mode_switch:
            return true;
        default:
            return false;
    }
}

// How many levels of a frame the window manager built are searched for the client window.
constexpr int CLIENT_SEARCH_DEPTH = 4;

// How long keys bound for typing stay bound after the last of them was sent. A client looks a
// key up when it reads the event, and reads the keyboard map afresh then; unbound too early, the
// key would type nothing.
constexpr std::chrono::milliseconds BORROWED_KEYS_HOLD{500};

// Presses and releases keys through XTest one event at a time, each checked. On a failure it
// releases every key it still holds, so that none stays down.
class KeyPresser {
  public:
    KeyPresser(Display* display, ErrorTrap& trap) : display_(display), trap_(trap) {}

    [[nodiscard]] Status send(KeyCode keycode, bool press, std::string_view name) {
        trap_.clear();
        XTestFakeKeyEvent(display_, keycode, press ? True : False, CurrentTime);
        if (trap_.sync_ok()) {
            if (press)
                pressed_.push_back(keycode);
            else
                std::erase(pressed_, keycode);
            return {};
        }
        const std::string why = trap_.describe();
        for (auto key = pressed_.rbegin(); key != pressed_.rend(); ++key)
            XTestFakeKeyEvent(display_, *key, False, CurrentTime);
        XSync(display_, False);
        pressed_.clear();
        return fail(AppError::internal(fmt::format("the X server refused the {} {}: {}", name,
                                                   press ? "press" : "release", why)));
    }

    // Lets go of the modifiers the user still holds.
    [[nodiscard]] Status release_held(const std::vector<KeyCode>& held) {
        for (const KeyCode key : held)
            TRY(send(key, false, "modifier"));
        return {};
    }

  private:
    Display* display_;
    ErrorTrap& trap_;
    std::vector<KeyCode> pressed_;  // by this presser and not yet released, oldest first
};

// The keysym of each character to type: line breaks as Return (CR LF as one), tabs as Tab,
// other control characters left out; Latin-1 has keysyms of its own value, the rest of Unicode
// the keysyms X reserves for it.
Result<std::vector<KeySym>> keysyms_of_text(std::string_view text) {
    if (!is_valid_utf8(text))
        return fail(AppError::internal("the text to type is not UTF-8"));
    std::vector<KeySym> keysyms;
    for (std::size_t index = 0; index < text.size();) {
        std::size_t length = 0;
        const char32_t code = decode_utf8(text, index, length);
        index += length;
        if (code == U'\r' && index < text.size() && text[index] == '\n')
            continue;  // the line feed that follows types the line break
        if (code == U'\n' || code == U'\r')
            keysyms.push_back(XK_Return);
        else if (code == U'\t')
            keysyms.push_back(XK_Tab);
        else if (code < 0x20 || (code >= 0x7f && code < 0xa0))
            continue;
        else if (code < 0x100)
            keysyms.push_back(static_cast<KeySym>(code));
        else
            keysyms.push_back(0x01000000 | static_cast<KeySym>(code));
    }
    return keysyms;
}

// Whether Shift alone selects the second level of keys of this type.
bool shift_gives_second_level(const XkbKeyTypeRec& type) {
    for (int entry = 0; entry < type.map_count; ++entry) {
        const XkbKTMapEntryRec& map = type.map[entry];
        if (map.active && map.level == 1 && map.mods.mask == ShiftMask)
            return true;
    }
    return false;
}

// The key that types each character: one of the current layout, with or without Shift, or for
// a character the layout lacks, a free key bound to it while the typing lasts and unbound again
// when this goes.
class TypingKeys {
  public:
    struct Key {
        KeyCode keycode = 0;
        bool shifted = false;
    };

    TypingKeys(Display* display, ErrorTrap& trap) : display_(display), trap_(trap) {}
    ~TypingKeys() {
        if (borrowed_.empty())
            return;
        XSync(display_, False);
        std::this_thread::sleep_for(BORROWED_KEYS_HOLD);
        for (const KeyCode keycode : borrowed_) {
            std::array<KeySym, 2> none{NoSymbol, NoSymbol};
            XChangeKeyboardMapping(display_, keycode, static_cast<int>(none.size()), none.data(),
                                   1);
        }
        XSync(display_, False);
    }
    TypingKeys(const TypingKeys&) = delete;
    TypingKeys& operator=(const TypingKeys&) = delete;

    // Finds or binds a key for every keysym. Fails, binding nothing, when the keyboard lacks
    // more characters than it has free keys.
    [[nodiscard]] Status find_keys(const std::vector<KeySym>& keysyms) {
        XkbDescPtr keyboard = XkbGetMap(display_, XkbAllClientInfoMask, XkbUseCoreKbd);
        if (keyboard == nullptr)
            return fail(AppError::internal("the keyboard's map cannot be read"));
        XkbStateRec state{};
        const int group = XkbGetState(display_, XkbUseCoreKbd, &state) == Success ? state.group : 0;
        std::vector<KeySym> missing;
        for (const KeySym keysym : keysyms) {
            if (keys_.contains(keysym) || std::ranges::find(missing, keysym) != missing.end())
                continue;
            if (const auto key = find_in_layout(keyboard, group, keysym))
                keys_[keysym] = *key;
            else
                missing.push_back(keysym);
        }
        std::vector<KeyCode> free_keys;
        for (int keycode = keyboard->min_key_code; keycode <= keyboard->max_key_code; ++keycode) {
            if (XkbKeyNumGroups(keyboard, keycode) == 0)
                free_keys.push_back(static_cast<KeyCode>(keycode));
        }
        XkbFreeKeyboard(keyboard, 0, True);
        if (missing.size() > free_keys.size()) {
            return fail(AppError::internal(
                fmt::format("the keyboard has {} free keys for the {} characters it lacks",
                            free_keys.size(), missing.size())));
        }
        trap_.clear();
        for (std::size_t index = 0; index < missing.size(); ++index) {
            std::array<KeySym, 2> both_levels{missing[index], missing[index]};
            XChangeKeyboardMapping(display_, free_keys[index], static_cast<int>(both_levels.size()),
                                   both_levels.data(), 1);
            borrowed_.push_back(free_keys[index]);
            keys_[missing[index]] = Key{free_keys[index], false};
        }
        if (!trap_.sync_ok())
            return fail(AppError::internal(
                fmt::format("the X server refused to bind a key: {}", trap_.describe())));
        return {};
    }

    [[nodiscard]] Key key_of(KeySym keysym) const { return keys_.at(keysym); }

  private:
    // Keys without Shift first, so that a character on two keys is typed the plain way.
    static std::optional<Key> find_in_layout(XkbDescPtr keyboard, int group, KeySym keysym) {
        for (int level = 0; level < 2; ++level) {
            for (int keycode = keyboard->min_key_code; keycode <= keyboard->max_key_code;
                 ++keycode) {
                const int groups = XkbKeyNumGroups(keyboard, keycode);
                if (groups == 0)
                    continue;
                // A key with fewer groups than the layout wraps round, as the server does.
                const int key_group = group % groups;
                if (XkbKeyGroupWidth(keyboard, keycode, key_group) <= level)
                    continue;
                if (level == 1 &&
                    !shift_gives_second_level(*XkbKeyKeyType(keyboard, keycode, key_group)))
                    continue;
                if (XkbKeySymEntry(keyboard, keycode, level, key_group) == keysym)
                    return Key{static_cast<KeyCode>(keycode), level == 1};
            }
        }
        return std::nullopt;
    }

    Display* display_;
    ErrorTrap& trap_;
    std::map<KeySym, Key> keys_;
    std::vector<KeyCode> borrowed_;
};

}  // namespace

struct X11DesktopWindows::Impl {
    std::mutex mutex;  // one call at a time on the connection
    Display* display = nullptr;
    Window root = 0;
    Atom wm_check = 0;
    Atom active_window = 0;
    Atom wm_pid = 0;
    Atom wm_state = 0;
    Atom window_type = 0;
    Atom type_desktop = 0;
    Atom type_dock = 0;

    ~Impl() {
        if (display != nullptr)
            XCloseDisplay(display);
    }

    // The format-32 items of a property of type `type` (Xlib hands them over as longs); empty
    // when the property is unset, of another type, or the window is gone.
    std::vector<unsigned long> read_longs(Window window, Atom property, Atom type) const {
        Atom actual_type = 0;
        int actual_format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> items;
        const int status =
            XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual_type,
                               &actual_format, &count, &remaining, &data);
        if (status == Success && data != nullptr && actual_type == type && actual_format == 32) {
            const auto* longs = reinterpret_cast<const unsigned long*>(data);
            items.assign(longs, longs + count);
        }
        if (data != nullptr)
            XFree(data);
        return items;
    }

    std::optional<unsigned long> read_long(Window window, Atom property, Atom type) const {
        const auto items = read_longs(window, property, type);
        if (items.empty())
            return std::nullopt;
        return items.front();
    }

    bool has_property(Window window, Atom property) const {
        Atom actual_type = 0;
        int actual_format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        const int status =
            XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType,
                               &actual_type, &actual_format, &count, &remaining, &data);
        if (data != nullptr)
            XFree(data);
        return status == Success && actual_type != 0;
    }

    // A window manager runs when root's check property names a window that names itself; a
    // manager that died leaves the root property behind, pointing at a window that is gone.
    bool window_manager_running() const {
        const auto check = read_long(root, wm_check, XA_WINDOW);
        if (!check || *check == 0)
            return false;
        return read_long(*check, wm_check, XA_WINDOW) == check;
    }

    bool alive(Window window) const {
        XWindowAttributes attributes;
        return window != 0 && XGetWindowAttributes(display, window, &attributes) != 0;
    }

    std::vector<Window> children_of(Window window, Window* parent) const {
        Window root_return = 0;
        Window parent_return = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        std::vector<Window> found;
        if (XQueryTree(display, window, &root_return, &parent_return, &children, &count) == 0)
            return found;
        found.assign(children, children + count);
        if (children != nullptr)
            XFree(children);
        if (parent != nullptr)
            *parent = parent_return;
        return found;
    }

    // The ancestor of `window` that is a child of the root (the window itself when it is one).
    std::optional<Window> top_level_of(Window window) const {
        while (window != 0 && window != root) {
            Window parent = 0;
            (void)children_of(window, &parent);
            if (parent == 0)
                return std::nullopt;  // gone
            if (parent == root)
                return window;
            window = parent;
        }
        return std::nullopt;
    }

    // The window the application made inside a frame: the first one, breadth first, that
    // carries WM_STATE. Without a reparenting window manager that is the top-level itself.
    Window client_window_of(Window top_level) const {
        if (has_property(top_level, wm_state))
            return top_level;
        std::vector<Window> level = children_of(top_level, nullptr);
        for (int depth = 0; depth < CLIENT_SEARCH_DEPTH && !level.empty(); ++depth) {
            std::vector<Window> next;
            for (const Window child : level) {
                if (has_property(child, wm_state))
                    return child;
                const auto grandchildren = children_of(child, nullptr);
                next.insert(next.end(), grandchildren.begin(), grandchildren.end());
            }
            level = std::move(next);
        }
        return top_level;
    }

    std::optional<Window> foreground_client() const {
        if (window_manager_running()) {
            const auto active = read_long(root, active_window, XA_WINDOW);
            if (!active || *active == 0)
                return std::nullopt;
            return client_window_of(*active);
        }
        Window focus = 0;
        int revert_to = 0;
        XGetInputFocus(display, &focus, &revert_to);
        // PointerRoot means "whatever is under the pointer": nobody chose a window.
        if (focus == None || focus == PointerRoot || focus == root)
            return std::nullopt;
        const auto top_level = top_level_of(focus);
        if (!top_level)
            return std::nullopt;
        return client_window_of(*top_level);
    }

    ForegroundWindow describe(Window window) const {
        ForegroundWindow found;
        found.window = window;
        if (const auto pid = read_long(window, wm_pid, XA_CARDINAL))
            found.pid = static_cast<std::int64_t>(*pid);
        XClassHint hint{nullptr, nullptr};
        if (XGetClassHint(display, window, &hint) != 0) {
            if (hint.res_class != nullptr)
                found.window_class = hint.res_class;
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        // The first type listed is the one the client prefers.
        if (const auto type = read_long(window, window_type, XA_ATOM)) {
            if (*type == type_desktop)
                found.role = WindowRole::Desktop;
            else if (*type == type_dock)
                found.role = WindowRole::Dock;
        }
        return found;
    }

    Result<KeyCode> require_keycode(KeySym keysym, std::string_view name) const {
        const KeyCode keycode = XKeysymToKeycode(display, keysym);
        if (keycode == 0)
            return fail(AppError::internal(fmt::format("the keyboard has no key for {}", name)));
        return keycode;
    }

    // The connection reads no events but the keymap changes it is told about (a layout switch),
    // which Xlib applies only when they are read.
    void apply_keymap_changes() const {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MappingNotify)
                XRefreshKeyboardMapping(&event.xmapping);
        }
    }

    // The keys the server has down now, the modifiers or the others.
    std::vector<KeyCode> held_keys(bool modifiers) const {
        std::array<char, 32> keys{};
        XQueryKeymap(display, keys.data());
        std::vector<KeyCode> held;
        for (int keycode = 8; keycode < 256; ++keycode) {
            const bool down = (static_cast<unsigned char>(keys[keycode / 8]) >> (keycode % 8)) & 1U;
            if (down && is_modifier_keysym(XkbKeycodeToKeysym(
                            display, static_cast<KeyCode>(keycode), 0, 0)) == modifiers)
                held.push_back(static_cast<KeyCode>(keycode));
        }
        return held;
    }
    std::vector<KeyCode> held_modifiers() const { return held_keys(true); }
};

Result<std::unique_ptr<X11DesktopWindows>> X11DesktopWindows::create(
    const std::string& display_name) {
    auto impl = std::make_unique<Impl>();
    impl->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (impl->display == nullptr) {
        const char* from_environment = std::getenv("DISPLAY");
        const std::string_view name = !display_name.empty() ? std::string_view(display_name)
                                      : from_environment != nullptr
                                          ? std::string_view(from_environment)
                                          : std::string_view("(DISPLAY is not set)");
        return fail(AppError::internal(fmt::format("cannot open the X display {}", name)));
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (XTestQueryExtension(impl->display, &event_base, &error_base, &major, &minor) == 0)
        return fail(AppError::internal("the X server has no XTest extension"));
    impl->root = DefaultRootWindow(impl->display);
    std::array<char*, 7> names{
        const_cast<char*>("_NET_SUPPORTING_WM_CHECK"),
        const_cast<char*>("_NET_ACTIVE_WINDOW"),
        const_cast<char*>("_NET_WM_PID"),
        const_cast<char*>("WM_STATE"),
        const_cast<char*>("_NET_WM_WINDOW_TYPE"),
        const_cast<char*>("_NET_WM_WINDOW_TYPE_DESKTOP"),
        const_cast<char*>("_NET_WM_WINDOW_TYPE_DOCK"),
    };
    std::array<Atom, names.size()> atoms{};
    XInternAtoms(impl->display, names.data(), static_cast<int>(names.size()), False, atoms.data());
    impl->wm_check = atoms[0];
    impl->active_window = atoms[1];
    impl->wm_pid = atoms[2];
    impl->wm_state = atoms[3];
    impl->window_type = atoms[4];
    impl->type_desktop = atoms[5];
    impl->type_dock = atoms[6];
    return std::unique_ptr<X11DesktopWindows>(new X11DesktopWindows(std::move(impl)));
}

X11DesktopWindows::X11DesktopWindows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11DesktopWindows::~X11DesktopWindows() = default;

std::optional<ForegroundWindow> X11DesktopWindows::foreground_window() {
    std::lock_guard lock(impl_->mutex);
    ErrorTrap trap(impl_->display);
    const auto client = impl_->foreground_client();
    // The active window can close between the reads; a dead id is no foreground window.
    if (!client || !impl_->alive(*client))
        return std::nullopt;
    return impl_->describe(*client);
}

bool X11DesktopWindows::window_exists(WindowId window) {
    std::lock_guard lock(impl_->mutex);
    ErrorTrap trap(impl_->display);
    return impl_->alive(static_cast<Window>(window));
}

void X11DesktopWindows::raise_window(WindowId id) {
    std::lock_guard lock(impl_->mutex);
    Display* display = impl_->display;
    ErrorTrap trap(display);
    const auto window = static_cast<Window>(id);
    if (window == 0)
        return;
    const bool managed = impl_->window_manager_running();
    // Reading a dead manager's check window fails; that is no failure of the raise.
    trap.clear();
    if (managed) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = impl_->active_window;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // the request comes from a pager, not an application
        event.xclient.data.l[1] = CurrentTime;
        event.xclient.data.l[2] = 0;
        XSendEvent(display, impl_->root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
    } else {
        if (const auto top_level = impl_->top_level_of(window))
            XRaiseWindow(display, *top_level);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
    }
    XFlush(display);
    // The caller sees the outcome by polling the foreground; the log keeps the reason.
    if (!trap.sync_ok())
        log_fmt("[desktop] raising window {:#x} failed: {}", window, trap.describe());
}

namespace {

struct PasteChord {
    std::vector<std::pair<KeySym, std::string_view>> modifiers;
    KeySym key;
    std::string_view key_name;
};

PasteChord chord_of(PasteKeys keys) {
    switch (keys) {
        case PasteKeys::ControlShiftV:
            return {{{XK_Control_L, "Control_L"}, {XK_Shift_L, "Shift_L"}}, XK_v, "v"};
        case PasteKeys::ShiftInsert:
            return {{{XK_Shift_L, "Shift_L"}}, XK_Insert, "Insert"};
        case PasteKeys::ControlV:
            break;
    }
    return {{{XK_Control_L, "Control_L"}}, XK_v, "v"};
}

}  // namespace

bool X11DesktopWindows::keys_held() {
    std::lock_guard lock(impl_->mutex);
    return !impl_->held_keys(false).empty();
}

Status X11DesktopWindows::send_paste_keystroke(PasteKeys keys) {
    std::lock_guard lock(impl_->mutex);
    ErrorTrap trap(impl_->display);
    impl_->apply_keymap_changes();
    const PasteChord chord = chord_of(keys);
    std::vector<KeyCode> modifiers;
    for (const auto& [keysym, name] : chord.modifiers)
        modifiers.push_back(TRY(impl_->require_keycode(keysym, name)));
    const KeyCode key = TRY(impl_->require_keycode(chord.key, chord.key_name));

    KeyPresser presser(impl_->display, trap);
    TRY(presser.release_held(impl_->held_modifiers()));
    for (std::size_t index = 0; index < modifiers.size(); ++index)
        TRY(presser.send(modifiers[index], true, chord.modifiers[index].second));
    TRY(presser.send(key, true, chord.key_name));
    TRY(presser.send(key, false, chord.key_name));
    for (std::size_t index = modifiers.size(); index-- > 0;)
        TRY(presser.send(modifiers[index], false, chord.modifiers[index].second));
    return {};
}

Status X11DesktopWindows::type_text(std::string_view text) {
    std::lock_guard lock(impl_->mutex);
    Display* display = impl_->display;
    ErrorTrap trap(display);
    impl_->apply_keymap_changes();
    const std::vector<KeySym> keysyms = TRY(keysyms_of_text(text));
    const KeyCode shift = TRY(impl_->require_keycode(XK_Shift_L, "Shift_L"));
    TypingKeys typing(display, trap);
    TRY(typing.find_keys(keysyms));

    KeyPresser presser(display, trap);
    TRY(presser.release_held(impl_->held_modifiers()));
    for (const KeySym keysym : keysyms) {
        const TypingKeys::Key key = typing.key_of(keysym);
        if (key.shifted)
            TRY(presser.send(shift, true, "Shift_L"));
        TRY(presser.send(key.keycode, true, "character"));
        TRY(presser.send(key.keycode, false, "character"));
        if (key.shifted)
            TRY(presser.send(shift, false, "Shift_L"));
    }
    return {};
}

}  // namespace quillan
