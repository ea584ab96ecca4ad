/*
 * Pins down how notes are turned into JSON and back: the indented text of the notes file, the
 * compact text for replies and events, and the reader's acceptance rules and error messages. Two
 * sample notes and their literal texts serve as the fixed reference, and most writing tests
 * compare whole strings, so a change in key order, spacing or number format shows at once. The
 * NoteList tests then check that saving and listing from texts kept between saves give the same
 * bytes as rendering everything anew. Where files are involved, each test works in its own
 * temporary directory.
 */
#include "records/note.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The sum has nanosecond precision, so a fraction such as 123456700ns survives unrounded.
UtcTime at(year_month_day day, nanoseconds time_of_day) {
    return sys_days{day} + time_of_day;
}

// A note using every part: nested turns (one without a start) and spans, absent values.
Note full_note() {
    // The user title and the enhancement prompt stay unset, so this note also shows how absent
    // values are written among present ones.
    Note note;
    note.id = "9b2f6c1e-4d3a-4f5b-8e7d-1a2b3c4d5e6f";
    note.auto_title = "Text 1";
    note.transcription = "Grüß dich. \"Ja\"";
    note.enhanced_text = "Grüß dich! „Ja“";
    // The fraction ends in zeros on purpose: the text must show nine digits, .123456700, and not a
    // shortened form.
    note.created_at = at(2026y / July / 22, 9h + 19min + 5s + 123456700ns);
    note.enhancement_level = "balanced";
    note.speakers = std::vector<SpeakerTurn>{{"Speaker 1", "Grüß dich.", 0},
                                             {"Speaker 2", "\"Ja\"", std::nullopt}};
    // The spans count characters and not bytes. The first sentence with its trailing space has 11
    // characters, the quoted word with its quotes has 4, and together they cover the 15 characters
    // of the transcription. In UTF-8 the first part alone would take 13 bytes.
    note.timeline = std::vector<TimelineSpan>{{11, 1500}, {4, 800}};
    note.recording_id = "rec-7";
    return note;
}

// A note whose speaker split is present but empty, on a whole second.
Note sparse_note() {
    // The transcription is left at its default and appears in the file as an empty string, not as
    // null.
    Note note;
    note.id = "n2";
    note.auto_title = "Meeting";
    note.user_title = "Mine";
    note.created_at = at(2026y / July / 22, 9h + 19min + 5s);
    note.enhancement_prompt = "Be brief";
    // An empty list is not the same as no list: this one is written as [], while the unset
    // timeline is written as null.
    note.speakers = std::vector<SpeakerTurn>{};
    return note;
}

// This is the exact file for full_note() followed by sparse_note(). Absent values are written as
// null and not left out, letters outside ASCII stay as they are, the indent is two spaces, and no
// line break follows the closing bracket. Editing one of the two notes means editing this text,
// NOTES_AS_ARRAYS and, for the first note, FULL_NOTE_COMPACT as well.
constexpr std::string_view NOTES_FILE_TEXT = R"json([
  {
    "id": "9b2f6c1e-4d3a-4f5b-8e7d-1a2b3c4d5e6f",
    "autoTitle": "Text 1",
    "userTitle": null,
    "transcription": "Grüß dich. \"Ja\"",
    "enhancedText": "Grüß dich! „Ja“",
    "createdAt": "2026-07-22T09:19:05.123456700Z",
    "enhancementLevel": "balanced",
    "enhancementPrompt": null,
    "speakers": [
      {
        "speaker": "Speaker 1",
        "text": "Grüß dich.",
        "startMs": 0
      },
      {
        "speaker": "Speaker 2",
        "text": "\"Ja\"",
        "startMs": null
      }
    ],
    "timeline": [
      {
        "chars": 11,
        "durationMs": 1500
      },
      {
        "chars": 4,
        "durationMs": 800
      }
    ],
    "recordingId": "rec-7"
  },
  {
    "id": "n2",
    "autoTitle": "Meeting",
    "userTitle": "Mine",
    "transcription": "",
    "enhancedText": null,
    "createdAt": "2026-07-22T09:19:05Z",
    "enhancementLevel": null,
    "enhancementPrompt": "Be brief",
    "speakers": [],
    "timeline": null,
    "recordingId": null
  }
])json";

