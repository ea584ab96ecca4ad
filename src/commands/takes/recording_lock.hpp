// The recording lock and the processing counter: the one place that knows whether a microphone
// capture runs (in either window) and how many finished takes still wait for a transcript, and
// the app-wide recording state derived from both ("recording", "processing" or "idle"), which
// every window receives as "recording-state".
//
// The lock is advisory and has no owner: any window may renew or release it. A lock nobody
// renewed for longer than `RECORDING_LOCK_MAX` counts as leaked (its window died) and the next
// acquirer takes it over. Nothing here is persisted; every run starts free and at 0.
//
// The cells are `AppState::capture_active` and the process-wide `recording_lock_since` and
// `processing_count` (records/state.hpp). The operations take the current monotonic instant so
// that a test can place it; the commands pass the steady clock's now.
#pragma once

#include <chrono>
#include <string_view>

#include "base/app_handle.hpp"
#include "commands/dispatch.hpp"
#include "records/state.hpp"

namespace quillan {

using SteadyInstant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds RECORDING_LOCK_MAX{300};

inline constexpr std::string_view RECORDING_STATE_EVENT = "recording-state";
inline constexpr std::string_view STATE_RECORDING = "recording";
inline constexpr std::string_view STATE_PROCESSING = "processing";
inline constexpr std::string_view STATE_IDLE = "idle";

// True when no instant is stored, when the stored one is more than `RECORDING_LOCK_MAX` before
// `now` (exactly the maximum is still fresh), or when its mutex is poisoned.
[[nodiscard]] bool is_lock_stale(SteadyInstant now);

// Stores `now` as the lock's instant; nothing when the mutex is poisoned.
void stamp_recording_lock(SteadyInstant now);

// A held lock whose instant is not stale.
[[nodiscard]] bool is_lock_fresh(const AppState& state, SteadyInstant now);

// "recording" while a fresh lock is held (it wins over the counter), else "idle" when no take
// is being processed, else "processing".
[[nodiscard]] std::string_view app_recording_state(const AppState& state, SteadyInstant now);

// Emits "recording-state" {"state"} with the derived state to every window; nothing when the
// application state is not registered. A failed emission is ignored.
void publish_recording_state(AppHandle& app, SteadyInstant now);

// Takes the lock by compare-and-swap and publishes: true. When it is held and fresh: false and
// nothing changes. When it is held but leaked: logs the reclaim, restamps it and answers true
// without publishing. Safe to race from several threads: exactly one of them wins a free lock.
[[nodiscard]] bool try_acquire_recording_lock(AppHandle& app, AppState& state, SteadyInstant now);

// Frees the lock (held or not) and publishes.
void release_recording_lock(AppHandle& app, AppState& state);

// Restamps a held lock, stale or not; publishes nothing. Nothing when the lock is free.
void renew_recording_lock(AppState& state, SteadyInstant now);

// A fresh lock is held.
[[nodiscard]] bool is_capture_active(const AppState& state, SteadyInstant now);

// Some take is being processed, or a fresh lock is held.
[[nodiscard]] bool is_recording_active(const AppState& state, SteadyInstant now);

// One more take owed a transcript; publishes.
void begin_processing(AppHandle& app, SteadyInstant now);

// One take fewer, never below 0 (an unpaired call shortens another take's count); publishes.
void end_processing(AppHandle& app, SteadyInstant now);

// Places the overlay when `window_state` is exactly "recording", then publishes the derived
// state, whatever `window_state` says.
void broadcast_recording_state(AppHandle& app, std::string_view window_state, SteadyInstant now);

// `Other` "state not managed for field `state` on command `{command}`. ...": a command whose
// application state was never registered.
[[nodiscard]] AppError missing_app_state_error(std::string_view command);

// The registered application state, or `missing_app_state_error(command)`.
[[nodiscard]] Result<AppState*> require_app_state(AppHandle& app, std::string_view command);

// try_acquire_recording_lock, release_recording_lock, renew_recording_lock, is_capture_active,
// is_recording_active, begin_processing, end_processing (now, no arguments) and
// broadcast_recording_state {state} (task).
void add_recording_lock_commands(CommandTable& table);

}  // namespace quillan
