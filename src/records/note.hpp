// The note record and its file "notes.json".
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/strict_json.hpp"
#include "base/unique_fd.hpp"
#include "records/time_text.hpp"

namespace quillan {

inline constexpr std::string_view NOTES_FILE = "notes.json";

// The largest "notes.json" that is read at start and written by a save: far above the notes a
// user makes (50,000 dictated notes take about 90 MiB), and low enough that the notes in memory,
// about twice the file, fit a desktop's memory. The other data files keep
// `MAX_DATA_FILE_BYTES`.
inline constexpr std::size_t MAX_NOTES_FILE_BYTES = std::size_t{1} << 30;  // 1 GiB

struct SpeakerTurn {
    std::string speaker;
    std::string text;
    std::optional<std::uint64_t> start_ms;

    bool operator==(const SpeakerTurn&) const = default;
};

struct TimelineSpan {
    std::uint64_t chars = 0;  // code points of the transcription this piece produced
    std::uint64_t duration_ms = 0;

    bool operator==(const TimelineSpan&) const = default;
};

// Eleven keys, in file order.
struct Note {
    std::string id;
    std::string auto_title;
    std::optional<std::string> user_title;
    std::string transcription;
    std::optional<std::string> enhanced_text;
    UtcTime created_at{};
    std::optional<std::string> enhancement_level;
    std::optional<std::string> enhancement_prompt;
    std::optional<std::vector<SpeakerTurn>> speakers;  // empty and absent are different values
    std::optional<std::vector<TimelineSpan>> timeline;
    std::optional<std::string> recording_id;

    bool operator==(const Note&) const = default;
};

// The note as JSON, every key present, absent values as null, `createdAt` in UTC with "Z".
[[nodiscard]] Json note_to_json_value(const Note& note);

// Appends the compact JSON object of one note (no white space outside strings) to `out`.
void serialize_note(const Note& note, std::string& out);

// The compact JSON text of one note, for command replies; `Json` on a serialisation failure.
[[nodiscard]] Result<std::string> note_to_json(Note note);

// The note reader: one JSON value to a `Note`, or a `Json` error naming the reason. `path`
// names the value in messages. A note, a speaker turn and a timeline span are each an object,
// or an array of all their values in key order (11, 3 and 2 of them).
[[nodiscard]] Result<Note> note_from_json(const Json& value, std::string_view path = "note");

// The notes in memory, in file order, each with its text as it stands in "notes.json", so that a
// save renders only the notes changed since the last one and writes the file from the pieces.
// Every change goes through the members below, which forget the text of the note they touch.
class NoteList {
  public:
    NoteList() = default;
    // Texts are rendered at the first save.
    NoteList(std::vector<Note> notes);  // NOLINT(google-explicit-constructor): a list of notes

    [[nodiscard]] const std::vector<Note>& notes() const { return notes_; }
    [[nodiscard]] std::vector<Note>::const_iterator begin() const { return notes_.begin(); }
    [[nodiscard]] std::vector<Note>::const_iterator end() const { return notes_.end(); }
    [[nodiscard]] std::size_t size() const { return notes_.size(); }
    [[nodiscard]] bool empty() const { return notes_.empty(); }
    [[nodiscard]] const Note& operator[](std::size_t index) const { return notes_[index]; }

    // The first note of that id; null when there is none.
    [[nodiscard]] const Note* find(std::string_view id) const;
    // The first note of that id, to be changed in place at once; null when there is none. The
    // pointer is good until the list next changes.
    [[nodiscard]] Note* edit(std::string_view id);
    // The note at `index` (below `size()`), to be changed in place at once.
    [[nodiscard]] Note& edit_at(std::size_t index);
    void insert_front(Note note);
    // Adds a note at the end; `file_text`, when given, is its text in the file as
    // `render_note_file_text` gives it, which the first save then need not render.
    void append(Note note, std::string file_text = {});
    // Removes every note of that id; answers how many went.
    std::size_t erase(std::string_view id);
    void clear();
    // Room for `count` notes, so that a list read in whole does not move them while it grows.
    void reserve(std::size_t count);

    // The JSON array of every note in its compact form, as `serialize_note` gives it, made from
    // the kept file texts at about the cost of copying them.
    [[nodiscard]] std::string compact_list() const;
    // The JSON array of every note as parts to be written in order, pointing into the kept file
    // texts (a note changed since the last save is rendered compact into `rendered`, which must
    // outlive the parts). The same notes as `compact_list`, without a copy of them; valid until
    // the list next changes.
    [[nodiscard]] std::vector<std::string_view> list_parts(std::deque<std::string>& rendered) const;
    // Writes the parts of `list_parts` into a file in memory ahead of the main window's asking
    // for them (at start, where the list would otherwise be written while the window waits).
    // Any change of the list drops it. `Io` when the system gives no such file.
    [[nodiscard]] Status prepare_list_file();
    // Keeps `file` as the one `prepare_list_file` would write: it must hold exactly the parts of
    // `list_parts` for the list as it stands (the reading writes it as the notes come).
    void adopt_list_file(UniqueFd file);
    // The file `prepare_list_file` wrote (or the one adopted), at its start, handed over once;
    // invalid when none was prepared or the list changed since.
    [[nodiscard]] UniqueFd take_list_file();

    // Writes "notes.json" in `data_dir` with `write_file_atomic`, rendering the notes changed
    // since the last save. `Json` when a note cannot be rendered; a `Classified` storage error
    // whose sentence says so when the file would pass `MAX_NOTES_FILE_BYTES` (nothing is
    // written); `Io` when it cannot be written. The list in memory is kept whatever happens.
    // Callers hold the notes mutex. Tests give a lower bound.
    [[nodiscard]] Status save(const std::filesystem::path& data_dir,
                              std::size_t max_file_bytes = MAX_NOTES_FILE_BYTES);

  private:
    std::vector<Note> notes_;
    // One per note; empty until rendered, and again once the note changes (a rendered note is
    // never empty).
    std::vector<std::string> file_texts_;
    UniqueFd list_file_;  // see prepare_list_file
};

// One note as it stands in "notes.json": the pretty form indented one level, without the
// separator. `Json` when a string is not valid UTF-8.
[[nodiscard]] Result<std::string> render_note_file_text(const Note& note);

// Reads "notes.json" at `path` in pieces, so that neither the file nor its tree is ever held
// whole (a large file on several threads, records/notes_reading.hpp): a JSON array of notes,
// all or nothing. `Io` when it cannot be read or
// is larger than `MAX_NOTES_FILE_BYTES`, `Json` when it is not such an array.
// With `with_list_file`, the list for the main window is written too (`take_list_file`).
[[nodiscard]] Result<NoteList> read_notes_file(const std::filesystem::path& path,
                                               bool with_list_file = false);

// Parses the bytes of "notes.json" by the same rules.
[[nodiscard]] Result<std::vector<Note>> parse_notes_file(std::string_view bytes);

// The exact text of "notes.json": two-space indent, "[]" for an empty list, no final line break.
[[nodiscard]] Result<std::string> render_notes_file(const std::vector<Note>& notes);

// Writes the whole list as "notes.json" in `data_dir`; as `NoteList::save`.
[[nodiscard]] Status save_notes(const std::filesystem::path& data_dir,
                                const std::vector<Note>& notes);

}  // namespace quillan
