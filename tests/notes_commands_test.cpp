// The note commands: each change in memory, in "notes.json" and in the answer; the order of the
// list; unknown ids; a save that cannot be written; a poisoned list.
#include "commands/notes_text/notes.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "support/call_command.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The three commands that save must all answer with this sentence when the file cannot be written.
constexpr std::string_view FILE_ERROR = "Quillan could not read or write a file on this machine.";

// The title, the turn and the recording id are taken from the members of the note, because both
// parameters are already moved from by then. Each sample carries a speaker split and a timeline,
// so a replacement that leaves them out can be noticed.
Note sample(std::string id, std::string transcription) {
    Note note;
    note.id = std::move(id);
    note.auto_title = "Title of " + note.id;
    note.transcription = std::move(transcription);
    note.created_at = parse_rfc3339("2026-07-22T09:19:05.5Z").value();
    note.speakers = std::vector<SpeakerTurn>{{"Speaker 1", note.transcription, 0}};
    note.timeline = std::vector<TimelineSpan>{{5, 1000}};
    note.recording_id = "rec-" + note.id;
    return note;
}

// Commands run against a real AppState with three notes, newest first: c, b, a. The list starts in
// memory only, so notes.json does not exist until a command or a test saves it, and several tests
// use that to show that nothing was written.
class NoteCommands : public ::testing::Test {
  protected:
    NoteCommands() {
        add_note_commands(table);
        app.states().emplace<AppState>(
            dir.path(),
            std::vector<Note>{sample("c", "third"), sample("b", "second"), sample("a", "first")},
            Settings{}, std::nullopt, std::nullopt, std::nullopt);
        // The pointer is borrowed from the states of app and stays usable only as long as app
        // lives.
        state = try_app_state(app.states());
    }
    // Held files are remembered for the whole process, so a hold left by one test would make saves
    // fail in another. They are released on both sides.
    void SetUp() override { testing::release_held_files(); }
    void TearDown() override { testing::release_held_files(); }

    // The commands see "main" as the calling window, which decides who may pick up a stream.
    CommandReply call(std::string name, Json args = Json::object()) {
        return test::call_command(table, app, std::move(name), std::move(args), "main");
    }
    // A failed command is reported but does not stop the test, and its error text is parsed and
    // returned like an answer.
    Json ok(std::string name, Json args = Json::object()) {
        const CommandReply reply = call(name, std::move(args));
        EXPECT_TRUE(reply.ok) << name << ": " << reply.json;
        return Json::parse(reply.json);
    }

    // The list is copied while the lock is held, and the lock is released at the end of the
    // statement, so a command may follow at once. The unchecked lock also works on a poisoned
    // list, which the last test needs.
    std::vector<Note> in_memory() { return state->notes.lock_unchecked()->notes(); }
    // The file must exist and be readable as notes, so this also checks that what was written can
    // be read back.
    std::vector<Note> in_file() { return parse_notes_file(test::read_bytes(notes_file())).value(); }
    std::vector<std::string> ids(const std::vector<Note>& notes) {
        std::vector<std::string> list;
        for (const Note& note : notes)
            list.push_back(note.id);
        return list;
    }
    std::filesystem::path notes_file() const { return dir / "notes.json"; }

    test::TempDir dir;
    test::FakeAppHandle app;
    CommandTable table;
    AppState* state = nullptr;
};

TEST_F(NoteCommands, GetNotesAnswersTheListNewestFirstAndWritesNothing) {
    Json expected = Json::array();
    for (const Note& note : in_memory())
        expected.push_back(note_to_json_value(note));
    const CommandReply reply = call("get_notes");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(Json::parse(reply.json), expected);
    EXPECT_EQ(reply.json.find('\n'), std::string::npos);  // compact
    // Reading the list must not create the file.
    EXPECT_FALSE(std::filesystem::exists(notes_file()));

    state->notes.lock_unchecked()->clear();
    EXPECT_EQ(call("get_notes").json, "[]");
}

