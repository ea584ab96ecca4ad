// Changing both global shortcuts at run time: refusals that change nothing, the order of the
// grabs, the previous pair bound again when a new shortcut is refused or the file cannot be
// written, the grabs changed on the main thread while the command's worker waits (and not at
// all once the loop has ended), and the command's arguments.
#include "commands/settings_windows/hotkey_settings.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/accelerator.hpp"
#include "commands/takes/hotkeys.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_global_shortcuts.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using test::FakeAppHandle;
using test::FakeGlobalShortcuts;
using Call = FakeGlobalShortcuts::Call;

// Upper limit for a wait on another thread. It is reached only when something has gone wrong, so a
// lost hand-over shows up as a failed check.
constexpr std::chrono::seconds PATIENCE{10};

// For texts known to parse: the result is unwrapped without a look at its error. Shortcuts compare
// by combination, so an expected value can be written in any accepted spelling.
Shortcut shortcut_of(std::string_view text) {
    return parse_shortcut(text).value();
}

// Throwing while the guard is alive unwinds through it, which marks the mutex poisoned; the catch
// keeps the exception away from the test. The final ASSERT returns from this helper only, so the
// calling test carries on even if it fails.
template <typename T>
void poison(Mutex<T>& mutex) {
    try {
        // The guard needs a name: a temporary would unlock at the end of this statement, and the
        // throw would then happen outside the lock.
        auto guard = mutex.lock_unchecked();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(mutex.is_poisoned());
}

// The table as a successful change leaves it: toggle first, then push-to-talk, with the texts as
// given, no error and both registered. Vectors compare in order, so swapped rows fail too.
std::vector<HotkeyRegistration> registered_rows(std::string toggle, std::string ptt) {
    return {{std::move(toggle), "", "toggle", true}, {std::move(ptt), "", "ptt", true}};
}

// The defaults in effect and bound, as a normal start leaves them; the start-up rows hold a
// marker error so that a rewrite of the rows is visible.
class HotkeySettings : public ::testing::Test {
  protected:
    void SetUp() override {
        // Zero means no test mode. A deadline left by another test would turn the presses sent
        // below into test events.
        hotkey_test_deadline().store(0);
        app.set_global_shortcuts(&shortcuts);
        // hold() binds a shortcut without adding to calls(), so the call lists below start with
        // the first grab or release made by the code under test.
        shortcuts.hold("Alt+Space");
        shortcuts.hold("Alt+KeyR");
        // The shortcuts in effect are passed in parsed form, apart from the settings, which keep
        // texts. A change therefore has to update both, and expect_unchanged() looks at both.
        app.states().emplace<AppState>(data_dir(), std::vector<Note>{}, Settings{}, std::nullopt,
                                       shortcut_of("Alt+Space"), shortcut_of("Alt+KeyR"));
        app.states().emplace<HotkeyState>();
        *hotkeys().rows.lock_unchecked() = START_ROWS;
    }
    void TearDown() override { hotkey_test_deadline().store(0); }

    // Called from SetUp and not from a constructor, so an override in a derived fixture takes
    // effect and can place the settings file elsewhere.
    [[nodiscard]] virtual std::filesystem::path data_dir() const { return dir.path(); }

    // Both accessors dereference without a check and are usable only once SetUp has put the two
    // states in place.
    AppState& state() { return *try_app_state(app.states()); }
    HotkeyState& hotkeys() { return *app.states().try_get<HotkeyState>(); }

    // These readers return copies made under the lock, so no lock is still held when the code
    // under test runs. lock_unchecked() also opens a poisoned mutex, which lets a test look at
    // data after poisoning it.
    std::vector<HotkeyRegistration> rows() { return *hotkeys().rows.lock_unchecked(); }
    Settings settings_in_memory() { return *state().settings.lock_unchecked(); }
    std::optional<Shortcut> toggle_in_effect() { return *state().hotkey_toggle.lock_unchecked(); }
    std::optional<Shortcut> ptt_in_effect() { return *state().hotkey_ptt.lock_unchecked(); }
    std::filesystem::path settings_file() { return state().data_dir / SETTINGS_FILE; }

    // Everything a refusal must leave as it was.
    void expect_unchanged() {
        // SetUp starts from default settings and writes no file, so any saved value differs from
        // Settings{} and any write at all makes the file exist.
        EXPECT_EQ(settings_in_memory(), Settings{});
        EXPECT_FALSE(std::filesystem::exists(settings_file()));
        EXPECT_EQ(toggle_in_effect(), shortcut_of("Alt+Space"));
        EXPECT_EQ(ptt_in_effect(), shortcut_of("Alt+KeyR"));
        EXPECT_EQ(rows(), START_ROWS);
        // The set shows the final grabs only. A shortcut released and claimed again looks the same
        // here, so tests that care about that also check calls().
        EXPECT_EQ(shortcuts.bound(), (std::set<std::string>{"Alt+Space", "Alt+KeyR"}));
    }

    const std::vector<HotkeyRegistration> START_ROWS = {{"Alt+Space", "", "toggle", true},
                                                        {"Alt+KeyR", "start-up row", "ptt", false}};

    test::TempDir dir;
    // Declared before the app, which keeps a pointer to it: members are destroyed in reverse
    // order, so the app goes first.
    FakeGlobalShortcuts shortcuts;
    FakeAppHandle app{1};
};

// --- refusals before anything changes ---------------------------------------------------

struct RefusalCase {
    // Becomes part of the test's name through the lambda at the end of the instantiation, so it
    // must be unique and contain no spaces or punctuation.
    std::string name;
    std::string toggle;
    std::string ptt;
    std::string error;  // empty: the parser's own sentence for `parser_text`
    // The text whose parse error is expected, used only when `error` is empty. When both texts are
    // invalid it also pins which one is reported.
    std::string parser_text;
};

class RefusedBeforeBinding : public HotkeySettings,
                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedBeforeBinding, AnswersAnInternalErrorAndTouchesNothing) {
    const auto& param = GetParam();
    const Status saved = save_hotkeys(app, param.toggle, param.ptt);

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Internal);
    // The expected sentence is taken from the parser itself, so the reason after the colon is not
    // repeated here. Only the start is fixed: for "Alt+" it must be "Invalid shortcut 'Alt+': ".
    if (param.error.empty()) {
        const std::string parser_error = parse_shortcut(param.parser_text).error().text();
        EXPECT_TRUE(parser_error.starts_with("Invalid shortcut '" + param.parser_text + "': "))
            << parser_error;
        EXPECT_EQ(saved.error().text(), parser_error);
    } else {
        EXPECT_EQ(saved.error().text(), param.error);
    }
    // Stricter than the bound set in expect_unchanged(): releasing both shortcuts and binding them
    // again would pass there but fail here.
    EXPECT_TRUE(shortcuts.calls().empty());
    expect_unchanged();
}

