// The note commands: the main window's list of notes and its changes. Each change is made to
// the list in memory under the notes lock and the file written out whole with `NoteList::save`
// before the lock is released, so the file always holds a list that existed. A failed save answers
// the file error and keeps the change in memory; the next save that succeeds writes it.
#pragma once

#include <functional>
#include <vector>

#include "base/app_error.hpp"
#include "commands/dispatch.hpp"
#include "records/note.hpp"
#include "records/state.hpp"

namespace quillan {

// Task commands:
// `get_notes`: every note, newest first, compact.
// `get_notes_stream`: the same list as a page stream of the calling window, for a list too large
//   to cross the command channel as one reply: answers {stream: name}; the page fetches
//   "/streams/{name}" once and reads the JSON array of every note. The bytes wait in a file in
//   memory, never in this process's own memory, until the page has read them or gone.
// `save_note` {note}: replaces the first note of that id whole, in place, or puts the note at
//   the front; answers the note as stored.
// `delete_note` {id}: removes every note of that id (none is no error); null.
// `update_note_title` {id, title}: sets the user title of the first note of that id, or clears
//   it when the title is blank (an unknown id changes nothing); null.
// `save_note`, `delete_note` and `update_note_title` rewrite the file even when nothing changed.
void add_note_commands(CommandTable& table);

// The lock-change-save step of every note writer: takes the notes lock (`Internal` "Mutex
// poisoned: …" when poisoned, nothing changed), applies `change`, and, when it asks for a save,
// saves the whole list while still holding the lock. Answers the save's outcome.
enum class SaveNotes : bool { No = false, Yes = true };
[[nodiscard]] Status change_notes(AppState& state,
                                  const std::function<SaveNotes(NoteList&)>& change);

}  // namespace quillan
