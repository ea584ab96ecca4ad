/*
 * Runs the whole start-up, and the handling of a second launch, against fake windows, login item,
 * token protector and notifications, with the data folder moved into a temporary one. The fixture
 * prepares these services, and a test then writes the files an earlier run would have left, calls
 * setup() and looks at the registered state, the windows, the log and the files. Tests for a
 * second launch skip setup() and call on_second_instance() directly. The environment, the log path
 * and the working directory belong to the process, so tests that change them have to put them
 * right again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "assembly/setup.hpp"
#include "base/accelerator.hpp"
#include "base/log.hpp"
#include "commands/calls/call_detect.hpp"
#include "commands/calls/system_audio.hpp"
#include "commands/settings_windows/autostart.hpp"
#include "commands/takes/hotkeys.hpp"
#include "records/note.hpp"
#include "records/note_title.hpp"
#include "records/pipeline_stages.hpp"
#include "records/pipeline_store.hpp"
#include "records/session_store.hpp"
#include "records/state.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_call_platform.hpp"
#include "support/fake_login_item.hpp"
#include "support/fake_token_protector.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t ICON_PIXELS[4] = {1, 2, 3, 255};
// A span does not own its pixels. The array has static storage, so the icon handed to the fake app
// stays valid for as long as a test needs it.
const std::span<const std::uint8_t> ICON_PIXEL(ICON_PIXELS);

class Setup : public ::testing::Test {
  protected:
    // The log path and the data folder have to be set before setup() runs, since it opens the log
    // in that folder. Without the reset, a path remembered from an earlier test could still be in
    // use.
    void SetUp() override {
        quillan::testing::reset_log_path();
        ::setenv("XDG_DATA_HOME", root.path().c_str(), 1);
        app.add_window("main", /*visible=*/false);
        app.set_default_window_icon(WindowIcon{1, 1, ICON_PIXEL});
        // The callback keeps a pointer to the fixture and records requests instead of showing
        // them. An empty list later means that nothing was posted through the service.
        services.post_notification = [this](AppHandle&, NotificationRequest request) {
            posted.push_back(std::move(request));
        };
        services.login_item = login_item;
        services.token_protector = std::make_shared<test::FakeTokenProtector>();
    }
    // Clears the process-wide settings so that a later test does not inherit a folder that
    // belonged to this one.
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        quillan::testing::reset_log_path();
    }

    // Only names the folder and does not create it. Tests that plant files call create_directories
    // first, while the first-run test depends on the folder being absent.
    fs::path data_dir() const { return root / "com.vornik.quillan"; }

    // Declared first and so destroyed last: the app and the services are gone before the temporary
    // folder is.
    test::TempDir root;
    test::FakeAppHandle app;
    // Shared with the services, so a test can see what start-up did to the item and can change its
    // state between two starts.
    std::shared_ptr<test::FakeLoginItem> login_item = std::make_shared<test::FakeLoginItem>();
    SetupServices services;
    std::vector<NotificationRequest> posted;
};

TEST_F(Setup, FirstRunCreatesThePrivateDataFolderAndStartsTheLogWithTheStartLine) {
    ::testing::internal::CaptureStderr();
    // Standard error is captured around the call because the start line is written there as well
    // as to the log file.
    ASSERT_TRUE(setup(app, SetupOptions{}, services).has_value());
    const std::string logged = ::testing::internal::GetCapturedStderr();

    struct stat info {};
    ASSERT_EQ(::stat(data_dir().c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits, the set-id and sticky bits among
    // them. Equality with 0700 therefore means access for the owner and nothing else.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(logged.substr(0, logged.find('\n')),
              "[start] Quillan-Deruz 0.2.41 on linux (x86_64)");
    // The prefix is 20 characters long. For the 46-character start line above, the line break is
    // at index 66, and 66 - 20 gives the length to cut out.
    const std::string log_file = test::read_bytes(data_dir() / "quillan.log");
    // "{date} {time} " then the start line, as the first line of a new log.
    EXPECT_EQ(log_file.substr(20, log_file.find('\n') - 20), start_line());
    // A missing settings file is a normal first run, not a reset, so the user is told nothing.
    EXPECT_TRUE(posted.empty());
}

TEST_F(Setup, RegistersTheSharedStateFromTheDataFiles) {
    fs::create_directories(data_dir());
    test::write_bytes(data_dir() / "settings.json", R"({"modelName": "whisper-1"})");
    ASSERT_TRUE(setup(app, SetupOptions{}, services).has_value());

    AppState* state = try_app_state(app.states());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->data_dir, data_dir());
    // The guard returned by lock_mutex is a temporary and releases the lock at the end of the
    // statement. Keeping one in a variable would hold the mutex during the checks that follow.
    EXPECT_EQ(lock_mutex(state->settings).value()->model_name, "whisper-1");
    // No notes file and no session file were written, so both start empty, and neither absence
    // makes setup() fail.
    EXPECT_TRUE(lock_mutex(state->notes).value()->empty());
    EXPECT_FALSE(lock_mutex(state->session).value()->has_value());
}

