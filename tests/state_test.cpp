/*
 * Tests for the program's shared state: mutexes that turn poisoned when an exception unwinds
 * through a held guard, a registry that finds values by their type, the recording flag, and the
 * process-wide values. Most tests build a fresh state and reach its fields through a checked lock,
 * whose result carries either a guard or an error. An unchecked lock bypasses the poison check and
 * serves to look at what a failed holder left behind. The threaded tests release their workers
 * together or loop many times to provoke overlap, and join them before reading totals.
 * Process-wide values outlive a test, so the test that changes them puts them back.
 */
#include "records/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/panic.hpp"

namespace quillan {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The bare text of the error. The "Internal error: " prefix is added by display() and
// user_sentence(), so the tests that check those prepend it themselves.
constexpr std::string_view POISONED_TEXT =
    "Mutex poisoned: poisoned lock: another task failed inside";

Note note_with_id(std::string id) {
    Note note;
    note.id = std::move(id);
    note.auto_title = "Standup";
    note.transcription = "we ship on friday";
    return note;
}

// The tests rely on these start values: note_counter is 4, so a later 5 or 99 shows that a write
// took place, and the two notes differ in nothing but their id.
std::unique_ptr<AppState> make_state() {
    Settings settings;
    settings.gemini_api_key = "key-1";
    settings.note_counter = 4;
    AuthSession session;
    session.email = "ana@alpha.example";
    return std::make_unique<AppState>(
        "/data/quillan", std::vector<Note>{note_with_id("n1"), note_with_id("n2")}, settings,
        session, Shortcut{static_cast<std::uint8_t>(Modifier::Alt), "Space"},
        Shortcut{static_cast<std::uint8_t>(Modifier::Alt), "KeyR"});
}

// Runs `body` on its own thread inside a panic boundary, as a task of the program would run.
bool run_task(const std::function<void()>& body) {
    // Stays true if the body returns normally; catch_panic replaces it with false when a panic
    // ended the body.
    bool finished = true;
    CaptureStderr();  // the hook's report
    // The boundary sits inside the thread because an exception that leaves a thread function ends
    // the whole process. The join comes before `finished` is read, so the write is visible here.
    // Stderr capture is process-wide and cannot be nested, so a body must not start a capture of
    // its own.
    std::thread([&] { finished = catch_panic(body); }).join();
    (void)GetCapturedStderr();
    return finished;
}

// Each block drops its guard before the next one starts. The fields have separate mutexes, so a
// value can be checked without holding the others.
TEST(AppState, HoldsTheValuesItWasBuiltWithAndBothFlagsStartClear) {
    const auto state = make_state();
    EXPECT_EQ(state->data_dir, std::filesystem::path("/data/quillan"));
    {
        // The result wraps a guard and the guard wraps the value: `*notes` is the guard, `**notes`
        // the vector, and `(*notes)->` calls a member of the vector.
        auto notes = lock_mutex(state->notes);
        ASSERT_TRUE(notes.has_value());
        ASSERT_EQ((*notes)->size(), 2u);
        EXPECT_EQ((**notes)[1].id, "n2");
    }
    {
        auto settings = lock_mutex(state->settings);
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ((*settings)->gemini_api_key, "key-1");
        EXPECT_EQ((*settings)->note_counter, 4u);
    }
    {
        auto session = lock_mutex(state->session);
        ASSERT_TRUE(session.has_value());
        // One layer more than above: the value inside the guard is itself an optional, which has
        // to be filled before the email can be read.
        ASSERT_TRUE((**session).has_value());
        EXPECT_EQ((**session)->email, "ana@alpha.example");
    }
    {
        auto toggle = lock_mutex(state->hotkey_toggle);
        ASSERT_TRUE(toggle.has_value());
        EXPECT_EQ(**toggle, (Shortcut{static_cast<std::uint8_t>(Modifier::Alt), "Space"}));
        auto ptt = lock_mutex(state->hotkey_ptt);
        ASSERT_TRUE(ptt.has_value());
        EXPECT_EQ((**ptt)->key, "KeyR");
    }
    {
        auto targets = lock_mutex(state->insert_targets);
        ASSERT_TRUE(targets.has_value());
        EXPECT_TRUE((*targets)->keyed.empty());
        EXPECT_FALSE((*targets)->unkeyed.has_value());
    }
    EXPECT_FALSE(state->quitting.load());
    EXPECT_FALSE(state->capture_active.load());
}

// Breaks a task while it holds the settings, then checks three things: later locks fail with the
// same error, the half-written value is still there, and the other mutexes still lock.
TEST(AppState, PoisonedSettingsFailWithInternalForGoodWhileOtherMutexesWork) {
    testing::reset_log_path();
    const auto state = make_state();
    const bool finished = run_task([&] {
        auto settings = lock_mutex(state->settings);
        // A failed ASSERT inside the lambda returns from the lambda alone. The task would then
        // count as finished, and the check on `finished` below stops the test.
        ASSERT_TRUE(settings.has_value());
        (*settings)->note_counter = 5;
        // Comes after the write to note_counter, so the guard is destroyed by unwinding with 5
        // already stored. That poisons the mutex.
        panic("settings writer broke half-way");
    });
    ASSERT_FALSE(finished);
    EXPECT_TRUE(state->settings.is_poisoned());

    // The second attempt shows that reporting the error neither clears the poison nor keeps the
    // lock; a lock still held would block here.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto settings = lock_mutex(state->settings);
        ASSERT_FALSE(settings.has_value());
        const AppError& error = settings.error();
        EXPECT_EQ(error.kind(), AppError::Kind::Internal);
        EXPECT_EQ(error.text(), POISONED_TEXT);
        EXPECT_EQ(fault_of(error), Fault::Internal);
        EXPECT_EQ(user_sentence(error), fmt::format("Internal error: {}", POISONED_TEXT));
        // The capture starts after the other checks so that it holds just the line written by
        // user_message, which is compared in full, newline included.
        CaptureStderr();
        (void)user_message(settings.error());
        EXPECT_EQ(GetCapturedStderr(), fmt::format("[error] internal → {}\n", POISONED_TEXT));
    }

