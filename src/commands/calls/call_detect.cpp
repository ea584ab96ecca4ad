/*
 * Finds out from the microphone's holder keys whether a call is going on and offers it to the
 * user. A timer chain runs one poll after another: it copies the settings, scans the holders,
 * picks the first that matches the call table, and steps a small state machine kept in
 * CallDetectState under its mutex. The outcome is carried out of that lock before windows and the
 * notification server are told. dismiss_call feeds the user's answer back into the same state and,
 * for a lasting refusal, into the settings. The states must be registered before a poll has any
 * effect, and the commands at the end reuse the scan without moving the detector.
 */
#include "commands/calls/call_detect.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "commands/calls/call_notify.hpp"
#include "commands/calls/system_audio.hpp"
#include "commands/dispatch.hpp"
#include "commands/settings_windows/settings.hpp"
#include "records/settings.hpp"
#include "records/state.hpp"

namespace quillan {

namespace {

constexpr std::array<std::string_view, 4> SELF_EXES = {
    "msedgewebview2.exe",  // the web-view host of one system's windows
    "quillan-voice.exe", "quillan.exe",
    "quillan-deruz",  // the program's executable here; its web processes are left out by pid
};

// Row order matters beyond the display name, because dismiss_call stores the prefix of the first
// match. "slack.exe" meets its own row before the shorter "slack", so ignoring it for good stores
// "slack.exe" and leaves the plain "slack" key detectable.
constexpr std::array<CallAppRow, 23> CALL_APPS = {{
    {"slack.exe", "Slack"},
    {"zoom.exe", "Zoom"},
    {"cpthost.exe", "Zoom"},
    {"teams.exe", "Microsoft Teams"},
    {"ms-teams.exe", "Microsoft Teams"},
    {"msteams_", "Microsoft Teams"},
    {"microsoftteams_", "Microsoft Teams"},
    {"webex.exe", "Webex"},
    {"webexmta.exe", "Webex"},
    {"atmgr.exe", "Webex"},
    {"discord.exe", "Discord"},
    // Linux: the recording stream's process name, or the Flatpak application id of a sandboxed
    // one, both lower-cased as every holder key is.
    {"slack", "Slack"},
    {"com.slack.slack", "Slack"},
    {"zoom", "Zoom"},  // also "zoom.real" and "zoomwebviewhost"
    {"us.zoom.zoom", "Zoom"},
    // Not "teams" alone, which would take in "teamspeak".
    {"teams-for-linux", "Microsoft Teams"},
    {"teams-insiders", "Microsoft Teams"},
    {"com.microsoft.teams", "Microsoft Teams"},
    {"com.github.ismaelmartinez.teams_for_linux", "Microsoft Teams"},
    {"webex", "Webex"},
    {"ciscocollabhost", "Webex"},
    {"discord", "Discord"},                 // also "discordcanary" and "discordptb"
    {"com.discordapp.discord", "Discord"},  // also "com.discordapp.discordcanary"
}};

// A match here gives a holder its display name but does not make it a call: "us.zoom.xos" is named
// Zoom, while match_call_app reads the other table and finds no row for it.
constexpr std::array<CallAppRow, 5> CALL_APP_BUNDLES = {{
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"us.zoom.xos", "Zoom"},
    {"com.microsoft.teams", "Microsoft Teams"},
    {"com.cisco.webexmeetingsapp", "Webex"},
    {"com.hnc.Discord", "Discord"},
}};

constexpr std::string_view CALL_NOTIFICATION_FAILED =
    "A call started, but Quillan could not show a notification: {}";
constexpr int CALL_TOAST_MS = 8000;

// A prefix test, so a longer key such as "quillan-deruz-x" counts as the program itself too.
bool is_self_key(std::string_view key) {
    return std::any_of(SELF_EXES.begin(), SELF_EXES.end(),
                       [key](std::string_view self) { return key.starts_with(self); });
}

// The row returned points into the caller's table, which here is one of the constant arrays, so it
// stays valid. Null means that no prefix fits.
const CallAppRow* first_row(std::span<const CallAppRow> rows, std::string_view key) {
    for (const CallAppRow& row : rows) {
        if (key.starts_with(row.prefix))
            return &row;
    }
    return nullptr;
}

// Turns "app.exe.exe" into "app". The suffix must not be empty: every text ends with an empty one
// and nothing would be removed, so the loop would not end.
std::string_view strip_suffix_repeatedly(std::string_view text, std::string_view suffix) {
    while (text.ends_with(suffix))
        text.remove_suffix(suffix.size());
    return text;
}

// The first character in its upper-case form when it is a lower-case letter of any script
// (which may take more than one character), the rest unchanged.
std::string capitalise_first_letter(std::string_view text) {
    std::size_t length = 1;
    const char32_t first = decode_utf8(text, 0, length);
    // A first character without case, such as a digit, leaves the text as it is.
    if (!u_islower(static_cast<UChar32>(first)))
        return std::string(text);
    icu::UnicodeString upper(static_cast<UChar32>(first));
    // The root locale keeps the result independent of the user's language; under Turkish rules "i"
    // would become a dotted capital.
    upper.toUpper(icu::Locale::getRoot());
    std::string result;
    upper.toUTF8String(result);
    // length is the byte count of the decoded first character, so the rest is appended from the
    // next whole character on.
    result.append(text.substr(length));
    return result;
}

// Walks back from the end to the last piece that is not empty: "org.mozilla.firefox" gives
// "Firefox", and "foo.." skips both trailing dots and gives "Foo".
std::string name_from_key(std::string_view key) {
    if (key.empty())
        return "Another app";
    const std::string_view bare =
        strip_suffix_repeatedly(strip_suffix_repeatedly(key, ".exe"), ".EXE");
    std::string_view piece;
    std::size_t end = bare.size();
    // The test also guards end - 1 below, which would wrap round once a separator at index 0 has
    // moved end to 0.
    while (end > 0) {
        const auto separator = bare.find_last_of(".\\/", end - 1);
        const std::size_t start = separator == std::string_view::npos ? 0 : separator + 1;
        if (start < end) {
            piece = bare.substr(start, end - start);
            break;
        }
        if (separator == std::string_view::npos)
            break;
        end = separator;
    }
    // A key made of nothing but separators or ".exe" leaves no piece, so the key itself is shown.
    return capitalise_first_letter(piece.empty() ? key : piece);
}

struct DetectionSettings {
    bool enabled = false;
    std::vector<std::string> ignored;
};

// None when the settings lock is poisoned: the poll is skipped.
std::optional<DetectionSettings> read_detection_settings(AppState& state) {
    // The poison flag is read with the lock held. Both values are copied out, so the lock is free
    // again before the scan starts.
    auto settings = state.settings.lock_unchecked();
    if (state.settings.is_poisoned())
        return std::nullopt;
    return DetectionSettings{settings->call_detect_enabled, settings->call_detect_ignored_apps};
}

std::optional<CallApp> first_call_app(const HolderScan& scan,
                                      std::span<const std::string> ignored) {
    // With two call applications on the microphone, scan order decides. If another one comes first
    // in a later poll, advance_call_detection takes it for a takeover.
    for (const std::string& key : scan.holders) {
        if (auto app = match_call_app(key, ignored))
            return app;
    }
    return std::nullopt;
}

// Empty both when the platform offers no way to list microphone users and when no scan result is
// available; detect_call_now tells the two apart through "supported".
std::optional<HolderScan> scan_holders(AppHandle& app) {
    const CallPlatform* platform = call_platform(app);
    if (platform == nullptr || !platform->mic_users)
        return std::nullopt;
    return platform->mic_users->scan();
}

std::optional<CallApp> find_call_this_poll(AppHandle& app, AppState& state,
                                           const DetectionSettings& settings) {
    // Each empty answer in this function counts as a poll without a call, so switching detection
    // off, or a failed scan, ends an announced call after two polls. The timer chain keeps
    // running, so switching detection on again needs no restart.
    if (!settings.enabled)
        return std::nullopt;
    // A recording of this program holds the microphone: its own capture is no call.
    if (state.capture_active.load())
        return std::nullopt;
    const auto scan = scan_holders(app);
    if (!scan)
        return std::nullopt;
    return first_call_app(*scan, settings.ignored);
}

void announce_call(AppHandle& app, const CallApp& call) {
    (void)app.emit(CALL_DETECTED_EVENT, serialize_call_app(call));
    // The event has gone out by now, so the windows can offer the call even when the notification
    // fails. That failure is shown as an overlay toast and does not undo the announcement.
    const Status posted = post_call_toast(app, call);
    if (posted)
        return;
    const std::string reason = posted.error().display();
    log_fmt("[call-detect] could not post the OS notification: {}", reason);
    Json toast = Json::object();
    toast["message"] = fmt::format(fmt::runtime(CALL_NOTIFICATION_FAILED), reason);
    toast["type"] = "error";
    toast["duration"] = CALL_TOAST_MS;
    (void)app.emit("overlay-toast", toast);
}

void end_call(AppHandle& app) {
    (void)emit_to_all(app, CALL_ENDED_EVENT);
    withdraw_call_toast(app);
}

// One timer is armed at a time, so polls of a chain do not overlap: with a period of 3 s and a
// poll that takes 1 s, polls begin 4 s apart. The task holds app and runtime by reference, and
// both must outlive it.
void arm_call_detection(AppHandle& app, AsyncRuntime& runtime, std::chrono::milliseconds period) {
    // The pause runs from the end of each poll; a poll that ends while the runtime stops arms
    // on a stopped pool, where the timer is dropped unrun.
    runtime.spawn_after(period, [&app, &runtime, period] {
        run_call_detect_poll(app);
        arm_call_detection(app, runtime, period);
    });
}

// Several processes of one application collapse into one name: "slack" and "slack.exe" both become
// "Slack". Without a scan the answer is an empty array, not an error.
Json holder_names(const std::optional<HolderScan>& scan) {
    std::vector<std::string> names;
    if (scan) {
        for (const std::string& key : scan->holders) {
            if (auto name = friendly_app_name(key))
                names.push_back(std::move(*name));
        }
    }
    // unique drops only neighbouring duplicates, so the names have to be sorted first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    Json answer = Json::array();
    for (std::string& name : names)
        answer.push_back(std::move(name));
    return answer;
}

// A report on demand that differs from a poll: it ignores the enabled switch and a running
// recording, and a poisoned settings lock is an error instead of a skipped turn. The detector's
// counters are not touched.
Result<Json> detect_call_now(AppHandle& app) {
    AppState* state = TRY(settings_state(app));
    std::vector<std::string> ignored;
    {
        // The inner block releases the settings lock before the scan, which may take a while.
        auto settings = TRY(lock_mutex(state->settings));
        ignored = settings->call_detect_ignored_apps;
    }
    const CallPlatform* platform = call_platform(app);
    const bool supported = platform != nullptr && platform->mic_users != nullptr;
    const std::optional<HolderScan> scan = scan_holders(app);

    Json report = Json::object();
    report["supported"] = supported;
    report["readable"] = scan.has_value();
    std::optional<CallApp> call;
    Json capturing = Json::array();
    std::uint64_t scanned = 0;
    if (scan) {
        call = first_call_app(*scan, ignored);
        // Lists the raw keys of all holders but the program's own. Applications the user ignores
        // still appear here, although "call" leaves them out.
        for (const std::string& key : scan->holders) {
            if (!is_self_key(key))
                capturing.push_back(key);
        }
        scanned = scan->scanned;
    }
    report["call"] = call ? serialize_call_app(*call) : Json(nullptr);
    report["capturing"] = std::move(capturing);
    report["scanned"] = scanned;
    return report;
}

}  // namespace

