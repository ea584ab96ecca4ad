// Self-updates: the check, the download and install (with the install snapshot taken first),
// the once-per-launch background update, and the restart into an installed version. The
// facility that reads the release document and swaps the package in is behind `Updater`
// (base/platform/updater.hpp); this layer keeps one update operation at a time, remembers what was
// found and installed in this process, and tells the windows and the user.
//
// An installed version starts with the next launch; the program goes on running the old one
// (its files are set aside beside the installation and removed at the next start).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_config.hpp"
#include "base/app_handle.hpp"
#include "base/clock.hpp"
#include "base/managed_state.hpp"
#include "base/platform/updater.hpp"
#include "commands/dispatch.hpp"

namespace quillan {

inline constexpr std::chrono::milliseconds UPDATE_CHECK_DELAY{20'000};
inline constexpr std::chrono::milliseconds UPDATE_DEFER_POLL{30'000};
inline constexpr std::chrono::seconds UPDATE_DEFER_LIMIT{2'400};

inline constexpr std::string_view UPDATE_PROGRESS_EVENT = "update-progress";
inline constexpr std::string_view UPDATE_READY_EVENT = "update-ready";
inline constexpr std::string_view UPDATE_ERROR_EVENT = "update-error";

// The name ending of the folder beside the installation that a package is unpacked into.
inline constexpr std::string_view UPDATE_STAGING_SUFFIX = "quillan-update-new";

inline constexpr std::string_view CHECK_BUSY_TEXT = "An update check is already running";
inline constexpr std::string_view INSTALL_BUSY_TEXT = "An update is already being installed";
inline constexpr std::string_view NOTHING_PENDING_TEXT = "No update is pending — run a check first";
inline constexpr std::string_view RESTART_REFUSED_TEXT =
    "Recording in progress — finish it first, then restart to apply the update.";
inline constexpr std::string_view ADMIN_SENTENCE =
    "Could not replace the installed app — administrator permission was not granted. Re-run the "
    "installer, or reinstall from the download page, to update.";
inline constexpr std::string_view SIGNATURE_SENTENCE =
    "The downloaded update failed its signature check and was discarded. Please reinstall from "
    "the download page.";

// The answer of `check_for_update` and `download_and_install_update`.
struct UpdateStatus {
    bool available = false;
    std::string current_version;
    std::string version;  // empty when nothing was found
    std::optional<std::string> notes;
    bool restart_pending = false;

    bool operator==(const UpdateStatus&) const = default;
};

// {available, currentVersion, version, notes, restartPending} in that order.
[[nodiscard]] Json update_status_json(const UpdateStatus& status);
// The same, compact.
[[nodiscard]] std::string write_update_status_json(const UpdateStatus& status);

// The running version ("0.2.41").
[[nodiscard]] std::string current_version_string();

// What the update layer is given at start-up.
struct UpdaterServices {
    UpdaterConfig config;
    // Builds the facility; none: "this build has no updater".
    UpdaterFactory build;
    // This process's executable and its installation folder (the folder when it carries the
    // installation marker), as they were at start-up: an install moves the running files aside,
    // and the restart must start the installation's executable, not the moved one. Filled from
    // the running process by `register_updater_state` when left empty.
    std::optional<std::filesystem::path> executable;
    std::optional<std::filesystem::path> install_dir;
    // The process's arguments without the program name; a restart passes them on.
    std::optional<std::vector<std::string>> args;
    // The background update's clock and timer (the runtime's delayed tasks unless set).
    const Clock* clock = nullptr;
    std::function<void(std::chrono::milliseconds, std::function<void()>)> schedule;
};

// The state the three update operations share, registered at start-up.
struct UpdaterState {
    explicit UpdaterState(UpdaterServices services) : services(std::move(services)) {}

    // The release found by the last manual check that found one.
    Mutex<std::optional<UpdateRelease>> pending_update;
    // The version installed by this process, which starts at the next launch.
    Mutex<std::optional<std::string>> ready_version;
    // One update operation at a time: taken by compare-and-swap, given back by a store.
    std::atomic<bool> busy{false};
    const UpdaterServices services;
};

// Fills in what `services` leaves empty from the running process, registers the state, and
// removes a staging folder that an interrupted install left beside the installation.
void register_updater_state(AppHandle& app, UpdaterServices services);

// The registered state, or none.
[[nodiscard]] UpdaterState* updater_state(AppHandle& app);

// The settings an updater is built from: the release address (QUILLAN_UPDATE_URL or the
// configured one), the key, the running version, the installation folder and the staging and
// aside folders beside it.
[[nodiscard]] UpdaterSettings updater_settings(const UpdaterState& state);

// The user's sentence for a failed install, from the facility's error text: the administrator
// sentence for a permission problem, the signature sentence for a signature problem, otherwise
// "Update failed: {text}".
[[nodiscard]] std::string update_failure_sentence(std::string_view error_text);

// Whether "update-state.json" lists `version` as rolled back on this machine.
[[nodiscard]] bool is_version_rejected(const std::filesystem::path& data_dir,
                                       std::string_view version);

// The snapshot (a failed one leaves no partial copy and no backup version behind), then the
// facility's download and install with an "update-progress" event for every piece. `Internal`
// with the user's sentence on failure; the snapshot's failure is only logged.
[[nodiscard]] Status install_update(AppHandle& app, UpdaterState& state, Updater& updater,
                                    const UpdateRelease& release);

// The commands' bodies.
[[nodiscard]] Result<UpdateStatus> check_for_update(AppHandle& app);
[[nodiscard]] Result<UpdateStatus> download_and_install_update(AppHandle& app);
// Refused while a recording is made or processed; otherwise starts the installation's
// executable in place of this process and returns only when that failed.
[[nodiscard]] Status restart_to_update(AppHandle& app, std::chrono::steady_clock::time_point now);

// Once per launch, `UPDATE_CHECK_DELAY` after start: when `autoUpdate` is on, checks, skips a
// rolled-back version, waits for a running recording to end (at most `UPDATE_DEFER_LIMIT`),
// installs and tells the user. Nothing when the state is not registered.
void start_background_update_task(AppHandle& app);

// `check_for_update`, `download_and_install_update` and `restart_to_update` (tasks).
void add_update_commands(CommandTable& table);

}  // namespace quillan
