// The main window, the overlay and the tray, against the fake shell.
#include "commands/settings_windows/window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "commands/settings_windows/app.hpp"
#include "domain/notices/notices.hpp"
#include "domain/updates/update_state.hpp"
#include "records/state.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using test::FakeAppHandle;
using test::WindowCall;

// The label constants as std::string, the form in which the tests compare them with WindowCall
// entries and pass them to the fake.
const std::string MAIN(MAIN_WINDOW_LABEL);
const std::string OVERLAY(OVERLAY_WINDOW_LABEL);

// Runs `body` with standard error captured and returns what was logged there.
template <typename Body>
std::string logged_by(Body body) {
    ::testing::internal::CaptureStderr();
    // GoogleTest allows one capture of standard error at a time, so the body must not call
    // logged_by again.
    body();
    return ::testing::internal::GetCapturedStderr();
}

// Splits at newlines without keeping them. A final newline adds no empty line, but an empty line
// in the middle is kept: "a\n\nb\n" gives "a", "" and "b". Empty text gives an empty list, which
// is how a test can tell that nothing was logged.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // For a last line without a newline, end is npos and the count becomes huge; substr cuts
        // it at the end of the text, and the check below then leaves the loop.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// Keeps the calls in the order they were made, so comparing the result with a list checks the
// sequence and not just the set of calls. Calls on other windows are dropped.
std::vector<WindowCall> calls_on(const FakeAppHandle& app, const std::string& label) {
    std::vector<WindowCall> found;
    for (const WindowCall& call : app.window_calls()) {
        if (call.label == label)
            found.push_back(call);
    }
    return found;
}

// Bringing up the main window means these three calls in this order, and hiding it is a single
// call. Tests compare against the complete list, so an additional call on the window fails them
// too.
const std::vector<WindowCall> SHOWN = {{"show", MAIN}, {"unminimize", MAIN}, {"focus", MAIN}};
const std::vector<WindowCall> HIDDEN = {{"hide", MAIN}};

// Registers an application state with no notes and default settings on the given data folder. The
// function returns void because ASSERT_TRUE needs that; a failure leaves only this helper, and the
// calling test runs on.
void register_app_state(FakeAppHandle& app, const std::filesystem::path& data_dir) {
    ASSERT_TRUE(app.states().manage(std::make_shared<AppState>(
        data_dir, std::vector<Note>{}, Settings{}, std::nullopt, std::nullopt, std::nullopt)));
}

// ---- present_main_window_at_startup

struct StartupCase {
    std::string name;
    // The complete argument list, with the program path first when there is one.
    std::vector<std::string> args;
    // True when the start must leave the window hidden, by one hide call and no show.
    bool hidden;
};

class PresentMainWindowTest : public ::testing::TestWithParam<StartupCase> {};

// The window starts out invisible, so it is the recorded calls that tell the cases apart: even a
// start that stays hidden makes an explicit hide call.
TEST_P(PresentMainWindowTest, OnlyAnExactAutostartArgumentKeepsMainHidden) {
    FakeAppHandle app;
    app.add_window(MAIN, /*visible=*/false);
    present_main_window_at_startup(app, GetParam().args);
    EXPECT_EQ(calls_on(app, MAIN), GetParam().hidden ? HIDDEN : SHOWN);
}

// The argument must match in full and in letter case, at whatever place it stands. The first place
// counts too: {"--autostart"} alone keeps the window hidden, whereas the launch actions tested
// further down skip that place as the program path.
INSTANTIATE_TEST_SUITE_P(
    Arguments, PresentMainWindowTest,
    ::testing::Values(
        StartupCase{"NoArgumentAtAll", {}, false},
        StartupCase{"ProgramPathOnly", {"/usr/bin/quillan"}, false},
        StartupCase{"AutostartAfterProgramPath", {"/usr/bin/quillan", "--autostart"}, true},
        StartupCase{"AutostartAmongOthers", {"/usr/bin/quillan", "-v", "--autostart", "x"}, true},
        StartupCase{"AutostartAsProgramPath", {"--autostart"}, true},
        StartupCase{"OnlyAPrefix", {"/usr/bin/quillan", "--autostart=1"}, false},
        StartupCase{"OtherLetterCase", {"/usr/bin/quillan", "--AutoStart"}, false},
        StartupCase{"Truncated", {"/usr/bin/quillan", "--autostar"}, false},
        // A first launch from one of the icon's actions starts as any other launch does.
        StartupCase{"ShowAction", {"/usr/bin/quillan", "--show"}, false},
        StartupCase{"RecoveryCenterAction", {"/usr/bin/quillan", "--recovery-center"}, false}),
    [](const auto& info) { return info.param.name; });

// Without the window the function must neither create one nor call anything on it.
TEST(PresentMainWindow, DoesNothingWithoutAMainWindow) {
    FakeAppHandle app;
    present_main_window_at_startup(app, {"/usr/bin/quillan"});
    EXPECT_TRUE(app.window_calls().empty());
}

TEST(PresentMainWindow, AFailingShowStillUnminimisesAndFocuses) {
    FakeAppHandle app;
    app.add_window(MAIN, /*visible=*/false);
    // The fake still records a call that it makes fail, so the full list below shows that the
    // later steps are tried after show has failed.
    app.set_window_failure(MAIN, "the window is broken");
    present_main_window_at_startup(app, {"/usr/bin/quillan"});
    EXPECT_EQ(calls_on(app, MAIN), SHOWN);
}

// ---- initial_overlay_position

struct PlacementCase {
    std::string name;
    // Each monitor is given as name, x, y, width, height and scale, with position and size in
    // physical pixels.
    std::vector<Monitor> monitors;
    // In logical units, that is, physical pixels divided by the scale of the chosen monitor.
    LogicalPosition expected;
    // The exact log lines in order: the count, one line for each monitor, then the result or the
    // fallback warning.
    std::vector<std::string> log;
};

