/*
 * Counts each start of the program, decides whether the running version must give way to the
 * snapshot, and carries out that restore. Control runs from `run_startup_rollback_steps` to
 * `check_startup_rollback`, which saves the new count before `restore_snapshot` touches any
 * folder. The parts share only the persisted update record, changed through `change_update_state`;
 * the health task and the exit mark clear the count that the next start would otherwise raise. The
 * restore works by renaming the installation aside and copying the snapshot into its place, so the
 * order of its steps decides what is left after a failure.
 */
#include "domain/updates/rollback.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "base/app_version.hpp"
#include "base/log.hpp"
#include "records/background.hpp"

namespace fs = std::filesystem;

namespace quillan {

namespace {

constexpr std::string_view ROLLED_BACK_BODY =
    "Version {} would not start, so the previous version has been restored. Quillan is "
    "restarting.";

// The operating system's words for a file-system failure, without the kind's prefix.
std::string error_text(const AppError& error) {
    // An error without a source has only its own display text, so that is used instead, prefix
    // included.
    const WrappedError* source = error.source();
    return source != nullptr ? source->text() : error.display();
}

void post(AppHandle& app, const RollbackContext& context, NotificationRequest request) {
    // Each of these notices says something the user has not been told yet in this run.
    request.skip_dedup = true;
    // Calling an empty `std::function` throws, so a context without a poster drops the notice and
    // the rollback goes on.
    if (context.post_notification) {
        context.post_notification(app, std::move(request));
    }
}

// The common end of a restore that failed: the technical reason goes to the log only, the user
// gets the fixed reinstall text, and the outcome is returned so that callers can return this call
// directly.
RollbackOutcome restore_failed(AppHandle& app, const RollbackContext& context,
                               std::string_view error) {
    log_fmt("[rollback] restore failed: {}", error);
    post(app, context, new_notification(NEEDS_REINSTALL_TITLE, NEEDS_REINSTALL_BODY));
    return RollbackOutcome::RestoreFailed;
}

// The folder's own name, also for a path written with a trailing separator.
fs::path folder_name(const fs::path& folder) {
    // For "/opt/app/" the normal form still ends in a separator and has an empty file name, so its
    // parent "/opt/app" supplies "app". A root stays nameless, and the empty result makes
    // `restore_snapshot` refuse.
    fs::path normal = folder.lexically_normal();
    if (normal.filename().empty()) {
        normal = normal.parent_path();
    }
    return normal.filename();
}

// Splits the kernel's argument block at its NUL bytes. "app\0--x\0" has 8 bytes: the first piece
// ends at 3, the second runs from 4 to 7, and the next start, 8, ends the loop. Empty arguments
// are kept as empty strings, and an unreadable file gives an empty list.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        // `find` returns `npos` when the last piece has no terminator; the minimum turns that into
        // the end of the text, so `end + 1` cannot wrap round.
        const std::size_t end = std::min(all.find('\0', start), all.size());
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!args.empty()) {
        args.erase(args.begin());  // the program name
    }
    return args;
}

}  // namespace

StartCount count_start(UpdateState state, std::string_view version) {
    // Compared before `running` is overwritten on the next line. With a limit of 2, the first
    // start of a version gives 0 strikes, a second without a health mark gives 1 and a third gives
    // 2, which is the first that can roll back.
    state.strikes = state.running == version ? state.strikes + 1 : 0;
    state.running = std::string(version);
    // Without a backup version there is nothing to go back to, and a backup of this same version
    // would only bring the failing program back.
    const bool roll_back = state.backup_version.has_value() && *state.backup_version != version &&
                           state.strikes >= ROLLBACK_STRIKE_LIMIT;
    if (roll_back) {
        // A version already on the list keeps its place, so one version cannot push the others out
        // by being rejected repeatedly.
        if (std::ranges::find(state.rejected, version) == state.rejected.end()) {
            state.rejected.emplace_back(version);
        }
        // Newest entries are at the back, so the surplus is cut from the front: with 6 entries and
        // a maximum of 5, the single oldest one goes.
        if (state.rejected.size() > REJECTED_VERSIONS_MAX) {
            state.rejected.erase(state.rejected.begin(),
                                 state.rejected.end() - REJECTED_VERSIONS_MAX);
        }
        // Cleared before any restore is tried, so that the same snapshot is never restored
        // twice, whatever becomes of this restore.
        state.strikes = 0;
        state.running.reset();
        state.backup_version.reset();
    }
    return StartCount{std::move(state), roll_back};
}

