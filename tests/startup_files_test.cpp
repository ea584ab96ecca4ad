/*
 * Drives the start-up handling of notes.json, settings.json and session.json against a temporary
 * folder, checking the returned values together with the bytes left on disk, the stderr log and
 * the posted notifications. Tests put raw bytes in the fixture's folder, pass the loaders
 * callbacks from FakeServices, and read the log between CaptureStderr and GetCapturedStderr. The
 * later steps that raise the note counter or migrate shortcuts are also called directly on
 * settings in memory. A file that start-up refused to replace stays held against saves for the
 * rest of the process, so the fixture releases such holds after each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "assembly/startup_files.hpp"
#include "base/atomic_file.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_token_protector.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// Records what the start-up reading asked of the rest of the program.
struct FakeServices {
    // In order of posting; tests index it to tell which file's failure was reported first.
    std::vector<NotificationRequest> posted;
    // Read when the callback runs, not when services() is called, so a test may change it in
    // between.
    LoginItemStatus login_item = LoginItemStatus::NotRegistered;

    // Both callbacks keep a pointer to this object, so it must outlive the returned services and
    // stay at the same address.
    StartupServices services() {
        return StartupServices{
            [this](NotificationRequest request) { posted.push_back(std::move(request)); },
            [this] { return login_item; }};
    }
};

// Backups left in the folder for a file, in name order.
std::vector<fs::path> backups_of(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // The suffix is part of the match, so "notes.json" itself is not counted, while
        // "notes.json.corrupt-20260722T091905Z" is.
        if (entry.path().filename().string().starts_with(name + ".corrupt-")) {
            found.push_back(entry.path());
        }
    }
    // directory_iterator gives entries in no specified order.
    std::sort(found.begin(), found.end());
    return found;
}

// Builds one note object as raw text. The title goes in unescaped, and extra is spliced in before
// the closing brace, so it must be empty or start with a comma, as in ,"userTitle":"Mine". The id
// is "n1" on every call, so a file built from several calls has notes that share an id.
std::string note_json(const std::string& auto_title, const std::string& extra = "") {
    return R"({"id":"n1","autoTitle":")" + auto_title +
           R"(","transcription":"buy milk and bread then pick up the kids",)"
           R"("createdAt":"2026-07-22T09:19:05Z")" +
           extra + "}";
}

// GoogleTest constructs a new fixture for each test, so the folder and the recorded notifications
// start out empty every time.
class StartupFiles : public ::testing::Test {
  protected:
    // A hold is not tied to the fixture or its folder object, so without this call it would
    // outlast the test that caused it.
    void TearDown() override { quillan::testing::release_held_files(); }

    // Both data files read as the start-up reads them, with what that logged.
    struct Loaded {
        // Callers unpack Loaded with structured bindings, which go by position: reordering these
        // members would silently change what each name refers to.
        std::vector<Note> notes;
        StartupSettings settings;
        std::string logged;
    };
    Loaded load_both() {
        auto services = fake.services();
        ::testing::internal::CaptureStderr();
        Loaded loaded;
        // Notes are read before settings. When both fail, posted[0] is therefore about the notes
        // and posted[1] about the settings.
        loaded.notes = load_startup_notes(dir.path(), services).notes();
        loaded.settings = load_startup_settings(dir.path(), services);
        // Ends the capture begun above. GoogleTest allows one stderr capture at a time, so each
        // start needs its matching end before the next.
        loaded.logged = ::testing::internal::GetCapturedStderr();
        return loaded;
    }

    TempDir dir;
    FakeServices fake;
};

TEST_F(StartupFiles, FirstRunUsesDefaultsAndWritesNothing) {
    const auto [notes, settings, logged] = load_both();

    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(settings.settings, default_settings());
    // A missing file is a normal first run and must not be reported as an unreadable one.
    EXPECT_FALSE(settings.file_was_unreadable);
    EXPECT_TRUE(fake.posted.empty());
    EXPECT_EQ(logged, "");
    // The defaults stay in memory; writing them out here would leave a settings.json behind.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(StartupFiles, UnreadableNotesAreMovedAsideWithTheirBytesAndTheUserIsTold) {
    // The first note is complete and only the second lacks its title. One bad element makes the
    // whole file unreadable: the good note is not salvaged into the list but survives in the
    // backup.
    const std::string broken = "[" + note_json("Text 1") + ",{\"id\":\"n2\"}]";
    write_bytes(dir / "notes.json", broken);
    auto services = fake.services();

    ::testing::internal::CaptureStderr();
    const auto notes = load_startup_notes(dir.path(), services);
    const std::string logged = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(notes.empty());
    EXPECT_FALSE(fs::exists(dir / "notes.json"));
    const auto backups = backups_of(dir.path(), "notes.json");
    ASSERT_EQ(backups.size(), 1u);
    // The name carries a time in the form 20260722T091905Z, with no counter or other ending after
    // it in the ordinary case.
    EXPECT_TRUE(std::regex_match(backups[0].filename().string(),
                                 std::regex(R"(notes\.json\.corrupt-\d{8}T\d{6}Z)")));
    EXPECT_EQ(read_bytes(backups[0]), broken);
    EXPECT_NE(logged.find("[notes] could not read notes.json (JSON error: missing field "
                          "`autoTitle`"),
              std::string::npos)
        << logged;
    // The log gives the full path of the backup, so the user can find the file again.
    EXPECT_NE(logged.find("— kept it as " + backups[0].string() + " and started an empty list"),
              std::string::npos)
        << logged;
    ASSERT_EQ(fake.posted.size(), 1u);
    EXPECT_EQ(fake.posted[0].title, "Quillan could not read your notes");
    // The notes message offers no action, unlike the settings message, which carries "settings".
    EXPECT_FALSE(fake.posted[0].action.has_value());
}

// A data file that is a link loop cannot even be looked at: that is no missing file, and the
// next save must not replace it unseen.
TEST_F(StartupFiles, ALinkLoopIsUnreadableMovedAsideAndTheUserIsTold) {
    // The target is relative, so it resolves inside the same folder back to the link itself.
    // Following it fails with an error that differs from "no such file".
    fs::create_symlink("notes.json", dir / "notes.json");
    fs::create_symlink("settings.json", dir / "settings.json");
    const auto [notes, settings, logged] = load_both();

    EXPECT_TRUE(notes.empty());
    EXPECT_TRUE(settings.file_was_unreadable);
    for (const std::string name : {"notes.json", "settings.json"}) {
        SCOPED_TRACE(name);
        const auto backups = backups_of(dir.path(), name);
        ASSERT_EQ(backups.size(), 1u);
        // The link itself, as it was.
        EXPECT_TRUE(fs::is_symlink(backups[0]));
        // read_symlink returns the stored target without following it. A backup made by copying
        // contents could not pass here; the link itself has to be renamed.
        EXPECT_EQ(fs::read_symlink(backups[0]), name);
    }
    // Moving the link away frees the name, so the defaults land in a regular file. Notes get no
    // such replacement file at this point.
    EXPECT_FALSE(fs::is_symlink(dir / "settings.json"));
    EXPECT_EQ(read_bytes(dir / "settings.json"), *render_settings_file(default_settings()));
    EXPECT_NE(logged.find("[notes] could not read notes.json ("), std::string::npos) << logged;
    ASSERT_EQ(fake.posted.size(), 2u);
    EXPECT_EQ(fake.posted[0].title, "Quillan could not read your notes");
    EXPECT_EQ(fake.posted[1].title, "Quillan reset its settings");
}

// The program writes such a file itself (one long note will do): start-up used to refuse it at
// the bound of the other data files, move it aside and start with an empty list.
TEST_F(StartupFiles, NotesBeyondTheOtherDataFilesBoundAreReadBack) {
    Note long_note;
    long_note.id = "n1";
    long_note.auto_title = "A long one";
    // The transcription alone is 1048576 bytes over the bound, so the file exceeds it whatever the
    // JSON around the text adds.
    long_note.transcription = std::string(MAX_DATA_FILE_BYTES + (std::size_t{1} << 20), 'a');
    Note short_note = long_note;
    // A second, short note after the huge one shows that reading carries on to the end of the
    // file.
    short_note.id = "n2";
    short_note.transcription = "short";
    ASSERT_TRUE(save_notes(dir.path(), {long_note, short_note}).has_value());
    // Guards the premise: with a smaller file the test would pass without touching the bound.
    ASSERT_GT(fs::file_size(dir / "notes.json"), MAX_DATA_FILE_BYTES);
    auto services = fake.services();

    const NoteList notes = load_startup_notes(dir.path(), services);

    // Comparing inside EXPECT_TRUE keeps a failure from printing the multi-megabyte transcription.
    EXPECT_TRUE(notes.notes() == std::vector<Note>({long_note, short_note}));
    EXPECT_TRUE(fs::exists(dir / "notes.json"));
    EXPECT_TRUE(backups_of(dir.path(), "notes.json").empty());
    EXPECT_TRUE(fake.posted.empty());
}

// No save writes a file this large, so it did not come from the program; it is still the user's
// notes, and size alone is no reason to move it or to write over it.
TEST_F(StartupFiles, ANotesFileBeyondTheReadBoundStaysInPlaceAndIsNeverReplaced) {
    write_bytes(dir / "notes.json", "");
    // One byte past the limit, 1073741825 bytes, is the smallest size that must be refused.
    fs::resize_file(dir / "notes.json", MAX_NOTES_FILE_BYTES + 1);  // sparse: takes no room
    auto services = fake.services();

    ::testing::internal::CaptureStderr();
    const NoteList notes = load_startup_notes(dir.path(), services);
    const std::string logged = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(notes.empty());
    EXPECT_TRUE(backups_of(dir.path(), "notes.json").empty());
    EXPECT_EQ(fs::file_size(dir / "notes.json"), MAX_NOTES_FILE_BYTES + 1);
    EXPECT_NE(logged.find("[notes] notes.json is larger than 1073741824 bytes"), std::string::npos)
        << logged;
    ASSERT_EQ(fake.posted.size(), 1u);
    // "Open" rather than "read": this notice goes with a file left where it is, the other with one
    // moved aside.
    EXPECT_EQ(fake.posted[0].title, "Quillan could not open your notes");
    // Even saving an empty list is refused, because the load above put a hold on the file. The
    // order matters: without that load, this save would have nothing to stop it.
    EXPECT_FALSE(save_notes(dir.path(), {}).has_value());
    EXPECT_EQ(fs::file_size(dir / "notes.json"), MAX_NOTES_FILE_BYTES + 1);
}

TEST_F(StartupFiles, WhiteSpaceOnlyNotesFileIsUnreadable) {
    // Blank text holds no JSON value, so it is not taken as an empty list, which would be "[]".
    write_bytes(dir / "notes.json", " \n\t ");
    auto services = fake.services();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(load_startup_notes(dir.path(), services).empty());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(backups_of(dir.path(), "notes.json").size(), 1u);
    EXPECT_EQ(fake.posted.size(), 1u);
}

// The name becomes part of the test's name, so it must be unique among the cases and use only
// characters GoogleTest accepts there.
struct UnreadableSettingsCase {
    std::string name;
    std::string content;
};

class UnreadableSettings : public StartupFiles,
                           public ::testing::WithParamInterface<UnreadableSettingsCase> {};

TEST_P(UnreadableSettings, AreMovedAsideAndDefaultsAreWritten) {
    write_bytes(dir / "settings.json", GetParam().content);
    auto services = fake.services();

    ::testing::internal::CaptureStderr();
    const auto loaded = load_startup_settings(dir.path(), services);
    const std::string logged = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(loaded.file_was_unreadable);
    EXPECT_EQ(loaded.settings, default_settings());
    const auto backups = backups_of(dir.path(), "settings.json");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_bytes(backups[0]), GetParam().content);
    // The defaults are written only once the old file has its backup name, so both contents exist
    // side by side afterwards.
    EXPECT_EQ(read_bytes(dir / "settings.json"), *render_settings_file(default_settings()));
    EXPECT_NE(logged.find("[settings] could not read settings.json ("), std::string::npos);
    EXPECT_NE(logged.find("— kept it as " + backups[0].string() +
                          ", starting from defaults and leaving the login item untouched"),
              std::string::npos)
        << logged;
    ASSERT_EQ(fake.posted.size(), 1u);
    EXPECT_EQ(fake.posted[0].title, "Quillan reset its settings");
    // Compares an optional with a plain value, so a missing action fails as well as a wrong one.
    EXPECT_EQ(fake.posted[0].action, "settings");
}

// The cases fail at different stages. "Null" is valid JSON but no object; the null key and the two
// counters are well-formed but have values the fields do not accept; the trailing comma is a
// syntax error. The byte order mark precedes {}, which is accepted without it. The lambda turns
// each name into a test suffix such as ".../Empty".
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableSettings,
    ::testing::Values(UnreadableSettingsCase{"Empty", ""}, UnreadableSettingsCase{"Null", "null"},
                      UnreadableSettingsCase{"NullApiKey", R"({"geminiApiKey": null})"},
                      UnreadableSettingsCase{"NegativeCounter", R"({"noteCounter": -1})"},
                      UnreadableSettingsCase{"FractionalCounter", R"({"noteCounter": 1.5})"},
                      UnreadableSettingsCase{"ByteOrderMark", "\xEF\xBB\xBF{}"},
                      UnreadableSettingsCase{"TrailingComma", R"({"autoStart": true,})"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StartupFiles, ParseErrorInTheLogNeverQuotesTheApiKey) {
    // The syntax error, tru instead of true, comes after the key, so the parser has already passed
    // the key when it fails. A message quoting the surrounding input would put it in the log.
    write_bytes(dir / "settings.json",
                R"({"geminiApiKey": "AIzaSECRET-KEY-123", "autoStart": tru})");
    auto services = fake.services();
    ::testing::internal::CaptureStderr();
    (void)load_startup_settings(dir.path(), services);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged.find("SECRET"), std::string::npos) << logged;
    // The position is still reported, which lets the error be located without showing any of the
    // text.
    EXPECT_NE(logged.find("line 1 column"), std::string::npos) << logged;
}

TEST_F(StartupFiles, SettingsResetKeepsTheLoginItemAsItStands) {
    // Only a confirmed registration turns auto_start on; an unknown status counts as off. A plain
    // reset to defaults would lose the Registered case.
    for (const auto& [status, expected] : {std::pair{LoginItemStatus::Registered, true},
                                           std::pair{LoginItemStatus::NotRegistered, false},
                                           std::pair{LoginItemStatus::Unknown, false}}) {
        // Written anew in each round, since the previous one left a readable settings file behind.
        write_bytes(dir / "settings.json", "{");
        fake.login_item = status;
        auto services = fake.services();
        ::testing::internal::CaptureStderr();
        const auto loaded = load_startup_settings(dir.path(), services);
        (void)::testing::internal::GetCapturedStderr();
        EXPECT_EQ(loaded.settings.auto_start, expected);
        // The file has to agree with memory, or the next start would read a different choice.
        EXPECT_EQ(parse_settings_file(read_bytes(dir / "settings.json"))->auto_start, expected);
    }
}

TEST_F(StartupFiles, EmptyObjectGivesDefaultsAndIsNotRewritten) {
    write_bytes(dir / "settings.json", "{}");
    auto services = fake.services();
    const auto loaded = load_startup_settings(dir.path(), services);
    EXPECT_EQ(loaded.settings, default_settings());
    // Checked by value, so this holds even if default_settings() itself were changed.
    EXPECT_TRUE(loaded.settings.auto_update);
    // Missing fields are filled in memory only; any save would have replaced these two bytes.
    EXPECT_EQ(read_bytes(dir / "settings.json"), "{}");
    EXPECT_TRUE(fake.posted.empty());
}

TEST_F(StartupFiles, RetiredModelIsMigratedAndSavedButNearMissesStay) {
    struct Case {
        std::string stored;
        std::string expected;
    };
    // Retired names match exactly. A capital letter or a trailing blank makes a different name,
    // which is kept as the user's own, just like an unrelated model. Equal stored and expected
    // values mark the cases without migration.
    for (const auto& [stored, expected] :
         {Case{"gemini-2.5-flash", "gemini-3.5-flash"}, Case{"gemini-3-flash", "gemini-3.5-flash"},
          Case{"Gemini-2.5-flash", "Gemini-2.5-flash"},
          Case{"gemini-2.5-flash ", "gemini-2.5-flash "}, Case{"whisper-1", "whisper-1"}}) {
        const std::string content = R"({"modelName": ")" + stored + R"("})";
        write_bytes(dir / "settings.json", content);
        auto services = fake.services();
        ::testing::internal::CaptureStderr();
        const auto loaded = load_startup_settings(dir.path(), services);
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(loaded.settings.model_name, expected);
        if (stored != expected) {
            // The whole log is compared, so the migration must be reported once and nothing else
            // may be written.
            EXPECT_EQ(logged, "[settings] migrating retired model '" + stored +
                                  "' -> 'gemini-3.5-flash'\n");
            // Migration rewrites the file in full, so the value is parsed back instead of
            // comparing text.
            EXPECT_EQ(parse_settings_file(read_bytes(dir / "settings.json"))->model_name, expected);
        } else {
            EXPECT_EQ(logged, "");
            EXPECT_EQ(read_bytes(dir / "settings.json"), content);
        }
    }
}

TEST_F(StartupFiles, FallbackTitlesAreReplacedOnceAndOthersKept) {
    // Only "Text ", digits and nothing else counts as a fallback title, and only when the user
    // gave no title. The second note matches but has a userTitle; the others fail on a letter, a
    // plus sign and a second blank.
    const std::string file =
        "[" + note_json("Text 7") + "," + note_json("Text 7", R"(,"userTitle":"Mine")") + "," +
        note_json("Text 7a") + "," + note_json("Text +7") + "," + note_json("Text  7") + "]";
    write_bytes(dir / "notes.json", file);
    auto services = fake.services();

    const auto notes = load_startup_notes(dir.path(), services);

    ASSERT_EQ(notes.size(), 5u);
    // The new title comes from the transcription, with its first letter made upper case.
    EXPECT_EQ(notes[0].auto_title, "Buy milk and bread then pick up the kids");
    EXPECT_EQ(notes[1].auto_title, "Text 7");
    EXPECT_EQ(notes[2].auto_title, "Text 7a");
    EXPECT_EQ(notes[3].auto_title, "Text +7");
    EXPECT_EQ(notes[4].auto_title, "Text  7");
    // The replacement is saved at once, so the next start finds "Buy milk..." and has nothing left
    // to replace.
    EXPECT_EQ(*parse_notes_file(read_bytes(dir / "notes.json")), notes.notes());
}

TEST_F(StartupFiles, ReadableNotesWithoutFallbackTitlesAreNotRewritten) {
    const std::string file = "[" + note_json("Groceries") + "]";
    write_bytes(dir / "notes.json", file);
    auto services = fake.services();
    EXPECT_EQ(load_startup_notes(dir.path(), services).size(), 1u);
    // A byte comparison also catches a rewrite that would keep the same notes but format them
    // differently.
    EXPECT_EQ(read_bytes(dir / "notes.json"), file);
}

Note note_titled(std::string title) {
    Note note;
    note.id = "n";
    note.auto_title = std::move(title);
    return note;
}

// The counter reads titles more loosely than title replacement does: "Text +12" and "Text  12 "
// both count as 12 here, though a sign or an extra blank keeps a title from being replaced.
TEST_F(StartupFiles, NoteCounterRisesToTheLargestFallbackNumber) {
    struct Case {
        std::string name;
        std::uint64_t counter;
        std::vector<std::string> titles;
        std::uint64_t expected;
    };
    // The counter never goes down and takes the largest usable number. 18446744073709551616 is one
    // more than 64 bits can hold, so it is skipped, not clamped, and "Text 5" raises 3 to 5. One
    // less still fits and is accepted.
    const std::vector<Case> cases = {
        {"RaisedToLargest", 3, {"Text 12", "Text 9"}, 12},
        {"PlusSignCounts", 3, {"Text 7", "Text +12"}, 12},
        {"BlanksAroundCount", 3, {"Text  12 "}, 12},
        {"TooLargeIgnored", 3, {"Text 18446744073709551616", "Text 5"}, 5},
        {"MinusIgnored", 3, {"Text -40"}, 3},
        {"LettersIgnored", 3, {"Text 12a"}, 3},
        {"HigherCounterStays", 40, {"Text 12"}, 40},
        {"LargestU64Accepted", 0, {"Text 18446744073709551615"}, 18446744073709551615ull},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        std::error_code ignored;
        // Each round must start without the file, because its absence is the proof below that
        // nothing was saved.
        fs::remove(dir / "settings.json", ignored);
        std::vector<Note> notes;
        for (const auto& title : test_case.titles)
            notes.push_back(note_titled(title));
        Settings settings = default_settings();
        settings.note_counter = test_case.counter;

        raise_note_counter(dir.path(), notes, settings);

        EXPECT_EQ(settings.note_counter, test_case.expected);
        // A save happens only when the number changed; a counter of 40 against "Text 12" leaves
        // the disk alone.
        if (test_case.expected != test_case.counter) {
            EXPECT_EQ(parse_settings_file(read_bytes(dir / "settings.json"))->note_counter,
                      test_case.expected);
        } else {
            EXPECT_FALSE(fs::exists(dir / "settings.json"));
        }
    }
}

TEST_F(StartupFiles, SettingsResetStillRaisesTheCounterFromSurvivingNotes) {
    write_bytes(dir / "settings.json", "not json");
    auto services = fake.services();
    ::testing::internal::CaptureStderr();
    auto loaded = load_startup_settings(dir.path(), services);
    (void)::testing::internal::GetCapturedStderr();
    // The reset has already written default settings, so this call must both raise the value in
    // memory and save over that file. Otherwise new notes could reuse the number of "Text 4".
    raise_note_counter(dir.path(), {note_titled("Text 4")}, loaded.settings);
    EXPECT_EQ(loaded.settings.note_counter, 4u);
    EXPECT_EQ(parse_settings_file(read_bytes(dir / "settings.json"))->note_counter, 4u);
}

TEST_F(StartupFiles, UnreadableSessionIsIgnoredAndLeftInPlace) {
    test::FakeTokenProtector protector;
    // Unlike notes and settings, a session that does not parse gets no backup, no log line and no
    // replacement; the user just starts signed out.
    write_bytes(dir / "session.json", "  \n");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load_startup_session(dir.path(), protector).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_bytes(dir / "session.json"), "  \n");
    EXPECT_TRUE(backups_of(dir.path(), "session.json").empty());
}

TEST_F(StartupFiles, SessionWithoutIdentityTokenIsDroppedAndDeleted) {
    test::FakeTokenProtector protector;
    // This one parses, and that makes the difference: a readable session without an identity token
    // is deleted, not left in place.
    write_bytes(dir / "session.json", R"({"email": "a@b.c", "remember": true, "idToken": null})");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load_startup_session(dir.path(), protector).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[auth] dropping stale session without id_token (proxy mode requires it)\n");
    EXPECT_FALSE(fs::exists(dir / "session.json"));
}

TEST_F(StartupFiles, SessionWhoseTokensCannotBeUnsealedIsKeptAndTheLogSaysWhy) {
    test::FakeTokenProtector protector;
    // The failure lies with the key, not with the file, so the tokens may be readable on a later
    // start. Deleting the file here would sign the user out for good.
    protector.key_unavailable = true;
    const std::string text = R"({"email": "a@b.c", "remember": true, "idToken": "sealed:c.b.a", )"
                             R"("refreshToken": "sealed:hserfer"})";
    write_bytes(dir / "session.json", text);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load_startup_session(dir.path(), protector).has_value());
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // Only the beginning is compared, since the text of the underlying error follows it.
    EXPECT_TRUE(
        logged.starts_with("[auth] starting signed out and keeping session.json: its "
                           "tokens cannot be unsealed (IO error: "))
        << logged;
    EXPECT_EQ(read_bytes(dir / "session.json"), text);
}

TEST_F(StartupFiles, SessionStepFirstHasTheProtectorTidyItsLeftovers) {
    test::FakeTokenProtector protector;
    // There is no session file at all, so the tidying cannot depend on finding or reading one.
    EXPECT_FALSE(load_startup_session(dir.path(), protector).has_value());
    EXPECT_EQ(protector.remove_leftovers_calls, 1);
}

TEST_F(StartupFiles, NotesGivenAsArraysOfTheirValuesAreReadNotMovedAside) {
    // A note may be an array with its values in field order and null for the absent ones. Here the
    // ninth value holds the speaker turns and the tenth the timeline, whose elements are arrays in
    // the same way.
    const std::string file =
        R"([["n1", "Groceries", null, "milk", null, "2026-07-22T09:19:05Z", null, null,)"
        R"( [["Speaker 1", "milk", 0]], [[4, 900]], null]])";
    write_bytes(dir / "notes.json", file);
    auto services = fake.services();
    ::testing::internal::CaptureStderr();
    const auto notes = load_startup_notes(dir.path(), services);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].auto_title, "Groceries");
    EXPECT_EQ(notes[0].speakers, (std::vector<SpeakerTurn>{{"Speaker 1", "milk", 0}}));
    EXPECT_EQ(notes[0].timeline, (std::vector<TimelineSpan>{{4, 900}}));
    // Reading this form does not convert it; the file keeps its arrays until something else saves
    // the notes.
    EXPECT_EQ(read_bytes(dir / "notes.json"), file);
    EXPECT_TRUE(backups_of(dir.path(), "notes.json").empty());
    EXPECT_TRUE(fake.posted.empty());
}

TEST_F(StartupFiles, OldDefaultShortcutsAreMigratedWithOneSave) {
    struct Case {
        std::string name;
        std::string toggle;
        std::string ptt;
        std::string expected_toggle;
        std::string expected_ptt;
        bool saved;
    };
    // Each shortcut is judged on its own against its exact old default. In "OnlyToggle" and
    // "OnlyPtt" the other one is left alone, even a custom "Ctrl+F1"; a difference in letter case
    // counts as the user's choice.
    const std::vector<Case> cases = {
        {"OnlyToggle", "CommandOrControl+Shift+Space", "Alt+KeyR", "Alt+Space", "Alt+KeyR", true},
        {"Both", "CommandOrControl+Shift+Space", "CommandOrControl+Shift+KeyA", "Alt+Space",
         "Alt+KeyR", true},
        {"OnlyPtt", "Ctrl+F1", "CommandOrControl+Shift+KeyA", "Ctrl+F1", "Alt+KeyR", true},
        {"NearMissStays", "commandorcontrol+shift+space", "Alt+KeyR",
         "commandorcontrol+shift+space", "Alt+KeyR", false},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        std::error_code ignored;
        // The file's existence is what shows whether a save took place, so none may remain from
        // the previous case.
        fs::remove(dir / "settings.json", ignored);
        Settings settings = default_settings();
        settings.hotkey_toggle = test_case.toggle;
        settings.hotkey_ptt = test_case.ptt;

        migrate_old_default_shortcuts(dir.path(), settings);

        EXPECT_EQ(settings.hotkey_toggle, test_case.expected_toggle);
        EXPECT_EQ(settings.hotkey_ptt, test_case.expected_ptt);
        ASSERT_EQ(fs::exists(dir / "settings.json"), test_case.saved);
        if (test_case.saved) {
            // Comparing the whole settings shows that the file holds both shortcuts in their final
            // state, not just the first one changed.
            EXPECT_EQ(*parse_settings_file(read_bytes(dir / "settings.json")), settings);
        }
    }
}

TEST_F(StartupFiles, TwoBackupsInOneSecondKeepBothFiles) {
    write_bytes(dir / "settings.json", "first");
    // The call moves the file and returns its new path, which is why the same name can be written
    // again right after.
    const auto first = corrupt_backup_name(dir.path(), "settings.json");
    write_bytes(dir / "settings.json", "second");
    const auto second = corrupt_backup_name(dir.path(), "settings.json");

    ASSERT_TRUE(first && second);
    // Names carry the time only to the second, so two moves in quick succession need different
    // names; a shared one would let the second rename replace the first backup.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(read_bytes(*first), "first");
    EXPECT_EQ(read_bytes(*second), "second");
    // Both files have been moved by now, so there is nothing left to move and no path comes back.
    EXPECT_FALSE(corrupt_backup_name(dir.path(), "settings.json").has_value());
}

// When the unreadable file cannot be moved aside, it is the only copy of the user's settings:
// the defaults must not be written over it, now or by a later save in the same run. The folder
// is made unwritable for the reading process (a child that drops root, since root ignores
// permission bits).
TEST_F(StartupFiles, UnreadableSettingsThatCannotBeMovedAreNeverOverwritten) {
    // Valid JSON with a fractional counter: it can be opened and parsed, but not accepted as
    // settings.
    const std::string original = R"({"geminiApiKey": "k", "noteCounter": 1.5})";
    // Mode 0644 lets the child read the file after it changes user, so the load fails on the
    // content and not on access.
    write_bytes(dir / "settings.json", original);
    ::chmod((dir / "settings.json").c_str(), 0644);

    // Dropping root cannot be undone, and the hold on the file is per process. A child keeps both
    // away from the tests that follow.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        bool ok = true;
        // Renaming needs write permission on the folder, not on the file. Root changes user, after
        // which 0755 gives read access only; an ordinary user owns the folder and has to take the
        // write bit from itself.
        if (::geteuid() == 0) {
            ::chmod(dir.path().c_str(), 0755);
            // The group goes first: once setuid has given up root, setgid would no longer be
            // permitted.
            ok = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        } else {
            ::chmod(dir.path().c_str(), 0555);
        }
        FakeServices child_fake;
        auto services = child_fake.services();
        const auto loaded = load_startup_settings(dir.path(), services);
        // Expectations failing in the child would not reach the parent's results, so every check
        // is folded into the exit code. Leaving through _exit also skips the fixture's
        // destructors, which would otherwise run on the parent's folder.
        ok = ok && loaded.file_was_unreadable && loaded.settings == default_settings();
        ok = ok && child_fake.posted.size() == 1;
        // A later save in the same run is refused too.
        ok = ok && !save_settings(dir.path(), loaded.settings).has_value();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // The wait comes before the mode is restored, because the child relies on the folder being
    // unwritable. Afterwards 0700 gives the owner write access again, which removing the folder
    // needs.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(dir.path().c_str(), 0700);
    // The exit code has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_bytes(dir / "settings.json"), original);
    EXPECT_TRUE(backups_of(dir.path(), "settings.json").empty());
}

// The main window of a signed-in user asks for the notes as it opens: the list it will get is
// written at start, beside the windows' loading, with the titles that replaced fallback ones.
// Signed out, nothing is written ahead.
TEST_F(StartupFiles, TheListIsWrittenAheadOnlyForASignedInUser) {
    for (const auto& [title, signed_in] : std::vector<std::pair<std::string, bool>>{
             {"Groceries", true}, {"Text 1", true}, {"Groceries", false}}) {
        SCOPED_TRACE(title + (signed_in ? ", signed in" : ", signed out"));
        write_bytes(dir / "notes.json", "[" + note_json(title) + "]");
        test::FakeAppHandle app;
        std::optional<AuthSession> session;
        if (signed_in) {
            session.emplace();
            session->email = "user@example.com";
        }
        // The state starts with an empty list, so any note seen below was put there by the reading
        // thread.
        app.states().emplace<AppState>(dir.path(), NoteList{}, default_settings(), session,
                                       std::nullopt, std::nullopt);
        AppState& state = *try_app_state(app.states());
        // The callbacks point into the fixture's fake, which outlives the app made in this round.
        start_reading_notes(app, state, fake.services());

        auto notes = state.notes.lock_unchecked();  // once the reading thread is done
        ASSERT_EQ(notes->size(), 1U);
        // Ownership of the descriptor passes to this variable, which closes it at the end of the
        // round.
        const UniqueFd ahead = notes->take_list_file();
        ASSERT_EQ(ahead.valid(), signed_in);
        if (signed_in) {
            // Opening the descriptor through /proc/self/fd starts at the beginning of the file on
            // Linux, wherever the descriptor's own position stands.
            const std::string bytes =
                read_bytes(fs::path("/proc/self/fd") / std::to_string(ahead.get()));
            // Together with the next check this shows the order of work: the list holds the note
            // as it is in memory, so "Text 1" was replaced before the list was written.
            EXPECT_EQ(Json::parse(bytes), Json::array({note_to_json_value((*notes)[0])}));
            EXPECT_NE((*notes)[0].auto_title, "Text 1");
        }
    }
}

TEST_F(StartupFiles, HeldFileRefusesSavesButOtherFilesStillWrite) {
    // The hold applies to the path, so it can be set before the file exists. The test helper then
    // writes directly and is not stopped by it; only the program's own saves are.
    hold_unread_file(dir / "settings.json");
    write_bytes(dir / "settings.json", "old");
    EXPECT_FALSE(save_settings(dir.path(), default_settings()).has_value());
    EXPECT_EQ(read_bytes(dir / "settings.json"), "old");
    EXPECT_TRUE(save_notes(dir.path(), {}).has_value());
}

}  // namespace
}  // namespace quillan
