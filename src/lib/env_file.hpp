// The ".env" file: NAME=value assignments applied to the process environment at start, never
// replacing a variable the environment already holds.
#pragma once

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

// Loads one file: applies its assignments in order (existing variables keep their value).
// Returns true when the whole file loaded.
bool load_env_file(const std::filesystem::path& path);

// The start-up step: the ".env" beside the executable (`exe_dir`, none when unknown); unless
// that loaded whole, the first regular ".env" found from the working directory upward.
// Silent in every case.
void load_env_files(const std::optional<std::filesystem::path>& exe_dir);

}  // namespace quillan
