// Launch at login: applying the login item, the two commands with the drift marker and the
// setting, and the start-up reconcile with its log lines.
#include "commands/settings_windows/autostart.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_login_item.hpp"

#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using test::FakeAppHandle;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Upper bound on the wait in call(). A reply that arrives sooner ends the wait at once, so a
// generous value costs nothing on a passing run.
constexpr std::chrono::seconds PATIENCE{10};

using test::FakeLoginItem;

// The three answers a query can give: yes, no, or a failure. The code under test must treat the
// last as unknown and not as missing, which is why it has its own value here.
enum class ItemIs { Registered, Missing, Unreadable };

// Expects a fresh fake, since it sets query_failure but never clears it. With Unreadable,
// registered is false as well, so a test that ends with registered true shows that the item was
// really enabled.
void arrange(FakeLoginItem& item, ItemIs is) {
    item.registered = is == ItemIs::Registered;
    if (is == ItemIs::Unreadable)
        item.query_failure = "cannot read the autostart folder";
}

// Runs each test against its own temporary data folder and an app whose states hold the settings
// and the fake login item. Tests either call the functions directly with state() and *item, or go
// through the command table with app; both routes reach the same two objects.
class LaunchAtLogin : public ::testing::Test {
  protected:
    // The states are built here and not in a constructor because data_dir() is virtual and
    // initially_on may be set by a derived SetUp. During construction of this base neither the
    // override nor that value would be in effect yet.
    void SetUp() override {
        Settings settings;
        settings.auto_start = initially_on;
        // Only the memory side starts out with the setting. No settings file is written here, so
        // setting_on_disk() gives nullopt until a save succeeds.
        app.states().emplace<AppState>(data_dir(), std::vector<Note>{}, settings, std::nullopt,
                                       std::nullopt, std::nullopt);
        // The state gets the same shared pointer that the fixture keeps, so a test can change the
        // fake between two commands and read its calls afterwards.
        app.states().emplace<LoginItemState>(item);
    }

    // The hook for tests that need another data folder; SetUp calls it once, when it builds the
    // AppState.
    [[nodiscard]] virtual std::filesystem::path data_dir() const { return dir.path(); }

    // Dereferenced without a check, so it may be used only after SetUp has put the AppState in
    // place.
    AppState& state() { return *try_app_state(app.states()); }
    bool setting_in_memory() { return state().settings.lock_unchecked()->auto_start; }
    std::filesystem::path marker() { return state().data_dir / LOGIN_ITEM_DRIFT_MARKER; }
    // Tells three outcomes apart: nullopt when no settings file exists, otherwise the stored true
    // or false. A test can thus distinguish a saved false from a save that never happened.
    std::optional<bool> setting_on_disk() {
        const auto file = state().data_dir / SETTINGS_FILE;
        if (!std::filesystem::exists(file))
            return std::nullopt;
        return parse_settings_file(test::read_bytes(file)).value().auto_start;
    }

    // Read once by SetUp. A derived fixture must assign it before calling LaunchAtLogin::SetUp();
    // a later change has no effect on the settings already built.
    bool initially_on = false;
    // Declared before app, so it is destroyed after it: the folder outlives the AppState that
    // holds its path.
    test::TempDir dir;
    std::shared_ptr<FakeLoginItem> item = std::make_shared<FakeLoginItem>();
    FakeAppHandle app{1};
};

