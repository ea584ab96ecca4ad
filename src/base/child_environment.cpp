/*
 * Records which environment variables the process set for itself and filters those names out of
 * the environment it builds for child programs.
 */
#include "base/child_environment.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

extern char** environ;

namespace quillan {
namespace {

std::mutex own_mutex;
std::vector<std::string>& own_names() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

void set_own_variable(const char* name, const char* value) {
    if (std::getenv(name) != nullptr)
        return;
    if (::setenv(name, value, /*overwrite=*/0) != 0)
        return;
    // Reached only when setenv succeeded on an unset name, so a variable the user had set still
    // reaches the children.
    std::lock_guard lock(own_mutex);
    own_names().emplace_back(name);
}

std::vector<char*> child_environment() {
    std::lock_guard lock(own_mutex);
    std::vector<char*> kept;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view assignment(*entry);
        // Without a "=", find gives npos and the whole entry counts as the name.
        const std::string_view name = assignment.substr(0, assignment.find('='));
        bool own = false;
        for (const std::string& set_here : own_names())
            own = own || name == set_here;
        if (!own)
            kept.push_back(*entry);
    }
    kept.push_back(nullptr);
    return kept;
}

}  // namespace quillan
