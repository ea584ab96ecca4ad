/*
 * Checks for a newer release, installs it and restarts into it, either on request from a window or
 * once in the background after start. Both install paths meet in install_update, which refuses
 * rolled-back versions, snapshots the installation and lets the Updater do the swap. They share
 * one UpdaterState: busy admits a single check or install at a time, pending_update carries a find
 * from the manual check to the manual install, and ready_version marks an installed version
 * waiting for its restart. register_updater_state has to run first, since without that state the
 * check and install commands fail and the background task does nothing.
 */
#include "commands/updates/update.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/app_version.hpp"
#include "base/log.hpp"
#include "commands/takes/recording_lock.hpp"
#include "domain/notices/notifications.hpp"
#include "domain/updates/rollback.hpp"
#include "domain/updates/update_state.hpp"
#include "records/state.hpp"

namespace fs = std::filesystem;

namespace quillan {

namespace {

// Used when the running executable is unknown or its path has no file name.
constexpr std::string_view DEFAULT_EXECUTABLE_NAME = "quillan-deruz";
constexpr std::string_view INSTALLED_TITLE = "Quillan updated";
// Formatted through fmt::runtime, so a wrong placeholder shows up when the text is built and not
// at compile time. This one takes the version; INSTALL_FAILED_BODY takes the failure sentence and
// then the running version.
constexpr std::string_view INSTALLED_BODY =
    "Version {} is installed and starts the next time you open Quillan.";
constexpr std::string_view INSTALL_FAILED_TITLE = "Quillan Deruz could not update";
constexpr std::string_view INSTALL_FAILED_BODY = "{} Quillan keeps working on version {}.";

// Gives the busy flag back on every way out of an update operation.
class BusyRelease {
  public:
    // Construct this only after take_busy returned true: the destructor clears the flag
    // unconditionally and would otherwise end the claim of another operation.
    explicit BusyRelease(std::atomic<bool>& busy) : busy_(busy) {}
    ~BusyRelease() { busy_.store(false); }
    BusyRelease(const BusyRelease&) = delete;
    BusyRelease& operator=(const BusyRelease&) = delete;