// The adjacent literals join into one string without anything between them, so the only spaces in
// it are those inside values.
constexpr std::string_view FULL_NOTE_COMPACT =
    R"json({"id":"9b2f6c1e-4d3a-4f5b-8e7d-1a2b3c4d5e6f","autoTitle":"Text 1","userTitle":null,)json"
    R"json("transcription":"Grüß dich. \"Ja\"","enhancedText":"Grüß dich! „Ja“",)json"
    R"json("createdAt":"2026-07-22T09:19:05.123456700Z","enhancementLevel":"balanced",)json"
    R"json("enhancementPrompt":null,"speakers":[{"speaker":"Speaker 1","text":"Grüß dich.",)json"
    R"json("startMs":0},{"speaker":"Speaker 2","text":"\"Ja\"","startMs":null}],)json"
    R"json("timeline":[{"chars":11,"durationMs":1500},{"chars":4,"durationMs":800}],)json"
    R"json("recordingId":"rec-7"})json";

// A minimal readable note; `members` adds to it (each member with a leading comma).
std::string note_with(std::string_view members) {
    // The result lacks createdAt, which the reader requires, so it is readable only once the
    // members supply it. With CREATED the object ends in
    // "transcription":"hi","createdAt":"2026-07-22T09:19:05Z"} and is complete.
    return std::string(R"({"id":"n1","autoTitle":"Text 1","transcription":"hi")") +
           std::string(members) + "}";
}

// The leading comma belongs to the constant, because note_with() puts the members directly behind
// the last one of its own.
constexpr std::string_view CREATED = R"(,"createdAt":"2026-07-22T09:19:05Z")";

// Malformed JSON returns early through TRY with the parser's error; well-formed JSON goes on to
// note_from_json(). Paths in the messages therefore start at "note" here, but at "notes" when a
// whole file is read.
Result<Note> read_note(std::string_view text) {
    const Json value = TRY(parse_strict_json(text));
    return note_from_json(value);
}

// The rendered text and the saved file are compared with the same constant, so the two routes
// cannot drift apart.
TEST(NotesFile, TextIsByteExactWithNestedListsAndNulls) {
    const Result<std::string> text = render_notes_file({full_note(), sparse_note()});
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(*text, NOTES_FILE_TEXT);

    test::TempDir dir;
    const Status saved = save_notes(dir.path(), {full_note(), sparse_note()});
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_EQ(test::read_bytes(dir / "notes.json"), NOTES_FILE_TEXT);
    // Exactly one directory entry may exist after the save, and the check before it shows that it
    // is notes.json.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary is left beside the file";
}

// The empty list has no line break or indent inside, even though the file form is otherwise
// indented.
TEST(NotesFile, EmptyListIsTwoBrackets) {
    const Result<std::string> text = render_notes_file({});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "[]");

    const Result<std::vector<Note>> read = parse_notes_file("[]");
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_TRUE(read->empty());
}

TEST(NotesFile, RoundTripKeepsOrderNanosecondsAndEmptyVersusAbsentLists) {
    const std::vector<Note> notes = {full_note(), sparse_note()};
    const Result<std::vector<Note>> read = parse_notes_file(NOTES_FILE_TEXT);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    // This compares every note in order, including the nanoseconds of the first one. The checks
    // after it name the one difference that is easiest to lose, an empty list against an absent
    // one.
    EXPECT_EQ(*read, notes);
    ASSERT_TRUE((*read)[1].speakers.has_value());
    EXPECT_TRUE((*read)[1].speakers->empty());
    EXPECT_FALSE((*read)[1].timeline.has_value());
}