class OverlayPlacementTest : public ::testing::TestWithParam<PlacementCase> {};

// The overlay is 112 by 48 and its lower edge ends 40 units above the bottom of the monitor. For
// 1920×1080 at scale 1 that gives x = (1920 - 112) / 2 = 904 and y = 1080 - 48 - 40 = 992.
TEST_P(OverlayPlacementTest, CentresOnTheMonitorNearestTheOriginAndLogsIt) {
    FakeAppHandle app;
    app.set_monitors(GetParam().monitors);
    LogicalPosition position;
    // The position is handed out through the captured variable, because logged_by returns the log
    // and drops what its body returns.
    const std::string log = logged_by([&] { position = initial_overlay_position(app); });
    EXPECT_DOUBLE_EQ(position.x, GetParam().expected.x);
    EXPECT_DOUBLE_EQ(position.y, GetParam().expected.y);
    EXPECT_EQ(lines_of(log), GetParam().log);
}

// The size is divided by the scale first: 1920×1080 at 1.25 is 1536×864 logical, so x = (1536 -
// 112) / 2 = 712 and y = 864 - 88 = 776. In the tie both monitors lie 1080 from the origin. The
// first one starts at y = -1080, which gives -1080 + 992 = -88, so a negative result is valid.
INSTANTIATE_TEST_SUITE_P(
    Monitors, OverlayPlacementTest,
    ::testing::Values(
        PlacementCase{
            "FullHdAtScaleOne",
            {{"A", 0, 0, 1920, 1080, 1.0}},
            {904, 992},
            {"[overlay] 1 monitor(s) detected", "[overlay]   pos=(0,0) size=1920×1080 scale=1.00",
             "[overlay] logical position: x=904.0, y=992.0 (scale=1.00)"}},
        PlacementCase{
            "LargerPanelAtScaleOneAndAHalfGivesTheSameLogicalPlace",
            {{"A", 0, 0, 2880, 1620, 1.5}},
            {904, 992},
            {"[overlay] 1 monitor(s) detected", "[overlay]   pos=(0,0) size=2880×1620 scale=1.50",
             "[overlay] logical position: x=904.0, y=992.0 (scale=1.50)"}},
        PlacementCase{
            "FullHdAtScaleOneAndAQuarter",
            {{"A", 0, 0, 1920, 1080, 1.25}},
            {712, 776},
            {"[overlay] 1 monitor(s) detected", "[overlay]   pos=(0,0) size=1920×1080 scale=1.25",
             "[overlay] logical position: x=712.0, y=776.0 (scale=1.25)"}},
        PlacementCase{"TheMonitorAtTheOriginWinsOverOneListedBefore",
                      {{"L", -1920, 0, 1920, 1080, 1.0}, {"R", 0, 0, 2560, 1440, 2.0}},
                      {584, 632},
                      {"[overlay] 2 monitor(s) detected",
                       "[overlay]   pos=(-1920,0) size=1920×1080 scale=1.00",
                       "[overlay]   pos=(0,0) size=2560×1440 scale=2.00",
                       "[overlay] logical position: x=584.0, y=632.0 (scale=2.00)"}},
        PlacementCase{"OnATieTheFirstListedWins",
                      {{"U", 0, -1080, 1920, 1080, 1.0}, {"D", 1080, 0, 1280, 1024, 1.0}},
                      {904, -88},
                      {"[overlay] 2 monitor(s) detected",
                       "[overlay]   pos=(0,-1080) size=1920×1080 scale=1.00",
                       "[overlay]   pos=(1080,0) size=1280×1024 scale=1.00",
                       "[overlay] logical position: x=904.0, y=-88.0 (scale=1.00)"}},
        PlacementCase{"NoMonitorFallsBackWithoutAPositionLine",
                      {},
                      {880, 980},
                      {"[overlay] 0 monitor(s) detected",
                       "[overlay] WARNING: no monitors detected — using fallback position"}}),
    [](const auto& info) { return info.param.name; });

TEST(OverlayPlacement, AFailedMonitorListingCountsAsNoMonitor) {
    FakeAppHandle app;
    app.set_monitors({{"A", 0, 0, 1920, 1080, 1.0}});
    // A usable monitor is set as well, so only the failed listing can lead to the fallback. The
    // error is not passed on: the caller gets a position in either case.
    app.set_monitor_failure("no display");
    LogicalPosition position;
    const std::string log = logged_by([&] { position = initial_overlay_position(app); });
    EXPECT_EQ(position, OVERLAY_FALLBACK_POSITION);
    EXPECT_NE(log.find("WARNING: no monitors detected"), std::string::npos);
}

// ---- create_overlay_window

