// The session store: every take streamed to disk while it is spoken, one folder per take under
// "{data dir}/recordings/{session id}":
//
//   "session.json"     the take's `SessionMeta`, written once through `write_file_atomic`
//   "journal.jsonl"    one compact `SegmentRecord` line per sealed segment, and one more per
//                      transcript found later; only ever appended to
//   "000007.seg"       a sealed segment: its audio bytes exactly as the recorder delivered them
//   "000008.seg.part"  the segment being written
//   "attempts"         how many assembly runs had to send audio
//
// `list_sessions` rebuilds every session from the disk alone, with no help from memory, so a
// take survives a crash of the process at any point: what a crash leaves is read back as far as
// it goes, and one damaged folder never hides the others.
//
// The writing side (`OpenSession`, `SegmentState`) holds the files of the sessions being
// recorded. A session id reaches a path only when it passes `is_valid_session_id`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/managed_state.hpp"
#include "base/strict_json.hpp"

namespace quillan {

// A session may hold at most this many bytes of audio in all its segments together.
inline constexpr std::uint64_t SESSION_BYTE_LIMIT = 4'294'967'296;  // 4 GiB
inline constexpr std::size_t SESSION_WRITE_BUFFER_BYTES = 8'192;

inline constexpr std::string_view SESSION_META_FILE = "session.json";
inline constexpr std::string_view SESSION_JOURNAL_FILE = "journal.jsonl";
inline constexpr std::string_view SESSION_ATTEMPTS_FILE = "attempts";

inline constexpr std::string_view STORAGE_LIMIT_MESSAGE =
    "Recording storage limit reached — stopping to protect free disk space";
// The user sentence of a write the full disk refused (`Classified`, fault `storage`); the windows
// recognise it by "disk is full".
inline constexpr std::string_view DISK_FULL_MESSAGE =
    "The disk is full — Quillan keeps this recording and writes it to disk as soon as there is "
    "room.";

// The description of one take, "session.json"; keys in this order.
struct SessionMeta {
    std::string session_id;                   // "sessionId", also the folder's name
    std::string source;                       // "source", as the caller gave it
    std::string mime_type;                    // "mimeType" of the segments
    std::string started_at;                   // "startedAt", the journal timestamp form
    std::optional<std::string> note_id;       // "noteId": the note this take continues
    std::optional<std::string> recording_id;  // "recordingId", only a valid one

    bool operator==(const SessionMeta&) const = default;
};

// One line of "journal.jsonl"; keys in this order.
struct SegmentRecord {
    std::uint32_t index = 0;                 // "index", from 0 in recording order
    std::uint64_t bytes = 0;                 // "bytes", the size of the segment's file
    std::uint64_t duration_ms = 0;           // "durationMs", as the recorder measured it
    std::optional<std::string> text;         // "text", null until transcribed
    std::optional<std::uint64_t> speech_ms;  // "speechMs", left out when unknown

