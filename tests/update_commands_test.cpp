// The update commands and the background update, with the Linux facility against a fake release
// host on loopback and packages signed by a throwaway key; the background task on a clock and a
// timer of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "commands/settings_windows/location.hpp"
#include "commands/takes/recording_lock.hpp"
#include "commands/updates/update.hpp"
#include "domain/notices/notifications.hpp"
#include "domain/updates/update_state.hpp"
#include "linux/updater_linux.hpp"
#include "records/state.hpp"
#include "support/call_command.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_notifier.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/update_release.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quillan {
namespace {

using test::FakeAnswer;
using test::read_bytes;
using test::write_bytes;
using ::testing::HasSubstr;
using ::testing::Not;

// Far above any version this program will reach, so the tests hold whatever the build's is.
constexpr std::string_view NEXT = "999.0.0";
// The manifest built by publish names this path under the fake host's base address, and
// package_requests() compares against it exactly, so a test can tell a package download from a
// manifest request.
const std::string PACKAGE_PATH = "/download/quillan-deruz-999.0.0.tar.gz";

// The background task's timer: work waits here until the test runs it, moving the clock on by
// the wait it asked for.
class ManualTimer {
  public:
    // Takes the place of a real delayed call: nothing runs here, the wait and the work are just
    // queued in the order they arrive. The lock allows scheduling from a worker thread while the
    // test thread looks at the queue.
    void schedule(std::chrono::milliseconds delay, std::function<void()> work) {
        std::lock_guard lock(mutex_);
        waiting_.emplace_back(delay, std::move(work));
    }

    // Runs the first waiting work after moving `clock` on by its wait; false when none waits.
    bool run_next(test::FakeClock& clock) {
        // Declared outside the locked block so that the work can run after the mutex is released.
        // Work that schedules its successor, as the deferred install does, comes back into
        // schedule(), which would deadlock on this non-recursive mutex if it were still held.
        std::pair<std::chrono::milliseconds, std::function<void()>> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty())
                return false;
            // The queue goes by order of arrival, not by the shortest wait. That matches real time
            // as long as one piece of work waits at once, which is how the background tests use
            // it.
            next = std::move(waiting_.front());
            waiting_.pop_front();
            waits_.push_back(next.first);
        }
        // The clock moves before the work runs, so the work sees the time at which its wait is
        // over. A wait of 20 s followed by one of 30 s leaves the clock 50 s further on.
        clock.advance(next.first);
        next.second();
        return true;
    }

    [[nodiscard]] std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }
    // Lists the waits of work that has been run, in order. Work still queued is counted by
    // waiting() and does not appear here.
    [[nodiscard]] std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

  private:
    mutable std::mutex mutex_;
    // Guarded by mutex_, as is waits_.
    std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> waiting_;
    std::vector<std::chrono::milliseconds> waits_;
};