// The page sends "bundleId" back in dismiss_call_offer, and the detector compares it with the
// holder key exactly, so it must stay the whole key.
Json serialize_call_app(const CallApp& app) {
    Json json = Json::object();
    json["bundleId"] = app.bundle_id;
    json["appName"] = app.app_name;
    return json;
}

std::span<const std::string_view> self_exes() {
    return SELF_EXES;
}

std::span<const CallAppRow> call_apps() {
    return CALL_APPS;
}

std::span<const CallAppRow> call_app_bundles() {
    return CALL_APP_BUNDLES;
}

std::optional<CallApp> match_call_app(std::string_view key, std::span<const std::string> ignored) {
    if (is_self_key(key))
        return std::nullopt;
    // Ignored entries are prefixes like the table's, so "zoom" also hides "zoom.exe" and
    // "zoomwebviewhost". An empty entry would hide every key, which is why dismiss_call refuses to
    // store one.
    for (const std::string& entry : ignored) {
        if (key.starts_with(entry))
            return std::nullopt;
    }
    // The whole key becomes the id, not the row's prefix. "discord" and "discordcanary" are
    // therefore different calls to the detector, though both are named Discord.
    if (const CallAppRow* row = first_row(CALL_APPS, key))
        return CallApp{std::string(key), std::string(row->name)};
    return std::nullopt;
}

