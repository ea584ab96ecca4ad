// The recording lock, the processing counter and the published recording state, against the
// fake shell. The cells are process-wide, so every test starts from a free lock and 0.
#include "commands/takes/recording_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/app_error.hpp"
#include "records/state.hpp"
#include "support/fake_app_handle.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using test::FakeAppHandle;

// Longest wait for one command's reply. A command that never answers then fails its own test
// instead of hanging the whole run.
constexpr std::chrono::seconds PATIENCE{10};
// Read once at start-up and passed in as the current time, so a lock grows old by adding to T0 and
// no test has to sleep.
const SteadyInstant T0 = std::chrono::steady_clock::now();

// Gives the states in the order they were published since the last clear_events(). Reading does
// not use the events up, so a test may call it twice.
std::vector<std::string> published_states(const FakeAppHandle& app) {
    std::vector<std::string> states;
    for (const auto& event : app.events_named(RECORDING_STATE_EVENT)) {
        EXPECT_FALSE(event.target.has_value()) << "the state goes to every window";
        states.push_back(event.payload.at("state").get<std::string>());
    }
    return states;
}

// The counter and the stamp outlive a test. The capture flag needs no reset here because it
// belongs to the AppState, which the fixture builds anew for each test.
void reset_process_cells() {
    processing_count().store(0);
    auto guard = recording_lock_since().lock_unchecked();
    guard->reset();
}

// Resets on both sides: the constructor clears what an earlier test left, and the destructor keeps
// this test's lock from reaching tests that do not use the fixture.
class RecordingLock : public ::testing::Test {
  protected:
    RecordingLock() {
        reset_process_cells();
        state_ = std::make_shared<AppState>("/nonexistent", std::vector<Note>{}, Settings{},
                                            std::nullopt, std::nullopt, std::nullopt);
        // begin_processing, end_processing and the broadcast are given only the app and find the
        // state through this registration. Without it they publish nothing, as the last test in
        // this file shows.
        EXPECT_TRUE(app.states().manage(state_));
    }
    ~RecordingLock() override { reset_process_cells(); }

    AppState& state() { return *state_; }

    FakeAppHandle app;

  private:
    std::shared_ptr<AppState> state_;
};

// A single round could run the two threads one after the other and prove nothing about a race,
// hence the thousand rounds.
TEST_F(RecordingLock, TwoRacingAcquirersNeverBothWin) {
    for (int round = 0; round < 1000; ++round) {
        // Holds both threads until the second arrives, so that the two calls overlap as closely as
        // possible. A latch cannot be used twice, so each round makes its own.
        std::latch start(2);
        const auto acquire = [&] {
            start.arrive_and_wait();
            return try_acquire_recording_lock(app, state(), T0);
        };
        // The async policy is needed. A deferred call would run inside first.get() and wait at the
        // latch for a second thread that has not started.
        auto first = std::async(std::launch::async, acquire);
        auto second = std::async(std::launch::async, acquire);
        // A sum of 0 means nobody got the lock and 2 means both did. Both threads have finished
        // with the latch once the two results are in.
        const int winners = int{first.get()} + int{second.get()};
        ASSERT_EQ(winners, 1) << "round " << round;
        // Without this release, the next round would find the lock taken and count 0 winners.
        release_recording_lock(app, state());
    }
}

TEST_F(RecordingLock, AcquiringStampsPublishesRecordingAndRefusesASecondHolder) {
    ASSERT_TRUE(try_acquire_recording_lock(app, state(), T0));
    EXPECT_TRUE(state().capture_active.load());
    // The cell holds an optional, and an empty one never equals T0, so this also proves that a
    // stamp was set.
    EXPECT_EQ(*recording_lock_since().lock_unchecked(), T0);
    EXPECT_EQ(published_states(app), std::vector<std::string>{"recording"});

    // The same window asking again is refused as well: the lock has no owner.
    EXPECT_FALSE(try_acquire_recording_lock(app, state(), T0 + 10s));
    // If a refusal moved the stamp to T0 + 10s, a window that kept asking would stop a leaked lock
    // from ever going stale.
    EXPECT_EQ(*recording_lock_since().lock_unchecked(), T0) << "a refusal changes nothing";
    EXPECT_EQ(published_states(app).size(), 1U);
}