    bool operator==(const SegmentRecord&) const = default;
};

// A session as `list_sessions` rebuilds it from its folder.
struct StoredSession {
    SessionMeta meta;
    std::filesystem::path folder;         // the listed folder; every path of the session is built
                                          // from it
    std::vector<SegmentRecord> segments;  // one per index, ascending
    std::uint64_t total_bytes = 0;
    std::uint64_t total_duration_ms = 0;
    bool truncated = false;  // a ".part" file was left: cut off while a segment was open
    // Segments without a text whose audio on disk is not what was recorded, by index, with why:
    // part of it could not be written (a hole mark the windows never mended), or its file is
    // empty or gone although its journal line says it held sound. Never sent as they are.
    std::map<std::uint32_t, std::string> damaged;
};

// A folder under "recordings" that looks like a session of ours but cannot be read as one.
struct UnreadableSession {
    std::string name;  // the folder's name, a valid session id
    std::filesystem::path folder;
    std::string reason;  // the error's display text
};

// Everything `scan_sessions` found.
struct SessionScan {
    std::vector<StoredSession> sessions;  // as `list_sessions` answers them
    std::vector<UnreadableSession> unreadable;
};

// The recording-id rule: 1 to 64 ASCII letters, digits and "-".
[[nodiscard]] bool is_valid_session_id(std::string_view id);

// "{data dir}/recordings".
[[nodiscard]] std::filesystem::path sessions_root(const std::filesystem::path& data_dir);
// "{data dir}/recordings/{id}"; builds the path only. The caller has checked the id.
[[nodiscard]] std::filesystem::path session_dir(const std::filesystem::path& data_dir,
                                                std::string_view session_id);

// "000007.seg": the index padded to six digits. "000007.seg.part" for the segment being written.
[[nodiscard]] std::string segment_file_name(std::uint32_t index);
[[nodiscard]] std::string partial_segment_file_name(std::uint32_t index);
// "000007.seg.hole": left beside a segment part of whose audio could not be written, until the
// segment is mended, so that a crash in between still leaves it known as damaged.
[[nodiscard]] std::string segment_hole_file_name(std::uint32_t index);

// A write error as the store answers it: one the full disk refused (ENOSPC, EDQUOT) becomes the
// `storage` fault with `DISK_FULL_MESSAGE`; every other error is answered as it is.
[[nodiscard]] AppError disk_full_or(AppError error);

// Removes the session's folder with everything in it. Success without touching anything for an
// id that is not valid ("..", a path) or a folder that is not there; `Io` when the removal fails
// (part of the folder may be gone by then).
[[nodiscard]] Status delete_session_dir(const std::filesystem::path& data_dir,
                                        std::string_view session_id);

// The JSON objects of the two records, keys in file order ("speechMs" left out when unknown,
// "text" and the optional ids written as null).
[[nodiscard]] Json segment_record_to_json(const SegmentRecord& record);
[[nodiscard]] Json session_meta_to_json(const SessionMeta& meta);

// Appends the compact object of `record` to `out`; `Json` when a text is not valid UTF-8.
[[nodiscard]] Status serialize_segment_record(const SegmentRecord& record, std::string& out);
// The compact object as a new text, without the line feed the journal writer adds.
[[nodiscard]] Result<std::string> segment_journal_line(const SegmentRecord& record);

// Read one object each (white space around it allowed, nothing else); unknown keys skipped;
// "missing field `{}`", "duplicate field `{}`" and type or range errors as `Json`.
[[nodiscard]] Result<SessionMeta> deserialize_session_meta(std::string_view text);
[[nodiscard]] Result<SegmentRecord> deserialize_segment_record(std::string_view text);

// Every session on disk, oldest startedAt first (byte order; equal stamps keep the folder's
// order). A missing "recordings" lists empty; one that cannot be listed is `Io`. A folder whose
// "session.json" is missing is passed over silently; one whose description, journal or entries
// cannot be read, or whose stored id is not valid or not the folder's name, is passed over with
// the line "[segments] passing over the session folder {name}: {reason}" and left on disk.
// Journal lines that do not read (torn by a crash, foreign) are skipped one by one; the last
// line for an index wins, except that a line without text never erases a transcript. A segment
// file with no journal line (sealed or still being written) is listed with its size and a
// duration estimated from it. Takes no lock.
[[nodiscard]] Result<std::vector<StoredSession>> list_sessions(
    const std::filesystem::path& data_dir);

// The listing of `list_sessions` without its log lines, with the folders it passes over beside
// it (those whose folder name is a session id; anything else under "recordings" is not ours).
[[nodiscard]] Result<SessionScan> scan_sessions(const std::filesystem::path& data_dir);

// The one session `session_id` as `list_sessions` would list it, reading its folder alone; none
// for an id that is not valid or a folder that is not there (or is a link). A folder whose
// description cannot be read is its error.
[[nodiscard]] Result<std::optional<StoredSession>> read_session(
    const std::filesystem::path& data_dir, std::string_view session_id);

// Start-up, before anything lists the sessions: every session folder whose "session.json"
// cannot be read gets a new one, rebuilt from the journal record that names the session (its
// source, mime type, start and recording id; the segments are the journal's lines as ever). The
// unreadable file is kept beside it as "session.json.corrupt-{UTC time}". A folder no record
// names, or whose record does not say how its audio is stored, is left as it is. Each rebuild
// is logged "[segments] rebuilt the description of session {id} from its journal record (the
// unreadable one is kept as {name})"; returns how many were rebuilt.
std::size_t rebuild_unreadable_descriptions(const std::filesystem::path& data_dir);

// At most this many sessions are named one by one in the start-up account below.
inline constexpr std::size_t LEFT_SESSIONS_NAMED = 20;

// The start-up account of what earlier runs left in the store, logged before this run opens a
// session of its own, so that a take cut off by a crash is named in the log the moment the
// program is back: one line per session, "[segments] session {id} from an earlier run: started
// {startedAt}, {n} segment(s), {ms} ms of audio, {bytes} bytes", with ", cut off while
// recording" when a segment was left open; past `LEFT_SESSIONS_NAMED` sessions one line
// "[segments] … and {n} more session(s) from earlier runs". A listing that fails logs "[segments]
// could not list the sessions on disk: {}". Returns how many sessions are on disk.
std::size_t log_sessions_left_on_disk(const std::filesystem::path& data_dir);

// The assembly count in the folder's "attempts" file; 0 for a missing or unreadable file or a
// text that is not a decimal u32 (white space around it and one "+" allowed). Never fails.
[[nodiscard]] std::uint32_t read_session_attempts(const std::filesystem::path& folder);
// Replaces the count with `count` (ASCII digits, nothing else) through `write_file_atomic`.
[[nodiscard]] Status write_session_attempts(const std::filesystem::path& folder,
                                            std::uint32_t count);

// A file written through an 8,192-byte buffer. Opened so that others may read, replace and
// delete it while it is open. Closing writes out what the buffer holds, ignoring errors.
class BufferedFileWriter {
  public:
    enum class Mode : std::uint8_t { Truncate, Append };

