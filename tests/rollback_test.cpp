#include "domain/updates/rollback.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>

#include <string>
#include <vector>

#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace quillan {
namespace {

using test::FakeAppHandle;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::string_view VERSION = "0.2.41";
constexpr std::string_view EXECUTABLE = "quillan-deruz";

UpdateState record(std::optional<std::string> running, std::uint32_t strikes,
                   std::optional<std::string> backup, std::vector<std::string> rejected = {}) {
    return UpdateState{std::move(running), strikes, std::move(backup), std::move(rejected)};
}

// A data folder, and an installation "App" of the failing version beside whatever the test
// puts there, with a snapshot of the previous version when asked for.
class Rollback : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(data);
        fs::create_directories(install);
        write_bytes(install / EXECUTABLE, "failing build");
        write_bytes(install / ".quillan-install", "");
    }

    void add_snapshot() {
        fs::create_directories(snapshot / "lib");
        write_bytes(snapshot / EXECUTABLE, "previous build");
        write_bytes(snapshot / ".quillan-install", "");
        write_bytes(snapshot / "lib" / "libold.so", "old library");
    }

    void make_rollback_due() { save_update_state(data, record(std::string(VERSION), 1, "0.2.40")); }

    RollbackContext context() {
        RollbackContext result;
        result.data_dir = data;
        result.version = std::string(VERSION);
        result.executable = install / EXECUTABLE;
        result.args = {"--autostart"};
        result.post_notification = [this](AppHandle&, NotificationRequest request) {
            posted.push_back(std::move(request));
        };
        result.restart_delay = std::chrono::milliseconds(0);
        return result;
    }

    // What a failed restore leaves: the failing installation back under its own name without
    // any of the partial copy, the reinstall notice, and no restart.
    void expect_installation_put_back() {
        EXPECT_EQ(read_bytes(install / EXECUTABLE), "failing build");
        EXPECT_FALSE(fs::exists(install / "lib"));
        EXPECT_FALSE(fs::exists(aside));
        EXPECT_NE(log.find("[rollback] restore failed: "), std::string::npos);
        ASSERT_EQ(posted.size(), 1U);
        EXPECT_EQ(posted[0].title, "Quillan Deruz needs reinstalling");
        EXPECT_FALSE(app.restart_request().has_value());
    }

    // Runs the start-up check, keeping what it wrote to standard error.
    RollbackOutcome start(const RollbackContext& with) {
        CaptureStderr();
        const RollbackOutcome outcome = check_startup_rollback(app, with);
        log = GetCapturedStderr();
        return outcome;
    }

    TempDir dir;
    fs::path data = dir / "data";
    fs::path install = dir / "inst" / "App";
    fs::path aside = dir / "inst" / "App.quillan-rollback-old";
    fs::path snapshot = data / "rollback" / "App";
    FakeAppHandle app;
    std::vector<NotificationRequest> posted;
    std::string log;
};

// The decision, start by start.

struct TransitionCase {
    std::string name;
    std::optional<UpdateState> before;  // none: no file
    RollbackOutcome outcome;
    UpdateState after;
};

class RollbackTransitions : public Rollback,
                            public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(RollbackTransitions, CountsTheStartAndSavesBeforeAnyRestore) {
    const auto& row = GetParam();
    if (row.before) {
        save_update_state(data, *row.before);
    }
    // No snapshot: a due rollback ends at "nothing to restore", so only the record is seen.
    EXPECT_EQ(start(context()), row.outcome);
    EXPECT_EQ(load_update_state(data), row.after);
    EXPECT_FALSE(app.restart_request().has_value());
}

const std::string V(VERSION);

