#include "base/platform/settings_pane.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/app_error.hpp"
#include "base/child_environment.hpp"
#include "base/log.hpp"

namespace quillan {

namespace {

std::string default_search_path() {
    if (const char* path = std::getenv("PATH"))
        return path;
    // The system's own default when the environment has no PATH at all.
    const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    if (size == 0)
        return "/usr/bin:/bin";
    std::string path(size, '\0');
    ::confstr(_CS_PATH, path.data(), size);
    path.resize(size - 1);
    return path;
}

bool is_executable_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The first folder of `search_path` that holds `program` as an executable file. Empty entries
// (which a shell reads as the working folder) are skipped: a settings page must never start
// whatever happens to lie in the folder the program was started from.
std::optional<std::filesystem::path> find_on_path(std::string_view search_path,
                                                  std::string_view program) {
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string_view::npos)
            end = search_path.size();
        const std::string_view folder = search_path.substr(start, end - start);
        if (!folder.empty()) {
            std::filesystem::path candidate = std::filesystem::path(folder) / program;
            if (is_executable_file(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Owns the spawn attributes so that every early return releases them.
class SpawnSetup {
  public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Standard streams on /dev/null, and no signal blocked that the program's own threads
    // happen to block.
    int prepare() {
        int failed =
            ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (failed == 0) {
            failed = ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null",
                                                        O_WRONLY, 0);
        }
        if (failed == 0) {
            failed = ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null",
                                                        O_WRONLY, 0);
        }
        sigset_t none;
        sigemptyset(&none);
        if (failed == 0)
            failed = ::posix_spawnattr_setsigmask(&attributes_, &none);
        if (failed == 0)
            failed = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK);
        return failed;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
};

// Not joined: a settings program runs as long as the user keeps it open, and the program's end
// must not wait for that. The thread touches only what it owns, the child's id and its own copy
// of the observer (which must own what it uses in turn), so it cannot outlive anything it uses.
void reap_in_background(pid_t child, const DesktopSettingsPanes::ExitObserver& on_exit) {
    try {
        std::thread([child, on_exit] {
            int status = 0;
            pid_t reaped = 0;
            do {
                reaped = ::waitpid(child, &status, 0);
            } while (reaped < 0 && errno == EINTR);
            if (reaped == child && on_exit)
                on_exit(status);
        }).detach();
    } catch (const std::system_error& error) {
        // The page is open all the same; only its exit status goes unread until we quit.
        log_fmt("[settings] could not watch the settings program: {}", error.what());
    }
}

}  // namespace

std::string settings_command_line(const SettingsCommand& command) {
    std::string line = command.program;
    for (const auto& arg : command.args) {
        line += ' ';
        line += arg;
    }
    return line;
}

std::vector<SettingsCommand> settings_pane_candidates(SettingsPane pane) {
    switch (pane) {
        case SettingsPane::Microphone:
            return {{"gnome-control-center", {"sound"}},
                    {"systemsettings", {"kcm_pulseaudio"}},
                    {"pavucontrol", {"--tab=4"}}};
        case SettingsPane::Notifications:
            return {{"gnome-control-center", {"notifications"}},
                    {"systemsettings", {"kcm_notifications"}},
                    {"xfce4-notifyd-config", {}}};
        case SettingsPane::LoginItems:
            return {{"gnome-session-properties", {}},
                    {"systemsettings", {"kcm_autostart"}},
                    {"xfce4-session-settings", {}}};
    }
    return {};
}

DesktopSettingsPanes::DesktopSettingsPanes(std::optional<std::string> search_path,
                                           ExitObserver on_exit)
    : search_path_(std::move(search_path)), on_exit_(std::move(on_exit)) {}

std::expected<void, SettingsPaneFailure> DesktopSettingsPanes::open_pane(SettingsPane pane) {
    const std::vector<SettingsCommand> candidates = settings_pane_candidates(pane);
    const std::string search_path = search_path_.value_or(default_search_path());

    const SettingsCommand* chosen = nullptr;
    std::filesystem::path executable;
    for (const auto& candidate : candidates) {
        if (auto found = find_on_path(search_path, candidate.program)) {
            chosen = &candidate;
            executable = std::move(*found);
            break;
        }
    }
    if (chosen == nullptr) {
        return std::unexpected(SettingsPaneFailure{
            candidates.empty() ? std::string() : settings_command_line(candidates.front()),
            std::string(NO_SETTINGS_PROGRAM)});
    }

    const std::string address = settings_command_line(*chosen);
    SpawnSetup setup;
    if (const int failed = setup.prepare(); failed != 0)
        return std::unexpected(SettingsPaneFailure{address, os_error(failed).text()});

    std::string program = chosen->program;
    std::vector<std::string> args = chosen->args;
    std::vector<char*> argv{program.data()};
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The program is named by the path found above, so the search is not repeated and the one
    // checked is the one run. glibc's posix_spawnp waits until the child has called exec and
    // returns exec's error when it failed (it passes it back over a close-on-exec channel of
    // its own and reaps that child), so a found program that cannot run is reported here.
    pid_t child = 0;
    std::vector<char*> environment = child_environment();
    const int spawned = ::posix_spawnp(&child, executable.c_str(), setup.actions(),
                                       setup.attributes(), argv.data(), environment.data());
    if (spawned != 0)
        return std::unexpected(SettingsPaneFailure{address, os_error(spawned).text()});

    reap_in_background(child, on_exit_);
    return {};
}

}  // namespace quillan
