/*
 * Keeps an advisory capture lock and a count of takes being processed, and derives one app-wide
 * state from the two. The lock is a flag in the application state plus a process-wide instant;
 * acquiring, renewing and releasing it change these, and its age decides whether a set flag still
 * counts. Acquire and release alter flag and instant together under the instant's mutex, then
 * publish once that mutex is free. The commands at the end wrap these functions with the steady
 * clock's current time.
 */
#include "commands/takes/recording_lock.hpp"

#include <cstdint>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "commands/takes/overlay.hpp"
#include "records/state.hpp"

namespace quillan {
namespace {

// A command of the lock that needs the application state and answers at once.
void add_lock_command(CommandTable& table, std::string_view name,
                      std::function<Json(AppHandle&, AppState&)> body) {
    // The stored command outlives this call, so the name is copied into the closure; capturing the
    // view could leave it pointing at freed text.
    table.add(CommandSpec{
        .name = std::string(name),
        .mode = CommandMode::Now,
        .body = [name = std::string(name), body = std::move(body)](
                    const ArgReader& /*args*/, CommandContext& context) -> Result<Json> {
            AppState* state = TRY(require_app_state(context.app, name));
            return body(context.app, *state);
        },
    });
}

// Whether the stored instant reads as leaked; the caller holds the instant's mutex.
bool stale_under_lock(const std::optional<SteadyInstant>& since, SteadyInstant now) {
    // A set flag without an instant has no age to measure, so it reads as leaked rather than
    // blocking acquirers for good. Otherwise the comparison is strict: with the 300 s limit, an
    // age of exactly 300 s is fresh and 301 s is stale.
    if (recording_lock_since().is_poisoned() || !since.has_value())
        return true;
    return now - *since > RECORDING_LOCK_MAX;
}

}  // namespace

bool is_lock_stale(SteadyInstant now) {
    // Takes the instant's mutex itself, so a caller already holding it must use `stale_under_lock`
    // instead.
    auto guard = recording_lock_since().lock_unchecked();
    return stale_under_lock(*guard, now);
}

void stamp_recording_lock(SteadyInstant now) {
    auto guard = recording_lock_since().lock_unchecked();
    if (!recording_lock_since().is_poisoned())
        *guard = now;
}

bool is_lock_fresh(const AppState& state, SteadyInstant now) {
    // The staleness test runs only when the flag is set.
    return state.capture_active.load() && !is_lock_stale(now);
}

std::string_view app_recording_state(const AppState& state, SteadyInstant now) {
    if (is_lock_fresh(state, now))
        return STATE_RECORDING;
    // Reached with a free or stale lock, so a leaked capture stops showing as recording once it
    // passes the limit, even before anyone reclaims it.
    return processing_count().load() == 0 ? STATE_IDLE : STATE_PROCESSING;
}

void publish_recording_state(AppHandle& app, SteadyInstant now) {
    const AppState* state = try_app_state(app.states());
    if (state == nullptr)
        return;
    const std::string_view derived = app_recording_state(*state, now);
    (void)app.emit(RECORDING_STATE_EVENT, Json{{"state", derived}});
}

bool try_acquire_recording_lock(AppHandle& app, AppState& state, SteadyInstant now) {
    bool won = false;
    bool reclaimed = false;
    {
        // The flag changes under the instant's mutex: a racing acquirer that lost the swap
        // must not read the winner's not-yet-stamped instant as a leaked lock.
        auto guard = recording_lock_since().lock_unchecked();
        const bool usable = !recording_lock_since().is_poisoned();
        bool expected = false;
        // The swap succeeds only from false. On failure the flag stays set, so a reclaim needs no
        // write to it and changes just the instant.
        won = state.capture_active.compare_exchange_strong(expected, true);
        // Lock stamped at 0 s: a try at 200 s fails, one at 301 s reclaims and stamps 301. A
        // second racer then waits on the mutex, finds an age near zero and gets false, so one
        // leaked lock is not taken over twice.
        reclaimed = !won && stale_under_lock(*guard, now);
        if ((won || reclaimed) && usable)
            *guard = now;
    }
    // Publishing has to wait until the block above has closed: deriving the state goes through
    // `is_lock_stale`, which takes the same mutex.
    if (won)
        publish_recording_state(app, now);
    if (reclaimed)
        log_fmt("[lock] reclaiming stale recording lock (held > {})", RECORDING_LOCK_MAX);
    return won || reclaimed;
}

void release_recording_lock(AppHandle& app, AppState& state) {
    {
        // The flag goes before the instant, both under the mutex, so that a release racing an
        // acquisition cannot leave the new holder without its instant.
        auto guard = recording_lock_since().lock_unchecked();
        state.capture_active.store(false);
        if (!recording_lock_since().is_poisoned())
            guard->reset();
    }
    // Outside the block for the same mutex reason. The flag is down by now, so the time passed
    // matters only if another thread acquires in between.
    publish_recording_state(app, real_clock().steady_now());
}

void renew_recording_lock(AppState& state, SteadyInstant now) {
    // Each renewal restarts the full limit: a lock taken at 0 s and renewed at 250 s stays fresh
    // up to 550 s.
    if (state.capture_active.load())
        stamp_recording_lock(now);
}

bool is_capture_active(const AppState& state, SteadyInstant now) {
    return is_lock_fresh(state, now);
}

bool is_recording_active(const AppState& state, SteadyInstant now) {
    // The counter is read first, so the instant's mutex is not touched while takes are being
    // processed.
    return processing_count().load() > 0 || is_lock_fresh(state, now);
}

void begin_processing(AppHandle& app, SteadyInstant now) {
    processing_count().fetch_add(1);
    publish_recording_state(app, now);
}

void end_processing(AppHandle& app, SteadyInstant now) {
    std::atomic<std::uint64_t>& count = processing_count();
    std::uint64_t current = count.load();
    // A failed exchange reloads `current`, so the zero test runs again on the latest value and the
    // unsigned counter cannot wrap. With a count of 1 and two racing calls, one stores 0 and the
    // other sees 0 and leaves.
    while (current > 0 && !count.compare_exchange_weak(current, current - 1)) {
    }
    publish_recording_state(app, now);
}

void broadcast_recording_state(AppHandle& app, std::string_view window_state, SteadyInstant now) {
    if (window_state == STATE_RECORDING)
        position_overlay(app);
    publish_recording_state(app, now);
}

AppError missing_app_state_error(std::string_view command) {
    return AppError::other(
        fmt::format("state not managed for field `state` on command `{}`. You "
                    "must call `.manage()` before using this command",
                    command));
}

Result<AppState*> require_app_state(AppHandle& app, std::string_view command) {
    AppState* state = try_app_state(app.states());
    if (state == nullptr)
        return fail(missing_app_state_error(command));
    // A successful result is never null, so callers can dereference it straight after TRY.
    return state;
}

void add_recording_lock_commands(CommandTable& table) {
    add_lock_command(table, "try_acquire_recording_lock", [](AppHandle& app, AppState& state) {
        return Json(try_acquire_recording_lock(app, state, real_clock().steady_now()));
    });
    add_lock_command(table, "release_recording_lock", [](AppHandle& app, AppState& state) {
        release_recording_lock(app, state);
        return Json(nullptr);
    });
    add_lock_command(table, "renew_recording_lock", [](AppHandle& /*app*/, AppState& state) {
        renew_recording_lock(state, real_clock().steady_now());
        return Json(nullptr);
    });
    add_lock_command(table, "is_capture_active", [](AppHandle& /*app*/, AppState& state) {
        return Json(is_capture_active(state, real_clock().steady_now()));
    });
    add_lock_command(table, "is_recording_active", [](AppHandle& /*app*/, AppState& state) {
        return Json(is_recording_active(state, real_clock().steady_now()));
    });
    // The counter needs no application state: it still counts before one is registered.
    table.add(CommandSpec{
        .name = "begin_processing",
        .mode = CommandMode::Now,
        .body = [](const ArgReader& /*args*/, CommandContext& context) -> Result<Json> {
            begin_processing(context.app, real_clock().steady_now());
            return Json(nullptr);
        },
    });
    table.add(CommandSpec{
        .name = "end_processing",
        .mode = CommandMode::Now,
        .body = [](const ArgReader& /*args*/, CommandContext& context) -> Result<Json> {
            end_processing(context.app, real_clock().steady_now());
            return Json(nullptr);
        },
    });
    table.add(CommandSpec{
        .name = "broadcast_recording_state",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            // An argument that cannot be read ends the command here, before the overlay is placed
            // or a state is published.
            const std::string window_state = TRY(args.string("state"));
            broadcast_recording_state(context.app, window_state, real_clock().steady_now());
            return Json(nullptr);
        },
    });
}

}  // namespace quillan
