/*
 * Checks how the program reacts to the microphone permission at start-up and before a recording,
 * and how it opens the desktop's settings pages. A probe handed in or registered with the app
 * supplies the permission state. The start-up check compares it with permissions-seen.json and
 * records new grants there; the recording gate only reads that file, to tell a lost grant from one
 * never given. Notices from both go through a queue to a fake notification server, so tests wait
 * for the queue before counting. The last tests start real shell scripts in place of the settings
 * programs.
 */
#include "commands/settings_windows/permissions.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "base/platform/settings_pane.hpp"
#include "domain/notices/notifications.hpp"
#include "records/state.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_notifier.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;

// The switched-off notice and the one asking for access again share this title; they differ in
// their body.
constexpr std::string_view MIC_OFF_TITLE = "Quillan cannot use the microphone";
constexpr std::string_view MIC_OFF_BODY =
    "Microphone access for Quillan is switched off, so recording will not work. Turn it back on "
    "in Settings → Privacy & security → Microphone.";
// Expected from the gate when the file remembers a grant but the probe says not determined. The
// gate posts it without an action, while the start-up notice for the same two conditions does lead
// to the settings.
constexpr std::string_view MIC_AGAIN_BODY =
    "Quillan needs access to the microphone again. Allow it when macOS asks, then start "
    "recording again.";

// One call through the command table, answered within the patience of a test.
CommandReply call_command(AppHandle& app, std::string_view name, Json args) {
    CommandTable table;
    add_permission_commands(table);
    // The callback holds a share of the promise, so a command that answers after the five seconds
    // still finds it alive. A promise on the stack would be gone by then.
    auto reply = std::make_shared<std::promise<CommandReply>>();
    auto answer = reply->get_future();
    EXPECT_TRUE(invoke_handler(table, app,
                               CommandCall{std::string(name), std::move(args), "main",
                                           [reply](CommandReply r) { reply->set_value(r); }}));
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << name << " did not answer";
        return CommandReply{false, "\"no answer\""};
    }
    return answer.get();
}

// The expected value is written with the microphone first and accessibility second, so {true,
// false} means that only the microphone was ever granted.
struct SeenCase {
    std::string text;
    EverGranted expected;
};