TEST(NotesFile, OneRejectedNoteRejectsTheWholeFileAndNamesIt) {
    // The first note is complete and the second lacks createdAt. Positions count from zero, so the
    // message must name notes[1], and the good first note must not be returned on its own.
    const std::string text = "[" + note_with(CREATED) + "," + note_with("") + "]";
    const Result<std::vector<Note>> read = parse_notes_file(text);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().display().find("missing field `createdAt` at notes[1]"),
              std::string::npos)
        << read.error().display();
}

TEST(NotesFile, ANonListFileIsRefused) {
    // A single note without the surrounding brackets is not taken as a list of one.
    const Result<std::vector<Note>> read = parse_notes_file(note_with(CREATED));
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().display().find("invalid type: a map, expected a sequence at notes"),
              std::string::npos)
        << read.error().display();
}

TEST(NotesFile, TextThatIsNotUtf8IsASerialisationErrorAndNothingIsWritten) {
    Note broken = sparse_note();
    // The byte E9 opens a three-byte sequence in UTF-8, but the text ends right after it, so the
    // string cannot be written as JSON.
    broken.transcription = "caf\xE9";  // Latin-1, not UTF-8

    test::TempDir dir;
    const Status saved = save_notes(dir.path(), {broken});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Json);
    // The directory stays empty, so a refused note leaves neither a notes file nor a temporary
    // one.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    const Result<std::string> reply = note_to_json(broken);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), AppError::Kind::Json);

    // The event form has no error path; it carries a replacement character instead.
    std::string event;
    // The bad byte becomes U+FFFD, whose UTF-8 form is the three bytes EF BF BD in the expected
    // text. The caller gets no sign of the loss, so this form must not be used where the note has
    // to be read back unchanged.
    serialize_note(broken, event);
    EXPECT_NE(event.find("\"transcription\":\"caf\xEF\xBF\xBD\""), std::string::npos) << event;
}

// The file as the whole list renders it at once, the form every earlier release wrote.
std::string rendered_whole(const std::vector<Note>& notes) {
    // This builds one JSON value for the whole list and uses no text kept from an earlier save,
    // which makes it the yardstick for NoteList::save().
    Json list = Json::array();
    for (const Note& note : notes) {
        list.push_back(note_to_json_value(note));
    }
    return dump_pretty(list).value();
}

// All other values come from sparse_note(), so notes made here differ only in id and automatic
// title until a test changes more.
Note note_named(std::string id, std::string title) {
    Note note = sparse_note();
    note.id = std::move(id);
    note.auto_title = std::move(title);
    return note;
}