INSTANTIATE_TEST_SUITE_P(
    Cases, RollbackTransitions,
    ::testing::Values(
        TransitionCase{"FirstStartWithoutFile", std::nullopt, RollbackOutcome::NormalStart,
                       record(V, 0, std::nullopt)},
        TransitionCase{"OtherVersionWasRunning", record("0.2.40", 7, "0.2.40"),
                       RollbackOutcome::NormalStart, record(V, 0, "0.2.40")},
        TransitionCase{"PreviousStartUnmarked", record(V, 0, "0.2.40"),
                       RollbackOutcome::NormalStart, record(V, 1, "0.2.40")},
        TransitionCase{"NoBackupNeverRollsBack", record(V, 5, std::nullopt),
                       RollbackOutcome::NormalStart, record(V, 6, std::nullopt)},
        TransitionCase{"BackupOfThisVersionNeverRollsBack", record(V, 5, V),
                       RollbackOutcome::NormalStart, record(V, 6, V)},
        TransitionCase{"SecondStrikeRollsBack", record(V, 1, "0.2.40"), RollbackOutcome::NoSnapshot,
                       record(std::nullopt, 0, std::nullopt, {V})},
        TransitionCase{"FullRejectedListDropsTheOldest",
                       record(V, 1, "0.2.40", {"a", "b", "c", "d", "e"}),
                       RollbackOutcome::NoSnapshot,
                       record(std::nullopt, 0, std::nullopt, {"b", "c", "d", "e", V})},
        TransitionCase{"OverlongRejectedListIsCutToFive",
                       record(V, 1, "0.2.40", {"a", "b", "c", "d", "e", "f"}),
                       RollbackOutcome::NoSnapshot,
                       record(std::nullopt, 0, std::nullopt, {"c", "d", "e", "f", V})},
        TransitionCase{"AlreadyRejectedVersionKeepsItsPlace", record(V, 3, "0.2.40", {"a", V, "c"}),
                       RollbackOutcome::NoSnapshot,
                       record(std::nullopt, 0, std::nullopt, {"a", V, "c"})}),
    [](const auto& info) { return info.param.name; });

TEST_F(Rollback, UnreadableRecordCountsAsAFirstStart) {
    write_bytes(data / "update-state.json", "{not json");
    EXPECT_EQ(start(context()), RollbackOutcome::NormalStart);
    EXPECT_EQ(load_update_state(data), record(V, 0, std::nullopt));
}

TEST_F(Rollback, ThirdUnmarkedStartIsTheOneThatRollsBack) {
    save_update_state(data, record(std::nullopt, 0, "0.2.40"));
    EXPECT_EQ(start(context()), RollbackOutcome::NormalStart);
    EXPECT_EQ(load_update_state(data).strikes, 0U);
    EXPECT_EQ(start(context()), RollbackOutcome::NormalStart);
    EXPECT_EQ(load_update_state(data).strikes, 1U);
    EXPECT_EQ(start(context()), RollbackOutcome::NoSnapshot);
    // The record was cleared, so the next start counts from nothing and cannot roll back.
    EXPECT_EQ(start(context()), RollbackOutcome::NormalStart);
    EXPECT_EQ(load_update_state(data), record(V, 0, std::nullopt, {V}));
}

TEST_F(Rollback, HealthyRunBetweenStartsResetsTheCount) {
    save_update_state(data, record(std::nullopt, 0, "0.2.40"));
    EXPECT_EQ(start(context()), RollbackOutcome::NormalStart);
    EXPECT_EQ(start(context()), RollbackOutcome::NormalStart);
    mark_run_healthy(data);
    EXPECT_EQ(start(context()), RollbackOutcome::NormalStart);
    EXPECT_EQ(load_update_state(data), record(V, 0, "0.2.40"));
}

// The restore.

TEST_F(Rollback, RestoreCopiesTheSnapshotBackAndRestartsTheRestoredExecutable) {
    add_snapshot();
    make_rollback_due();

    EXPECT_EQ(start(context()), RollbackOutcome::Restarted);

    EXPECT_EQ(read_bytes(install / EXECUTABLE), "previous build");
    EXPECT_EQ(read_bytes(install / "lib" / "libold.so"), "old library");
    EXPECT_EQ(read_bytes(aside / EXECUTABLE), "failing build");
    EXPECT_FALSE(fs::exists(data / "rollback"));
    EXPECT_EQ(load_update_state(data), record(std::nullopt, 0, std::nullopt, {V}));

    ASSERT_EQ(posted.size(), 1U);
    EXPECT_EQ(posted[0].title, "Quillan Deruz was rolled back");
    EXPECT_EQ(posted[0].body,
              "Version 0.2.41 would not start, so the previous version has been restored. "
              "Quillan is restarting.");
    EXPECT_EQ(posted[0].action, std::nullopt);
    EXPECT_TRUE(posted[0].skip_dedup);

    const auto restart = app.restart_request();
    ASSERT_TRUE(restart.has_value());
    EXPECT_EQ(restart->executable, install / EXECUTABLE);
    EXPECT_EQ(restart->args,
              (std::vector<std::string>{(install / EXECUTABLE).string(), "--autostart"}));
    EXPECT_NE(log.find("[rollback] 0.2.41 failed to start twice — restoring the previous version"),
              std::string::npos);
}