  private:
    std::atomic<bool>& busy_;
};

// True for the one caller that turns busy from false to true; nobody waits. The strong exchange
// matters because there is no retry loop: a weak one may fail spuriously and would report a free
// updater as busy.
bool take_busy(UpdaterState& state) {
    bool expected = false;
    return state.busy.compare_exchange_strong(expected, true);
}

// The facility's words for a failure. Redacted here, once, because they travel on to the log,
// the pages and notifications: a signed download address carries credentials in its query.
std::string facility_text(const AppError& error) {
    return error_chain_redacted(error);
}

Result<UpdaterState*> require_updater_state(AppHandle& app, std::string_view command) {
    UpdaterState* state = updater_state(app);
    if (state == nullptr)
        return fail(missing_app_state_error(command));
    return state;
}

Result<std::unique_ptr<Updater>> build_updater(const UpdaterState& state) {
    if (!state.services.build)
        return fail(AppError::other("this build has no updater"));
    return state.services.build(updater_settings(state));
}

// A sibling of the installation folder: its own name, a full stop and `suffix`.
std::optional<fs::path> beside_install(const fs::path& install_dir, std::string_view suffix) {
    fs::path folder = install_dir.lexically_normal();
    // A trailing separator leaves an empty file name, so "/opt/quillan/" is first cut to
    // "/opt/quillan"; the suffix "quillan-update-new" then gives
    // "/opt/quillan.quillan-update-new".
    if (folder.filename().empty())
        folder = folder.parent_path();
    // The parent of "/" is "/" again, so a root still has no name here and gets no sibling.
    if (folder.filename().empty())
        return std::nullopt;
    return folder.parent_path() / fmt::format("{}.{}", folder.filename().string(), suffix);
}

std::string executable_name(const UpdaterState& state) {
    const auto& executable = state.services.executable;
    return executable && !executable->filename().empty() ? executable->filename().string()
                                                         : std::string(DEFAULT_EXECUTABLE_NAME);
}

void remove_staging_leftover(const fs::path& install_dir) {
    const auto staging = beside_install(install_dir, UPDATE_STAGING_SUFFIX);
    std::error_code error;
    // symlink_status looks at the entry itself, so a dangling link is found too, and remove_all
    // then deletes the link and not its target. A status that cannot be read counts as nothing
    // there.
    if (!staging || !fs::exists(fs::symlink_status(*staging, error)))
        return;
    fs::remove_all(*staging, error);
    if (error)
        log_fmt("[update] could not remove {}: {}", staging->string(), os_error(error).text());
    else
        log_fmt("[update] removed {}", staging->string());
}

// Copies the installation into the snapshot and records its version as the backup. A copy that
// fails leaves no half tree behind and no backup version naming one: a later rollback could
// otherwise restore a broken installation.
void snapshot_installation(const fs::path& data_dir, const std::optional<fs::path>& install) {
    if (!install) {
        log_message("[rollback] no installed bundle to snapshot (dev build?) — skipping");
        return;
    }
    const auto snapshot = snapshot_dir(data_dir, *install);
    // With no place for a snapshot the install still goes ahead, without a new backup.
    if (!snapshot)
        return;
    // The running version is the right label for the copy because install_update refuses to get
    // this far while ready_version is set: this process has not replaced the files yet.
    const std::string version = current_version_string();
    if (auto copied = copy_install_tree(*install, *snapshot); !copied) {
        // A separate error code keeps a failed cleanup from hiding the copy's own error, which is
        // the one logged below.
        std::error_code ignored;
        fs::remove_all(*snapshot, ignored);
        change_update_state(data_dir, [](UpdateState& state) {
            if (!state.backup_version)
                return false;
            state.backup_version.reset();
            return true;
        });
        log_fmt("[rollback] could not snapshot {}: {}", install->string(),
                facility_text(copied.error()));
        return;
    }
    // Recorded only after the copy is complete, so backup_version never moves to a tree that is
    // still being written.
    change_update_state(data_dir, [&](UpdateState& state) {
        state.backup_version = version;
        return true;
    });
    log_fmt("[rollback] snapshotted {} to {}", version, snapshot->string());
}

// A missing AppState counts as not recording, so it does not hold an install back.
bool recording_in_progress(AppHandle& app, Clock::SteadyTime now) {
    const AppState* state = try_app_state(app.states());
    return state != nullptr && is_recording_active(*state, now);
}

// A window that cannot be told must not turn a finished install into a failure, so the result of
// the emit is dropped.
void emit_ignoring_failure(AppHandle& app, std::string_view event, Json payload) {
    (void)app.emit(event, payload);
}

void schedule(AppHandle& app, UpdaterState& state, std::chrono::milliseconds delay,
              std::function<void()> work) {
    if (state.services.schedule)
        state.services.schedule(delay, std::move(work));
    else
        app.runtime().spawn_after(delay, std::move(work));
}

const Clock& update_clock(const UpdaterState& state) {
    return state.services.clock != nullptr ? *state.services.clock : real_clock();
}

// One background pass from the check on. It holds `busy` for as long as it lives, deferral
// included; a pass whose next step is dropped unrun (the runtime stopping) gives it back too.
struct BackgroundPass {
    // Create a pass only after take_busy succeeded, because its destructor clears busy. The
    // scheduled steps share it through a shared_ptr, so the flag is freed when the last of them
    // lets go. `app` and `state` are plain references and have to outlive those steps.
    BackgroundPass(AppHandle& app, UpdaterState& state) : app(app), state(state) {}
    ~BackgroundPass() { state.busy.store(false); }
    BackgroundPass(const BackgroundPass&) = delete;
    BackgroundPass& operator=(const BackgroundPass&) = delete;