// Sets up an installation folder, a data folder, a fake release host and an app whose updater
// state is wired to them. Tests queue the host's answers with publish and service.push, then act
// through call(), install_update or the manual timer, and judge by replies, events, the log and
// the files on disk.
class Updates : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::reset_log_path();
        // The log goes to a file in this test's own folder, so log_count starts from zero and does
        // not see lines from another test.
        ASSERT_TRUE(set_log_path(dir / "quillan.log"));
        fs::create_directories(data);
        fs::create_directories(install);
        // The contents tell the trees apart later: "old build" in the installation means nothing
        // was swapped, and in the snapshot or the folder set aside it means the old tree was kept.
        write_bytes(install / "quillan-deruz", "old build");
        fs::permissions(install / "quillan-deruz", fs::perms(0755));
        // The marker that makes this folder count as a per-user installation. The test of a copy
        // without it removes the file again.
        write_bytes(install / ".quillan-install", "");
        app.states().emplace<AppState>(data, std::vector<Note>{}, settings, std::nullopt,
                                       std::nullopt, std::nullopt);
        start_notification_service(app, notifier, clock);
        register_updater_state(app, services(install));
        // The count is shared by the whole process rather than owned by the app, so it is cleared
        // both here and in TearDown. A leftover 1 would make the next test's restart refuse and
        // its background install wait.
        processing_count().store(0);
    }

    void TearDown() override {
        processing_count().store(0);
        // Work still on the runtime uses the fixture's members and the log, so it has to finish
        // before the log path is reset and the members are destroyed.
        app.runtime().wait_idle();
        testing::reset_log_path();
    }

    // Builds the updater's services around the fixture: endpoint, key, clock and timer are the
    // test's, while the facility that checks and installs is the real LinuxUpdater. Passing
    // nullopt leaves registration to look for the installation itself.
    UpdaterServices services(std::optional<fs::path> install_dir) {
        UpdaterServices result;
        result.config.endpoints = {service.base_url() + "/latest.json"};
        result.config.pubkey = key.config_pubkey();
        result.config.install_mode = "passive";
        // Captures its own copy of the shared pointer, so the client lives as long as this builder
        // does, whatever happens to the fixture's member.
        result.build = [client = client](const UpdaterSettings& settings) {
            return LinuxUpdater::build(settings, *client);
        };
        result.executable = install / "quillan-deruz";
        result.install_dir = std::move(install_dir);
        // One argument that a restart drops and one that it keeps; the restart test checks both.
        result.args = std::vector<std::string>{"--autostart", "--verbose"};
        result.clock = &clock;
        result.schedule = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            timer.schedule(delay, std::move(work));
        };
        return result;
    }

    // Dereferences the lookup without a check, so it may be used once SetUp has registered the
    // updater state.
    UpdaterState& state() { return *updater_state(app); }

    CommandReply call(std::string name) {
        return test::call_command(table, app, std::move(name), Json::object(), "main");
    }

    // The manifest of `version`, pointing at the package on the fake host, then the package.
    void publish(const test::SignedPackage& package, std::string_view version = NEXT,
                 std::string package_path = PACKAGE_PATH) {
        // Queues the manifest and nothing else. The package's signature travels inside it, while
        // the package bytes are pushed by the test afterwards, because the host's answers are
        // queued in the order they will be asked for.
        service.push({.body = test::release_document(version, service.base_url() + package_path,
                                                     package.signature, "Faster start")});
    }
    // A package signed with the fixture's key, whose public half the updater is configured with.
    // Calling install_tree again with the same two arguments gives the contents to compare an
    // installed file with.
    test::SignedPackage next_package() {
        return test::signed_package(key, NEXT, test::install_tree(NEXT, dir / "ran"));
    }

    std::string log_text() const {
        std::error_code error;
        // A log that was not written yet reads as empty text. The overload with an error code
        // keeps a failed lookup from throwing out of the test.
        return fs::exists(dir / "quillan.log", error) ? read_bytes(dir / "quillan.log") : "";
    }
    std::size_t log_count(std::string_view line) const {
        const std::string text = log_text();
        std::size_t count = 0;
        // The search goes on one character after each match, so overlapping matches count too.
        // Callers pass the start of a line or a single word, which is enough to count messages
        // with a varying end.
        for (std::size_t at = text.find(line); at != std::string::npos;
             at = text.find(line, at + 1))
            ++count;
        return count;
    }
    std::size_t package_requests() const {
        std::size_t count = 0;
        for (const auto& request : service.requests())
            count += request.path == PACKAGE_PATH ? 1 : 0;
        return count;
    }

    // Builds the expected reply with the program's own serializer, so a comparison covers the
    // values of the status and not the layout of the JSON. A null `notes` becomes an absent value,
    // which differs from empty notes.
    std::string status_json(bool available, std::string_view version, const char* notes,
                            bool restart) const {
        return update_status_json(
                   UpdateStatus{available, current_version_string(), std::string(version),
                                notes ? std::optional<std::string>(notes) : std::nullopt, restart})
            .dump();
    }

    // Members are built from top to bottom and destroyed in reverse. The folder comes first
    // because the paths below derive from it, and `app` comes after the clock, timer, notifier and
    // service, so it is gone before the things its updater services refer to.
    test::TempDir dir;
    fs::path data = dir / "data";
    fs::path install = dir / "lib" / "quillan-deruz";
    // Where the replaced installation is moved during a swap. It sits beside the installation, in
    // the same parent folder.
    fs::path aside = dir / "lib" / "quillan-deruz.quillan-rollback-old";
    // The copy of the installation taken before an update. It lies in the data folder, apart from
    // the folder set aside, and its version is recorded as backup_version.
    fs::path snapshot = data / "rollback" / "quillan-deruz";
    Settings settings;
    // Keeps an address set in the surrounding environment from taking the place of the fake host's
    // endpoint. The failed-check test sets this variable on purpose.
    test::ScopedEnv no_override{"QUILLAN_UPDATE_URL", nullptr};
    test::TestSigningKey key = test::make_signing_key();
    test::FakeService service;
    std::shared_ptr<HttpClient> client = test::make_test_client();
    test::FakeClock clock;
    ManualTimer timer;
    std::shared_ptr<test::FakeNotifier> notifier = std::make_shared<test::FakeNotifier>();
    test::FakeAppHandle app{4};
    const CommandTable table = build_command_table();
};

// ---- check_for_update
// ----------------------------------------------------------------------------