TEST_F(NoteCommands, TheStreamedListIsTheListGetNotesAnswersAndOnlyTheCallersWindowGetsIt) {
    // A stream can only be left for a window that exists, as the refusal test below shows.
    app.add_window("main");
    // Kept texts for the notes of the last save, a fresh rendering for one changed since, and a
    // text that needs escaping in either form.
    ASSERT_TRUE(ok("save_note", {{"note", note_to_json_value(sample("d", "fourth \"quoted\"\n"))}})
                    .is_object());
    // This edit is not saved, so the kept text of b is out of date. After the save the order is d,
    // c, b, a, which puts b at index 2 in the check below.
    state->notes.lock_unchecked()->edit("b")->transcription = "second, edited since the save";

    const Json answered = ok("get_notes_stream");
    ASSERT_TRUE(answered.contains("stream")) << answered;
    const std::string name = answered["stream"];
    // The reply carries only a name; the window trades it for a descriptor, which is closed at the
    // end of the test.
    const UniqueFd stream = app.take_page_stream("main", name);
    ASSERT_TRUE(stream.valid()) << "no stream " << name << " for the calling window";
    const std::string bytes = test::read_to_end(stream.get());
    EXPECT_EQ(Json::parse(bytes), ok("get_notes"));
    EXPECT_EQ(Json::parse(bytes)[2]["transcription"], "second, edited since the save");
    EXPECT_FALSE(app.take_page_stream("overlay", name).valid());

    // Each call hands over a stream of its own; an empty list is an empty array.
    state->notes.lock_unchecked()->clear();
    const std::string next = ok("get_notes_stream")["stream"];
    EXPECT_NE(next, name);
    EXPECT_EQ(test::read_to_end(app.take_page_stream("main", next).get()), "[]");
}

// The list written ahead at start goes to the first window that asks, once; after any change
// of the list the window gets the list as it stands, never the one written before.
TEST_F(NoteCommands, AListWrittenAheadIsHandedOverOnceAndNeverAfterTheListChanged) {
    app.add_window("main");
    const auto streamed = [this] {
        // Asking and reading to the end are one step here, so each use takes a new stream.
        const std::string name = ok("get_notes_stream")["stream"];
        return test::read_to_end(app.take_page_stream("main", name).get());
    };
    const auto prepare = [this] {
        ASSERT_TRUE(state->notes.lock_unchecked()->prepare_list_file());
    };

    prepare();
    EXPECT_EQ(Json::parse(streamed()), ok("get_notes"));
    // The call before has taken the prepared file, so asking the list for it directly must give an
    // invalid descriptor.
    EXPECT_FALSE(state->notes.lock_unchecked()->take_list_file().valid()) << "handed over twice";
    EXPECT_EQ(Json::parse(streamed()), ok("get_notes"));  // written afresh

    // The rows cover the commands and the direct changes of the list. They build on each other: e
    // is inserted before it is erased, and the rows that edit rely on b still being there.
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"save_note of a new note",
         [&] {
             ok("save_note", {{"note", note_to_json_value(sample("d", "fourth"))}});
         }},
        {"save_note of an edit",
         [&] {
             ok("save_note", {{"note", note_to_json_value(sample("c", "third, edited"))}});
         }},
        {"update_note_title",
         [&] {
             ok("update_note_title", {{"id", "b"}, {"title", "Mine"}});
         }},
        {"delete_note",
         [&] {
             ok("delete_note", {{"id", "a"}});
         }},
        {"edit", [&] { state->notes.lock_unchecked()->edit("b")->transcription = "by edit"; }},
        {"edit_at", [&] { state->notes.lock_unchecked()->edit_at(0).transcription = "at 0"; }},
        {"insert_front", [&] { state->notes.lock_unchecked()->insert_front(sample("e", "5")); }},
        {"append", [&] { state->notes.lock_unchecked()->append(sample("f", "6")); }},
        {"erase", [&] { (void)state->notes.lock_unchecked()->erase("e"); }},
        {"clear", [&] { state->notes.lock_unchecked()->clear(); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        // Each row needs its own prepared list, because the one before was dropped by the change
        // or handed over.
        prepare();
        const Json before = ok("get_notes");
        change();
        const Json after = ok("get_notes");
        // A change without effect would let the stream check pass even with an outdated list, so
        // the row first has to prove that the list differs.
        ASSERT_NE(after, before);
        EXPECT_EQ(Json::parse(streamed()), after);
    }
}

TEST_F(NoteCommands, AStreamForAWindowThatIsNotThereIsRefused) {
    // No window was added in this test, so the command has nobody to leave the stream for and
    // names the window it looked for.
    const CommandReply reply = call("get_notes_stream");
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(reply.json, HasSubstr("main"));
}

