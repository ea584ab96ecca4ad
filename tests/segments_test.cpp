// The commands through which the windows stream a take to disk, and what the disk holds when
// the process dies at each named point of a take: a child process records up to that point and
// is killed (SIGKILL), and the session is read back from the disk alone.
#include "commands/takes/segments.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "records/pipeline_stages.hpp"
#include "records/pipeline_store.hpp"
#include "support/call_command.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::string_view WEBM = "audio/webm;codecs=opus";
constexpr std::string_view TAKE_ID = "3c9d7e2a-1b4f-4a6c-8d5e-9f0a1b2c3d4e";
constexpr std::string_view NEVER_CREATED = "7d0c1b2a-3e4f-4a5b-8c6d-0e1f2a3b4c5d";

SegmentBeginArgs begin_args(std::optional<std::string> recording_id = std::nullopt) {
    return SegmentBeginArgs{.source = "overlay",
                            .mime_type = std::string(WEBM),
                            .note_id = std::nullopt,
                            .recording_id = std::move(recording_id)};
}

std::string chunk(std::size_t size, char fill) {
    return encode_base64(std::string(size, fill));
}

// A data folder with the state the commands run against.
class SegmentCommands : public ::testing::Test {
  protected:
    SegmentCommands()
        : state(dir.path(), std::vector<Note>{}, Settings{}, std::nullopt, std::nullopt,
                std::nullopt) {}
    ~SegmentCommands() override { quillan::testing::release_held_files(); }

    std::string begin(std::optional<std::string> recording_id = std::nullopt) {
        auto id = segment_begin(state, seg, begin_args(std::move(recording_id)));
        EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
        return id ? *id : std::string();
    }

    [[nodiscard]] fs::path folder(std::string_view id) const { return session_dir(dir.path(), id); }

    std::vector<StoredSession> listed() const {
        auto sessions = list_sessions(dir.path());
        EXPECT_TRUE(sessions.has_value());
        return sessions ? *sessions : std::vector<StoredSession>{};
    }

    bool is_open(std::string_view id) {
        auto sessions = seg.sessions.lock_unchecked();
        return sessions->contains(id);
    }

    TempDir dir;
    AppState state;
    SegmentState seg;
};

// The text of a refusal; a call that succeeded reads "(no refusal)".
template <typename T>
std::string refusal(const Result<T>& result) {
    return result ? std::string("(no refusal)") : result.error().text();
}

SegmentRecord record(std::uint32_t index, std::uint64_t bytes, std::uint64_t duration_ms,
                     std::optional<std::uint64_t> speech_ms = std::nullopt) {
    return SegmentRecord{.index = index,
                         .bytes = bytes,
                         .duration_ms = duration_ms,
                         .text = std::nullopt,
                         .speech_ms = speech_ms};
}

TEST_F(SegmentCommands, BegunSessionIsOnDiskWithSegmentZeroOpen) {
    const std::string id = begin();
    EXPECT_TRUE(is_valid_session_id(id));
    EXPECT_EQ(id.size(), 36U);
    EXPECT_TRUE(is_open(id));
    const auto meta = deserialize_session_meta(read_bytes(folder(id) / "session.json"));
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->session_id, id);
    EXPECT_EQ(meta->source, "overlay");
    EXPECT_EQ(meta->mime_type, WEBM);
    EXPECT_TRUE(parse_rfc3339(meta->started_at).has_value());
    EXPECT_TRUE(meta->started_at.ends_with("+00:00"));
    EXPECT_EQ(test::names_in(folder(id)),
              (std::vector<std::string>{"000000.seg.part", "journal.jsonl", "session.json"}));
}

TEST_F(SegmentCommands, RecordingIdThatIsNotValidIsDroppedAndTouchesNoJournal) {
    const std::string id = begin("3c9d7e2a/../x");
    ASSERT_EQ(listed().size(), 1U);
    EXPECT_EQ(listed()[0].meta.recording_id, std::nullopt);
    EXPECT_FALSE(fs::exists(pipeline_dir(dir.path())));
    EXPECT_TRUE(is_open(id));
}