TEST_F(Updates, ACheckSaysUpToDateOrNamesTheNewerVersion) {
    // The host offers the very version that is running, which is not newer and so gives no update.
    // The package address is a dummy, since a check reads the manifest and does not fetch the
    // package.
    service.push(
        {.body = test::release_document(current_version_string(), "https://x.test/p", "s")});
    const CommandReply none = call("check_for_update");
    ASSERT_TRUE(none.ok) << none.json;
    EXPECT_EQ(none.json, status_json(false, "", nullptr, false));

    publish(next_package());
    const CommandReply found = call("check_for_update");
    ASSERT_TRUE(found.ok) << found.json;
    EXPECT_EQ(found.json, status_json(true, NEXT, "Faster start", false));
    // The find is kept in the state for the install command to pick up, and the busy flag is down
    // again so that the install may start.
    EXPECT_TRUE(state().pending_update.lock_unchecked()->has_value());
    EXPECT_FALSE(state().busy.load());

    // A later check that finds nothing forgets the earlier find.
    service.push({.body = test::release_document("0.0.1", "https://x.test/p", "s")});
    // 0.0.1 is older than the running version, so the check succeeds with nothing found and clears
    // pending_update. The install below then has nothing to work on and is refused.
    EXPECT_EQ(call("check_for_update").json, status_json(false, "", nullptr, false));
    const CommandReply install = call("download_and_install_update");
    EXPECT_FALSE(install.ok);
    EXPECT_EQ(install.json, "\"Internal error: No update is pending — run a check first\"");
    EXPECT_TRUE(app.events().empty());
}

TEST_F(Updates, AFailedCheckIsAnInternalErrorWithTheAddressQueryRedactedEverywhere) {
    // Replaces the configured endpoint with an address that carries a secret in its query. The
    // reply must keep the host and path for diagnosis but show the query as <redacted>, and the
    // log must not hold the secret either.
    test::ScopedEnv address{"QUILLAN_UPDATE_URL",
                            (service.base_url() + "/latest.json?token=s3cret").c_str()};
    service.push({.status = 404, .body = "no"});
    const CommandReply reply = call("check_for_update");
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.json,
              "\"Internal error: Could not check for updates: the release host "
              "answered 404 Not Found for " +
                  service.base_url() + "/latest.json?<redacted>\"");
    EXPECT_THAT(log_text(), HasSubstr("[error] internal → Could not check for updates: "));
    EXPECT_THAT(log_text(), Not(HasSubstr("s3cret")));
    EXPECT_FALSE(state().busy.load());
}

TEST_F(Updates, ACopyWithoutTheInstallationMarkerAnswersThatItCannotUpdateItself) {
    test::FakeAppHandle system_app;
    system_app.states().emplace<AppState>(data, std::vector<Note>{}, settings, std::nullopt,
                                          std::nullopt, std::nullopt);
    // Has to go before the registration below, which is where the marker is looked for.
    fs::remove(install / ".quillan-install");
    UpdaterServices system_copy = services(std::nullopt);
    register_updater_state(system_app, system_copy);  // finds no marker beside the executable
    const CommandReply reply =
        test::call_command(table, system_app, "check_for_update", Json::object(), "main");
    ASSERT_FALSE(reply.ok);
    EXPECT_THAT(reply.json, HasSubstr("\"Internal error: Updater unavailable: this copy of "
                                      "Quillan-Deruz is not a per-user installation"));
    EXPECT_THAT(reply.json, HasSubstr("cannot update itself"));
    // The answer comes from the state alone: a copy that cannot update itself does not contact the
    // release host.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(Updates, AWaitingRestartIsAnsweredWithoutAsking) {
    *state().ready_version.lock_unchecked() = std::string(NEXT);
    const CommandReply reply = call("check_for_update");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, status_json(false, NEXT, nullptr, true));
    // No answer was queued for the host: with ready_version set, the status comes from memory,
    // with no update available, the waiting version named and the restart flag true.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(Updates, ARolledBackVersionIsNotOffered) {
    // The last field lists the versions rolled back on this machine; the third, empty here, is the
    // version of the snapshot.
    save_update_state(data, UpdateState{std::nullopt, 0, std::nullopt, {std::string(NEXT)}});
    publish(next_package());
    EXPECT_EQ(call("check_for_update").json, status_json(false, "", nullptr, false));
    EXPECT_EQ(log_count("[update] 999.0.0 was rolled back on this machine — not reinstalling"), 1U);
    // The rejected version must not stay pending either, or the install command could still pick
    // it up.
    EXPECT_FALSE(state().pending_update.lock_unchecked()->has_value());
}

// ---- download_and_install_update ----------------------------------------------------------------