    // The failed attempt released the lock again, and nothing repaired the value.
    std::uint64_t counter_seen = 0;
    // Reads from another thread because relocking a mutex on the thread that still holds it is
    // undefined. The unchecked lock is needed since the checked one now refuses.
    std::thread([&] { counter_seen = state->settings.lock_unchecked()->note_counter; }).join();
    EXPECT_EQ(counter_seen, 5u);

    // Poison belongs to one mutex. Each temporary guard is released at the end of its own
    // statement, so these checks do not hold several locks together.
    EXPECT_TRUE(lock_mutex(state->notes).has_value());
    EXPECT_TRUE(lock_mutex(state->session).has_value());
    EXPECT_TRUE(lock_mutex(state->insert_targets).has_value());
    EXPECT_TRUE(lock_mutex(state->hotkey_toggle).has_value());
    EXPECT_TRUE(lock_mutex(state->hotkey_ptt).has_value());
    EXPECT_FALSE(state->notes.is_poisoned());
}

// Ties the three views of the error together: display() has the prefix, while error_detail() gives
// the bare text.
TEST(PoisonedMutexError, IsInternalWithTheFixedText) {
    const AppError error = poisoned_mutex_error();
    EXPECT_EQ(error.kind(), AppError::Kind::Internal);
    EXPECT_EQ(error.display(), fmt::format("Internal error: {}", POISONED_TEXT));
    EXPECT_EQ(error_detail(error), std::string(POISONED_TEXT));
}

struct Counter {
    int value = 0;
};

// Takes the mutex and releases it while another exception is unwinding the stack.
struct LocksWhileUnwinding {
    Mutex<Counter>& mutex;
    // Here the exception was already in flight when the lock was taken and still is when it is
    // released. A mutex that merely asked at release whether some exception is in flight would be
    // poisoned by this.
    ~LocksWhileUnwinding() {
        auto guard = lock_mutex(mutex);
        if (guard)
            ++(*guard)->value;
    }
};

