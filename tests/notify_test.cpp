/*
 * Checks the way of a desktop notification from a post to the user's click. Posting logs the
 * request, drops a repeat of the same title and body within sixty seconds, and queues the rest for
 * a thread that calls the notifier, so the caller does not wait for the server. A click comes back
 * through the notifier, moves to the main thread, raises the main window and sends the pages an
 * event with the action. The page commands, the desktop entry and icon, markup escaping and the
 * kept notification ids are checked as well. Fakes for clock, notifier and app let the tests set
 * time, failures and threading.
 */
#include "commands/settings_windows/notify.hpp"
#include "domain/notices/notifications.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "commands/dispatch.hpp"
#include "linux/desktop_notifier.hpp"
#include "records/state.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_notifier.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using test::FakeAppHandle;
using test::FakeNotifier;
using test::MainThreadMode;

// Only an upper bound: the waits end as soon as their condition holds, so a passing test does not
// spend this time.
constexpr auto WAIT = 5s;

// Starts a service on a fake app with one main window. Members are destroyed in reverse order, so
// the app goes before the notifier and the clock that were handed to its service; keep the app
// declared last.
class Notify : public ::testing::Test {
  protected:
    void SetUp() override {
        app.add_window("main", false);
        start_notification_service(app, notifier, clock);
    }

    // Posts and reports what the service logged for it.
    std::string post_logged(NotificationRequest request) {
        ::testing::internal::CaptureStderr();
        // The log line is written before the post returns, so the capture needs no wait for the
        // thread. An empty result is how the tests recognise a dropped repeat.
        post_notification(app, std::move(request));
        return ::testing::internal::GetCapturedStderr();
    }

    // Waits until the notification thread has shown `count`.
    void await_shown(std::size_t count) { ASSERT_TRUE(notifier->wait_for_shown(count, WAIT)); }

    test::FakeClock clock;
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    FakeAppHandle app;
};

TEST_F(Notify, RepeatIsDroppedSilentlyUntilSixtySecondsAfterItsShowing) {
    EXPECT_EQ(post_logged(new_notification("Quillan", "Held")), "[notify] Quillan — Held\n");

    // Time moves only through the fake clock: the repeats come at 5 s, 59.9 s and 60.0 s after the
    // first showing. The limit is inclusive, so at exactly 60.0 s the text is shown again.
    clock.advance(5s);
    EXPECT_EQ(post_logged(new_notification("Quillan", "Held")), "");
    clock.advance(54900ms);  // 59.9 s after the showing
    EXPECT_EQ(post_logged(new_notification("Quillan", "Held")), "");
    clock.advance(100ms);  // 60.0 s
    EXPECT_EQ(post_logged(new_notification("Quillan", "Held")), "[notify] Quillan — Held\n");

    await_shown(2);
    // Four posts, two showings: the wait proves at least two, this line that the dropped ones
    // added none.
    EXPECT_EQ(notifier->shown().size(), 2U);
}

TEST_F(Notify, DroppedRepeatDoesNotRestartTheMinute) {
    post_notification(app, new_notification("Quillan", "Again"));
    // If the drop at 30 s restarted the minute, the post at 60 s would still be a repeat and
    // nothing would be logged.
    clock.advance(30s);
    post_notification(app, new_notification("Quillan", "Again"));  // dropped
    clock.advance(30s);  // 60 s after the showing, 30 s after the drop
    EXPECT_EQ(post_logged(new_notification("Quillan", "Again")), "[notify] Quillan — Again\n");
}

TEST_F(Notify, SameTextWithAnotherActionIsStillARepeat) {
    // Title and body alone decide what a repeat is. A second request with another action is
    // therefore dropped along with its action, and the first button stays the one on offer.
    post_notification(app, notice_with_action(new_notification("T", "B"), "settings"));
    EXPECT_EQ(post_logged(notice_with_action(new_notification("T", "B"), "retry:1")), "");
}

TEST_F(Notify, TitleAndBodySplitElsewhereAreDifferentNotifications) {
    // Both pairs join to "abc", so a comparison of the joined text would wrongly drop the second;
    // the border between title and body has to count.
    post_notification(app, new_notification("ab", "c"));
    EXPECT_EQ(post_logged(new_notification("a", "bc")), "[notify] a — bc\n");
    await_shown(2);
}

