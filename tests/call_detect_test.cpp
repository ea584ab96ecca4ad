// Call detection over a fake microphone-holder listing: the tables that recognise call
// applications and name holders, the detector's polls (four in a row, an ignored application, a
// call that ends, detection switched off, the program's own streams), the offer's notification
// and its buttons, and the commands of the Settings panel.
#include "commands/calls/call_detect.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/calls/call_notify.hpp"
#include "commands/dispatch.hpp"
#include "linux/pulse_mic_users.hpp"
#include "records/settings.hpp"
#include "records/state.hpp"
#include "support/call_command.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_call_platform.hpp"
#include "support/fake_notifier.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using test::FakeAppHandle;
using test::FakeMicUsers;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Upper bound for waits on work done by other threads. A wait returns once its events or scans
// have come, so only a failing test takes this long.
constexpr std::chrono::seconds PATIENCE{10};

// The notification server, recording what was taken off the screen too.
class WithdrawingNotifier : public test::FakeNotifier {
  public:
    // Keeps the tag and does nothing else, so shown() of the base still lists an offer that was
    // taken off. The lock is needed because a button's work runs on a worker while the test thread
    // reads.
    void withdraw(std::string_view tag) override {
        std::lock_guard lock(mutex_);
        withdrawn_.emplace_back(tag);
    }
    // Returns a copy made under the lock, so a matcher can walk the list while another thread adds
    // to it.
    [[nodiscard]] std::vector<std::string> withdrawn() const {
        std::lock_guard lock(mutex_);
        return withdrawn_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> withdrawn_;
};

// ---- The tables ----

struct MatchCase {
    std::string key;
    std::vector<std::string> ignored;
    std::optional<std::string> app_name;  // none: not a call
};

// The keys are written as holder_key_name would give them, already lower-cased. Both the table and
// the ignored list match from the first character on: "zoom.exe.old" is still Zoom, while the
// entry "teams.exe" does not silence "ms-teams.exe".
TEST(CallAppMatching, RecognisesTheCallApplicationsOfBothSystemsByPrefix) {
    const std::vector<MatchCase> cases = {
        {"msteams_8wekyb3d8bbwe", {}, "Microsoft Teams"},
        {"zoom.exe", {}, "Zoom"},
        {"cpthost.exe", {}, "Zoom"},
        {"zoom.exe.old", {}, "Zoom"},
        {"slack.exe", {}, "Slack"},
        {"discord.exe", {}, "Discord"},
        {"webexmta.exe", {}, "Webex"},
        // Linux: process names and Flatpak application ids, lower-cased.
        {"zoom", {}, "Zoom"},
        {"zoomwebviewhost", {}, "Zoom"},
        {"slack", {}, "Slack"},
        {"discord", {}, "Discord"},
        {"teams-for-linux", {}, "Microsoft Teams"},
        {"ciscocollabhost", {}, "Webex"},
        {"com.slack.slack", {}, "Slack"},
        {"us.zoom.zoom", {}, "Zoom"},
        {"com.discordapp.discord", {}, "Discord"},
        {"com.github.ismaelmartinez.teams_for_linux", {}, "Microsoft Teams"},
        // Not calls.
        {"teamspeak", {}, std::nullopt},
        {"firefox", {}, std::nullopt},
        {"chrome.exe", {}, std::nullopt},
        {"", {}, std::nullopt},
        // The program itself.
        {"msedgewebview2.exe", {}, std::nullopt},
        {"quillan-deruz", {}, std::nullopt},
        // Ignored prefixes.
        {"teams.exe", {"teams.exe"}, std::nullopt},
        {"ms-teams.exe", {"teams.exe"}, "Microsoft Teams"},
        {"zoom", {""}, std::nullopt},  // an empty entry silences every application
    };
    for (const MatchCase& row : cases) {
        SCOPED_TRACE(row.key);
        const auto app = match_call_app(row.key, row.ignored);
        // Both sides must agree on having a value before *row.app_name is read below. A plain
        // EXPECT would go on and dereference an empty optional.
        ASSERT_EQ(app.has_value(), row.app_name.has_value());
        if (app) {
            EXPECT_EQ(app->app_name, *row.app_name);
            EXPECT_EQ(app->bundle_id, row.key) << "the whole key, not the row's prefix";
        }
    }
}

// An empty optional stands for the program itself, which lists of holders leave out. Other keys
// lose their path-like parts: "org.mozilla.firefox" keeps its last piece, "app.exe.exe" loses both
// endings, and "..." has no piece to keep and stays whole. Capitalising also works on "é", unlike
// the lowering in holder_key_name.
TEST(CallAppMatching, FriendlyNamesComeFromTheTablesOrTheKey) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"zoom.exe", "Zoom"},
        {"us.zoom.xos", "Zoom"},
        {"chrome.exe", "Chrome"},
        {"obs64.exe", "Obs64"},
        {"firefox", "Firefox"},
        {"org.mozilla.firefox", "Firefox"},
        {"app.exe.exe", "App"},
        {"élan.exe", "Élan"},
        {"...", "..."},
        {"", "Another app"},
        {"quillan-deruz", std::nullopt},
        {"msedgewebview2.exe", std::nullopt},
    };
    for (const auto& [key, name] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(friendly_app_name(key), name);
    }
}

