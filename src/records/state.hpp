// The shared application state: the records the back end works on, each behind its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/managed_state.hpp"
#include "base/platform/shortcut.hpp"
#include "base/platform/token_protector.hpp"
#include "records/auth_session.hpp"
#include "records/note.hpp"
#include "records/paste_targets.hpp"
#include "records/settings.hpp"

namespace quillan {

// The one shared state of the back end. Each changing field is behind its own mutex or is an
// atomic flag; the mutexes are taken one at a time and never held across a wait, but for the
// start-up's reading of the notes, which holds `notes` while it reads the file and takes
// `settings` inside it to raise the note counter (`start_reading_notes`).
struct AppState {
    AppState(std::filesystem::path data_dir, NoteList notes, Settings settings,
             std::optional<AuthSession> session, std::optional<Shortcut> hotkey_toggle,
             std::optional<Shortcut> hotkey_ptt,
             std::shared_ptr<TokenProtector> session_protector = nullptr);

    Mutex<NoteList> notes;
    Mutex<Settings> settings;
    const std::filesystem::path data_dir;
    Mutex<PasteTargets> insert_targets;
    Mutex<std::optional<AuthSession>> session;
    // Seals the tokens of a remembered session before they reach "session.json"; null: a
    // remembered session is kept for the run only, never written.
    const std::shared_ptr<TokenProtector> session_protector;
    Mutex<std::optional<Shortcut>> hotkey_toggle;
    Mutex<std::optional<Shortcut>> hotkey_ptt;
    std::atomic<bool> quitting{false};
    std::atomic<bool> capture_active{false};
};

// The lookup used by handlers, threads and tasks; null before the setup step registered it.
[[nodiscard]] inline AppState* try_app_state(const StateRegistry& registry) {
    return registry.try_get<AppState>();
}

// Process-wide values outside the registered states.
// When the recording lock was last taken or renewed; none at start.
[[nodiscard]] Mutex<std::optional<std::chrono::steady_clock::time_point>>& recording_lock_since();
// Recordings being processed; never below zero.
[[nodiscard]] std::atomic<std::uint64_t>& processing_count();
// Until when (Unix milliseconds) shortcut presses only test; 0 at start.
[[nodiscard]] std::atomic<std::int64_t>& hotkey_test_deadline();

}  // namespace quillan