// A save renders only the notes changed since the last one: a change that did not forget the
// note's old text would leave it in the file.
TEST(NoteListSave, TheFileIsTheWholeListRenderedAfterEveryKindOfChange) {
    test::TempDir dir;
    test::write_bytes(dir / "notes.json", NOTES_FILE_TEXT);
    // The list starts from a file and not from notes in memory, so the first save also covers
    // notes that were read and never touched.
    Result<NoteList> read = read_notes_file(dir / "notes.json");
    ASSERT_TRUE(read.has_value()) << read.error().display();
    NoteList notes = std::move(*read);

    // The changes build on each other and their order matters. The list starts as the long id and
    // n2; n3 goes in front, n4 to the end, then a second n3 is appended and erase("n3") removes
    // both, which gives the count of 2. That leaves the long id, n2 and n4, so the next edit must
    // find n4 at a new place.
    const std::vector<std::pair<std::string, std::function<void(NoteList&)>>> changes = {
        {"nothing", [](NoteList&) {}},
        {"edit by id", [](NoteList& list) { list.edit("n2")->user_title = "Renamed"; }},
        {"edit by place", [](NoteList& list) { list.edit_at(0).transcription = "Neu \x01"; }},
        {"insert in front", [](NoteList& list) { list.insert_front(note_named("n3", "Third")); }},
        {"append", [](NoteList& list) { list.append(note_named("n4", "Fourth")); }},
        {"erase every twin",
         [](NoteList& list) {
             list.append(note_named("n3", "Twin"));
             EXPECT_EQ(list.erase("n3"), 2u);
         }},
        {"edit after erase", [](NoteList& list) { list.edit("n4")->speakers.reset(); }},
        {"clear", [](NoteList& list) { list.clear(); }},
        {"after clear", [](NoteList& list) { list.append(full_note()); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change(notes);
        const Status saved = notes.save(dir.path());
        ASSERT_TRUE(saved.has_value()) << saved.error().display();
        // The saved file must match a rendering of the whole list. A stale text after an edit, or
        // a text left at the wrong place after an insert or erase, would differ here.
        EXPECT_EQ(test::read_bytes(dir / "notes.json"), rendered_whole(notes.notes()));
        // The free function renders from the notes alone, so this shows that it agrees with the
        // yardstick too.
        EXPECT_EQ(render_notes_file(notes.notes()).value(), rendered_whole(notes.notes()));
    }
}

// The size of the first save stands in for a realistic limit, so the refusal can be tested without
// a huge list.
TEST(NoteListSave, ASaveThatWouldPassTheBoundIsRefusedWithASentenceAndTheChangeKept) {
    test::TempDir dir;
    NoteList notes(std::vector<Note>{full_note()});
    ASSERT_TRUE(notes.save(dir.path()).has_value());
    const std::string before = test::read_bytes(dir / "notes.json");

    notes.insert_front(note_named("n3", "Too much"));
    // The second argument is the largest size in bytes that may be written. Ten bytes more than
    // the old file cannot hold another note, so this save has to be refused.
    const Status refused = notes.save(dir.path(), before.size() + 10);

    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(fault_of(refused.error()), Fault::Storage);
    EXPECT_EQ(user_sentence(refused.error()),
              "Your notes were not saved: together they would take more than 1 GiB, the most "
              "Quillan can read back. Your change is kept until Quillan closes; delete or "
              "shorten some notes to save them again.");
    // The refusal must come before the old file is replaced: its bytes are the same, while the
    // list in memory already holds both notes.
    EXPECT_EQ(test::read_bytes(dir / "notes.json"), before);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].id, "n3");

    // Once the notes fit again, the next save writes what is in memory.
    EXPECT_EQ(notes.erase(full_note().id), 1u);
    // Only n3 is left, and it is shorter than the full note that made up the old file, so the same
    // limit now lets the save through.
    ASSERT_TRUE(notes.save(dir.path(), before.size() + 10).has_value());
    EXPECT_EQ(test::read_bytes(dir / "notes.json"), rendered_whole(notes.notes()));
}

// The main window's list is made from the kept file texts; it must be exactly the compact form
// of each note, saved or not, text that cannot be written included.
TEST(NoteListCompactList, IsTheCompactFormOfEveryNoteInOrder) {
    test::TempDir dir;
    // These strings contain what a careless compaction of the indented text would damage:
    // brackets, commas, escaped quotes, a line break and runs of spaces. Inside a string all of
    // them have to survive.
    Note tricky = note_named("n5", "Quotes \" and \\ and {\"a\": [1, 2]}\n  spaced  out");
    tricky.transcription = "line\nbreak\ttab \\\" end\\";
    NoteList notes(std::vector<Note>{full_note(), tricky, sparse_note()});
    // The save gives the first three notes their kept texts. The two added afterwards have none
    // yet, so the list must mix both kinds.
    ASSERT_TRUE(notes.save(dir.path()).has_value());
    notes.insert_front(note_named("n3", "Not saved yet"));
    Note unwritable = note_named("n4", "Latin-1");
    // This text cannot be saved, but the list must still contain the note, with the replacement
    // character that serialize_note() puts in.
    unwritable.transcription = "caf\xE9";
    notes.append(unwritable);

    std::string expected = "[";
    for (const Note& note : notes) {
        // The text starts with one bracket, so a size above 1 means that a note has already been
        // written and a comma is due.
        if (expected.size() > 1) {
            expected += ',';
        }
        serialize_note(note, expected);
    }
    expected += ']';
    EXPECT_EQ(notes.compact_list(), expected);
    EXPECT_EQ(NoteList().compact_list(), "[]");
}