// The elapsed time is in nanoseconds so that a case can lie a single nanosecond past the maximum.
struct StalenessCase {
    std::string name;
    std::chrono::nanoseconds elapsed;
    bool stale;
};

class LockStaleness : public RecordingLock, public ::testing::WithParamInterface<StalenessCase> {};

// The three queries and the acquire must draw the line at the same instant. At exactly the maximum
// the lock is still held and the acquire is refused; one nanosecond later the queries call it free
// and the acquire succeeds.
TEST_P(LockStaleness, OnlyMoreThanTheMaximumSinceTheLastStampIsLeaked) {
    ASSERT_TRUE(try_acquire_recording_lock(app, state(), T0));
    const SteadyInstant now = T0 + GetParam().elapsed;
    EXPECT_EQ(is_lock_stale(now), GetParam().stale);
    EXPECT_EQ(is_capture_active(state(), now), !GetParam().stale);
    // The counter is 0 here, so this answer rests on the lock alone.
    EXPECT_EQ(is_recording_active(state(), now), !GetParam().stale);
    // Drops the "recording" event of the first acquire, so the last check sees only what the
    // second one published.
    app.clear_events();

    ::testing::internal::CaptureStderr();
    const bool acquired = try_acquire_recording_lock(app, state(), now);
    const std::string logged = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(acquired, GetParam().stale);
    const bool reclaim_logged =
        logged.find("[lock] reclaiming stale recording lock (held > 300s)") != std::string::npos;
    EXPECT_EQ(reclaim_logged, GetParam().stale) << logged;
    // A reclaim stamps the lock anew, which gives the new holder the full period. A refusal leaves
    // the first holder's stamp.
    EXPECT_EQ(*recording_lock_since().lock_unchecked(), GetParam().stale ? now : T0);
    EXPECT_TRUE(state().capture_active.load());
    EXPECT_TRUE(app.events_named(RECORDING_STATE_EVENT).empty())
        << "neither a refusal nor a reclaim publishes";
}

// ExactlyTheMaximum and OneNanosecondPast together pin the comparison to "more than", not "at
// least". The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Boundary, LockStaleness,
    ::testing::Values(StalenessCase{"OneMinute", 60s, false},
                      StalenessCase{"ExactlyTheMaximum", RECORDING_LOCK_MAX, false},
                      StalenessCase{"OneNanosecondPast", RECORDING_LOCK_MAX + 1ns, true},
                      StalenessCase{"AnHourPast", 1h, true}),
    [](const auto& info) { return info.param.name; });

// Staleness is worked out when someone asks and is not written anywhere. The flag can therefore
// still be set while the derived state is idle, or processing once the counter is above 0.
TEST_F(RecordingLock, ALeakedLockReadsAsFreeButKeepsItsFlagUntilReleased) {
    ASSERT_TRUE(try_acquire_recording_lock(app, state(), T0));
    const SteadyInstant later = T0 + RECORDING_LOCK_MAX + 1s;
    EXPECT_EQ(app_recording_state(state(), later), STATE_IDLE);
    processing_count().store(1);
    EXPECT_EQ(app_recording_state(state(), later), STATE_PROCESSING);
    EXPECT_TRUE(state().capture_active.load());

    // A release clears the flag and the stamp together, even when the lock has already gone stale.
    release_recording_lock(app, state());
    EXPECT_FALSE(state().capture_active.load());
    EXPECT_FALSE(recording_lock_since().lock_unchecked()->has_value());
}

// A renewal that arrives after the release must not take the lock again, or it would stay held
// with nobody left to release it.
TEST_F(RecordingLock, RenewingAFreeLockChangesNothing) {
    renew_recording_lock(state(), T0);
    EXPECT_FALSE(state().capture_active.load());
    EXPECT_FALSE(recording_lock_since().lock_unchecked()->has_value());
    EXPECT_TRUE(app.events().empty());
}