TEST(CreateOverlay, BuildsATransparentClickThroughPopupAtTheComputedPlace) {
    FakeAppHandle app;
    app.set_monitors({{"A", 0, 0, 1920, 1080, 1.0}});
    // The test stops if the step fails, since everything below reads the window that it created.
    ASSERT_TRUE(create_overlay_window(app));

    const auto window = app.window(OVERLAY);
    ASSERT_TRUE(window.has_value());
    const WindowOptions& options = window->options;
    EXPECT_EQ(options.url, "overlay.html");
    EXPECT_EQ(options.title, "");
    EXPECT_EQ(options.width, 112);
    EXPECT_EQ(options.height, 48);
    // The place is the one worked out for a single 1920×1080 monitor at scale 1, as in the first
    // placement case.
    EXPECT_EQ(options.x, 904);
    EXPECT_EQ(options.y, 992);
    EXPECT_FALSE(options.resizable);
    EXPECT_FALSE(options.decorations);
    EXPECT_TRUE(options.transparent);
    EXPECT_TRUE(options.always_on_top);
    EXPECT_TRUE(options.skip_taskbar);
    EXPECT_TRUE(options.popup);
    EXPECT_TRUE(options.visible);
    // The window can take focus as far as its options go. Clicks pass through it because of the
    // separate cursor setting checked below, not because of an option given at creation.
    EXPECT_TRUE(options.focusable);

    const auto geometry = app.geometry(OVERLAY);
    EXPECT_EQ(geometry.size, (std::pair{112.0, 48.0}));
    EXPECT_EQ(geometry.position, (std::pair{904.0, 992.0}));
    EXPECT_TRUE(geometry.ignores_cursor);
    // Size and position are set again after creation although the options already carry them, and
    // the cursor setting comes last. All three need an existing window, so create has to be first.
    EXPECT_EQ(calls_on(app, OVERLAY),
              (std::vector<WindowCall>{{"create", OVERLAY},
                                       {"set_size", OVERLAY},
                                       {"set_position", OVERLAY},
                                       {"set_ignore_cursor_events", OVERLAY}}));
}

TEST(CreateOverlay, AnExistingOverlayIsTheFailureOfTheStep) {
    FakeAppHandle app;
    // The label is taken before the call, which makes the creation itself fail.
    app.add_window(OVERLAY);
    const Status created = create_overlay_window(app);
    ASSERT_FALSE(created);
    // The failure comes back to the caller as a window error, so the caller decides whether the
    // program can go on without an overlay.
    EXPECT_EQ(created.error().kind(), AppError::Kind::Window);
    // Nothing after the failed step ran.
    EXPECT_FALSE(app.geometry(OVERLAY).ignores_cursor);
}

// ---- build_tray

TEST(BuildTray, BuildsTheMenuInOrderWithTheDefaultIcon) {
    FakeAppHandle app;
    // One pixel of four bytes. The array is static, so the pointer kept in the icon stays valid
    // for as long as the fake and its tray use it.
    static const std::uint8_t pixel[4] = {1, 2, 3, 4};
    app.set_default_window_icon(WindowIcon{1, 1, pixel});
    build_tray(app);
    const auto tray = app.tray();
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(tray->id, "main-tray");
    EXPECT_EQ(tray->tooltip, "Quillan-Deruz");
    // Pointers are compared, not colours: the tray must use the very pixels of the default icon.
    EXPECT_EQ(tray->icon.rgba.data(), pixel);
    // A left click has to reach the icon handler, which toggles the main window, and must not open
    // the menu.
    EXPECT_FALSE(tray->menu_on_left_click);
    std::vector<std::pair<std::string, std::string>> menu;
    for (const TrayMenuItem& item : tray->menu)
        menu.emplace_back(item.id, item.label);
    // The entry with empty id and label counts as an item of the menu and keeps Quit apart from
    // the others. Order, ids and labels are all fixed here, and the ids are what the menu handler
    // receives.
    EXPECT_EQ(menu, (std::vector<std::pair<std::string, std::string>>{
                        {"tray-show", "Show"},
                        {"tray-hide", "Hide"},
                        {"tray-recovery", "Recovery Center"},
                        {"", ""},
                        {"tray-quit", "Quit"}}));
}

TEST(BuildTray, TheTrayHandlersReachTheMainWindow) {
    FakeAppHandle app;
    static const std::uint8_t pixel[4] = {};
    app.set_default_window_icon(WindowIcon{1, 1, pixel});
    app.add_window(MAIN, /*visible=*/true);
    build_tray(app);
    const auto tray = app.tray();
    ASSERT_TRUE(tray.has_value());
    // Calling the stored handlers directly stands for the user's clicks and shows that build_tray
    // connected them to this application. The icon click shows the window again because the menu
    // item has just hidden it.
    tray->on_menu("tray-hide");
    tray->on_icon({TrayIconEventKind::Click, MouseButton::Left, ButtonState::Released});
    EXPECT_EQ(calls_on(app, MAIN),
              (std::vector<WindowCall>{
                  {"hide", MAIN}, {"show", MAIN}, {"unminimize", MAIN}, {"focus", MAIN}}));
}

TEST(BuildTray, WithoutADefaultIconLogsAndBuildsNothing) {
    FakeAppHandle app;
    // The missing icon is found before a tray is made. The function returns no status, so the log
    // line is the one sign of the failure.
    const std::string log = logged_by([&] { build_tray(app); });
    EXPECT_FALSE(app.tray().has_value());
    EXPECT_EQ(lines_of(log),
              (std::vector<std::string>{"[tray] failed to create tray icon: the application has no "
                                        "default window icon"}));
}

// No AppState is registered here, and the failure line stays the only one: the notice tested below
// needs the data folder that the state knows.
TEST(BuildTray, ADesktopWithoutATrayIsLoggedWithTheShellsText) {
    FakeAppHandle app;
    static const std::uint8_t pixel[4] = {};
    app.set_default_window_icon(WindowIcon{1, 1, pixel});
    app.set_tray_failure("no tray here");
    const std::string log = logged_by([&] { build_tray(app); });
    EXPECT_EQ(lines_of(log),
              (std::vector<std::string>{"[tray] failed to create tray icon: no tray here"}));
}

// The notices shown through the registered display, as "title|body".
std::shared_ptr<std::vector<std::string>> record_notices(FakeAppHandle& app) {
    // The list is shared between the caller and the registered display, so it stays alive for
    // both, whichever of them goes first.
    auto shown = std::make_shared<std::vector<std::string>>();
    app.states().emplace<NoticeDisplay>(
        NoticeDisplay{[shown](AppHandle&, std::string_view title, std::string_view body) {
            shown->push_back(fmt::format("{}|{}", title, body));
        }});
    return shown;
}

