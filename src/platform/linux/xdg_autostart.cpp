/*
 * Makes the program start at login through a desktop entry file, which is the only state: the item
 * counts as enabled while the file exists without a "Hidden=true" line. Enabling renders the
 * entry, with the program path escaped for its Exec key, and writes it atomically; disabling
 * deletes it. An empty entry path, which default_entry_path gives when there is no configuration
 * folder, makes all three operations fail before they touch the disk.
 */
#include "platform/linux/xdg_autostart.hpp"

#include <fmt/format.h>

#include "lib/data_dir.hpp"
#include "storage/atomic_file.hpp"

namespace quillan {

namespace {

constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";

// Compares whole lines exactly, so "Hidden=false" or "#Hidden=true" does not count; a last line
// without a newline is still checked.
bool is_hidden(std::string_view text) {
    // "Hidden=true" in the entry means deleted, as the autostart rules say.
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line == "Hidden=true")
            return true;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return false;
}

}  // namespace

// Escapes twice, first for Exec quoting and then for the file's string values: `/opt/a $b` becomes
// `"/opt/a \$b"` and is written as `"/opt/a \\$b"`. A `%` is doubled because Exec reads a single
// one as the start of a field code.
std::optional<std::string> desktop_exec_argument(std::string_view argument) {
    for (const char c : argument) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::nullopt;
    }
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
    for (const char c : exec) {
        if (c == '\\')
            written += '\\';
        written += c;
    }
    return written;
}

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
    if (!file_present(entry_))
        return false;
    const std::string text = TRY(read_file_bytes(entry_));
    return !is_hidden(text);
}

Result<std::string> XdgAutostartLoginItem::entry_text() const {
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
    // Rendered before the folder is created, so a program path that cannot be written leaves the
    // disk unchanged.
    const std::string text = TRY(entry_text());
    std::error_code error;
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
