// The microphone and accessibility rights: what the system reports, which this installation has
// ever seen granted ("permissions-seen.json"), the notice for a right that is off, the
// start-up watcher that announces the state to the windows, the gate asked before every take,
// and the small commands around them (settings pages, input device state, accessibility reset).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.hpp"
#include "base/platform/permission_probe.hpp"
#include "base/platform/settings_pane.hpp"
#include "commands/dispatch.hpp"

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

inline constexpr std::string_view MICROPHONE_OFF_TITLE = "Quillan cannot use the microphone";
inline constexpr std::string_view MICROPHONE_OFF_BODY =
    "Microphone access for Quillan is switched off, so recording will not work. Turn it back on "
    "in Settings → Privacy & security → Microphone.";
// The gate's words for a grant this installation had and that was reset.
inline constexpr std::string_view MICROPHONE_AGAIN_BODY =
    "Quillan needs access to the microphone again. Allow it when macOS asks, then start "
    "recording again.";

// Managed state: the probe the commands run (a fake in tests). Without it they run
// `probe_microphone_permission`.
struct PermissionProbeState {
    PermissionProbe probe;
};

// Managed state: what opens the desktop's settings pages (a fake in tests). Without it the
// commands use a `DesktopSettingsPanes` reading $PATH.
struct SettingsPaneState {
    std::shared_ptr<SettingsPaneLauncher> launcher;
};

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

// Spawns the watcher on a thread of its own (one of `app.runtime()`'s, which waits for it when it
// stops) and returns at once. Setup runs it once, after the shared state and the notification
// service are registered.
void start_permission_watcher(AppHandle& app, PermissionProbe probe = probe_microphone_permission);

// The recording gate, asked just before a take opens the microphone. Probes once and answers
// {"ok", "microphone", "accessibility", "message"} in that order:
// - denied: posts the microphone-off notice (action "settings:microphone"); ok false with that
//   notice's body;
// - not determined where this installation had the grant: posts a notice without action
//   saying so; ok false with its body;
// - anything else (granted, unknown, not determined on a fresh installation): ok true, message
//   null. An unknown state never blocks a take.
// Notices are de-duplicated like every notification; the reply is the same either way. Never
// writes "permissions-seen.json".
[[nodiscard]] Json recording_permission_gate(AppHandle& app, const PermissionProbe& probe);

// The pane word as the windows send it, matched exactly: "microphone", "notifications" and
// "login-items" open their page and give true; "accessibility" gives false and starts nothing
// (no Linux desktop has such a grant); any other word is `Other` "unknown settings pane '{}'"
// naming it as given. A page that does not open is `Other` "could not open {}: {}" with the
// command line and the reason. Both are plain sentences and log nothing.
[[nodiscard]] Result<bool> open_os_settings(std::string_view pane, SettingsPaneLauncher& launcher);

// {"supported":false,"muted":null,"volume":null,"silenced":false,"reason":null}: this build
// cannot read the default input device, and says so instead of guessing.
[[nodiscard]] Json input_device_state_json();

inline constexpr std::string_view RESET_ACCESSIBILITY_REFUSAL = "Only available on macOS.";

// All tasks:
// `check_permissions` → the report of one probe.
// `ensure_recording_permissions`, argument "forInsert" (boolean, required; it changes nothing
//   here, as no accessibility grant can be read) → the gate's verdict.
// `open_os_settings`, argument "pane" (text) → true or false, or the sentences above.
// `input_device_state` → the constant object above.
// `reset_accessibility_grant` → always the error "Only available on macOS.".
void add_permission_commands(CommandTable& table);

}  // namespace quillan