TEST_F(SegmentCommands, ValidRecordingIdLinksItsJournalRecord) {
    const std::string id = begin(std::string(TAKE_ID));
    const auto linked = read_pipeline_record(dir.path(), TAKE_ID);
    ASSERT_TRUE(linked.has_value());
    EXPECT_EQ(linked->session_id, id);
    EXPECT_EQ(linked->mime_type, WEBM);
    EXPECT_EQ(linked->source, "overlay");
    EXPECT_EQ(listed()[0].meta.recording_id, TAKE_ID);
}

TEST_F(SegmentCommands, JournalRecordThatCannotBeSavedOnlyLogs) {
    ASSERT_TRUE(ensure_pipeline_record(dir.path(), TAKE_ID, "button", std::nullopt).has_value());
    hold_unread_file(*pipeline_record_path(dir.path(), TAKE_ID));
    CaptureStderr();
    const std::string id = begin(std::string(TAKE_ID));
    const std::string log = GetCapturedStderr();
    EXPECT_TRUE(is_valid_session_id(id));
    EXPECT_NE(log.find(fmt::format("[pipeline] could not update {}", TAKE_ID)), std::string::npos)
        << log;
    EXPECT_EQ(read_pipeline_record(dir.path(), TAKE_ID)->session_id, std::nullopt);
}