// A missing key counts as false, an unknown key is ignored and white space around the object is
// allowed. Anything else wrong drops the whole text: a key given twice yields no grant even though
// both values are true, and so do trailing text, a value that is not a boolean, an array and an
// empty file.
TEST(PermissionsSeen, OnlyAWellFormedObjectCounts) {
    const std::vector<SeenCase> cases{
        {R"({"microphone":true,"accessibility":false})", {true, false}},
        {R"({"microphone":true})", {true, false}},
        {R"({"accessibility":true,"other":[1,2]})", {false, true}},
        {" {\"microphone\":true}\n ", {true, false}},
        {R"({"microphone":true,"microphone":true})", {false, false}},
        {R"({"microphone":true} x)", {false, false}},
        {R"({"microphone":"yes"})", {false, false}},
        {R"([true])", {false, false}},
        {"not json", {false, false}},
        {"", {false, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_permissions_seen(c.text), c.expected) << c.text;
}

// The exact bytes matter, because the start-up tests compare the written file with this same text.
TEST(PermissionsSeen, WrittenCompactWithoutFinalLineBreak) {
    EXPECT_EQ(permissions_seen_text({true, false}), R"({"microphone":true,"accessibility":false})");
}

// The text is compared rather than the parsed values, which also fixes the order of the keys and
// the spelling of "notdetermined" as one lower-case word.
TEST(PermissionReportJson, KeysInOrderWithTheStateWords) {
    const PermissionReport report{"linux", PermissionState::NotDetermined,
                                  PermissionState::Granted};
    EXPECT_EQ(permission_report_json(report).dump(),
              R"({"os":"linux","microphone":"notdetermined","accessibility":"granted"})");
}

// One start of the program: its data folder, shell and notification server.
class StartupWatcher : public ::testing::Test {
  protected:
    struct Run {
        // The app state gets the temporary folder as its data folder, which is where seen_path()
        // looks for the file. The notification service has to run before posted() is called, or
        // the fence would never arrive.
        Run() {
            app.add_window("main", false);
            app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, Settings{},
                                           std::nullopt, std::nullopt, std::nullopt);
            start_notification_service(app, notifier);
        }
        std::filesystem::path seen_path() const { return dir / "permissions-seen.json"; }
        // What reached the notification server so far: a fence posted after the rest marks
        // the end of the queue, which is shown in order.
        std::vector<OsNotification> posted() {
            // Each call posts a fence with a new number, so one left from an earlier call cannot
            // end the wait too soon.
            post_notification(app, new_notification("fence", std::to_string(++fences)));
            const std::string fence = std::to_string(fences);
            EXPECT_TRUE(notifier->wait_until(
                [&](const auto& shown) {
                    return !shown.empty() && shown.back().title == "fence" &&
                           shown.back().body == fence;
                },
                5s));
            std::vector<OsNotification> result;
            // Fences of earlier calls are still in the list, so all of them are left out here, not
            // just the last.
            for (const auto& shown : notifier->shown()) {
                if (shown.title != "fence")
                    result.push_back(shown);
            }
            return result;
        }

        // Members are destroyed in reverse order, so the app ends while the notifier and the
        // folder it works with still exist.
        test::TempDir dir;
        std::shared_ptr<test::FakeNotifier> notifier = std::make_shared<test::FakeNotifier>();
        test::FakeAppHandle app;
        int fences = 0;
    };

    // The state is copied into the probe, so the probe stays valid after this call returns.
    // Accessibility is always reported as unknown.
    static PermissionProbe probe(PermissionState microphone) {
        return [microphone] {
            return PermissionReport{"linux", microphone, PermissionState::Unknown};
        };
    }

    // One ready start for tests that need no more. The table tests make a fresh one for each row
    // instead.
    Run run;
};

// Without a file_after the file must not exist after the check, which is stricter than allowing an
// empty one.
struct WatcherCase {
    PermissionState microphone;
    std::optional<std::string> file_before;  // none: no file
    bool notice;
    std::optional<std::string> file_after;
};

// Denied gives a notice even without a file; not determined does so only if the file remembers a
// grant. A grant is written when the file does not have it yet, replacing garbage. The row whose
// file holds only the microphone key keeps it byte for byte: a rewrite would have added the
// accessibility key, so nothing is written when nothing is new.
TEST_F(StartupWatcher, NoticeAndRememberedGrantFollowTheProbeAndTheFile) {
    const std::string mic_true = R"({"microphone":true,"accessibility":false})";
    const std::vector<WatcherCase> cases{
        {PermissionState::Denied, std::nullopt, true, std::nullopt},
        {PermissionState::Granted, std::nullopt, false, mic_true},
        {PermissionState::NotDetermined, mic_true, true, mic_true},
        {PermissionState::NotDetermined, std::nullopt, false, std::nullopt},
        {PermissionState::NotDetermined, R"({"microphone":false})", false,
         R"({"microphone":false})"},
        {PermissionState::Granted, R"({"microphone":true})", false, R"({"microphone":true})"},
        {PermissionState::Granted, "garbage", false, mic_true},
        {PermissionState::Unknown, mic_true, false, mic_true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} with {}", permission_state_text(c.microphone),
                                 c.file_before.value_or("no file")));
        // A new start for each row keeps files, events and notices of one row out of the next.
        Run start;
        if (c.file_before)
            test::write_bytes(start.seen_path(), *c.file_before);

        check_permissions_at_startup(start.app, probe(c.microphone));

        const auto notices = start.posted();
        // This has to stop the test on a mismatch, because the lines below read notices[0].
        ASSERT_EQ(notices.size(), c.notice ? 1U : 0U);
        if (c.notice) {
            EXPECT_EQ(notices[0].title, MIC_OFF_TITLE);
            EXPECT_EQ(notices[0].action_id, "settings:microphone");
            EXPECT_EQ(notices[0].action_label, "Open Settings");
        }
        if (c.file_after)
            EXPECT_EQ(test::read_bytes(start.seen_path()), *c.file_after);
        else
            EXPECT_FALSE(std::filesystem::exists(start.seen_path()));
        // Every start announces the state, whatever changed.
        const auto events = start.app.events_named("permissions-changed");
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].payload["microphone"], permission_state_text(c.microphone));
        EXPECT_EQ(latest_permission_report(start.app)->microphone, c.microphone);
    }
}

// Only the notification is held back for the repeat. The event goes out both times, so whoever
// listens to it still learns the state at each check.
TEST_F(StartupWatcher, DeniedTwiceWithinAMinuteNotifiesOnceButAnnouncesTwice) {
    check_permissions_at_startup(run.app, probe(PermissionState::Denied));
    check_permissions_at_startup(run.app, probe(PermissionState::Denied));
    EXPECT_EQ(run.posted().size(), 1U);
    EXPECT_EQ(run.app.events_named("permissions-changed").size(), 2U);
}

TEST_F(StartupWatcher, ClickOnTheNoticeAsksForTheMicrophoneSettings) {
    check_permissions_at_startup(run.app, probe(PermissionState::Denied));
    // Asking for the posted notices also waits until the notice has been shown, so index 0 exists
    // for the click below and is the notice, not the fence that followed it.
    ASSERT_EQ(run.posted().size(), 1U);
    // The action id is split at the colon: "settings" becomes the action and "microphone" its
    // argument.
    run.notifier->activate(0, "settings:microphone");
    const auto events = run.app.events_named("notification-action");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].payload.dump(), R"({"action":"settings","arg":"microphone"})");
}