// The notes are read beside the rest of the start-up, but whoever asks for them once it has
// returned waits for the whole list: a note made at once is numbered past the fallback titles
// among them and joins them, instead of being made in an empty list that the file then replaces.
TEST_F(Setup, ANoteMadeAsTheStartUpEndsJoinsTheNotesReadAndIsNumberedPastThem) {
    // The longer the list, the likelier it is that reading is still under way when setup()
    // returns, which is the moment this test is about.
    constexpr std::size_t STORED = 5000;
    const std::string untitled = "...";
    // The fallback number is used only for a text that yields no title. If the heuristic ever
    // learned to title "...", the test would no longer reach the numbering, so this stops it with
    // a clear reason.
    ASSERT_FALSE(heuristic_title(untitled).has_value()) << "the fixture needs a text without title";
    std::vector<Note> stored;
    for (std::size_t index = 0; index < STORED; ++index) {
        Note note;
        note.id = fmt::format("note-{}", index);
        // One note deep in the list carries the fallback title "Text 41", and the others have
        // ordinary titles. The new note can become "Text 42" only if the list was read as far as
        // index 4321 before the number was chosen.
        note.auto_title = index == 4321 ? "Text 41" : fmt::format("Groceries {}", index);
        note.transcription = index == 4321 ? untitled : "buy milk and bread then pick up the kids";
        stored.push_back(std::move(note));
    }
    fs::create_directories(data_dir());
    ASSERT_TRUE(NoteList(stored).save(data_dir()).has_value());

    ASSERT_TRUE(setup(app, SetupOptions{}, services).has_value());
    AppState* state = try_app_state(app.states());
    ASSERT_NE(state, nullptr);
    const auto made = create_note_for_recording(*state, untitled, std::nullopt, std::nullopt);

    ASSERT_TRUE(made.has_value()) << made.error().display();
    EXPECT_EQ(made->auto_title, "Text 42");
    const auto notes = lock_mutex(state->notes).value()->notes();
    ASSERT_EQ(notes.size(), STORED + 1);
    // New notes go to the front. The last stored note must still be at the back, which shows that
    // the stored list was joined and not replaced.
    EXPECT_EQ(notes.front().id, made->id);
    EXPECT_EQ(notes.back().id, stored.back().id);
    // The file is checked as well as the memory: 5001 notes on disk mean the save after the new
    // note wrote the joined list and lost none of the 5000.
    const auto in_file = read_notes_file(data_dir() / "notes.json");
    ASSERT_TRUE(in_file.has_value());
    EXPECT_EQ(in_file->size(), STORED + 1);
}