    AppHandle& app;
    UpdaterState& state;
    // The updater that made the check is kept for the install, next to the release it found.
    std::unique_ptr<Updater> updater;
    UpdateRelease release;
    Clock::SteadyTime deferral_start{};
    bool deferral_logged = false;
};

// The last step of a pass. A failure is not retried in this run; once the pass is released, busy
// is free again and the user can check by hand.
void install_in_background(const std::shared_ptr<BackgroundPass>& pass) {
    AppHandle& app = pass->app;
    UpdaterState& state = pass->state;
    const std::string version = pass->release.version;
    if (pass->deferral_logged)
        log_message("[update] recording finished — resuming the deferred update");
    log_fmt("[update] {} available — installing in background", version);
    if (auto installed = install_update(app, state, *pass->updater, pass->release); !installed) {
        // Already redacted and worded for the user by install_update, so it can go to the log and
        // the notification as it is.
        const std::string display = installed.error().display();
        log_fmt("[update] background install failed: {}", display);
        post_notification(
            app, notice_with_action(new_notice(INSTALL_FAILED_TITLE,
                                               fmt::format(fmt::runtime(INSTALL_FAILED_BODY),
                                                           display, current_version_string())),
                                    "open"));
        return;
    }
    // A poisoned lock leaves its field as it was.
    if (auto ready = state.ready_version.lock_unchecked(); !state.ready_version.is_poisoned())
        *ready = version;
    // A find of an earlier manual check is dropped, since install_update refuses any install while
    // ready_version is set.
    if (auto pending = state.pending_update.lock_unchecked(); !state.pending_update.is_poisoned())
        pending->reset();
    emit_ignoring_failure(app, UPDATE_READY_EVENT, Json{{"version", version}});
    post_notification(
        app, notice_with_action(
                 new_notice(INSTALLED_TITLE, fmt::format(fmt::runtime(INSTALLED_BODY), version)),
                 "restart"));
}

// Called directly by run_background_pass, then again after each UPDATE_DEFER_POLL while a
// recording lasts. Every call installs, gives up or schedules exactly one successor, so there is a
// single chain of steps per pass.
void continue_deferral(const std::shared_ptr<BackgroundPass>& pass) {
    const Clock& clock = update_clock(pass->state);
    const auto now = clock.steady_now();
    if (!recording_in_progress(pass->app, now)) {
        install_in_background(pass);
        return;
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(now - pass->deferral_start);
    // The recording test comes first, so a recording that has ended by this poll still gets its
    // install however long it took. With a 30 s poll and a 2400 s limit, the calls at about 0, 30,
    // 60 and so on reschedule, and the first one at 2400 s or later gives up. The cast cuts
    // fractions: 2399.9 s counts as 2399 and waits for one more poll.
    if (waited >= UPDATE_DEFER_LIMIT) {
        log_fmt("[update] still recording after {}s — leaving the update for the next launch",
                UPDATE_DEFER_LIMIT.count());
        return;
    }
    // Logged once per pass, not at every poll; the flag also tells install_in_background to log
    // that the deferred update resumes.
    if (!pass->deferral_logged) {
        log_message("[update] recording in progress — deferring the install");
        pass->deferral_logged = true;
    }
    schedule(pass->app, pass->state, UPDATE_DEFER_POLL, [pass] { continue_deferral(pass); });
}

void run_background_pass(AppHandle& app, UpdaterState& state) {
    AppState* app_state = try_app_state(app.states());
    if (app_state == nullptr)
        return;
    {
        // The inner scope releases the settings lock before the check, which may take long.
        // Settings that cannot be locked are treated like auto_update being off.
        auto settings = lock_mutex(app_state->settings);
        if (!settings || !(*settings)->auto_update)
            return;
    }
    if (!take_busy(state))
        return;  // the user is checking or installing: no later try in this run
    // From here on the pass owns busy, so the early returns below give it back through its
    // destructor.
    auto pass = std::make_shared<BackgroundPass>(app, state);
    {
        // An installed version waits for the restart; anything over it waits for that run.
        auto ready = state.ready_version.lock_unchecked();
        if (ready->has_value())
            return;
    }
    auto updater = build_updater(state);
    if (!updater) {
        log_fmt("[update] updater unavailable: {}", facility_text(updater.error()));
        return;
    }
    // Two layers: a failed Result means the check itself failed, an empty optional means there is
    // no update, and **found is the release.
    auto found = (*updater)->check();
    if (!found) {
        log_fmt("[update] background check failed: {}", facility_text(found.error()));
        return;
    }
    if (!found->has_value())
        return;
    // install_update would refuse this version as well, but its failure would reach the user as a
    // notification; stopping here leaves only a log line.
    if (is_version_rejected(app_state->data_dir, (*found)->version)) {
        log_fmt("[update] {} was rolled back on this machine — not reinstalling",
                (*found)->version);
        return;
    }
    pass->updater = std::move(*updater);
    pass->release = std::move(**found);
    // The deferral limit counts from the end of the check, not from the launch. It must be set
    // before the first continue_deferral, which measures against it.
    pass->deferral_start = update_clock(state).steady_now();
    continue_deferral(pass);
}

}  // namespace

// With nothing found, version stays an empty string, while missing notes become null; readers have
// to tell the two apart.
Json update_status_json(const UpdateStatus& status) {
    Json value = Json::object();
    value["available"] = status.available;
    value["currentVersion"] = status.current_version;
    value["version"] = status.version;
    value["notes"] = status.notes ? Json(*status.notes) : Json(nullptr);
    value["restartPending"] = status.restart_pending;
    return value;
}

std::string write_update_status_json(const UpdateStatus& status) {
    return update_status_json(status).dump();
}

std::string current_version_string() {
    return std::string(app_version());
}

// The order matters: install_dir is derived from the executable, so that is settled first. Missing
// args become an empty list. Everything has to be filled in before the state is created, because
// UpdaterState keeps its services const.
void register_updater_state(AppHandle& app, UpdaterServices services) {
    if (!services.executable)
        services.executable = running_executable();
    if (!services.install_dir && services.executable)
        services.install_dir = install_dir_of(*services.executable);
    if (!services.args)
        services.args.emplace();
    // Done before the state is registered, so no install of this process can be using the staging
    // folder yet.
    if (services.install_dir)
        remove_staging_leftover(*services.install_dir);
    app.states().emplace<UpdaterState>(std::move(services));
}

UpdaterState* updater_state(AppHandle& app) {
    return app.states().try_get<UpdaterState>();
}

UpdaterSettings updater_settings(const UpdaterState& state) {
    UpdaterSettings settings;
    settings.manifest_url = update_manifest_url(state.services.config);
    settings.public_key = state.services.config.pubkey;
    settings.current_version = current_version_string();
    settings.executable_name = executable_name(state);
    // The marker belongs in the list because a folder counts as an installation only when it
    // carries it.
    settings.required_files = {settings.executable_name, std::string(INSTALL_MARKER_FILE)};
    // The three folders are set together or all left empty, so an updater never gets an
    // installation folder without its staging and aside folders.
    if (const auto& install = state.services.install_dir) {
        const auto staging = beside_install(*install, UPDATE_STAGING_SUFFIX);
        const auto aside = beside_install(*install, ROLLBACK_LEFTOVER_SUFFIX);
        // A root folder has no sibling: such a copy cannot update itself either.
        if (staging && aside) {
            settings.install_dir = *install;
            settings.staging_dir = *staging;
            settings.aside_dir = *aside;
        }
    }
    return settings;
}

// The tests run in order on a lowered copy: "Permission denied" gives the administrator sentence,
// even if the text also mentions a signature. Text that matches neither is passed on in its
// original case, so "Timed out" becomes "Update failed: Timed out".
std::string update_failure_sentence(std::string_view error_text) {
    std::string lower(error_text);
    // Only ASCII is lowered; bytes from 0x80 up belong to multi-byte characters and stay as they
    // are. The unsigned parameter keeps such bytes from reaching std::tolower as negative values,
    // which is undefined.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
        return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    });
    if (lower.contains("permission denied") || lower.contains("failed to move the new app"))
        return std::string(ADMIN_SENTENCE);
    if (lower.contains("signature") || lower.contains("minisign"))
        return std::string(SIGNATURE_SENTENCE);
    return fmt::format("Update failed: {}", error_text);
}