// Both '#' and '/' separate pieces: "C:#Program Files#Zoom#bin#Zoom.exe" gives "Zoom.exe", then
// "zoom.exe", which the call table recognises. A name that ends in a separator gives an empty key,
// which is no call.
TEST(CallAppMatching, HolderKeysAreTheLastPathPieceTrimmedAndLowerCased) {
    EXPECT_EQ(holder_key_name("MSTeams_8wekyb3d8bbwe"), "msteams_8wekyb3d8bbwe");
    EXPECT_EQ(holder_key_name("C:#Program Files#Zoom#bin#Zoom.exe"), "zoom.exe");
    EXPECT_EQ(holder_key_name("/usr/lib/slack/Slack "), "slack");
    EXPECT_EQ(holder_key_name("folder/"), "");
    EXPECT_EQ(holder_key_name("Élan"), "Élan") << "only ASCII letters are lowered";
}

// ---- The streams of the sound server ----

TEST(MicrophoneStreams, OnlyApplicationStreamsFromAMicrophoneAreHolders) {
    // Six streams, of which two may survive: the plain one at 0 and the sandboxed one at 5. Each
    // of the others has one reason to be dropped.
    std::vector<RecordingStream> streams(6);
    streams[0].process_binary = "zoom";
    streams[0].pid = 40;
    streams[1].internal = true;  // a remapped source's own stream
    streams[1].process_binary = "pulseaudio";
    streams[2].from_monitor = true;  // records what the computer plays
    streams[2].process_binary = "obs";
    streams[3].corked = true;
    streams[3].process_binary = "slack";
    // Dropped through its pid: the predicate passed to the scan below answers true for 77 only.
    streams[4].process_binary = "WebKitWebProcess";  // the program's own web process
    streams[4].pid = 77;
    // The sandbox id takes precedence over the binary. "electron" would not tell which application
    // holds the microphone, while the id, lower-cased, matches the Slack row.
    streams[5].sandbox_app_id = "com.slack.Slack";
    streams[5].process_binary = "electron";
    const HolderScan scan = scan_from_streams(streams, [](std::int64_t pid) { return pid == 77; });
    EXPECT_THAT(scan.holders, ElementsAre("zoom", "com.slack.slack"));
    // The count covers the dropped streams too, so two holders come out of six scanned.
    EXPECT_EQ(scan.scanned, 6U);
}

TEST(MicrophoneStreams, ThisProcessAndItsChildrenAreOwnProcesses) {
    EXPECT_TRUE(is_this_process_or_its_child(::getpid()));
    EXPECT_FALSE(is_this_process_or_its_child(1));
    // Ownership runs downwards only: the parent that started the test is not part of the program.
    EXPECT_FALSE(is_this_process_or_its_child(::getppid()));
}

