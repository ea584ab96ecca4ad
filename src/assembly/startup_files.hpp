// Reading the user's data files once at start-up: "notes.json", "settings.json" and
// "session.json", with the backup of an unreadable file and the repairs of what was read.
// None of these steps fails or stops the start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "base/platform/login_item.hpp"
#include "base/platform/token_protector.hpp"
#include "domain/notices/notifications.hpp"
#include "records/auth_session.hpp"
#include "records/note.hpp"
#include "records/settings.hpp"
#include "records/state.hpp"

namespace quillan {

// What the start-up reading needs from the rest of the program.
struct StartupServices {
    std::function<void(NotificationRequest)> post_notification;
    std::function<LoginItemStatus()> read_login_item;
};

// The note list: empty for a first run; for an unreadable file (one that cannot even be looked
// at, such as a link loop, included), empty after the file was moved aside, logged and the user
// notified. A file larger than `MAX_NOTES_FILE_BYTES`, which no save of the program writes, is
// not moved: it is held untouched for the run (`hold_unread_file`), logged and the user notified,
// and the list starts empty. Fallback titles of a readable list are replaced. The start-up has
// removed the temporaries of interrupted saves before (`remove_leftover_temporaries`). With
// `with_list_file`, the list for the main window is written as the notes are read
// (`NoteList::take_list_file`).
[[nodiscard]] NoteList load_startup_notes(const std::filesystem::path& data_dir,
                                          const StartupServices& services,
                                          bool with_list_file = false);

// Reads the notes (`load_startup_notes`) into `state.notes`, whose list is empty until then, on
// a thread of its own while the start-up goes on: a long list is read while the windows load.
// That thread holds the notes lock from before this returns until the list is in and the note
// counter is raised past its numbers (`raise_note_counter`, the settings locked inside the notes,
// the one such nesting): whatever asks for the notes meanwhile waits for them and never gets the
// empty list of a run that has notes, and a new note, whose making waits for the notes, is never
// numbered below them. When no thread can be started, reads them before returning.
void start_reading_notes(AppHandle& app, AppState& state, StartupServices services);

struct StartupSettings {
    Settings settings;
    bool file_was_unreadable = false;  // the login-item reconcile is skipped then
};

// The settings record: defaults for a first run; a retired model migrated and saved; for an
// unreadable file (a link loop included), defaults with `autoStart` taken from the login item,
// saved, after the file was moved aside, logged and the user notified.
[[nodiscard]] StartupSettings load_startup_settings(const std::filesystem::path& data_dir,
                                                    const StartupServices& services);

// The remembered session, or none (see `load_session`), after the protector removed the
// leftovers of interrupted writes of its key.
[[nodiscard]] std::optional<AuthSession> load_startup_session(const std::filesystem::path& data_dir,
                                                              TokenProtector& protector);

// Raises `settings.note_counter` to the largest fallback number "Text {n}" among the notes and
// saves the settings when it changed.
void raise_note_counter(const std::filesystem::path& data_dir, const std::vector<Note>& notes,
                        Settings& settings);

// Replaces the shortcuts of an earlier release's defaults by today's
// ("CommandOrControl+Shift+Space" becomes "Alt+Space", "CommandOrControl+Shift+KeyA" becomes
// "Alt+KeyR") and saves the settings once when either changed.
void migrate_old_default_shortcuts(const std::filesystem::path& data_dir, Settings& settings);

// Replaces the `autoTitle` of notes that still carry a fallback title ("Text " and digits, no
// user title) by the heuristic title of their transcription. Returns whether any changed.
bool retitle_fallback_notes(NoteList& notes);

// Moves an unreadable file aside as "{file}.corrupt-{UTC %Y%m%dT%H%M%SZ}" (never replacing an
// earlier backup) and returns the new path; none when the file is not there or the move fails.
[[nodiscard]] std::optional<std::filesystem::path> corrupt_backup_name(
    const std::filesystem::path& dir, std::string_view file_name);

}  // namespace quillan