TEST_F(SegmentCommands, PushesAppendToTheOpenSegmentAndCountTheSession) {
    const std::string id = begin();
    EXPECT_EQ(segment_push(seg, id, 0, chunk(6'000, 'a')), 6'000U);
    EXPECT_EQ(segment_push(seg, id, 0, chunk(3'000, 'b')), 9'000U);
    EXPECT_EQ(read_bytes(folder(id) / "000000.seg.part"),
              std::string(6'000, 'a') + std::string(3'000, 'b'));
}

TEST_F(SegmentCommands, PushRefusalsWriteNothing) {
    const std::string id = begin();
    ASSERT_TRUE(segment_push(seg, id, 0, "YWJj").has_value());  // "abc"
    struct Case {
        std::uint32_t index;
        std::string_view audio;
        std::string_view text;
    };
    const std::vector<Case> cases = {
        {1, "eA==", "append to segment 1 but 0 is open"},
        {0, "YWJjZA", "segment 0 is not valid base64: Invalid padding"},
        {0, "YW*j", "segment 0 is not valid base64: Invalid symbol 42, offset 2."},
        {0, "YWJjZ===", "segment 0 is not valid base64: Invalid input length: 5"},
        {0, "YR==", "segment 0 is not valid base64: Invalid last symbol 82, offset 1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.audio);
        const auto refused = segment_push(seg, id, c.index, c.audio);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().display(), fmt::format("Internal error: {}", c.text));
    }
    EXPECT_EQ(read_bytes(folder(id) / "000000.seg.part"), "abc");
    EXPECT_EQ(segment_push(seg, id, 0, "ZA=="), 4U);
}

TEST_F(SegmentCommands, PushThatWouldPassFourGibibytesWritesNothing) {
    const std::string id = begin();
    ASSERT_TRUE(segment_push(seg, id, 0, chunk(10, 'a')).has_value());
    {
        // As if the rest of 4 GiB had been pushed before.
        auto sessions = seg.sessions.lock_unchecked();
        sessions->at(id).total = SESSION_BYTE_LIMIT - 10;
    }
    EXPECT_EQ(segment_push(seg, id, 0, chunk(10, 'b')), SESSION_BYTE_LIMIT);
    const auto refused = segment_push(seg, id, 0, chunk(1, 'c'));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(user_sentence(refused.error()),
              "Internal error: Recording storage limit reached — stopping to protect free disk "
              "space");
    EXPECT_EQ(segment_push(seg, id, 0, ""), SESSION_BYTE_LIMIT);
    EXPECT_EQ(read_bytes(folder(id) / "000000.seg.part"),
              std::string(10, 'a') + std::string(10, 'b'));
    EXPECT_TRUE(is_open(id));
}

TEST_F(SegmentCommands, RollSealsWithItsFiguresAndOpensTheNext) {
    const std::string id = begin();
    ASSERT_TRUE(segment_push(seg, id, 0, chunk(6'000, 'a')).has_value());
    EXPECT_EQ(segment_roll(seg, id, 0, 30'000, 1, 21'500), record(0, 6'000, 30'000, 21'500));
    ASSERT_TRUE(segment_push(seg, id, 1, chunk(600, 'b')).has_value());
    EXPECT_EQ(segment_finish(seg, id, 1, 1'250, std::nullopt), record(1, 600, 1'250));
    EXPECT_FALSE(is_open(id));

    const auto sessions = listed();
    ASSERT_EQ(sessions.size(), 1U);
    EXPECT_EQ(sessions[0].segments, (std::vector<SegmentRecord>{record(0, 6'000, 30'000, 21'500),
                                                                record(1, 600, 1'250)}));
    EXPECT_FALSE(sessions[0].truncated);
    EXPECT_EQ(read_bytes(folder(id) / "000001.seg"), std::string(600, 'b'));
}

TEST_F(SegmentCommands, RollOfAnotherIndexLeavesThePartialFileAndNoSegmentOpen) {
    const std::string id = begin();
    ASSERT_TRUE(segment_roll(seg, id, 0, 30'000, 1, std::nullopt).has_value());
    ASSERT_TRUE(segment_push(seg, id, 1, chunk(1'200, 'b')).has_value());
    const auto refused = segment_roll(seg, id, 2, 30'000, 3, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "seal segment 2 but 1 is open");
    EXPECT_EQ(read_bytes(folder(id) / "000001.seg.part"), std::string(1'200, 'b'));
    const auto after = segment_push(seg, id, 1, chunk(1, 'c'));
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().text(), "no open segment for 1");
    const auto sessions = listed();
    ASSERT_EQ(sessions.size(), 1U);
    EXPECT_EQ(sessions[0].segments.back(), record(1, 1'200, 200));
}

// A full disk refusing a seal's journal line must not stop the take reaching the disk: the next
// segment is opened all the same, and the window mends the refused one from its copy.
TEST_F(SegmentCommands, RollTheDiskRefusesStillOpensTheNextSegment) {
    const std::string id = begin();
    ASSERT_TRUE(segment_push(seg, id, 0, chunk(1'200, 'a')).has_value());
    {
        auto sessions = seg.sessions.lock_unchecked();
        auto full = BufferedFileWriter::open("/dev/full", BufferedFileWriter::Mode::Append);
        ASSERT_TRUE(full.has_value());
        sessions->at(id).journal = std::move(*full);
    }
    const auto refused = segment_roll(seg, id, 0, 30'000, 1, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(user_sentence(refused.error()), DISK_FULL_MESSAGE);
    EXPECT_TRUE(segment_push(seg, id, 1, chunk(600, 'b')).has_value());
    EXPECT_EQ(read_bytes(folder(id) / "000001.seg.part"), std::string(600, 'b'));
    EXPECT_EQ(read_bytes(folder(id) / "000000.seg"), std::string(1'200, 'a'));
}

TEST_F(SegmentCommands, RollThatReopensTheSameIndexKeepsTheSealedFile) {
    const std::string id = begin();
    ASSERT_TRUE(segment_push(seg, id, 0, chunk(60, 'a')).has_value());
    ASSERT_TRUE(segment_roll(seg, id, 0, 10, 0, std::nullopt).has_value());
    EXPECT_EQ(read_bytes(folder(id) / "000000.seg"), std::string(60, 'a'));
    EXPECT_EQ(fs::file_size(folder(id) / "000000.seg.part"), 0U);
}

// A seal that fails still ends the session in memory; its audio stays on disk for the listing.
TEST_F(SegmentCommands, FailedFinishForgetsTheSessionAndKeepsItsFile) {
    const std::string id = begin();
    ASSERT_TRUE(segment_push(seg, id, 0, chunk(1'800, 'a')).has_value());
    const auto refused = segment_finish(seg, id, 4, 30'000, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "seal segment 4 but 0 is open");
    EXPECT_FALSE(is_open(id));
    const auto later = segment_push(seg, id, 0, chunk(1, 'b'));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().text(), fmt::format("unknown recording session {}", id));
    EXPECT_EQ(read_bytes(folder(id) / "000000.seg.part"), std::string(1'800, 'a'));
    EXPECT_EQ(listed()[0].segments, (std::vector<SegmentRecord>{record(0, 1'800, 300)}));
}

TEST_F(SegmentCommands, UnknownSessionIsRefusedByEveryWriter) {
    const std::string expected = fmt::format("unknown recording session {}", NEVER_CREATED);
    EXPECT_EQ(refusal(segment_push(seg, NEVER_CREATED, 0, "")), expected);
    EXPECT_EQ(refusal(segment_roll(seg, NEVER_CREATED, 0, 1, 1, std::nullopt)), expected);
    EXPECT_EQ(refusal(segment_finish(seg, NEVER_CREATED, 0, 1, std::nullopt)), expected);
}

// Every command checks its id before anything else: text of a page never reaches a path, and a
// bad id reads as a session that does not exist.
TEST_F(SegmentCommands, MalformedSessionIdIsRefusedAtEveryEntry) {
    const std::string id = begin();
    ASSERT_TRUE(segment_push(seg, id, 0, chunk(2'000, 'a')).has_value());
    ASSERT_TRUE(segment_finish(seg, id, 0, 1'000, std::nullopt).has_value());
    TranscriptionClients no_service;
    test::FakeAppHandle app;
    const std::string malformed_text = "unknown recording session (malformed id)";
    for (const std::string& bad : {std::string(".."), std::string(), std::string("a b"),
                                   std::string(65, 'a'), "../recordings/" + id, id + "\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(refusal(segment_push(seg, bad, 0, "")), malformed_text);
        EXPECT_EQ(refusal(segment_roll(seg, bad, 0, 1, 1, std::nullopt)), malformed_text);
        EXPECT_EQ(refusal(segment_finish(seg, bad, 0, 1, std::nullopt)), malformed_text);
        EXPECT_EQ(refusal(transcribe_segment(state, seg, bad, 0, no_service)), malformed_text);
        EXPECT_EQ(refusal(session_assemble(app, state, seg, bad, true, no_service)),
                  malformed_text);
        EXPECT_TRUE(discard_session(state, seg, bad).has_value());
    }
    EXPECT_TRUE(fs::exists(folder(id) / "000000.seg"));
}

TEST_F(SegmentCommands, DiscardOfNothingOrOfDotDotDeletesNothing) {
    const std::string id = begin();
    EXPECT_TRUE(discard_session(state, seg, NEVER_CREATED).has_value());
    EXPECT_TRUE(discard_session(state, seg, "..").has_value());
    EXPECT_TRUE(fs::exists(folder(id) / "session.json"));
    EXPECT_TRUE(is_open(id));
}

// Paths of files this process holds open under `folder`, as the kernel names them (a deleted
// file still open reads "... (deleted)").
std::vector<std::string> open_files_under(const fs::path& folder) {
    std::vector<std::string> held;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.string().starts_with(folder.string()))
            held.push_back(target.string());
    }
    return held;
}

TEST_F(SegmentCommands, DiscardClosesAnOpenSessionsFilesAndDeletesItsFolder) {
    const std::string id = begin();
    ASSERT_TRUE(segment_push(seg, id, 0, chunk(500, 'a')).has_value());
    ASSERT_EQ(open_files_under(folder(id)).size(), 2U);  // the journal and the partial file
    ASSERT_TRUE(discard_session(state, seg, id).has_value());
    EXPECT_FALSE(fs::exists(folder(id)));
    EXPECT_FALSE(is_open(id));
    EXPECT_EQ(open_files_under(folder(id)), std::vector<std::string>{});
    EXPECT_EQ(refusal(segment_push(seg, id, 0, "")),
              fmt::format("unknown recording session {}", id));
}

TEST_F(SegmentCommands, PoisonedStateRefusesAndDeletesNothing) {
    const std::string id = begin();
    try {
        auto guard = seg.sessions.lock_unchecked();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(seg.sessions.is_poisoned());
    const auto refused = discard_session(state, seg, id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("Mutex poisoned: "));
    EXPECT_TRUE(fs::exists(folder(id)));
    const auto begun = segment_begin(state, seg, begin_args());
    ASSERT_FALSE(begun.has_value());
    EXPECT_TRUE(begun.error().text().starts_with("Mutex poisoned: "));
}

// ---- Crashes at the named points of a take ----

// Runs `take` in a child process, which must end by SIGKILL at the point the test names (a
// child that gets past it exits normally, and the test fails). Files only: the child has its own
// copy of the process, as a crashed program would have had.
void crash_child(const std::function<void()>& take) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        take();
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ran past its crash point";
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

[[noreturn]] void crash_now() {
    ::raise(SIGKILL);
    ::_exit(1);
}

class SegmentCrash : public ::testing::Test {
  protected:
    // A take in the child: begin, then `steps` on the open session.
    void record_then(
        const std::function<void(AppState&, SegmentState&, const std::string&)>& steps) {
        crash_child([&] {
            AppState state(dir.path(), {}, Settings{}, std::nullopt, std::nullopt, std::nullopt);
            SegmentState seg;
            const auto id = segment_begin(state, seg, begin_args());
            if (!id)
                ::_exit(2);
            steps(state, seg, *id);
        });
    }

    // The disk as a fresh process reads it: the one session there.
    StoredSession left_on_disk() {
        auto sessions = list_sessions(dir.path());
        EXPECT_TRUE(sessions.has_value());
        EXPECT_EQ(sessions ? sessions->size() : 0U, 1U);
        return sessions && !sessions->empty() ? sessions->front() : StoredSession{};
    }

    static void push(SegmentState& seg, const std::string& id, std::uint32_t index,
                     std::size_t size) {
        if (!segment_push(seg, id, index, chunk(size, 'a')))
            ::_exit(3);
    }

    static void crash_at(SealStep point) {
        quillan::testing::set_seal_step_hook([point](SealStep step) {
            if (step == point)
                crash_now();
        });
    }

    TempDir dir;
};

TEST_F(SegmentCrash, AfterBeginTheSessionListsWithNoSegments) {
    record_then([](AppState&, SegmentState&, const std::string&) { crash_now(); });
    const StoredSession session = left_on_disk();
    EXPECT_EQ(session.meta.source, "overlay");
    EXPECT_TRUE(session.segments.empty());
    EXPECT_TRUE(session.truncated);
    EXPECT_EQ(session.total_bytes, 0U);
}

TEST_F(SegmentCrash, BetweenPushesTheOpenSegmentListsWithTheSummedSize) {
    record_then([](AppState&, SegmentState& seg, const std::string& id) {
        push(seg, id, 0, 6'000);
        push(seg, id, 0, 5'880);
        push(seg, id, 0, 120);
        crash_now();
    });
    const StoredSession session = left_on_disk();
    EXPECT_EQ(session.segments, (std::vector<SegmentRecord>{record(0, 12'000, 2'000)}));
    EXPECT_TRUE(session.truncated);
}

TEST_F(SegmentCrash, InASealBeforeTheRenameTheSegmentIsStillEstimated) {
    record_then([](AppState&, SegmentState& seg, const std::string& id) {
        push(seg, id, 0, 6'000);
        crash_at(SealStep::Synced);
        (void)segment_roll(seg, id, 0, 29'950, 1, 14'000);
    });
    const StoredSession session = left_on_disk();
    EXPECT_EQ(session.segments, (std::vector<SegmentRecord>{record(0, 6'000, 1'000)}));
    EXPECT_TRUE(session.truncated);
}

TEST_F(SegmentCrash, AfterTheRenameBeforeTheJournalLineTheSealedFileIsStillListed) {
    record_then([](AppState&, SegmentState& seg, const std::string& id) {
        push(seg, id, 0, 6'000);
        crash_at(SealStep::Renamed);
        (void)segment_roll(seg, id, 0, 29'950, 1, 14'000);
    });
    const StoredSession session = left_on_disk();
    EXPECT_EQ(session.segments, (std::vector<SegmentRecord>{record(0, 6'000, 1'000)}));
    EXPECT_TRUE(fs::exists(session.folder / "000000.seg"));
    EXPECT_FALSE(session.truncated);
}

TEST_F(SegmentCrash, AfterTheSealSegmentsListWithTheirExactFigures) {
    record_then([](AppState&, SegmentState& seg, const std::string& id) {
        push(seg, id, 0, 6'000);
        if (!segment_roll(seg, id, 0, 29'950, 1, 14'000))
            ::_exit(4);
        push(seg, id, 1, 3'000);
        if (!segment_roll(seg, id, 1, 30'010, 2, 0))
            ::_exit(4);
        push(seg, id, 2, 600);
        crash_now();
    });
    const StoredSession session = left_on_disk();
    EXPECT_EQ(session.segments,
              (std::vector<SegmentRecord>{record(0, 6'000, 29'950, 14'000),
                                          record(1, 3'000, 30'010, 0), record(2, 600, 100)}));
    EXPECT_EQ(session.total_duration_ms, 60'060U);
    EXPECT_TRUE(session.truncated);
}

// ---- Through the command table ----

class SegmentCommandTable : public ::testing::Test {
  protected:
    SegmentCommandTable() {
        add_segment_commands(table);
        app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, Settings{}, std::nullopt,
                                       std::nullopt, std::nullopt);
        app.states().emplace<SegmentState>();
    }

    CommandReply call(std::string name, Json args) {
        return test::call_command(table, app, std::move(name), std::move(args));
    }

    TempDir dir;
    test::FakeAppHandle app;
    CommandTable table;
};

// What the windows send and read back, as JSON.
TEST_F(SegmentCommandTable, TakeStreamsThroughTheCommandsAsTheWindowsCallThem) {
    const CommandReply begun = call("segment_begin", Json{{"source", "button"},
                                                          {"mimeType", WEBM},
                                                          {"noteId", nullptr},
                                                          {"recordingId", nullptr}});
    ASSERT_TRUE(begun.ok) << begun.json;
    const std::string id = Json::parse(begun.json).get<std::string>();

    const CommandReply pushed =
        call("segment_push", Json{{"sessionId", id}, {"index", 0}, {"audioB64", chunk(90, 'a')}});
    ASSERT_TRUE(pushed.ok) << pushed.json;
    EXPECT_EQ(Json::parse(pushed.json), Json({{"totalBytes", 90}}));

    const CommandReply rolled = call("segment_roll", Json{{"sessionId", id},
                                                          {"sealIndex", 0},
                                                          {"sealDurationMs", 30'000},
                                                          {"openIndex", 1},
                                                          {"sealSpeechMs", nullptr}});
    ASSERT_TRUE(rolled.ok) << rolled.json;
    EXPECT_EQ(rolled.json, R"({"index":0,"bytes":90,"durationMs":30000,"text":null})");

    const CommandReply finished =
        call("segment_finish",
             Json{{"sessionId", id}, {"index", 1}, {"durationMs", 400}, {"speechMs", 0}});
    ASSERT_TRUE(finished.ok) << finished.json;
    EXPECT_EQ(finished.json, R"({"index":1,"bytes":0,"durationMs":400,"text":null,"speechMs":0})");

    const CommandReply again =
        call("segment_finish", Json{{"sessionId", id}, {"index", 1}, {"durationMs", 400}});
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(Json::parse(again.json),
              fmt::format("Internal error: unknown recording session {}", id));

    const CommandReply discarded = call("discard_session", Json{{"sessionId", id}});
    ASSERT_TRUE(discarded.ok) << discarded.json;
    EXPECT_EQ(discarded.json, "null");
    EXPECT_FALSE(fs::exists(session_dir(dir.path(), id)));
}

TEST_F(SegmentCommandTable, IndexBeyondThirtyTwoBitsIsRefusedBeforeTheCommandRuns) {
    const CommandReply refused =
        call("segment_push",
             Json{{"sessionId", NEVER_CREATED}, {"index", 4294967296ULL}, {"audioB64", ""}});
    ASSERT_FALSE(refused.ok);
    EXPECT_TRUE(Json::parse(refused.json)
                    .get<std::string>()
                    .starts_with("invalid args `index` for command `segment_push`: "));
    const CommandReply accepted =
        call("segment_push",
             Json{{"sessionId", NEVER_CREATED}, {"index", 4294967295ULL}, {"audioB64", ""}});
    EXPECT_EQ(Json::parse(accepted.json),
              fmt::format("Internal error: unknown recording session {}", NEVER_CREATED));
}

TEST_F(SegmentCommandTable, SegmentStateThatWasNeverRegisteredIsNamed) {
    test::FakeAppHandle bare;
    const CommandSpec* spec = table.find("segment_push");
    ASSERT_NE(spec, nullptr);
    const std::optional<Json> args =
        Json{{"sessionId", NEVER_CREATED}, {"index", 0}, {"audioB64", ""}};
    CommandContext context{.app = bare, .window_label = "main"};
    const auto refused = spec->body(ArgReader("segment_push", args), context);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(user_sentence(refused.error()),
              "state not managed for field `seg` on command `segment_push`. You must call "
              "`.manage()` before using this command");
}

}  // namespace
}  // namespace quillan