TEST_F(Updates, AnInstallSnapshotsTheInstallationThenReportsProgressAndReadiness) {
    const test::SignedPackage package = next_package();
    publish(package);
    ASSERT_TRUE(call("check_for_update").ok);
    // The second answer is for the download. It is queued after the check has used up the
    // manifest.
    service.push({.body = package.bytes});

    const CommandReply reply = call("download_and_install_update");
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, status_json(false, NEXT, "Faster start", true));

    // The snapshot holds the version that ran, and the bookkeeping says so.
    EXPECT_EQ(read_bytes(snapshot / "quillan-deruz"), "old build");
    // The recorded version has to be the one that was running, not the one just installed, because
    // it describes the contents of the snapshot.
    EXPECT_EQ(load_update_state(data).backup_version, current_version_string());
    EXPECT_EQ(read_bytes(install / "VERSION"), NEXT);
    // The old tree now exists twice: moved aside by the swap, and copied to the snapshot before
    // it.
    EXPECT_EQ(read_bytes(aside / "quillan-deruz"), "old build");

    const auto progress = app.events_named(UPDATE_PROGRESS_EVENT);
    ASSERT_FALSE(progress.empty());
    // The last progress event has to reach the total, so downloaded and total both equal the
    // package's size. Earlier events depend on how the data arrives and are not pinned.
    EXPECT_EQ(progress.back().payload.dump(),
              fmt::format(R"({{"downloaded":{0},"total":{0}}})", package.bytes.size()));
    const auto ready = app.events_named(UPDATE_READY_EVENT);
    ASSERT_EQ(ready.size(), 1U);
    EXPECT_EQ(ready[0].payload.dump(), R"({"version":"999.0.0"})");
    // Readiness is the last event, so a window that hears it can rely on no further progress
    // arriving.
    EXPECT_EQ(app.events().back().event, UPDATE_READY_EVENT);
    EXPECT_TRUE(app.events_named(UPDATE_ERROR_EVENT).empty());

    // From now on a check answers from the installed version, without the network.
    const std::size_t asked = service.requests().size();
    EXPECT_EQ(call("check_for_update").json, status_json(false, NEXT, nullptr, true));
    EXPECT_EQ(service.requests().size(), asked);
}

TEST_F(Updates, AFailedInstallTellsTheWindowsWithTheSignedAddressRedacted) {
    const test::SignedPackage package = next_package();
    // The query stands for the signature of a pre-signed download address, which must not reach
    // the reply, the event or the log.
    publish(package, NEXT, PACKAGE_PATH + "?X-Amz-Signature=s3cret");
    ASSERT_TRUE(call("check_for_update").ok);
    service.push({.status = 404, .body = "expired"});

    const CommandReply reply = call("download_and_install_update");
    ASSERT_FALSE(reply.ok);
    const std::string message =
        "Internal error: Update failed: the release host answered 404 Not "
        "Found for " +
        service.base_url() + PACKAGE_PATH + "?<redacted>";
    EXPECT_EQ(reply.json, "\"" + message + "\"");
    const auto errors = app.events_named(UPDATE_ERROR_EVENT);
    ASSERT_EQ(errors.size(), 1U);
    // The windows get the same sentence as the caller, so the redaction holds for both.
    EXPECT_EQ(errors[0].payload, (Json{{"message", message}}));
    EXPECT_THAT(log_text(), Not(HasSubstr("s3cret")));
    EXPECT_TRUE(app.events_named(UPDATE_READY_EVENT).empty());

    // The find was used up: another install needs another check.
    EXPECT_EQ(call("download_and_install_update").json,
              "\"Internal error: No update is pending — run a check first\"");
    EXPECT_FALSE(state().busy.load());
}

TEST_F(Updates, ATamperedPackageGivesTheSignatureSentence) {
    const test::SignedPackage package = next_package();
    publish(package);
    ASSERT_TRUE(call("check_for_update").ok);
    std::string tampered = package.bytes;
    // Flips a single bit, so the package keeps its length and still downloads whole. What stops it
    // is the signature check, and the installation must be untouched after it.
    tampered[tampered.size() - 40] ^= 0x01;
    service.push({.body = tampered});
    const CommandReply reply = call("download_and_install_update");
    EXPECT_EQ(reply.json, "\"Internal error: " + std::string(SIGNATURE_SENTENCE) + "\"");
    EXPECT_EQ(read_bytes(install / "quillan-deruz"), "old build");
}

