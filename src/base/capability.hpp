// The access rule for the shell's built-in commands ("plugin:{module}|{command}"): which of
// them a page may call. The program's own commands stand outside it.
#pragma once

#include <span>
#include <string_view>

namespace quillan {

// True when `name` is a built-in command key, i.e. begins with "plugin:".
[[nodiscard]] bool is_builtin_command(std::string_view name);

// Whether a page may call the built-in command `key`: only from a document of the program's
// own origin (`local_page`) in the window "main" or "overlay", and only for a key of the
// allow table.
[[nodiscard]] bool builtin_command_allowed(std::string_view key, std::string_view window_label,
                                           bool local_page);

// The allow table's keys, in key order.
[[nodiscard]] std::span<const std::string_view> allowed_builtin_keys();

}  // namespace quillan