// A stale lock that nobody has reclaimed can still be renewed by its holder. With a maximum of
// 300s, the renewal at T0 + 305s keeps it fresh up to and including T0 + 605s.
TEST_F(RecordingLock, RenewingAStaleLockMakesItFreshAgainWithoutPublishing) {
    ASSERT_TRUE(try_acquire_recording_lock(app, state(), T0));
    app.clear_events();
    const SteadyInstant renewed_at = T0 + RECORDING_LOCK_MAX + 5s;
    ASSERT_TRUE(is_lock_stale(renewed_at));

    renew_recording_lock(state(), renewed_at);

    EXPECT_FALSE(is_lock_stale(renewed_at + RECORDING_LOCK_MAX));
    EXPECT_TRUE(is_capture_active(state(), renewed_at + 1s));
    // Without the renewal this acquire would have reclaimed the lock.
    EXPECT_FALSE(try_acquire_recording_lock(app, state(), renewed_at + 1s));
    EXPECT_TRUE(app.events().empty());
}

TEST_F(RecordingLock, ReleasingALockThatIsNotHeldStillPublishes) {
    release_recording_lock(app, state());
    EXPECT_EQ(published_states(app), std::vector<std::string>{"idle"});
}

// The acquire and both begins publish "recording", since the lock is fresh. The release finds the
// counter at 2 and publishes "processing", the first end leaves 1 and publishes it again, and the
// second reaches 0 and publishes "idle".
TEST_F(RecordingLock, AFreshLockWinsOverTheCounterUntilReleasedThenTheCounterDecides) {
    ASSERT_TRUE(try_acquire_recording_lock(app, state(), T0));
    begin_processing(app, T0);
    begin_processing(app, T0);
    release_recording_lock(app, state());
    end_processing(app, T0);
    end_processing(app, T0);
    EXPECT_EQ(published_states(app),
              (std::vector<std::string>{"recording", "recording", "recording", "processing",
                                        "processing", "idle"}));
}

// The counter is unsigned, so taking one from 0 would wrap to a huge number and leave the state at
// "processing".
TEST_F(RecordingLock, EndingAtZeroStaysAtZeroAndStillPublishes) {
    end_processing(app, T0);
    EXPECT_EQ(processing_count().load(), 0U);
    ASSERT_TRUE(try_acquire_recording_lock(app, state(), T0));
    end_processing(app, T0);
    EXPECT_EQ(processing_count().load(), 0U);
    EXPECT_EQ(published_states(app), (std::vector<std::string>{"idle", "recording", "recording"}));
}

// 50 begins meet 4 x 50 = 200 ends, so 150 of them arrive at zero. A check separate from its
// decrement could let two threads both see 1 and wrap the counter.
TEST_F(RecordingLock, ConcurrentUnpairedEndsNeverDriveTheCounterBelowZero) {
    constexpr int TAKES = 50;
    for (int take = 0; take < TAKES; ++take)
        begin_processing(app, T0);
    std::latch start(4);
    std::vector<std::thread> enders;
    for (int thread = 0; thread < 4; ++thread) {
        enders.emplace_back([&] {
            start.arrive_and_wait();
            for (int call = 0; call < TAKES; ++call)
                end_processing(app, T0);
        });
    }
    for (auto& ender : enders)
        ender.join();
    EXPECT_EQ(processing_count().load(), 0U);
}

// Capture looks at the lock only, while recording activity is also true when the counter is above
// 0.
TEST_F(RecordingLock, ATakeBeingTranscribedIsRecordingActivityButNoCapture) {
    begin_processing(app, T0);
    EXPECT_FALSE(is_capture_active(state(), T0));
    EXPECT_TRUE(is_recording_active(state(), T0));
    end_processing(app, T0);
    EXPECT_FALSE(is_recording_active(state(), T0));
}

TEST_F(RecordingLock, BroadcastPublishesTheDerivedStateNotTheWindowsWord) {
    ASSERT_TRUE(try_acquire_recording_lock(app, state(), T0));
    app.clear_events();
    broadcast_recording_state(app, "idle", T0);
    EXPECT_EQ(published_states(app), std::vector<std::string>{"recording"});
}

// The word passed in decides only whether the overlay moves. The published state comes from the
// lock and the counter, so both calls publish "idle".
TEST_F(RecordingLock, BroadcastMovesTheOverlayOnlyForTheExactWordRecording) {
    app.add_window("overlay");
    app.set_monitors({Monitor{.width = 1920, .height = 1080}});
    app.set_cursor_position(std::pair{10.0, 10.0});

    broadcast_recording_state(app, "Recording", T0);
    EXPECT_FALSE(app.geometry("overlay").position.has_value());
    broadcast_recording_state(app, "recording", T0);
    EXPECT_EQ(app.geometry("overlay").position, (std::pair{904.0, 992.0}));
    EXPECT_EQ(published_states(app), (std::vector<std::string>{"idle", "idle"}));
}