// Without an app state there is no data folder and so no remembered grant. A denied microphone
// needs neither, so the notice and the event must still come.
TEST(StartupWatcherWithoutState, StillNotifiesAndAnnounces) {
    test::FakeAppHandle app;
    auto notifier = std::make_shared<test::FakeNotifier>();
    start_notification_service(app, notifier);
    check_permissions_at_startup(app, [] {
        return PermissionReport{"linux", PermissionState::Denied, PermissionState::Unknown};
    });
    ASSERT_TRUE(notifier->wait_for_shown(1, 5s));
    EXPECT_EQ(app.events_named("permissions-changed").size(), 1U);
}

TEST(StartupWatcherThread, RunsOnItsOwnThreadAndEndsWithTheEvent) {
    test::FakeAppHandle app;
    start_permission_watcher(app, [] {
        return PermissionReport{"linux", PermissionState::Granted, PermissionState::Unknown};
    });
    // The check runs on another thread, so the event has to be waited for; reading it straight
    // after the start would be a race.
    ASSERT_TRUE(app.wait_for_events(1, 5s));
    EXPECT_EQ(app.events_named("permissions-changed").at(0).payload.dump(),
              R"({"os":"linux","microphone":"granted","accessibility":"unknown"})");
}

// A quit while the watcher still probes: the application handle it reports to must not go
// before the watcher has finished with it.
TEST(StartupWatcherThread, EndsBeforeTheApplicationHandleIsGone) {
    // Held by pointer so that the test can destroy the handle at a chosen moment, while the
    // watcher is still in its probe.
    auto app = std::make_unique<test::FakeAppHandle>();
    auto probing = std::make_shared<std::promise<void>>();
    std::promise<void> gate;
    // The marker below owns no object, but a shared_ptr built with a deleter runs it even for a
    // null pointer, when the last owner goes. That sets this flag.
    auto watcher_ended = std::make_shared<std::atomic<bool>>(false);
    // Goes with the watcher's copy of the probe, when the watcher has ended.
    std::shared_ptr<void> end_marker(nullptr, [watcher_ended](void*) { *watcher_ended = true; });
    // A shared future can be copied, which a plain one cannot, so the closure stays copyable. The
    // marker is moved in, so no copy left in the test can delay its deleter.
    start_permission_watcher(
        *app, [probing, released = gate.get_future().share(), end_marker = std::move(end_marker)] {
            // A promise can be fulfilled only once, so this probe would throw if the watcher
            // called it a second time.
            probing->set_value();
            released.wait();
            return PermissionReport{"linux", PermissionState::Granted, PermissionState::Unknown};
        });
    // The handle must not go before the watcher is known to be inside the probe, or the test would
    // miss the overlap it is about.
    ASSERT_EQ(probing->get_future().wait_for(5s), std::future_status::ready);

    auto gone = std::make_shared<std::promise<bool>>();
    std::future<bool> ended_when_gone = gone->get_future();
    // Destroying the handle waits for the watcher, and the watcher waits for the gate. On the
    // test's own thread this would never end, as that thread opens the gate further down. The flag
    // is read right after the reset, so it is true only if the watcher ended first.
    std::jthread quitter([&app, gone, watcher_ended] {
        app.reset();
        gone->set_value(watcher_ended->load());
    });
    // A handle that waits for the watcher is still going when this wait gives up; one that does
    // not is gone at once, before the watcher could end.
    (void)ended_when_gone.wait_for(100ms);
    gate.set_value();
    EXPECT_TRUE(ended_when_gone.get());
}

TEST(CheckPermissionsCommand, AnswersTheProbeReportAsATask) {
    test::FakeAppHandle app;
    CommandTable table;
    add_permission_commands(table);
    ASSERT_EQ(table.find("check_permissions")->mode, CommandMode::Task);
    std::promise<CommandReply> reply;
    ASSERT_TRUE(invoke_handler(table, app,
                               CommandCall{"check_permissions", Json::object(), "main",
                                           [&](CommandReply r) { reply.set_value(r); }}));
    // The future may be taken after the answer has arrived, because the promise keeps the value.
    auto answer = reply.get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    const CommandReply result = answer.get();
    EXPECT_TRUE(result.ok);
    // No probe is registered here, so the platform's own one answers. Its result differs between
    // machines, so the expected text comes from a second probe, which relies on the state not
    // changing in between.
    EXPECT_EQ(result.json, permission_report_json(probe_microphone_permission()).dump());
    // Besides answering, the command stores the report as the latest one.
    EXPECT_TRUE(latest_permission_report(app).has_value());
}

// --- the recording gate -------------------------------------------------------------------

class RecordingGate : public StartupWatcher {
  protected:
    // Lets a case choose accessibility as well, which the reply passes on but which does not
    // change the verdict: a granted microphone is enough with it unknown or granted.
    static PermissionProbe probe_both(PermissionState microphone, PermissionState accessibility) {
        return [microphone, accessibility] {
            return PermissionReport{"linux", microphone, accessibility};
        };
    }
};

