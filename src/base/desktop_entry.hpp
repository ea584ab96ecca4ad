// The text rules of a freedesktop desktop entry, shared by every entry the program writes (the
// login item, the program's own entry with its actions).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillan {

// One argument as the Exec key of a desktop entry needs it: quoted when it holds a reserved
// character, with `"`, `` ` ``, `$` and `\` escaped inside the quotes, "%" doubled; then the
// string-level escaping of the file (a backslash written twice). None for a text with a line
// break or another control character, which an Exec line cannot carry.
[[nodiscard]] std::optional<std::string> desktop_exec_argument(std::string_view argument);

// A string value of the file: a backslash, line feed, carriage return and tab are written as
// their escapes, so a value can never start a new key or group.
[[nodiscard]] std::string desktop_entry_value(std::string_view text);

}  // namespace quillan