TEST_F(Rollback, RestoreReplacesAnEarlierAsideFolder) {
    add_snapshot();
    make_rollback_due();
    fs::create_directories(aside);
    write_bytes(aside / "older-leftover", "x");
    // An aside folder from an earlier restore does not stand in the way of this one.
    EXPECT_EQ(start(context()), RollbackOutcome::Restarted);
    EXPECT_FALSE(fs::exists(aside / "older-leftover"));
    EXPECT_EQ(read_bytes(aside / EXECUTABLE), "failing build");
}

TEST_F(Rollback, MissingSnapshotIsLoggedAndStartUpGoesOn) {
    make_rollback_due();
    EXPECT_EQ(start(context()), RollbackOutcome::NoSnapshot);
    EXPECT_NE(log.find("[rollback] 0.2.41 keeps failing but there is no snapshot to restore"),
              std::string::npos);
    EXPECT_EQ(read_bytes(install / EXECUTABLE), "failing build");
    EXPECT_TRUE(posted.empty());
    EXPECT_FALSE(app.restart_request().has_value());
}

TEST_F(Rollback, FolderWithoutTheInstallMarkerIsNeverTouched) {
    add_snapshot();
    make_rollback_due();
    fs::remove(install / ".quillan-install");
    fs::create_directories(dir / "inst" / "Other.quillan-rollback-old");

    EXPECT_EQ(start(context()), RollbackOutcome::NoSnapshot);

    EXPECT_EQ(read_bytes(install / EXECUTABLE), "failing build");
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_TRUE(fs::exists(dir / "inst" / "Other.quillan-rollback-old"));
    EXPECT_TRUE(fs::exists(snapshot / EXECUTABLE));
    EXPECT_EQ(log, "");
    EXPECT_TRUE(posted.empty());
    EXPECT_FALSE(app.restart_request().has_value());
    // The decision is recorded all the same.
    EXPECT_EQ(load_update_state(data), record(std::nullopt, 0, std::nullopt, {V}));
}

TEST_F(Rollback, UnknownExecutableSkipsTheInstallSteps) {
    add_snapshot();
    make_rollback_due();
    auto with = context();
    with.executable.reset();
    EXPECT_EQ(start(with), RollbackOutcome::NoSnapshot);
    EXPECT_EQ(read_bytes(install / EXECUTABLE), "failing build");
    EXPECT_EQ(log, "");
}

TEST_F(Rollback, InstallFolderThatCannotBeRenamedEndsInTheReinstallNotice) {
    // The aside name of a folder this long is over the file-name limit, so the rename fails
    // (also for root, whom permissions would not stop).
    const std::string long_name(240, 'q');
    install = dir / "inst" / long_name;
    snapshot = data / "rollback" / long_name;
    SetUp();
    add_snapshot();
    make_rollback_due();

    EXPECT_EQ(start(context()), RollbackOutcome::RestoreFailed);

    EXPECT_NE(log.find("[rollback] restore failed: File name too long (os error 36)"),
              std::string::npos);
    EXPECT_EQ(read_bytes(install / EXECUTABLE), "failing build");
    ASSERT_EQ(posted.size(), 1U);
    EXPECT_EQ(posted[0].title, "Quillan Deruz needs reinstalling");
    EXPECT_EQ(posted[0].body,
              "This version will not start and the previous one could not be restored. Please "
              "reinstall Quillan from the download page.");
    EXPECT_TRUE(posted[0].skip_dedup);
    EXPECT_FALSE(app.restart_request().has_value());
}

TEST_F(Rollback, FailedCopyPutsTheFailingInstallationBackUnderItsOwnName) {
    add_snapshot();
    ASSERT_EQ(::mkfifo((snapshot / "lib" / "pipe").c_str(), 0600), 0);
    make_rollback_due();

    EXPECT_EQ(start(context()), RollbackOutcome::RestoreFailed);

    expect_installation_put_back();
    // Cleared before the restore: the same snapshot is never tried twice.
    EXPECT_EQ(start(context()), RollbackOutcome::NormalStart);
}