// "Alt+" and "Shift+" both lack a key, and the toggle's error is the one expected, so the toggle
// is judged first. "Alt+KeyT" and "ALT+KeyT" differ as texts but parse to one combination, so the
// check for equal shortcuts has to compare parsed values.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBeforeBinding,
    ::testing::Values(
        RefusalCase{"ToggleWithoutKey", "Alt+", "Alt+KeyT", "", "Alt+"},
        RefusalCase{"ToggleIsReportedWhenBothAreInvalid", "Alt+", "Shift+", "", "Alt+"},
        RefusalCase{"ToggleWithTwoMainKeys", "KeyA+KeyB", "Alt+KeyT", "", "KeyA+KeyB"},
        RefusalCase{"PushToTalkUnknownKey", "Alt+KeyT", "Alt+NoSuchKey", "", "Alt+NoSuchKey"},
        RefusalCase{"SameText", "Alt+KeyT", "Alt+KeyT", std::string(SAME_SHORTCUTS_ERROR), ""},
        RefusalCase{"SameShortcutInOtherLetterCase", "Alt+KeyT", "ALT+KeyT",
                    std::string(SAME_SHORTCUTS_ERROR), ""}),
    [](const auto& info) { return info.param.name; });

// The toggle's lock is still good here. The refusal must come from trying the push-to-talk lock
// before the first release; found later, the poisoned lock would leave the user with shortcuts
// already released.
TEST_F(HotkeySettings, PoisonedShortcutLockRefusesBeforeAnyGrabIsReleased) {
    poison(state().hotkey_ptt);
    const Status saved = save_hotkeys(app, "Alt+KeyT", "Alt+KeyY");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(),
              "Internal error: Mutex poisoned: poisoned lock: another task failed inside");
    EXPECT_TRUE(shortcuts.calls().empty());
    EXPECT_EQ(shortcuts.bound(), (std::set<std::string>{"Alt+Space", "Alt+KeyR"}));
    EXPECT_EQ(rows(), START_ROWS);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

