// The program's version ("0.2.41"): the one place every part of the program reads it from (the
// start line, the version the pages show, the user agent, the update and rollback bookkeeping).
// It is defined in the configuration file generated at build time, so a program of another
// version differs from this one in that file alone.
#pragma once

#include <string_view>

namespace quillan {

[[nodiscard]] std::string_view app_version();

}  // namespace quillan