// A desktop whose tray cannot be built, with a display that records notices. Members are
// initialised in the order of declaration, so app must come before shown, which registers its
// display there, and notice before notice_line. The folder is declared first and so is removed
// last, after the application is gone.
class MissingTray : public ::testing::Test {
  protected:
    // The icon is set so that the tray itself is what fails; without one, build_tray would stop
    // earlier with a different message.
    void SetUp() override {
        static const std::uint8_t pixel[4] = {};
        app.set_default_window_icon(WindowIcon{1, 1, pixel});
        app.set_tray_failure("no tray here");
    }

    test::TempDir data_dir;
    FakeAppHandle app;
    std::shared_ptr<std::vector<std::string>> shown = record_notices(app);
    // The notice is looked up in the program's own table, so a change of its wording does not
    // break these tests. The id must exist there, as the result is dereferenced unchecked.
    const Notice notice = *notices::find("no-tray");
    const std::string notice_line = fmt::format("{}|{}", notice.title, notice.body);
};

TEST_F(MissingTray, TheUserIsToldOnceForTheDataFolder) {
    register_app_state(app, data_dir.path());
    const std::string first = logged_by([&] { build_tray(app); });
    // The log names the notice by id and body, while the user sees title and body, which is why
    // the two expectations are put together differently.
    EXPECT_EQ(lines_of(first),
              (std::vector<std::string>{"[tray] failed to create tray icon: no tray here",
                                        fmt::format("[notice] no-tray → {}", notice.body)}));
    EXPECT_EQ(*shown, std::vector<std::string>{notice_line});
    // The marker is a file in the data folder, so what was told outlasts the process and belongs
    // to that folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "tray-missing-reported"));

    // The next start of the same installation finds the marker.
    FakeAppHandle next;
    // A second application with a state and a display of its own. It shares just the folder with
    // the first, so its silence can come only from the marker.
    next.set_default_window_icon(app.default_window_icon());
    next.set_tray_failure("no tray here");
    const auto shown_next = record_notices(next);
    register_app_state(next, data_dir.path());
    const std::string second = logged_by([&] { build_tray(next); });
    EXPECT_EQ(lines_of(second),
              (std::vector<std::string>{"[tray] failed to create tray icon: no tray here"}));
    // The failure is still logged at this start; it is the notice alone that is not repeated.
    EXPECT_TRUE(shown_next->empty());
}

TEST_F(MissingTray, ABuiltTrayNeitherTellsNorMarks) {
    register_app_state(app, data_dir.path());
    // Takes back the failure set by SetUp, so this test gets a tray while the rest of the fixture
    // stays the same.
    app.set_tray_failure(std::nullopt);
    build_tray(app);
    EXPECT_TRUE(app.tray().has_value());
    EXPECT_TRUE(shown->empty());
    EXPECT_FALSE(std::filesystem::exists(data_dir / "tray-missing-reported"));
}

TEST_F(MissingTray, AMarkerThatCannotBeWrittenIsLoggedAndTheNoticeComesAgain) {
    // An ordinary file takes the place of the data folder, so a marker path below it cannot be
    // created.
    test::write_bytes(data_dir / "file", "x");
    register_app_state(app, data_dir / "file");  // a data folder under a file: nothing is written
    const std::string first = logged_by([&] { build_tray(app); });
    const auto lines = lines_of(first);
    // The three lines are the failed tray, the notice and the failed marker. The count is asserted
    // because lines[2] is read next, and the log is printed if it differs.
    ASSERT_EQ(lines.size(), 3U) << first;
    EXPECT_TRUE(lines[2].starts_with("[tray] could not note that the missing tray was reported: "))
        << lines[2];
    (void)logged_by([&] { build_tray(app); });
    // Two builds give two notices: with no marker on disk, telling the user again is preferred to
    // staying silent.
    EXPECT_EQ(*shown, (std::vector<std::string>{notice_line, notice_line}));
}

// ---- on_tray_menu_event

TEST(TrayMenu, ShowAndHideActOnMain) {
    FakeAppHandle app;
    app.add_window(MAIN, /*visible=*/false);
    on_tray_menu_event(app, "tray-show");
    EXPECT_EQ(calls_on(app, MAIN), SHOWN);
    // The fake applies the calls to its windows, so the state can be checked beside the list of
    // calls.
    EXPECT_TRUE(app.window(MAIN)->visible);
    on_tray_menu_event(app, "tray-hide");
    EXPECT_FALSE(app.window(MAIN)->visible);
}

TEST(TrayMenu, UnknownIdsAndAMissingMainDoNothing) {
    FakeAppHandle app;
    // There is no main window yet, so even the valid ids have nothing to act on and must pass
    // without an error.
    on_tray_menu_event(app, "tray-show");
    on_tray_menu_event(app, "tray-hide");
    app.add_window(MAIN);
    // Ids are compared exactly: another letter case, a trailing space or a missing prefix makes
    // them unknown. The empty id is the one carried by the unlabelled menu entry.
    for (const char* id : {"", "tray-Show", "tray-show ", "show", "tray-settings"})
        on_tray_menu_event(app, id);
    EXPECT_TRUE(app.window_calls().empty());
    EXPECT_TRUE(app.events().empty());
    EXPECT_FALSE(app.exit_code().has_value());
}

TEST(TrayMenu, RecoveryShowsMainAndEmitsTheEvent) {
    FakeAppHandle app;
    app.add_window(MAIN, /*visible=*/false);
    on_tray_menu_event(app, "tray-recovery");
    EXPECT_EQ(calls_on(app, MAIN), SHOWN);
    const auto events = app.events_named("open-recovery-center");
    ASSERT_EQ(events.size(), 1U);
    // No target means that the event goes out to all pages and not to one window, and it carries
    // no data.
    EXPECT_FALSE(events[0].target.has_value());
    EXPECT_TRUE(events[0].payload.is_null());
}