// Loads the state at each call and compares the text exactly: a listed "0.2.41" does not match
// "v0.2.41".
bool is_version_rejected(const fs::path& data_dir, std::string_view version) {
    const UpdateState state = load_update_state(data_dir);
    return std::ranges::find(state.rejected, version) != state.rejected.end();
}

// The caller must hold busy, which is not taken here, and must set ready_version after success.
// Without an AppState both the rollback test and the snapshot are left out.
Status install_update(AppHandle& app, UpdaterState& state, Updater& updater,
                      const UpdateRelease& release) {
    const AppState* app_state = try_app_state(app.states());
    // A version rolled back here, and anything while an installed one waits for its restart,
    // never goes over the installation: the snapshot would then hold the wrong version.
    if (app_state != nullptr && is_version_rejected(app_state->data_dir, release.version)) {
        return fail(AppError::internal(update_failure_sentence(
            fmt::format("version {} was rolled back on this machine and is not installed again",
                        release.version))));
    }
    // The value is copied out, so the lock is not held while the error is built.
    if (const auto ready = *state.ready_version.lock_unchecked()) {
        return fail(AppError::internal(update_failure_sentence(fmt::format(
            "version {} is already installed and starts with the next launch", *ready))));
    }
    // The snapshot has to come before the download and install, which replaces the files it
    // copies.
    if (app_state != nullptr)
        snapshot_installation(app_state->data_dir, state.services.install_dir);

    // Events carry the running sum, not the piece: pieces of 1000 and 500 bytes out of 4000 report
    // 1000 and then 1500, with total 4000, or null when the size is unknown. The callback captures
    // this local by reference and is valid only during the call below.
    std::uint64_t downloaded = 0;
    const auto on_chunk = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
        downloaded += chunk;
        emit_ignoring_failure(
            app, UPDATE_PROGRESS_EVENT,
            Json{{"downloaded", downloaded}, {"total", total ? Json(*total) : Json(nullptr)}});
    };
    // Redaction comes first, then the choice of sentence, so the fallback that repeats the
    // facility's text repeats the redacted form.
    if (auto installed = updater.download_and_install(release, on_chunk); !installed)
        return fail(AppError::internal(update_failure_sentence(facility_text(installed.error()))));
    log_fmt("[update] {} installed in {}; it starts with the next launch", release.version,
            state.services.install_dir ? state.services.install_dir->string() : "");
    return {};
}