RollbackContext process_rollback_context(
    fs::path data_dir, std::function<void(AppHandle&, NotificationRequest)> post_notification) {
    // The executable's path is taken here, before any restore renames its folder; /proc/self/exe
    // follows such a rename and would then give the path in the aside folder.
    return RollbackContext{std::move(data_dir), std::string(app_version()), running_executable(),
                           own_arguments(), std::move(post_notification)};
}

RollbackOutcome run_startup_rollback_steps(AppHandle& app, const RollbackContext& context) {
    const RollbackOutcome outcome = check_startup_rollback(app, context);
    if (outcome == RollbackOutcome::Restarted) {
        return outcome;
    }
    // Also reached after a rollback that did not restart. `count_start` has cleared `running` by
    // then, so the task finds no matching version and leaves the record alone.
    spawn_rollback_health_task(app, context.data_dir, context.version, context.healthy_after);
    sweep_data_dir_tmp_files(context.data_dir);
    return outcome;
}

RollbackOutcome check_startup_rollback(AppHandle& app, const RollbackContext& context) {
    const auto install = context.executable ? install_dir_of(*context.executable) : std::nullopt;
    // Runs at every start from a marked install folder, which is how the folder set aside by an
    // earlier restore gets deleted once the restored program is running.
    if (install) {
        remove_rollback_leftovers(*install);
    }

    StartCount counted;
    // The new count is on its way to disk before anything else is tried, because a start that dies
    // later could not record itself. The lock is released again before the slow restore begins.
    change_update_state(context.data_dir, [&](UpdateState& state) {
        counted = count_start(std::move(state), context.version);
        // A copy, since `counted` is still needed for the decision after the lambda has ended.
        state = counted.state;
        return true;
    });
    if (!counted.roll_back) {
        return RollbackOutcome::NormalStart;
    }

    // The record was already changed above, so from here on a missing folder or snapshot means
    // that this version simply keeps running, with its strikes back at 0.
    if (!install) {
        return RollbackOutcome::NoSnapshot;
    }
    const auto snapshot = snapshot_dir(context.data_dir, *install);
    if (!snapshot) {
        return RollbackOutcome::NoSnapshot;
    }
    std::error_code error;
    if (!fs::exists(*snapshot, error)) {
        log_fmt("[rollback] {} keeps failing but there is no snapshot to restore", context.version);
        return RollbackOutcome::NoSnapshot;
    }
    log_fmt("[rollback] {} failed to start twice — restoring the previous version",
            context.version);
    return restore_snapshot(app, context, *install, *snapshot);
}

void remove_rollback_leftovers(const fs::path& install_dir) {
    // Brought to the form without a trailing separator, because the loop compares it with paths
    // built as parent plus entry name.
    fs::path install = install_dir.lexically_normal();
    if (install.filename().empty()) {
        install = install.parent_path();
    }
    const fs::path parent = install.parent_path();
    // A root or a bare relative name has no separate parent folder to search, so nothing is
    // deleted.
    if (parent.empty() || parent == install) {
        return;
    }
    std::error_code error;
    fs::directory_iterator entries(parent, error);
    if (error) {
        return;
    }
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) {
            return;
        }
        const fs::path path = entries->path();
        // The running installation is never a leftover, whatever it is called.
        if (path == install || !path.filename().string().ends_with(ROLLBACK_LEFTOVER_SUFFIX)) {
            continue;
        }
        std::error_code removed;
        // The entry itself, never what a link points to: remove_all does not follow links.
        if (fs::symlink_status(path, removed).type() == fs::file_type::directory) {
            // When the status query itself fails, neither branch deletes anything and the same
            // error is logged below.
            fs::remove_all(path, removed);
        } else if (!removed) {
            fs::remove(path, removed);
        }
        if (removed) {
            log_fmt("[rollback] could not remove {}: {}", path.string(), os_error(removed).text());
        } else {
            log_fmt("[rollback] removed {}", path.string());
        }
    }
}