TEST_F(Rollback, LinkThatCannotBeCopiedFailsTheRestoreInsteadOfRestartingIntoIt) {
    // An installation in a deeper folder than its snapshot: a link far down the snapshot has a
    // path the system takes, but the path of its copy is over the system's limit, so the link
    // cannot be made (also for root, whom permissions would not stop).
    install = dir / std::string(250, 'p') / "App";
    aside = install.parent_path() / "App.quillan-rollback-old";
    SetUp();
    add_snapshot();
    const std::string link_name(200, 'l');
    const auto copy_of = [&](const fs::path& in_snapshot) {
        return install / in_snapshot.lexically_relative(snapshot);
    };
    fs::path folder = snapshot / "lib";
    while ((copy_of(folder) / link_name).native().size() < PATH_MAX) {
        folder /= std::string(200, 'd');
    }
    ASSERT_LT(copy_of(folder).native().size(), PATH_MAX);
    ASSERT_LT((folder / link_name).native().size(), PATH_MAX);
    fs::create_directories(folder);
    fs::create_symlink("libold.so", folder / link_name);
    make_rollback_due();

    EXPECT_EQ(start(context()), RollbackOutcome::RestoreFailed);

    expect_installation_put_back();
}

TEST_F(Rollback, IdenticalFailureNoticesAreEachShown) {
    add_snapshot();
    ASSERT_EQ(::mkfifo((snapshot / "pipe").c_str(), 0600), 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        make_rollback_due();
        EXPECT_EQ(start(context()), RollbackOutcome::RestoreFailed);
    }
    ASSERT_EQ(posted.size(), 2U);
    EXPECT_EQ(posted[0], posted[1]);
    EXPECT_TRUE(posted[1].skip_dedup);
}

// The leftovers of earlier restores.

TEST_F(Rollback, LeftoversBesideTheInstallationAreRemovedByTheirNameEndingOnly) {
    const fs::path parent = dir / "inst";
    fs::create_directories(parent / "Foo.quillan-rollback-old" / "sub");
    write_bytes(parent / "Foo.quillan-rollback-old" / "sub" / "f", "x");
    write_bytes(parent / "notes-quillan-rollback-old", "x");
    write_bytes(parent / "quillan-rollback-old", "x");
    fs::create_directories(parent / "Foo.Quillan-Rollback-Old");
    fs::create_directories(parent / "quillan-rollback-old.keep");

    CaptureStderr();
    remove_rollback_leftovers(install);
    log = GetCapturedStderr();

    EXPECT_FALSE(fs::exists(parent / "Foo.quillan-rollback-old"));
    EXPECT_FALSE(fs::exists(parent / "notes-quillan-rollback-old"));
    EXPECT_FALSE(fs::exists(parent / "quillan-rollback-old"));
    EXPECT_TRUE(fs::exists(parent / "Foo.Quillan-Rollback-Old"));
    EXPECT_TRUE(fs::exists(parent / "quillan-rollback-old.keep"));
    EXPECT_TRUE(fs::exists(install / EXECUTABLE));
    EXPECT_NE(
        log.find("[rollback] removed " + (parent / "Foo.quillan-rollback-old").string() + "\n"),
        std::string::npos);
    EXPECT_NE(log.find("[rollback] removed " + (parent / "notes-quillan-rollback-old").string()),
              std::string::npos);
}

TEST_F(Rollback, LeftoverRemovalNeverFollowsLinks) {
    const fs::path parent = dir / "inst";
    const fs::path precious = dir / "precious";
    fs::create_directories(precious);
    write_bytes(precious / "keep-me", "x");
    // A leftover that is itself a link, and a leftover folder holding a link.
    fs::create_directory_symlink(precious, parent / "Link.quillan-rollback-old");
    fs::create_directories(parent / "Real.quillan-rollback-old");
    fs::create_directory_symlink(precious, parent / "Real.quillan-rollback-old" / "inner");

    CaptureStderr();
    remove_rollback_leftovers(install);
    log = GetCapturedStderr();

    EXPECT_FALSE(fs::exists(fs::symlink_status(parent / "Link.quillan-rollback-old")));
    EXPECT_FALSE(fs::exists(parent / "Real.quillan-rollback-old"));
    EXPECT_EQ(read_bytes(precious / "keep-me"), "x");
}

TEST_F(Rollback, InstallationWhoseOwnNameHasTheEndingIsNotALeftover) {
    const fs::path odd = dir / "inst" / "Odd.quillan-rollback-old";
    fs::create_directories(odd);
    write_bytes(odd / EXECUTABLE, "running");
    CaptureStderr();
    remove_rollback_leftovers(odd);
    log = GetCapturedStderr();
    EXPECT_TRUE(fs::exists(odd / EXECUTABLE));
}

// The start-up steps together.