TEST_F(NoteCommands, SavingANewNotePutsItFirst) {
    const Note added = sample("d", "fourth");
    // The answer is the note as stored, which here equals the one sent because its values are
    // already in canonical form.
    EXPECT_EQ(ok("save_note", {{"note", note_to_json_value(added)}}), note_to_json_value(added));
    EXPECT_THAT(ids(in_memory()), ElementsAre("d", "c", "b", "a"));
    EXPECT_EQ(in_file(), in_memory());
    EXPECT_EQ(ok("get_notes")[0]["id"], "d");
}

TEST_F(NoteCommands, SavingAKnownNoteReplacesItWholeInPlace) {
    Json edited = note_to_json_value(sample("a", "first, edited"));
    // The page sends a whole note and nothing is merged: a key left out and a key set to null both
    // remove the stored value.
    edited.erase("speakers");  // left out: the stored speaker split goes
    edited["timeline"] = nullptr;
    edited["createdAt"] = "2026-07-22T11:19:00+02:00";
    edited["userTitle"] = "Mine";

    const Json reply = ok("save_note", {{"note", edited}});

    // The answer already shows the converted time: 11:19 at +02:00 is 09:19 UTC.
    EXPECT_EQ(reply["createdAt"], "2026-07-22T09:19:00Z");
    EXPECT_EQ(reply["speakers"], nullptr);
    EXPECT_THAT(ids(in_memory()), ElementsAre("c", "b", "a"));  // the oldest stays last
    const Note stored = in_memory().back();
    EXPECT_EQ(stored.transcription, "first, edited");
    EXPECT_EQ(stored.user_title, "Mine");
    EXPECT_EQ(stored.speakers, std::nullopt);
    EXPECT_EQ(stored.timeline, std::nullopt);
    EXPECT_EQ(format_utc_z(stored.created_at), "2026-07-22T09:19:00Z");
    EXPECT_EQ(in_file(), in_memory());
}

TEST_F(NoteCommands, AnUnreadableNoteChangesNothing) {
    Json broken = note_to_json_value(sample("a", "x"));
    // The argument is read completely before the list is touched, so a missing field leaves memory
    // as it was and no file appears.
    broken.erase("autoTitle");
    const CommandReply reply = call("save_note", {{"note", broken}});
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(reply.json, HasSubstr("invalid args `note` for command `save_note`"));
    EXPECT_THAT(reply.json, HasSubstr("missing field `autoTitle`"));
    EXPECT_EQ(in_memory().back().transcription, "first");
    EXPECT_FALSE(std::filesystem::exists(notes_file()));
}

TEST_F(NoteCommands, DeletingRemovesEveryNoteOfThatIdAndKeepsTheOrder) {
    // The list becomes c, b, a, b. Removing only the first match would leave the twin behind and
    // fail the order check.
    state->notes.lock_unchecked()->append(sample("b", "a hand-edited twin"));
    EXPECT_EQ(ok("delete_note", {{"id", "b"}}), nullptr);
    EXPECT_THAT(ids(in_memory()), ElementsAre("c", "a"));
    EXPECT_EQ(in_file(), in_memory());
}

TEST_F(NoteCommands, AnUnknownIdIsNoErrorAndTheFileIsStillWritten) {
    const std::vector<Note> before = in_memory();
    EXPECT_EQ(ok("delete_note", {{"id", "nope"}}), nullptr);
    EXPECT_EQ(in_file(), before);
    // Removing the file first makes sure that the next check reads what the title command wrote
    // and not the result of the delete before it.
    std::filesystem::remove(notes_file());
    EXPECT_EQ(ok("update_note_title", {{"id", "nope"}, {"title", "X"}}), nullptr);
    EXPECT_EQ(in_file(), before);
    EXPECT_EQ(in_memory(), before);
}