// One way of holding the mutex, and whether it must be poisoned afterwards. `hold` has to deal
// with its own exceptions, since the loop that calls it does not catch them.
struct HoldCase {
    std::string_view name;
    std::function<void(Mutex<Counter>&)> hold;
    bool poisons;
};

// What counts is whether an exception that started during the hold destroys the guard. The first
// four rows throw nothing, or throw where the guard is not on the unwinding path; the last four
// unwind through it.
TEST(MutexPoisoning, OnlyAnExceptionUnwindingThroughAHeldGuardPoisons) {
    const std::vector<HoldCase> cases = {
        {"normal release",
         [](Mutex<Counter>& mutex) {
             auto guard = lock_mutex(mutex);
             ++(*guard)->value;
         },
         false},
        {"exception thrown and caught inside the held step",
         [](Mutex<Counter>& mutex) {
             // Declared outside the try block, so the guard survives the throw and is released
             // later by a normal return.
             auto guard = lock_mutex(mutex);
             try {
                 throw std::runtime_error("handled");
             } catch (const std::exception&) {
                 ++(*guard)->value;
             }
         },
         false},
        {"lock held inside a catch block",
         [](Mutex<Counter>& mutex) {
             try {
                 throw std::runtime_error("handled before the lock");
             } catch (const std::exception&) {
                 // Once the handler is entered the exception counts as caught, so this guard is
                 // taken and released with nothing in flight.
                 auto guard = lock_mutex(mutex);
                 ++(*guard)->value;
             }
         },
         false},
        {"lock taken and released by a destructor during unwinding",
         [](Mutex<Counter>& mutex) {
             try {
                 // Built before the throw, so its destructor runs on the way to the handler.
                 LocksWhileUnwinding cleanup{mutex};
                 throw std::runtime_error("unrelated failure");
             } catch (const std::exception&) {
             }
         },
         false},
        {"exception unwinds through the guard",
         [](Mutex<Counter>& mutex) {
             try {
                 auto guard = lock_mutex(mutex);
                 ++(*guard)->value;
                 throw std::runtime_error("failed while holding");
             } catch (const std::exception&) {
             }
         },
         true},
        {"exception unwinds through a guard moved out of the result",
         [](Mutex<Counter>& mutex) {
             try {
                 auto result = lock_mutex(mutex);
                 // Both objects are destroyed by the throw, the new guard first. The duty to
                 // unlock and to poison has to travel with the move.
                 auto guard = std::move(*result);
                 // An int does not derive from std::exception, which shows that poisoning does not
                 // depend on the type thrown.
                 throw 7;
             } catch (int) {
             }
         },
         true},
        {"exception unwinds through an unchecked guard",
         [](Mutex<Counter>& mutex) {
             try {
                 // Skipping the poison check on entry does not exempt the holder from poisoning
                 // the mutex on a failed exit.
                 auto guard = mutex.lock_unchecked();
                 throw std::runtime_error("failed while holding");
             } catch (const std::exception&) {
             }
         },
         true},
        {"panic in a task unwinds through the guard",
         [](Mutex<Counter>& mutex) {
             // The panic unwinds on the task's thread and is caught there, yet the poison has to
             // be visible to the calling thread afterwards.
             run_task([&] {
                 auto guard = lock_mutex(mutex);
                 panic("task broke");
             });
         },
         true},
    };
    for (const HoldCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A new mutex per row, because poison from one row would spoil the next.
        Mutex<Counter> mutex;
        row.hold(mutex);
        EXPECT_EQ(mutex.is_poisoned(), row.poisons);
        // Whatever happened, the lock itself was released.
        auto again = lock_mutex(mutex);
        EXPECT_EQ(again.has_value(), !row.poisons);
        if (!again) {
            EXPECT_EQ(again.error().text(), POISONED_TEXT);
        }
    }
}

