// The two global shortcuts: start-up resolution and registration, the notices, the press
// handler and its test mode, and the two commands.
#include "commands/takes/hotkeys.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/accelerator.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_global_shortcuts.hpp"

namespace quillan {
namespace {

using test::FakeAppHandle;
using test::FakeGlobalShortcuts;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Limit for a command's reply; a reply that never comes fails the check that waits for it.
constexpr std::chrono::seconds PATIENCE{10};
// Fixed starting point in milliseconds for the press tests. Their times are this plus an offset,
// so the edges of the test period are exact and do not depend on the real clock.
constexpr std::uint64_t NOW = 1'750'000'000'000;

// Unwraps without checking for an error, so it takes only texts that parse.
Shortcut shortcut_of(std::string_view text) {
    return parse_shortcut(text).value();
}

// Leaves `mutex` poisoned: a holder's work ends in an exception inside the lock.
template <typename T>
void poison(Mutex<T>& mutex) {
    try {
        // Must be a named variable, still alive at the throw: the mutex is poisoned by an
        // exception passing through a held guard.
        auto guard = mutex.lock_unchecked();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(mutex.is_poisoned());
}

// Supplies the two values that the expected notices share. Requests are compared whole, so these
// are checked along with title and body.
NotificationRequest settings_notice(std::string title, std::string body) {
    return NotificationRequest{std::move(title), std::move(body), "settings", false};
}

// Resets the process-wide test deadline around each test.
class Hotkeys : public ::testing::Test {
  protected:
    // Zero is the value for test mode off. Clearing it afterwards matters as well, since several
    // tests end with a deadline still set.
    void SetUp() override { hotkey_test_deadline().store(0); }
    void TearDown() override { hotkey_test_deadline().store(0); }

    // Builds the state the way a start does: the texts go through the resolver, then settings and
    // parsed shortcuts are stored side by side. No poster is passed, so a fallback to a default
    // would go unannounced; give it texts that parse. The reference lasts as long as the app.
    AppState& make_state(std::string toggle_text, std::string ptt_text) {
        Settings settings;
        settings.hotkey_toggle = std::move(toggle_text);
        settings.hotkey_ptt = std::move(ptt_text);
        // Has to run before the state is created, because it may rewrite the texts in `settings`,
        // which are handed on just after.
        const auto resolved = resolve_startup_shortcuts(settings, {});
        app.states().emplace<AppState>("/nonexistent", std::vector<Note>{}, settings, std::nullopt,
                                       resolved.toggle, resolved.ptt);
        return *try_app_state(app.states());
    }

    // Collects notices in the order they are posted. It captures the fixture, so it must not be
    // used after the test.
    NoticePoster poster() {
        return [this](NotificationRequest request) { notices.push_back(std::move(request)); };
    }

    // The fixture's clock, its wall time put at `wall_ms` milliseconds since 1970.
    const Clock& clock_at(std::uint64_t wall_ms) {
        // There is one clock for the whole fixture. A later call moves it for everyone who holds
        // the reference, so pass the result straight to the handler.
        clock.set_utc(Clock::WallTime(std::chrono::milliseconds(wall_ms)));
        return clock;
    }

    FakeAppHandle app{1};
    test::FakeClock clock;
    std::vector<NotificationRequest> notices;
};

// --- resolution -------------------------------------------------------------------------

struct ResolutionCase {
    std::string name;
    std::string toggle;
    std::string ptt;
    // The text left in the settings, which must also parse to the shortcut that was resolved. It
    // equals the input when that was usable.
    std::string toggle_after;
    std::string ptt_after;
    // Without line ends, which the test adds; the toggle's line comes before push-to-talk's.
    std::vector<std::string> log_lines;
    // Empty when no notice may be posted. Otherwise exactly one is expected, even if both texts
    // were unusable.
    std::optional<std::string> notice_body;
};

class StartupResolution : public Hotkeys, public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(StartupResolution, UnusableStoredTextsFallBackToTheirDefaultsWithOneNotice) {
    const auto& param = GetParam();
    Settings settings;
    settings.hotkey_toggle = param.toggle;
    settings.hotkey_ptt = param.ptt;

    // The capture covers only the call under test and is closed before the checks, so their own
    // output cannot get into the compared log.
    CaptureStderr();
    const auto resolved = resolve_startup_shortcuts(settings, poster());
    const std::string log = GetCapturedStderr();

    // The resolver changes the settings it is given and does not merely return shortcuts; later
    // readers of the texts must see the default, not the unusable entry.
    EXPECT_EQ(settings.hotkey_toggle, param.toggle_after);
    EXPECT_EQ(settings.hotkey_ptt, param.ptt_after);
    EXPECT_EQ(resolved.toggle, shortcut_of(param.toggle_after));
    EXPECT_EQ(resolved.ptt, shortcut_of(param.ptt_after));
    std::string expected_log;
    for (const auto& line : param.log_lines)
        expected_log += line + "\n";
    // Compares the complete output, so an extra line for a usable shortcut would fail as well.
    EXPECT_EQ(log, expected_log);
    if (param.notice_body) {
        ASSERT_EQ(notices.size(), 1U);
        EXPECT_EQ(notices[0], settings_notice("Quillan reset a shortcut", *param.notice_body));
    } else {
        EXPECT_TRUE(notices.empty());
    }
}

// A bad text costs only its own role: with "Alt+KeyT" and an empty push-to-talk text, the toggle
// stays and push-to-talk becomes Alt+KeyR. The notice quotes the text as stored, hence the empty
// brackets. With both unusable there are two log lines but one notice naming both.
INSTANTIATE_TEST_SUITE_P(
    Hotkeys, StartupResolution,
    ::testing::Values(
        ResolutionCase{"BothUsable",
                       "Ctrl+Shift+F1",
                       "Alt+KeyT",
                       "Ctrl+Shift+F1",
                       "Alt+KeyT",
                       {},
                       std::nullopt},
        ResolutionCase{
            "ToggleUnusable",
            "Alt+Banana",
            "Alt+KeyT",
            "Alt+Space",
            "Alt+KeyT",
            {"[hotkeys] Invalid shortcut 'Alt+Banana': unknown key 'Banana' — falling back to "
             "default toggle hotkey"},
            "The recording (Alt+Banana) shortcut could not be used, so Quillan switched it back "
            "to the default. Open Settings to pick another."},
        ResolutionCase{
            "PttUnusable",
            "Alt+KeyT",
            "",
            "Alt+KeyT",
            "Alt+KeyR",
            {"[hotkeys] Invalid shortcut '': no key given — falling back to default PTT hotkey"},
            "The push-to-talk () shortcut could not be used, so Quillan switched it back to the "
            "default. Open Settings to pick another."},
        ResolutionCase{"BothUnusable",
                       "Space+Alt",
                       "Alt++R",
                       "Alt+Space",
                       "Alt+KeyR",
                       {"[hotkeys] Invalid shortcut 'Space+Alt': 'Alt' follows the key 'Space'; "
                        "the key comes last — falling back to default toggle hotkey",
                        "[hotkeys] Invalid shortcut 'Alt++R': an empty part — falling back to "
                        "default PTT hotkey"},
                       "The recording (Space+Alt) and the push-to-talk (Alt++R) shortcut could "
                       "not be used, so Quillan switched it back to the default. Open Settings "
                       "to pick another."}),
    [](const auto& info) { return info.param.name; });

// --- registration -----------------------------------------------------------------------

struct RegistrationCase {
    std::string name;
    std::string toggle;
    std::string ptt;
    // Canonical texts the fake will turn down, whatever spelling the settings use.
    std::set<std::string> refused;
    std::vector<std::string> requested;  // canonical texts, in order
    // Each row holds the text from the settings, the error, the role and whether the grab
    // succeeded.
    std::vector<HotkeyRegistration> rows;
    std::vector<NotificationRequest> notices;
};

class StartupRegistration : public Hotkeys,
                            public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(StartupRegistration, RecordsEachRoleAndTellsTheUserWhatFailed) {
    const auto& param = GetParam();
    FakeGlobalShortcuts shortcuts;
    for (const auto& text : param.refused)
        shortcuts.refuse(text);
    app.set_global_shortcuts(&shortcuts);
    // The texts reach the registration through this state, while the shortcuts to grab are passed
    // as parsed values. Rows show the former and the grabs use the latter.
    AppState& state = make_state(param.toggle, param.ptt);
    HotkeyState hotkeys;

    CaptureStderr();
    register_startup_shortcuts(app, state, hotkeys,
                               {shortcut_of(param.toggle), shortcut_of(param.ptt)}, poster());
    (void)GetCapturedStderr();

    // The fake lists refused attempts too, so this checks what was asked for and in which order,
    // not what is bound in the end.
    EXPECT_EQ(shortcuts.registered(), param.requested);
    EXPECT_EQ(*hotkeys.rows.lock_unchecked(), param.rows);
    EXPECT_EQ(notices, param.notices);
}

// The sentence names the shortcut once, in the toggle's spelling: the push-to-talk text "option +
// space" would give the label "Alt+space", with a small s.
const std::string ATTENTION_ALT_SPACE =
    "Toggle and push-to-talk hotkeys must differ — both are set to Alt+Space. Open Quillan "
    "Settings to pick a different push-to-talk shortcut.";

// A refused toggle does not stop push-to-talk from being tried. One shortcut can appear in three
// spellings: the row keeps "CommandOrControl+Shift+Space", the error has "Control+Shift+Space" and
// the notice says "Ctrl+Shift+Space". Equal shortcuts cause one request, and push-to-talk is
// marked "duplicate" without an attempt; if that request is refused, the notice about equal
// shortcuts comes first and the other names only the recording role.
INSTANTIATE_TEST_SUITE_P(
    Hotkeys, StartupRegistration,
    ::testing::Values(
        RegistrationCase{"BothRegistered",
                         "Alt+Space",
                         "Alt+KeyR",
                         {},
                         {"Alt+Space", "Alt+KeyR"},
                         {{"Alt+Space", "", "toggle", true}, {"Alt+KeyR", "", "ptt", true}},
                         {}},
        RegistrationCase{
            "ToggleRefused",
            "CommandOrControl+Shift+Space",
            "Alt+KeyR",
            {"Control+Shift+Space"},
            {"Control+Shift+Space", "Alt+KeyR"},
            {{"CommandOrControl+Shift+Space", "HotKey already registered: Control+Shift+Space",
              "toggle", false},
             {"Alt+KeyR", "", "ptt", true}},
            {settings_notice("Quillan — shortcut unavailable",
                             "Another app is already using the recording (Ctrl+Shift+Space) "
                             "shortcut, so it will not work. Open Quillan Settings to pick a "
                             "different one.")}},
        RegistrationCase{
            "BothRefused",
            "Alt+Space",
            "super+keya",
            {"Alt+Space", "Super+KeyA"},
            {"Alt+Space", "Super+KeyA"},
            {{"Alt+Space", "HotKey already registered: Alt+Space", "toggle", false},
             {"super+keya", "HotKey already registered: Super+KeyA", "ptt", false}},
            {settings_notice("Quillan — shortcuts unavailable",
                             "Another app is already using the recording (Alt+Space) and the "
                             "push-to-talk (Win+keya) shortcut, so it will not work. Open "
                             "Quillan Settings to pick a different one.")}},
        // Different texts that parse to one combination are the same shortcut.
        RegistrationCase{
            "EqualShortcutsBoundOnce",
            "Alt+Space",
            "option + space",
            {},
            {"Alt+Space"},
            {{"Alt+Space", "", "toggle", true}, {"option + space", "duplicate", "ptt", false}},
            {settings_notice("Quillan — shortcuts need attention", ATTENTION_ALT_SPACE)}},
        RegistrationCase{
            "EqualShortcutsRefused",
            "Alt+Space",
            "Alt+Space",
            {"Alt+Space"},
            {"Alt+Space"},
            {{"Alt+Space", "HotKey already registered: Alt+Space", "toggle", false},
             {"Alt+Space", "duplicate", "ptt", false}},
            {settings_notice("Quillan — shortcuts need attention", ATTENTION_ALT_SPACE),
             settings_notice("Quillan — shortcut unavailable",
                             "Another app is already using the recording (Alt+Space) shortcut, "
                             "so it will not work. Open Quillan Settings to pick a different "
                             "one.")}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Hotkeys, RefusedRegistrationIsLoggedWithRoleTextAndError) {
    FakeGlobalShortcuts shortcuts;
    shortcuts.refuse("Alt+KeyR");
    app.set_global_shortcuts(&shortcuts);

    CaptureStderr();
    // The parsed shortcut is what gets grabbed; the text beside it is only for the row and the
    // log. So "alt+r" appears as typed, while the error names the canonical Alt+KeyR.
    const auto row = register_hotkey(app, "ptt", shortcut_of("alt+r"), "alt+r");
    EXPECT_EQ(GetCapturedStderr(),
              "[hotkeys] failed to register the ptt hotkey (alt+r): HotKey already registered: "
              "Alt+KeyR\n");
    EXPECT_EQ(row,
              (HotkeyRegistration{"alt+r", "HotKey already registered: Alt+KeyR", "ptt", false}));
}

TEST_F(Hotkeys, EqualShortcutsAreLoggedAsBoundOnce) {
    AppState& state = make_state("Alt+Space", "Alt+Space");
    HotkeyState hotkeys;
    CaptureStderr();
    register_startup_shortcuts(app, state, hotkeys,
                               {shortcut_of("Alt+Space"), shortcut_of("Alt+Space")}, poster());
    // An exact match: this is the only line logged, so the skipped push-to-talk must not also be
    // reported as a failed registration.
    EXPECT_EQ(GetCapturedStderr(),
              "[hotkeys] toggle and push-to-talk are both Alt+Space — binding it once\n");
}

TEST_F(Hotkeys, PoisonedSettingsLockGivesEmptyTextsAndLabels) {
    FakeGlobalShortcuts shortcuts;
    shortcuts.refuse("Alt+Space");
    app.set_global_shortcuts(&shortcuts);
    AppState& state = make_state("Alt+Space", "Alt+KeyR");
    // Poisoned after the state was built, so only the registration meets the bad lock.
    poison(state.settings);
    HotkeyState hotkeys;

    CaptureStderr();
    register_startup_shortcuts(app, state, hotkeys,
                               {shortcut_of("Alt+Space"), shortcut_of("Alt+KeyR")}, poster());
    (void)GetCapturedStderr();

    // The grabs still go ahead because the parsed shortcuts come in as arguments. Only the texts
    // are lost: push-to-talk is registered with an empty text, and the notice has empty brackets
    // where the label would be.
    EXPECT_EQ(
        *hotkeys.rows.lock_unchecked(),
        (std::vector<HotkeyRegistration>{
            {"", "HotKey already registered: Alt+Space", "toggle", false}, {"", "", "ptt", true}}));
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_EQ(notices[0].body,
              "Another app is already using the recording () shortcut, so it will not work. "
              "Open Quillan Settings to pick a different one.");
}

TEST_F(Hotkeys, PoisonedTableKeepsWhatItHeld) {
    AppState& state = make_state("Alt+Space", "Alt+KeyR");
    // A shortcut that this registration would never write, so any replacement or added row is
    // visible.
    const std::vector<HotkeyRegistration> earlier = {{"F1", "", "toggle", true}};
    HotkeyState hotkeys;
    *hotkeys.rows.lock_unchecked() = earlier;
    // The rows go in first, then the lock is poisoned. The registration must drop its own result
    // without raising an error.
    poison(hotkeys.rows);

    register_startup_shortcuts(app, state, hotkeys,
                               {shortcut_of("Alt+Space"), shortcut_of("Alt+KeyR")}, poster());
    EXPECT_EQ(*hotkeys.rows.lock_unchecked(), earlier);
}

// --- labels -----------------------------------------------------------------------------

TEST(ShortcutLabel, NamesModifiersAsTheUserKnowsThemAndKeepsKeys) {
    // Known modifier names are translated in any letter case, and every other part is kept as
    // typed, so "super + keya" gives "Win+keya". Empty parts vanish, repeats stay and an unknown
    // name such as "Hyper" passes through. The text need not be a valid shortcut: the parser
    // refuses an empty part, but "Option++F5" still gets the label "Alt+F5".
    const std::vector<std::pair<std::string, std::string>> examples = {
        {"CommandOrControl+Shift+Space", "Ctrl+Shift+Space"},
        {"Alt+KeyR", "Alt+KeyR"},
        {"super + keya", "Win+keya"},
        {"Option++F5", "Alt+F5"},
        {"CMD+meta+Command+x", "Win+Win+Win+x"},
        {"cmdorctrl+control+CTRL+alt", "Ctrl+Ctrl+Ctrl+Alt"},
        {"SHIFT+Hyper", "Shift+Hyper"},
        {"  ", ""},
        {"", ""},
    };
    // Prints the input on failure, since all the examples share this one check.
    for (const auto& [accelerator, label] : examples)
        EXPECT_EQ(shortcut_label(accelerator), label) << accelerator;
}

// --- the press handler ------------------------------------------------------------------

struct PressCase {
    std::string name;
    std::string toggle;
    std::string ptt;
    // These poison the lock of one role's shortcut after the state is built, so the handler cannot
    // read that role.
    bool poison_toggle = false;
    bool poison_ptt = false;
    // Test mode switched on at NOW, and the handler's clock this long after; none for off.
    std::optional<std::uint64_t> test_mode_age;
    // Text of the shortcut reported to the handler; it may be spelled differently from the stored
    // one.
    std::string fired;
    ShortcutState state = ShortcutState::Pressed;
    // Event names with their payloads, in order; an empty list means the press must emit nothing.
    std::vector<std::pair<std::string, Json>> expected;
};

class PressHandler : public Hotkeys, public ::testing::WithParamInterface<PressCase> {};

TEST_P(PressHandler, EmitsTheEventOfTheRoleAndState) {
    const auto& param = GetParam();
    AppState& state = make_state(param.toggle, param.ptt);
    if (param.poison_toggle)
        poison(state.hotkey_toggle);
    if (param.poison_ptt)
        poison(state.hotkey_ptt);
    // Used when test mode is off. The deadline is then zero, so this time lies past it and the
    // ordinary events apply.
    std::uint64_t now = NOW + 5'000'000;
    if (param.test_mode_age) {
        // Opens the period at NOW, so the age given in the case is exactly how far into it the
        // press falls.
        set_hotkey_test_mode(true, NOW);
        now = NOW + *param.test_mode_age;
    }

    on_global_shortcut(app, shortcut_of(param.fired), param.state, clock_at(now));

    std::vector<std::pair<std::string, Json>> emitted;
    for (const auto& event : app.events()) {
        EXPECT_FALSE(event.target.has_value()) << event.event << " must go to every window";
        emitted.emplace_back(event.event, event.payload);
    }
    // Compares the full list, so a second event for the same press would fail.
    EXPECT_EQ(emitted, param.expected);
}

// Ordinary events carry no data, and their payload is JSON null.
const Json NONE = nullptr;
// In test mode both roles send the same event, so the payload has to say which one was pressed.
// Outside it, the event name tells them apart.
const Json TEST_TOGGLE = {{"role", "toggle"}};
const Json TEST_PTT = {{"role", "ptt"}};
constexpr auto PRESS = ShortcutState::Pressed;
constexpr auto RELEASE = ShortcutState::Released;

// The toggle acts on press only; push-to-talk sends a start on press and a stop on release. Test
// mode reports presses and swallows releases. It lasts 120,000 ms with the end excluded: at
// 119,999 a press is still a test, at 120,000 a release sends the real stop. The toggle is matched
// first, so with equal shortcuts a release does nothing. A role whose lock is poisoned matches
// nothing and leaves the other working.
INSTANTIATE_TEST_SUITE_P(
    Hotkeys, PressHandler,
    ::testing::Values(
        PressCase{"TogglePress",
                  "Alt+Space",
                  "Alt+KeyR",
                  false,
                  false,
                  std::nullopt,
                  "Alt+Space",
                  PRESS,
                  {{"hotkey-recording-toggle", NONE}}},
        PressCase{"ToggleRelease",
                  "Alt+Space",
                  "Alt+KeyR",
                  false,
                  false,
                  std::nullopt,
                  "Alt+Space",
                  RELEASE,
                  {}},
        PressCase{"PttPress",
                  "Alt+Space",
                  "Alt+KeyR",
                  false,
                  false,
                  std::nullopt,
                  "Alt+KeyR",
                  PRESS,
                  {{"hotkey-ptt-start", NONE}}},
        PressCase{"PttRelease",
                  "Alt+Space",
                  "Alt+KeyR",
                  false,
                  false,
                  std::nullopt,
                  "Alt+KeyR",
                  RELEASE,
                  {{"hotkey-ptt-stop", NONE}}},
        PressCase{"MatchesByCombinationNotText",
                  "Alt+Space",
                  "Alt+KeyR",
                  false,
                  false,
                  std::nullopt,
                  "option+r",
                  PRESS,
                  {{"hotkey-ptt-start", NONE}}},
        PressCase{"UnknownShortcut",
                  "Alt+Space",
                  "Alt+KeyR",
                  false,
                  false,
                  std::nullopt,
                  "Alt+KeyT",
                  PRESS,
                  {}},
        PressCase{"TestToggle",
                  "Alt+Space",
                  "Alt+KeyR",
                  false,
                  false,
                  0,
                  "Alt+Space",
                  PRESS,
                  {{"hotkey-test-pressed", TEST_TOGGLE}}},
        PressCase{"TestPtt",
                  "Alt+Space",
                  "Alt+KeyR",
                  false,
                  false,
                  119'999,
                  "Alt+KeyR",
                  PRESS,
                  {{"hotkey-test-pressed", TEST_PTT}}},
        PressCase{"TestPttRelease",
                  "Alt+Space",
                  "Alt+KeyR",
                  false,
                  false,
                  1'000,
                  "Alt+KeyR",
                  RELEASE,
                  {}},
        PressCase{"TestToggleRelease",
                  "Alt+Space",
                  "Alt+KeyR",
                  false,
                  false,
                  1'000,
                  "Alt+Space",
                  RELEASE,
                  {}},
        PressCase{
            "TestUnknownShortcut", "Alt+Space", "Alt+KeyR", false, false, 1'000, "F1", PRESS, {}},
        PressCase{"TestModeRunsOutAfterTwoMinutes",
                  "Alt+Space",
                  "Alt+KeyR",
                  false,
                  false,
                  120'000,
                  "Alt+KeyR",
                  RELEASE,
                  {{"hotkey-ptt-stop", NONE}}},
        PressCase{"EqualShortcutsPressActsAsToggle",
                  "Alt+Space",
                  "Alt+Space",
                  false,
                  false,
                  std::nullopt,
                  "Alt+Space",
                  PRESS,
                  {{"hotkey-recording-toggle", NONE}}},
        PressCase{"EqualShortcutsReleaseDoesNothing",
                  "Alt+Space",
                  "Alt+Space",
                  false,
                  false,
                  std::nullopt,
                  "Alt+Space",
                  RELEASE,
                  {}},
        PressCase{"EqualShortcutsTestIsToggle",
                  "Alt+Space",
                  "Alt+Space",
                  false,
                  false,
                  10,
                  "Alt+Space",
                  PRESS,
                  {{"hotkey-test-pressed", TEST_TOGGLE}}},
        PressCase{"PoisonedToggleMatchesNothing",
                  "Alt+Space",
                  "Alt+KeyR",
                  true,
                  false,
                  std::nullopt,
                  "Alt+Space",
                  PRESS,
                  {}},
        PressCase{"PoisonedToggleLeavesPtt",
                  "Alt+Space",
                  "Alt+KeyR",
                  true,
                  false,
                  std::nullopt,
                  "Alt+KeyR",
                  PRESS,
                  {{"hotkey-ptt-start", NONE}}},
        PressCase{"PoisonedPttMatchesNothing",
                  "Alt+Space",
                  "Alt+KeyR",
                  false,
                  true,
                  10,
                  "Alt+KeyR",
                  PRESS,
                  {}},
        // With the toggle's lock poisoned, the shared shortcut is push-to-talk's.
        PressCase{"PoisonedToggleEqualShortcutsIsPtt",
                  "Alt+Space",
                  "Alt+Space",
                  true,
                  false,
                  std::nullopt,
                  "Alt+Space",
                  RELEASE,
                  {{"hotkey-ptt-stop", NONE}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Hotkeys, TestModeOffEndsTheTestAtOnce) {
    make_state("Alt+Space", "Alt+KeyR");
    set_hotkey_test_mode(true, NOW);
    // Switching off clears the deadline. The press one millisecond later is well inside the two
    // minutes opened above, so an ordinary event proves that the period was ended and did not run
    // out.
    set_hotkey_test_mode(false, NOW + 1);
    on_global_shortcut(app, shortcut_of("Alt+Space"), PRESS, clock_at(NOW + 2));
    ASSERT_EQ(app.events().size(), 1U);
    EXPECT_EQ(app.events()[0].event, "hotkey-recording-toggle");
}

TEST_F(Hotkeys, TestModeAgainStartsANewPeriodFromThatCall) {
    make_state("Alt+Space", "Alt+KeyR");
    set_hotkey_test_mode(true, NOW);
    // The new period counts from this call and ends at NOW + 220,000, not at NOW + 120,000 as the
    // first would have. The press at 219,999 is still a test, and the one at 220,000 is an
    // ordinary toggle.
    set_hotkey_test_mode(true, NOW + 100'000);
    on_global_shortcut(app, shortcut_of("Alt+Space"), PRESS, clock_at(NOW + 219'999));
    on_global_shortcut(app, shortcut_of("Alt+Space"), PRESS, clock_at(NOW + 220'000));
    ASSERT_EQ(app.events().size(), 2U);
    EXPECT_EQ(app.events()[0].event, "hotkey-test-pressed");
    EXPECT_EQ(app.events()[1].event, "hotkey-recording-toggle");
}

TEST_F(Hotkeys, HandlerBeforeTheStateExistsDoesNothing) {
    // No state has been created in this test, so the handler must cope with finding none and
    // return without emitting.
    on_global_shortcut(app, shortcut_of("Alt+Space"), PRESS, clock_at(NOW));
    EXPECT_TRUE(app.events().empty());
}

TEST_F(Hotkeys, FailedEmissionIsDropped) {
    make_state("Alt+Space", "Alt+KeyR");
    // Makes the emission of the press fail. The handler must neither throw nor keep the event for
    // later, so once emission works again only the release's stop is recorded.
    app.set_emit_failure("no window");
    on_global_shortcut(app, shortcut_of("Alt+KeyR"), PRESS, clock_at(NOW));
    app.set_emit_failure(std::nullopt);
    on_global_shortcut(app, shortcut_of("Alt+KeyR"), RELEASE, clock_at(NOW));
    ASSERT_EQ(app.events().size(), 1U);
    EXPECT_EQ(app.events()[0].event, "hotkey-ptt-stop");
}

// --- the commands -----------------------------------------------------------------------

struct Reply {
    bool ok = false;
    Json value;
};

// Simply blocks until the reply comes and runs no main-thread work meanwhile, so it suits commands
// that finish without help from the calling thread.
Reply call(AppHandle& app, const CommandTable& table, std::string name, Json args) {
    // The callback refers to this local promise, so the function may not return before the reply
    // is set; the get() below makes sure of that.
    std::promise<CommandReply> promise;
    auto future = promise.get_future();
    CommandCall command{std::move(name), std::move(args), "main",
                        [&promise](CommandReply reply) { promise.set_value(std::move(reply)); }};
    EXPECT_TRUE(invoke_handler(table, app, std::move(command)));
    EXPECT_EQ(future.wait_for(PATIENCE), std::future_status::ready);
    const CommandReply reply = future.get();
    return {reply.ok, Json::parse(reply.json)};
}

class HotkeyCommands : public Hotkeys {
  protected:
    // Registers only the hotkey commands, in a fresh table for each test. The member is already
    // constructed when this body runs.
    HotkeyCommands() { add_hotkey_commands(table); }
    CommandTable table;
};

TEST_F(HotkeyCommands, StatusIsEmptyUntilTheStartUpRegistrationFilledIt) {
    // Only the row table exists at this point. The status command works without the application
    // state and answers an empty array, not an error, before any registration.
    app.states().emplace<HotkeyState>();
    const Reply before = call(app, table, "hotkey_status", Json::object());
    ASSERT_TRUE(before.ok) << before.value;
    EXPECT_EQ(before.value, Json::array());

    AppState& state = make_state("Alt+Space", "CmdOrCtrl+KeyB");
    register_startup_shortcuts(app, state, *app.states().try_get<HotkeyState>(),
                               {shortcut_of("Alt+Space"), shortcut_of("CmdOrCtrl+KeyB")}, poster());
    const Reply after = call(app, table, "hotkey_status", Json::object());
    ASSERT_TRUE(after.ok) << after.value;
    // Compares the dumped text rather than parsed values, which also fixes the order of the keys.
    // The accelerator is the stored text, so "CmdOrCtrl+KeyB" is not turned into its canonical
    // form.
    EXPECT_EQ(after.value.dump(),
              R"([{"role":"toggle","accelerator":"Alt+Space","registered":true,"error":""},)"
              R"({"role":"ptt","accelerator":"CmdOrCtrl+KeyB","registered":true,"error":""}])");
}

TEST_F(HotkeyCommands, StatusFailsOnAPoisonedTable) {
    app.states().emplace<HotkeyState>();
    // Registration passes over a poisoned table in silence, but the status command must report it:
    // an empty list would look like a start without shortcuts.
    poison(app.states().try_get<HotkeyState>()->rows);
    const Reply reply = call(app, table, "hotkey_status", Json::object());
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.value.get<std::string>().find("Mutex poisoned"), std::string::npos)
        << reply.value;
}

TEST_F(HotkeyCommands, TestModeCommandOpensATwoMinutePeriodFromNow) {
    // The command reads the real clock, so the exact deadline is unknown. It was read between
    // these two samples, which puts the deadline between each of them plus the length of the
    // period.
    const std::uint64_t before = now_unix_ms();
    const Reply on = call(app, table, "set_hotkey_test_mode", {{"on", true}});
    const std::uint64_t after = now_unix_ms();
    ASSERT_TRUE(on.ok) << on.value;
    EXPECT_EQ(on.value, Json(nullptr));
    const auto deadline = static_cast<std::uint64_t>(hotkey_test_deadline().load());
    EXPECT_GE(deadline, before + HOTKEY_TEST_WINDOW_MS);
    EXPECT_LE(deadline, after + HOTKEY_TEST_WINDOW_MS);

    ASSERT_TRUE(call(app, table, "set_hotkey_test_mode", {{"on", false}}).ok);
    // Off must store exactly zero, the value that the fixture also uses for no test mode.
    EXPECT_EQ(hotkey_test_deadline().load(), 0);
}

TEST_F(HotkeyCommands, TestModeWithoutABooleanIsRefusedAndKeepsTheDeadline) {
    // Any value other than zero serves here: a refused call that switched the mode off would leave
    // zero, and one that switched it on would leave a time far larger than 42.
    hotkey_test_deadline().store(42);
    // A missing value, a string and the number 1 are all refused; nothing is converted to a
    // boolean.
    for (const Json& args : {Json::object(), Json{{"on", "yes"}}, Json{{"on", 1}}}) {
        const Reply reply = call(app, table, "set_hotkey_test_mode", args);
        EXPECT_FALSE(reply.ok) << args;
        EXPECT_EQ(hotkey_test_deadline().load(), 42) << args;
    }
}

TEST(HotkeyClock, WallClockIsInMilliseconds) {
    // Sampled before now_unix_ms(), so the second reading should not be the smaller one.
    const auto system_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    const std::uint64_t now = now_unix_ms();
    EXPECT_GE(now, system_ms);
    // The wide margin allows for a slow machine but still catches a wrong unit: seconds would fail
    // the check above, and microseconds would exceed a minute by far.
    EXPECT_LT(now - system_ms, 60'000U);
}

TEST(HotkeyCommandTable, BothCommandsAreInTheProgramTable) {
    const CommandTable table = build_command_table();
    // Stops the test on a missing entry, because the next line dereferences the same lookup.
    ASSERT_NE(table.find("hotkey_status"), nullptr);
    EXPECT_EQ(table.find("hotkey_status")->mode, CommandMode::Task);
    ASSERT_NE(table.find("set_hotkey_test_mode"), nullptr);
    // The switch has a different mode from the status command, so the two expectations cannot be
    // merged into one.
    EXPECT_EQ(table.find("set_hotkey_test_mode")->mode, CommandMode::Now);
}

}  // namespace
}  // namespace quillan