// Run on this thread (the command would run on a worker, whose identity the test cannot drop).
TEST_F(Updates, AnInstallationFolderThatMayNotBeWrittenGivesTheAdministratorSentence) {
    const test::SignedPackage package = next_package();
    service.push({.body = package.bytes});
    // Goes through the registered builder and calls install_update directly, with a release
    // written by hand, so no check and no manifest are needed.
    auto updater = state().services.build(updater_settings(state()));
    ASSERT_TRUE(updater) << updater.error().display();
    const UpdateRelease release{std::string(NEXT), std::nullopt, service.base_url() + PACKAGE_PATH,
                                package.signature};
    Status installed;
    {
        // The parent folder is the one made unwritable, because swapping the installation means
        // renaming entries in it. The block ends the restriction before the files are read back
        // and the temporary folder is removed.
        const test::UnwritableFolder unwritable(dir / "lib", dir.path());
        // Without this, a run in which the restriction has no effect would test an ordinary
        // install.
        ASSERT_TRUE(unwritable.in_force());
        installed = install_update(app, state(), **updater, release);
    }
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().display(), "Internal error: " + std::string(ADMIN_SENTENCE));
    EXPECT_EQ(read_bytes(install / "quillan-deruz"), "old build");
    // The refusal came before the old tree was moved, so there is nothing set aside to put back.
    EXPECT_FALSE(fs::exists(aside));
}

TEST_F(Updates, AFailedSnapshotLeavesNoHalfTreeAndNoBackupVersion) {
    // An earlier snapshot and its version, and an installation the copy cannot take whole.
    fs::create_directories(snapshot);
    write_bytes(snapshot / "quillan-deruz", "much older build");
    save_update_state(data, UpdateState{std::nullopt, 0, "0.0.9", {}});
    // A FIFO is neither a regular file nor a folder, so the copy of the tree fails on it while the
    // installation can still be swapped.
    ASSERT_EQ(::mkfifo((install / "control.fifo").c_str(), 0600), 0);

    const test::SignedPackage package = next_package();
    publish(package);
    ASSERT_TRUE(call("check_for_update").ok);
    service.push({.body = package.bytes});
    const CommandReply reply = call("download_and_install_update");
    ASSERT_TRUE(reply.ok) << reply.json;  // the install goes on without a snapshot

    // The older snapshot is gone as well, and backup_version is cleared with it. A recorded 0.0.9
    // without its tree would promise a rollback that cannot be done.
    EXPECT_FALSE(fs::exists(snapshot));
    EXPECT_EQ(load_update_state(data).backup_version, std::nullopt);
    EXPECT_EQ(log_count("[rollback] could not snapshot " + install.string() + ": "), 1U);
    EXPECT_EQ(read_bytes(install / "VERSION"), NEXT);
}

TEST_F(Updates, ARolledBackOrAlreadyInstalledVersionIsNeverInstalled) {
    const test::SignedPackage package = next_package();
    const UpdateRelease release{std::string(NEXT), std::nullopt, service.base_url() + PACKAGE_PATH,
                                package.signature};
    auto updater = LinuxUpdater::build(updater_settings(state()), *client);
    ASSERT_TRUE(updater.has_value());

    save_update_state(data, UpdateState{std::nullopt, 0, std::nullopt, {std::string(NEXT)}});
    // Called directly, since a check would already have filtered out this version. The install has
    // to refuse by itself as well.
    const Status rejected = install_update(app, state(), **updater, release);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().display(),
              "Internal error: Update failed: version 999.0.0 was rolled back on this machine and "
              "is not installed again");

    // Clears the rolled-back list, so that the second refusal can only come from the version
    // waiting for its restart.
    save_update_state(data, UpdateState{});
    *state().ready_version.lock_unchecked() = "998.0.0";
    const Status waiting = install_update(app, state(), **updater, release);
    ASSERT_FALSE(waiting);
    EXPECT_THAT(waiting.error().display(), HasSubstr("998.0.0 is already installed"));

    // Both refusals come before the download and before the snapshot. A snapshot taken now would
    // replace the record of the running version.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(fs::exists(snapshot));
}

TEST_F(Updates, OneUpdateOperationAtATime) {
    const test::SignedPackage package = next_package();
    publish(package);
    ASSERT_TRUE(call("check_for_update").ok);
    // The package is held back until the test has tried the other operations.
    std::promise<void> go_on;
    // Shared, because the responder keeps a copy and may wait on it for more than one request.
    std::shared_future<void> released = go_on.get_future().share();
    // Let go of the held answer however the test ends, so that the service can stop.
    struct LetGo {
        std::promise<void>& promise;
        bool done = false;
        void now() {
            // The exchange lets the promise be set once. A second set_value throws, and from the
            // destructor, which also runs after the explicit now(), that would end the program.
            if (!std::exchange(done, true))
                promise.set_value();
        }
        ~LetGo() { now(); }
    } let_go{go_on};
    // From here on this function answers the requests, holding the download open on the service's
    // side until let_go releases it.
    service.set_responder([&package, released](const test::RecordedRequest&) {
        released.wait();
        return FakeAnswer{.body = package.bytes};
    });
    std::promise<CommandReply> first;
    // Sent through invoke_handler with a reply callback, because call() would wait for the very
    // answer that the test is holding back.
    CommandCall install{"download_and_install_update", Json::object(), "main",
                        [&first](CommandReply reply) { first.set_value(std::move(reply)); }};
    ASSERT_TRUE(invoke_handler(table, app, std::move(install)));
    // The first request was the manifest, so the second is the package. Once it has arrived, the
    // install is under way and holds the busy flag.
    ASSERT_TRUE(service.wait_for_requests(2, 30s));

    // Both commands meet the same busy flag but each answers with its own sentence.
    EXPECT_EQ(call("download_and_install_update").json,
              "\"Internal error: An update is already being installed\"");
    EXPECT_EQ(call("check_for_update").json,
              "\"Internal error: An update check is already running\"");
    let_go.now();
    auto reply = first.get_future();
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(reply.get().ok);
    // Read straight after the reply, so the flag has to be down before the reply is sent. A window
    // may start its next operation as soon as it hears back.
    EXPECT_FALSE(state().busy.load());
}