TEST_F(Notify, SkipDedupShowsAnIdenticalRequestAtOnce) {
    post_notification(app, new_notification("Quillan Deruz was rolled back", "Body"));
    NotificationRequest again = new_notification("Quillan Deruz was rolled back", "Body");
    // The clock has not moved since the first post, so without this flag the request would be
    // dropped.
    again.skip_dedup = true;
    EXPECT_EQ(post_logged(again), "[notify] Quillan Deruz was rolled back — Body\n");
    await_shown(2);
}

TEST_F(Notify, PostingNeverWaitsForTheNotificationServer) {
    notifier->hold();
    post_notification(app, new_notification("T", "first"));
    // Waiting until the first call is inside the notifier makes sure the next two posts really
    // meet a busy thread, not one that has yet to start.
    ASSERT_TRUE(notifier->wait_for_entered(1, WAIT));
    // The thread is stuck inside the server; the callers go on.
    post_notification(app, new_notification("T", "second"));
    post_notification(app, new_notification("T", "third"));
    EXPECT_TRUE(notifier->shown().empty());

    notifier->release();
    await_shown(3);
    const auto shown = notifier->shown();
    // The queue keeps the order of posting, also for what piled up while the thread was held.
    EXPECT_EQ(shown[0].body, "first");
    EXPECT_EQ(shown[1].body, "second");
    EXPECT_EQ(shown[2].body, "third");
}

TEST_F(Notify, RefusedNotificationDoesNotStopTheThread) {
    notifier->set_failure("no notification server");
    post_notification(app, new_notification("T", "lost"));
    // The wait must come before the failure is cleared; otherwise the thread might take up the
    // first request only afterwards and show it normally. A refused showing counts here, which is
    // why the second text is found at index 1.
    await_shown(1);
    notifier->set_failure(std::nullopt);
    post_notification(app, new_notification("T", "shown"));
    await_shown(2);
    EXPECT_EQ(notifier->shown()[1].body, "shown");
}

// A notification server that never answers: the call stays in the server until the notifier
// is stopped, which only the exit does.
class SilentServerNotifier final : public Notifier {
  public:
    [[nodiscard]] Status show(const OsNotification&,
                              std::function<void(std::optional<std::string>)>) override {
        // Waiting on the condition variable releases the mutex, so the test can ask whether the
        // call has entered, and the exit can call stop, while this call is still blocked.
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        // The bound only keeps a broken test from hanging; the exit must come long before it.
        ended_by_stop_ = changed_.wait_for(lock, 60s, [this] { return stopped_; });
        // The call fails however the wait ended; which of the two ended it is kept in the flag
        // above.
        return fail(AppError::other("the notification server did not answer"));
    }
    // The flag stays set, so a call to show that begins after the stop finds it and returns
    // without waiting.
    void stop() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }
    bool wait_for_entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, WAIT, [this] { return entered_; });
    }
    // True only when the wait ended because of stop; running into the 60 s bound leaves it false.
    bool ended_by_stop() {
        std::lock_guard lock(mutex_);
        return ended_by_stop_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool stopped_ = false;
    bool ended_by_stop_ = false;
};

TEST(NotifyExit, TheExitEndsACallTheNotificationServerNeverAnswers) {
    // Shared ownership keeps the notifier alive after the service is gone, so its flag can still
    // be read below.
    const auto silent = std::make_shared<SilentServerNotifier>();
    {
        NotificationService service(silent);
        ASSERT_TRUE(service.send(OsNotification{"T", "never answered"}, {}));
        // Without this the service could be destroyed before its thread had entered the call, and
        // the test would not cover a call that is already stuck.
        ASSERT_TRUE(silent->wait_for_entered());
        ::testing::internal::CaptureStderr();
    }  // the exit: the service goes, and its thread with it
    (void)::testing::internal::GetCapturedStderr();
    // Read only after the block, when the service's thread has ended and the flag has its final
    // value.
    EXPECT_TRUE(silent->ended_by_stop());
}

