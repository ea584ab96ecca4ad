#include "support/private_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quillan::test {

// Everything started here is ended when the test process exits.
std::vector<pid_t>& started_processes() {
    static std::vector<pid_t> pids;
    static const bool registered = [] {
        std::atexit([] {
            // The window manager first, the servers after it.
            for (auto pid = started_processes().rbegin(); pid != started_processes().rend();
                 ++pid) {
                kill(*pid, SIGTERM);
                waitpid(*pid, nullptr, 0);
            }
        });
        return true;
    }();
    (void)registered;
    return pids;
}

// Starts `argv` with DISPLAY set to `display` (unchanged when empty). The pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& display,
            const Redirects& redirects) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (display.empty() || std::strncmp(*entry, "DISPLAY=", 8) != 0)
            environment.emplace_back(*entry);
    }
    if (!display.empty())
        environment.push_back("DISPLAY=" + display);
    std::vector<char*> env_pointers;
    for (auto& entry : environment)
        env_pointers.push_back(entry.data());
    env_pointers.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (auto& arg : args)
        arg_pointers.push_back(arg.data());
    arg_pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (redirects.stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, redirects.stdin_fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (redirects.stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, redirects.stdout_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (const int fd : redirects.close_in_child)
        posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(),
                                    env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// A private X server, so nothing touches the user's desktop and test processes run side by
// side. Its display name, or none when Xvfb cannot start.
std::optional<std::string> start_private_display(const std::vector<std::string>& extra) {
    int ready[2];
    if (pipe(ready) != 0)
        return std::nullopt;
    std::vector<std::string> argv{"Xvfb",      "-displayfd", std::to_string(ready[1]),
                                  "-screen",   "0",          "640x480x24",
                                  "-nolisten", "tcp"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const pid_t pid = spawn(argv, "", {.close_in_child = {ready[0]}});
    close(ready[1]);
    if (pid < 0) {
        close(ready[0]);
        return std::nullopt;
    }
    started_processes().push_back(pid);
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    pollfd watch{ready[0], POLLIN, 0};
    char c = 0;
    while (poll(&watch, 1, 10'000) == 1 && read(ready[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(ready[0]);
    if (number.empty())
        return std::nullopt;
    return ":" + number;
}

}  // namespace quillan::test