// An error's text and the sentence the user should be shown for it.
struct FailureText {
    std::string text;
    std::string sentence;
};

class FailureSentences : public ::testing::TestWithParam<FailureText> {};

TEST_P(FailureSentences, FollowTheWordsOfTheError) {
    EXPECT_EQ(update_failure_sentence(GetParam().text), GetParam().sentence);
}

// The cases pin the order of the tests as well as the words. Case is ignored, a denied permission
// wins over the word signature in the same text, a failed move counts as a permission problem, and
// other text keeps its own spelling behind "Update failed: ".
INSTANTIATE_TEST_SUITE_P(
    Texts, FailureSentences,
    ::testing::Values(
        FailureText{"IO error: could not unpack: PERMISSION Denied (os error 13)",
                    std::string(ADMIN_SENTENCE)},
        FailureText{"permission denied while checking the signature", std::string(ADMIN_SENTENCE)},
        FailureText{"IO error: failed to move the new app into place", std::string(ADMIN_SENTENCE)},
        FailureText{"bad MiniSign data", std::string(SIGNATURE_SENTENCE)},
        FailureText{"the package does not match its signature", std::string(SIGNATURE_SENTENCE)},
        FailureText{"Disk Full", "Update failed: Disk Full"}));

// ---- restart_to_update and install_location_status ----------------------------------------------

TEST_F(Updates, TheRestartWaitsForATakeBeingProcessed) {
    // One take in processing is enough to refuse the restart, and no restart request may reach the
    // app.
    processing_count().store(1);
    const CommandReply reply = call("restart_to_update");
    EXPECT_EQ(reply.json, "\"Internal error: " + std::string(RESTART_REFUSED_TEXT) + "\"");
    EXPECT_FALSE(app.restart_request().has_value());
}

TEST_F(Updates, TheRestartStartsTheInstallationsExecutableNotTheOneSetAside) {
    // A lock nobody renewed for more than 300 s is a leaked one: it does not hold the restart.
    AppState& app_state = *try_app_state(app.states());
    app_state.capture_active.store(true);
    // One second past the limit, 301 s ago. The stamp is made on the real clock here, unlike in
    // the background test, where it is made on the fixture's clock.
    stamp_recording_lock(real_clock().steady_now() - RECORDING_LOCK_MAX - 1s);
    const test::SignedPackage package = next_package();
    publish(package);
    ASSERT_TRUE(call("check_for_update").ok);
    service.push({.body = package.bytes});
    ASSERT_TRUE(call("download_and_install_update").ok);

    const CommandReply reply = call("restart_to_update");
    ASSERT_TRUE(reply.ok) << reply.json;
    const auto restart = app.restart_request();
    ASSERT_TRUE(restart.has_value());
    // After the swap the old executable lives in the folder set aside, so the path has to be the
    // installation's own, where the new file now is.
    EXPECT_EQ(restart->executable, install / "quillan-deruz");
    EXPECT_EQ(read_bytes(restart->executable), test::install_tree(NEXT, dir / "ran")[0].content);
    // The user asked from the window, so the new process shows it.
    EXPECT_EQ(restart->args,
              (std::vector<std::string>{(install / "quillan-deruz").string(), "--verbose"}));
    app_state.capture_active.store(false);
}

TEST_F(Updates, TheInstallLocationIsNeverATemporaryCopy) {
    const CommandReply reply = call("install_location_status");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.json,
              Json({{"message", TRANSLOCATED_MESSAGE}, {"translocated", false}}).dump());
    // Pins the length in bytes, so an accidental change to the wording fails here even though the
    // comparison above uses the same constant.
    EXPECT_EQ(TRANSLOCATED_MESSAGE.size(), 186U);
}

// ---- The background update ----------------------------------------------------------------------

