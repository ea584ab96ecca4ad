// The start-up rollback: every start is counted against the running version in the update
// record; a version that differs from the snapshot's and keeps dying before it is marked
// healthy is put on the rejected list, the snapshot is copied back over the installation and
// the program restarts into it. A run is marked healthy after 45 s or on an orderly exit.
//
// Start-up runs `run_startup_rollback_steps` once on the main thread, after the data folder
// exists and the first log line, before the notes and settings are read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "base/clock.hpp"
#include "domain/notices/notifications.hpp"
#include "domain/updates/update_state.hpp"

namespace quillan {

inline constexpr std::uint32_t ROLLBACK_STRIKE_LIMIT = 2;
inline constexpr std::chrono::milliseconds ROLLBACK_RESTART_DELAY{600};
inline constexpr std::chrono::milliseconds ROLLBACK_HEALTHY_AFTER{45'000};
// The name ending of the folder that receives a failing installation during a restore.
inline constexpr std::string_view ROLLBACK_LEFTOVER_SUFFIX = "quillan-rollback-old";

inline constexpr std::string_view ROLLED_BACK_TITLE = "Quillan Deruz was rolled back";
inline constexpr std::string_view NEEDS_REINSTALL_TITLE = "Quillan Deruz needs reinstalling";
inline constexpr std::string_view NEEDS_REINSTALL_BODY =
    "This version will not start and the previous one could not be restored. Please reinstall "
    "Quillan from the download page.";

// The record after counting a start of `version`, and whether this start rolls back. Pure.
struct StartCount {
    UpdateState state;
    bool roll_back = false;
};
[[nodiscard]] StartCount count_start(UpdateState state, std::string_view version);

// The running program as the rollback sees it.
struct RollbackContext {
    std::filesystem::path data_dir;
    std::string version;  // this build's version text
    // The running executable; its folder is the install folder when it carries the marker.
    std::optional<std::filesystem::path> executable;
    // This process's arguments without the program name; the restart passes them on.
    std::vector<std::string> args;
    std::function<void(AppHandle&, NotificationRequest)> post_notification;
    std::chrono::milliseconds restart_delay = ROLLBACK_RESTART_DELAY;
    std::chrono::milliseconds healthy_after = ROLLBACK_HEALTHY_AFTER;
    // What the restart delay is waited out on; never null.
    Sleeper* sleeper = &real_sleeper();
};

// The context of this process: `app_version()`, `running_executable()` and the arguments
// from /proc/self/cmdline.
[[nodiscard]] RollbackContext process_rollback_context(
    std::filesystem::path data_dir,
    std::function<void(AppHandle&, NotificationRequest)> post_notification);

enum class RollbackOutcome {
    NormalStart,    // no rollback due
    NoSnapshot,     // due, but nothing to restore (or no install folder): start-up goes on
    RestoreFailed,  // the reinstall notice was shown: start-up goes on
    RestartFailed,  // restored, but the new process could not be started: start-up goes on
    Restarted,      // the shell took over (only a test's shell returns here)
};

// The start-up steps in order: `check_startup_rollback`, `spawn_rollback_health_task`, then
// `sweep_data_dir_tmp_files` (records/background.hpp). After `Restarted` nothing more runs.
RollbackOutcome run_startup_rollback_steps(AppHandle& app, const RollbackContext& context);

// The leftover clean-up, the start count (saved whatever it decides) and, when due, the
// restore. Returns only when start-up is to go on, or with `Restarted` from a test's shell.
RollbackOutcome check_startup_rollback(AppHandle& app, const RollbackContext& context);

// Deletes every entry beside `install_dir` whose name ends with "quillan-rollback-old": a
// folder with its contents (links inside are removed, never followed), anything else as a
// file. Logs each deletion or failure.
void remove_rollback_leftovers(const std::filesystem::path& install_dir);

// Puts `snapshot` in place of `install_dir` (the failing installation goes aside first and
// comes back when the copy fails), tells the user and restarts into the restored folder.
RollbackOutcome restore_snapshot(AppHandle& app, const RollbackContext& context,
                                 const std::filesystem::path& install_dir,
                                 const std::filesystem::path& snapshot);

// The health mark: when `running` still names `version`, clears it and the strikes.
void rollback_health_task(const std::filesystem::path& data_dir, std::string_view version);

// Runs `rollback_health_task` on the async runtime once `delay` has passed; not awaited.
void spawn_rollback_health_task(AppHandle& app, std::filesystem::path data_dir, std::string version,
                                std::chrono::milliseconds delay = ROLLBACK_HEALTHY_AFTER);

// The orderly-exit mark: clears `running` and the strikes whatever version `running` names;
// writes nothing when both are already clear. Safe to call more than once.
void mark_run_healthy(const std::filesystem::path& data_dir);

}  // namespace quillan