// ---- The detector ----

class CallDetection : public ::testing::Test {
  protected:
    // Builds the state the detector works on without starting its loop, so that a poll happens
    // only when a test asks for it. AppState has to be in place before try_app_state can hand out
    // a pointer to it.
    CallDetection() {
        Settings settings;
        settings.call_detect_enabled = true;
        app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, settings, std::nullopt,
                                       std::nullopt, std::nullopt);
        state = try_app_state(app.states());
        // The detector gets the same holder listing and notifier objects that the fixture keeps,
        // so whatever a test sets there is seen by the next poll.
        register_call_states(app, CallPlatform{holders, notifier, nullptr});
        app.add_window("main", false);
        app.add_window("overlay");
        add_call_detect_commands(table);
        add_call_notify_commands(table);
    }

    // Runs the polls one after another on the test's own thread, with no waiting between them.
    // This makes the thresholds exact: polls(3) is one short of an offer.
    void polls(int count) {
        for (int i = 0; i < count; ++i)
            run_call_detect_poll(app);
    }
    // Counts over the whole test, since events are not cleared: a value of 2 means that a second
    // offer was made, not that two are open.
    [[nodiscard]] std::size_t announced() const {
        return app.events_named(CALL_DETECTED_EVENT).size();
    }
    [[nodiscard]] std::size_t ended() const { return app.events_named(CALL_ENDED_EVENT).size(); }
    // Changes the live settings in memory under their lock and does not save them; the next poll
    // already works with the new values.
    void set_settings(const std::function<void(Settings&)>& change) {
        auto settings = state->settings.lock_unchecked();
        change(*settings);
    }
    // The list is copied while the guard still holds the lock, so the result stays valid after it
    // is released.
    [[nodiscard]] std::vector<std::string> ignored_apps() {
        auto settings = state->settings.lock_unchecked();
        return settings->call_detect_ignored_apps;
    }
    // Goes through the command table by name, so argument parsing and the JSON text of the reply
    // are tested along with the command.
    [[nodiscard]] CommandReply call(std::string name, Json args = Json::object()) {
        return test::call_command(table, app, std::move(name), std::move(args));
    }

    // Declared first and so destroyed last: the folder outlives the application whose state was
    // given its path.
    TempDir dir;
    FakeAppHandle app;
    // Not owned: it points into app.states() and is valid as long as app is.
    AppState* state = nullptr;
    std::shared_ptr<FakeMicUsers> holders = std::make_shared<FakeMicUsers>();
    std::shared_ptr<WithdrawingNotifier> notifier = std::make_shared<WithdrawingNotifier>();
    CommandTable table;
};

TEST_F(CallDetection, AnnouncesACallInTheFourthPollInARowAndOnlyOnce) {
    // The browser comes first in the list and also holds the microphone, but it matches no row.
    // The search must go on to the second holder.
    holders->set_holders({"chrome.exe", "zoom.exe"});
    polls(3);
    EXPECT_EQ(announced(), 0U);
    EXPECT_THAT(notifier->shown(), IsEmpty());
    polls(1);
    const auto detected = app.events_named(CALL_DETECTED_EVENT);
    ASSERT_EQ(detected.size(), 1U);
    EXPECT_EQ(detected[0].payload.dump(), R"({"bundleId":"zoom.exe","appName":"Zoom"})");
    ASSERT_EQ(notifier->shown().size(), 1U);
    const OsNotification shown = notifier->shown()[0];
    EXPECT_EQ(shown.title, "Zoom call detected");
    EXPECT_EQ(shown.body, "Record it and get a transcript with the notes when it ends.");
    ASSERT_EQ(shown.buttons.size(), 3U);
    EXPECT_EQ(shown.buttons[0].id, "quillan.call.start");
    EXPECT_EQ(shown.buttons[0].label, "Start recording");
    EXPECT_EQ(shown.buttons[1].id, "quillan.call.later");
    EXPECT_EQ(shown.buttons[1].label, "Not now");
    EXPECT_EQ(shown.buttons[2].id, "quillan.call.never");
    EXPECT_EQ(shown.buttons[2].label, "Never for this app");
    EXPECT_TRUE(shown.persistent);

    polls(5);
    EXPECT_EQ(announced(), 1U) << "the call goes on: no second offer";
}