TEST_F(Rollback, StartUpStepsCountTheStartThenMarkItHealthyAndSweepTmpFiles) {
    write_bytes(data / "settings.json.tmp", "x");
    auto with = context();
    with.healthy_after = std::chrono::milliseconds(1);
    EXPECT_EQ(run_startup_rollback_steps(app, with), RollbackOutcome::NormalStart);
    EXPECT_FALSE(fs::exists(data / "settings.json.tmp"));
    app.runtime().wait_idle();
    EXPECT_EQ(load_update_state(data), record(std::nullopt, 0, std::nullopt));
}

TEST_F(Rollback, StartUpHealthMarkWaitsForItsDelay) {
    // With the real delay the mark is still pending when start-up has finished.
    EXPECT_EQ(run_startup_rollback_steps(app, context()), RollbackOutcome::NormalStart);
    EXPECT_EQ(load_update_state(data), record(V, 0, std::nullopt));
}

TEST_F(Rollback, NothingMoreRunsAfterTheRestart) {
    add_snapshot();
    make_rollback_due();
    write_bytes(data / "settings.json.tmp", "x");
    auto with = context();
    with.healthy_after = std::chrono::milliseconds(0);
    CaptureStderr();
    EXPECT_EQ(run_startup_rollback_steps(app, with), RollbackOutcome::Restarted);
    log = GetCapturedStderr();
    app.runtime().wait_idle();
    EXPECT_TRUE(fs::exists(data / "settings.json.tmp"));
}

TEST(ProcessRollbackContext, DescribesThisBuildAndItsExecutable) {
    const auto context = process_rollback_context("/data", nullptr);
    EXPECT_EQ(context.version, QUILLAN_VERSION);
    ASSERT_TRUE(context.executable.has_value());
    EXPECT_EQ(context.executable->filename(), "rollback_test");
    // The build folder carries no install marker, so no install step can touch it.
    EXPECT_EQ(install_dir_of(*context.executable), std::nullopt);
}

// The health mark.

TEST_F(Rollback, HealthTaskClearsTheRunAfterItsDelay) {
    save_update_state(data, record(V, 1, "0.2.40"));
    spawn_rollback_health_task(app, data, V, std::chrono::milliseconds(1));
    app.runtime().wait_idle();
    EXPECT_EQ(load_update_state(data), record(std::nullopt, 0, "0.2.40"));
}

TEST_F(Rollback, HealthTaskLeavesARecordOfAnotherVersionUnwritten) {
    // An unknown key would be dropped by any save: its presence shows nothing was written.
    const std::string text = R"({"running":"0.3.0","strikes":1,"extra":1})";
    write_bytes(data / "update-state.json", text);
    spawn_rollback_health_task(app, data, V, std::chrono::milliseconds(0));
    app.runtime().wait_idle();
    EXPECT_EQ(read_bytes(data / "update-state.json"), text);
}

struct MarkCase {
    std::string name;
    std::string before;
    std::optional<UpdateState> after;  // none: the file is left byte for byte
};

class MarkRunHealthy : public ::testing::TestWithParam<MarkCase> {};

TEST_P(MarkRunHealthy, ClearsTheRunWhateverVersionItNames) {
    TempDir data;
    write_bytes(data / "update-state.json", GetParam().before);
    mark_run_healthy(data.path());
    mark_run_healthy(data.path());  // a second exit event
    if (GetParam().after) {
        EXPECT_EQ(load_update_state(data.path()), *GetParam().after);
    } else {
        EXPECT_EQ(read_bytes(data / "update-state.json"), GetParam().before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkRunHealthy,
    ::testing::Values(MarkCase{"ThisVersion",
                               R"({"running":"0.2.41","strikes":1,"backupVersion":"0.2.40"})",
                               record(std::nullopt, 0, "0.2.40")},
                      MarkCase{"AnotherVersion", R"({"running":"9.9.9","rejected":["0.1"]})",
                               record(std::nullopt, 0, std::nullopt, {"0.1"})},
                      MarkCase{"StrikesWithoutRunning", R"({"strikes":4})",
                               record(std::nullopt, 0, std::nullopt)},
                      MarkCase{"AlreadyClearWritesNothing",
                               R"({"backupVersion":"0.2.40","extra":1})", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(MarkRunHealthyFile, MissingRecordStaysMissing) {
    TempDir data;
    mark_run_healthy(data.path());
    EXPECT_FALSE(fs::exists(data / "update-state.json"));
}

}  // namespace
}  // namespace quillan