// Leaves the mutex poisoned by letting an exception leave the scope of a live guard. The guard has
// to be inside the try block, so that it is destroyed during unwinding and not on a normal exit.
template <typename T>
void poison(Mutex<T>& mutex) {
    try {
        auto guard = mutex.lock_unchecked();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    // Checks the precondition for the caller. An ASSERT in a helper returns from the helper only,
    // so the calling test goes on even when this fails.
    ASSERT_TRUE(mutex.is_poisoned());
}

// --- applying the login item ---------------------------------------------------------------

struct ApplyCase {
    std::string name;
    bool enable;
    ItemIs item;
    // Text with which the fake refuses a change; nullopt lets the change succeed.
    std::optional<std::string> change_failure;
    // The exact sequence of operations on the item, so an extra or a missing query fails the case
    // too.
    std::vector<std::string> calls;
    std::optional<std::string> error;  // the display text of the refusal
};

class ApplyLoginItem : public ::testing::TestWithParam<ApplyCase> {};

// Enabling goes straight to "enable", without a query. Disabling asks first and stops only on a
// definite no: for Missing the calls are just "query", while Registered and Unreadable both go on
// to "disable". A refusal is wrapped as an Internal error that names the operation and ends in the
// text of the item.
TEST_P(ApplyLoginItem, ChangesTheItemOnlyWhenNeededAndNamesTheRefusedOperation) {
    const auto& param = GetParam();
    FakeLoginItem item;
    arrange(item, param.item);
    // Both directions get the same failure, so a case need not say which one it means; only the
    // operation that is really tried can report it.
    item.enable_failure = param.change_failure;
    item.disable_failure = param.change_failure;

    const Status applied = apply_login_item(item, param.enable);

    EXPECT_EQ(item.calls(), param.calls);
    if (param.error) {
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().kind(), AppError::Kind::Internal);
        EXPECT_EQ(applied.error().display(), *param.error);
    } else {
        // The streamed text is evaluated only when the expectation fails, so error() is not
        // touched on a success.
        EXPECT_TRUE(applied) << applied.error().display();
    }
}

// A final {} is an empty optional: the change must succeed. DisableMissingDoesNothing also sets a
// failure text, so its success proves that "disable" was never called.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyLoginItem,
    ::testing::Values(
        ApplyCase{"EnableWithoutAsking", true, ItemIs::Missing, std::nullopt, {"enable"}, {}},
        ApplyCase{"EnableRefused",
                  true,
                  ItemIs::Missing,
                  "read-only folder",
                  {"enable"},
                  "Internal error: Could not enable launch at login: read-only folder"},
        ApplyCase{"DisableMissingDoesNothing",
                  false,
                  ItemIs::Missing,
                  "must not be tried",
                  {"query"},
                  {}},
        ApplyCase{
            "DisableRegistered", false, ItemIs::Registered, std::nullopt, {"query", "disable"}, {}},
        ApplyCase{"DisableWhenTheQueryFailed",
                  false,
                  ItemIs::Unreadable,
                  std::nullopt,
                  {"query", "disable"},
                  {}},
        ApplyCase{"DisableRefused",
                  false,
                  ItemIs::Registered,
                  "permission denied",
                  {"query", "disable"},
                  "Internal error: Could not disable launch at login: permission denied"}),
    [](const auto& info) { return info.param.name; });

// --- save_auto_start -----------------------------------------------------------------------

TEST_F(LaunchAtLogin, EnablingRegistersTheItemRemovesTheMarkerAndSavesTheSetting) {
    // The marker is laid down first; otherwise its absence at the end would prove nothing.
    test::write_bytes(marker(), "");
    ASSERT_TRUE(save_auto_start(state(), *item, true));
    // One call in all: the save does not ask for the state of the item before enabling it.
    EXPECT_EQ(item->calls(), std::vector<std::string>{"enable"});
    EXPECT_TRUE(item->registered);
    EXPECT_FALSE(std::filesystem::exists(marker()));
    EXPECT_TRUE(setting_in_memory());
    // Compares an optional with a bool, so a settings file that was never written fails here just
    // as a stored false does.
    EXPECT_EQ(setting_on_disk(), true);
}

// The setting is already false in memory, yet the save must still write the file and remove the
// marker: the disk goes from nullopt to false. A missing item is a success and no reason to stop
// early.
TEST_F(LaunchAtLogin, DisablingWithoutAnItemOnlyQueriesAndStillSavesFalse) {
    test::write_bytes(marker(), "");
    ASSERT_TRUE(save_auto_start(state(), *item, false));
    EXPECT_EQ(item->calls(), std::vector<std::string>{"query"});
    EXPECT_FALSE(std::filesystem::exists(marker()));
    EXPECT_EQ(setting_on_disk(), false);
}