// --- successful changes -----------------------------------------------------------------

TEST_F(HotkeySettings, RolesSwapShortcutsInOneCall) {
    // Each role asks for the shortcut the other one still holds. Both must be released before
    // either is claimed, or the first claim would meet a combination that is already taken.
    ASSERT_TRUE(save_hotkeys(app, "Alt+KeyR", "Alt+Space"));

    EXPECT_EQ(shortcuts.calls(), (std::vector<Call>{{"unregister", "Alt+Space"},
                                                    {"unregister", "Alt+KeyR"},
                                                    {"register", "Alt+KeyR"},
                                                    {"register", "Alt+Space"}}));
    const Settings on_disk = parse_settings_file(test::read_bytes(settings_file())).value();
    EXPECT_EQ(on_disk.hotkey_toggle, "Alt+KeyR");
    EXPECT_EQ(on_disk.hotkey_ptt, "Alt+Space");
    // Compares the whole settings object, so the copy in memory and the file must agree on every
    // field and not only on the two shortcuts.
    EXPECT_EQ(settings_in_memory(), on_disk);
    EXPECT_EQ(toggle_in_effect(), shortcut_of("Alt+KeyR"));
    EXPECT_EQ(ptt_in_effect(), shortcut_of("Alt+Space"));
    EXPECT_EQ(rows(), registered_rows("Alt+KeyR", "Alt+Space"));
}

TEST_F(HotkeySettings, TextsAreStoredAsReceivedAndTheKeptToggleIsGrabbedAgain) {
    // The first text parses to the same combination as the toggle in effect. Settings and rows
    // keep the spaces and small letters as typed, while the grab uses the canonical form:
    // "ctrl+shift+space" is registered as "Control+Shift+Space".
    ASSERT_TRUE(save_hotkeys(app, " Alt + Space ", "ctrl+shift+space"));

    // The toggle that stays is released and claimed again before the new push-to-talk.
    EXPECT_EQ(shortcuts.calls(), (std::vector<Call>{{"unregister", "Alt+Space"},
                                                    {"unregister", "Alt+KeyR"},
                                                    {"register", "Alt+Space"},
                                                    {"register", "Control+Shift+Space"}}));
    EXPECT_EQ(shortcuts.bound(), (std::set<std::string>{"Alt+Space", "Control+Shift+Space"}));
    const Settings on_disk = parse_settings_file(test::read_bytes(settings_file())).value();
    EXPECT_EQ(on_disk.hotkey_toggle, " Alt + Space ");
    EXPECT_EQ(on_disk.hotkey_ptt, "ctrl+shift+space");
    EXPECT_EQ(rows(), registered_rows(" Alt + Space ", "ctrl+shift+space"));
    EXPECT_EQ(ptt_in_effect(), shortcut_of("Control+Shift+Space"));
}

TEST_F(HotkeySettings, NewPushToTalkPressesAreRecognisedAfterTheChange) {
    ASSERT_TRUE(save_hotkeys(app, "Alt+Space", "Alt+KeyT"));
    // The old push-to-talk shortcut matches neither role any more and must emit nothing, so the
    // single event counted below comes from the second press.
    on_global_shortcut(app, shortcut_of("Alt+KeyR"), ShortcutState::Pressed);
    on_global_shortcut(app, shortcut_of("Alt+KeyT"), ShortcutState::Pressed);
    ASSERT_EQ(app.events().size(), 1U);
    EXPECT_EQ(app.events()[0].event, "hotkey-ptt-start");
}

// --- a new shortcut that cannot be grabbed -----------------------------------------------

struct BindFailureCase {
    std::string name;
    // Canonical text of the shortcut the fake will not register.
    std::string refused;
    std::string error;
    // The full sequence expected, with the refused attempt in its place, since the fake records a
    // registration even when it turns it down.
    std::vector<Call> calls;
};

