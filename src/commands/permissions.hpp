// The microphone and accessibility rights: what the system reports, which this installation has
// ever seen granted ("permissions-seen.json"), the notice for a right that is off, and the
// start-up watcher that announces the state to the windows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "lib/app_handle.hpp"
#include "platform/permission_probe.hpp"

namespace quillan {

inline constexpr std::string_view PERMISSIONS_SEEN_FILE = "permissions-seen.json";
inline constexpr std::string_view PERMISSIONS_CHANGED_EVENT = "permissions-changed";

// Which rights this installation has ever seen granted; a field only ever turns true.
struct EverGranted {
    bool microphone = false;
    bool accessibility = false;

    bool operator==(const EverGranted&) const = default;
};

enum class PermissionKind : std::uint8_t { Microphone, Accessibility };

using PermissionProbe = std::function<PermissionReport()>;

// {"os", "microphone", "accessibility"} in that order, the states as their words.
[[nodiscard]] Json permission_report_json(const PermissionReport& report);

// The content of "permissions-seen.json": a missing key is false and an unknown key is ignored;
// a key given twice, a value that is not a boolean, text that is not JSON or anything after the
// object make the whole content count as both false.
[[nodiscard]] EverGranted parse_permissions_seen(std::string_view text);
// {"microphone":…,"accessibility":…} compact, without a final line break.
[[nodiscard]] std::string permissions_seen_text(const EverGranted& seen);

// The remembered grants of this installation. Never fails: no data folder yet, no file or an
// unreadable one all give both false.
[[nodiscard]] EverGranted load_permissions_seen(AppHandle& app);

// Posts the notice that the right is switched off, with the action "settings:{pane}" that opens
// the system settings page of that right. De-duplicated like every notification.
void notify_permission_off(AppHandle& app, PermissionKind kind);

// The report of the latest probe of this run (the start-up watcher's or `check_permissions`'),
// or none before the first.
[[nodiscard]] std::optional<PermissionReport> latest_permission_report(AppHandle& app);

// The start-up watcher's body: probes, posts the notice for a microphone that is off (denied,
// or no longer determined where this installation had the grant), records new grants in
// "permissions-seen.json" (written directly over the old file), stores the report and emits
// "permissions-changed" with it to every window, at every start.
void check_permissions_at_startup(AppHandle& app,
                                  const PermissionProbe& probe = probe_microphone_permission);

// Spawns the watcher on a detached thread of its own and returns at once. Setup runs it once,
// after the shared state and the notification service are registered.
void start_permission_watcher(AppHandle& app, PermissionProbe probe = probe_microphone_permission);

// `check_permissions` (task) → the report of one probe.
void add_permission_commands(CommandTable& table);

}  // namespace quillan