std::optional<std::string> friendly_app_name(std::string_view key) {
    if (is_self_key(key))
        return std::nullopt;
    if (const CallAppRow* row = first_row(CALL_APP_BUNDLES, key))
        return std::string(row->name);
    if (const CallAppRow* row = first_row(CALL_APPS, key))
        return std::string(row->name);
    // Holders no table knows still get a name, so past the check for the program's own keys the
    // answer is always set.
    return name_from_key(key);
}

// Changes only the state it is given; the caller holds the mutex and acts on the outcome after
// releasing it. At most one of active and a matching dismissal suppresses the count, and otherwise
// polls in a row add up until the call is announced.
PollOutcome advance_call_detection(CallDetection& detection, const std::optional<CallApp>& found) {
    if (!found) {
        // One poll without a call restarts confirmation, so three hits, a miss and three more hits
        // announce nothing.
        detection.seen_polls = 0;
        if (detection.active) {
            // The first miss gives 1 and is tolerated; the second gives 2 and ends the call. A hit
            // in between sets the count back to 0.
            if (++detection.gone_polls >= CALL_END_POLLS) {
                detection.active.reset();
                detection.dismissed.reset();
                detection.gone_polls = 0;
                return PollOutcome::Ended;
            }
        } else if (detection.dismissed) {
            // A dismissal runs out silently, since dismiss_call has already sent "call-ended".
            // After that the same application can be announced again.
            if (++detection.gone_polls >= CALL_END_POLLS) {
                detection.dismissed.reset();
                detection.gone_polls = 0;
            }
        }
        return PollOutcome::Nothing;
    }

    detection.gone_polls = 0;
    // Both can be set when the dismissed id was not the active one. The active call then decides.
    const std::optional<std::string> known =
        detection.active ? std::optional<std::string>(detection.active->bundle_id)
                         : detection.dismissed;
    if (known) {
        // The call goes on, or the dismissed application is still on its call.
        if (*known == found->bundle_id)
            return PollOutcome::Nothing;
        // Another application took over: counted afresh, and no "call-ended" for the first.
        detection.active.reset();
        detection.dismissed.reset();
        // The count restarts but this poll still adds one below, so the new application is
        // announced in its fourth poll.
        detection.seen_polls = 0;
    }
    // The counter reaches 1, 2, 3 and then 4, and only 4 > 3 announces. No id is kept while
    // counting, so the application found in the last of these polls is the one announced.
    if (++detection.seen_polls > CALL_CONFIRM_POLLS) {
        detection.active = *found;
        return PollOutcome::Announce;
    }
    return PollOutcome::Nothing;
}