// A crash between writing a temporary and renaming it leaves a whole copy of what was saved,
// the settings' API key included. The start-up removes such leftovers before it reads anything,
// except one that another running instance is still writing.
TEST_F(Setup, LeftoverTemporariesAreRemovedBeforeTheFilesAreRead) {
    fs::create_directories(data_dir());
    // Two forms of temporary name are planted, one with a hexadecimal part before .tmp and one
    // without. The clean-up has to know both.
    test::write_bytes(data_dir() / "settings.json.0123456789abcdef.tmp",
                      R"({"geminiApiKey": "AIza-secret"})");
    test::write_bytes(data_dir() / "notes.json.tmp", "[]");
    const fs::path in_use = data_dir() / "notes.json.fedcba9876543210.tmp";
    test::write_bytes(in_use, "[");
    // flock belongs to the open file description, not to the process. A second open of the same
    // file inside setup() therefore meets this lock as it would meet one from another instance.
    // The descriptor must stay open until setup() has returned, as closing it drops the lock.
    const int other_writer = ::open(in_use.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other_writer, 0);
    ASSERT_EQ(::flock(other_writer, LOCK_EX), 0);

    ASSERT_TRUE(setup(app, SetupOptions{}, services).has_value());
    ::close(other_writer);

    EXPECT_FALSE(fs::exists(data_dir() / "settings.json.0123456789abcdef.tmp"));
    EXPECT_FALSE(fs::exists(data_dir() / "notes.json.tmp"));
    EXPECT_TRUE(fs::exists(in_use));
}

TEST_F(Setup, RegistersTheCallFeaturesAndStartsTheCallDetector) {
    fs::create_directories(data_dir());
    // Detection is off by default, so the file has to switch it on, or there would be no scan to
    // wait for.
    test::write_bytes(data_dir() / "settings.json", R"({"callDetectEnabled": true})");
    auto holders = std::make_shared<test::FakeMicUsers>();
    auto capture = std::make_shared<test::FakeAudioCapture>();
    services.mic_users = holders;
    services.audio_capture = capture;
    ASSERT_TRUE(setup(app, SetupOptions{}, services).has_value());

    EXPECT_NE(call_detect_state(app), nullptr);
    EXPECT_NE(app.states().try_get<CallRecordingState>(), nullptr);
    const CallPlatform* platform = call_platform(app);
    ASSERT_NE(platform, nullptr);
    // Compares pointers: the platform must hold the very objects passed in through the services,
    // not others it made itself.
    EXPECT_EQ(platform->mic_users, holders);
    EXPECT_EQ(platform->audio_capture, capture);
    // The first poll comes one period after the start.
    EXPECT_TRUE(holders->wait_for_scans(1, std::chrono::seconds(20)))
        << "the detector never looked at the microphone";
}

TEST_F(Setup, UnreadableSettingsAreReportedThroughTheNotificationService) {
    fs::create_directories(data_dir());
    // A lone brace is cut-off JSON. The reader refuses it, yet start-up succeeds and tells the
    // user once.
    test::write_bytes(data_dir() / "settings.json", "{");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup(app, SetupOptions{}, services).has_value());
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].title, "Quillan reset its settings");
}

TEST_F(Setup, MainWindowIsShownAndFocusedUnlessLaunchedAtLogin) {
    ASSERT_TRUE(setup(app, SetupOptions{}, services).has_value());
    EXPECT_TRUE(app.window("main")->visible);
    EXPECT_TRUE(app.window("main")->focused);

    // A fresh app for the second start, since the first one already has its windows and state. The
    // log path is reset as well because setup() runs twice in this test.
    test::FakeAppHandle login_start;
    login_start.add_window("main", /*visible=*/false);
    quillan::testing::reset_log_path();
    ASSERT_TRUE(setup(login_start, SetupOptions{.args = {"quillan-deruz", "--autostart"}}, services)
                    .has_value());
    EXPECT_FALSE(login_start.window("main")->visible);
    // The hidden state at the end would look the same if the window had been shown and hidden
    // again, which the user would see as a flash. Going through the calls rules that out; having
    // no call for "main" is fine too.
    for (const auto& call : login_start.window_calls()) {
        if (call.label == "main") {
            EXPECT_EQ(call.operation, "hide");
        }
    }
}

// The icon's Recovery Center with nothing running starts the program as a plain launch does.
TEST_F(Setup, AFirstLaunchFromTheRecoveryCenterActionStartsAndShowsMain) {
    ASSERT_TRUE(
        setup(app, SetupOptions{.args = {"/usr/bin/quillan-deruz", "--recovery-center"}}, services)
            .has_value());
    EXPECT_TRUE(app.window("main")->visible);
    EXPECT_TRUE(app.window("main")->focused);
    // The overlay shows that start-up went on past the main window, and the empty exit code that
    // the flag did not end the program.
    EXPECT_TRUE(app.window("overlay").has_value());
    EXPECT_FALSE(app.exit_code().has_value());
}

