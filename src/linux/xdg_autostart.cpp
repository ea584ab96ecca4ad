/*
 * Switches launch at login on and off through one desktop file, which is the only record of the
 * setting: each query reads it again. Enabling writes the whole file anew, disabling removes it,
 * and a query also honours the keys a desktop may have put in to switch it off. An empty entry
 * path means that no configuration folder was found, and all three operations then fail.
 */
#include "linux/xdg_autostart.hpp"

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/data_dir.hpp"

namespace quillan {

namespace {

// The carriage return counts as a blank, so a file with CRLF line ends reads the same. Text of
// blanks alone gives an empty view; " a b " gives "a b".
std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Whether the desktop was told not to start the entry, by a key of the entry's own group:
// "Hidden=true" means deleted, as the autostart rules say; "X-GNOME-Autostart-enabled=false"
// is what GNOME's start-up applications write when the user switches the item off.
bool switched_off(std::string_view text) {
    // False until the group's header is seen, so keys before it, or in other groups such as an
    // action's, do not count.
    bool in_entry_group = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trim_blanks(text.substr(0, end));
        // A last line without a newline leaves the text empty, which ends the loop after that line
        // is handled.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            in_entry_group = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!in_entry_group || equals == std::string_view::npos)
            continue;
        // Blanks around the "=" are not part of the key or the value.
        const std::string_view key = trim_blanks(line.substr(0, equals));
        const std::string_view value = trim_blanks(line.substr(equals + 1));
        // One such key is enough, and no later line can undo it. The values are compared exactly,
        // so "True" does not match.
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return true;
    }
    return false;
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path entry,
                                             std::filesystem::path executable, std::string name)
    : entry_(std::move(entry)), executable_(std::move(executable)), name_(std::move(name)) {}

std::filesystem::path XdgAutostartLoginItem::default_entry_path(std::string_view identifier) {
    const auto config = xdg_base_dir("XDG_CONFIG_HOME", ".config");
    if (config.empty())
        return {};
    return config / "autostart" / fmt::format("{}.desktop", identifier);
}

Result<bool> XdgAutostartLoginItem::is_enabled() {
    if (entry_.empty())
        return fail(AppError::internal("no configuration folder for the login item"));
    // A missing file is the plain "off" state, not an error; a file that exists but cannot be read
    // is an error.
    if (!file_present(entry_))
        return false;
    const std::string text = TRY(read_file_bytes(entry_));
    return !switched_off(text);
}

Result<std::string> XdgAutostartLoginItem::entry_text() const {
    // The path is made into a single Exec argument first, and "--autostart" is added after it so
    // that it stays a separate argument.
    const auto exec = desktop_exec_argument(executable_.string());
    if (!exec) {
        return fail(AppError::internal("the program's path cannot be written in a desktop entry"));
    }
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nExec={} --autostart\nTerminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        name_, *exec);
}

Status XdgAutostartLoginItem::enable() {
    if (entry_.empty())
        return fail(AppError::internal("no configuration folder for the login item"));
    // The text is made before anything on disk is touched, so a path that cannot be written leaves
    // the folder and an existing entry as they were.
    const std::string text = TRY(entry_text());
    std::error_code error;
    // A folder that already exists is not an error here. The write after it replaces the whole
    // entry, so a "Hidden=true" left by the desktop goes away too.
    std::filesystem::create_directories(entry_.parent_path(), error);
    if (error)
        return fail(AppError::io(error));
    return write_file_atomic(entry_, text);
}

Status XdgAutostartLoginItem::disable() {
    if (entry_.empty())
        return fail(AppError::internal("no configuration folder for the login item"));
    return remove_file_if_present(entry_);
}

}  // namespace quillan
