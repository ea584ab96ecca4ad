/*
 * Works out the program's per-user data folder from the environment or the home folder and creates
 * it on request; an empty path means "no home folder" until resolve_data_dir turns it into an
 * error.
 */
#include "base/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/atomic_file.hpp"

namespace quillan {

namespace {

// HOME counts only when absolute; otherwise the password database entry of the real user id
// decides. Empty when neither gives a folder.
std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
        return entry->pw_dir;
    }
    return {};
}

}  // namespace

std::filesystem::path xdg_base_dir(const char* variable, std::string_view under_home) {
    // A relative value is ignored, as the base-directory rules require.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return value;
    }
    const auto home = home_dir();
    if (home.empty())
        return {};
    return home / under_home;
}

Result<std::filesystem::path> resolve_data_dir() {
    const auto base = xdg_base_dir("XDG_DATA_HOME", ".local/share");
    if (base.empty()) {
        return fail(AppError::internal("no home folder for the data directory"));
    }
    return base / APP_IDENTIFIER;
}

Result<std::filesystem::path> create_data_dir() {
    auto dir = TRY(resolve_data_dir());
    TRY(ensure_private_dir(dir));
    return dir;
}

}  // namespace quillan
