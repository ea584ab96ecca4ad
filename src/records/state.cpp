/*
 * Moves the given records into the shared state's fields, and hands out three process-wide values
 * by reference, so callers everywhere work on the same lock-guarded or atomic object.
 */
#include "records/state.hpp"

namespace quillan {

// Inside each initialiser's parentheses the name means the parameter, not the field; fields not
// listed start from their own defaults, so both flags begin false.
AppState::AppState(std::filesystem::path data_dir, NoteList notes, Settings settings,
                   std::optional<AuthSession> session, std::optional<Shortcut> hotkey_toggle,
                   std::optional<Shortcut> hotkey_ptt,
                   std::shared_ptr<TokenProtector> session_protector)
    : notes(std::move(notes)),
      settings(std::move(settings)),
      data_dir(std::move(data_dir)),
      session(std::move(session)),
      session_protector(std::move(session_protector)),
      hotkey_toggle(std::move(hotkey_toggle)),
      hotkey_ptt(std::move(hotkey_ptt)) {}

// Function-local statics: built on first use, so no other static's initialiser can see them
// unconstructed.
Mutex<std::optional<std::chrono::steady_clock::time_point>>& recording_lock_since() {
    static Mutex<std::optional<std::chrono::steady_clock::time_point>> value;
    return value;
}

std::atomic<std::uint64_t>& processing_count() {
    static std::atomic<std::uint64_t> value{0};
    return value;
}

std::atomic<std::int64_t>& hotkey_test_deadline() {
    static std::atomic<std::int64_t> value{0};
    return value;
}

}  // namespace quillan
