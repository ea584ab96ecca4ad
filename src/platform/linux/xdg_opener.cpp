/*
 * Opens a URL by running the configured program with the URL as its single argument, with no shell
 * between. The call returns once the program is spawned; its wait status reaches the observer
 * later, on a background thread.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "platform/opener.hpp"

extern char** environ;

namespace quillan {

XdgOpener::XdgOpener(std::string program, ExitObserver on_exit)
    : program_(std::move(program)), on_exit_(std::move(on_exit)) {}

Status XdgOpener::open_url(std::string_view url) {
    std::string program = program_;
    std::string address(url);
    std::vector<char*> argv{program.data(), address.data(), nullptr};
    pid_t child = 0;
    // posix_spawnp reports a program that cannot be executed as its own result.
    const int spawned =
        posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (spawned != 0)
        return fail(AppError::internal(os_error(spawned).text()));
    // Waiting reaps the child, which would otherwise stay a zombie; the observer is copied because
    // the thread may outlive this object.
    std::thread([child, on_exit = on_exit_] {
        int status = 0;
        pid_t reaped = 0;
        do {
            reaped = waitpid(child, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        if (reaped == child && on_exit)
            on_exit(status);
    }).detach();
    return {};
}

}  // namespace quillan
