// Reading "notes.json" on several threads: the array is cut into the texts of its elements as
// the file's pieces come, workers parse, check and render batches of them, and another thread
// adds the batches to the list in order (writing the main window's list as it goes, when asked
// to), so that a large file is read in a fraction of the time one thread takes. The file is
// never held whole: at most a few batches of element texts wait beside the notes already read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "records/note.hpp"

namespace quillan {

struct ParallelNotesReading {
    // A smaller file is left to the one-thread reading: threads would not pay for themselves.
    std::size_t from_bytes = std::size_t{4} << 20;
    // About how many bytes of element texts a worker takes at a time: small batches keep little
    // waiting beside the notes, and read as fast as large ones.
    std::size_t batch_bytes = std::size_t{64} << 10;
    // How many workers; 0 for one less than the processor's cores, at most 6.
    std::size_t workers = 0;
    // Also writes the list for the main window (`NoteList::take_list_file`) as the notes come,
    // so that it is done when they are.
    bool list_file = false;
};

// The notes of "notes.json" at `path` (texts kept as `read_notes_file` keeps them), or nothing
// when this reading does not vouch for the answer: a file under `from_bytes`, any fault of the
// file (it cannot be read, it is not an array of notes) or a thread that cannot be started. The
// caller then reads the file on one thread, which gives the answer, or the error, that the file
// deserves: a file this reading accepts is one the one-thread reading accepts, note for note.
[[nodiscard]] std::optional<NoteList> read_notes_in_parallel(const std::filesystem::path& path,
                                                             const ParallelNotesReading& options);

}  // namespace quillan