// Two threads try to turn the flag from false to true. The exchange is atomic, so one finds false
// and wins while the other finds true and fails.
TEST(RecordingLock, ExactlyOneOfTwoRacingCompareAndSwapsWins) {
    const auto state = make_state();
    constexpr int ROUNDS = 500;
    for (int round = 0; round < ROUNDS; ++round) {
        // A latch cannot be reset, so each round needs its own. It lets both threads go once the
        // second has arrived, which makes the attempts overlap as far as possible.
        std::latch start(2);
        std::atomic<int> winners{0};
        auto take = [&] {
            start.arrive_and_wait();
            // Has to be local to each attempt, since a failed exchange overwrites it with the
            // value found. The strong form does not fail spuriously; a weak one could leave a
            // round with no winner.
            bool expected = false;
            if (state->capture_active.compare_exchange_strong(expected, true))
                ++winners;
        };
        std::thread first(take);
        std::thread second(take);
        first.join();
        second.join();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
        ASSERT_TRUE(state->capture_active.load());
        // Without this the next round would start with the flag set and end with 0 winners.
        state->capture_active.store(false);  // the winner releases the recording lock
    }
}

// One writer swaps two complete records while three readers copy them. A copy equal to neither
// record would mean that a read overlapped a write.
TEST(AppState, ReadersSeeEitherTheWholeOldOrTheWholeNewSettings) {
    const auto state = make_state();
    Settings old_record = *state->settings.lock_unchecked();
    Settings new_record = old_record;
    // Fields of different types are changed, so a mixture of the two records would differ from
    // both.
    new_record.gemini_api_key = "key-2";
    new_record.model_name = "gemini-2.5-flash";
    new_record.note_counter = 99;
    new_record.call_detect_ignored_apps = {"zoom", "teams"};

    constexpr int ITERATIONS = 2000;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    // The loop ends on i = 1999, which is odd and stores the old record. The extra write after it
    // makes the new record the known final value.
    threads.emplace_back([&] {
        for (int i = 0; i < ITERATIONS; ++i) {
            auto settings = lock_mutex(state->settings);
            **settings = (i % 2 == 0) ? new_record : old_record;
        }
        **lock_mutex(state->settings) = new_record;
    });
    for (int reader = 0; reader < 3; ++reader) {
        threads.emplace_back([&] {
            for (int i = 0; i < ITERATIONS; ++i) {
                // The temporary guard lives until the end of this statement, so the whole copy is
                // made under the lock and the comparison runs outside it.
                const Settings copy = **lock_mutex(state->settings);
                if (copy != old_record && copy != new_record)
                    ++torn;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(*state->settings.lock_unchecked(), new_record);
}

// Has no default constructor, so a value can only come from an id that is passed in; the ids tell
// the registrations apart.
struct Tracked {
    explicit Tracked(int id) : id(id) {}
    int id;
};

struct NeverRegistered {};

// Registers three values of one type and expects the first to stay, whether the later ones come
// ready-made or are built in place.
TEST(StateRegistry, FirstRegistrationStaysAndTheSecondIsDiscarded) {
    StateRegistry registry;
    EXPECT_EQ(registry.try_get<Tracked>(), nullptr);

    auto first = std::make_shared<Tracked>(1);
    auto second = std::make_shared<Tracked>(2);
    // Watches the second value without owning it, so that its destruction can be observed.
    const std::weak_ptr<Tracked> second_watch = second;
    EXPECT_TRUE(registry.manage(first));
    // Moved in, so the test keeps no owner of its own; `first` was copied because its address is
    // compared below.
    EXPECT_FALSE(registry.manage(std::move(second)));
    EXPECT_TRUE(second_watch.expired()) << "the registry kept the second value";
    EXPECT_FALSE(registry.emplace<Tracked>(3));

    ASSERT_EQ(registry.try_get<Tracked>(), first.get());
    EXPECT_EQ(registry.try_get<Tracked>()->id, 1);
    EXPECT_EQ(registry.try_get<NeverRegistered>(), nullptr);
}

TEST(StateRegistry, AppStateLookupIsNullUntilRegistered) {
    StateRegistry registry;
    EXPECT_EQ(try_app_state(registry), nullptr);
    // make_state returns a unique_ptr; it is converted to a shared_ptr so that the test and the
    // registry can own the state together.
    auto state = std::shared_ptr<AppState>(make_state());
    ASSERT_TRUE(registry.manage(state));
    EXPECT_EQ(try_app_state(registry), state.get());
}

// Each N gives a distinct type, and so an entry of its own in a registry that is looked up by
// type.
template <int N>
struct Tagged {
    int id = N;
};

// Eight readers look types up while the main thread registers three more. Failures are counted in
// an atomic and judged after the join.
TEST(StateRegistry, LookupsFromSeveralThreadsWhileTypesAreRegistered) {
    StateRegistry registry;
    auto app = std::shared_ptr<AppState>(make_state());
    ASSERT_TRUE(registry.manage(app));
    auto one = std::make_shared<Tagged<1>>();
    auto two = std::make_shared<Tagged<2>>();
    auto three = std::make_shared<Tagged<3>>();

    constexpr int READERS = 8;
    constexpr int LOOKUPS = 2000;
    // The extra place is for the main thread, so its registrations start together with the
    // lookups.
    std::latch start(READERS + 1);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < READERS; ++reader) {
        readers.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < LOOKUPS; ++i) {
                // Registered before the readers started, so here a null result is wrong too.
                if (try_app_state(registry) != app.get())
                    ++wrong;
                // A type being registered is either not there yet or the one registered value.
                auto* seen_one = registry.try_get<Tagged<1>>();
                if (seen_one != nullptr && seen_one != one.get())
                    ++wrong;
                auto* seen_three = registry.try_get<Tagged<3>>();
                if (seen_three != nullptr && seen_three != three.get())
                    ++wrong;
                if (registry.try_get<NeverRegistered>() != nullptr)
                    ++wrong;
            }
        });
    }
    start.arrive_and_wait();
    EXPECT_TRUE(registry.manage(one));
    EXPECT_TRUE(registry.manage(two));
    EXPECT_TRUE(registry.manage(three));
    // A second object of a type already present is refused while the readers run; had it replaced
    // the first, they would see a pointer other than `one`.
    EXPECT_FALSE(registry.manage(std::make_shared<Tagged<1>>()));
    for (auto& reader : readers)
        reader.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(registry.try_get<Tagged<1>>(), one.get());
    EXPECT_EQ(registry.try_get<Tagged<2>>(), two.get());
    EXPECT_EQ(registry.try_get<Tagged<3>>(), three.get());
}