// The gap sets the count back to zero. The polls count 1, 2, 3, then 0, then 1, 2, 3 again, and
// only the last one reaches 4. A total over all polls would have made the offer right after the
// gap.
TEST_F(CallDetection, ThreePollsAndARelease_OrOneGap_AreNoCall) {
    holders->set_holders({"zoom"});
    polls(3);
    holders->set_holders({});
    polls(1);
    holders->set_holders({"zoom"});
    polls(3);
    EXPECT_EQ(announced(), 0U);
    polls(1);
    EXPECT_EQ(announced(), 1U);
}

TEST_F(CallDetection, AnIgnoredApplicationIsNeverOffered) {
    set_settings([](Settings& settings) { settings.call_detect_ignored_apps = {"zoom"}; });
    holders->set_holders({"zoom"});
    polls(6);
    EXPECT_EQ(announced(), 0U);
    // Zoom stays in front of Slack in the list, so an ignored holder must be passed over rather
    // than end the search. Slack needs its own four polls; the six spent on Zoom do not count for
    // it.
    holders->set_holders({"zoom", "slack"});
    polls(4);
    ASSERT_EQ(announced(), 1U);
    EXPECT_EQ(app.events_named(CALL_DETECTED_EVENT)[0].payload["appName"], "Slack");
}

TEST_F(CallDetection, ACallEndsAfterTwoPollsWithoutItAndItsOfferIsWithdrawn) {
    holders->set_holders({"discord"});
    polls(4);
    ASSERT_EQ(announced(), 1U);
    holders->set_holders({});
    polls(1);
    EXPECT_EQ(ended(), 0U) << "one gap does not end a call";
    // The call is back after a single gap and goes on. It then takes two polls in a row without it
    // to end the call, with one end event in all.
    holders->set_holders({"discord"});
    polls(1);
    holders->set_holders({});
    polls(2);
    EXPECT_EQ(ended(), 1U);
    EXPECT_THAT(notifier->withdrawn(), ElementsAre(std::string(CALL_NOTIFICATION_TAG)));
    // The end event names no application; its payload is null.
    EXPECT_TRUE(app.events_named(CALL_ENDED_EVENT)[0].payload.is_null());

    holders->set_holders({"discord"});
    polls(4);
    EXPECT_EQ(announced(), 2U) << "a new call is offered anew";
}

TEST_F(CallDetection, SwitchingDetectionOffEndsTheCallAndStopsScanning) {
    holders->set_holders({"slack"});
    polls(4);
    ASSERT_EQ(announced(), 1U);
    set_settings([](Settings& settings) { settings.call_detect_enabled = false; });
    // Read after detection was switched off, so neither the two polls that end the call nor the
    // six after them may scan. A poll with detection off counts as one without the call.
    const int scans_before = holders->scans();
    polls(2);
    EXPECT_EQ(ended(), 1U);
    polls(6);
    EXPECT_EQ(announced(), 1U);
    EXPECT_EQ(holders->scans(), scans_before) << "no scan while detection is off";
}

TEST_F(CallDetection, TheProgramsOwnRecordingIsNoCall) {
    holders->set_holders({"quillan-deruz", "msedgewebview2.exe"});
    polls(6);
    EXPECT_EQ(announced(), 0U);
    // The recording lock held: the program's own capture, whatever else holds the microphone.
    holders->set_holders({"zoom"});
    state->capture_active = true;
    polls(6);
    EXPECT_EQ(announced(), 0U);
    state->capture_active = false;
    // The six polls made during the recording counted for nothing: the full four are needed once
    // it is over.
    polls(4);
    EXPECT_EQ(announced(), 1U);
}

