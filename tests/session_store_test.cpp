// The session store read back from the disk alone: the records, the merging of journal lines,
// segment files that a crash left without a journal line, folders that cannot be read, and the
// writer's own refusals.
#include "records/session_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strict_json.hpp"
#include "records/pipeline_store.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::string_view SESSION_A = "5a1f0e9c-2b3d-4c5e-8f70-1a2b3c4d5e6f";
constexpr std::string_view SESSION_B = "6b2f1e0d-3c4e-4d6f-9a81-2b3c4d5e6f70";
constexpr std::string_view WEBM = "audio/webm;codecs=opus";
constexpr std::string_view WAV = "audio/wav";

std::string meta_text(std::string_view id,
                      std::string_view started_at = "2026-03-02T08:15:04+00:00",
                      std::string_view mime_type = WEBM) {
    return fmt::format(R"({{"sessionId": "{}", "source": "button", "mimeType": "{}",)"
                       R"( "startedAt": "{}", "noteId": null, "recordingId": null}})",
                       id, mime_type, started_at);
}

std::string line(std::uint32_t index, std::string_view text_json, std::uint64_t bytes = 100,
                 std::uint64_t duration_ms = 30000) {
    return fmt::format(R"({{"index":{},"bytes":{},"durationMs":{},"text":{}}})", index, bytes,
                       duration_ms, text_json);
}

// A session folder as a test lays it out, bypassing the writer.
class Folder {
  public:
    Folder(const fs::path& data_dir, std::string_view id, std::string_view mime_type = WEBM,
           std::string_view started_at = "2026-03-02T08:15:04+00:00")
        : path_(sessions_root(data_dir) / id) {
        fs::create_directories(path_);
        write_bytes(path_ / "session.json", meta_text(id, started_at, mime_type));
    }

    Folder& journal(std::string_view bytes) {
        write_bytes(path_ / "journal.jsonl", bytes);
        return *this;
    }
    Folder& file(std::string_view name, std::size_t size) {
        write_bytes(path_ / name, std::string(size, 'a'));
        return *this;
    }
    [[nodiscard]] const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

class SessionStore : public ::testing::Test {
  protected:
    std::vector<StoredSession> listed() {
        auto sessions = list_sessions(dir.path());
        EXPECT_TRUE(sessions.has_value()) << (sessions ? "" : sessions.error().display());
        return sessions ? *sessions : std::vector<StoredSession>{};
    }

    // The one listed session; fails the test unless exactly one is listed.
    StoredSession only() {
        auto sessions = listed();
        EXPECT_EQ(sessions.size(), 1U);
        return sessions.empty() ? StoredSession{} : sessions.front();
    }