CallDetectState* call_detect_state(AppHandle& app) {
    return app.states().try_get<CallDetectState>();
}

void run_call_detect_poll(AppHandle& app) {
    AppState* state = try_app_state(app.states());
    CallDetectState* detector = call_detect_state(app);
    // Before registration the poll does nothing, yet the chain arms the next one, so detection
    // begins once the states exist.
    if (state == nullptr || detector == nullptr)
        return;
    const auto settings = read_detection_settings(*state);
    if (!settings)
        return;
    const std::optional<CallApp> found = find_call_this_poll(app, *state, *settings);

    PollOutcome outcome = PollOutcome::Nothing;
    {
        auto detection = detector->detection.lock_unchecked();
        if (detector->detection.is_poisoned())
            return;
        // Only the counting happens under the mutex. Announcing posts a notification and ending
        // withdraws one, and dismiss_call needs this mutex meanwhile.
        outcome = advance_call_detection(*detection, found);
    }
    // Announce is returned only for a poll that found a call, so found has a value here.
    if (outcome == PollOutcome::Announce)
        announce_call(app, *found);
    else if (outcome == PollOutcome::Ended)
        end_call(app);
}

// Call it once: a second chain would feed the same counters, and calls would be confirmed and
// ended in about half the time.
void start_call_detection(AppHandle& app, std::chrono::milliseconds period) {
    arm_call_detection(app, app.runtime(), period);
}