TEST_F(CallDetection, ARecordingOfTheProgramDuringACallEndsItAndTheCallIsOfferedAgainAfter) {
    holders->set_holders({"zoom"});
    polls(4);
    ASSERT_EQ(announced(), 1U);
    // The call recording itself takes the recording lock.
    state->capture_active = true;
    // Zoom still holds the microphone, but a poll during the program's own recording counts as one
    // without the call. The first is a gap, the second ends it.
    polls(1);
    EXPECT_EQ(ended(), 0U);
    polls(1);
    EXPECT_EQ(ended(), 1U);
    polls(6);
    EXPECT_EQ(announced(), 1U) << "not offered while the program records";
    state->capture_active = false;
    polls(3);
    EXPECT_EQ(announced(), 1U);
    polls(1);
    EXPECT_EQ(announced(), 2U) << "the call still running is offered again";
}

TEST_F(CallDetection, AtStartUpAnOfferLeftOnScreenIsWithdrawnAndForgotten) {
    // Stands for an offer that an earlier run of the program left on the screen.
    set_call_toast_shown(app, std::string(CALL_NOTIFICATION_TAG));
    clear_call_toasts_at_startup(app);
    EXPECT_THAT(notifier->withdrawn(), ElementsAre(std::string(CALL_NOTIFICATION_TAG)));
    EXPECT_EQ(take_call_toast_shown(app), std::nullopt);
    // Nothing is remembered, so the end of a later call has nothing to take off the screen.
    holders->set_holders({"zoom"});
    polls(4);
    // Taking the tag also forgets it, so this check itself empties the memory. That is why the end
    // of the call below withdraws nothing, and the one withdrawal counted is still that of the
    // start-up.
    ASSERT_TRUE(take_call_toast_shown(app)) << "the new offer is remembered";
    holders->set_holders({});
    polls(2);
    EXPECT_EQ(ended(), 1U);
    EXPECT_EQ(notifier->withdrawn().size(), 1U) << "the offer was already forgotten";
}

TEST_F(CallDetection, AnOfferThatCannotBeShownIsToldInTheWindows) {
    // Makes the notifier refuse what it is asked to show. The detection event goes out all the
    // same, and the server's reason ends up in the message of the toast.
    notifier->set_failure("the server said no");
    holders->set_holders({"zoom"});
    polls(4);
    EXPECT_EQ(announced(), 1U);
    const auto toasts = app.events_named("overlay-toast");
    ASSERT_EQ(toasts.size(), 1U);
    EXPECT_EQ(toasts[0].payload.dump(),
              R"({"message":"A call started, but Quillan could not show a notification: the )"
              R"(server said no","type":"error","duration":8000})");
    polls(3);
    EXPECT_EQ(announced(), 1U) << "still announced: not offered again";
}

TEST_F(CallDetection, StartRecordingAsksTheOverlayUnlessARecordingRuns) {
    holders->set_holders({"zoom"});
    polls(4);
    // Calls the button handler directly with the button's id, without going through the notifier,
    // so the result is there when the call returns.
    on_call_toast_activated(app, CallApp{"zoom", "Zoom"}, std::string(CALL_ACTION_START));
    EXPECT_EQ(app.events_named(CALL_RECORD_REQUEST_EVENT).size(), 1U);

    state->capture_active = true;
    on_call_toast_activated(app, CallApp{"zoom", "Zoom"}, std::string(CALL_ACTION_START));
    // Still the one request from before: a click while a recording runs adds none.
    EXPECT_EQ(app.events_named(CALL_RECORD_REQUEST_EVENT).size(), 1U);
}