// Builds the reply text with its keys in order; doubled braces stand for single ones in the format
// string. Without a message it ends in "message":null, with one the text is put in quotes. Nothing
// is escaped, so a message must not contain quotes or backslashes.
std::string gate_reply(bool ok, std::string_view microphone, std::string_view accessibility,
                       std::optional<std::string_view> message) {
    return fmt::format(R"({{"ok":{},"microphone":"{}","accessibility":"{}","message":{}}})", ok,
                       microphone, accessibility,
                       message ? fmt::format("\"{}\"", *message) : std::string("null"));
}

// Rows that leave out the last two fields get empty optionals there, which means that no notice is
// expected.
struct GateCase {
    PermissionState microphone;
    PermissionState accessibility;
    std::optional<std::string> seen_file;  // none: no file
    std::string reply;
    // The notice posted, if any: its body and its action.
    std::optional<std::string_view> notice_body;
    std::optional<std::string> notice_action;
};

// The gate refuses in two cases: the microphone is denied, or it is not determined although the
// file remembers a grant. Not determined without a remembered grant passes, also when the file
// says false or is garbage, and so does unknown.
TEST_F(RecordingGate, VerdictAndNoticeFollowTheProbeAndTheRememberedGrant) {
    using enum PermissionState;
    const std::string mic_true = R"({"microphone":true,"accessibility":false})";
    const std::vector<GateCase> cases{
        {Granted, Unknown, std::nullopt, gate_reply(true, "granted", "unknown", std::nullopt)},
        {Granted, Granted, mic_true, gate_reply(true, "granted", "granted", std::nullopt)},
        {Denied, Unknown, std::nullopt, gate_reply(false, "denied", "unknown", MIC_OFF_BODY),
         MIC_OFF_BODY, "settings:microphone"},
        {Denied, Unknown, mic_true, gate_reply(false, "denied", "unknown", MIC_OFF_BODY),
         MIC_OFF_BODY, "settings:microphone"},
        {NotDetermined, Unknown, std::nullopt,
         gate_reply(true, "notdetermined", "unknown", std::nullopt)},
        {NotDetermined, Unknown, R"({"microphone":false})",
         gate_reply(true, "notdetermined", "unknown", std::nullopt)},
        {NotDetermined, Unknown, "garbage",
         gate_reply(true, "notdetermined", "unknown", std::nullopt)},
        {NotDetermined, Unknown, mic_true,
         gate_reply(false, "notdetermined", "unknown", MIC_AGAIN_BODY), MIC_AGAIN_BODY,
         std::nullopt},
        {Unknown, Unknown, mic_true, gate_reply(true, "unknown", "unknown", std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} with {}", permission_state_text(c.microphone),
                                 c.seen_file.value_or("no file")));
        // Two denied rows follow each other and expect the same notice. On a shared start the
        // second would be held back as a repeat, so each row has its own.
        Run take;
        if (c.seen_file)
            test::write_bytes(take.seen_path(), *c.seen_file);

        EXPECT_EQ(
            recording_permission_gate(take.app, probe_both(c.microphone, c.accessibility)).dump(),
            c.reply);

        const auto notices = take.posted();
        ASSERT_EQ(notices.size(), c.notice_body ? 1U : 0U);
        if (c.notice_body) {
            EXPECT_EQ(notices[0].title, MIC_OFF_TITLE);
            EXPECT_EQ(notices[0].body, *c.notice_body);
            // Both sides are compared as optionals, so the row without an action fails if the
            // notice carries one.
            EXPECT_EQ(notices[0].action_id, c.notice_action);
        }
        // Only the start-up watcher records grants; the gate leaves the file as it found it.
        if (c.seen_file)
            EXPECT_EQ(test::read_bytes(take.seen_path()), *c.seen_file);
        else
            EXPECT_FALSE(std::filesystem::exists(take.seen_path()));
        // Unlike the start-up check, the gate sends no event, even when it refuses.
        EXPECT_TRUE(take.app.events().empty());
    }
}

// Holding back the repeated notice must not soften the answer: the second verdict equals the first
// in full, message included.
TEST_F(RecordingGate, PressingAgainWhileDeniedRefusesEachTimeButNotifiesOnce) {
    const Json first = recording_permission_gate(run.app, probe(PermissionState::Denied));
    const Json second = recording_permission_gate(run.app, probe(PermissionState::Denied));
    EXPECT_EQ(first["ok"], false);
    EXPECT_EQ(second, first);
    const auto notices = run.posted();
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_EQ(notices[0].action_id, "settings:microphone");
}

// The verdict rests on the probe and the file alone, so a notice that cannot be shown must neither
// raise an error here nor let the recording through.
TEST_F(RecordingGate, AFailingNotificationServerDoesNotChangeTheVerdict) {
    run.notifier->set_failure("the notification server went away");
    const Json verdict = recording_permission_gate(run.app, probe(PermissionState::Denied));
    EXPECT_EQ(verdict.dump(), gate_reply(false, "denied", "unknown", MIC_OFF_BODY));
}