TEST(NotesFile, ReadingInPiecesGivesWhatTheBytesHold) {
    test::TempDir dir;
    // Longer than one piece of the reader, so that notes straddle pieces.
    std::vector<Note> many;
    // The lengths cycle through 0, 300 and so on up to 1800 characters, so the notes end at uneven
    // offsets. The fillers alone add up to 1,798,500 bytes, well above the 1,048,576 checked
    // below, and the two-byte letter at each end may itself be split between pieces.
    for (int i = 0; i < 2000; ++i) {
        Note note = full_note();
        note.id = fmt::format("note-{}", i);
        note.transcription = std::string(static_cast<std::size_t>(i % 7) * 300, 'x') + "ü";
        many.push_back(std::move(note));
    }
    test::write_bytes(dir / "notes.json", rendered_whole(many));
    ASSERT_GT(std::filesystem::file_size(dir / "notes.json"), std::size_t{1} << 20);

    const Result<NoteList> read = read_notes_file(dir / "notes.json");
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_TRUE(read->notes() == many);

    test::write_bytes(dir / "broken.json", std::string(NOTES_FILE_TEXT) + ",");
    const Result<NoteList> broken = read_notes_file(dir / "broken.json");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().display(), "JSON error: trailing characters at line 48 column 2");
}

TEST(NoteCompactForm, HasEveryKeyAndNoWhiteSpaceOutsideStrings) {
    // The string is not empty beforehand: serialize_note() must append to it and leave the bracket
    // in place.
    std::string out = "[";
    serialize_note(full_note(), out);
    EXPECT_EQ(out, "[" + std::string(FULL_NOTE_COMPACT));

    // The reply form gives the same text as the event form but can fail, as the test with the
    // Latin-1 text shows.
    const Result<std::string> reply = note_to_json(full_note());
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(*reply, FULL_NOTE_COMPACT);
}