TEST_F(CallDetection, TheButtonsArriveThroughTheNotifiersClick) {
    holders->set_holders({"zoom"});
    polls(4);
    ASSERT_TRUE(notifier->has_activation(0));
    // Counted before the click: the click's work runs on a worker, which may have emitted
    // "call-ended" before this thread looks again.
    const std::size_t before = app.events().size();
    notifier->activate(0, std::string(CALL_ACTION_LATER));
    ASSERT_TRUE(app.wait_for_events(before + 1, PATIENCE));
    // The wait above returns at the first new event, which may come in the middle of the click's
    // work. The checks below need that work to be finished.
    app.runtime().wait_idle();
    EXPECT_EQ(ended(), 1U);
    polls(4);
    EXPECT_EQ(announced(), 1U) << "the dismissed application is not offered while it holds on";
}

TEST_F(CallDetection, NotNowSilencesTheApplicationUntilItLetsGo) {
    holders->set_holders({"zoom"});
    polls(4);
    on_call_toast_activated(app, CallApp{"zoom", "Zoom"}, std::string(CALL_ACTION_LATER));
    EXPECT_EQ(ended(), 1U) << "at once";
    // Twice as many polls as an offer takes. The application holds the microphone throughout, so
    // it stays silenced.
    polls(8);
    EXPECT_EQ(announced(), 1U);
    holders->set_holders({});
    // Two polls without the application end its silence, the same number that ends a call. After
    // that it needs four polls like a new one.
    polls(2);
    holders->set_holders({"zoom"});
    polls(4);
    EXPECT_EQ(announced(), 2U);
    // "Not now" lives in the detector alone and leaves the stored list untouched, unlike "Never
    // for this app".
    EXPECT_THAT(ignored_apps(), IsEmpty());
}

TEST_F(CallDetection, NeverStoresTheTablePrefixOnceAndSavesTheSettings) {
    // The same choice made twice must leave one entry. The third application is in no table row,
    // so its own key is stored in place of a prefix.
    on_call_toast_activated(app, CallApp{"cpthost.exe", "Zoom"}, std::string(CALL_ACTION_NEVER));
    on_call_toast_activated(app, CallApp{"cpthost.exe", "Zoom"}, std::string(CALL_ACTION_NEVER));
    ASSERT_TRUE(dismiss_call(app, "my-own-caller", true));
    EXPECT_THAT(ignored_apps(), ElementsAre("cpthost.exe", "my-own-caller"));
    // Read back from the disk: the choice has to be in the settings file as well as in memory.
    const auto saved = parse_settings_file(test::read_bytes(dir / "settings.json"));
    ASSERT_TRUE(saved);
    EXPECT_THAT(saved->call_detect_ignored_apps, ElementsAre("cpthost.exe", "my-own-caller"));
}

// Ignored entries match as prefixes, and an empty prefix matches every key. Storing one would
// silence detection altogether, so the command refuses it before it touches the list or the
// running call.
TEST_F(CallDetection, AnEmptyApplicationIdIsNeverIgnoredForGood) {
    holders->set_holders({"zoom"});
    polls(4);
    const CommandReply reply = call("dismiss_call_offer", {{"bundleId", ""}, {"forever", true}});
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(reply.json, ::testing::HasSubstr("empty application id"));
    EXPECT_THAT(ignored_apps(), IsEmpty());
    EXPECT_EQ(ended(), 0U) << "refused before anything changed";
    polls(4);
    EXPECT_EQ(announced(), 1U);

    holders->set_holders({"slack"});
    polls(4);
    EXPECT_EQ(announced(), 2U) << "other applications are still offered";
    // Without "forever" nothing is stored, so an empty id does no harm and is accepted.
    EXPECT_TRUE(call("dismiss_call_offer", {{"bundleId", ""}, {"forever", false}}).ok);
}

TEST_F(CallDetection, AClickOnTheNotificationItselfRaisesTheMainWindow) {
    // No action id means a click on the notification's body. It raises the window and leaves the
    // call neither dismissed nor ended.
    on_call_toast_activated(app, CallApp{"zoom", "Zoom"}, std::nullopt);
    EXPECT_TRUE(app.window("main")->visible);
    EXPECT_EQ(ended(), 0U);
}