TEST(TrayMenu, RecoveryFailureIsLoggedWithTheErrorsDisplayText) {
    FakeAppHandle app;
    // Even without a main window the handler goes on to emit, and there it fails. A menu handler
    // has no caller to give an error to, so the failure ends in the log, with the "Window error: "
    // prefix of the display text.
    app.set_emit_failure("the pages are gone");
    const std::string log = logged_by([&] { on_tray_menu_event(app, "tray-recovery"); });
    EXPECT_EQ(lines_of(log), (std::vector<std::string>{
                                 "[recovery] could not open from the tray: Window error: could "
                                 "not open the Recovery Center: the pages are gone"}));
}

TEST(TrayMenu, QuitSetsQuittingMarksTheRunHealthyAndExitsWithZero) {
    test::TempDir data_dir;
    UpdateState state;
    // A running version and one strike are what the update state holds for a run not yet counted
    // as healthy. Quitting from the tray must clear both.
    state.running = "0.2.41";
    state.strikes = 1;
    auto rendered = render_update_state(state);
    ASSERT_TRUE(rendered);
    test::write_bytes(data_dir / "update-state.json", *rendered);
    // Proves that the file is readable before the quit. Otherwise a file that failed to load could
    // look the same as the cleared state expected at the end.
    ASSERT_EQ(load_update_state(data_dir.path()).running, "0.2.41");

    FakeAppHandle app;
    register_app_state(app, data_dir.path());
    on_tray_menu_event(app, "tray-quit");

    // The flag matters to the close handler: while it is set, a close request of the main window
    // is let through and not turned into a hide.
    EXPECT_TRUE(try_app_state(app.states())->quitting.load());
    EXPECT_EQ(app.exit_code(), 0);
    const UpdateState after = load_update_state(data_dir.path());
    // The state is loaded from disk again, so the change must have been written by the time the
    // handler returns.
    EXPECT_FALSE(after.running.has_value());
    EXPECT_EQ(after.strikes, 0U);
}

// ---- on_tray_icon_event

TEST(TrayIcon, EveryReleasedLeftClickTogglesMain) {
    FakeAppHandle app;
    app.add_window(MAIN, /*visible=*/true);
    // The release is what counts. A press and its release belong to one click, so acting on both
    // would toggle the window twice and leave it as it was.
    const TrayIconEvent released{TrayIconEventKind::Click, MouseButton::Left,
                                 ButtonState::Released};
    on_tray_icon_event(app, released);
    EXPECT_FALSE(app.window(MAIN)->visible);
    on_tray_icon_event(app, released);
    EXPECT_TRUE(app.window(MAIN)->visible);
    // Two clicks make one hide and one complete show sequence. The direction follows from whether
    // the window is visible at the time of the click.
    EXPECT_EQ(calls_on(app, MAIN),
              (std::vector<WindowCall>{
                  {"hide", MAIN}, {"show", MAIN}, {"unminimize", MAIN}, {"focus", MAIN}}));
}

TEST(TrayIcon, OtherIconEventsChangeNothing) {
    FakeAppHandle app;
    app.add_window(MAIN, /*visible=*/true);
    // The first three entries are clicks with the wrong state or button. The others keep the left
    // button and the released state, so it is their kind alone that rules them out.
    const std::vector<TrayIconEvent> ignored = {
        {TrayIconEventKind::Click, MouseButton::Left, ButtonState::Pressed},
        {TrayIconEventKind::Click, MouseButton::Right, ButtonState::Released},
        {TrayIconEventKind::Click, MouseButton::Middle, ButtonState::Released},
        {TrayIconEventKind::DoubleClick, MouseButton::Left, ButtonState::Released},
        {TrayIconEventKind::Enter, MouseButton::Left, ButtonState::Released},
        {TrayIconEventKind::Move, MouseButton::Left, ButtonState::Released},
        {TrayIconEventKind::Leave, MouseButton::Left, ButtonState::Released},
    };
    for (const TrayIconEvent& event : ignored)
        on_tray_icon_event(app, event);
    EXPECT_TRUE(app.window_calls().empty());
    EXPECT_TRUE(app.window(MAIN)->visible);
}

TEST(TrayIcon, AFailedVisibilityQueryShowsMain) {
    FakeAppHandle app;
    app.add_window(MAIN, /*visible=*/true);
    // Calls on the window fail from here on, so the handler cannot learn whether it is visible.
    // Showing it is the fallback, since a hidden window would be harder for the user to get back.
    app.set_window_failure(MAIN, "no answer");
    on_tray_icon_event(app, {TrayIconEventKind::Click, MouseButton::Left, ButtonState::Released});
    const auto calls = calls_on(app, MAIN);
    ASSERT_FALSE(calls.empty());
    // Only the last three calls are compared, so whatever was tried before the show sequence does
    // not matter here.
    EXPECT_EQ(std::vector<WindowCall>(calls.end() - 3, calls.end()), SHOWN);
}

// ---- on_main_window_event

TEST(MainWindowEvent, ACloseWhileNotQuittingIsPreventedAndHidesMain) {
    test::TempDir data_dir;
    FakeAppHandle app;
    register_app_state(app, data_dir.path());
    app.add_window(MAIN, /*visible=*/true);
    app.add_window(OVERLAY);
    // The event is passed by reference and also carries the answer: the handler sets
    // close_prevented to keep the window from closing.
    WindowEvent event{.kind = WindowEventKind::CloseRequested, .label = MAIN};
    on_main_window_event(app, event);
    EXPECT_TRUE(event.close_prevented);
    EXPECT_FALSE(app.window(MAIN)->visible);
    // A close that only hides the main window leaves the overlay running.
    EXPECT_TRUE(app.window(OVERLAY).has_value());
}