class RefusedGrab : public HotkeySettings, public ::testing::WithParamInterface<BindFailureCase> {};

TEST_P(RefusedGrab, BindsThePreviousPairAgainAndKeepsEverythingElse) {
    const auto& param = GetParam();
    // Set after SetUp has bound the old pair, and for one of the new shortcuts only, so binding
    // the old pair again can succeed.
    shortcuts.refuse(param.refused);

    const Status saved = save_hotkeys(app, "Alt+KeyT", "Alt+KeyY");

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(saved.error().text(), param.error);
    EXPECT_EQ(shortcuts.calls(), param.calls);
    expect_unchanged();
}

// When the toggle is refused nothing new is held, and the old pair is bound at once. When
// push-to-talk is refused, Alt+KeyT has already been claimed and must be released first; otherwise
// three shortcuts would stay bound, with Alt+KeyT belonging to no role.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedGrab,
    ::testing::Values(
        BindFailureCase{"Toggle",
                        "Alt+KeyT",
                        "Could not bind toggle hotkey: HotKey already registered: Alt+KeyT",
                        {{"unregister", "Alt+Space"},
                         {"unregister", "Alt+KeyR"},
                         {"register", "Alt+KeyT"},
                         {"register", "Alt+Space"},
                         {"register", "Alt+KeyR"}}},
        BindFailureCase{"PushToTalk",
                        "Alt+KeyY",
                        "Could not bind push-to-talk hotkey: HotKey already registered: Alt+KeyY",
                        {{"unregister", "Alt+Space"},
                         {"unregister", "Alt+KeyR"},
                         {"register", "Alt+KeyT"},
                         {"register", "Alt+KeyY"},
                         {"unregister", "Alt+KeyT"},
                         {"register", "Alt+Space"},
                         {"register", "Alt+KeyR"}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(HotkeySettings, PreviousPairStillWorksAfterARefusedGrab) {
    shortcuts.refuse("Alt+KeyY");
    ASSERT_FALSE(save_hotkeys(app, "Alt+KeyT", "Alt+KeyY"));
    // Sends a real press through the handler: the grab and the pair the handler compares with must
    // both be the old ones for the toggle event to appear.
    on_global_shortcut(app, shortcut_of("Alt+Space"), ShortcutState::Pressed);
    ASSERT_EQ(app.events().size(), 1U);
    EXPECT_EQ(app.events()[0].event, "hotkey-recording-toggle");
}

// --- the file cannot be written -----------------------------------------------------------

// A data folder that does not exist: the settings file cannot be written.
class UnwritableSettings : public HotkeySettings {
  protected:
    [[nodiscard]] std::filesystem::path data_dir() const override { return dir / "missing-folder"; }
};

// The panel keeps the stored pair when the save fails: the pair in force must be that one, or a
// later save of another key would store the refused pair behind the user's back.
TEST_F(UnwritableSettings, FailedSaveBindsThePreviousPairAgainAndAnswersTheSaveError) {
    const Status saved = save_hotkeys(app, "Alt+KeyT", "Alt+KeyY");

    ASSERT_FALSE(saved);
    // The Io kind tells this from a refused grab, which answers Internal. Both new grabs
    // succeeded, and the write failed after them.
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_EQ(shortcuts.bound(), (std::set<std::string>{"Alt+Space", "Alt+KeyR"}));
    expect_unchanged();

    on_global_shortcut(app, shortcut_of("Alt+Space"), ShortcutState::Pressed);
    ASSERT_EQ(app.events().size(), 1U);
    EXPECT_EQ(app.events()[0].event, "hotkey-recording-toggle");
}

// An error does not always mean the old pair is back. With the settings lock poisoned the caller
// gets the lock error, yet the new pair stays in effect and the rows describe it, unlike the
// failed write above.
TEST_F(HotkeySettings, PoisonedSettingsLockStillSwitchesTheShortcutsAndAnswersTheLockError) {
    poison(state().settings);
    const Status saved = save_hotkeys(app, "Alt+KeyT", "Alt+KeyY");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "Mutex poisoned: poisoned lock: another task failed inside");
    EXPECT_EQ(toggle_in_effect(), shortcut_of("Alt+KeyT"));
    EXPECT_EQ(ptt_in_effect(), shortcut_of("Alt+KeyY"));
    EXPECT_EQ(rows(), registered_rows("Alt+KeyT", "Alt+KeyY"));
}

// --- the main loop has ended ------------------------------------------------------------------

// A shell whose loop has ended: it drops the work it is handed, unrun.
class EndedMainLoop final : public FakeAppHandle {
  public:
    using FakeAppHandle::FakeAppHandle;
    // Clearing the function destroys it and whatever it captured without calling it. A caller
    // waiting for the work gets no result from it and has to notice the loss in another way.
    void run_on_main(std::function<void()> work) override { work = nullptr; }
};

// Builds its own objects instead of using the fixture, whose app runs the work it is given.
TEST(HotkeySettingsAtTheEnd, ChangeTheLoopNeverRanChangesNothingAndSaysSo) {
    test::TempDir dir;
    FakeGlobalShortcuts shortcuts;
    shortcuts.hold("Alt+Space");
    shortcuts.hold("Alt+KeyR");
    EndedMainLoop app{1};
    app.set_global_shortcuts(&shortcuts);
    app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, Settings{}, std::nullopt,
                                   shortcut_of("Alt+Space"), shortcut_of("Alt+KeyR"));
    app.states().emplace<HotkeyState>();

    const Status saved = save_hotkeys(app, "Alt+KeyT", "Alt+KeyY");

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), "Internal error: the application is shutting down");
    // No release may happen on the calling thread before the hand-over, or an ended loop would
    // leave the user without shortcuts.
    EXPECT_TRUE(shortcuts.calls().empty());
    EXPECT_EQ(shortcuts.bound(), (std::set<std::string>{"Alt+Space", "Alt+KeyR"}));
    AppState& state = *try_app_state(app.states());
    EXPECT_EQ(*state.settings.lock_unchecked(), Settings{});
    EXPECT_EQ(*state.hotkey_ptt.lock_unchecked(), shortcut_of("Alt+KeyR"));
    // The table was created empty and filled by nobody, so even a single row would mean the status
    // was recorded for a change that never happened.
    EXPECT_TRUE(app.states().try_get<HotkeyState>()->rows.lock_unchecked()->empty());
    EXPECT_FALSE(std::filesystem::exists(dir / SETTINGS_FILE));
}