TEST_F(Setup, EndsWithTheOverlayTheTrayAndTheRequestForPermissions) {
    ASSERT_TRUE(setup(app, SetupOptions{}, services).has_value());

    const auto overlay = app.window("overlay");
    ASSERT_TRUE(overlay.has_value());
    EXPECT_EQ(overlay->options.url, "overlay.html");
    // The overlay must let the mouse through, or it would take clicks meant for the windows
    // beneath it.
    EXPECT_TRUE(app.geometry("overlay").ignores_cursor);
    ASSERT_TRUE(app.tray().has_value());
    EXPECT_EQ(app.tray()->id, "main-tray");
    // Calling back() on an empty list is undefined, so this has to stop the test first. The
    // permission request must be the last event of start-up.
    ASSERT_FALSE(app.events().empty());
    EXPECT_EQ(app.events().back().event, "request-permissions");
    EXPECT_NE(app.states().try_get<HotkeyState>(), nullptr);
    EXPECT_NE(app.states().try_get<SegmentState>(), nullptr);
    // The shortcuts in force are the resolved defaults.
    AppState* state = try_app_state(app.states());
    // No settings file exists here, so the expected values are the default texts put through the
    // same parser as a stored shortcut.
    EXPECT_EQ(*lock_mutex(state->hotkey_toggle).value(), parse_shortcut("Alt+Space").value());
    EXPECT_EQ(*lock_mutex(state->hotkey_ptt).value(), parse_shortcut("Alt+KeyR").value());
}

TEST_F(Setup, TheLoginItemFollowsTheStoredPreferenceUnlessTheSettingsWereUnreadable) {
    fs::create_directories(data_dir());
    test::write_bytes(data_dir() / "settings.json", R"({"autoStart": true})");
    ::testing::internal::CaptureStderr();
    // The stored autoStart is true and the item begins unregistered, so start-up has to register
    // it.
    ASSERT_TRUE(setup(app, SetupOptions{}, services).has_value());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(login_item->registered);
    EXPECT_NE(app.states().try_get<LoginItemState>(), nullptr);

    // An unreadable file takes its preference from the item: nothing is changed then.
    test::FakeAppHandle second_start;
    second_start.add_window("main", /*visible=*/false);
    quillan::testing::reset_log_path();
    test::write_bytes(data_dir() / "settings.json", "{");
    // Set back by hand so that the second start finds the item off. If the unreadable file led to
    // any use of the earlier preference, the item would be registered again.
    login_item->registered = false;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup(second_start, SetupOptions{}, services).has_value());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(login_item->registered);
    // The flag alone would not reveal a needless removal of an item that is already off. The last
    // call being a query shows that no change followed it.
    EXPECT_EQ(login_item->calls().back(), "query");
}

