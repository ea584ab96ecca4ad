/*
 * Finds .env files at start-up, checks who owns them and who can change them, parses them and
 * applies what their place allows. load_env_files drives it: a chosen file goes through
 * load_env_file, which has the entry checked, reads it, parses the text and asks env_refusal about
 * each assignment. Allowed values go to the process environment or to the secret settings; refused
 * names gather in one EnvFileReport passed along by reference. That report is returned instead of
 * logged, so log_env_file_report has to be called once the log is open.
 */
#include "base/env_file.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/ranges.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/service_settings.hpp"

namespace quillan {

namespace {

constexpr std::array<std::string_view, 8> FOLDER_VARIABLES{
    "HOME",           "XDG_DATA_HOME",   "XDG_CONFIG_HOME", "XDG_STATE_HOME",
    "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_DIRS",   "XDG_CONFIG_DIRS"};
constexpr std::string_view OWN_SETTING_PREFIX = "QUILLAN_";
constexpr std::array<std::string_view, 2> ADDRESS_SUFFIXES{"_URL", "_URLS"};
constexpr std::array<std::string_view, 4> SECRET_WORDS{"KEY", "SECRET", "TOKEN", "PASSWORD"};

// Whether a name of the program's own is a plain setting: no outside address, key or secret.
// Names are compared as they are: the program reads no variable in any other case.
bool is_plain_own_setting(std::string_view name) {
    // The words are matched anywhere in the name, so QUILLAN_KEYBOARD is refused as well because
    // it holds KEY, while an address is recognised only at the end of the name.
    if (!name.starts_with(OWN_SETTING_PREFIX) || is_secret_setting(name))
        return false;
    const auto ends_with = [&](std::string_view suffix) { return name.ends_with(suffix); };
    const auto holds = [&](std::string_view word) {
        return name.find(word) != std::string_view::npos;
    };
    return std::ranges::none_of(ADDRESS_SUFFIXES, ends_with) &&
           std::ranges::none_of(SECRET_WORDS, holds);
}

std::string_view refusal_reason_text(EnvRefusal reason) {
    switch (reason) {
        case EnvRefusal::Folder:
            return "the data, log and runtime folders are found before a .env is read, so they "
                   "come from the environment only";
        case EnvRefusal::NotFromWorkingFolder:
            return "a .env found from the working folder upward sets only the program's own "
                   "settings, never an outside address, a key or a secret; those come from the "
                   "environment or from the .env beside the executable";
    }
    return {};
}

bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}

// Carriage return counts as a blank, which lets files with Windows line ends parse. The result is
// a view into the caller's text and must not outlive it.
std::string_view trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The value part of an assignment; none when it is malformed.
std::optional<std::string> parse_value(std::string_view raw) {
    raw = trim_blanks(raw);
    if (raw.empty())
        return std::string();
    if (raw.front() == '\'') {
        const auto close = raw.find('\'', 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        // Only blanks or a comment may follow the closing quote: 'a' # x gives a, but 'a'b is
        // malformed.
        const auto rest = trim_blanks(raw.substr(close + 1));
        if (!rest.empty() && rest.front() != '#')
            return std::nullopt;
        return std::string(raw.substr(1, close - 1));
    }
    if (raw.front() == '"') {
        std::string value;
        for (std::size_t index = 1; index < raw.size(); ++index) {
            const char c = raw[index];
            if (c == '"') {
                const auto rest = trim_blanks(raw.substr(index + 1));
                if (!rest.empty() && rest.front() != '#')
                    return std::nullopt;
                return value;
            }
            if (c == '\\' && index + 1 < raw.size()) {
                // Stepping past the escaped character here keeps \" from being taken for the
                // closing quote. An escape without a meaning of its own yields its character, so
                // \x gives x.
                const char escaped = raw[++index];
                switch (escaped) {
                    case 'n':
                        value += '\n';
                        break;
                    case 't':
                        value += '\t';
                        break;
                    default:
                        value += escaped;
                }
                continue;
            }
            value += c;
        }
        return std::nullopt;  // no closing quote
    }
    // The blank before # is required: a#b #c gives a#b.
    if (const auto comment = raw.find(" #"); comment != std::string_view::npos) {
        raw = trim_blanks(raw.substr(0, comment));
    }
    return std::string(raw);
}

std::optional<EnvAssignment> parse_line(std::string_view line) {
    line = trim_blanks(line);
    if (line.starts_with("export "))
        line = trim_blanks(line.substr(7));
    // The first equals sign splits the line, so A=b=c sets A to b=c.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    const std::string_view name = trim_blanks(line.substr(0, equals));
    if (name.empty() || !is_name_start(name.front()))
        return std::nullopt;
    for (const char c : name) {
        if (!is_name_char(c))
            return std::nullopt;
    }
    auto value = parse_value(line.substr(equals + 1));
    if (!value)
        return std::nullopt;
    return EnvAssignment{std::string(name), std::move(*value)};
}

bool is_regular_file_entry(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool writable_by_group_or_others(const struct stat& info) {
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A folder in which only `user` (or root) can add, replace or rename entries.
bool is_trusted_folder(const std::filesystem::path& folder, uid_t user) {
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           (info.st_uid == user || info.st_uid == 0) && !writable_by_group_or_others(info);
}

}  // namespace

ParsedEnvFile parse_env_file(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    ParsedEnvFile parsed;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // On a last line without a line feed, end is npos: substr then takes the rest, and the
        // empty remainder ends the loop.
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::string_view trimmed = trim_blanks(line);
        if (trimmed.empty() || trimmed.front() == '#')
            continue;
        auto assignment = parse_line(trimmed);
        if (!assignment) {
            parsed.complete = false;
            break;
        }
        parsed.assignments.push_back(std::move(*assignment));
    }
    return parsed;
}

bool is_trusted_env_file(const std::filesystem::path& path, uid_t user) {
    std::error_code error;
    // The folder is resolved without following the entry itself, so a link named .env and the file
    // it points to are seen as two places. A bare file name has no parent path and stands for the
    // current folder.
    const auto entry_folder = std::filesystem::canonical(
        path.has_parent_path() ? path.parent_path() : std::filesystem::path("."), error);
    if (error)
        return false;
    const auto target = std::filesystem::canonical(path, error);
    if (error)
        return false;
    // Checked before anything opens the entry, so that a pipe of that name never blocks start-up.
    struct stat info {};
    // Root may own the folders but not the file: its owner has to be user itself.
    if (::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != user ||
        writable_by_group_or_others(info)) {
        return false;
    }
    // Both folders matter because whoever can rename entries in either could swap in another file.
    // The second check is skipped when the two are the same folder.
    return is_trusted_folder(entry_folder, user) &&
           (target.parent_path() == entry_folder || is_trusted_folder(target.parent_path(), user));
}

std::optional<EnvRefusal> env_refusal(std::string_view name, EnvFilePlace place) {
    // Tested before the place, so HOME is refused even from the file beside the executable, where
    // PATH, say, would be allowed.
    if (std::ranges::find(FOLDER_VARIABLES, name) != FOLDER_VARIABLES.end())
        return EnvRefusal::Folder;
    if (place == EnvFilePlace::WorkingFolderOrAbove && !is_plain_own_setting(name))
        return EnvRefusal::NotFromWorkingFolder;
    return std::nullopt;
}

bool load_env_file(const std::filesystem::path& path, EnvFilePlace place, EnvFileReport& report,
                   uid_t user) {
    // False here or after a failed read means nothing was loaded, so such a file beside the
    // executable does not end the search in load_env_files.
    if (!is_trusted_env_file(path, user))
        return false;
    const auto bytes = read_file_bytes(path);
    if (!bytes)
        return false;
    const ParsedEnvFile parsed = parse_env_file(*bytes);
    // setenv does not overwrite, so of two lines for one plain name the first wins: A=1 then A=2
    // leaves 1.
    for (const auto& assignment : parsed.assignments) {
        if (const auto refusal = env_refusal(assignment.name, place)) {
            report.refused.push_back({path, assignment.name, *refusal});
        } else if (is_secret_setting(assignment.name)) {
            offer_secret_setting(assignment.name, assignment.value);
        } else {
            ::setenv(assignment.name.c_str(), assignment.value.c_str(), /*overwrite=*/0);
        }
    }
    return parsed.complete;
}

EnvFileReport load_env_files(const std::optional<std::filesystem::path>& exe_dir, uid_t user) {
    EnvFileReport report;
    // The real environment wins over either file, for secrets as for everything else.
    take_secret_settings_from_environment();
    if (exe_dir) {
        // If a bad line cuts this file short, the plain variables set before it stay, and the
        // search below can only add names that are still unset.
        const auto beside = *exe_dir / ".env";
        struct stat info {};
        if (::stat(beside.c_str(), &info) == 0 &&
            load_env_file(beside, EnvFilePlace::BesideExecutable, report, user))
            return report;
    }
    std::error_code error;
    std::filesystem::path dir = std::filesystem::current_path(error);
    if (error)
        return report;
    while (true) {
        const auto candidate = dir / ".env";
        struct stat info {};
        // A dangling link fails with ENOENT like a missing file, so both lead on to the parent
        // folder. errno is read straight after the failed call, before anything else can change
        // it.
        if (::stat(candidate.c_str(), &info) == 0) {
            if (is_regular_file_entry(candidate) && is_trusted_env_file(candidate, user)) {
                // The result is ignored: the first file that qualifies ends the search, even when
                // a bad line cut it short.
                load_env_file(candidate, EnvFilePlace::WorkingFolderOrAbove, report, user);
                return report;
            }
        } else if (errno != ENOENT) {
            return report;  // a folder that cannot be examined ends the search
        }
        // The parent of the root is the root itself, so without this test the loop would not end.
        if (dir == dir.root_path())
            return report;
        dir = dir.parent_path();
    }
}

void log_env_file_report(const EnvFileReport& report) {
    // One line per file and reason, in the order the files were read; a name said once.
    std::vector<bool> logged(report.refused.size(), false);
    // Refusals of HOME, PATH and HOME again from one file, the first and last as Folder and PATH
    // for its place, give two lines: one naming HOME once, one naming PATH.
    for (std::size_t first = 0; first < report.refused.size(); ++first) {
        if (logged[first])
            continue;
        const RefusedEnvAssignment& group = report.refused[first];
        std::vector<std::string_view> names;
        for (std::size_t index = first; index < report.refused.size(); ++index) {
            const RefusedEnvAssignment& entry = report.refused[index];
            if (entry.file != group.file || entry.reason != group.reason)
                continue;
            logged[index] = true;
            if (std::ranges::find(names, entry.name) == names.end())
                names.push_back(entry.name);
        }
        log_fmt("[env] {} may not set {}: {}", group.file.string(), fmt::join(names, ", "),
                refusal_reason_text(group.reason));
    }
}

}  // namespace quillan
