// Accelerator texts: the stored form of a global shortcut ("Alt+Space", "CommandOrControl+
// Shift+KeyA"), read into a `Shortcut` whose key is a W3C keyboard code name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/platform/shortcut.hpp"

namespace quillan {

// Reads modifiers then one key, joined by "+", each part trimmed and matched in any letter
// case. Modifiers: Alt/Option, Ctrl/Control, Shift, Super/Cmd/Command/Meta, and
// CommandOrControl/CmdOrCtrl (Control on this system). Keys: the W3C code names ("KeyA",
// "Digit1", "F5", "Space", "ArrowUp", "NumpadAdd", ...) and, as shorthands, single letters,
// digits and punctuation ("A", "1", "[", "/"), "Esc" and "Up"/"Down"/"Left"/"Right". A text of
// one part is a key without modifiers. The key of the result is always the canonical code name,
// so texts that name the same combination give equal shortcuts.
// Fails with the `Other` error "Invalid shortcut '{text}': {reason}".
[[nodiscard]] Result<Shortcut> parse_shortcut(std::string_view text);

// The canonical accelerator text of a shortcut: modifiers in the order Control, Alt, Shift,
// Super, then the key ("Control+Shift+Space"). Parses back to the same shortcut.
[[nodiscard]] std::string format_shortcut(const Shortcut& shortcut);

// Every canonical key code `parse_shortcut` can give, in no particular order.
[[nodiscard]] std::vector<std::string> known_key_codes();

}  // namespace quillan
