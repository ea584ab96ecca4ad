// The ".env" file: NAME=value assignments applied at start, never replacing a variable the
// environment already holds. Secret settings go to the program's memory instead of the process
// environment (base/service_settings.hpp).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillan {

struct EnvAssignment {
    std::string name;
    std::string value;
};

struct ParsedEnvFile {
    std::vector<EnvAssignment> assignments;  // those before the first bad line
    bool complete = true;                    // false when a line could not be parsed
};

// Syntax: one assignment a line, NAME=value; blank lines and lines starting with "#" are
// skipped; an optional "export " prefix; a value may be quoted with '...' (taken as is) or "..."
// (with \n, \t, \", \\ escapes); an unquoted value ends at " #" and is trimmed. A UTF-8
// byte-order mark at the start is skipped. Parsing stops at the first line that is none of these.
[[nodiscard]] ParsedEnvFile parse_env_file(std::string_view text);

// Whether the file at `path` may be read as a ".env": after links are resolved it is a regular
// file that belongs to `user` and that neither its group nor others can write, and the folder it
// lies in (the link's folder and the target's, when it is a link) belongs to `user` or to root
// and is not writable by its group or others. Anyone else able to change the file could point
// the program's outside addresses, and the user's keys with them, at another host.
[[nodiscard]] bool is_trusted_env_file(const std::filesystem::path& path, uid_t user);

// Where a ".env" was found. The file beside the executable lies in the program's own folder; one
// found from the working folder upward may have come with anything the user cloned or unpacked.
enum class EnvFilePlace { BesideExecutable, WorkingFolderOrAbove };

// Why a ".env" may not set a variable.
enum class EnvRefusal {
    // A folder variable (HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR, ...): the data folder, the log and
    // the runtime folder are found before any ".env" is read, so a later value would split the
    // program between two places.
    Folder,
    // Anything but the program's own plain settings, from a file found from the working folder
    // upward: an outside address there would send the sign-in tokens and keys to whoever
    // planted the file, and a variable of the system (a loader's, a proxy's) would change what
    // the programs this one starts do.
    NotFromWorkingFolder,
};

// The refusal of `name` from a file at `place`; none when the file may set it. From the working
// folder upward only names beginning with "QUILLAN_" that name no outside address (ending in
// "_URL" or "_URLS") and no key or secret (holding "KEY", "SECRET", "TOKEN" or "PASSWORD") are
// taken.
[[nodiscard]] std::optional<EnvRefusal> env_refusal(std::string_view name, EnvFilePlace place);

// One assignment a ".env" held and was not allowed to make. The value is not kept: it may be a
// key.
struct RefusedEnvAssignment {
    std::filesystem::path file;
    std::string name;
    EnvRefusal reason;
};

// What loading the ".env" files refused, for the log once it is open.
struct EnvFileReport {
    std::vector<RefusedEnvAssignment> refused;
};

// Loads one file when `is_trusted_env_file`: applies the assignments `env_refusal` allows in
// order (existing variables and secret settings keep their value) and adds the others to
// `report`. Returns true when the whole file loaded; an untrusted file loads nothing.
bool load_env_file(const std::filesystem::path& path, EnvFilePlace place, EnvFileReport& report,
                   uid_t user = ::getuid());

// The start-up step: first the secret settings of the real environment are moved into memory;
// then the ".env" beside the executable (`exe_dir`, none when unknown); unless that loaded
// whole, the first trusted regular ".env" found from the working directory upward (an untrusted
// one is passed over). Nothing is logged (the log is not open yet): the refusals come back.
[[nodiscard]] EnvFileReport load_env_files(const std::optional<std::filesystem::path>& exe_dir,
                                           uid_t user = ::getuid());

// Logs one line for each file and reason of `report`, naming the variables and never a value.
void log_env_file_report(const EnvFileReport& report);

}  // namespace quillan