TEST_F(RecordingGate, ForInsertDoesNotChangeTheAnswer) {
    using enum PermissionState;
    for (const PermissionState microphone : {Granted, Denied, NotDetermined, Unknown}) {
        SCOPED_TRACE(permission_state_text(microphone));
        Run take;
        // With a remembered grant the four states cover both outcomes: granted and unknown pass,
        // denied and not determined are refused.
        test::write_bytes(take.seen_path(), R"({"microphone":true})");
        // The command takes no probe as an argument; it uses the one registered with the app.
        take.app.states().emplace<PermissionProbeState>(probe(microphone));

        const CommandReply for_insert =
            call_command(take.app, "ensure_recording_permissions", Json{{"forInsert", true}});
        const CommandReply for_note =
            call_command(take.app, "ensure_recording_permissions", Json{{"forInsert", false}});
        // This says that the command ran, which holds for a refusal too. The verdict is the "ok"
        // inside the JSON, so a caller that looks only at the outer flag would start recording
        // while denied.
        EXPECT_TRUE(for_insert.ok);
        EXPECT_EQ(for_insert.json, for_note.json);
        EXPECT_EQ(for_insert.json, recording_permission_gate(take.app, probe(microphone)).dump());
    }
}

TEST(RecordingGateArguments, ForInsertIsRequiredAndCheckedBeforeAnyProbe) {
    test::FakeAppHandle app;
    // Counted through a shared atomic, because the probe may run on another thread than the test.
    auto probes = std::make_shared<std::atomic<int>>(0);
    app.states().emplace<PermissionProbeState>([probes] {
        ++*probes;
        return PermissionReport{"linux", PermissionState::Granted, PermissionState::Unknown};
    });

    const CommandReply missing = call_command(app, "ensure_recording_permissions", Json::object());
    EXPECT_FALSE(missing.ok);
    // An error reply is itself a JSON string, so the surrounding quotes belong to the expected
    // text.
    EXPECT_EQ(missing.json,
              "\"invalid args `forInsert` for command `ensure_recording_permissions`: command "
              "ensure_recording_permissions missing required key forInsert\"");

    const CommandReply wrong_type =
        call_command(app, "ensure_recording_permissions", Json{{"forInsert", "yes"}});
    EXPECT_FALSE(wrong_type.ok);
    // Only the part up to the argument and command name is compared; the rest describes the type
    // error and is left open.
    EXPECT_TRUE(wrong_type.json.starts_with(
        "\"invalid args `forInsert` for command `ensure_recording_permissions`: "))
        << wrong_type.json;
    // Both calls fail on their argument, so neither may have reached the probe.
    EXPECT_EQ(probes->load(), 0);
}

// The names are listed by hand, so a new permission command has to be added here to be covered.
TEST(PermissionCommands, EveryCommandRunsAsATask) {
    CommandTable table;
    add_permission_commands(table);
    for (const std::string_view name :
         {"check_permissions", "ensure_recording_permissions", "open_os_settings",
          "input_device_state", "reset_accessibility_grant"}) {
        const CommandSpec* command = table.find(name);
        // Stops the test for an unknown name, since the next line reads through the pointer.
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->mode, CommandMode::Task) << name;
    }
}

// A registered probe takes the place of the platform's own, and its report is stored as the latest
// one as well.
TEST(CheckPermissionsCommand, UsesTheRegisteredProbe) {
    test::FakeAppHandle app;
    app.states().emplace<PermissionProbeState>([] {
        return PermissionReport{"linux", PermissionState::Denied, PermissionState::Granted};
    });
    const CommandReply reply = call_command(app, "check_permissions", Json::object());
    EXPECT_EQ(reply.json, R"({"os":"linux","microphone":"denied","accessibility":"granted"})");
    EXPECT_EQ(latest_permission_report(app)->microphone, PermissionState::Denied);
}

// --- settings pages, device state, accessibility reset -------------------------------------

// Records the pages asked for; fails every request with `failure` when set.
class FakeSettingsPanes final : public SettingsPaneLauncher {
  public:
    // The request is recorded before the failure is looked at, so a page that fails to open still
    // appears in the list. The lock is there because commands may call this from another thread.
    std::expected<void, SettingsPaneFailure> open_pane(SettingsPane pane) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(pane);
        if (failure_)
            return std::unexpected(*failure_);
        return {};
    }
    // The failure stays set, so each later request fails with it too.
    void fail_with(SettingsPaneFailure failure) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
    }
    // Returns a copy made under the lock, so the test can go through it while requests still come
    // in.
    [[nodiscard]] std::vector<SettingsPane> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<SettingsPane> opened_;
    std::optional<SettingsPaneFailure> failure_;
};

class OpenOsSettings : public ::testing::Test {
  protected:
    // The app and the fixture share one launcher: commands reach it through the app's states, the
    // test reads from it what was opened.
    void SetUp() override { app.states().emplace<SettingsPaneState>(panes); }