// The item is changed before the marker and the setting are touched. When that first step is
// refused, the save ends there and the rest stays as it was.
TEST_F(LaunchAtLogin, RefusedItemLeavesTheSettingAndTheMarkerAlone) {
    test::write_bytes(marker(), "");
    item->enable_failure = "read-only folder";
    const Status saved = save_auto_start(state(), *item, true);
    ASSERT_FALSE(saved);
    EXPECT_EQ(user_sentence(saved.error()),
              "Internal error: Could not enable launch at login: read-only folder");
    EXPECT_TRUE(std::filesystem::exists(marker()));
    EXPECT_FALSE(setting_in_memory());
    // nullopt and not false: the refused save did not even create the settings file.
    EXPECT_EQ(setting_on_disk(), std::nullopt);
}

// Points the AppState at a folder that is never created, so the login item can be changed but the
// settings file cannot be written.
class UnwritableLaunchAtLogin : public LaunchAtLogin {
  protected:
    [[nodiscard]] std::filesystem::path data_dir() const override { return dir / "missing-folder"; }
};

// The panel puts its switch back on the error: the setting and the login item must agree with
// it, or the next save of another key would store the refused preference.
TEST_F(UnwritableLaunchAtLogin, FailedSavePutsTheItemBackAndLeavesTheSettingAsStored) {
    // Enabling the item succeeds and the write after it fails, so the save has to undo a change
    // already made.
    const Status saved = save_auto_start(state(), *item, true);
    ASSERT_FALSE(saved);
    // Io shows that the failure came from the write; a refusal by the item would have been
    // Internal.
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(item->registered);
    EXPECT_FALSE(setting_in_memory());
    EXPECT_EQ(setting_on_disk(), std::nullopt);
}

// --- auto_start_status ---------------------------------------------------------------------

struct StatusCase {
    std::string name;
    bool setting;
    ItemIs item;
    // The whole JSON text of the answer, compared character by character.
    std::string reply;
};

// LaunchAtLogin is already a ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class AutoStartStatus : public LaunchAtLogin, public ::testing::WithParamInterface<StatusCase> {
  protected:
    void SetUp() override {
        // Has to come before the base SetUp, which copies the value into the settings.
        initially_on = GetParam().setting;
        LaunchAtLogin::SetUp();
    }
};

// Drift needs a setting that is on and a query that answered no. With the setting on, Missing
// gives "drifted":true, but Unreadable gives "registered":null and "drifted":false, because a
// failed query proves nothing. With the setting off there is no drift, whatever the item says.
TEST_P(AutoStartStatus, ReportsSettingAndItemAndDriftOnlyForAMissingWantedItem) {
    arrange(*item, GetParam().item);
    const auto status = auto_start_status(state(), *item);
    ASSERT_TRUE(status) << status.error().display();
    // Compared as text: the key order is part of the reply.
    EXPECT_EQ(status->dump(), GetParam().reply);
}

// Each reply is two adjacent raw strings, which the language joins without a space; a line break
// inside one raw string would become part of the expected text.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutoStartStatus,
    ::testing::Values(
        StatusCase{"OnAndRegistered", true, ItemIs::Registered,
                   R"({"approval":null,"drifted":false,"enabled":true,"enforceable":true,)"
                   R"("registered":true})"},
        StatusCase{"OnButRemovedByTheUser", true, ItemIs::Missing,
                   R"({"approval":null,"drifted":true,"enabled":true,"enforceable":true,)"
                   R"("registered":false})"},
        StatusCase{"OnAndTheQueryFailed", true, ItemIs::Unreadable,
                   R"({"approval":null,"drifted":false,"enabled":true,"enforceable":true,)"
                   R"("registered":null})"},
        StatusCase{"OffButRegistered", false, ItemIs::Registered,
                   R"({"approval":null,"drifted":false,"enabled":false,"enforceable":true,)"
                   R"("registered":true})"},
        StatusCase{"OffAndMissing", false, ItemIs::Missing,
                   R"({"approval":null,"drifted":false,"enabled":false,"enforceable":true,)"
                   R"("registered":false})"}),
    [](const auto& info) { return info.param.name; });

// The setting is read before the item is asked. An unusable lock therefore ends the command with
// no call on the item.
TEST_F(LaunchAtLogin, StatusWithAPoisonedSettingsLockIsRefusedWithoutAQuery) {
    poison(state().settings);
    const auto status = auto_start_status(state(), *item);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "Mutex poisoned: poisoned lock: another task failed inside");
    EXPECT_TRUE(item->calls().empty());
}