TEST(MainWindowEvent, ACloseWhileQuittingClosesTheOthersAndLetsMainClose) {
    test::TempDir data_dir;
    FakeAppHandle app;
    register_app_state(app, data_dir.path());
    // Sets the flag directly, as choosing Quit in the tray would, but without asking the
    // application to exit.
    try_app_state(app.states())->quitting.store(true);
    app.add_window(MAIN);
    app.add_window(OVERLAY);
    app.add_window("helper");
    // One window refuses to close. The overlay must still be closed, so a single failure does not
    // stop the handler or hold back the main window.
    app.set_window_failure("helper", "cannot close");
    WindowEvent event{.kind = WindowEventKind::CloseRequested, .label = MAIN};
    on_main_window_event(app, event);
    EXPECT_FALSE(event.close_prevented);
    EXPECT_FALSE(app.window(OVERLAY).has_value());
    EXPECT_TRUE(app.window(MAIN).has_value());
    // The handler makes no call on the main window: leaving close_prevented false is enough to let
    // the close under way go through.
    EXPECT_TRUE(calls_on(app, MAIN).empty());
}

// The label is checked before the kind of event matters: closing the overlay is not prevented, and
// its focus change is neither passed on nor acted upon.
TEST(MainWindowEvent, EventsOfOtherWindowsAreIgnored) {
    FakeAppHandle app;
    app.add_window(MAIN);
    app.add_window(OVERLAY);
    WindowEvent close{.kind = WindowEventKind::CloseRequested, .label = OVERLAY};
    on_main_window_event(app, close);
    WindowEvent focus{.kind = WindowEventKind::FocusChanged, .label = OVERLAY, .focused = true};
    on_main_window_event(app, focus);
    EXPECT_FALSE(close.close_prevented);
    EXPECT_TRUE(app.window_calls().empty());
    EXPECT_TRUE(app.events().empty());
}

struct FocusCase {
    std::string name;
    bool overlay_exists;
    bool focused;
    // Expected whenever the main window loses focus, whether or not there is an overlay.
    bool repositioned;
    // Expected for both gain and loss of focus, provided that the overlay exists.
    bool emitted;
};

class MainFocusTest : public ::testing::TestWithParam<FocusCase> {};

TEST_P(MainFocusTest, FocusChangesReachTheOverlayOnlyWhileItExists) {
    FakeAppHandle app;
    app.add_window(MAIN);
    if (GetParam().overlay_exists)
        app.add_window(OVERLAY);
    int repositioned = 0;
    WindowEvent event{
        .kind = WindowEventKind::FocusChanged, .label = MAIN, .focused = GetParam().focused};
    // The third argument replaces the real positioner, so the test counts the calls without moving
    // a window. It must be handed the same application that received the event.
    on_main_window_event(app, event, [&](AppHandle& handle) {
        EXPECT_EQ(&handle, &app);
        ++repositioned;
    });
    EXPECT_EQ(repositioned, GetParam().repositioned ? 1 : 0);
    const auto events = app.events_named("main-focus");
    // When no event is expected the checks end here, because those below read the first element of
    // the list.
    if (!GetParam().emitted) {
        EXPECT_TRUE(events.empty());
        return;
    }
    ASSERT_EQ(events.size(), 1U);
    EXPECT_FALSE(events[0].target.has_value());
    EXPECT_EQ(events[0].payload, (Json{{"focused", GetParam().focused}}));
}

// The two expectations depend on different things: positioning follows the loss of focus alone,
// the event follows the overlay alone. The four cases cover each combination.
INSTANTIATE_TEST_SUITE_P(
    Focus, MainFocusTest,
    ::testing::Values(FocusCase{"GainedWithOverlay", true, true, false, true},
                      FocusCase{"LostWithOverlay", true, false, true, true},
                      // The positioner itself finds no overlay and moves nothing.
                      FocusCase{"LostWithoutOverlay", false, false, true, false},
                      FocusCase{"GainedWithoutOverlay", false, true, false, false}),
    [](const auto& info) { return info.param.name; });

TEST(MainFocus, AFailedEmitIsIgnored) {
    FakeAppHandle app;
    app.add_window(MAIN);
    app.add_window(OVERLAY);
    app.set_emit_failure("gone");
    WindowEvent event{.kind = WindowEventKind::FocusChanged, .label = MAIN, .focused = true};
    on_main_window_event(app, event);
    // The fake keeps no event that failed to go out, and the handler returns normally. No
    // positioner is given, so this call also runs with the default one.
    EXPECT_TRUE(app.events().empty());
}

// ---- open_recovery_center

TEST(OpenRecoveryCenter, WithoutAMainWindowTheEventIsStillEmitted) {
    FakeAppHandle app;
    // A missing window is not an error for this function; its status reports only whether the
    // event was sent.
    ASSERT_TRUE(open_recovery_center(app));
    EXPECT_TRUE(app.window_calls().empty());
    EXPECT_EQ(app.events_named("open-recovery-center").size(), 1U);
}

// Runs the command through the table, as a page's call would, and so covers its registration, its
// mode and its answer together.
TEST(OpenRecoveryCenter, TheCommandAnswersNullAtOnce) {
    const CommandTable table = build_command_table();
    const CommandSpec* spec = table.find("open_recovery_center");
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->mode, CommandMode::Now);
    FakeAppHandle app;
    app.add_window(MAIN, /*visible=*/false);
    // An empty object stands for a call without arguments.
    const std::optional<Json> args = Json::object();
    CommandContext context{app, MAIN};
    const auto answer = spec->body(ArgReader("open_recovery_center", args), context);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    EXPECT_TRUE(app.window(MAIN)->visible);
}