TEST_F(Updates, InTheBackgroundOncePerLaunchTheNewVersionIsInstalledAndAnnounced) {
    const test::SignedPackage package = next_package();
    publish(package);
    service.push({.body = package.bytes});
    start_background_update_task(app);
    // One run covers the whole pass, from the check through the download to the swap, because
    // nothing makes it wait.
    ASSERT_TRUE(timer.run_next(clock));

    EXPECT_EQ(timer.waits(), std::vector<std::chrono::milliseconds>{UPDATE_CHECK_DELAY});
    EXPECT_EQ(timer.waiting(), 0U);  // no later check in this run
    EXPECT_EQ(log_count("[update] 999.0.0 available — installing in background"), 1U);
    EXPECT_EQ(log_count("deferring"), 0U);
    EXPECT_EQ(read_bytes(install / "VERSION"), NEXT);
    EXPECT_EQ(*state().ready_version.lock_unchecked(), std::string(NEXT));
    EXPECT_EQ(app.events_named(UPDATE_READY_EVENT).size(), 1U);
    // The notification may be shown from another thread, so the test waits for it, with a limit,
    // before reading it.
    ASSERT_TRUE(notifier->wait_for_shown(1, 30s));
    const OsNotification shown = notifier->shown().at(0);
    EXPECT_EQ(shown.title, "Quillan updated");
    EXPECT_EQ(shown.body,
              "Version 999.0.0 is installed and starts the next time you open Quillan.");
    EXPECT_EQ(shown.action_id, "restart");
    EXPECT_FALSE(state().busy.load());

    // The background pass installs what it found without leaving it pending, so a user's install
    // has nothing to do and a check reports the restart instead.
    EXPECT_EQ(call("download_and_install_update").json,
              "\"Internal error: No update is pending — run a check first\"");
    EXPECT_EQ(call("check_for_update").json, status_json(false, NEXT, nullptr, true));
}

TEST_F(Updates, InTheBackgroundNothingHappensWithAutomaticUpdatesOff) {
    // Set in the live settings, before the task starts. The timer work is still scheduled and
    // runs, but it ends without a request, a log line or a further wait.
    try_app_state(app.states())->settings.lock_unchecked()->auto_update = false;
    publish(next_package());
    start_background_update_task(app);
    ASSERT_TRUE(timer.run_next(clock));
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(log_count("[update]"), 0U);
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(timer.waiting(), 0U);
}

TEST_F(Updates, InTheBackgroundAnInstallWaitsForTheRecordingToEnd) {
    const test::SignedPackage package = next_package();
    publish(package);
    service.push({.body = package.bytes});
    processing_count().store(1);
    start_background_update_task(app);
    ASSERT_TRUE(timer.run_next(clock));  // the check, 20 s after start
    ASSERT_TRUE(timer.run_next(clock));  // still processing at 30 s
    ASSERT_TRUE(timer.run_next(clock));  // and at 60 s
    // Logged when the wait begins and not repeated by the later polls, of which two have run by
    // now.
    EXPECT_EQ(log_count("[update] recording in progress — deferring the install"), 1U);
    EXPECT_EQ(package_requests(), 0U);
    // The pass keeps the busy flag for the whole wait, so a check by the user is refused instead
    // of running beside the deferred install.
    EXPECT_TRUE(state().busy.load());
    EXPECT_EQ(call("check_for_update").json,
              "\"Internal error: An update check is already running\"");

    processing_count().store(0);
    ASSERT_TRUE(timer.run_next(clock));  // the first test after the take ended installs
    // The install ended the pass, so nothing is left in the queue. The waits below are one check
    // delay and three polls: 20 + 3 × 30 = 110 s on the fake clock.
    EXPECT_FALSE(timer.run_next(clock));
    EXPECT_EQ(timer.waits(),
              (std::vector<std::chrono::milliseconds>{UPDATE_CHECK_DELAY, UPDATE_DEFER_POLL,
                                                      UPDATE_DEFER_POLL, UPDATE_DEFER_POLL}));
    const std::string log = log_text();
    const auto resumed = log.find("[update] recording finished — resuming the deferred update");
    const auto installing = log.find("[update] 999.0.0 available — installing in background");
    ASSERT_NE(resumed, std::string::npos);
    ASSERT_NE(installing, std::string::npos);
    EXPECT_LT(resumed, installing);
    EXPECT_EQ(read_bytes(install / "VERSION"), NEXT);
    EXPECT_FALSE(state().busy.load());
}