// --- the start-up reconcile ----------------------------------------------------------------

struct ReconcileCase {
    std::string name;
    bool setting;
    ItemIs item;
    // When true, the setting is no evidence of what the user wants, and the item must not be
    // touched or even queried.
    bool file_was_unreadable;
    std::optional<std::string> change_failure;
    std::vector<std::string> calls;
    // The complete stderr output, where an empty text means that nothing may be logged.
    std::string log;
    bool registered_after;
};

class Reconcile : public ::testing::TestWithParam<ReconcileCase> {};

// The reconcile hands back no result to check, so the test judges it by its log, its calls and the
// final state of the item. A refused change must show up in the log and nowhere else.
TEST_P(Reconcile, PutsTheItemInLineWithTheSettingAndLogsWhatItDid) {
    const auto& param = GetParam();
    FakeLoginItem item;
    arrange(item, param.item);
    item.enable_failure = param.change_failure;
    item.disable_failure = param.change_failure;

    // Started just before the call and ended right after it, so the exact comparison sees the
    // output of the reconcile alone.
    CaptureStderr();
    reconcile_login_item(item, param.setting, param.file_was_unreadable);
    EXPECT_EQ(GetCapturedStderr(), param.log);
    EXPECT_EQ(item.calls(), param.calls);
    EXPECT_EQ(item.registered, param.registered_after);
}

// Removal shows two queries: the reconcile asks first, and the disabling step asks again before
// "disable". An unknown item is enabled silently when the setting is on and left alone when it is
// off. The "re-registering" line is written before the attempt, so a refused registration logs two
// lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reconcile,
    ::testing::Values(
        ReconcileCase{"UnreadableSettingsLeaveThePresentItem",
                      true,
                      ItemIs::Registered,
                      true,
                      std::nullopt,
                      {},
                      "[autostart] preference unreadable — leaving the login item as it is\n",
                      true},
        ReconcileCase{"OnAndMissingIsRegisteredAgain",
                      true,
                      ItemIs::Missing,
                      false,
                      std::nullopt,
                      {"query", "enable"},
                      "[autostart] login item missing — re-registering it\n",
                      true},
        ReconcileCase{"OnAndUnknownIsRegisteredSilently",
                      true,
                      ItemIs::Unreadable,
                      false,
                      std::nullopt,
                      {"query", "enable"},
                      "",
                      true},
        ReconcileCase{"OnAndRegisteredIsLeft",
                      true,
                      ItemIs::Registered,
                      false,
                      std::nullopt,
                      {"query"},
                      "",
                      true},
        ReconcileCase{"OffAndRegisteredIsRemoved",
                      false,
                      ItemIs::Registered,
                      false,
                      std::nullopt,
                      {"query", "query", "disable"},
                      "",
                      false},
        ReconcileCase{"OffAndMissingIsLeft",
                      false,
                      ItemIs::Missing,
                      false,
                      std::nullopt,
                      {"query"},
                      "",
                      false},
        ReconcileCase{"OffAndUnknownIsLeft",
                      false,
                      ItemIs::Unreadable,
                      false,
                      std::nullopt,
                      {"query"},
                      "",
                      false},
        ReconcileCase{"RefusedRegistrationIsOnlyLogged",
                      true,
                      ItemIs::Missing,
                      false,
                      "read-only folder",
                      {"query", "enable"},
                      "[autostart] login item missing — re-registering it\n"
                      "[autostart] Internal error: Could not enable launch at login: "
                      "read-only folder\n",
                      false},
        ReconcileCase{"RefusedRemovalIsOnlyLogged",
                      false,
                      ItemIs::Registered,
                      false,
                      "permission denied",
                      {"query", "query", "disable"},
                      "[autostart] Internal error: Could not disable launch at login: "
                      "permission denied\n",
                      true}),
    [](const auto& info) { return info.param.name; });

// --- the commands ----------------------------------------------------------------------------

struct Reply {
    // Starts as false, so a Reply that was not filled in reads as a refusal.
    bool ok = false;
    Json value;
};

