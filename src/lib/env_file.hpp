// The ".env" file: NAME=value assignments applied at start, never replacing a variable the
// environment already holds. Secret settings go to the program's memory instead of the process
// environment (lib/service_settings.hpp).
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

// Loads one file when `is_trusted_env_file`: applies its assignments in order (existing
// variables and secret settings keep their value). Returns true when the whole file loaded; an
// untrusted file loads nothing.
bool load_env_file(const std::filesystem::path& path, uid_t user = ::getuid());

// The start-up step: first the secret settings of the real environment are moved into memory;
// then the ".env" beside the executable (`exe_dir`, none when unknown); unless that loaded
// whole, the first trusted regular ".env" found from the working directory upward (an untrusted
// one is passed over). Silent in every case.
void load_env_files(const std::optional<std::filesystem::path>& exe_dir, uid_t user = ::getuid());

}  // namespace quillan