// --- the status rows ------------------------------------------------------------------------

TEST_F(HotkeySettings, PoisonedRowTableIsLeftAsItWas) {
    poison(hotkeys().rows);
    // The call reports nothing back, so the only sign that it skipped the poisoned table is that
    // the old rows, marker included, are still there.
    record_hotkey_status(app, "Alt+KeyT", "Alt+KeyY");
    EXPECT_EQ(rows(), START_ROWS);
}

// --- the command ----------------------------------------------------------------------------

struct Reply {
    bool ok = false;
    Json value;
};

// Sends the command and, while it runs on a worker, runs the main-thread work it queues here,
// on the test's thread, as the shell's loop would.
Reply call(FakeAppHandle& app, const CommandTable& table, std::string name, Json args) {
    // The reply callback refers to this promise, so it must outlive the command. The get() below
    // keeps the function here until the reply has been set.
    std::promise<CommandReply> promise;
    auto future = promise.get_future();
    CommandCall command{std::move(name), std::move(args), "main",
                        [&promise](CommandReply reply) { promise.set_value(std::move(reply)); }};
    EXPECT_TRUE(invoke_handler(table, app, std::move(command)));
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    // A zero wait only polls. Blocking on the future here would be a deadlock: the worker waits
    // for work that this thread alone can run.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        // Waits five milliseconds at most and then looks at the future again, so a command that
        // queues no main-thread work is also noticed when it ends.
        if (app.wait_for_main_work(1, std::chrono::milliseconds(5)))
            (void)app.run_main_queue();
    }
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const CommandReply reply = future.get();
    return {reply.ok, Json::parse(reply.json)};
}

TEST_F(HotkeySettings, CommandIsATaskOfTheProgramsTable) {
    const CommandTable table = build_command_table();
    const CommandSpec* entry = table.find("save_hotkeys");
    ASSERT_NE(entry, nullptr);
    // The task mode gives the command a worker. Run on the main thread itself, it would wait for
    // work that could not start until it returned.
    EXPECT_EQ(entry->mode, CommandMode::Task);
}