TEST(NoteReader, RejectsWithAMessageNamingTheFault) {
    // The message part is a view, which is fine because each one points at a string literal; the
    // text is built at run time and therefore owned.
    struct Case {
        const char* name;
        std::string text;
        std::string_view message_part;
    };
    // Each text has one fault. Records given as arrays need every value: 11 for a note, 3 for a
    // turn, 2 for a span, neither fewer nor more. The two clock rows follow from a signed 64-bit
    // count of nanoseconds around 1970: it ends in the year 2262 and begins about 0.145 s after
    // 1677-09-21T00:12:43Z, so that second is just too early.
    const std::vector<Case> cases = {
        {"missing autoTitle",
         R"({"id":"n1","transcription":"hi","createdAt":"2026-07-22T09:19:05Z"})",
         "missing field `autoTitle`"},
        {"missing createdAt", note_with(""), "missing field `createdAt`"},
        {"id given twice", note_with(std::string(CREATED) + R"(,"id":"n2")"),
         "duplicate field `id`"},
        {"createdAt as a number", note_with(R"(,"createdAt":1784711945)"),
         "invalid type: an integer, expected an RFC 3339 formatted date and time string at "
         "note.createdAt"},
        {"createdAt in another format", note_with(R"(,"createdAt":"22.07.2026 09:19")"),
         "note.createdAt"},
        {"createdAt on an impossible day", note_with(R"(,"createdAt":"2026-02-30T09:19:05Z")"),
         "note.createdAt"},
        {"negative span chars",
         note_with(std::string(CREATED) + R"(,"timeline":[{"chars":-1,"durationMs":10}])"),
         "note.timeline[0].chars"},
        {"fractional span duration",
         note_with(std::string(CREATED) + R"(,"timeline":[{"chars":1,"durationMs":1.5}])"),
         "note.timeline[0].durationMs"},
        {"span duration as text",
         note_with(std::string(CREATED) + R"(,"timeline":[{"chars":1,"durationMs":"10"}])"),
         "note.timeline[0].durationMs"},
        {"span without duration", note_with(std::string(CREATED) + R"(,"timeline":[{"chars":1}])"),
         "missing field `durationMs` at note.timeline[0]"},
        {"span as a string", note_with(std::string(CREATED) + R"(,"timeline":["1:10"])"),
         "expected struct TimelineSpan at note.timeline[0]"},
        {"speakers as an object", note_with(std::string(CREATED) + R"(,"speakers":{})"),
         "expected a sequence at note.speakers"},
        {"turn without text", note_with(std::string(CREATED) + R"(,"speakers":[{"speaker":"S"}])"),
         "missing field `text` at note.speakers[0]"},
        {"turn with a negative start",
         note_with(std::string(CREATED) +
                   R"(,"speakers":[{"speaker":"S","text":"t","startMs":-3}])"),
         "note.speakers[0].startMs"},
        {"userTitle as a number", note_with(std::string(CREATED) + R"(,"userTitle":7)"),
         "expected a string at note.userTitle"},
        {"note as an array of four values", R"(["n1","Text 1",null,"hi"])",
         "invalid length 4, expected struct Note with 11 elements at note"},
        {"note as an array of twelve values",
         R"(["n1","Text 1",null,"hi",null,"2026-07-22T09:19:05Z",null,null,null,null,null,null])",
         "invalid length 12, expected struct Note with 11 elements at note"},
        {"note array with a null id",
         R"([null,"Text 1",null,"hi",null,"2026-07-22T09:19:05Z",null,null,null,null,null])",
         "invalid type: null, expected a string at note.id"},
        {"turn as an array of two values",
         note_with(std::string(CREATED) + R"(,"speakers":[["S","t"]])"),
         "invalid length 2, expected struct SpeakerTurn with 3 elements at note.speakers[0]"},
        {"span as an array of one value", note_with(std::string(CREATED) + R"(,"timeline":[[1]])"),
         "invalid length 1, expected struct TimelineSpan with 2 elements at note.timeline[0]"},
        {"createdAt past the last time the clock type holds",
         note_with(R"(,"createdAt":"9999-12-31T23:59:59Z")"),
         "invalid value: a string that is not an RFC 3339 formatted date and time string at "
         "note.createdAt"},
        {"createdAt before the first time the clock type holds",
         note_with(R"(,"createdAt":"1677-09-21T00:12:43Z")"), "note.createdAt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<Note> read = read_note(c.text);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind(), AppError::Kind::Json);
        // Only a part of the message is compared, and some rows check just the path. The path is
        // what leads a user to the faulty value in a long file.
        EXPECT_NE(read.error().display().find(c.message_part), std::string::npos)
            << read.error().display();
    }
}

// Each text is read and written once, and only the named key is compared, so a row shows one
// conversion without repeating the whole note.
TEST(NoteReader, AcceptedValuesAreWrittenBackInCanonicalForm) {
    struct Case {
        const char* name;
        std::string text;
        std::string_view key;
        std::string_view written;  // compact JSON of that key after the round trip
    };
    // The written form is always UTC with a capital T and Z: 11:19:00+02:00 becomes 09:19:00Z. A
    // fraction of 500 ms keeps three digits, a whole second gets none, and the full note above
    // needs nine.
    const std::vector<Case> cases = {
        {"missing userTitle becomes null", note_with(CREATED), "userTitle", "null"},
        {"null userTitle stays null", note_with(std::string(CREATED) + R"(,"userTitle":null)"),
         "userTitle", "null"},
        {"offset converted to UTC", note_with(R"(,"createdAt":"2026-07-22T11:19:00+02:00")"),
         "createdAt", R"("2026-07-22T09:19:00Z")"},
        {"whole milliseconds kept as three digits",
         note_with(R"(,"createdAt":"2026-07-22T09:19:05.500Z")"), "createdAt",
         R"("2026-07-22T09:19:05.500Z")"},
        {"lower-case separators", note_with(R"(,"createdAt":"2026-07-22t09:19:05z")"), "createdAt",
         R"("2026-07-22T09:19:05Z")"},
        {"empty speakers kept as a list", note_with(std::string(CREATED) + R"(,"speakers":[])"),
         "speakers", "[]"},
        {"turn without startMs gets null",
         note_with(std::string(CREATED) + R"(,"speakers":[{"speaker":"S","text":"t"}])"),
         "speakers", R"([{"speaker":"S","text":"t","startMs":null}])"},
        {"unknown key of a turn dropped",
         note_with(std::string(CREATED) +
                   R"(,"speakers":[{"mood":"calm","speaker":"S","text":"t","startMs":5}])"),
         "speakers", R"([{"speaker":"S","text":"t","startMs":5}])"},
        {"empty timeline kept as a list", note_with(std::string(CREATED) + R"(,"timeline":[])"),
         "timeline", "[]"},
        {"null timeline is absent", note_with(std::string(CREATED) + R"(,"timeline":null)"),
         "timeline", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<Note> read = read_note(c.text);
        ASSERT_TRUE(read.has_value()) << read.error().display();
        const Json written = note_to_json_value(*read);
        // A key that is missing altogether must fail here, because absent values have to be
        // written as null.
        ASSERT_TRUE(written.contains(c.key));
        EXPECT_EQ(written[std::string(c.key)].dump(), c.written);
    }
}

// The same two notes as the file text above, each record given as the array of its values.
constexpr std::string_view NOTES_AS_ARRAYS = R"json([
  ["9b2f6c1e-4d3a-4f5b-8e7d-1a2b3c4d5e6f", "Text 1", null, "Grüß dich. \"Ja\"",
   "Grüß dich! „Ja“", "2026-07-22T09:19:05.123456700Z", "balanced", null,
   [["Speaker 1", "Grüß dich.", 0], {"speaker": "Speaker 2", "text": "\"Ja\"", "startMs": null}],
   [[11, 1500], {"chars": 4, "durationMs": 800}], "rec-7"],
  ["n2", "Meeting", "Mine", "", null, "2026-07-22T09:19:05Z", null, "Be brief", [], null, null]
])json";