TEST_F(CallDetection, TheTestNotificationOffersSlackAndReportsARefusal) {
    EXPECT_TRUE(call("test_call_notification").ok);
    ASSERT_EQ(notifier->shown().size(), 1U);
    EXPECT_EQ(notifier->shown()[0].title, "Slack call detected");
    notifier->set_failure("no server");
    const CommandReply refused = call("test_call_notification");
    EXPECT_FALSE(refused.ok);
    // The notifier's reason comes back as the error itself, a JSON string with its quotes, so the
    // caller can show it.
    EXPECT_EQ(refused.json, R"("no server")");
}

TEST_F(CallDetection, CheckNowReportsWhatTheDetectorSees) {
    // The check must work with detection off. The ignored list affects only "call", which passes
    // over Slack and names Zoom; "capturing" still lists Slack.
    set_settings([](Settings& settings) {
        settings.call_detect_enabled = false;
        settings.call_detect_ignored_apps = {"slack"};
    });
    // Five holders but 7 scanned: the number is handed through as the listing gave it. The
    // program's own entry disappears from "capturing", while the repeated Zoom stays, since
    // repeats are not merged here.
    holders->set(
        HolderScan{.holders = {"quillan-deruz", "slack", "firefox", "zoom", "zoom"}, .scanned = 7});
    const CommandReply reply = call("detect_call_now");
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json,
              R"({"supported":true,"readable":true,"call":{"bundleId":"zoom","appName":"Zoom"},)"
              R"("capturing":["slack","firefox","zoom","zoom"],"scanned":7})");

    // No scan at all means the listing could not be read. This is reported as "readable":false and
    // not as an error, which keeps it apart from a microphone that nobody holds.
    holders->set(std::nullopt);
    EXPECT_EQ(call("detect_call_now").json,
              R"({"supported":true,"readable":false,"call":null,"capturing":[],"scanned":0})");
}

TEST_F(CallDetection, MicrophoneHoldersAreSortedNamesWithoutRepeatsOrTheProgram) {
    // Repeats are judged by friendly name, not by key: "zoom" and "cpthost.exe" both become "Zoom"
    // and are listed once.
    holders->set_holders({"zoom", "quillan-deruz", "firefox", "cpthost.exe", "audacity"});
    EXPECT_EQ(call("microphone_holders").json, R"(["Audacity","Firefox","Zoom"])");
    holders->set(std::nullopt);
    EXPECT_EQ(call("microphone_holders").json, "[]");
}

TEST(CallDetectionLoop, PollsOnTheRuntimeUntilItStops) {
    TempDir dir;
    // Created outside the inner block, so the listing is still there while the application and its
    // loop are torn down.
    auto holders = std::make_shared<FakeMicUsers>();
    {
        FakeAppHandle app;
        Settings settings;
        settings.call_detect_enabled = true;
        app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, settings, std::nullopt,
                                       std::nullopt, std::nullopt);
        // Without a notifier the detector still emits its event, which is what this test waits
        // for.
        register_call_states(app, CallPlatform{holders, nullptr, nullptr});
        holders->set_holders({"zoom"});
        // One millisecond between polls brings the fourth poll quickly. The holder is set before
        // the start, so that the first scan already sees it.
        start_call_detection(app, std::chrono::milliseconds(1));
        ASSERT_TRUE(app.wait_for_events(1, PATIENCE));
        EXPECT_EQ(app.events_named(CALL_DETECTED_EVENT).size(), 1U);
        // Nothing stops the loop by hand. It may still be polling when app goes out of scope at
        // the end of this block, and the test finishes only if that teardown returns.
        EXPECT_TRUE(holders->wait_for_scans(4, PATIENCE));
    }
}

}  // namespace
}  // namespace quillan