RollbackOutcome restore_snapshot(AppHandle& app, const RollbackContext& context,
                                 const fs::path& install_dir, const fs::path& snapshot) {
    const fs::path name = folder_name(install_dir);
    if (name.empty()) {
        return restore_failed(app, context, "no file name");
    }
    const fs::path install = install_dir.lexically_normal().parent_path() / name;
    // A sibling of the installation, so the rename needs no copying. "/opt/quillan" becomes
    // "/opt/quillan.quillan-rollback-old", the ending that `remove_rollback_leftovers` looks for.
    const fs::path aside =
        install.parent_path() / fmt::format("{}.{}", name.string(), ROLLBACK_LEFTOVER_SUFFIX);

    std::error_code ignored;
    // A folder cannot be renamed onto one that has contents, so an earlier aside folder has to go
    // first.
    fs::remove_all(aside, ignored);  // usually not there
    std::error_code error;
    fs::rename(install, aside, error);
    // A failed rename leaves the installation where it was, so there is nothing to undo.
    if (error) {
        return restore_failed(app, context, os_error(error).text());
    }

    if (auto copied = copy_install_tree(snapshot, install); !copied) {
        // Put the failing installation back under its own name, so the program still starts.
        fs::remove_all(install, ignored);
        // Works only after the partial copy has been deleted, for the same reason as the first
        // rename.
        fs::rename(aside, install, ignored);
        return restore_failed(app, context, error_text(copied.error()));
    }

    // Only after a successful copy, since until then the snapshot is the sole source of the
    // previous version. The record's `backup_version` was cleared when the rollback was decided.
    fs::remove_all(context.data_dir / ROLLBACK_FOLDER, ignored);
    post(app, context,
         new_notice(ROLLED_BACK_TITLE,
                    fmt::format(fmt::runtime(ROLLED_BACK_BODY), context.version)));
    context.sleeper->sleep_for(context.restart_delay);

    // The restored folder's executable: the running one's path now lies in the aside folder.
    const fs::path executable =
        install / (context.executable ? context.executable->filename() : fs::path());
    // The program name comes first, as a new process expects; `context.args` was stored without
    // it, so it does not appear twice.
    std::vector<std::string> args{executable.string()};
    args.insert(args.end(), context.args.begin(), context.args.end());
    if (auto restarted = app.restart(executable, args); !restarted) {
        log_fmt("[rollback] restart failed: {}", error_text(restarted.error()));
        // This process lives on from the aside folder while the restored version already stands
        // under the normal name, ready for the next start.
        return RollbackOutcome::RestartFailed;
    }
    return RollbackOutcome::Restarted;
}

void rollback_health_task(const fs::path& data_dir, std::string_view version) {
    change_update_state(data_dir, [&](UpdateState& state) {
        // Another version, or none after an orderly exit or a rollback, means this run's mark is
        // no longer wanted, and the file is not rewritten.
        if (state.running != version) {
            return false;
        }
        state.running.reset();
        state.strikes = 0;
        return true;
    });
}

void spawn_rollback_health_task(AppHandle& app, fs::path data_dir, std::string version,
                                std::chrono::milliseconds delay) {
    // The lambda owns its copies of the folder and version, because it runs after this function
    // has returned.
    app.runtime().spawn_after(delay,
                              [data_dir = std::move(data_dir), version = std::move(version)] {
                                  rollback_health_task(data_dir, version);
                              });
}

void mark_run_healthy(const fs::path& data_dir) {
    change_update_state(data_dir, [](UpdateState& state) {
        if (!state.running && state.strikes == 0) {
            return false;
        }
        state.running.reset();
        state.strikes = 0;
        return true;
    });
}

}  // namespace quillan