// The second turn and the second span are objects inside notes given as arrays, so the two forms
// may be mixed at each level. The last check shows that the array form is not kept: it is written
// back as objects.
TEST(NotesFile, RecordsGivenAsArraysOfEveryValueReadLikeObjects) {
    const Result<std::vector<Note>> read = parse_notes_file(NOTES_AS_ARRAYS);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(*read, (std::vector<Note>{full_note(), sparse_note()}));
    EXPECT_EQ(render_notes_file(*read).value(), NOTES_FILE_TEXT);
}

TEST(NoteReader, UnknownKeyIsDroppedAtTheNextSave) {
    // The unknown key appears twice with different values and is still accepted, whereas a known
    // key given twice, such as id, is an error.
    const std::string file =
        "[" + note_with(std::string(CREATED) + R"(,"mood":{"calm":true},"mood":null)") + "]";
    const Result<std::vector<Note>> read = parse_notes_file(file);
    ASSERT_TRUE(read.has_value()) << read.error().display();

    test::TempDir dir;
    ASSERT_TRUE(save_notes(dir.path(), *read).has_value());
    const Result<Json> saved = parse_strict_json(test::read_bytes(dir / "notes.json"));
    ASSERT_TRUE(saved.has_value());
    std::vector<std::string> keys;
    // The keys are collected in file order, so this checks their order as well as their number.
    // All eleven are there although the note read had only four known ones.
    for (const auto& [key, value] : saved->at(0).items()) {
        keys.push_back(key);
    }
    const std::vector<std::string> expected = {
        "id",           "autoTitle", "userTitle",        "transcription",
        "enhancedText", "createdAt", "enhancementLevel", "enhancementPrompt",
        "speakers",     "timeline",  "recordingId"};
    EXPECT_EQ(keys, expected);
}

}  // namespace
}  // namespace quillan
