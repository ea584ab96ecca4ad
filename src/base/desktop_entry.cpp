/*
 * Turns text into the form a desktop entry file can hold. A command argument gets the Exec quoting
 * first and the file's own backslash escaping second, because a reader undoes them in the reverse
 * order; a plain value gets the file's escaping alone.
 */
#include "base/desktop_entry.hpp"

namespace quillan {

namespace {

constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

std::optional<std::string> desktop_exec_argument(std::string_view argument) {
    for (const char c : argument) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::nullopt;
    }
    // An empty argument is quoted too, since it would otherwise vanish from the command line.
    const bool quoted =
        argument.empty() || argument.find_first_of(RESERVED) != std::string_view::npos;
    std::string exec;
    if (quoted)
        exec += '"';
    for (const char c : argument) {
        if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\'))
            exec += '\\';
        if (c == '%')
            exec += '%';
        exec += c;
    }
    if (quoted)
        exec += '"';
    // The value is also a string of the file, where a backslash is itself escaped.
    std::string written;
    // So a$b, quoted above as "a\$b", is written as "a\\$b".
    for (const char c : exec) {
        if (c == '\\')
            written += '\\';
        written += c;
    }
    return written;
}

std::string desktop_entry_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

}  // namespace quillan