    std::shared_ptr<FakeSettingsPanes> panes = std::make_shared<FakeSettingsPanes>();
    test::FakeAppHandle app;
};

// The opened list holds only the pages that this one call must add.
struct PaneCase {
    std::string pane;
    bool ok;
    std::string reply;
    std::vector<SettingsPane> opened;
};

// The word "accessibility" is known but has no page here, so the command succeeds with false and
// opens nothing. Other spellings are errors that quote the word back: capitals, an underscore for
// the hyphen and a leading space are not forgiven.
TEST_F(OpenOsSettings, EachWordOpensItsPageAndOnlyExactWordsAreKnown) {
    const std::vector<PaneCase> cases{
        {"microphone", true, "true", {SettingsPane::Microphone}},
        {"notifications", true, "true", {SettingsPane::Notifications}},
        {"login-items", true, "true", {SettingsPane::LoginItems}},
        {"accessibility", true, "false", {}},
        {"Microphone", false, R"("unknown settings pane 'Microphone'")", {}},
        {"ACCESSIBILITY", false, R"("unknown settings pane 'ACCESSIBILITY'")", {}},
        {"login_items", false, R"("unknown settings pane 'login_items'")", {}},
        {" microphone", false, R"("unknown settings pane ' microphone'")", {}},
        {"camera", false, R"("unknown settings pane 'camera'")", {}},
        {"", false, R"("unknown settings pane ''")", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pane);
        // The launcher keeps its list across the rows, so the length before the call marks where
        // this row's pages begin.
        const std::size_t before = panes->opened().size();
        const CommandReply reply = call_command(app, "open_os_settings", Json{{"pane", c.pane}});
        EXPECT_EQ(reply.ok, c.ok);
        EXPECT_EQ(reply.json, c.reply);
        const auto opened = panes->opened();
        EXPECT_EQ(std::vector<SettingsPane>(opened.begin() + static_cast<std::ptrdiff_t>(before),
                                            opened.end()),
                  c.opened);
    }
}

TEST_F(OpenOsSettings, APageThatDoesNotOpenIsOneSentenceAndNoLogLine) {
    // The failure is made of the command and the reason, which the reply joins to "could not open"
    // and a colon between the two.
    panes->fail_with({"gnome-control-center sound", "no settings program found"});
    ::testing::internal::CaptureStderr();
    const CommandReply reply = call_command(app, "open_os_settings", Json{{"pane", "microphone"}});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json,
              R"("could not open gnome-control-center sound: no settings program found")");
    EXPECT_EQ(logged, "");
}

TEST_F(OpenOsSettings, ThePaneIsARequiredArgument) {
    const CommandReply reply = call_command(app, "open_os_settings", Json::object());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json,
              "\"invalid args `pane` for command `open_os_settings`: command open_os_settings "
              "missing required key pane\"");
    // The missing argument is found before the launcher is asked.
    EXPECT_TRUE(panes->opened().empty());
}

// Asked twice to show that the first call leaves nothing behind that changes the second. What is
// not known is null, but "silenced" is a plain false.
TEST(InputDeviceState, AlwaysTheSameUnsupportedAnswer) {
    test::FakeAppHandle app;
    for (int asked = 0; asked < 2; ++asked) {
        const CommandReply reply = call_command(app, "input_device_state", Json::object());
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(
            reply.json,
            R"({"supported":false,"muted":null,"volume":null,"silenced":false,"reason":null})");
    }
}

TEST(ResetAccessibilityGrant, AlwaysRefusedInOneSentence) {
    test::FakeAppHandle app;
    const CommandReply reply = call_command(app, "reset_accessibility_grant", Json::object());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, R"("Only available on macOS.")");
}

// --- the desktop's settings programs, run for real with stand-ins -------------------------

constexpr std::chrono::seconds PATIENCE{10};

// Two search folders, "first" before "second", and a place for the stand-ins' records.
class DesktopSettingsPrograms : public ::testing::Test {
  protected:
    DesktopSettingsPrograms() {
        std::filesystem::create_directories(dir / "first");
        std::filesystem::create_directories(dir / "second");
    }

    // The folders are joined by a colon as in PATH, and the one named first is searched first.
    [[nodiscard]] std::string search_path() const {
        return (dir / "first").string() + ":" + (dir / "second").string();
    }

