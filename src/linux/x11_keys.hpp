// The X11 names of what a `Shortcut` holds: the keysym of each W3C key code and the modifier
// masks. No X11 header is needed to use it; the values are X's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillan {

// The keysym of a canonical W3C key code ("KeyA" → XK_a, "Space" → XK_space, "F5" → XK_F5);
// none for a code this table does not know.
[[nodiscard]] std::optional<std::uint32_t> x11_keysym_for_code(std::string_view code);

// The X modifier mask of `Modifier` bits: Alt → Mod1, Control, Shift, Super → Mod4.
[[nodiscard]] std::uint32_t x11_modifier_mask(std::uint8_t modifiers);

// The masks a grab must also be made with so that it holds whatever the lock keys are:
// none, CapsLock, NumLock (`num_lock_mask`, 0 when no modifier carries NumLock) and both.
[[nodiscard]] std::vector<std::uint32_t> x11_lock_variants(std::uint32_t num_lock_mask);

// The modifiers a shortcut may carry (Shift, Control, Mod1, Mod4): a key event's state is
// masked with this before it is compared.
[[nodiscard]] std::uint32_t x11_shortcut_modifier_bits();

}  // namespace quillan