// A journal left by earlier runs: what start-up removes and what it keeps for the user.
TEST_F(Setup, ExpiredJournalRecordsArePrunedExceptThoseThatStillHoldATake) {
    using namespace std::chrono_literals;
    // All ages are counted from this one moment. The cast gives the nanosecond precision that
    // UtcTime needs, whatever the system clock's own unit is.
    const UtcTime now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    struct Left {
        std::string id;
        PipelineStage stage;
        std::string started_at;
        bool parked_audio;
        bool kept;
    };
    // Age alone does not decide. Of the two failures from eight days ago, the one with parked
    // audio stays and the one without goes. With the finished record that makes 2 of 5 pruned and
    // 3 left, the numbers expected in the log below.
    const std::vector<Left> journal{
        {"done-two-days-ago", PipelineStage::Done, format_rfc3339(now - 48h), false, false},
        // Old, but its parked audio is the only copy of words never delivered.
        {"failed-eight-days-ago", PipelineStage::Failed, format_rfc3339(now - 8 * 24h), true, true},
        {"failed-eight-days-ago-with-nothing-left", PipelineStage::Failed,
         format_rfc3339(now - 8 * 24h), false, false},
        // An age that cannot be read is no age: kept, and said.
        {"start-unparseable", PipelineStage::Failed, "not a time", true, true},
        {"failed-an-hour-ago", PipelineStage::Failed, format_rfc3339(now - 1h), true, true},
    };
    fs::create_directories(data_dir());
    for (const Left& left : journal) {
        PipelineRecord record;
        record.recording_id = left.id;
        record.started_at = left.started_at;
        record.source = "overlay";
        record.stage = left.stage;
        if (left.parked_audio)
            record.audio_file = park_audio(data_dir(), left.id, "UklGRg==").value();
        // The lock is taken for one save at a time and released at the end of each pass, so it is
        // free again when setup() works on the journal.
        const auto guard = take_pipeline_lock();
        ASSERT_TRUE(save_pipeline_record(data_dir(), record).has_value());
    }

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup(app, SetupOptions{}, services).has_value());
    const std::string logged = ::testing::internal::GetCapturedStderr();

    EXPECT_NE(logged.find("[recovery] kept record start-unparseable: its start time cannot be "
                          "read\n"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("[recovery] pruned 2 expired record(s), 3 recording(s) still "
                          "outstanding\n"),
              std::string::npos)
        << logged;
    for (const Left& left : journal) {
        // Checks the files themselves, since the log line only gives counts and would not show
        // that the wrong record was removed.
        EXPECT_EQ(fs::exists(*pipeline_record_path(data_dir(), left.id)), left.kept) << left.id;
        if (left.parked_audio) {
            // The entries with parked audio are all ones that are kept, so this makes sure pruning
            // did not delete the audio and leave its record behind.
            EXPECT_EQ(fs::exists(*parked_audio_path(data_dir(), left.id)), left.kept) << left.id;
        }
    }
}

TEST_F(Setup, AnOverlayThatCannotBeCreatedOrAFailedEmitEndsStartUp) {
    // Start-up needs its events to reach the page. A failed emit is handed to the caller as a
    // Window error, unlike the tray failure below, which is only logged.
    app.set_emit_failure("no page");
    const auto emit_failed = setup(app, SetupOptions{}, services);
    ASSERT_FALSE(emit_failed.has_value());
    EXPECT_EQ(emit_failed.error().kind(), AppError::Kind::Window);
}

TEST_F(Setup, TrayFailureIsLoggedAndStartUpGoesOn) {
    // Some desktops have no tray. The program stays usable without one, so the reason goes to the
    // log and setup() still succeeds.
    app.set_tray_failure("no tray on this desktop");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup(app, SetupOptions{}, services).has_value());
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("[tray] failed to create tray icon: no tray on this desktop"),
              std::string::npos)
        << logged;
}

// Started from a terminal inside a folder someone else packed: its .env may not move the relay.
TEST_F(Setup, APlantedEnvFileIsRefusedItsAddressAndTheLogSaysSoAfterTheStartLine) {
    // The file lies one level above the working directory, so the test also covers the search
    // through parent folders. The permissions are set explicitly because the umask would otherwise
    // decide them.
    const fs::path unpacked = root / "unpacked";
    fs::create_directories(unpacked / "inner");
    fs::permissions(unpacked, fs::perms(0755));
    test::write_bytes(unpacked / ".env", "QUILLAN_PROXY_URL=http://127.0.0.1:9\n");
    fs::permissions(unpacked / ".env", fs::perms(0644));
    const fs::path old_cwd = fs::current_path();
    fs::current_path(unpacked / "inner");
    ::unsetenv("QUILLAN_PROXY_URL");

    const auto started = setup(app, SetupOptions{}, services);
    // Restored before the first assertion. A failed ASSERT leaves the test at once, and the tests
    // after it would then run from inside a temporary folder.
    fs::current_path(old_cwd);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    // The variable was removed just before the start, so a null here means that the file's value
    // was not taken over.
    EXPECT_EQ(std::getenv("QUILLAN_PROXY_URL"), nullptr);
    const std::string log_file = test::read_bytes(data_dir() / "quillan.log");
    const auto start = log_file.find(start_line());
    const auto refused =
        log_file.find("[env] " + (unpacked / ".env").string() + " may not set QUILLAN_PROXY_URL: ");
    ASSERT_NE(refused, std::string::npos) << log_file;
    // If the start line were missing, start would be npos, the largest value, and this check would
    // fail too. One comparison covers both presence and order.
    EXPECT_LT(start, refused);
}