TEST(OpenRecoveryCenter, AFailedEmitIsAWindowErrorWithTheShellsText) {
    FakeAppHandle app;
    app.add_window(MAIN, /*visible=*/false);
    app.set_emit_failure("the pages are gone");
    const Status opened = open_recovery_center(app);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), AppError::Kind::Window);
    // text() gives the message without the "Window error: " prefix that the log line of the tray
    // handler shows; the shell's own text follows the colon.
    EXPECT_EQ(opened.error().text(), "could not open the Recovery Center: the pages are gone");
    // The window is shown before the event is sent, and that step is not undone when sending
    // fails.
    EXPECT_TRUE(app.window(MAIN)->visible);  // it stays shown
}

// ---- the view a first launch asked for

namespace {

// Runs the page's command and returns its answer. The checks are EXPECT and not ASSERT because a
// function that returns a value cannot use the latter. On failure it returns a text that is
// neither null nor a view name, so the caller's own comparison fails as well.
Json take_launch_view(FakeAppHandle& app) {
    const CommandTable table = build_command_table();
    const CommandSpec* spec = table.find("take_launch_view");
    EXPECT_NE(spec, nullptr);
    if (spec == nullptr)
        return Json("no such command");
    EXPECT_EQ(spec->mode, CommandMode::Now);
    const std::optional<Json> args = Json::object();
    CommandContext context{app, MAIN};
    auto answer = spec->body(ArgReader("take_launch_view", args), context);
    EXPECT_TRUE(answer);
    return answer ? *answer : Json("failed");
}

}  // namespace

// The page asks once it listens; the answer is given once, so a reload does not open it again.
TEST(LaunchView, AFirstLaunchFromTheRecoveryCenterActionOpensItOnceThePageAsks) {
    FakeAppHandle app;
    // Only remembers the view. The page is not listening yet at a first launch, so an event sent
    // now would be lost.
    remember_launch_view(app, {"/usr/bin/quillan-deruz", "--recovery-center"});
    EXPECT_EQ(take_launch_view(app), Json("recovery-center"));
    EXPECT_TRUE(take_launch_view(app).is_null());
    // The view is handed over through the answer alone; an event on top of it would open the
    // Recovery Center twice.
    EXPECT_TRUE(app.events_named("open-recovery-center").empty());
}

TEST(LaunchView, OtherLaunchesAskForNoView) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"/usr/bin/quillan-deruz"},
             {"/usr/bin/quillan-deruz", "--show"},
             {"/usr/bin/quillan-deruz", "--autostart"},
             {"/usr/bin/quillan-deruz", "--recovery-centre"},
             {"--recovery-center"},  // the program path itself names nothing
         }) {
        // A new application for each list, so a view remembered for one cannot appear in the
        // answer for the next.
        FakeAppHandle app;
        remember_launch_view(app, args);
        EXPECT_TRUE(take_launch_view(app).is_null()) << fmt::format("{}", fmt::join(args, " "));
    }
}

// ---- the icon's actions of a later launch

// Every action does what the tray item of the same name does: the menu label is the same.
TEST(LaunchActions, EachNamesATrayItemOfTheSameLabel) {
    FakeAppHandle app;
    static const std::uint8_t pixel[4] = {};
    app.set_default_window_icon(WindowIcon{1, 1, pixel});
    build_tray(app);
    const auto tray = app.tray();
    ASSERT_TRUE(tray.has_value());
    const std::vector<TrayMenuItem>& menu = tray->menu;
    std::set<std::string_view> ids;
    for (const LaunchAction& action : LAUNCH_ACTIONS) {
        // insert reports false for an id already in the set, so this line checks that no two
        // actions share one.
        EXPECT_TRUE(ids.insert(action.id).second) << action.id;
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold. Ids are thereby kept to letters, digits and hyphens.
        for (const char c : action.id)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-') << action.id;
        EXPECT_TRUE(action.argument.starts_with("--")) << action.argument;
        const auto item = std::find_if(menu.begin(), menu.end(), [&](const TrayMenuItem& entry) {
            return entry.id == action.tray_item;
        });
        // Must be fatal: the next line dereferences the iterator, which is not allowed for end().
        ASSERT_NE(item, menu.end()) << action.tray_item;
        EXPECT_EQ(item->label, action.name);
    }
}

struct LaunchCase {
    std::string name;
    std::vector<std::string> args;
    // The tray item that the arguments should lead to, or nothing when they name no action.
    std::optional<std::string_view> tray_item;
    // True when the launch has nothing left to do if no other instance is running.
    bool ends_without_instance;
};

class LaunchActionTest : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchActionTest, OnlyAnExactArgumentAfterTheProgramPathNamesAnAction) {
    const auto action = launch_action_of(GetParam().args);
    // Fatal on a mismatch, so that below, whenever an action was found, the expected item is known
    // to hold a value.
    ASSERT_EQ(action.has_value(), GetParam().tray_item.has_value());
    if (action)
        EXPECT_EQ(action->tray_item, *GetParam().tray_item);
    // True in the table for the quit action alone: with no instance running there is nothing to
    // quit, and starting the program just to end it would be pointless.
    EXPECT_EQ(launch_ends_without_instance(GetParam().args), GetParam().ends_without_instance);
}