TEST(NotifyWithoutService, IsLoggedAndLost) {
    // No service is started on this app. The post still logs its text, then a second line says
    // that it could not be delivered; the caller gets no error.
    FakeAppHandle app;
    ::testing::internal::CaptureStderr();
    post_notification(app, new_notification("T", "B"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[notify] T — B\n[notify] the notification thread is gone\n");
}

// One row: the action posted, the button it should give, what the user clicks, and the event the
// pages should receive.
struct ActionCase {
    std::optional<std::string> action;
    std::optional<std::string> button_label;  // none: no button
    std::optional<std::string> clicked;       // none: a click on the notification itself
    // The action is split at its first colon: "retry:a:b" gives kind "retry" and argument "a:b",
    // and ":x" gives an empty kind with argument "x". Without an action the kind is "open".
    std::string kind;
    // Null when there is no colon or nothing after it, so "restart" and "retry:" both have a null
    // argument.
    Json arg;
};

// The fixture already derives from the test base class, so only the parameter interface is added;
// TestWithParam would bring in that base a second time.
class NotificationActions : public Notify, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(NotificationActions, ButtonAndClickFollowTheAction) {
    const ActionCase& c = GetParam();
    NotificationRequest request = new_notification("Quillan", "Body");
    request.action = c.action;
    post_notification(app, request);
    await_shown(1);

    const OsNotification shown = notifier->shown().at(0);
    EXPECT_EQ(shown.action_label, c.button_label);
    // The action id goes to the notifier only together with a button. For "open", which has no
    // button, it stays empty even though the request had an action.
    EXPECT_EQ(shown.action_id, c.button_label ? c.action : std::nullopt);

    // Queued mode holds back main-thread work until the test runs it, which makes it visible that
    // the click itself sends nothing and leaves exactly one task.
    app.set_main_thread_mode(MainThreadMode::Queued);
    notifier->activate(0, c.clicked);
    // The click is handled on the main thread, not on the server's callback.
    EXPECT_TRUE(app.events_named("notification-action").empty());
    EXPECT_EQ(app.run_main_queue(), 1U);

    const auto events = app.events_named("notification-action");
    ASSERT_EQ(events.size(), 1U);
    // The event names no target window.
    EXPECT_FALSE(events[0].target.has_value());
    // The argument key is present even without a value, as in {"action":"open","arg":null}, so the
    // pages can rely on both keys.
    EXPECT_EQ(events[0].payload.dump(), (Json{{"action", c.kind}, {"arg", c.arg}}).dump());
}

// Clicking the button and clicking the notification itself give the same event for the same
// action, as the first two rows show. A kind without a known label, such as "Settings" with a
// capital, gets no button but is still passed on unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationActions,
    ::testing::Values(ActionCase{"settings:microphone", "Open Settings", "settings:microphone",
                                 "settings", "microphone"},
                      ActionCase{"settings:microphone", "Open Settings", std::nullopt, "settings",
                                 "microphone"},
                      ActionCase{std::nullopt, std::nullopt, std::nullopt, "open", nullptr},
                      ActionCase{"open", std::nullopt, std::nullopt, "open", nullptr},
                      ActionCase{"open", std::nullopt, "", "open", nullptr},
                      ActionCase{"retry:", "Retry Transcription", "retry:", "retry", nullptr},
                      ActionCase{"restart", "Restart Now", "restart", "restart", nullptr},
                      ActionCase{"sign-in", "Sign In", std::nullopt, "sign-in", nullptr},
                      ActionCase{"Settings", std::nullopt, std::nullopt, "Settings", nullptr},
                      ActionCase{"retry:a:b", "Retry Transcription", "retry:a:b", "retry", "a:b"},
                      ActionCase{":x", std::nullopt, std::nullopt, "", "x"}));

TEST_F(Notify, ClickRaisesTheMainWindowInOrder) {
    app.set_window_minimized("main", true);
    post_notification(app, new_notification("T", "B"));
    await_shown(1);
    notifier->activate(0, std::nullopt);

    // The app is not in queued mode here, so the window calls are complete when the activation
    // returns. Their order is part of the check: show, then unminimize, then focus.
    const std::vector<test::WindowCall> expected{
        {"show", "main"}, {"unminimize", "main"}, {"focus", "main"}};
    EXPECT_EQ(app.window_calls(), expected);
    const auto main = app.window("main");
    EXPECT_TRUE(main->visible);
    EXPECT_FALSE(main->minimized);
    EXPECT_TRUE(main->focused);
}

TEST_F(Notify, ClickWithoutMainWindowStillTellsThePages) {
    // The window goes before the click, so there is nothing to raise; the event must be sent all
    // the same.
    app.remove_window("main");
    post_notification(app, notice_with_action(new_notification("T", "B"), "sign-in"));
    await_shown(1);
    notifier->activate(0, "sign-in");
    EXPECT_TRUE(app.window_calls().empty());
    EXPECT_EQ(app.events_named("notification-action").size(), 1U);
}

TEST_F(Notify, FailingWindowStepsDoNotStopTheOthersOrTheEvent) {
    // Each window step now fails, yet the fake still records the attempt. One failing step must
    // not keep the later ones, or the event, from running.
    app.set_window_failure("main", "gone away");
    post_notification(app, new_notification("T", "B"));
    await_shown(1);
    notifier->activate(0, std::nullopt);
    const std::vector<test::WindowCall> expected{
        {"show", "main"}, {"unminimize", "main"}, {"focus", "main"}};
    EXPECT_EQ(app.window_calls(), expected);
    EXPECT_EQ(app.events_named("notification-action").size(), 1U);
}

// The page commands, answered at once.
class NotifyCommands : public Notify {
  protected:
    // Runs one command as if the main window had called it, with a table made for this call alone.
    CommandReply call(std::string name, Json args) {
        CommandTable table;
        add_notify_commands(table);
        // The callback writes to this local by reference, which holds only because the answer
        // comes before the function returns. A command that answered later would write to a
        // variable that is gone.
        std::optional<CommandReply> reply;
        EXPECT_TRUE(invoke_handler(table, app,
                                   CommandCall{std::move(name), std::move(args), "main",
                                               [&](CommandReply r) { reply = std::move(r); }}));
        // A command of mode "now" has answered before the dispatcher returns.
        EXPECT_TRUE(reply.has_value());
        // If no reply came, the expectation has already failed, and the default reply lets the
        // test go on without reading an empty optional.
        return reply.value_or(CommandReply{});
    }
};

TEST_F(NotifyCommands, NotifyUserWithBlankActionPostsNoButton) {
    // An action of nothing but blanks counts as none, so there is no button and the click reports
    // the plain "open".
    const auto reply = call("notify_user", {{"title", "T"}, {"body", "B"}, {"action", "  \t"}});
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, "null");
    await_shown(1);
    EXPECT_FALSE(notifier->shown()[0].action_label.has_value());
    notifier->activate(0, std::nullopt);
    EXPECT_EQ(app.events_named("notification-action").at(0).payload["action"], "open");
}

