// A parsed global shortcut: a set of modifiers and one key.
#pragma once

#include <cstdint>
#include <string>

namespace quillan {

enum class Modifier : std::uint8_t {
    Alt = 1 << 0,
    Control = 1 << 1,
    Shift = 1 << 2,
    Super = 1 << 3,
};

struct Shortcut {
    std::uint8_t modifiers = 0;  // bits of `Modifier`
    std::string key;             // W3C key code: "Space", "KeyR", "F5", ...

    bool operator==(const Shortcut&) const = default;
};

}  // namespace quillan