    // Creates the file (mode 0600) when missing; `Truncate` empties an existing one. A link at
    // the path is refused (`Io`), never followed: a link planted in the data folder must not
    // make the program write outside it.
    [[nodiscard]] static Result<BufferedFileWriter> open(const std::filesystem::path& path,
                                                         Mode mode);

    BufferedFileWriter(BufferedFileWriter&& other) noexcept;
    BufferedFileWriter& operator=(BufferedFileWriter&& other) noexcept;
    BufferedFileWriter(const BufferedFileWriter&) = delete;
    BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;
    ~BufferedFileWriter();

    // Takes `bytes` into the buffer, writing the buffer out first when they do not fit (and
    // writing a piece larger than the buffer straight through). `Io` on a write failure; what
    // was not written stays buffered.
    [[nodiscard]] Status write(std::string_view bytes);
    // Hands everything buffered to the operating system (no sync to the disk).
    [[nodiscard]] Status flush();
    // Flushes, then syncs the file's data to the disk.
    [[nodiscard]] Status sync();
    // Flushes (ignoring errors) and closes; later calls do nothing.
    void close();

  private:
    explicit BufferedFileWriter(int fd) : fd_(fd) {}

    int fd_ = -1;
    std::string buffer_;
};

// The segment being written.
struct OpenSegment {
    std::uint32_t index = 0;
    BufferedFileWriter writer;  // the ".seg.part" file
    std::uint64_t bytes = 0;    // appended to this segment
    // An append failed: what the file holds is not what was recorded. Its hole mark is on disk
    // (as far as the disk took it) until the windows mend the segment from their copy.
    bool hole = false;
};

// One session being written.
struct OpenSession {
    std::filesystem::path folder;
    BufferedFileWriter journal;  // "journal.jsonl", appending
    std::optional<OpenSegment> segment;
    std::uint64_t total = 0;  // bytes appended to all segments since the session was opened
};

// The sessions the windows are recording, by session id. Registered at start-up, empty. One
// mutex for all of them, held across the file work of an append or a seal.
struct SegmentState {
    Mutex<std::map<std::string, OpenSession, std::less<>>> sessions;
};

// Creates the session's folder (and "recordings", mode 0700), writes "session.json" and opens
// "journal.jsonl" for appending. The meta's id must be valid (`Internal` otherwise). `Io` or
// `Json` on failure; what was created stays.
[[nodiscard]] Result<OpenSession> create_session_dir(const std::filesystem::path& data_dir,
                                                     const SessionMeta& meta);

// Creates (or empties) the ".seg.part" file of `index` and makes it the open segment.
// `Internal` "segment {open} is still open; seal it before opening {index}" while one is open.
[[nodiscard]] Status open_segment(OpenSession& session, std::uint32_t index);

// Appends `bytes` to the open segment of `index` and hands them to the operating system.
// Returns the session's new total. `Internal` "no open segment for {index}", "append to segment
// {index} but {open} is open", or `STORAGE_LIMIT_MESSAGE` when the total would pass
// `SESSION_BYTE_LIMIT`; nothing is written then. A write failure is `Io` (`DISK_FULL_MESSAGE`
// for a full disk); the counts stay and the segment is marked as holding a hole.
[[nodiscard]] Result<std::uint64_t> append_segment(OpenSession& session, std::uint32_t index,
                                                   std::string_view bytes);

// Seals the open segment: syncs it, renames it to its ".seg" name and appends its journal line.
// A segment with a hole keeps its hole mark. The session has no open segment afterwards,
// whatever happens. `Internal` "no open segment for
// {index}" or "seal segment {index} but {open} is open" (the partial file is closed and stays);
// `Io` or `Json` when a step fails.
[[nodiscard]] Result<SegmentRecord> seal_segment(OpenSession& session, std::uint32_t index,
                                                 std::uint64_t duration_ms,
                                                 std::optional<std::uint64_t> speech_ms);

// Replaces segment `index` of the session in `folder` by `bytes`, the whole segment as the
// windows kept it: the sealed file is written through `write_file_atomic`, then its partial file
// and its hole mark go, then its journal line (`duration_ms`, `speech_ms`, no text) is appended
// through `journal` (the open session's writer) or, when null, through a writer of its own. The
// session need not be open, but `index` must not be its open segment (the caller checks). `Io`
// (`DISK_FULL_MESSAGE` for a full disk) or `Json`; a crash at any point leaves either the old
// segment with its hole mark or the whole new one.
[[nodiscard]] Result<SegmentRecord> mend_segment(const std::filesystem::path& folder,
                                                 std::uint32_t index, std::string_view bytes,
                                                 std::uint64_t duration_ms,
                                                 std::optional<std::uint64_t> speech_ms,
                                                 BufferedFileWriter* journal);

// Removes the session from the map and hands it over; none when it is not there.
[[nodiscard]] std::optional<OpenSession> take_open_session(
    std::map<std::string, OpenSession, std::less<>>& sessions, std::string_view session_id);

// Writes out both buffers (ignoring errors) and closes the files. Renames nothing: an open
// segment stays on disk as its ".seg.part" file.
void drop_open_session(OpenSession session);

// The steps of a seal after which a crash leaves a distinct state on disk.
enum class SealStep : std::uint8_t {
    Synced,   // the partial file is whole on the disk, not yet renamed
    Renamed,  // the sealed file is in place, its journal line not yet written
};

namespace testing {
// Called at each step of every seal in this process; crash tests end the process there. None
// removes it.
void set_seal_step_hook(std::function<void(SealStep)> hook);
}  // namespace testing

}  // namespace quillan
