#include "commands/permissions.hpp"

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "commands/notify.hpp"
#include "lib/state.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_notifier.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view MIC_OFF_TITLE = "Quillan cannot use the microphone";

struct SeenCase {
    std::string text;
    EverGranted expected;
};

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

TEST(PermissionsSeen, WrittenCompactWithoutFinalLineBreak) {
    EXPECT_EQ(permissions_seen_text({true, false}), R"({"microphone":true,"accessibility":false})");
}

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
            post_notification(app, new_notification("fence", std::to_string(++fences)));
            const std::string fence = std::to_string(fences);
            EXPECT_TRUE(notifier->wait_until(
                [&](const auto& shown) {
                    return !shown.empty() && shown.back().title == "fence" &&
                           shown.back().body == fence;
                },
                5s));
            std::vector<OsNotification> result;
            for (const auto& shown : notifier->shown()) {
                if (shown.title != "fence")
                    result.push_back(shown);
            }
            return result;
        }

        test::TempDir dir;
        std::shared_ptr<test::FakeNotifier> notifier = std::make_shared<test::FakeNotifier>();
        test::FakeAppHandle app;
        int fences = 0;
    };

    static PermissionProbe probe(PermissionState microphone) {
        return [microphone] {
            return PermissionReport{"linux", microphone, PermissionState::Unknown};
        };
    }

    Run run;
};

struct WatcherCase {
    PermissionState microphone;
    std::optional<std::string> file_before;  // none: no file
    bool notice;
    std::optional<std::string> file_after;
};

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
        Run start;
        if (c.file_before)
            test::write_bytes(start.seen_path(), *c.file_before);

        check_permissions_at_startup(start.app, probe(c.microphone));

        const auto notices = start.posted();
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

TEST_F(StartupWatcher, DeniedTwiceWithinAMinuteNotifiesOnceButAnnouncesTwice) {
    check_permissions_at_startup(run.app, probe(PermissionState::Denied));
    check_permissions_at_startup(run.app, probe(PermissionState::Denied));
    EXPECT_EQ(run.posted().size(), 1U);
    EXPECT_EQ(run.app.events_named("permissions-changed").size(), 2U);
}

TEST_F(StartupWatcher, ClickOnTheNoticeAsksForTheMicrophoneSettings) {
    check_permissions_at_startup(run.app, probe(PermissionState::Denied));
    ASSERT_EQ(run.posted().size(), 1U);
    run.notifier->activate(0, "settings:microphone");
    const auto events = run.app.events_named("notification-action");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].payload.dump(), R"({"action":"settings","arg":"microphone"})");
}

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
    ASSERT_TRUE(app.wait_for_events(1, 5s));
    EXPECT_EQ(app.events_named("permissions-changed").at(0).payload.dump(),
              R"({"os":"linux","microphone":"granted","accessibility":"unknown"})");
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
    auto answer = reply.get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    const CommandReply result = answer.get();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.json, permission_report_json(probe_microphone_permission()).dump());
    EXPECT_TRUE(latest_permission_report(app).has_value());
}

}  // namespace
}  // namespace quillan