// These functions hand out the same objects on each call, so the test expects start values first,
// then writes from another thread and reads back here.
TEST(ProcessWideValues, StartEmptyAndAreSharedByEveryThread) {
    {
        auto since = lock_mutex(recording_lock_since());
        ASSERT_TRUE(since.has_value());
        EXPECT_FALSE((*since)->has_value());
    }
    EXPECT_EQ(processing_count().load(), 0u);
    EXPECT_EQ(hotkey_test_deadline().load(), 0);

    const auto taken_at = std::chrono::steady_clock::now();
    // The join orders the writes before the reads below, so what is tested is that both threads
    // reach the same objects.
    std::thread([&] {
        **lock_mutex(recording_lock_since()) = taken_at;
        processing_count().fetch_add(2);
        hotkey_test_deadline().store(1'700'000'000'000);
    }).join();
    EXPECT_EQ(*recording_lock_since().lock_unchecked(), taken_at);
    EXPECT_EQ(processing_count().load(), 2u);
    EXPECT_EQ(hotkey_test_deadline().load(), 1'700'000'000'000);

    // Back to the start values, so that a repeated run starts empty again.
    *recording_lock_since().lock_unchecked() = std::nullopt;
    processing_count().store(0);
    hotkey_test_deadline().store(0);
}

}  // namespace
}  // namespace quillan