TEST_F(Updates, InTheBackgroundARecordingThatOutlastsTheLimitLeavesTheUpdate) {
    publish(next_package());
    processing_count().store(1);
    start_background_update_task(app);
    std::size_t runs = 0;
    // The loop ends because the task stops scheduling itself. The count is 1 + 2400 / 30 = 81
    // runs.
    while (timer.run_next(clock))
        ++runs;
    // The check with its first test at once, then a test every 30 s up to 2,400 s.
    EXPECT_EQ(runs, 81U);
    EXPECT_EQ(log_count("[update] recording in progress — deferring the install"), 1U);
    EXPECT_EQ(log_count("[update] still recording after 2400s — leaving the update for the next "
                        "launch"),
              1U);
    EXPECT_EQ(package_requests(), 0U);
    EXPECT_TRUE(notifier->shown().empty());
    // Giving up has to release the flag held during the wait, or the user's own checks would be
    // refused until the next launch.
    EXPECT_FALSE(state().busy.load());
}

TEST_F(Updates, InTheBackgroundALeakedRecordingLockDoesNotDefer) {
    const test::SignedPackage package = next_package();
    publish(package);
    service.push({.body = package.bytes});
    AppState& app_state = *try_app_state(app.states());
    app_state.capture_active.store(true);
    // Stamped 301 s before the check: the clock moves 20 s on first.
    stamp_recording_lock(clock.steady_now() + UPDATE_CHECK_DELAY - RECORDING_LOCK_MAX - 1s);
    start_background_update_task(app);
    ASSERT_TRUE(timer.run_next(clock));
    EXPECT_EQ(log_count("deferring"), 0U);
    EXPECT_EQ(read_bytes(install / "VERSION"), NEXT);
    app_state.capture_active.store(false);
}

TEST_F(Updates, InTheBackgroundARolledBackVersionIsSkipped) {
    save_update_state(data, UpdateState{std::nullopt, 0, std::nullopt, {std::string(NEXT)}});
    publish(next_package());
    start_background_update_task(app);
    ASSERT_TRUE(timer.run_next(clock));
    EXPECT_EQ(log_count("[update] 999.0.0 was rolled back on this machine — not reinstalling"), 1U);
    // The manifest may be asked for, since it names the version to reject, but the package is not,
    // and no snapshot is taken.
    EXPECT_EQ(package_requests(), 0U);
    EXPECT_FALSE(fs::exists(snapshot));
    EXPECT_FALSE(state().busy.load());
}

// The installation already holds the waiting version: another install would snapshot that tree
// as the running version's.
TEST_F(Updates, InTheBackgroundNothingGoesOverAVersionWaitingForItsRestart) {
    *state().ready_version.lock_unchecked() = "998.0.0";
    publish(next_package());
    start_background_update_task(app);
    ASSERT_TRUE(timer.run_next(clock));
    // A manifest was queued, yet it stays unasked: the pass ends on ready_version before it
    // contacts the host.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(fs::exists(snapshot));
    EXPECT_TRUE(notifier->shown().empty());
    EXPECT_FALSE(state().busy.load());
}

TEST_F(Updates, InTheBackgroundAUserOperationAtTheMomentEndsThePass) {
    publish(next_package());
    state().busy.store(true);  // a check of the user's runs
    start_background_update_task(app);
    ASSERT_TRUE(timer.run_next(clock));
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(timer.waiting(), 0U);
    // The pass did not raise this flag, so it must not lower it. Clearing it would let a second
    // operation start beside the user's.
    EXPECT_TRUE(state().busy.load());  // still the user's
}

TEST_F(Updates, InTheBackgroundAFailedInstallIsToldByNotificationOnly) {
    const test::SignedPackage package = next_package();
    publish(package);
    std::string tampered = package.bytes;
    // One flipped bit near the start, where the other test changes one near the end: the signature
    // covers the whole package.
    tampered[10] ^= 0x01;
    service.push({.body = tampered});
    start_background_update_task(app);
    ASSERT_TRUE(timer.run_next(clock));

    ASSERT_TRUE(notifier->wait_for_shown(1, 30s));
    const OsNotification shown = notifier->shown().at(0);
    EXPECT_EQ(shown.title, "Quillan Deruz could not update");
    // The body joins the install's own error sentence to the version that goes on running, which
    // is still the old one.
    EXPECT_EQ(shown.body, fmt::format("Internal error: {} Quillan keeps working on version {}.",
                                      SIGNATURE_SENTENCE, current_version_string()));
    EXPECT_EQ(log_count("[update] background install failed: Internal error: The downloaded "
                        "update failed its signature check"),
              1U);
    // Nobody asked for this install from a window, so the windows get neither an error nor a ready
    // event.
    EXPECT_TRUE(app.events_named(UPDATE_ERROR_EVENT).empty());
    EXPECT_TRUE(app.events_named(UPDATE_READY_EVENT).empty());
    EXPECT_EQ(read_bytes(install / "quillan-deruz"), "old build");
    EXPECT_FALSE(state().busy.load());
}

}  // namespace
}  // namespace quillan