    TempDir dir;
};

SegmentRecord segment(std::uint32_t index, std::uint64_t bytes, std::uint64_t duration_ms,
                      std::optional<std::string> text = std::nullopt,
                      std::optional<std::uint64_t> speech_ms = std::nullopt) {
    return SegmentRecord{.index = index,
                         .bytes = bytes,
                         .duration_ms = duration_ms,
                         .text = std::move(text),
                         .speech_ms = speech_ms};
}

TEST_F(SessionStore, NoRecordingsFolderListsEmpty) {
    EXPECT_TRUE(listed().empty());
}

TEST_F(SessionStore, FolderWithoutDescriptionIsNotListed) {
    const fs::path folder = sessions_root(dir.path()) / SESSION_A;
    fs::create_directories(folder);
    write_bytes(folder / "journal.jsonl", line(0, "null") + "\n");
    write_bytes(folder / "000000.seg", "audio");
    EXPECT_TRUE(listed().empty());
}

TEST_F(SessionStore, RecordsWriteInFileOrderAndReadBack) {
    SegmentRecord record = segment(3, 180'000, 30'000, "caf\xC3\xA9", 12'000);
    EXPECT_EQ(segment_journal_line(record),
              R"({"index":3,"bytes":180000,"durationMs":30000,"text":"café","speechMs":12000})");
    EXPECT_EQ(deserialize_segment_record(*segment_journal_line(record)), record);
    // Unknown speech is left out; unknown text is written as null.
    EXPECT_EQ(segment_journal_line(segment(0, 5, 7)),
              R"({"index":0,"bytes":5,"durationMs":7,"text":null})");

    const SessionMeta meta{.session_id = std::string(SESSION_A),
                           .source = "note-append",
                           .mime_type = std::string(WAV),
                           .started_at = "2026-03-02T08:15:04.512+00:00",
                           .note_id = "note-1",
                           .recording_id = std::nullopt};
    EXPECT_EQ(dump_compact(session_meta_to_json(meta)),
              fmt::format(R"({{"sessionId":"{}","source":"note-append","mimeType":"audio/wav",)"
                          R"("startedAt":"2026-03-02T08:15:04.512+00:00","noteId":"note-1",)"
                          R"("recordingId":null}})",
                          SESSION_A));
    EXPECT_EQ(deserialize_session_meta(*dump_pretty(session_meta_to_json(meta))), meta);
}

TEST_F(SessionStore, RecordReadersRefuseWhatIsNotOneWellFormedRecord) {
    struct Case {
        std::string text;
        std::string_view reason;
    };
    const std::vector<Case> cases = {
        {R"({"bytes":1,"durationMs":1})", "missing field `index`"},
        {R"({"index":1,"index":2,"bytes":1,"durationMs":1})", "duplicate field `index`"},
        {R"({"index":4294967296,"bytes":1,"durationMs":1})", "expected u32"},
        {R"({"index":-1,"bytes":1,"durationMs":1})", "negative"},
        {R"({"index":1.5,"bytes":1,"durationMs":1})", "floating point"},
        {R"({"index":1,"bytes":1,"durationMs":1} {})", "trailing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto record = deserialize_segment_record(c.text);
        ASSERT_FALSE(record.has_value());
        EXPECT_NE(record.error().display().find(c.reason), std::string::npos)
            << record.error().display();
    }
    EXPECT_TRUE(deserialize_segment_record(
                    R"(  {"index":1,"bytes":1,"durationMs":1,"text":null,"x":[1]}  )")
                    .has_value());
}

// The last line for an index wins, except that a line without text never erases a transcript.
TEST_F(SessionStore, LinesOfOneIndexMergeWithoutLosingATranscript) {
    struct Case {
        std::string_view first;
        std::string_view second;
        std::optional<std::string> kept;
    };
    const std::vector<Case> cases = {
        {R"("hello")", "null", "hello"},       {"null", R"("hello")", "hello"},
        {R"("hello")", R"("world")", "world"}, {R"("hello")", R"("   ")", "hello"},
        {R"("   ")", "null", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} then {}", c.first, c.second));
        TempDir case_dir;
        Folder(case_dir.path(), SESSION_A)
            .journal(line(3, c.first) + "\n" + line(3, c.second) + "\n");
        const auto sessions = list_sessions(case_dir.path());
        ASSERT_TRUE(sessions.has_value());
        ASSERT_EQ(sessions->size(), 1U);
        ASSERT_EQ((*sessions)[0].segments.size(), 1U);
        EXPECT_EQ((*sessions)[0].segments[0].text, c.kept);
    }
}

TEST_F(SessionStore, BlankTornAndForeignLinesAreSkippedOneByOne) {
    Folder(dir.path(), SESSION_A)
        .journal("\n{\n" + line(4294967295U, "null").replace(9, 10, "4294967296") + "\r\n" +
                 R"({"index":1,"bytes":7,"durationMs":9,"text":null,"x":{"y":1}})" + "\r\n" +
                 line(2, R"("two")", 11, 13));
    const StoredSession session = only();
    EXPECT_EQ(session.segments,
              (std::vector<SegmentRecord>{segment(1, 7, 9), segment(2, 11, 13, "two")}));
    EXPECT_EQ(session.total_bytes, 18U);
    EXPECT_EQ(session.total_duration_ms, 22U);
    EXPECT_FALSE(session.truncated);
    EXPECT_EQ(session.folder, sessions_root(dir.path()) / SESSION_A);
}

// A crash in the middle of writing a transcript line can cut a character in two. Only that line
// is lost: the journal is read line by line, not as one text.
TEST_F(SessionStore, LastLineCutInsideACharacterLosesOnlyThatLine) {
    const std::string whole = line(0, R"("Grüße")");
    const std::string cut = line(1, R"("Grüße")").substr(0, whole.find("ü") + 1);
    Folder(dir.path(), SESSION_A).journal(whole + "\n" + line(1, "null") + "\n" + cut);
    const StoredSession session = only();
    ASSERT_EQ(session.segments.size(), 2U);
    EXPECT_EQ(session.segments[0].text, "Grüße");
    EXPECT_EQ(session.segments[1].text, std::nullopt);
}

TEST_F(SessionStore, LineWithAStrayByteIsSkippedNotTrimmed) {
    // 0x85 alone is no character; read leniently it would be U+0085, white space.
    Folder(dir.path(), SESSION_A)
        .journal(line(0, R"("kept")") + "\n" + line(0, R"("x")") + "\x85\n");
    EXPECT_EQ(only().segments[0].text, "kept");
}

TEST_F(SessionStore, PartialFileIsAnEstimatedSegment) {
    struct Case {
        std::string_view mime_type;
        std::size_t size;
        std::uint64_t duration_ms;
    };
    const std::vector<Case> cases = {{WAV, 12'044, 375}, {WEBM, 12'044, 2'007}, {WAV, 30, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes of {}", c.size, c.mime_type));
        TempDir case_dir;
        Folder(case_dir.path(), SESSION_A, c.mime_type).file("000005.seg.part", c.size);
        const auto sessions = list_sessions(case_dir.path());
        ASSERT_TRUE(sessions.has_value());
        ASSERT_EQ(sessions->size(), 1U);
        EXPECT_EQ((*sessions)[0].segments,
                  (std::vector<SegmentRecord>{segment(5, c.size, c.duration_ms)}));
        EXPECT_TRUE((*sessions)[0].truncated);
    }
}

TEST_F(SessionStore, SegmentFileNamesAreReadStrictly) {
    Folder(dir.path(), SESSION_A)
        .file("000000.seg.part", 0)       // empty: no audio yet
        .file("+7.seg.part", 60)          // a single "+" is tolerated
        .file("4294967296.seg.part", 60)  // above 32 bits
        .file("x1.seg.part", 60)          // not digits
        .file("notes.part", 60)           // a ".part" of something else
        .file("000009.seg.tmp", 60);      // neither
    const StoredSession session = only();
    EXPECT_EQ(session.segments, (std::vector<SegmentRecord>{segment(7, 60, 10)}));
    EXPECT_TRUE(session.truncated);
}

TEST_F(SessionStore, PartialFileOfAJournalledIndexIsIgnored) {
    Folder(dir.path(), SESSION_A)
        .journal(line(0, "null", 100, 30'000) + "\n")
        .file("000000.seg", 100)
        .file("000000.seg.part", 6'000);
    const StoredSession session = only();
    EXPECT_EQ(session.segments, (std::vector<SegmentRecord>{segment(0, 100, 30'000)}));
    EXPECT_TRUE(session.truncated);
}

// A crash between the seal's rename and its journal line leaves a sealed file nobody wrote down:
// it is still the take's audio, listed with its size and an estimated length.
TEST_F(SessionStore, SealedFileWithoutJournalLineIsAnEstimatedSegment) {
    Folder(dir.path(), SESSION_A)
        .journal(line(0, "null", 180'000, 30'000) + "\n")
        .file("000000.seg", 180'000)
        .file("000001.seg", 60'000)
        .file("000002.seg.part", 12'000)
        .file("000003.seg", 0);  // nothing in it: nothing to list
    const StoredSession session = only();
    EXPECT_EQ(session.segments,
              (std::vector<SegmentRecord>{segment(0, 180'000, 30'000), segment(1, 60'000, 10'000),
                                          segment(2, 12'000, 2'000)}));
    EXPECT_EQ(session.total_bytes, 252'000U);
    EXPECT_EQ(session.total_duration_ms, 42'000U);
}

TEST_F(SessionStore, SealedFileWinsOverAPartialFileOfTheSameIndex) {
    Folder(dir.path(), SESSION_A).file("000004.seg.part", 600).file("000004.seg", 6'000);
    EXPECT_EQ(only().segments, (std::vector<SegmentRecord>{segment(4, 6'000, 1'000)}));
}

TEST_F(SessionStore, SessionsAreListedOldestFirst) {
    Folder(dir.path(), SESSION_A, WEBM, "2026-03-02T08:15:05+00:00");
    Folder(dir.path(), SESSION_B, WEBM, "2026-03-02T08:15:04.500+00:00");
    const auto sessions = listed();
    ASSERT_EQ(sessions.size(), 2U);
    EXPECT_EQ(sessions[0].meta.session_id, SESSION_B);
    EXPECT_EQ(sessions[1].meta.session_id, SESSION_A);
}

TEST_F(SessionStore, EqualStartTimesKeepTheFolderOrder) {
    Folder(dir.path(), SESSION_A);
    Folder(dir.path(), SESSION_B);
    std::vector<std::string> folder_order;
    for (const auto& entry : fs::directory_iterator(sessions_root(dir.path())))
        folder_order.push_back(entry.path().filename().string());
    std::vector<std::string> listed_order;
    for (const StoredSession& session : listed())
        listed_order.push_back(session.meta.session_id);
    EXPECT_EQ(listed_order, folder_order);
}

// A take cut off by a crash is named in the log as soon as the program starts again, with what
// of it is on disk.
TEST_F(SessionStore, StartUpNamesTheSessionsEarlierRunsLeft) {
    CaptureStderr();
    EXPECT_EQ(log_sessions_left_on_disk(dir.path()), 0U);
    EXPECT_EQ(GetCapturedStderr(), "");

    Folder(dir.path(), SESSION_A, WEBM, "2026-03-02T08:15:05+00:00")
        .journal(line(0, R"("kept")", 180'000, 30'000) + "\n")
        .file("000000.seg", 180'000)
        .file("000001.seg.part", 12'000);
    Folder(dir.path(), SESSION_B, WEBM, "2026-03-02T08:15:04+00:00")
        .journal(line(0, "null", 6'000, 1'000) + "\n")
        .file("000000.seg", 6'000);
    CaptureStderr();
    EXPECT_EQ(log_sessions_left_on_disk(dir.path()), 2U);
    EXPECT_EQ(GetCapturedStderr(),
              fmt::format("[segments] session {} from an earlier run: started "
                          "2026-03-02T08:15:04+00:00, 1 segment(s), 1000 ms of audio, 6000 bytes\n"
                          "[segments] session {} from an earlier run: started "
                          "2026-03-02T08:15:05+00:00, 2 segment(s), 32000 ms of audio, 192000 "
                          "bytes, cut off while recording\n",
                          SESSION_B, SESSION_A));
}

TEST_F(SessionStore, StartUpCountsTheSessionsItDoesNotName) {
    const std::size_t sessions = LEFT_SESSIONS_NAMED + 2;
    for (std::size_t index = 0; index < sessions; ++index)
        Folder(dir.path(), fmt::format("5a1f0e9c-2b3d-4c5e-8f70-{:012}", index));
    CaptureStderr();
    EXPECT_EQ(log_sessions_left_on_disk(dir.path()), sessions);
    const std::string log = GetCapturedStderr();
    std::size_t named = 0;
    for (auto at = log.find("from an earlier run"); at != std::string::npos;
         at = log.find("from an earlier run", at + 1)) {
        ++named;
    }
    EXPECT_EQ(named, LEFT_SESSIONS_NAMED);
    EXPECT_TRUE(log.ends_with("[segments] … and 2 more session(s) from earlier runs\n")) << log;
}

// One folder that cannot be read must not hide every other take: it is passed over, logged and
// left on disk for whoever can mend it.
TEST_F(SessionStore, UnreadableFolderIsPassedOverAndKept) {
    struct Case {
        std::string_view name;
        std::function<void(const Folder&)> damage;
        std::string_view reason;
    };
    const std::vector<Case> cases = {
        {"a description that is a list",
         [](const Folder& f) { write_bytes(f.path() / "session.json", "[]"); },
         "expected struct SessionMeta"},
        {"a description torn after its brace",
         [](const Folder& f) { write_bytes(f.path() / "session.json", "{"); }, "line 1"},
        {"a description with bytes that are not UTF-8",
         [](const Folder& f) {
             write_bytes(
                 f.path() / "session.json",
                 meta_text(SESSION_B).replace(meta_text(SESSION_B).find("button"), 6, "\xFF\xFE"));
         },
         "JSON error"},
        {"a description without its mime type",
         [](const Folder& f) {
             write_bytes(f.path() / "session.json", fmt::format(R"({{"sessionId":"{}",)"
                                                                R"("source":"button",)"
                                                                R"("startedAt":"x"}})",
                                                                SESSION_B));
         },
         "missing field `mimeType`"},
        {"a journal that cannot be read",
         [](const Folder& f) { fs::create_directory(f.path() / "journal.jsonl"); }, "IO error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        Folder(case_dir.path(), SESSION_A).journal(line(0, R"("safe")") + "\n");
        const Folder damaged(case_dir.path(), SESSION_B);
        c.damage(damaged);
        const std::string before = read_bytes(damaged.path() / "session.json");

        CaptureStderr();
        const auto sessions = list_sessions(case_dir.path());
        const std::string log = GetCapturedStderr();

        ASSERT_TRUE(sessions.has_value()) << sessions.error().display();
        ASSERT_EQ(sessions->size(), 1U);
        EXPECT_EQ((*sessions)[0].meta.session_id, SESSION_A);
        EXPECT_EQ((*sessions)[0].segments[0].text, "safe");
        const std::string expected_line =
            fmt::format("[segments] passing over the session folder {}: ", SESSION_B);
        const auto at = log.find(expected_line);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.find(c.reason, at), std::string::npos) << log;
        EXPECT_TRUE(fs::exists(damaged.path()));
        EXPECT_EQ(read_bytes(damaged.path() / "session.json"), before);
    }
}

// A folder's paths are built from its name, and its name is what other commands are given: a
// description that names another session, or no session at all, is not trusted.
TEST_F(SessionStore, FolderWhoseStoredIdIsInvalidOrAnotherIsPassedOver) {
    struct Case {
        std::string folder;
        std::string stored;
        std::string_view logged;
    };
    const std::vector<Case> cases = {
        {std::string(SESSION_A), std::string(SESSION_B),
         "its stored session id is not the folder's name"},
        {std::string(SESSION_A), "../../escape", "its stored session id is not valid"},
        {"not a session", "not a session", "a session folder: its name is not a session id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " holding " + c.stored);
        TempDir case_dir;
        const fs::path folder = sessions_root(case_dir.path()) / c.folder;
        fs::create_directories(folder);
        write_bytes(folder / "session.json", meta_text(c.stored));
        CaptureStderr();
        const auto sessions = list_sessions(case_dir.path());
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(sessions.has_value());
        EXPECT_TRUE(sessions->empty());
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_TRUE(fs::exists(folder / "session.json"));
    }
}

TEST_F(SessionStore, RecordingIdThatIsNotValidNamesNoRecord) {
    const fs::path folder = sessions_root(dir.path()) / SESSION_A;
    fs::create_directories(folder);
    write_bytes(folder / "session.json",
                fmt::format(R"({{"sessionId":"{}","source":"button","mimeType":"audio/wav",)"
                            R"("startedAt":"x","recordingId":"../pipeline/x"}})",
                            SESSION_A));
    EXPECT_EQ(only().meta.recording_id, std::nullopt);
}

TEST_F(SessionStore, DeletingRefusesWhatIsNotASessionId) {
    const Folder kept(dir.path(), SESSION_A);
    fs::create_directories(dir / "recordings-sibling");
    for (const std::string_view id : {"..", ".", "", "a/b", "../recordings-sibling"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(delete_session_dir(dir.path(), id).has_value());
    }
    EXPECT_TRUE(fs::exists(kept.path()));
    EXPECT_TRUE(fs::exists(dir / "recordings-sibling"));
    EXPECT_TRUE(delete_session_dir(dir.path(), SESSION_B).has_value());  // never there
    EXPECT_TRUE(delete_session_dir(dir.path(), SESSION_A).has_value());
    EXPECT_FALSE(fs::exists(kept.path()));
}

TEST_F(SessionStore, AttemptsFileReadsOnlyACleanCount) {
    struct Case {
        std::optional<std::string_view> content;
        std::uint32_t count;
    };
    const std::vector<Case> cases = {
        {" 7 \n", 7},      {"+3", 3}, {"4294967295", 4294967295U}, {"-1", 0}, {"abc", 0},
        {"4294967296", 0}, {"", 0},   {std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.value_or("(no file)"));
        TempDir case_dir;
        if (c.content)
            write_bytes(case_dir / "attempts", *c.content);
        EXPECT_EQ(read_session_attempts(case_dir.path()), c.count);
    }
    ASSERT_TRUE(write_session_attempts(dir.path(), 1).has_value());
    EXPECT_EQ(read_bytes(dir / "attempts"), "1");
}

// The writer's own refusals, on a session of the store.
class OpenSessionTest : public SessionStore {
  protected:
    OpenSessionTest() {
        auto created = create_session_dir(dir.path(), meta());
        EXPECT_TRUE(created.has_value());
        session.emplace(std::move(*created));
        EXPECT_TRUE(open_segment(*session, 0).has_value());
    }

    static SessionMeta meta() {
        return SessionMeta{.session_id = std::string(SESSION_A),
                           .source = "overlay",
                           .mime_type = std::string(WEBM),
                           .started_at = "2026-03-02T08:15:04+00:00",
                           .note_id = std::nullopt,
                           .recording_id = std::nullopt};
    }

    [[nodiscard]] fs::path folder() const { return session_dir(dir.path(), SESSION_A); }

    std::optional<OpenSession> session;
};

TEST_F(OpenSessionTest, CreatedFolderHoldsTheDescriptionAnEmptyJournalAndAnEmptySegment) {
    EXPECT_EQ(test::names_in(folder()),
              (std::vector<std::string>{"000000.seg.part", "journal.jsonl", "session.json"}));
    EXPECT_EQ(deserialize_session_meta(read_bytes(folder() / "session.json")), meta());
    EXPECT_EQ(read_bytes(folder() / "session.json"), *dump_pretty(session_meta_to_json(meta())));
    EXPECT_EQ(fs::file_size(folder() / "journal.jsonl"), 0U);
    const StoredSession listed_session = only();
    EXPECT_TRUE(listed_session.segments.empty());
    EXPECT_TRUE(listed_session.truncated);
}

// The description is what makes a folder a take: a crash while it is written (here the file-size
// limit's signal in a child) must leave the whole file or none, never half of one.
TEST_F(SessionStore, DescriptionIsNeverLeftHalfWritten) {
    const SessionMeta meta{.session_id = std::string(SESSION_A),
                           .source = "overlay",
                           .mime_type = std::string(WEBM),
                           .started_at = "2026-03-02T08:15:04+00:00",
                           .note_id = std::nullopt,
                           .recording_id = std::nullopt};
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        const rlimit limited{40, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limited);
        ::signal(SIGXFSZ, SIG_DFL);
        (void)create_session_dir(dir.path(), meta);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_FALSE(fs::exists(session_dir(dir.path(), SESSION_A) / "session.json"));
    EXPECT_TRUE(listed().empty());
}

TEST_F(OpenSessionTest, AppendBeyondTheLimitWritesNothing) {
    ASSERT_TRUE(append_segment(*session, 0, "abc").has_value());
    // As if 4 GiB less one byte had been written before.
    session->total = SESSION_BYTE_LIMIT - 1;
    const auto refused = append_segment(*session, 0, "de");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), fmt::format("Internal error: {}", STORAGE_LIMIT_MESSAGE));
    EXPECT_EQ(read_bytes(folder() / "000000.seg.part"), "abc");
    EXPECT_EQ(append_segment(*session, 0, "d"), SESSION_BYTE_LIMIT);
    EXPECT_FALSE(append_segment(*session, 0, "e").has_value());
    EXPECT_EQ(append_segment(*session, 0, ""), SESSION_BYTE_LIMIT);
    EXPECT_EQ(read_bytes(folder() / "000000.seg.part"), "abcd");
}

TEST_F(OpenSessionTest, SegmentsOpenAndSealOnlyInOrder) {
    const auto wrong_push = append_segment(*session, 1, "x");
    ASSERT_FALSE(wrong_push.has_value());
    EXPECT_EQ(wrong_push.error().text(), "append to segment 1 but 0 is open");
    const auto second_open = open_segment(*session, 1);
    ASSERT_FALSE(second_open.has_value());
    EXPECT_EQ(second_open.error().text(), "segment 0 is still open; seal it before opening 1");

    ASSERT_TRUE(append_segment(*session, 0, "audio").has_value());
    const auto sealed = seal_segment(*session, 0, 30'000, 12'000);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(*sealed, segment(0, 5, 30'000, std::nullopt, 12'000));
    EXPECT_EQ(read_bytes(folder() / "journal.jsonl"), *segment_journal_line(*sealed) + "\n");
    EXPECT_EQ(read_bytes(folder() / "000000.seg"), "audio");

    const auto no_segment = append_segment(*session, 1, "x");
    ASSERT_FALSE(no_segment.has_value());
    EXPECT_EQ(no_segment.error().text(), "no open segment for 1");
}

TEST_F(OpenSessionTest, ChunksLargerThanTheBufferArriveWhole) {
    const std::string large(3 * SESSION_WRITE_BUFFER_BYTES + 17, 'L');
    ASSERT_TRUE(append_segment(*session, 0, "head").has_value());
    ASSERT_TRUE(append_segment(*session, 0, large).has_value());
    ASSERT_TRUE(append_segment(*session, 0, "tail").has_value());
    EXPECT_EQ(read_bytes(folder() / "000000.seg.part"), "head" + large + "tail");
}

// A full disk refusing an append leaves the segment marked as holding a hole, on disk as well
// as in memory, and says so in the user's words; the mark stays through the seal.
TEST_F(OpenSessionTest, AppendTheFullDiskRefusesMarksAHoleThatTheSealKeeps) {
    ASSERT_TRUE(append_segment(*session, 0, "before").has_value());
    auto full = BufferedFileWriter::open("/dev/full", BufferedFileWriter::Mode::Append);
    ASSERT_TRUE(full.has_value());
    BufferedFileWriter real = std::exchange(session->segment->writer, std::move(*full));
    const auto refused = append_segment(*session, 0, "lost");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(fault_of(refused.error()), Fault::Storage);
    EXPECT_EQ(user_sentence(refused.error()), DISK_FULL_MESSAGE);
    EXPECT_NE(error_detail(refused.error()).value_or("").find("No space left on device"),
              std::string::npos);
    EXPECT_TRUE(session->segment->hole);
    EXPECT_TRUE(fs::exists(folder() / "000000.seg.hole"));

    session->segment->writer = std::move(real);
    fs::remove(folder() / "000000.seg.hole");  // as if the disk had refused the mark too
    ASSERT_TRUE(append_segment(*session, 0, "after").has_value());
    ASSERT_TRUE(seal_segment(*session, 0, 30'000, 9'000).has_value());
    EXPECT_TRUE(fs::exists(folder() / "000000.seg.hole"));
    const StoredSession stored = only();
    EXPECT_EQ(stored.damaged, (std::map<std::uint32_t, std::string>{
                                  {0, "part of its audio could not be written to disk"}}));
}

// Mending writes the whole segment over the torn one, journals it, and takes the mark away.
TEST_F(OpenSessionTest, MendedSegmentReplacesTheTornOneAndLosesItsMark) {
    ASSERT_TRUE(append_segment(*session, 0, "torn").has_value());
    session->segment->hole = true;
    ASSERT_TRUE(seal_segment(*session, 0, 30'000, 9'000).has_value());
    ASSERT_TRUE(open_segment(*session, 1).has_value());
    const auto mended =
        mend_segment(folder(), 0, "the whole segment", 30'000, 9'000, &session->journal);
    ASSERT_TRUE(mended.has_value()) << mended.error().display();
    EXPECT_EQ(*mended, segment(0, 17, 30'000, std::nullopt, 9'000));
    EXPECT_EQ(read_bytes(folder() / "000000.seg"), "the whole segment");
    EXPECT_FALSE(fs::exists(folder() / "000000.seg.hole"));
    const StoredSession stored = only();
    EXPECT_TRUE(stored.damaged.empty());
    ASSERT_EQ(stored.segments.size(), 1U);
    EXPECT_EQ(stored.segments[0].bytes, 17U);
}

// An empty file stands for silence only where the journal says so; where it says sound was
// recorded, the segment is damaged, and a hole mark with no line at all still names a segment.
TEST_F(SessionStore, EmptyOrMarkedSegmentsOfRecordedSoundAreDamaged) {
    Folder(dir.path(), SESSION_A)
        .journal(line(0, "null") + "\n" +
                 R"({"index":1,"bytes":100,"durationMs":30000,"text":null,"speechMs":0})" + "\n" +
                 line(2, "null") + "\n" + line(3, R"("kept")") + "\n")
        .file("000000.seg", 0)
        .file("000001.seg", 0)
        .file("000002.seg", 100)
        .file("000003.seg", 0)
        .file("000005.seg.hole", 0);
    const StoredSession stored = only();
    EXPECT_EQ(stored.damaged, (std::map<std::uint32_t, std::string>{
                                  {0,
                                   "its audio file is empty or gone, although it was "
                                   "recorded with sound"},
                                  {5, "part of its audio could not be written to disk"}}));
    ASSERT_EQ(stored.segments.size(), 5U);
    EXPECT_EQ(stored.segments.back(), segment(5, 0, 0));
    EXPECT_FALSE(stored.truncated);
}

// One folder is read for one session, and a folder that cannot be read is its error; the scan
// names the unreadable folders beside the sessions.
TEST_F(SessionStore, OneSessionIsReadFromItsOwnFolderAndTheScanNamesTheUnreadable) {
    Folder(dir.path(), SESSION_A).journal(line(0, R"("one")") + "\n");
    const Folder broken(dir.path(), SESSION_B);
    write_bytes(broken.path() / "session.json", "{");
    fs::create_directories(sessions_root(dir.path()) / "not-ours!");
    write_bytes(sessions_root(dir.path()) / "not-ours!" / "session.json", "{");

    const auto one = read_session(dir.path(), SESSION_A);
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->segments[0].text, "one");
    EXPECT_FALSE(read_session(dir.path(), SESSION_B).has_value());
    const auto missing = read_session(dir.path(), "7c3f2e1d-4d5e-4e6f-8a90-3c4d5e6f7081");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
    EXPECT_FALSE(read_session(dir.path(), "..")->has_value());

    const auto scan = scan_sessions(dir.path());
    ASSERT_TRUE(scan.has_value());
    ASSERT_EQ(scan->sessions.size(), 1U);
    ASSERT_EQ(scan->unreadable.size(), 1U);
    EXPECT_EQ(scan->unreadable[0].name, SESSION_B);
    EXPECT_EQ(scan->unreadable[0].folder, broken.path());
}

// A description that cannot be read is rebuilt from the journal record that names the session,
// the unreadable one kept beside it; with no such record, or one that does not say the mime
// type, the folder is left as it was.
TEST_F(SessionStore, UnreadableDescriptionIsRebuiltFromTheJournalRecordThatNamesIt) {
    constexpr std::string_view TAKE = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";
    const Folder rebuilt(dir.path(), SESSION_A);
    write_bytes(rebuilt.path() / "session.json", "{\"sessionId\": \"torn");
    write_bytes(rebuilt.path() / "journal.jsonl", line(0, R"("kept words")") + "\n");
    const Folder unnamed(dir.path(), SESSION_B);
    write_bytes(unnamed.path() / "session.json", "[]");
    PipelineRecord record;
    record.recording_id = std::string(TAKE);
    record.started_at = "2026-03-02T08:15:04.5+00:00";
    record.source = "push-to-talk";
    record.session_id = std::string(SESSION_A);
    record.mime_type = std::string(WEBM);
    record.updated_at = record.started_at;
    {
        auto lock = take_pipeline_lock();
        ASSERT_TRUE(save_pipeline_record(dir.path(), record));
    }

    CaptureStderr();
    EXPECT_EQ(rebuild_unreadable_descriptions(dir.path()), 1U);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find(fmt::format("[segments] rebuilt the description of session {} from its "
                                   "journal record (the unreadable one is kept as "
                                   "session.json.corrupt-",
                                   SESSION_A)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format("the description of session {} cannot be read", SESSION_B)),
              std::string::npos)
        << log;

    const StoredSession stored = only();
    EXPECT_EQ(stored.meta, (SessionMeta{.session_id = std::string(SESSION_A),
                                        .source = "push-to-talk",
                                        .mime_type = std::string(WEBM),
                                        .started_at = "2026-03-02T08:15:04.5+00:00",
                                        .note_id = std::nullopt,
                                        .recording_id = std::string(TAKE)}));
    EXPECT_EQ(stored.segments[0].text, "kept words");
    const auto names = test::names_in(rebuilt.path());
    const auto kept = std::find_if(names.begin(), names.end(), [](const std::string& name) {
        return name.starts_with("session.json.corrupt-");
    });
    ASSERT_NE(kept, names.end());
    EXPECT_EQ(read_bytes(rebuilt.path() / *kept), "{\"sessionId\": \"torn");
    EXPECT_EQ(read_bytes(unnamed.path() / "session.json"), "[]");
    EXPECT_EQ(rebuild_unreadable_descriptions(dir.path()), 0U);  // nothing left to rebuild
}

// A link planted where the journal or a segment is written is never followed out of the folder.
TEST_F(SessionStore, WritersRefuseALinkInsteadOfFollowingIt) {
    const fs::path outside = dir.path() / "outside.txt";
    write_bytes(outside, "untouched");
    const fs::path planted = dir.path() / "planted";
    fs::create_symlink(outside, planted);
    for (const auto mode : {BufferedFileWriter::Mode::Append, BufferedFileWriter::Mode::Truncate}) {
        auto writer = BufferedFileWriter::open(planted, mode);
        EXPECT_FALSE(writer.has_value());
    }
    EXPECT_EQ(read_bytes(outside), "untouched");
}

}  // namespace
}  // namespace quillan