// ---- through the command table

struct Reply {
    bool ok = false;
    Json value;
};

// Sends one command through the table and blocks until its callback replies. The promise is shared
// because a reply may come after the wait has given up, when this function's locals are gone.
Reply call(AppHandle& app, const CommandTable& table, std::string name, Json args) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    CommandCall command{std::move(name), std::move(args), "main",
                        [promise](CommandReply reply) { promise->set_value(std::move(reply)); }};
    EXPECT_TRUE(invoke_handler(table, app, std::move(command)));
    if (future.wait_for(PATIENCE) != std::future_status::ready)
        return {false, "never answered"};
    const CommandReply reply = future.get();
    return {reply.ok, Json::parse(reply.json)};
}

// The refused acquire, the renewal and the queries publish nothing, so the calls below leave only
// five events: the acquire, the release, the begin, the end and the broadcast.
TEST_F(RecordingLock, CommandsTakeRenewQueryAndReleaseTheLock) {
    CommandTable table;
    add_recording_lock_commands(table);
    const auto answer = [&](std::string name) {
        const Reply reply = call(app, table, std::move(name), Json::object());
        EXPECT_TRUE(reply.ok) << reply.value;
        return reply.value;
    };
    EXPECT_EQ(answer("try_acquire_recording_lock"), Json(true));
    EXPECT_EQ(answer("try_acquire_recording_lock"), Json(false));
    EXPECT_EQ(answer("renew_recording_lock"), Json(nullptr));
    EXPECT_EQ(answer("is_capture_active"), Json(true));
    EXPECT_EQ(answer("release_recording_lock"), Json(nullptr));
    EXPECT_EQ(answer("is_capture_active"), Json(false));
    EXPECT_EQ(answer("begin_processing"), Json(nullptr));
    EXPECT_EQ(answer("is_recording_active"), Json(true));
    EXPECT_EQ(answer("end_processing"), Json(nullptr));
    EXPECT_EQ(answer("is_recording_active"), Json(false));
    const Reply broadcast = call(app, table, "broadcast_recording_state", {{"state", "idle"}});
    EXPECT_TRUE(broadcast.ok) << broadcast.value;
    EXPECT_EQ(published_states(app),
              (std::vector<std::string>{"recording", "idle", "processing", "idle", "idle"}));
}

// The missing key is reported before anything is published.
TEST_F(RecordingLock, BroadcastWithoutItsStateArgumentIsAnArgumentError) {
    CommandTable table;
    add_recording_lock_commands(table);
    const Reply reply = call(app, table, "broadcast_recording_state", Json::object());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json("invalid args `state` for command `broadcast_recording_state`: "
                                "command broadcast_recording_state missing required key state"));
    EXPECT_TRUE(app.events().empty());
}

// Stands outside the fixture because the fixture registers a state. The cells therefore have to be
// reset by hand, before and after.
TEST(RecordingLockWithoutState, LockCommandsFailButTheCounterStillCounts) {
    reset_process_cells();
    FakeAppHandle app;
    CommandTable table;
    add_recording_lock_commands(table);
    for (const std::string name :
         {"try_acquire_recording_lock", "release_recording_lock", "renew_recording_lock",
          "is_capture_active", "is_recording_active"}) {
        const Reply reply = call(app, table, name, Json::object());
        EXPECT_FALSE(reply.ok) << name;
        EXPECT_EQ(reply.value, Json("state not managed for field `state` on command `" + name +
                                    "`. You must call `.manage()` before using this command"));
    }
    EXPECT_TRUE(call(app, table, "begin_processing", Json::object()).ok);
    EXPECT_TRUE(call(app, table, "begin_processing", Json::object()).ok);
    EXPECT_TRUE(call(app, table, "end_processing", Json::object()).ok);
    // Two begins and one end leave 1, although neither command could find a state to publish.
    EXPECT_EQ(processing_count().load(), 1U);
    EXPECT_TRUE(app.events().empty()) << "nothing is published without the application state";
    reset_process_cells();
}

}  // namespace
}  // namespace quillan
