/*
 * Checks that reading the notes file on several threads gives the same result as reading it on
 * one. The helpers build notes with awkward texts, render them to a file in two layouts, and join
 * the texts a list keeps so that two readings can be compared. The tests then read one file both
 * ways, with the threshold set to zero so that even small files take the parallel path. An empty
 * optional from the parallel reading means it gives no answer and leaves the file to the
 * one-thread reading, which is why each refused file is tried with both.
 */
#include "records/notes_reading.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/note.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;

// Notes whose texts hold what could mislead a cutter: braces, brackets, commas and quotes in
// strings, escaped quotes and backslashes, a string that ends in a backslash, line breaks.
std::vector<Note> tricky_notes(std::size_t count) {
    // The texts are handed out in turn by index modulo 7, so note 7 repeats the text of note 0.
    // The 1500-character one makes note sizes uneven, so batches of a given byte size hold
    // different numbers of notes.
    const std::vector<std::string> texts = {R"(ends with "},{" and "]" inside)",
                                            "back\\slash at the end\\",
                                            "{\"nested\": [1, 2]}",
                                            "Grüß dich \u201cJa\u201d \U0001F600",
                                            "line\nbreak\tand\ttabs",
                                            "]",
                                            std::string(1500, 'x')};
    std::vector<Note> notes;
    for (std::size_t index = 0; index < count; ++index) {
        Note note;
        note.id = fmt::format("note-{}", index);
        note.auto_title = fmt::format("Text {}", index + 1);
        note.transcription = texts[index % texts.size()];
        // Adding the index gives each note its own second, so notes that share a text still differ
        // in time as well as in id.
        note.created_at = UtcTime{} + std::chrono::seconds(1'780'000'000 + index);
        // Speakers come on every fifth note and a user title on every seventh, so the mix of
        // present and absent fields shifts against the texts: note 0 has both, note 5 only
        // speakers, note 7 only a title, and both meet again at note 35. The two turns also cover
        // a last field that is set and one that is empty.
        if (index % 5 == 0) {
            note.speakers =
                std::vector<SpeakerTurn>{{"Speaker 1", "}{", 0}, {"Speaker 2", "\"", std::nullopt}};
        }
        if (index % 7 == 0)
            note.user_title = "[mine]";
        notes.push_back(std::move(note));
    }
    return notes;
}

