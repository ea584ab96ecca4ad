// The environment of the programs this one starts (the opener, a settings program): the
// process's own, less the variables the program set for itself alone.
#pragma once

#include <vector>

namespace quillan {

// Sets `name` to `value` for this process and the web processes it starts, unless the
// environment holds `name` already (the user's own choice stands), and keeps it out of
// `child_environment` when it was set here. Call before any thread that reads the environment
// starts.
void set_own_variable(const char* name, const char* value);

// The process's environment, as `posix_spawn` takes it (ending in null), without the variables
// `set_own_variable` set. The pointers are good until the environment next changes.
[[nodiscard]] std::vector<char*> child_environment();

}  // namespace quillan
