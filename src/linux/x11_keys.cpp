/*
 * Translates shortcut keys and modifiers into X11 numbers. Key codes are looked up in a table
 * built once and then only read; modifiers are mapped bit by bit. The last two functions deal with
 * lock keys: one lists the masks to grab with, the other gives the bits left to compare once the
 * locks are masked out.
 */
#include "linux/x11_keys.hpp"

#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <map>
#include <string>

#include "base/platform/shortcut.hpp"

namespace quillan {

namespace {

// The transparent comparator `std::less<>` lets the lookup search by string_view without making a
// string for each call.
std::map<std::string, std::uint32_t, std::less<>> build_keysyms() {
    std::map<std::string, std::uint32_t, std::less<>> keysyms;
    // Relies on the letter keysyms being consecutive: for 'C' the offset is 2, so "KeyC" gets XK_a
    // + 2, which is XK_c.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        // Lower-case keysyms: XKeysymToKeycode finds the key through its first level.
        keysyms.emplace(std::string("Key") + letter, XK_a + (letter - 'A'));
    }
    for (char digit = '0'; digit <= '9'; ++digit) {
        keysyms.emplace(std::string("Digit") + digit, XK_0 + (digit - '0'));
        // The keypad's digits are its second level; the keycode is the same for both.
        keysyms.emplace(std::string("Numpad") + digit, XK_KP_0 + (digit - '0'));
    }
    // The function keysyms are consecutive too, but the names count from 1, hence the minus one:
    // "F5" is XK_F1 + 4.
    for (int number = 1; number <= 24; ++number)
        keysyms.emplace("F" + std::to_string(number), XK_F1 + (number - 1));
    const std::pair<const char*, std::uint32_t> named[] = {
        {"Space", XK_space},
        {"Enter", XK_Return},
        {"Tab", XK_Tab},
        {"Escape", XK_Escape},
        {"Backspace", XK_BackSpace},
        {"ArrowUp", XK_Up},
        {"ArrowDown", XK_Down},
        {"ArrowLeft", XK_Left},
        {"ArrowRight", XK_Right},
        {"Home", XK_Home},
        {"End", XK_End},
        {"PageUp", XK_Page_Up},
        {"PageDown", XK_Page_Down},
        {"Insert", XK_Insert},
        {"Delete", XK_Delete},
        {"CapsLock", XK_Caps_Lock},
        {"NumLock", XK_Num_Lock},
        {"ScrollLock", XK_Scroll_Lock},
        {"PrintScreen", XK_Print},
        {"Pause", XK_Pause},
        {"Minus", XK_minus},
        {"Equal", XK_equal},
        {"BracketLeft", XK_bracketleft},
        {"BracketRight", XK_bracketright},
        {"Backslash", XK_backslash},
        {"Semicolon", XK_semicolon},
        {"Quote", XK_apostrophe},
        {"Backquote", XK_grave},
        {"Comma", XK_comma},
        {"Period", XK_period},
        {"Slash", XK_slash},
        {"NumpadAdd", XK_KP_Add},
        {"NumpadSubtract", XK_KP_Subtract},
        {"NumpadMultiply", XK_KP_Multiply},
        {"NumpadDivide", XK_KP_Divide},
        {"NumpadDecimal", XK_KP_Decimal},
        {"NumpadEnter", XK_KP_Enter},
        {"NumpadEqual", XK_KP_Equal},
        {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
        {"AudioVolumeDown", XF86XK_AudioLowerVolume},
        {"AudioVolumeMute", XF86XK_AudioMute},
        {"MediaPlayPause", XF86XK_AudioPlay},
        {"MediaStop", XF86XK_AudioStop},
        {"MediaTrackNext", XF86XK_AudioNext},
        {"MediaTrackPrevious", XF86XK_AudioPrev},
    };
    for (const auto& [code, keysym] : named)
        keysyms.emplace(code, keysym);
    return keysyms;
}

}  // namespace

std::optional<std::uint32_t> x11_keysym_for_code(std::string_view code) {
    // Built on the first call; the language makes this initialisation happen once even when
    // threads race for it, and later calls only read.
    static const auto KEYSYMS = build_keysyms();
    const auto found = KEYSYMS.find(code);
    if (found == KEYSYMS.end())
        return std::nullopt;
    return found->second;
}

// Each bit is tested by itself because the two sides number their modifiers separately. Control
// with Shift gives 4 | 1 = 5; bits that are none of the four are dropped, and no modifiers give 0.
std::uint32_t x11_modifier_mask(std::uint8_t modifiers) {
    std::uint32_t mask = 0;
    if ((modifiers & static_cast<std::uint8_t>(Modifier::Alt)) != 0)
        mask |= Mod1Mask;
    if ((modifiers & static_cast<std::uint8_t>(Modifier::Control)) != 0)
        mask |= ControlMask;
    if ((modifiers & static_cast<std::uint8_t>(Modifier::Shift)) != 0)
        mask |= ShiftMask;
    if ((modifiers & static_cast<std::uint8_t>(Modifier::Super)) != 0)
        mask |= Mod4Mask;
    return mask;
}

std::vector<std::uint32_t> x11_lock_variants(std::uint32_t num_lock_mask) {
    // With no NumLock modifier, or one that shares CapsLock's bit, the longer list would only
    // repeat masks, and the same grab would be made twice.
    if (num_lock_mask == 0 || num_lock_mask == LockMask)
        return {0, LockMask};
    // With NumLock on Mod2 (16) and CapsLock as 2, this gives 0, 2, 16 and 18, each to be combined
    // with the shortcut's own mask.
    return {0, LockMask, num_lock_mask, LockMask | num_lock_mask};
}

// Leaves out the lock bits. A state of 22 (Control 4, CapsLock 2, NumLock on Mod2 16) masked with
// this gives 4, plain Control.
std::uint32_t x11_shortcut_modifier_bits() {
    return ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
}

}  // namespace quillan