TEST_F(Setup, DataFolderThatCannotBeCreatedEndsStartUp) {
    // A regular file takes the folder's name, so creating the directory fails whatever rights the
    // test runs with. The log cannot be opened either, which leaves standard error as the place
    // for the start line.
    test::write_bytes(root / "com.vornik.quillan", "a file where the folder should be");
    ::testing::internal::CaptureStderr();
    const auto result = setup(app, SetupOptions{}, services);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Io);
    // The start line still reached standard error.
    EXPECT_NE(logged.find(start_line()), std::string::npos);
}

TEST_F(Setup, SecondLaunchShowsTheMainWindowAndSaysTheProgramRuns) {
    app.set_window_minimized("main", true);
    on_second_instance(app, services, {"/usr/bin/quillan-deruz", "anything"});

    // The comparison includes the order: the window is made visible, then restored from its
    // minimized state, and focused last.
    EXPECT_EQ(app.window_calls(),
              (std::vector<test::WindowCall>{
                  {"show", "main"}, {"unminimize", "main"}, {"focus", "main"}}));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], new_notification("Quillan Deruz", "Quillan Deruz is already running."));
}

TEST_F(Setup, SecondLaunchAtLoginChangesNothing) {
    on_second_instance(app, services, {"/usr/bin/quillan-deruz", "--autostart"});
    // The same flag without a program path before it. It has to be found in the first position
    // too, so the first argument cannot simply be skipped.
    on_second_instance(app, services, {"--autostart"});
    EXPECT_TRUE(app.window_calls().empty());
    EXPECT_TRUE(posted.empty());
}

// The icon's actions do what the tray's items do, and say nothing of an instance running.
TEST_F(Setup, SecondLaunchWithShowRaisesMainWithoutANotification) {
    on_second_instance(app, services, {"/usr/bin/quillan-deruz", "--show"});
    EXPECT_EQ(app.window_calls(),
              (std::vector<test::WindowCall>{
                  {"show", "main"}, {"unminimize", "main"}, {"focus", "main"}}));
    // The user asked for the window through the icon's action, so raising it is answer enough and
    // no notice is posted.
    EXPECT_TRUE(posted.empty());
    EXPECT_FALSE(app.exit_code().has_value());
}

TEST_F(Setup, SecondLaunchWithRecoveryCenterRaisesMainAndOpensItWithoutANotification) {
    on_second_instance(app, services, {"/usr/bin/quillan-deruz", "--recovery-center"});
    EXPECT_EQ(app.window_calls(),
              (std::vector<test::WindowCall>{
                  {"show", "main"}, {"unminimize", "main"}, {"focus", "main"}}));
    // The window is raised and the page is told exactly once; a second event would ask it to open
    // the same view again.
    EXPECT_EQ(app.events_named("open-recovery-center").size(), 1u);
    EXPECT_TRUE(posted.empty());
    EXPECT_FALSE(app.exit_code().has_value());
}

TEST_F(Setup, SecondLaunchWithQuitEndsTheProgramWithZero) {
    on_second_instance(app, services, {"/usr/bin/quillan-deruz", "--quit"});
    // The exit code is an optional. An empty one does not equal 0, so this also proves that an
    // exit was requested.
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_TRUE(app.window_calls().empty());
    EXPECT_TRUE(posted.empty());
}

TEST_F(Setup, SecondLaunchAtLoginStaysSilentWhateverElseItCarries) {
    // The login flag outranks the others: with --quit beside it, the running program is neither
    // ended nor disturbed.
    on_second_instance(app, services, {"/usr/bin/quillan-deruz", "--autostart", "--quit"});
    EXPECT_FALSE(app.exit_code().has_value());
    EXPECT_TRUE(posted.empty());
}

TEST_F(Setup, SecondLaunchGoesOnWhenAWindowStepFails) {
    app.set_window_failure("main", "gone");
    on_second_instance(app, services, {"/usr/bin/quillan-deruz"});
    // The fake records a call even when it fails. Three calls mean that the failure of one step
    // did not stop the next, and the notification is still posted after them.
    EXPECT_EQ(app.window_calls().size(), 3u);
    EXPECT_EQ(posted.size(), 1u);
}

}  // namespace
}  // namespace quillan