TEST_F(NoteCommands, TheUserTitleIsSetAsTypedAndClearedWhenBlank) {
    EXPECT_EQ(ok("update_note_title", {{"id", "b"}, {"title", "  My  title "}}), nullptr);
    EXPECT_EQ(in_memory()[1].user_title, "  My  title ");
    EXPECT_EQ(in_file()[1].user_title, "  My  title ");

    // The title is a space, a tab and the ideographic space U+3000, so blank is not limited to
    // ASCII white space. A title with other characters is kept with all its spaces, as the first
    // half shows.
    EXPECT_EQ(ok("update_note_title", {{"id", "b"}, {"title", " \t\u3000"}}), nullptr);
    EXPECT_EQ(in_memory()[1].user_title, std::nullopt);
    EXPECT_EQ(in_file()[1].user_title, std::nullopt);
    EXPECT_EQ(in_memory()[1].auto_title, "Title of b");
}

TEST_F(NoteCommands, ATwinIdChangesOnlyTheFirstOnSaveAndTitle) {
    // The twin is at index 3 and the first b at index 1. Saving and titling stop at the first
    // match, unlike delete_note, which removes all of them.
    state->notes.lock_unchecked()->append(sample("b", "twin"));
    (void)ok("update_note_title", {{"id", "b"}, {"title", "First"}});
    (void)ok("save_note", {{"note", note_to_json_value(sample("b", "replaced"))}});
    const std::vector<Note> notes = in_memory();
    EXPECT_EQ(notes[1].transcription, "replaced");
    EXPECT_EQ(notes[3].transcription, "twin");
    EXPECT_EQ(notes[3].user_title, std::nullopt);
}

TEST_F(NoteCommands, AFailedSaveAnswersTheFileErrorAndKeepsTheChangeInMemory) {
    // A good file must exist first, so that the test can show its bytes surviving the failed
    // saves.
    ASSERT_TRUE(save_notes(dir.path(), in_memory()));
    const std::string before = test::read_bytes(notes_file());
    // From here on a save may not replace this file until the hold is released, which makes each
    // of the three commands fail at the writing step.
    hold_unread_file(notes_file());
    const Note added = sample("d", "fourth");
    // The changes add up in memory although each answer is an error: d is added, a gets a title
    // and c is deleted.
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"save_note", {{"note", note_to_json_value(added)}}},
             {"update_note_title", {{"id", "a"}, {"title", "Mine"}}},
             {"delete_note", {{"id", "c"}}},
         }) {
        SCOPED_TRACE(name);
        const CommandReply reply = call(name, args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(Json::parse(reply.json), FILE_ERROR);
        EXPECT_EQ(test::read_bytes(notes_file()), before);
    }
    // The page reads what is in force: the deleted note is gone, the others changed.
    const Json listed = ok("get_notes");
    // Three notes plus d minus c makes three again, in the order d, b, a. Index 2 is therefore a,
    // with its new title.
    ASSERT_EQ(listed.size(), 3U);
    EXPECT_EQ(listed[0]["id"], "d");
    EXPECT_EQ(listed[2]["userTitle"], "Mine");

    // The next save that can write carries every change.
    testing::release_held_files();
    (void)ok("delete_note", {{"id", "nope"}});
    // Deleting an unknown id changes nothing but still saves, so the file catches up with the
    // changes that failed before.
    EXPECT_EQ(in_file(), in_memory());
    EXPECT_THAT(ids(in_file()), ElementsAre("d", "b", "a"));
}

TEST_F(NoteCommands, APoisonedListRefusesEveryCommandAndChangesNothing) {
    const std::vector<Note> before = state->notes.lock_unchecked()->notes();
    try {
        // The guard has to be alive when the exception is thrown: its release while the stack
        // unwinds is what poisons the list.
        auto guard = state->notes.lock_unchecked();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    // Reading is refused as well as changing, because a holder that failed may have left the list
    // half changed.
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"get_notes", Json::object()},
             {"save_note", {{"note", note_to_json_value(sample("d", "x"))}}},
             {"update_note_title", {{"id", "a"}, {"title", "Mine"}}},
             {"delete_note", {{"id", "c"}}},
         }) {
        SCOPED_TRACE(name);
        const CommandReply reply = call(name, args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(Json::parse(reply.json),
                  "Internal error: Mutex poisoned: " + std::string(POISONED_LOCK_TEXT));
    }
    // The unchecked lock gets past the poison, so the test can compare the notes with the copy
    // taken before.
    EXPECT_EQ(state->notes.lock_unchecked()->notes(), before);
    EXPECT_FALSE(std::filesystem::exists(notes_file()));
}

}  // namespace
}  // namespace quillan
