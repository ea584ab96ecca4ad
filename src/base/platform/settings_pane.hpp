// Opens a page of the desktop's own settings: the one that fixes a problem the program has
// reported (a right that is off, notifications, programs started at login).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan {

enum class SettingsPane : std::uint8_t { Microphone, Notifications, LoginItems };

// Why a page did not open: the command line that was started (or, when none could be, the
// preferred one) and the reason in plain words.
struct SettingsPaneFailure {
    std::string address;
    std::string reason;

    bool operator==(const SettingsPaneFailure&) const = default;
};

class SettingsPaneLauncher {
  public:
    virtual ~SettingsPaneLauncher() = default;

    // Starts the settings program of `pane` and returns once it runs; never waits for its
    // window to close.
    [[nodiscard]] virtual std::expected<void, SettingsPaneFailure> open_pane(SettingsPane pane) = 0;
};

// One settings program with its arguments, each passed as an argument of its own.
struct SettingsCommand {
    std::string program;
    std::vector<std::string> args;
};

// "program arg1 arg2", how a failure names the command.
[[nodiscard]] std::string settings_command_line(const SettingsCommand& command);

// The programs that open `pane` on the Linux desktops, most preferred first.
[[nodiscard]] std::vector<SettingsCommand> settings_pane_candidates(SettingsPane pane);

inline constexpr std::string_view NO_SETTINGS_PROGRAM = "no settings program found";

// The Linux desktops' settings: the first candidate found on the search path is started
// directly (never through a shell) with its standard streams on /dev/null; a candidate that
// cannot be executed is reported with the system's text, and the next one is not tried. The
// finished program is reaped on a thread of its own.
class DesktopSettingsPanes final : public SettingsPaneLauncher {
  public:
    // How a started program ended: its wait status as waitpid reports it.
    using ExitObserver = std::function<void(int wait_status)>;

    // `search_path` is a PATH-style list of folders; none reads $PATH at every call.
    // `on_exit` (optional) is called on the reaping thread.
    explicit DesktopSettingsPanes(std::optional<std::string> search_path = std::nullopt,
                                  ExitObserver on_exit = {});

    [[nodiscard]] std::expected<void, SettingsPaneFailure> open_pane(SettingsPane pane) override;

  private:
    std::optional<std::string> search_path_;
    ExitObserver on_exit_;
};

}  // namespace quillan