// Runs a command as the window "main" would and turns the callback into a plain return value. The
// callback holds the promise by reference, so this function must not return before the reply has
// been given; waiting on the future ensures that.
Reply call(AppHandle& app, const CommandTable& table, std::string name, Json args) {
    std::promise<CommandReply> promise;
    auto future = promise.get_future();
    CommandCall command{std::move(name), std::move(args), "main",
                        [&promise](CommandReply reply) { promise.set_value(std::move(reply)); }};
    EXPECT_TRUE(invoke_handler(table, app, std::move(command)));
    EXPECT_EQ(future.wait_for(PATIENCE), std::future_status::ready);
    const CommandReply reply = future.get();
    // The reply travels as JSON text. A refusal is parsed like a result, so its sentence arrives
    // as a JSON string in value.
    return {reply.ok, Json::parse(reply.json)};
}

// Looks in the full table and not in one filled only by add_autostart_commands, so it also shows
// that the program really registers both commands.
TEST_F(LaunchAtLogin, BothCommandsAreTasksOfTheProgramsTable) {
    const CommandTable table = build_command_table();
    for (const char* name : {"save_auto_start", "auto_start_status"}) {
        const CommandSpec* entry = table.find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->mode, CommandMode::Task) << name;
    }
}

TEST_F(LaunchAtLogin, CommandsChangeAndReportTheRegisteredItem) {
    CommandTable table;
    add_autostart_commands(table);

    // Success carries no data: the reply is ok with a JSON null as its value.
    const Reply saved = call(app, table, "save_auto_start", Json{{"enabled", true}});
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(saved.value, nullptr);
    item->registered = false;  // the user removed it meanwhile

    const Reply status = call(app, table, "auto_start_status", Json::object());
    ASSERT_TRUE(status.ok) << status.value;
    // The setting still says on from the save above while the item now answers no, and that pair
    // is what makes drifted true.
    EXPECT_EQ(status.value["enabled"], true);
    EXPECT_EQ(status.value["drifted"], true);
}

// Only the first case gets as far as the login item and its refusal. The other two are turned down
// while the argument is read, once because the key is absent and once because its value is null.
TEST_F(LaunchAtLogin, CommandsRejectWithTheirSentences) {
    CommandTable table;
    add_autostart_commands(table);
    item->enable_failure = "read-only folder";
    struct Case {
        Json args;
        std::string rejection;
    };
    const std::vector<Case> cases = {
        {Json{{"enabled", true}},
         "Internal error: Could not enable launch at login: read-only folder"},
        {Json::object(),
         "invalid args `enabled` for command `save_auto_start`: command save_auto_start missing "
         "required key enabled"},
        {Json{{"enabled", nullptr}}, ""},  // an argument error, whatever the reader's wording
    };
    // Keeps whatever the rejected commands log out of the test output; the text is dropped and not
    // compared.
    CaptureStderr();
    for (const auto& c : cases) {
        const Reply reply = call(app, table, "save_auto_start", c.args);
        EXPECT_FALSE(reply.ok);
        // A case without a full sentence checks only the fixed opening, which names the argument
        // and the command.
        if (!c.rejection.empty()) {
            EXPECT_EQ(reply.value, c.rejection);
        } else {
            EXPECT_TRUE(reply.value.get<std::string>().starts_with(
                "invalid args `enabled` for command `save_auto_start`: "))
                << reply.value;
        }
    }
    (void)GetCapturedStderr();
    // Checked once after the loop: none of the three rejected calls may have changed the setting
    // in memory or created the file.
    EXPECT_FALSE(setting_in_memory());
    EXPECT_EQ(setting_on_disk(), std::nullopt);
}

// Uses no fixture, because LaunchAtLogin::SetUp would register the login item. With an AppState
// but no LoginItemState the command must answer with an Internal error.
TEST(LaunchAtLoginCommands, WithoutARegisteredLoginItemTheyFailInternally) {
    FakeAppHandle app{1};
    test::TempDir dir;
    app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, Settings{}, std::nullopt,
                                   std::nullopt, std::nullopt);
    CommandTable table;
    add_autostart_commands(table);
    CaptureStderr();
    const Reply reply = call(app, table, "auto_start_status", Json::object());
    (void)GetCapturedStderr();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "Internal error: the login item is not registered");
}

}  // namespace
}  // namespace quillan