std::string compact_of(const Note& note) {
    std::string text;
    serialize_note(note, text);
    return text;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    // Truncation matters because the tests write one case after another to the same path: a
    // shorter text must not keep the tail of a longer one. The stream closes when the function
    // returns, so the file is complete before it is read.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The kept file texts of `notes`, in order.
std::string kept_texts(const NoteList& notes) {
    // The parts are string views and may point into this deque, so it has to outlive the loop.
    // Appending to a deque does not move its earlier elements, which keeps views into them valid.
    std::deque<std::string> rendered;
    std::string joined;
    for (const std::string_view part : notes.list_parts(rendered))
        joined += part;
    return joined;
}

// The file as the program writes it, and the same notes with other white space between them.
std::vector<std::pair<std::string, std::string>> files_of(const std::vector<Note>& notes) {
    const std::string written = render_notes_file(notes).value();
    std::vector<std::string> compact;
    for (const Note& note : notes)
        compact.push_back(compact_of(note));
    // White space goes before, between and after the notes but never inside one, so the text of
    // each note is the same in both files. Both should therefore lead to the same notes and the
    // same kept texts.
    std::string spaced = " \r\n\t[\r\n";
    for (std::size_t index = 0; index < compact.size(); ++index)
        spaced += (index > 0 ? "\t ,\n" : "") + compact[index];
    spaced += "\n]\n ";
    return {{"as written", written}, {"other white space", spaced}};
}

TEST(ParallelNotesReading, ReadsNoteForNoteWhatTheOneThreadReadingReads) {
    test::TempDir dir;
    const std::vector<Note> notes = tricky_notes(240);
    struct Options {
        std::string label;
        ParallelNotesReading options;
    };
    // The rows vary how the notes fall into batches. A batch size of 1 byte is reached by any
    // note, so each stands alone; 1 << 24 is 16 MiB, far more than 240 such notes fill, so six
    // workers share a single batch. Only the last row asks for the list file.
    const std::vector<Options> option_rows = {
        {"one worker, a note a batch", {.from_bytes = 0, .batch_bytes = 1, .workers = 1}},
        {"three workers, small batches", {.from_bytes = 0, .batch_bytes = 3000, .workers = 3}},
        {"six workers, one batch", {.from_bytes = 0, .batch_bytes = 1 << 24, .workers = 6}},
        {"two workers, with the list file",
         {.from_bytes = 0, .batch_bytes = 2000, .workers = 2, .list_file = true}},
    };
    for (const auto& [file_label, text] : files_of(notes)) {
        const auto path = dir.path() / "notes.json";
        write_text(path, text);
        // Under the default threshold: read on one thread.
        NoteList expected = read_notes_file(path, true).value();
        ASSERT_EQ(expected.size(), notes.size()) << file_label;
        // The list file of the one-thread reading is checked against its own kept texts first,
        // because those texts are the measure for each parallel row below.
        EXPECT_EQ(test::read_to_end(expected.take_list_file().get()), kept_texts(expected))
            << file_label;
        for (const auto& [label, options] : option_rows) {
            std::optional<NoteList> read = read_notes_in_parallel(path, options);
            ASSERT_TRUE(read.has_value()) << file_label << ", " << label;
            // Equal notes alone would not show that the stored text of each note was cut at the
            // right bytes, so the kept texts are compared separately.
            EXPECT_EQ(read->notes(), expected.notes()) << file_label << ", " << label;
            EXPECT_EQ(kept_texts(*read), kept_texts(expected)) << file_label << ", " << label;
            // The list for the main window, written as the notes came, is the one it would
            // have been given when it asked.
            const UniqueFd list = read->take_list_file();
            // A valid descriptor is expected only in the row that asked for the list file; in the
            // others the reading must not hand one out.
            EXPECT_EQ(list.valid(), options.list_file) << file_label << ", " << label;
            if (list.valid()) {
                EXPECT_EQ(test::read_to_end(list.get()), kept_texts(expected))
                    << file_label << ", " << label;
            }
        }
    }
}

TEST(ParallelNotesReading, AnEmptyListIsReadAndASmallFileIsLeftToOneThread) {
    test::TempDir dir;
    const auto path = dir.path() / "notes.json";
    write_text(path, " [ \n ] ");
    // The white space inside the brackets is no note: the list is empty but present, and its list
    // file is a bare "[]" without the blanks of the source. An empty list is thus an answer,
    // unlike an empty optional.
    std::optional<NoteList> empty = read_notes_in_parallel(
        path, {.from_bytes = 0, .batch_bytes = 64, .workers = 2, .list_file = true});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(test::read_to_end(empty->take_list_file().get()), "[]");
    // The same seven-byte file is far below 1 << 20 bytes, so the reading declines it although its
    // content is fine.
    EXPECT_FALSE(read_notes_in_parallel(path, {.from_bytes = 1 << 20}).has_value());
}

// Every file the one-thread reading refuses, this reading does not vouch for: the caller's
// reading then gives the error the file deserves.
TEST(ParallelNotesReading, AFileTheOneThreadReadingRefusesIsNeverAnsweredHere) {
    test::TempDir dir;
    // The first note carries speakers and a text with brackets in it, the second has neither, so
    // the broken files below still contain strings that look like structure.
    const std::string note = compact_of(tricky_notes(1)[0]);
    const std::string other = compact_of(tricky_notes(2)[1]);
    // Sixty notes, each followed by a comma, so that one more element can be appended directly.
    // Eight of them hold the 1500-character text, which puts the list well past the 500-byte
    // batches used below and the faulty last element in a later batch than the first.
    const std::string many = [&] {
        std::string list;
        for (const Note& each : tricky_notes(60))
            list += compact_of(each) + ",";
        return list;
    }();
    // Cutting the last character off a note removes its closing brace, which is how the unfinished
    // elements are made. The byte C3 opens a two-byte UTF-8 sequence, and the quote after it
    // cannot complete one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a byte-order mark", "\xEF\xBB\xBF[" + note + "]"},
        {"an object, not a list", note},
        {"a number in the list", "[" + note + ",1]"},
        {"a trailing comma", "[" + note + "," + other + ",]"},
        {"text after the list", "[" + note + "] x"},
        {"a second list", "[" + note + "][]"},
        {"a list not closed", "[" + note + "," + other},
        {"an element cut short", "[" + note + "," + other.substr(0, other.size() - 1) + "]"},
        {"brackets that do not pair", "[" + note + "," + other.substr(0, other.size() - 1) + "]}]"},
        {"a duplicate key in a later batch",
         "[" + many + other.substr(0, other.size() - 1) + R"(,"id":"again"}])"},
        {"invalid UTF-8 in a string",
         "[" + many + R"({"id":"n1","autoTitle":"Text 1","transcription":"caf)" + "\xC3" +
             R"(","createdAt":"2026-07-22T09:19:05Z"}])"},
        {"a note without its id",
         "[" + many +
             R"({"autoTitle":"Text 1","transcription":"hi","createdAt":"2026-07-22T09:19:05Z"}])"},
        {"a comment between notes", "[" + note + "/* x */," + other + "]"},
        {"nothing at all", ""},
    };
    for (const auto& [label, text] : cases) {
        const auto path = dir.path() / "notes.json";
        write_text(path, text);
        // This confirms that the case really is one the one-thread reading refuses; without it,
        // the check on the parallel reading would say nothing about agreement between the two.
        EXPECT_FALSE(read_notes_file(path).has_value()) << label << ": the one-thread reading";
        EXPECT_FALSE(
            read_notes_in_parallel(path, {.from_bytes = 0, .batch_bytes = 500, .workers = 3})
                .has_value())
            << label;
    }
}

TEST(ParallelNotesReading, ALargeNotesFileIsReadWholeThroughTheStartUpReading) {
    test::TempDir dir;
    const std::vector<Note> notes = tricky_notes(10000);  // about 6 MB, past the threshold
    const auto path = dir.path() / "notes.json";
    write_text(path, render_notes_file(notes).value());
    // Guards the premise of the test: if the default threshold rose above this file's size, the
    // reading would stay on one thread and the checks below would pass without testing the
    // parallel path.
    ASSERT_GT(std::filesystem::file_size(path), ParallelNotesReading{}.from_bytes);
    const Result<NoteList> read = read_notes_file(path);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(read->notes(), notes);
    // The expected text is built from the notes themselves, not from another reading, so a mistake
    // common to both readings would still show.
    std::string expected_texts = "[";
    for (std::size_t index = 0; index < notes.size(); ++index)
        expected_texts += (index > 0 ? "," : "") + render_note_file_text(notes[index]).value();
    EXPECT_EQ(kept_texts(*read), expected_texts + "]");
}

}  // namespace
}  // namespace quillan