// The add-on's key filter reads the grabs on the main thread as keys are pressed: the command's
// worker hands the whole swap to the main thread and waits for it there.
TEST_F(HotkeySettings, CommandSwapsTheGrabsOnTheMainThreadWhileItsWorkerWaits) {
    // Queued work stays put until run_main_queue(), which gives the test a moment between the
    // hand-over and the swap to look at both sides.
    app.set_main_thread_mode(test::MainThreadMode::Queued);
    CommandTable table;
    add_hotkey_settings_commands(table);
    std::promise<CommandReply> promise;
    auto reply = promise.get_future();
    ASSERT_TRUE(invoke_handler(
        table, app,
        {"save_hotkeys", Json{{"hotkeyToggle", "Alt+KeyT"}, {"hotkeyPtt", "Alt+KeyY"}}, "main",
         [&promise](CommandReply answer) { promise.set_value(std::move(answer)); }}));

    ASSERT_TRUE(app.wait_for_main_work(1, PATIENCE)) << "the swap never reached the main thread";
    // The swap has been queued but not run: no grab has been touched, and the command has not
    // answered, so its worker must still be waiting.
    EXPECT_TRUE(shortcuts.calls().empty());
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    (void)app.run_main_queue();
    ASSERT_EQ(reply.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_TRUE(reply.get().ok);
    EXPECT_EQ(shortcuts.calls(), (std::vector<Call>{{"unregister", "Alt+Space"},
                                                    {"unregister", "Alt+KeyR"},
                                                    {"register", "Alt+KeyT"},
                                                    {"register", "Alt+KeyY"}}));
    EXPECT_EQ(shortcuts.bound(), (std::set<std::string>{"Alt+KeyT", "Alt+KeyY"}));
    EXPECT_EQ(ptt_in_effect(), shortcut_of("Alt+KeyY"));
}

TEST_F(HotkeySettings, CommandAnswersNullAndTheStatusShowsTheNewRows) {
    app.set_main_thread_mode(test::MainThreadMode::Queued);
    CommandTable table;
    // Both command sets share one table and one app, so the status command reads the rows that the
    // save has just recorded.
    add_hotkey_commands(table);
    add_hotkey_settings_commands(table);

    const Reply saved = call(app, table, "save_hotkeys",
                             Json{{"hotkeyToggle", "Alt+KeyT"}, {"hotkeyPtt", "Alt+KeyY"}});
    ASSERT_TRUE(saved.ok) << saved.value;
    // A successful save has no data to return and answers JSON null.
    EXPECT_EQ(saved.value, nullptr);

    const Reply status = call(app, table, "hotkey_status", Json::object());
    ASSERT_TRUE(status.ok) << status.value;
    EXPECT_EQ(status.value,
              Json::parse(R"([{"role":"toggle","accelerator":"Alt+KeyT","registered":true,
                              "error":""},
                             {"role":"ptt","accelerator":"Alt+KeyY","registered":true,
                              "error":""}])"));
}

TEST_F(HotkeySettings, CommandRejectsWithTheInternalSentenceOrTheArgumentError) {
    CommandTable table;
    add_hotkey_settings_commands(table);
    struct Case {
        Json args;
        std::string rejection;
    };
    // "alt+keyt" is the same combination as "Alt+KeyT", so the first case gets past the arguments
    // and is refused by the save, with its "Internal error: " prefix. The second lacks a key and
    // is rejected while the arguments are read, so it has no such prefix.
    const std::vector<Case> cases = {
        {Json{{"hotkeyToggle", "Alt+KeyT"}, {"hotkeyPtt", "alt+keyt"}},
         "Internal error: Toggle and push-to-talk hotkeys must differ"},
        {Json{{"hotkeyToggle", "Alt+KeyT"}},
         "invalid args `hotkeyPtt` for command `save_hotkeys`: command save_hotkeys missing "
         "required key hotkeyPtt"},
    };
    for (const auto& c : cases) {
        const Reply reply = call(app, table, "save_hotkeys", c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, c.rejection);
    }
    // One check covers both cases, because nothing resets the state between them.
    expect_unchanged();
}

}  // namespace
}  // namespace quillan
