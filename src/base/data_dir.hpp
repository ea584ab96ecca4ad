// The per-user folder that holds every file of the program.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/app_error.hpp"

namespace quillan {

inline constexpr std::string_view APP_IDENTIFIER = "com.vornik.quillan";

// A base folder of the desktop's conventions: the environment variable `variable` when it holds
// an absolute path, else the home folder joined with `under_home` (".local/share",
// ".config"); none when no home folder can be found.
[[nodiscard]] std::filesystem::path xdg_base_dir(const char* variable, std::string_view under_home);

// $XDG_DATA_HOME (when absolute), else ~/.local/share, joined with the identifier; `Internal`
// when no home folder can be found.
[[nodiscard]] Result<std::filesystem::path> resolve_data_dir();

// Resolves the data folder and creates it (and missing parents) with mode 0700.
[[nodiscard]] Result<std::filesystem::path> create_data_dir();

}  // namespace quillan
