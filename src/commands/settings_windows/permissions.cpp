/*
 * Turns probes of the microphone and accessibility rights into notices, a record of past grants
 * and replies for the pages. At start a thread probes once, compares the result with the recorded
 * grants, and then saves, stores and emits what it found. Two page commands probe anew: the check
 * replaces the stored report, while the recording gate only consults the grant file. The shared
 * state is that report, kept behind a lock, and the file in the data folder, which only the
 * start-up path writes.
 */
#include "commands/settings_windows/permissions.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "domain/notices/notices.hpp"
#include "domain/notices/notifications.hpp"
#include "records/state.hpp"

namespace quillan {

namespace {

// The latest probe of this run, kept for the parts that ask without probing again.
struct PermissionStatus {
    // Empty until the first probe has been stored. The start-up thread and the command workers can
    // both write it, hence the lock.
    Mutex<std::optional<PermissionReport>> latest;
};

// The holder is put in place on demand, so no set-up step has to register it first. The newest
// report replaces the earlier one whole.
void store_report(AppHandle& app, const PermissionReport& report) {
    app.states().emplace<PermissionStatus>();
    if (auto* status = app.states().try_get<PermissionStatus>())
        *status->latest.lock_unchecked() = report;
}

// The record is taken whole or not at all: {"microphone":true,"accessibility":1} is an error
// although its first key is fine. `parse_permissions_seen` turns that error into the defaults.
Result<EverGranted> read_seen(std::string_view text) {
    const Json value = TRY(parse_strict_json(text));
    const auto fields =
        TRY(RecordFields::read(value, "EverGranted", {"microphone", "accessibility"}, ""));
    return EverGranted{TRY(fields.bool_or("microphone", false)),
                       TRY(fields.bool_or("accessibility", false))};
}

// One write straight over the old file: the watcher is its only writer and a torn file reads
// as "nothing seen", which the next grant repairs.
Status write_directly(const std::filesystem::path& path, std::string_view bytes) {
    // Mode 0600 counts only when the file is created; an existing one keeps its mode and is
    // emptied before the first byte is written.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(AppError::io(os_error(errno)));
    std::size_t done = 0;
    // One call may take fewer bytes than offered, so the loop goes on from `done`: if 30 of 41
    // bytes are taken, the next call offers the remaining 11. A call interrupted by a signal has
    // written nothing and is repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Closing can overwrite errno, so the write's own error is kept first.
            const int saved = errno;
            ::close(fd);
            return fail(AppError::io(os_error(saved)));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on closing, so this result counts as part of
    // the write.
    if (::close(fd) != 0)
        return fail(AppError::io(os_error(errno)));
    return {};
}

// A registered state whose function is empty counts as no replacement, since calling an empty
// std::function throws.
PermissionReport run_probe(AppHandle& app) {
    if (const auto* state = app.states().try_get<PermissionProbeState>(); state && state->probe)
        return state->probe();
    return probe_microphone_permission();
}

SettingsPaneLauncher& settings_launcher(AppHandle& app) {
    if (const auto* state = app.states().try_get<SettingsPaneState>(); state && state->launcher)
        return *state->launcher;
    // Built on first use and kept until the program exits, so the returned reference stays valid
    // after this call. A registered launcher lives only as long as something owns it.
    static DesktopSettingsPanes desktop;
    return desktop;
}

std::optional<SettingsPane> pane_from_word(std::string_view word) {
    if (word == "microphone")
        return SettingsPane::Microphone;
    if (word == "notifications")
        return SettingsPane::Notifications;
    if (word == "login-items")
        return SettingsPane::LoginItems;
    return std::nullopt;
}

}  // namespace

Json permission_report_json(const PermissionReport& report) {
    Json json = Json::object();
    json["os"] = std::string(report.os);
    json["microphone"] = std::string(permission_state_text(report.microphone));
    json["accessibility"] = std::string(permission_state_text(report.accessibility));
    return json;
}

EverGranted parse_permissions_seen(std::string_view text) {
    return read_seen(text).value_or(EverGranted{});
}

std::string permissions_seen_text(const EverGranted& seen) {
    // Doubled braces print as single ones, and fmt writes a bool as true or false, which is also
    // its JSON form: {true, false} gives {"microphone":true,"accessibility":false}.
    return fmt::format(R"({{"microphone":{},"accessibility":{}}})", seen.microphone,
                       seen.accessibility);
}

EverGranted load_permissions_seen(AppHandle& app) {
    const AppState* state = try_app_state(app.states());
    if (state == nullptr)
        return {};
    const auto bytes = read_file_bytes(state->data_dir / PERMISSIONS_SEEN_FILE);
    if (!bytes)
        return {};
    return parse_permissions_seen(*bytes);
}

void notify_permission_off(AppHandle& app, PermissionKind kind) {
    switch (kind) {
        case PermissionKind::Microphone:
            post_notification(
                app, notice_with_action(new_notification(MICROPHONE_OFF_TITLE, MICROPHONE_OFF_BODY),
                                        "settings:microphone"));
            return;
        case PermissionKind::Accessibility: {
            // No Linux desktop reports this right today; the catalogue's words are ready for
            // one that does.
            const auto notice = notices::find("no-accessibility");
            // If the catalogue lacks this id, nothing is posted.
            if (notice) {
                post_notification(app,
                                  notice_with_action(new_notification(notice->title, notice->body),
                                                     "settings:accessibility"));
            }
            return;
        }
    }
}

// Hands out a copy made under the lock, so callers hold no reference into the shared record. A
// missing holder and one not yet filled give the same empty answer.
std::optional<PermissionReport> latest_permission_report(AppHandle& app) {
    auto* status = app.states().try_get<PermissionStatus>();
    if (status == nullptr)
        return std::nullopt;
    return *status->latest.lock_unchecked();
}

void check_permissions_at_startup(AppHandle& app, const PermissionProbe& probe) {
    const PermissionReport report = probe();
    // Read before the new grants are merged in, so the test below compares the probe with earlier
    // runs.
    const EverGranted seen = load_permissions_seen(app);

    // Not determined on an installation that had the grant means the grant was reset.
    if (report.microphone == PermissionState::Denied ||
        (report.microphone == PermissionState::NotDetermined && seen.microphone)) {
        notify_permission_off(app, PermissionKind::Microphone);
    }

    // Each flag is joined with its old value, so a later denial does not erase a grant: seen
    // {true, false} with the microphone denied and accessibility granted becomes {true, true}.
    const EverGranted now{seen.microphone || report.microphone == PermissionState::Granted,
                          seen.accessibility || report.accessibility == PermissionState::Granted};
    // When no flag has newly turned on, the file is left alone. A failed write is ignored here, as
    // the next start reads the file and compares again.
    if (now != seen) {
        if (const AppState* state = try_app_state(app.states()))
            (void)write_directly(state->data_dir / PERMISSIONS_SEEN_FILE,
                                 permissions_seen_text(now));
    }

    // Stored before the event goes out, so code that answers the event with
    // `latest_permission_report` finds this report or a newer one.
    store_report(app, report);
    (void)app.emit(PERMISSIONS_CHANGED_EVENT, permission_report_json(report));
}

// The thread holds `app` by reference, so the handle must outlive it. The probe is moved in
// because the parameter is gone once this returns.
void start_permission_watcher(AppHandle& app, PermissionProbe probe) {
    // The watcher uses the application handle, its states and its windows: on a thread of the
    // runtime's, whose end the shell waits for before any of them goes, a quit during start-up
    // cannot pull them away beneath it.
    const Status started = app.runtime().spawn_thread([&app, probe = std::move(probe)] {
        // Linux refuses thread names longer than 15 characters; this one has 13.
        pthread_setname_np(pthread_self(), "quillan-perms");
        check_permissions_at_startup(app, probe);
    });
    if (!started)
        log_fmt("[permissions] could not spawn the permission watcher: {}", started.error().text());
}

Json recording_permission_gate(AppHandle& app, const PermissionProbe& probe) {
    const PermissionReport report = probe();
    // Empty means the take may start; a text both makes "ok" false and becomes the message. A view
    // is enough because the texts assigned to it are constants.
    std::optional<std::string_view> refusal;
    switch (report.microphone) {
        case PermissionState::Denied:
            notify_permission_off(app, PermissionKind::Microphone);
            refusal = MICROPHONE_OFF_BODY;
            break;
        // Only this case needs the grant file, so the others answer without reading it.
        case PermissionState::NotDetermined:
            // A fresh installation has simply not been asked yet; one that had the grant lost
            // it, and a take now would record nothing.
            if (load_permissions_seen(app).microphone) {
                post_notification(app,
                                  new_notification(MICROPHONE_OFF_TITLE, MICROPHONE_AGAIN_BODY));
                refusal = MICROPHONE_AGAIN_BODY;
            }
            break;
        case PermissionState::Granted:
        case PermissionState::Unknown:
            break;
    }

    Json verdict = Json::object();
    verdict["ok"] = !refusal.has_value();
    verdict["microphone"] = std::string(permission_state_text(report.microphone));
    verdict["accessibility"] = std::string(permission_state_text(report.accessibility));
    verdict["message"] = refusal ? Json(std::string(*refusal)) : Json(nullptr);
    return verdict;
}

Result<bool> open_os_settings(std::string_view pane, SettingsPaneLauncher& launcher) {
    // Answered ahead of the lookup, which does not know this word and would make it an unknown
    // pane.
    if (pane == "accessibility")
        return false;
    const auto known = pane_from_word(pane);
    if (!known)
        return fail(AppError::other(fmt::format("unknown settings pane '{}'", pane)));
    if (auto opened = launcher.open_pane(*known); !opened) {
        return fail(AppError::other(
            fmt::format("could not open {}: {}", opened.error().address, opened.error().reason)));
    }
    return true;
}

// Null keeps "cannot be read" apart from "not muted" and from a volume of zero.
Json input_device_state_json() {
    Json state = Json::object();
    state["supported"] = false;
    state["muted"] = nullptr;
    state["volume"] = nullptr;
    state["silenced"] = false;
    state["reason"] = nullptr;
    return state;
}

void add_permission_commands(CommandTable& table) {
    table.add(CommandSpec{.name = "check_permissions",
                          .mode = CommandMode::Task,
                          .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
                              // A task already runs on a worker, so the probe's wait blocks no page
                              // call.
                              const PermissionReport report = run_probe(context.app);
                              // Refreshes the report in memory only: new grants are not recorded
                              // in the file and no event is emitted, unlike at start-up.
                              store_report(context.app, report);
                              return permission_report_json(report);
                          }});
    table.add(
        CommandSpec{.name = "ensure_recording_permissions",
                    .mode = CommandMode::Task,
                    .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
                        // Read for its check only: without an accessibility grant to ask about,
                        // pasting the take elsewhere needs nothing more than recording does.
                        [[maybe_unused]] const bool for_insert = TRY(args.boolean("forInsert"));
                        // Holding `context` by reference is enough, because the gate calls the
                        // probe before it returns. This probe's report is not stored.
                        return recording_permission_gate(
                            context.app, [&context] { return run_probe(context.app); });
                    }});
    table.add(
        CommandSpec{.name = "open_os_settings",
                    .mode = CommandMode::Task,
                    .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
                        const std::string pane = TRY(args.string("pane"));
                        // Unwraps the bool so that it can become a JSON true or false; an error
                        // leaves through TRY.
                        return TRY(open_os_settings(pane, settings_launcher(context.app)));
                    }});
    table.add(CommandSpec{.name = "input_device_state",
                          .mode = CommandMode::Task,
                          .body = [](const ArgReader&, CommandContext&) -> Result<Json> {
                              return input_device_state_json();
                          }});
    table.add(CommandSpec{.name = "reset_accessibility_grant",
                          .mode = CommandMode::Task,
                          .body = [](const ArgReader&, CommandContext&) -> Result<Json> {
                              // This error is the command's only reply, so a page that calls it
                              // has to expect one.
                              return fail(
                                  AppError::other(std::string(RESET_ACCESSIBILITY_REFUSAL)));
                          }});
}

}  // namespace quillan
