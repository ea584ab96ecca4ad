#include "base/accelerator.hpp"

#include <array>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace quillan {

namespace {

std::string ascii_upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view BLANKS = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(BLANKS);
    return text.substr(first, last - first + 1);
}

struct NamedKey {
    std::string_view code;
    std::vector<std::string_view> shorthands;
};

// Upper-cased spelling (code name or shorthand) → canonical code name.
std::map<std::string, std::string, std::less<>> build_key_names() {
    std::map<std::string, std::string, std::less<>> names;
    const auto add = [&names](std::string code, std::vector<std::string> shorthands) {
        names.emplace(ascii_upper(code), code);
        for (const auto& shorthand : shorthands)
            names.emplace(ascii_upper(shorthand), code);
    };
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        add(fmt::format("Key{}", letter), {std::string(1, letter)});
    for (char digit = '0'; digit <= '9'; ++digit) {
        add(fmt::format("Digit{}", digit), {std::string(1, digit)});
        add(fmt::format("Numpad{}", digit), {fmt::format("Num{}", digit)});
    }
    for (int number = 1; number <= 24; ++number)
        add(fmt::format("F{}", number), {});
    add("Space", {});
    add("Enter", {});
    add("Tab", {});
    add("Escape", {"Esc"});
    add("Backspace", {});
    add("ArrowUp", {"Up"});
    add("ArrowDown", {"Down"});
    add("ArrowLeft", {"Left"});
    add("ArrowRight", {"Right"});
    add("Home", {});
    add("End", {});
    add("PageUp", {});
    add("PageDown", {});
    add("Insert", {});
    add("Delete", {});
    add("CapsLock", {});
    add("NumLock", {});
    add("ScrollLock", {});
    add("PrintScreen", {});
    add("Pause", {});
    add("Minus", {"-"});
    add("Equal", {"="});
    add("BracketLeft", {"["});
    add("BracketRight", {"]"});
    add("Backslash", {"\\"});
    add("Semicolon", {";"});
    add("Quote", {"'"});
    add("Backquote", {"`"});
    add("Comma", {","});
    add("Period", {"."});
    add("Slash", {"/"});
    add("NumpadAdd", {"NumAdd", "NumpadPlus", "NumPlus"});
    add("NumpadSubtract", {"NumSubtract"});
    add("NumpadMultiply", {"NumMultiply"});
    add("NumpadDivide", {"NumDivide"});
    add("NumpadDecimal", {"NumDecimal"});
    add("NumpadEnter", {"NumEnter"});
    add("NumpadEqual", {"NumEqual"});
    add("AudioVolumeUp", {"VolumeUp"});
    add("AudioVolumeDown", {"VolumeDown"});
    add("AudioVolumeMute", {"VolumeMute"});
    add("MediaPlayPause", {});
    add("MediaStop", {});
    add("MediaTrackNext", {});
    add("MediaTrackPrevious", {});
    return names;
}

const std::map<std::string, std::string, std::less<>>& key_names() {
    static const auto NAMES = build_key_names();
    return NAMES;
}

std::optional<std::string> canonical_key(std::string_view part) {
    const auto& names = key_names();
    const auto found = names.find(ascii_upper(part));
    if (found == names.end())
        return std::nullopt;
    return found->second;
}

std::optional<Modifier> modifier_named(std::string_view part) {
    const std::string upper = ascii_upper(part);
    if (upper == "ALT" || upper == "OPTION")
        return Modifier::Alt;
    if (upper == "CTRL" || upper == "CONTROL")
        return Modifier::Control;
    if (upper == "SHIFT")
        return Modifier::Shift;
    if (upper == "SUPER" || upper == "CMD" || upper == "COMMAND" || upper == "META")
        return Modifier::Super;
    // The cross-platform spelling: Command on a Mac, Control everywhere else.
    if (upper == "COMMANDORCONTROL" || upper == "CMDORCTRL" || upper == "COMMANDORCTRL" ||
        upper == "CMDORCONTROL")
        return Modifier::Control;
    return std::nullopt;
}

AppError invalid(std::string_view text, std::string_view reason) {
    return AppError::other(fmt::format("Invalid shortcut '{}': {}", text, reason));
}

}  // namespace

Result<Shortcut> parse_shortcut(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto plus = text.find('+', start);
        parts.push_back(trim_blanks(text.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
        if (plus == std::string_view::npos)
            break;
        start = plus + 1;
    }

    Shortcut shortcut;
    std::optional<std::string> key;
    for (const auto part : parts) {
        if (part.empty()) {
            return fail(invalid(text, parts.size() == 1 ? "no key given" : "an empty part"));
        }
        if (key) {
            return fail(invalid(
                text, fmt::format("'{}' follows the key '{}'; the key comes last", part, *key)));
        }
        // A lone part is always the key, so "Alt" alone is not read as a modifier.
        if (parts.size() > 1) {
            if (const auto modifier = modifier_named(part)) {
                shortcut.modifiers |= static_cast<std::uint8_t>(*modifier);
                continue;
            }
        }
        key = canonical_key(part);
        if (!key)
            return fail(invalid(text, fmt::format("unknown key '{}'", part)));
    }
    if (!key)
        return fail(invalid(text, "no key after the modifiers"));
    shortcut.key = std::move(*key);
    return shortcut;
}

std::vector<std::string> known_key_codes() {
    std::vector<std::string> codes;
    for (const auto& [spelling, code] : key_names()) {
        if (spelling == ascii_upper(code))
            codes.push_back(code);
    }
    return codes;
}

std::string format_shortcut(const Shortcut& shortcut) {
    static constexpr std::array<std::pair<Modifier, std::string_view>, 4> ORDER{{
        {Modifier::Control, "Control"},
        {Modifier::Alt, "Alt"},
        {Modifier::Shift, "Shift"},
        {Modifier::Super, "Super"},
    }};
    std::string text;
    for (const auto& [modifier, name] : ORDER) {
        if ((shortcut.modifiers & static_cast<std::uint8_t>(modifier)) != 0) {
            text += name;
            text += '+';
        }
    }
    return text + shortcut.key;
}

}  // namespace quillan