void register_call_states(AppHandle& app, CallPlatform platform) {
    app.states().emplace<CallPlatform>(std::move(platform));
    app.states().emplace<CallDetectState>();
    app.states().emplace<CallNotifyState>();
    app.states().emplace<CallRecordingState>();
}

Status emit_to_all(AppHandle& app, std::string_view event) {
    return app.emit(event, Json(nullptr));
}

Status dismiss_call(AppHandle& app, std::string_view bundle_id, bool forever) {
    // Refused ahead of every change, so the detector, the windows and the settings stay as they
    // were.
    if (forever && bundle_id.empty()) {
        return fail(AppError::other(
            "An empty application id cannot be ignored for good: it would silence every call "
            "application."));
    }
    if (CallDetectState* detector = call_detect_state(app)) {
        auto detection = detector->detection.lock_unchecked();
        if (!detector->detection.is_poisoned()) {
            // An answer to an older offer must not clear a different call that has become active
            // since.
            if (detection->active && detection->active->bundle_id == bundle_id)
                detection->active.reset();
            // Recorded for a lasting refusal as well, so the offer stays away during this call
            // even if saving the settings fails below.
            detection->dismissed = std::string(bundle_id);
            detection->seen_polls = 0;
        }
    }
    (void)emit_to_all(app, CALL_ENDED_EVENT);
    set_call_toast_shown(app, std::nullopt);
    if (!forever)
        return {};

    AppState* state = TRY(settings_state(app));
    const CallAppRow* row = first_row(CALL_APPS, bundle_id);
    // Storing the table prefix widens the refusal to the application's other processes: dismissing
    // "zoomwebviewhost" stores "zoom". An id without a row is stored whole.
    const std::string entry(row != nullptr ? row->prefix : bundle_id);
    // Saved under the settings lock like every settings change, so that two saves never meet;
    // the change in memory stays when the write fails.
    return change_settings(
        *state,
        [&entry](Settings& settings) {
            auto& ignored = settings.call_detect_ignored_apps;
            // Refusing the same application twice must not grow the saved list.
            if (std::find(ignored.begin(), ignored.end(), entry) == ignored.end())
                ignored.push_back(entry);
        },
        FailedSave::KeepChange);
}

void add_call_detect_commands(CommandTable& table) {
    table.add({
        .name = "microphone_holders",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            return holder_names(scan_holders(context.app));
        },
    });
    table.add({
        .name = "detect_call_now",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            return detect_call_now(context.app);
        },
    });
    table.add({
        .name = "dismiss_call_offer",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            // Both arguments are read before anything happens, so a missing or mistyped one leaves
            // the offer standing.
            const std::string bundle_id = TRY(args.string("bundleId"));
            const bool forever = TRY(args.boolean("forever"));
            TRY(dismiss_call(context.app, bundle_id, forever));
            return Json(nullptr);
        },
    });
}

}  // namespace quillan
