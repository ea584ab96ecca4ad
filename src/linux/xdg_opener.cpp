#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_environment.hpp"
#include "base/log.hpp"
#include "base/platform/opener.hpp"

namespace quillan {

XdgOpener::XdgOpener(std::string program, ExitObserver on_exit)
    : program_(std::move(program)), on_exit_(std::move(on_exit)) {}

Status XdgOpener::open_url(std::string_view url) {
    std::string program = program_;
    std::string address(url);
    std::vector<char*> argv{program.data(), address.data(), nullptr};
    pid_t child = 0;
    std::vector<char*> environment = child_environment();
    // posix_spawnp reports a program that cannot be executed as its own result.
    const int spawned =
        posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environment.data());
    if (spawned != 0)
        return fail(AppError::internal(os_error(spawned).text()));
    // Not joined: the opener may wait for as long as the browser it started runs, and the
    // program's end must not wait for that. The thread touches only what it owns, the child's
    // id and its own copy of the observer (which must own what it uses in turn), so it cannot
    // outlive anything it uses.
    try {
        std::thread([child, on_exit = on_exit_] {
            int status = 0;
            pid_t reaped = 0;
            do {
                reaped = waitpid(child, &status, 0);
            } while (reaped < 0 && errno == EINTR);
            if (reaped == child && on_exit)
                on_exit(status);
        }).detach();
    } catch (const std::system_error& error) {
        // The address is on its way all the same; only the finished opener stays unreaped.
        log_fmt("[opener] could not watch the opener: {}", error.what());
    }
    return {};
}

}  // namespace quillan