    // An executable file `name` in `folder` holding `content`.
    void place(std::string_view folder, std::string_view name, std::string_view content,
               bool executable = true) {
        const std::filesystem::path file = dir / folder / name;
        test::write_bytes(file, content);
        // The mode is always set, because the mode of a newly written file depends on the process.
        // Without the execute bits the file is there but cannot be run.
        std::filesystem::permissions(file, executable ? std::filesystem::perms::owner_all
                                                      : std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
    }

    // A stand-in that writes down the path it was run as, its argument count, each argument
    // on a line of its own, and where its three standard streams lead.
    [[nodiscard]] std::string recorder() const {
        // For "second/gnome-control-center" run with "sound" the record is its full path, 1, sound
        // and three stream targets, each on its own line. readlink is called by its full path
        // because one test sets PATH to a folder that does not contain it.
        const std::string out = (dir / "ran").string();
        // The streams are read before any redirection of the shell's own can change them.
        return "#!/bin/sh\n"
               "streams=$(/usr/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
               "printf '%s\\n' \"$0\" \"$#\" \"$@\" \"$streams\" > '" +
               out + "'\n";
    }

    // A launcher on the two folders that reports the started program's end.
    DesktopSettingsPanes launcher() {
        // The callback copies the shared pointer, so it keeps the promise that was current when
        // the launcher was made, even if the fixture takes a new one later.
        return DesktopSettingsPanes(search_path(),
                                    [ended = ended](int status) { ended->set_value(status); });
    }

    // Waits for the started program to end; its exit code.
    int wait_for_end() {
        // A future can be taken from a promise only once, so this may be called once for each
        // started program.
        auto status = ended->get_future();
        EXPECT_EQ(status.wait_for(PATIENCE), std::future_status::ready);
        const int wait_status = status.get();
        // The launcher hands on the raw wait status. Its exit code means something only if the
        // program ended by itself and not through a signal.
        EXPECT_TRUE(WIFEXITED(wait_status));
        return WEXITSTATUS(wait_status);
    }

    test::TempDir dir;
    std::shared_ptr<std::promise<int>> ended = std::make_shared<std::promise<int>>();
};

struct ChoiceCase {
    SettingsPane pane;
    std::vector<std::pair<std::string, std::string>> programs;  // folder, name
    std::vector<std::string> not_executable;                    // in "first"
    std::string ran;                                            // folder/name
    std::vector<std::string> args;
};

// Each page has its own list of programs, and each program is looked for in all folders before the
// next is considered. So systemsettings in the second folder wins over pavucontrol in the first. A
// file without execute permission is passed over.
TEST_F(DesktopSettingsPrograms, TheFirstCandidateFoundRunsWithItsArgumentsApart) {
    using enum SettingsPane;
    const std::vector<ChoiceCase> cases{
        {Microphone,
         {{"second", "gnome-control-center"},
          {"second", "systemsettings"},
          {"second", "pavucontrol"}},
         {},
         "second/gnome-control-center",
         {"sound"}},
        // The order of the candidates beats the order of the folders.
        {Microphone,
         {{"first", "pavucontrol"}, {"second", "systemsettings"}},
         {},
         "second/systemsettings",
         {"kcm_pulseaudio"}},
        {Microphone,
         {{"second", "pavucontrol"}},
         {"gnome-control-center"},
         "second/pavucontrol",
         {"--tab=4"}},
        {Notifications,
         {{"first", "gnome-control-center"}, {"second", "gnome-control-center"}},
         {},
         "first/gnome-control-center",
         {"notifications"}},
        {Notifications,
         {{"second", "systemsettings"}},
         {},
         "second/systemsettings",
         {"kcm_notifications"}},
        {Notifications, {{"first", "xfce4-notifyd-config"}}, {}, "first/xfce4-notifyd-config", {}},
        {LoginItems,
         {{"second", "gnome-session-properties"}},
         {},
         "second/gnome-session-properties",
         {}},
        {LoginItems,
         {{"second", "systemsettings"}, {"first", "xfce4-session-settings"}},
         {"gnome-session-properties"},
         "second/systemsettings",
         {"kcm_autostart"}},
        {LoginItems,
         {{"second", "xfce4-session-settings"}},
         {},
         "second/xfce4-session-settings",
         {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ChoiceCase& c = cases[i];
        SCOPED_TRACE(fmt::format("case {} runs {}", i, c.ran));
        // The folders and the old record are cleared, so a program left from the row before cannot
        // be chosen and its record cannot make this row pass.
        std::filesystem::remove_all(dir / "first");
        std::filesystem::remove_all(dir / "second");
        std::filesystem::remove(dir / "ran");
        std::filesystem::create_directories(dir / "first");
        std::filesystem::create_directories(dir / "second");
        // The old promise has been fulfilled and cannot be used again. The new one must be in
        // place before launcher() is called, since the callback copies it there.
        ended = std::make_shared<std::promise<int>>();
        for (const auto& [folder, name] : c.programs)
            place(folder, name, recorder());
        for (const auto& name : c.not_executable)
            place("first", name, recorder(), false);

        DesktopSettingsPanes panes = launcher();
        ASSERT_TRUE(panes.open_pane(c.pane));
        // The script writes its record while it runs, so the file may be read only after the
        // script has ended.
        ASSERT_EQ(wait_for_end(), 0);

        // The argument count comes before the arguments, so "--tab=4" must arrive as one argument.
        // A row without arguments has 0, directly followed by the streams.
        std::string expected = (dir / c.ran).string() + "\n" + std::to_string(c.args.size()) + "\n";
        for (const auto& arg : c.args)
            expected += arg + "\n";
        // All three standard streams of the started program must lead to /dev/null, so it neither
        // reads from nor writes to those of its parent.
        expected += "/dev/null\n/dev/null\n/dev/null\n";
        EXPECT_EQ(test::read_bytes(dir / "ran"), expected);
    }
}

struct LaunchFailureCase {
    SettingsPane pane;
    // In "first": name, content, executable.
    std::vector<std::tuple<std::string, std::string, bool>> files;
    SettingsPaneFailure failure;
};

// If nothing is found, the failure names the first candidate of the page with its argument. If a
// program is found but cannot be started, it names that one. A missing interpreter gives error 2.
// A file without an interpreter line gives error 8, which shows that it is not handed to a shell
// as execvp would do.
TEST_F(DesktopSettingsPrograms, APageThatCannotStartNamesTheCommandAndTheReason) {
    using enum SettingsPane;
    const std::string none(NO_SETTINGS_PROGRAM);
    const std::vector<LaunchFailureCase> cases{
        {Microphone, {}, {"gnome-control-center sound", none}},
        {Notifications, {}, {"gnome-control-center notifications", none}},
        {LoginItems, {}, {"gnome-session-properties", none}},
        // A file that may not be run is not a candidate found.
        {Microphone, {{"pavucontrol", recorder(), false}}, {"gnome-control-center sound", none}},
        // Found, but exec fails: that one is reported and the next one is not tried.
        {Microphone,
         {{"gnome-control-center", "#!/nonexistent/interpreter\n", true},
          {"pavucontrol", recorder(), true}},
         {"gnome-control-center sound", "No such file or directory (os error 2)"}},
        {LoginItems,
         {{"systemsettings", "this is not a program\n", true}},
         {"systemsettings kcm_autostart", "Exec format error (os error 8)"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const LaunchFailureCase& c = cases[i];
        SCOPED_TRACE(fmt::format("case {}: {}", i, c.failure.reason));
        std::filesystem::remove_all(dir / "first");
        std::filesystem::create_directories(dir / "first");
        for (const auto& [name, content, executable] : c.files)
            place("first", name, content, executable);

        // No callback is given, as none of these cases gets a program running.
        DesktopSettingsPanes panes(search_path());
        const auto opened = panes.open_pane(c.pane);
        // Has to stop the test, because error() may only be read when there is no value.
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.failure);
    }
}

TEST_F(DesktopSettingsPrograms, RepliesWhileTheSettingsProgramIsStillOpen) {
    // Opening a pipe for reading blocks until someone opens it for writing, which keeps the script
    // running for as long as the test wants.
    const std::filesystem::path fifo = dir / "release";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Stays open until the test writes a line into the pipe.
    place("second", "gnome-control-center",
          "#!/bin/sh\nread line < '" + fifo.string() + "'\nprintf '%s' \"$line\" > '" +
              (dir / "ran").string() + "'\n");

    DesktopSettingsPanes panes = launcher();
    // Runs on its own thread, so a launcher that waits for the program shows up as a timeout and
    // not as a test that hangs.
    auto opened =
        std::async(std::launch::async, [&] { return panes.open_pane(SettingsPane::Microphone); });
    const bool replied = opened.wait_for(PATIENCE) == std::future_status::ready;
    EXPECT_TRUE(replied) << "the launcher waited for the settings program to close";
    if (replied) {
        // Without a started stand-in nobody would ever read the pipe.
        ASSERT_TRUE(opened.get());
    }

    // Let the stand-in end either way, so nothing is left behind.
    {
        // Opening the pipe for writing in turn waits for the script to open its end. The stream
        // closes with the block, which sends the line on its way.
        std::ofstream release(fifo);
        release << "closed\n";
    }
    // A future gives its result only once, so this reads it only if the branch above did not.
    if (!replied) {
        EXPECT_TRUE(opened.get());
    }
    EXPECT_EQ(wait_for_end(), 0);
    // The shell's read drops the line break and the script prints none, so the record is the bare
    // word.
    EXPECT_EQ(test::read_bytes(dir / "ran"), "closed");
}

TEST_F(DesktopSettingsPrograms, WithoutAFolderListTheProgramsPathIsSearched) {
    place("second", "xfce4-notifyd-config", recorder());
    // PATH now holds only this one folder, so the program can be found nowhere else. The launcher
    // is built and used while the setting is in force.
    const test::ScopedEnv path("PATH", (dir / "second").c_str());
    DesktopSettingsPanes panes(std::nullopt,
                               [ended = ended](int status) { ended->set_value(status); });
    ASSERT_TRUE(panes.open_pane(SettingsPane::Notifications));
    ASSERT_EQ(wait_for_end(), 0);
    // Only the path and the argument count of 0 are compared here; the streams are checked in the
    // table of choices.
    EXPECT_TRUE(test::read_bytes(dir / "ran")
                    .starts_with((dir / "second" / "xfce4-notifyd-config").string() + "\n0\n"));
}

}  // namespace
}  // namespace quillan
