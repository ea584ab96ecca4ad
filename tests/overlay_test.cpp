// The overlay's placement, its two state commands and the browser hand-over, against the fake
// shell and a recording opener.
#include "commands/takes/overlay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/takes/recording_lock.hpp"
#include "records/state.hpp"
#include "support/fake_app_handle.hpp"

namespace quillan {
namespace {

using test::FakeAppHandle;
using Point = std::pair<double, double>;

// Upper bound on the wait for a command's answer. A command that answers ends the wait at once, so
// the ten seconds are spent only on one that stays silent.
constexpr std::chrono::seconds PATIENCE{10};
const std::string OVERLAY(OVERLAY_WINDOW_LABEL);

// Two side by side: a 1080p primary at the origin and a 1440p one at 125 % to its right.
const Monitor PRIMARY{.name = "primary", .x = 0, .y = 0, .width = 1920, .height = 1080};
// Its bounds are in physical pixels. Divided by the scale of 1.25 it starts at x = 1536 and
// measures 2048 by 1152, which is the space the expected positions below are written in.
const Monitor RIGHT{
    .name = "right", .x = 1920, .y = 0, .width = 2560, .height = 1440, .scale = 1.25};

// ---- placement

struct PlacementCase {
    std::string name;
    std::vector<Monitor> monitors;
    std::optional<Point> cursor;    // none: the pointer cannot be read
    std::optional<Point> expected;  // none: the overlay is not moved
};

class OverlayPlacement : public ::testing::TestWithParam<PlacementCase> {};

// The expected numbers all follow one rule: x = (left + width / 2) / scale - 56 and y = (top +
// height) / scale - 88. For the right-hand monitor that is (1920 + 1280) / 1.25 - 56 = 2504 and
// 1440 / 1.25 - 88 = 1064.
TEST_P(OverlayPlacement, GoesToTheBottomCentreOfTheMonitorUnderThePointer) {
    FakeAppHandle app;
    app.add_window(OVERLAY);
    app.set_monitors(GetParam().monitors);
    app.set_cursor_position(GetParam().cursor);

    position_overlay(app);

    const std::optional<Point> placed = app.geometry(OVERLAY).position;
    // Both sides must agree on whether a move happened before either is dereferenced. The fake's
    // position stays empty until something moves the window, so an empty value means "left in
    // place" and not "moved to 0, 0".
    ASSERT_EQ(placed.has_value(), GetParam().expected.has_value());
    if (placed) {
        EXPECT_DOUBLE_EQ(placed->first, GetParam().expected->first);
        EXPECT_DOUBLE_EQ(placed->second, GetParam().expected->second);
    }
}

// Several cases list the right-hand monitor first, so taking the first entry would give a wrong
// answer. The pointer at (1919, 1079) is compared with unscaled bounds: it is one pixel left of
// 1920, while the right-hand monitor's scaled edge of 1536 would already have claimed it. The
// monitor with negative coordinates gives (-1280 + 640) / 2 - 56 = -376 and 0 / 2 - 88 = -88, so
// results below zero are valid and must not be clamped.
INSTANTIATE_TEST_SUITE_P(
    Monitors, OverlayPlacement,
    ::testing::Values(
        PlacementCase{"OneMonitorAtScaleOne", {PRIMARY}, Point{500, 500}, Point{904, 992}},
        PlacementCase{"SecondMonitorAtFractionalScale",
                      {PRIMARY, RIGHT},
                      Point{3000, 700},
                      Point{2504, 1064}},
        PlacementCase{
            "PointerOnThePrimaryOfTwo", {RIGHT, PRIMARY}, Point{1919, 1079}, Point{904, 992}},
        PlacementCase{"PointerOutsideEveryMonitorFallsBackToThePrimary",
                      {RIGHT, PRIMARY},
                      Point{-50, 4000},
                      Point{904, 992}},
        PlacementCase{"UnreadablePointerFallsBackToThePrimary",
                      {RIGHT, PRIMARY},
                      std::nullopt,
                      Point{904, 992}},
        PlacementCase{"ScaleOneAndAHalf",
                      {Monitor{.x = 0, .y = 0, .width = 2880, .height = 1620, .scale = 1.5}},
                      Point{1, 1},
                      Point{904, 992}},
        PlacementCase{
            "MonitorAboveAndLeftOfTheOrigin",
            {PRIMARY, Monitor{.x = -1280, .y = -1024, .width = 1280, .height = 1024, .scale = 2}},
            Point{-10, -10},
            Point{-376, -88}},
        PlacementCase{
            "NoPrimaryAndPointerOutsideLeavesItInPlace", {RIGHT}, Point{10, 10}, std::nullopt},
        PlacementCase{"NoMonitorLeavesItInPlace", {}, Point{10, 10}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(OverlayPlacementFailures, AnUnreadableMonitorListLeavesTheOverlayInPlace) {
    FakeAppHandle app;
    app.add_window(OVERLAY);
    app.set_monitors({PRIMARY});
    // The list itself is valid and the pointer is on the primary, which would normally give (904,
    // 992). The failure set here is therefore what keeps the overlay still, not a lack of
    // monitors.
    app.set_monitor_failure("no display");
    app.set_cursor_position(Point{10, 10});
    position_overlay(app);
    EXPECT_FALSE(app.geometry(OVERLAY).position.has_value());
}

// Monitor and pointer are both available, so the missing window is the sole reason to stop.
// Placement must notice it before making any window call.
TEST(OverlayPlacementFailures, WithoutAnOverlayNothingIsAsked) {
    FakeAppHandle app;
    app.set_monitors({PRIMARY});
    app.set_cursor_position(Point{10, 10});
    position_overlay(app);
    EXPECT_TRUE(app.window_calls().empty());
    EXPECT_FALSE(app.geometry(OVERLAY).position.has_value());
}

// The same refused move goes through both entry points. The direct call hands the error back with
// its "Window error: " prefix, while placement swallows it, because a misplaced overlay must not
// stop its caller.
TEST(OverlayPlacementFailures, AFailedMoveIsTheShellsErrorForTheCallerAndIgnoredByPlacement) {
    FakeAppHandle app;
    app.add_window(OVERLAY);
    app.set_window_failure(OVERLAY, "the window is gone");
    app.set_monitors({PRIMARY});
    app.set_cursor_position(Point{10, 10});

    const Status moved = set_overlay_position(app, OVERLAY, 1, 2);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().display(), "Window error: the window is gone");
    position_overlay(app);  // must neither throw nor crash
    EXPECT_FALSE(app.geometry(OVERLAY).position.has_value());
}

// Two functions compute the position: one when the window is created, one when it is moved later.
// If their formulas drifted apart, the overlay would jump on its first move. The comparison is
// exact, with no tolerance for rounding.
TEST(OverlayPlacementFormula, MatchesTheCreationStepsRuleOnTheSameMonitor) {
    FakeAppHandle app;
    app.set_monitors({RIGHT});
    const LogicalPosition initial = initial_overlay_position(app);
    EXPECT_EQ(overlay_position_on(RIGHT), initial);
}

// ---- commands

struct Reply {
    bool ok = false;
    // The parsed reply: the result on success, or the error message as a JSON string when `ok` is
    // false.
    Json value;
};

// Runs one command through the table and blocks until it answers, so that tests can treat an
// asynchronous reply as a return value.
Reply call(AppHandle& app, const CommandTable& table, std::string name, Json args) {
    // Shared between this function and the callback. An answer that comes after the timeout still
    // finds a live promise, and a callback dropped without being called shows up as a timeout
    // instead of a broken-promise exception, since the local copy keeps the promise alive.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    // A promise accepts one value, so a command that answered twice would throw from this
    // callback.
    CommandCall command{std::move(name), std::move(args), "main",
                        [promise](CommandReply reply) { promise->set_value(std::move(reply)); }};
    EXPECT_TRUE(invoke_handler(table, app, std::move(command)));
    if (future.wait_for(PATIENCE) != std::future_status::ready)
        return {false, "never answered"};
    const CommandReply reply = future.get();
    return {reply.ok, Json::parse(reply.json)};
}

// These two cells belong to the process and not to an app instance, so a count or a lock left by
// one test would change what the next one sees. The fixture clears them both before and after each
// test.
void reset_process_cells() {
    processing_count().store(0);
    recording_lock_since().lock_unchecked()->reset();
}

// Records the addresses it was given; fails with `failure` when set.
class RecordingOpener : public Opener {
  public:
    Status open_url(std::string_view url) override {
        std::lock_guard lock(mutex_);
        // A failing call returns before the address is stored, so `opened()` lists successful
        // hand-overs only.
        if (failure)
            return fail(AppError::internal(*failure));
        // Copies the text, because the view may not outlive the call.
        opened_.emplace_back(url);
        return {};
    }
    // Returns a copy, so the caller can compare the list after the lock is released.
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    // To be set before the command is called; the text becomes the message of an internal error.
    std::optional<std::string> failure;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

// Holds a fake app with the overlay commands registered and the two states they look up. No
// overlay window is added here: tests that need one add it themselves, which lets the case without
// an overlay use the same fixture.
class OverlayCommands : public ::testing::Test {
  protected:
    OverlayCommands() {
        reset_process_cells();
        add_overlay_commands(table);
        state = std::make_shared<AppState>("/nonexistent", std::vector<Note>{}, Settings{},
                                           std::nullopt, std::nullopt, std::nullopt);
        EXPECT_TRUE(app.states().manage(state));
        // The app and the fixture share one opener, so a test can set its failure or read its list
        // while the command uses it. The member initialiser has already created it when this body
        // runs.
        EXPECT_TRUE(app.states().manage(std::make_shared<UrlOpenerState>(opener)));
    }
    ~OverlayCommands() override { reset_process_cells(); }

    // Collects the states sent to the overlay in emission order, and checks on the way that none
    // of the events was aimed at a single window.
    std::vector<std::string> overlay_states() const {
        std::vector<std::string> states;
        for (const auto& event : app.events_named(OVERLAY_STATE_EVENT)) {
            EXPECT_FALSE(event.target.has_value()) << "the state goes to every window";
            states.push_back(event.payload.at("state").get<std::string>());
        }
        return states;
    }

    FakeAppHandle app;
    CommandTable table;
    std::shared_ptr<AppState> state;
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
};

// A missing overlay is not an error: both commands succeed, and no event goes out to the other
// windows either.
TEST_F(OverlayCommands, ShowAndHideSayNothingWithoutAnOverlay) {
    EXPECT_TRUE(call(app, table, "show_overlay", Json::object()).ok);
    EXPECT_TRUE(call(app, table, "hide_overlay", Json::object()).ok);
    EXPECT_TRUE(app.events().empty());
}

TEST_F(OverlayCommands, ShowTellsTheOverlayRecordingAndTouchesNoWindow) {
    // The window starts hidden, so an attempt to show it would appear among the window calls. The
    // command is expected to send the state and nothing else.
    app.add_window(OVERLAY, /*visible=*/false);
    const Reply reply = call(app, table, "show_overlay", Json::object());
    EXPECT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, Json(nullptr));
    EXPECT_EQ(overlay_states(), std::vector<std::string>{"recording"});
    EXPECT_TRUE(app.window_calls().empty());
}

// Walks through three situations with one hide in each. The processing count stays raised
// throughout, so the changes in the answer come from the recording lock alone.
TEST_F(OverlayCommands, HideReportsOnlyAFreshCaptureNeverProcessing) {
    app.add_window(OVERLAY);
    const auto now = std::chrono::steady_clock::now();

    begin_processing(app, now);  // a take is only being transcribed
    EXPECT_TRUE(call(app, table, "hide_overlay", Json::object()).ok);
    // Confirms the premise: the app as a whole does report "processing" at this moment, yet the
    // overlay is told "idle".
    EXPECT_EQ(app.events_named(RECORDING_STATE_EVENT).back().payload.at("state"), "processing");

    // The lock is now held and fresh, so hiding the overlay during a capture must still report
    // "recording".
    ASSERT_TRUE(try_acquire_recording_lock(app, *state, now));
    EXPECT_TRUE(call(app, table, "hide_overlay", Json::object()).ok);

    // A lock left unrenewed past the maximum is leaked: the overlay shows nothing.
    *recording_lock_since().lock_unchecked() = now - RECORDING_LOCK_MAX - std::chrono::seconds(1);
    EXPECT_TRUE(call(app, table, "hide_overlay", Json::object()).ok);

    EXPECT_EQ(overlay_states(), (std::vector<std::string>{"idle", "recording", "idle"}));
    EXPECT_TRUE(app.window_calls().empty()) << "hiding the overlay hides no window";
}

// Both commands must pass a failed emission on to the caller. The window exists, otherwise they
// would have nothing to send and would succeed.
TEST_F(OverlayCommands, AFailedEmissionIsAWindowError) {
    app.add_window(OVERLAY);
    app.set_emit_failure("the page is gone");
    for (const std::string name : {"show_overlay", "hide_overlay"}) {
        const Reply reply = call(app, table, name, Json::object());
        EXPECT_FALSE(reply.ok) << name;
        EXPECT_EQ(reply.value, Json("Window error: the page is gone")) << name;
    }
}

struct UrlCase {
    std::string name;
    std::string url;
    bool accepted;
};

// Reuses the command fixture and adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base, which is why the interface class is used instead.
class ExternalUrl : public OverlayCommands, public ::testing::WithParamInterface<UrlCase> {};

// An accepted address must reach the opener byte for byte and exactly once. A refused one must be
// stopped before the opener is asked, so the error text alone is not enough and the opener's list
// is checked too.
TEST_P(ExternalUrl, OnlyExactHttpAndHttpsPrefixesReachTheOpenerWhole) {
    const Reply reply = call(app, table, "open_external_url", {{"url", GetParam().url}});
    EXPECT_EQ(reply.ok, GetParam().accepted) << reply.value;
    if (GetParam().accepted) {
        EXPECT_EQ(reply.value, Json(nullptr));
        EXPECT_EQ(opener->opened(), std::vector<std::string>{GetParam().url});
    } else {
        EXPECT_EQ(reply.value, Json("Internal error: open_external_url only accepts http(s) URLs"));
        EXPECT_TRUE(opener->opened().empty()) << "a refused address never reaches the opener";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ExternalUrl,
    ::testing::Values(UrlCase{"Https", "https://aistudio.google.com/apikey", true},
                      UrlCase{"HttpWithNothingAfter", "http://", true},
                      UrlCase{"SpacesAndQuotesStayInOneArgument",
                              "https://x.test/a b?q='1' \"2\";rm -rf ~", true},
                      UrlCase{"File", "file:///etc/passwd", false},
                      UrlCase{"Javascript", "javascript:alert(1)", false},
                      UrlCase{"CapitalScheme", "HTTPS://example.com", false},
                      UrlCase{"MixedCaseScheme", "Http://example.com", false},
                      UrlCase{"OtherScheme", "ftp://example.com", false},
                      UrlCase{"LeadingSpace", " https://example.com", false},
                      UrlCase{"SchemeWithoutSlashes", "https:example.com", false},
                      UrlCase{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

// The address is acceptable, so the failure comes from the opener itself. Its text must reach the
// caller unchanged behind the "Internal error: " prefix.
TEST_F(OverlayCommands, AnOpenerThatCannotStartIsAnInternalError) {
    opener->failure = "No such file or directory (os error 2)";
    const Reply reply = call(app, table, "open_external_url", {{"url", "https://example.com"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json("Internal error: No such file or directory (os error 2)"));
}

// A missing argument is reported while the arguments are read, with a message naming both the key
// and the command. This differs from an empty address, which is read and then refused by the
// prefix check.
TEST_F(OverlayCommands, OpenExternalUrlNeedsItsAddress) {
    const Reply reply = call(app, table, "open_external_url", Json::object());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json("invalid args `url` for command `open_external_url`: command "
                                "open_external_url missing required key url"));
}

}  // namespace
}  // namespace quillan