TEST_F(NotifyCommands, NotifyUserKeepsTheActionExactlyAsSent) {
    // Only an entirely blank action is dropped; others are not trimmed. With its leading blank, "
    // settings" matches no known kind, so it gets no button, and the pages receive it with the
    // blank.
    call("notify_user", {{"title", "T"}, {"body", "B"}, {"action", " settings"}});
    await_shown(1);
    EXPECT_FALSE(notifier->shown()[0].action_label.has_value());
    notifier->activate(0, std::nullopt);
    EXPECT_EQ(app.events_named("notification-action").at(0).payload["action"], " settings");
}

TEST_F(NotifyCommands, NotifyUserRepeatedWithinAMinuteAnswersNullButShowsOnce) {
    // Both calls answer ok with null, so the page cannot tell from the reply that its second
    // request was a repeat.
    for (int i = 0; i < 2; ++i) {
        const auto reply =
            call("notify_user", {{"title", "T"}, {"body", "B"}, {"action", nullptr}});
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.json, "null");
    }
    post_notification(app, new_notification("T", "fence"));
    await_shown(2);  // the fence follows the one shown: the repeat never reached the thread
    EXPECT_EQ(notifier->shown()[1].body, "fence");
}

TEST_F(NotifyCommands, NotifyUserWithoutBodyIsRefusedByTheCommandLayer) {
    const auto reply = call("notify_user", {{"title", "T"}});
    // The missing key is reported by name in an error reply.
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.json.find("missing required key body"), std::string::npos) << reply.json;
}

