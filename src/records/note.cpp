/*
 * Turns notes into JSON and back, and keeps the list in memory beside the exact text each note
 * takes in "notes.json". Reading pulls pieces from a source through `read_notes`, which converts
 * one array element at a time and hands it to a callback that fills a `NoteList` or a plain
 * vector. `NoteList` keeps two parallel vectors, notes and file texts, where an empty text marks a
 * note still to be rendered; changes must touch both and drop the prepared list file. Saving fills
 * the empty texts, frames them as one array and writes the pieces, so unchanged notes are not
 * rendered again.
 */
#include "records/note.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "records/notes_reading.hpp"

namespace quillan {

namespace {

// Shared by both `createdAt` errors: a value of the wrong type, and a string that does not parse.
constexpr std::string_view RFC3339_EXPECTED = "an RFC 3339 formatted date and time string";

// The frame of the pretty array "notes.json" is: its notes' texts between these, separated.
constexpr std::string_view FILE_OPENING = "[\n";
constexpr std::string_view FILE_SEPARATOR = ",\n";
// `render_note_file_text` cuts the opening and closing off by their lengths, so both must match
// what `dump_pretty` puts around a single element.
constexpr std::string_view FILE_CLOSING = "\n]";
// A list without notes needs its own form: opening and closing joined would give "[\n\n]".
constexpr std::string_view EMPTY_FILE = "[]";

// The 1 GiB here is fixed wording that has to follow `MAX_NOTES_FILE_BYTES`; a lower bound passed
// to `save` shows only in the error's detail.
constexpr std::string_view NOTES_TOO_LARGE_SENTENCE =
    "Your notes were not saved: together they would take more than 1 GiB, the most Quillan can "
    "read back. Your change is kept until Quillan closes; delete or shorten some notes to save "
    "them again.";

Json speakers_to_json(const std::vector<SpeakerTurn>& speakers) {
    Json list = Json::array();
    for (const SpeakerTurn& turn : speakers) {
        Json item = Json::object();
        item["speaker"] = turn.speaker;
        item["text"] = turn.text;
        // Tests presence, not value: a turn that starts at 0 is written as 0, and only a missing
        // start becomes null.
        item["startMs"] = turn.start_ms ? Json(*turn.start_ms) : Json(nullptr);
        list.push_back(std::move(item));
    }
    return list;
}

Json timeline_to_json(const std::vector<TimelineSpan>& timeline) {
    Json list = Json::array();
    for (const TimelineSpan& span : timeline) {
        Json item = Json::object();
        item["chars"] = span.chars;
        item["durationMs"] = span.duration_ms;
        list.push_back(std::move(item));
    }
    return list;
}

// The members of an optional list: none for an absent or null key, else the array itself.
Result<const Json*> optional_list(const RecordFields& fields, std::string_view key) {
    // A null pointer is a success here, meaning "no list". An empty array comes back as a real
    // pointer, which lets the caller tell the two apart.
    const Json* value = fields.find(key);
    if (value == nullptr || value->is_null()) {
        return nullptr;
    }
    if (!value->is_array()) {
        return fail(json_type_error(*value, "a sequence", fields.path_of(key)));
    }
    return value;
}

// The key list doubles as the position order when the turn is given as an array, so reordering it
// would change how such input is read.
Result<SpeakerTurn> speaker_turn_from_json(const Json& value, std::string path) {
    const RecordFields fields =
        TRY(RecordFields::read(value, "struct SpeakerTurn", {"speaker", "text", "startMs"},
                               std::move(path), PositionalForm::EveryValue));
    SpeakerTurn turn;
    turn.speaker = TRY(fields.required_string("speaker"));
    turn.text = TRY(fields.required_string("text"));
    turn.start_ms = TRY(fields.optional_u64("startMs"));
    return turn;
}

Result<TimelineSpan> timeline_span_from_json(const Json& value, std::string path) {
    const RecordFields fields =
        TRY(RecordFields::read(value, "struct TimelineSpan", {"chars", "durationMs"},
                               std::move(path), PositionalForm::EveryValue));
    TimelineSpan span;
    span.chars = TRY(fields.required_u64("chars"));
    span.duration_ms = TRY(fields.required_u64("durationMs"));
    return span;
}

// Fails in two distinct ways: a type error when the value is not a string, an invalid value when
// it is one but not a readable time. Both name the path.
Result<UtcTime> created_at_from_json(const RecordFields& fields) {
    const Json* value = TRY(fields.require("createdAt"));
    const std::string path = fields.path_of("createdAt");
    if (!value->is_string()) {
        return fail(json_type_error(*value, RFC3339_EXPECTED, path));
    }
    const std::optional<UtcTime> time = parse_rfc3339(value->get_ref<const std::string&>());
    if (!time) {
        return fail(AppError::json(
            fmt::format("invalid value: a string that is not {} at {}", RFC3339_EXPECTED, path)));
    }
    return *time;
}

}  // namespace

// The keys must match the list in `note_from_json`, or a saved note would not read back.
Json note_to_json_value(const Note& note) {
    Json json = Json::object();
    json["id"] = note.id;
    json["autoTitle"] = note.auto_title;
    json["userTitle"] = optional_text(note.user_title);
    json["transcription"] = note.transcription;
    json["enhancedText"] = optional_text(note.enhanced_text);
    json["createdAt"] = format_utc_z(note.created_at);
    json["enhancementLevel"] = optional_text(note.enhancement_level);
    json["enhancementPrompt"] = optional_text(note.enhancement_prompt);
    // Presence decides here too: an empty list is written as [] and an absent one as null, and the
    // reader restores the same difference.
    json["speakers"] = note.speakers ? speakers_to_json(*note.speakers) : Json(nullptr);
    json["timeline"] = note.timeline ? timeline_to_json(*note.timeline) : Json(nullptr);
    json["recordingId"] = optional_text(note.recording_id);
    return json;
}

void serialize_note(const Note& note, std::string& out) {
    // This form feeds events and list replies, which have no error path: a string that is not
    // valid UTF-8 is written with U+FFFD in place of the bad bytes rather than dropped.
    out += note_to_json_value(note).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Unlike `serialize_note`, this has a way to report failure, so it passes on the error of
// `dump_compact` instead of replacing bad bytes.
Result<std::string> note_to_json(Note note) {
    return dump_compact(note_to_json_value(note));
}

Result<Note> note_from_json(const Json& value, std::string_view path) {
    // These names are also the positions of the array form: the third value of such a note is its
    // `userTitle`. A new key changes the length that form must have.
    const RecordFields fields = TRY(RecordFields::read(
        value, "struct Note",
        {"id", "autoTitle", "userTitle", "transcription", "enhancedText", "createdAt",
         "enhancementLevel", "enhancementPrompt", "speakers", "timeline", "recordingId"},
        std::string(path), PositionalForm::EveryValue));

    Note note;
    note.id = TRY(fields.required_string("id"));
    note.auto_title = TRY(fields.required_string("autoTitle"));
    note.user_title = TRY(fields.optional_string("userTitle"));
    note.transcription = TRY(fields.required_string("transcription"));
    note.enhanced_text = TRY(fields.optional_string("enhancedText"));
    note.created_at = TRY(created_at_from_json(fields));
    note.enhancement_level = TRY(fields.optional_string("enhancementLevel"));
    note.enhancement_prompt = TRY(fields.optional_string("enhancementPrompt"));

    // The pointer is null for an absent or null key, which leaves `note.speakers` unset; an empty
    // array enters the block and sets an empty vector.
    if (const Json* speakers = TRY(optional_list(fields, "speakers"))) {
        const std::string list_path = fields.path_of("speakers");
        std::vector<SpeakerTurn> turns;
        turns.reserve(speakers->size());
        for (std::size_t i = 0; i < speakers->size(); ++i) {
            turns.push_back(
                TRY(speaker_turn_from_json((*speakers)[i], fmt::format("{}[{}]", list_path, i))));
        }
        // Assigned once every turn has been read; a bad one has already returned its error, with a
        // path such as "notes[4].speakers[2]" leading to it.
        note.speakers = std::move(turns);
    }

    if (const Json* timeline = TRY(optional_list(fields, "timeline"))) {
        const std::string list_path = fields.path_of("timeline");
        std::vector<TimelineSpan> spans;
        spans.reserve(timeline->size());
        for (std::size_t i = 0; i < timeline->size(); ++i) {
            spans.push_back(
                TRY(timeline_span_from_json((*timeline)[i], fmt::format("{}[{}]", list_path, i))));
        }
        note.timeline = std::move(spans);
    }

    note.recording_id = TRY(fields.optional_string("recordingId"));
    return note;
}

namespace {

// The file's bytes as the consecutive parts `write_file_atomic` takes; the texts are all
// rendered.
std::vector<std::string_view> file_parts(const std::vector<std::string>& texts) {
    if (texts.empty()) {
        return {EMPTY_FILE};
    }
    std::vector<std::string_view> parts;
    // Opening, n texts, n - 1 separators and closing make 2n + 1 parts: 7 for three notes.
    parts.reserve(2 * texts.size() + 1);
    parts.push_back(FILE_OPENING);
    for (const std::string& text : texts) {
        // Only the opening is there before the first text, so the separator starts with the
        // second.
        if (parts.size() > 1) {
            parts.push_back(FILE_SEPARATOR);
        }
        // A view into `texts`, not a copy: the caller must keep that vector alive and unchanged
        // while it uses the parts.
        parts.push_back(text);
    }
    parts.push_back(FILE_CLOSING);
    return parts;
}

std::size_t total_size(const std::vector<std::string_view>& parts) {
    std::size_t size = 0;
    for (const std::string_view part : parts) {
        size += part.size();
    }
    return size;
}

// "notes.json" handed to the strict reader a piece at a time.
class NotesFileSource final : public JsonTextSource {
  public:
    explicit NotesFileSource(DataFilePieces& file) : file_(file) {}
    Result<std::string_view> next_piece() override { return file_.next_piece(); }

  private:
    // Borrowed: the opened file must outlive this source.
    DataFilePieces& file_;
};

// A text already in memory, for the same reader.
class TextSource final : public JsonTextSource {
  public:
    explicit TextSource(std::string_view text) : text_(text) {}
    // Gives the whole text on the first call and an empty view on every later one.
    Result<std::string_view> next_piece() override { return std::exchange(text_, {}); }

  private:
    std::string_view text_;
};

// Each note of the array in `source`, in order, to `take`; all or nothing.
Status read_notes(JsonTextSource& source, const std::function<Status(Note)>& take) {
    // Counts the elements taken so far, so that an error names its note, as in "notes[3]" for the
    // fourth.
    std::size_t index = 0;
    // `take` has already received the earlier notes when a later one fails. The result is still
    // all or nothing because the callers here fill a local list and drop it on an error.
    const Json top = TRY(parse_strict_json_elements(source, [&](Json element) -> Status {
        TRY(take(TRY(note_from_json(element, fmt::format("notes[{}]", index)))));
        ++index;
        return {};
    }));
    if (!top.is_array()) {
        return fail(json_type_error(top, "a sequence", "notes"));
    }
    return {};
}

// Appends the compact form of a note's file text: the library's two forms differ only in the
// white space outside strings, and a string holds no raw line break or quote.
void append_compact(std::string_view file_text, std::string& out) {
    JsonStringScan scan;
    for (const char character : file_text) {
        // The scan must see every character to know where strings begin and end, so it is asked
        // before the cheaper white space test. `"id": "a b"` becomes `"id":"a b"`: the space after
        // the colon goes, the one inside the string stays.
        if (!scan.in_string(character) && (character == ' ' || character == '\n'))
            continue;
        out += character;
    }
}

}  // namespace

// The texts are sized from `notes_`, not from the moved-from argument; this works because `notes_`
// is declared first in the class and so initialised first.
NoteList::NoteList(std::vector<Note> notes)
    : notes_(std::move(notes)), file_texts_(notes_.size()) {}

const Note* NoteList::find(std::string_view id) const {
    const auto found = std::ranges::find(notes_, id, &Note::id);
    return found == notes_.end() ? nullptr : &*found;
}

// A miss returns before anything is forgotten, so the kept texts and the prepared list file
// survive it.
Note* NoteList::edit(std::string_view id) {
    const auto found = std::ranges::find(notes_, id, &Note::id);
    if (found == notes_.end()) {
        return nullptr;
    }
    return &edit_at(static_cast<std::size_t>(found - notes_.begin()));
}

// The text is forgotten before the caller makes its change. A reference held across a `save` would
// be changed behind a freshly rendered text, and later saves would write the old one; call this
// again for each change.
Note& NoteList::edit_at(std::size_t index) {
    list_file_.reset();
    file_texts_[index].clear();
    // Clearing alone keeps the buffer, and a long note's old text would go on taking memory until
    // the next save.
    file_texts_[index].shrink_to_fit();
    return notes_[index];
}

void NoteList::insert_front(Note note) {
    list_file_.reset();
    notes_.insert(notes_.begin(), std::move(note));
    file_texts_.insert(file_texts_.begin(), std::string());
}

// Moves the kept notes forward in one pass, each with its text. Erasing "a" from a, b, a, c moves
// b to 0 and c to 1, then cuts both vectors to 2 and returns 2. `id` must not view a string inside
// this list, since the notes move while it is still being compared.
std::size_t NoteList::erase(std::string_view id) {
    list_file_.reset();
    std::size_t kept = 0;
    for (std::size_t index = 0; index < notes_.size(); ++index) {
        if (notes_[index].id == id) {
            continue;
        }
        // Until the first match both positions are equal, and moving a note onto itself could lose
        // its contents.
        if (kept != index) {
            notes_[kept] = std::move(notes_[index]);
            file_texts_[kept] = std::move(file_texts_[index]);
        }
        ++kept;
    }
    const std::size_t removed = notes_.size() - kept;
    notes_.resize(kept);
    file_texts_.resize(kept);
    return removed;
}

// `file_text` is not checked against the note: a text that differs would be written by `save` as
// it is. An empty one is rendered then.
void NoteList::append(Note note, std::string file_text) {
    list_file_.reset();
    notes_.push_back(std::move(note));
    file_texts_.push_back(std::move(file_text));
}

void NoteList::clear() {
    list_file_.reset();
    notes_.clear();
    file_texts_.clear();
}

// Changes room only, not content, so the prepared list file stays valid.
void NoteList::reserve(std::size_t count) {
    notes_.reserve(count);
    file_texts_.reserve(count);
}

std::string NoteList::compact_list() const {
    // Two brackets and at most one comma per note. Kept texts count with their indentation, which
    // is more than they need; notes without a text are not counted, so the string may still grow
    // for them.
    std::size_t size = 2 + notes_.size();
    for (const std::string& text : file_texts_) {
        size += text.size();
    }
    std::string list;
    list.reserve(size);
    list += '[';
    for (std::size_t index = 0; index < notes_.size(); ++index) {
        if (index > 0) {
            list += ',';
        }
        if (file_texts_[index].empty()) {
            serialize_note(notes_[index], list);
        } else {
            append_compact(file_texts_[index], list);
        }
    }
    list += ']';
    return list;
}

// Kept texts go in with their line breaks and indentation, so the bytes differ from `compact_list`
// though the JSON value is the same.
std::vector<std::string_view> NoteList::list_parts(std::deque<std::string>& rendered) const {
    std::vector<std::string_view> parts;
    parts.reserve(2 * notes_.size() + 1);
    parts.emplace_back("[");
    for (std::size_t index = 0; index < notes_.size(); ++index) {
        if (index > 0) {
            parts.emplace_back(",");
        }
        if (file_texts_[index].empty()) {
            // A deque does not move its elements when it grows at the end, so views of earlier
            // renderings stay valid; a vector could move them.
            serialize_note(notes_[index], rendered.emplace_back());
            parts.emplace_back(rendered.back());
        } else {
            parts.emplace_back(file_texts_[index]);
        }
    }
    parts.emplace_back("]");
    return parts;
}

Status NoteList::prepare_list_file() {
    std::deque<std::string> rendered;
    const std::vector<std::string_view> parts = list_parts(rendered);
    // On failure the member keeps what it held. `rendered` has to live until this call is over,
    // since the parts point into it.
    list_file_ = TRY(memory_file("quillan-notes", parts));
    return {};
}

void NoteList::adopt_list_file(UniqueFd file) {
    list_file_ = std::move(file);
}

UniqueFd NoteList::take_list_file() {
    return std::move(list_file_);
}

Status NoteList::save(const std::filesystem::path& data_dir, std::size_t max_file_bytes) {
    for (std::size_t index = 0; index < notes_.size(); ++index) {
        if (file_texts_[index].empty()) {
            // Each text is kept as soon as it is rendered, so after a failed save the next one
            // starts from those already done. One note that cannot be rendered stops the save
            // before the file is touched.
            file_texts_[index] = TRY(render_note_file_text(notes_[index]));
        }
    }
    const std::vector<std::string_view> parts = file_parts(file_texts_);
    // The size includes the frame: for n notes, 2n + 2 bytes on top of their texts. A file of
    // exactly `max_file_bytes` is still written.
    if (const std::size_t size = total_size(parts); size > max_file_bytes) {
        return fail(classified_error_str(
            Fault::Storage, NOTES_TOO_LARGE_SENTENCE,
            fmt::format("notes.json would take {} bytes, above the {} bytes it may take", size,
                        max_file_bytes)));
    }
    return write_file_atomic(data_dir / NOTES_FILE, parts);
}

Result<std::string> render_note_file_text(const Note& note) {
    // The library indents only from the top level, so the note is rendered as the one element
    // of an array and taken out of its frame: byte for byte what the whole list would give.
    Json list = Json::array();
    list.push_back(note_to_json_value(note));  // moved in: a list built from braces copies it
    std::string text = TRY(dump_pretty(list));
    // "[\n  {...}\n]" loses two characters at each end and leaves "  {...}", with the indentation
    // it has inside the file.
    text.erase(text.size() - FILE_CLOSING.size());
    text.erase(0, FILE_OPENING.size());
    // Kept for the life of the note: no room for the growth of rendering.
    text.shrink_to_fit();
    return text;
}

Result<NoteList> read_notes_file(const std::filesystem::path& path, bool with_list_file) {
    // This attempt can only give a list or nothing, never a reason; with nothing, the reading
    // below starts over and supplies the list or the error.
    if (std::optional<NoteList> notes =
            read_notes_in_parallel(path, ParallelNotesReading{.list_file = with_list_file}))
        return std::move(*notes);
    DataFilePieces file = TRY(DataFilePieces::open(path, MAX_NOTES_FILE_BYTES));
    NotesFileSource source(file);
    NoteList notes;
    TRY(read_notes(source, [&notes](Note note) -> Status {
        // Rendered from the parsed note, before it is moved away, and not cut from the file: a
        // file laid out differently gets the standard layout at the next save.
        std::string file_text = TRY(render_note_file_text(note));
        // Each append drops a prepared list file, which is why that file is written only after the
        // last note.
        notes.append(std::move(note), std::move(file_text));
        return {};
    }));
    // Without it the window has the list written when it asks.
    if (with_list_file)
        (void)notes.prepare_list_file();
    return notes;
}

Result<std::vector<Note>> parse_notes_file(std::string_view bytes) {
    TextSource source(bytes);
    std::vector<Note> notes;
    TRY(read_notes(source, [&notes](Note note) -> Status {
        notes.push_back(std::move(note));
        return {};
    }));
    return notes;
}

Result<std::string> render_notes_file(const std::vector<Note>& notes) {
    std::vector<std::string> texts;
    texts.reserve(notes.size());
    for (const Note& note : notes) {
        texts.push_back(TRY(render_note_file_text(note)));
    }
    std::string text;
    // The parts point into `texts`, which therefore stays alive through the loop. No size limit
    // applies here, unlike in `NoteList::save`.
    for (const std::string_view part : file_parts(texts)) {
        text += part;
    }
    return text;
}

Status save_notes(const std::filesystem::path& data_dir, const std::vector<Note>& notes) {
    // Works on a temporary copy of the list, so every note is rendered on each call and no text is
    // kept for the next.
    return NoteList(notes).save(data_dir);
}

}  // namespace quillan
