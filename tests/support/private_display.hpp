// Processes for the tests that need a real X server: a private Xvfb (so nothing touches the
// user's desktop and test processes run side by side), a window manager on it, and other
// programs started directly with their standard streams where the test wants them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quillan::test {

// Processes ended (SIGTERM, then reaped) when the test process exits, the last started first.
[[nodiscard]] std::vector<pid_t>& started_processes();

struct Redirects {
    int stdin_fd = -1;   // -1: /dev/null
    int stdout_fd = -1;  // -1: /dev/null
    std::vector<int> close_in_child;
};

// Starts `argv` (looked up on PATH) with DISPLAY set to `display` (unchanged when empty),
// standard error on /dev/null. The pid, or -1.
[[nodiscard]] pid_t spawn(const std::vector<std::string>& argv, const std::string& display,
                          const Redirects& redirects = {});

// A private Xvfb with one 640x480 screen, `extra` added to its arguments; its display name once
// it accepts connections, or none when it cannot start.
[[nodiscard]] std::optional<std::string> start_private_display(
    const std::vector<std::string>& extra = {});

}  // namespace quillan::test