TEST_F(NotifyCommands, NotifyNoticeShowsTheCatalogueWordsEveryTime) {
    ::testing::internal::CaptureStderr();
    // Unlike notify_user, this command shows the same words again at once, without waiting for the
    // minute to pass.
    EXPECT_EQ(call("notify_notice", {{"id", "empty-note"}}).json, "null");
    EXPECT_EQ(call("notify_notice", {{"id", "empty-note"}}).json, "null");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[notice] empty-note → No speech detected — no note was created.\n"
              "[notice] empty-note → No speech detected — no note was created.\n");
    await_shown(2);
    for (const auto& shown : notifier->shown()) {
        EXPECT_EQ(shown.title, "Quillan");
        EXPECT_EQ(shown.body, "No speech detected — no note was created.");
        EXPECT_FALSE(shown.action_label.has_value());
    }
    // A notice is sent without a click callback, so clicking it raises no window and sends no
    // event.
    EXPECT_FALSE(notifier->has_activation(0));
}

TEST_F(NotifyCommands, NotifyNoticeMatchesIdsExactly) {
    for (const std::string id : {"Empty-Note", "empty-note ", ""}) {
        ::testing::internal::CaptureStderr();
        const auto reply = call("notify_notice", {{"id", id}});
        // An unknown id must leave no log line, which shows that the command refused it before
        // posting anything.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(reply.ok);
        // The error is a JSON string, so the expected text goes through dump to get its quotes.
        // For an empty id the message ends in ''.
        EXPECT_EQ(reply.json, Json(fmt::format("unknown notice id '{}'", id)).dump());
    }
}

// Points XDG_DATA_HOME at a temporary folder, so registering writes its desktop entry there and
// not in the user's own data folder. The variable belongs to the whole process, so it is put back
// after each test.
class NotificationIdentity : public ::testing::Test {
  protected:
    void SetUp() override {
        // The value is copied before setenv runs, because the pointer from getenv may no longer be
        // valid after the variable changes.
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            saved_xdg = old;
        ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    }
    // A variable that was unset before is removed again, since an empty one is not the same as
    // none.
    void TearDown() override {
        if (saved_xdg)
            ::setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    // Gives the app a state with this data folder, which is where the icon goes; the desktop entry
    // follows XDG_DATA_HOME instead. It has to be called before registering.
    void use_data_dir(const std::filesystem::path& dir) {
        app.states().emplace<AppState>(dir, std::vector<Note>{}, Settings{}, std::nullopt,
                                       std::nullopt, std::nullopt);
    }
    std::string entry() {
        return test::read_bytes(root / "xdg" / "applications" / "com.vornik.quillan.desktop");
    }

    test::TempDir root;
    std::optional<std::string> saved_xdg;
    FakeAppHandle app;
};

TEST_F(NotificationIdentity, WritesTheIconAndADesktopEntryNamingIt) {
    use_data_dir(root / "data");
    // An empty name stands for the default one, which the entry then shows as "Quillan-Deruz".
    register_notification_identity(app, "");

    const auto icon = root / "data" / "notification-icon.png";
    const auto png = notification_icon_png();
    EXPECT_EQ(test::read_bytes(icon), std::string(png.begin(), png.end()));
    // A PNG file starts with one non-text byte followed by these three letters, so the check
    // begins at offset 1.
    EXPECT_EQ(test::read_bytes(icon).substr(1, 3), "PNG");
    const std::string text = entry();
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    EXPECT_NE(text.find("\nName=Quillan-Deruz\n"), std::string::npos) << text;
    // The entry names the icon by its path in the data folder, so the two files depend on each
    // other.
    EXPECT_NE(text.find(fmt::format("\nIcon={}\n", icon.string())), std::string::npos) << text;
}

TEST_F(NotificationIdentity, ExistingIconIsNeverRewritten) {
    use_data_dir(root / "data");
    std::filesystem::create_directories(root / "data");
    // The content need not be an image: that the file exists is enough for it to be kept as it is.
    test::write_bytes(root / "data" / "notification-icon.png", "mine");
    register_notification_identity(app, "Quillan Test");
    EXPECT_EQ(test::read_bytes(root / "data" / "notification-icon.png"), "mine");
    EXPECT_NE(entry().find("\nName=Quillan Test\n"), std::string::npos);
}

TEST_F(NotificationIdentity, UnwritableDataFolderLeavesTheIconOutQuietly) {
    // A regular file stands where a folder would be needed, so creating anything below it fails
    // whatever the permissions are.
    test::write_bytes(root / "file", "x");
    use_data_dir(root / "file" / "data");  // under a file: nothing can be created
    ::testing::internal::CaptureStderr();
    register_notification_identity(app, "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The entry is still written, but without an Icon key, so it does not point to a file that is
    // not there.
    EXPECT_EQ(entry().find("Icon="), std::string::npos);
    EXPECT_NE(entry().find("\nName=Quillan-Deruz\n"), std::string::npos);
}

TEST_F(NotificationIdentity, EntryThatCannotBeWrittenIsLoggedOnce) {
    use_data_dir(root / "data");
    // Here the file blocks the folder of the desktop entry, not that of the icon. This failure is
    // logged, unlike a missing icon, and in a single line.
    test::write_bytes(root / "xdg", "not a folder");
    ::testing::internal::CaptureStderr();
    register_notification_identity(app, "");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged.starts_with("[call-notify] could not register the notification identity: "))
        << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
}

TEST_F(NotificationIdentity, LineBreaksInTheNameCannotAddKeys) {
    register_notification_identity(app, "Evil\nExec=rm -rf /");
    // The search includes the line break, because only at the start of a line would the text count
    // as a key of its own; inside the name it is harmless.
    EXPECT_EQ(entry().find("\nExec=rm"), std::string::npos) << entry();
}

TEST(NotificationMarkup, CharactersTheServerReadsAsMarkupAreEscaped) {
    // Text that already looks escaped is escaped again: "&amp;" becomes "&amp;amp;", so the user
    // sees exactly what was sent. Ampersands must not be replaced after the other characters, or
    // the "&lt;" made from "<" would turn into "&amp;lt;".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain — text", "plain — text"},
        {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {"&amp;", "&amp;amp;"},
        {R"(say "hi" it's)", "say &quot;hi&quot; it&apos;s"},
        {"<a href='x'>", "&lt;a href=&apos;x&apos;&gt;"},
    };
    for (const auto& [text, escaped] : cases)
        EXPECT_EQ(escape_markup(text), escaped) << text;
}

}  // namespace
}  // namespace quillan