// The search starts after the program path and stops at the first action. With "--show --quit"
// that is Show, so the launch does not end early although "--quit" follows. A tray item does not
// imply an argument: Hide is in the menu, yet "--hide" names no action.
INSTANTIATE_TEST_SUITE_P(
    Launches, LaunchActionTest,
    ::testing::Values(
        LaunchCase{"Show", {"/usr/bin/quillan-deruz", "--show"}, TRAY_SHOW, false},
        LaunchCase{"Quit", {"/usr/bin/quillan-deruz", "--quit"}, TRAY_QUIT, true},
        // With nothing running, the program starts (and shows "main", as PresentMainWindowTest
        // pins); with an instance running, that instance opens the Recovery Center.
        LaunchCase{"RecoveryCenter",
                   {"/usr/bin/quillan-deruz", "--recovery-center"},
                   TRAY_RECOVERY,
                   false},
        LaunchCase{"AfterOtherArguments",
                   {"/usr/bin/quillan-deruz", "notes.txt", "--quit"},
                   TRAY_QUIT,
                   true},
        LaunchCase{"TheFirstActionCounts",
                   {"/usr/bin/quillan-deruz", "--show", "--quit"},
                   TRAY_SHOW,
                   false},
        LaunchCase{"NoArguments", {"/usr/bin/quillan-deruz"}, std::nullopt, false},
        LaunchCase{"TheProgramPathIsNoArgument", {"--quit"}, std::nullopt, false},
        LaunchCase{"OtherCase", {"/usr/bin/quillan-deruz", "--Quit"}, std::nullopt, false},
        LaunchCase{"TrailingSpace", {"/usr/bin/quillan-deruz", "--show "}, std::nullopt, false},
        LaunchCase{"Prefix", {"/usr/bin/quillan-deruz", "--quitting"}, std::nullopt, false},
        LaunchCase{"RecoveryCenterWithAValue",
                   {"/usr/bin/quillan-deruz", "--recovery-center=1"},
                   std::nullopt,
                   false},
        LaunchCase{
            "TheTraysItemId", {"/usr/bin/quillan-deruz", "tray-recovery"}, std::nullopt, false},
        LaunchCase{"WithoutDashes", {"/usr/bin/quillan-deruz", "quit"}, std::nullopt, false},
        LaunchCase{"UnknownOption", {"/usr/bin/quillan-deruz", "--hide"}, std::nullopt, false}),
    [](const auto& info) { return info.param.name; });

TEST(LaunchActions, ShowRaisesMainAsTheTraysShowDoes) {
    FakeAppHandle app;
    app.add_window(MAIN, /*visible=*/false);
    // The result tells whether an action was found and run, so the caller knows if the arguments
    // still need handling.
    EXPECT_TRUE(run_launch_action(app, {"/usr/bin/quillan-deruz", "--show"}));
    EXPECT_EQ(calls_on(app, MAIN), SHOWN);
    EXPECT_TRUE(app.window(MAIN)->visible);
    EXPECT_FALSE(app.exit_code().has_value());
}

TEST(LaunchActions, RecoveryCenterShowsMainAndOpensItAsTheTraysItemDoes) {
    FakeAppHandle app;
    app.add_window(MAIN, /*visible=*/false);
    EXPECT_TRUE(run_launch_action(app, {"/usr/bin/quillan-deruz", "--recovery-center"}));
    EXPECT_EQ(calls_on(app, MAIN), SHOWN);
    // The running instance already has its page listening, so the event is used here and not the
    // remembered view of a first launch.
    const auto events = app.events_named("open-recovery-center");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_FALSE(events[0].target.has_value());
    EXPECT_TRUE(events[0].payload.is_null());
    EXPECT_FALSE(app.exit_code().has_value());
}

TEST(LaunchActions, ARecoveryCenterThatCannotBeOpenedIsLoggedAndTheProgramGoesOn) {
    FakeAppHandle app;
    app.add_window(MAIN, /*visible=*/false);
    app.set_emit_failure("the pages are gone");
    const std::string log = logged_by([&] {
        // The action counts as handled even though it failed, so the result says nothing about
        // success; that is found in the log.
        EXPECT_TRUE(run_launch_action(app, {"/usr/bin/quillan-deruz", "--recovery-center"}));
    });
    // The line still says "from the tray" because the action runs through the handler of the tray
    // item with the same name.
    EXPECT_EQ(lines_of(log), (std::vector<std::string>{
                                 "[recovery] could not open from the tray: Window error: could "
                                 "not open the Recovery Center: the pages are gone"}));
    EXPECT_TRUE(app.window(MAIN)->visible);
    EXPECT_FALSE(app.exit_code().has_value());
}

TEST(LaunchActions, QuitSetsQuittingMarksTheRunHealthyAndExitsWithZero) {
    test::TempDir data_dir;
    UpdateState state;
    state.running = "0.2.41";
    auto rendered = render_update_state(state);
    ASSERT_TRUE(rendered);
    // The state file exists before the action runs, so the missing running version at the end is
    // the work of the quit.
    test::write_bytes(data_dir / "update-state.json", *rendered);

    FakeAppHandle app;
    register_app_state(app, data_dir.path());
    EXPECT_TRUE(run_launch_action(app, {"/usr/bin/quillan-deruz", "--quit"}));
    EXPECT_TRUE(try_app_state(app.states())->quitting.load());
    // Exit code zero marks an intended end of the running instance, the same as for the tray's
    // Quit.
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_FALSE(load_update_state(data_dir.path()).running.has_value());
}

TEST(LaunchActions, ALaunchWithoutAnActionDoesNothing) {
    FakeAppHandle app;
    app.add_window(MAIN, /*visible=*/false);
    // An unknown option is not an error: the function answers false and leaves the window as it
    // is, so the caller decides what such a launch does.
    EXPECT_FALSE(run_launch_action(app, {"/usr/bin/quillan-deruz", "--unknown"}));
    EXPECT_TRUE(app.window_calls().empty());
    EXPECT_FALSE(app.exit_code().has_value());
}

}  // namespace
}  // namespace quillan