Result<UpdateStatus> check_for_update(AppHandle& app) {
    UpdaterState* state = TRY(require_updater_state(app, "check_for_update"));
    const std::string current = current_version_string();
    {
        // Answered before busy is tried, so a window learns of the waiting restart without a new
        // check. The status then has available false, the installed version in `version` and
        // restart_pending true.
        auto ready = TRY(lock_mutex(state->ready_version));
        if (*ready)
            return UpdateStatus{false, current, **ready, std::nullopt, true};
    }
    if (!take_busy(*state))
        return fail(AppError::internal(std::string(CHECK_BUSY_TEXT)));
    const BusyRelease release_busy(state->busy);

    auto updater = build_updater(*state);
    if (!updater) {
        return fail(AppError::internal(
            fmt::format("Updater unavailable: {}", facility_text(updater.error()))));
    }
    auto found = (*updater)->check();
    if (!found) {
        return fail(AppError::internal(
            fmt::format("Could not check for updates: {}", facility_text(found.error()))));
    }
    // A version rolled back here cannot be installed, so it is not offered.
    const AppState* app_state = try_app_state(app.states());
    if (*found && app_state != nullptr &&
        is_version_rejected(app_state->data_dir, (*found)->version)) {
        log_fmt("[update] {} was rolled back on this machine — not reinstalling",
                (*found)->version);
        found->reset();
    }
    // Overwrites the earlier find even with nothing, so a check that finds no update, or only a
    // rolled-back one, also clears what could be installed. A failed check returned above and
    // leaves it in place.
    auto pending = TRY(lock_mutex(state->pending_update));
    *pending = *found;
    if (!*found)
        return UpdateStatus{false, current, "", std::nullopt, false};
    return UpdateStatus{true, current, (*found)->version, (*found)->notes, false};
}

