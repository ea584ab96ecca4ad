// System-wide keyboard shortcuts: grab a shortcut, get its presses and releases.
#pragma once

#include <cstdint>
#include <functional>

#include "base/app_error.hpp"
#include "base/platform/shortcut.hpp"

namespace quillan {

enum class ShortcutState : std::uint8_t {
    Pressed,
    Released,
};

class GlobalShortcuts {
  public:
    virtual ~GlobalShortcuts() = default;

    // The one handler, called on the main thread for every press and every release of a
    // registered shortcut. A key held down reports one press (auto-repeat is not a press), and
    // the key's release ends it whatever the modifiers do meanwhile.
    virtual void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) = 0;

    // Grabs the shortcut system-wide. An error whose text says why (another program holds it,
    // the key does not exist on this keyboard, no display).
    [[nodiscard]] virtual Status register_shortcut(const Shortcut& shortcut) = 0;
    // Releases a grab made here; a shortcut that is not registered is success.
    [[nodiscard]] virtual Status unregister_shortcut(const Shortcut& shortcut) = 0;
};

}  // namespace quillan