namespace quillan {
namespace {

// The ids of tagged notifications a run keeps for the next one: one file per tag, kept ids in
// the order shown, the file gone with its last id, and nothing for a tag that could leave the
// folder.
TEST(KeptNotificationIds, AreKeptPerTagUntilForgotten) {
    test::TempDir dir;
    const std::filesystem::path kept = dir.path() / "notifications";
    // The folder does not exist yet; reading from it gives an empty list, not an error.
    EXPECT_TRUE(kept_notification_ids(kept, "quillan.call").empty());

    keep_notification_id(kept, "quillan.call", 7);
    keep_notification_id(kept, "quillan.call", 9);
    // Keeping 7 a second time neither adds it again nor moves it behind 9, so the list stays 7, 9.
    keep_notification_id(kept, "quillan.call", 7);
    // Another tag has a list of its own, which must not show up under the first.
    keep_notification_id(kept, "other", 3);
    EXPECT_EQ(kept_notification_ids(kept, "quillan.call"), (std::vector<std::uint32_t>{7, 9}));
    EXPECT_EQ(kept_notification_ids(kept, "other"), (std::vector<std::uint32_t>{3}));

    forget_notification_id(kept, "quillan.call", 7);
    EXPECT_EQ(kept_notification_ids(kept, "quillan.call"), (std::vector<std::uint32_t>{9}));
    forget_notification_id(kept, "quillan.call", 9);
    EXPECT_FALSE(std::filesystem::exists(kept / "quillan.call.ids"));

    // An empty tag and tags with a slash or a blank are not stored at all, so reading them back
    // gives nothing.
    for (const std::string_view tag : {"", "../escape", "a/b", "with space"}) {
        SCOPED_TRACE(std::string(tag));
        keep_notification_id(kept, tag, 5);
        EXPECT_TRUE(kept_notification_ids(kept, tag).empty());
    }
    // Joined to the folder, "../escape" would have put its file one level up, exactly here.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.ids"));
}

TEST(KeptNotificationIds, ALineThatIsNotAnIdIsPassedOver) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.path());
    {
        std::ofstream out(dir.path() / "quillan.call.ids");
        // A line counts only if the whole of it is a number other than 0. "13 14" is passed over
        // entirely, not read as 13, and the bad lines do not stop the reading, so 15 is still
        // found.
        out << "12\nnot an id\n0\n13 14\n15\n";
    }
    EXPECT_EQ(kept_notification_ids(dir.path(), "quillan.call"),
              (std::vector<std::uint32_t>{12, 15}));
}

}  // namespace
}  // namespace quillan