Result<UpdateStatus> download_and_install_update(AppHandle& app) {
    UpdaterState* state = TRY(require_updater_state(app, "download_and_install_update"));
    if (!take_busy(*state))
        return fail(AppError::internal(std::string(INSTALL_BUSY_TEXT)));
    const BusyRelease release_busy(state->busy);

    std::optional<UpdateRelease> release;
    {
        // Taking the release empties pending_update before the install starts, so after a failure
        // the user has to check again before another try.
        auto pending = TRY(lock_mutex(state->pending_update));
        release = std::exchange(*pending, std::nullopt);
    }
    if (!release)
        return fail(AppError::internal(std::string(NOTHING_PENDING_TEXT)));

    // Failures from here on reach the windows as an event as well as the caller as an error; being
    // busy or having nothing pending is reported to the caller alone.
    const auto failed = [&app](AppError error) -> Result<UpdateStatus> {
        emit_ignoring_failure(app, UPDATE_ERROR_EVENT, Json{{"message", error.display()}});
        return fail(std::move(error));
    };
    auto updater = build_updater(*state);
    if (!updater) {
        return failed(AppError::internal(
            fmt::format("Updater unavailable: {}", facility_text(updater.error()))));
    }
    if (auto installed = install_update(app, *state, **updater, *release); !installed)
        return failed(std::move(installed).error());
    {
        // Set while release_busy still holds the flag, so the next operation to win busy already
        // sees the installed version.
        auto ready = TRY(lock_mutex(state->ready_version));
        *ready = release->version;
    }
    emit_ignoring_failure(app, UPDATE_READY_EVENT, Json{{"version", release->version}});
    return UpdateStatus{false, current_version_string(), release->version, release->notes, true};
}

// Works without an UpdaterState, falling back to the running executable, but needs the AppState:
// without it a recording could not be ruled out.
Status restart_to_update(AppHandle& app, std::chrono::steady_clock::time_point now) {
    const AppState* app_state = TRY(require_app_state(app, "restart_to_update"));
    if (is_recording_active(*app_state, now))
        return fail(AppError::internal(std::string(RESTART_REFUSED_TEXT)));

    const UpdaterState* state = updater_state(app);
    // The path noted at start-up is preferred, since an install moves the running files and a
    // fresh lookup could then point into the folder set aside.
    std::optional<fs::path> executable =
        state != nullptr ? state->services.executable : std::nullopt;
    if (!executable)
        executable = running_executable();
    if (!executable)
        return fail(AppError::internal("the program's own executable cannot be found"));
    // The installation's executable: after an install the running one lies in the folder set
    // aside, which the next start removes.
    const fs::path target = state != nullptr && state->services.install_dir
                                ? *state->services.install_dir / executable->filename()
                                : *executable;
    // The first entry is the program path itself; the stored arguments were kept without it.
    std::vector<std::string> args{target.string()};
    if (state != nullptr && state->services.args) {
        // The user asked for the restart from the window: the new process shows it.
        for (const std::string& arg : *state->services.args) {
            if (arg != "--autostart")
                args.push_back(arg);
        }
    }
    return app.restart(target, args);
}

void start_background_update_task(AppHandle& app) {
    UpdaterState* state = updater_state(app);
    if (state == nullptr)
        return;
    // The task runs UPDATE_CHECK_DELAY (20 s) later and holds `app` by reference and `state` as a
    // plain pointer, so both must still exist then.
    schedule(app, *state, UPDATE_CHECK_DELAY, [&app, state] { run_background_pass(app, *state); });
}

void add_update_commands(CommandTable& table) {
    table.add({
        .name = "check_for_update",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            return update_status_json(TRY(check_for_update(context.app)));
        },
    });
    table.add({
        .name = "download_and_install_update",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            return update_status_json(TRY(download_and_install_update(context.app)));
        },
    });
    table.add({
        .name = "restart_to_update",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            // The answer is null when the restart reports no failure; a refusal or a failed start
            // leaves through TRY as the command's error.
            TRY(restart_to_update(context.app, real_clock().steady_now()));
            return Json(nullptr);
        },
    });
}

}  // namespace quillan
