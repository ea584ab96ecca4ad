/*
 * Stores every recording session as a folder of its own: a description, numbered audio segment
 * files, an append-only journal with a JSON line per sealed segment, and a small attempts counter.
 * Recording creates the folder, then opens, appends to and seals one segment at a time; the audio
 * sits under a partial name until it is synced and renamed, and its journal line follows last.
 * Reading goes by the journal first and lets the folder listing fill in what a crash kept out of
 * it, then marks segments whose audio is incomplete. Sessions whose description cannot be read are
 * reported apart and may get a new one from the pipeline journal. Ids are checked before they
 * become paths, because the path helpers themselves check nothing.
 */
#include "records/session_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/data_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "records/background.hpp"
#include "records/pipeline_store.hpp"
#include "records/time_text.hpp"

namespace quillan {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SEALED_SUFFIX = ".seg";
constexpr std::string_view PARTIAL_SUFFIX = ".seg.part";
// Wider than the partial segment suffix: a name ending this way flags the session as cut off even
// when no segment index can be read from it.
constexpr std::string_view ANY_PARTIAL_SUFFIX = ".part";
constexpr std::string_view HOLE_SUFFIX = ".seg.hole";

// These two texts are the reasons stored in a session's `damaged` map, keyed by segment index; a
// hole mark takes precedence when both would apply.
constexpr std::string_view HOLE_REASON = "part of its audio could not be written to disk";
constexpr std::string_view EMPTY_FILE_REASON =
    "its audio file is empty or gone, although it was recorded with sound";

// The recorders' audio rates, for a segment whose length was never recorded: the call
// recorder's WAV is a 44-byte header and 16-bit mono samples at 16 kHz, the microphone
// recorder's Opus runs at 48 kbit/s.
constexpr std::uint64_t WAV_HEADER_BYTES = 44;
// 16,000 samples a second at 2 bytes each.
constexpr std::uint64_t WAV_BYTES_PER_SECOND = 32'000;
// 48,000 bits a second divided by 8.
constexpr std::uint64_t OPUS_BYTES_PER_SECOND = 6'000;

using SegmentTable = std::map<std::uint32_t, SegmentRecord>;

// Turns an errno value into an Io failure, or into a Storage one when it means a full disk or
// quota. Callers pass errno at once, before another call can overwrite it.
std::unexpected<AppError> os_failure(int errno_value) {
    return fail(disk_full_or(AppError::io(os_error(errno_value))));
}

// Compares the end of each link's text, since the number is looked for in its printed form. The
// words before the number and the closing bracket are part of the match, so code 28 is not found
// in "(os error 128)".
bool mentions_disk_full(const WrappedError& error) {
    const std::string full = fmt::format("(os error {})", ENOSPC);
    const std::string quota = fmt::format("(os error {})", EDQUOT);
    return std::any_of(error.chain.begin(), error.chain.end(), [&](const ErrorLink& link) {
        return link.text.ends_with(full) || link.text.ends_with(quota);
    });
}

// Best effort: on a disk that refused the audio the mark may be refused too, and the open
// segment's own flag stands for it while the process lives.
void mark_hole(const fs::path& folder, std::uint32_t index) {
    // The mark is an empty file whose mere existence carries the message. Opening without O_EXCL
    // lets a segment be marked twice without an error, which happens when both the append and the
    // seal mark it; O_NOFOLLOW refuses a link standing at that name.
    const fs::path path = folder / segment_hole_file_name(index);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        ::close(fd);
}

// A local static is built on first use, so the lock and the hook exist whenever the first seal or
// the first hook change comes.
std::mutex& seal_hook_lock() {
    static std::mutex lock;
    return lock;
}

std::function<void(SealStep)>& seal_hook() {
    static std::function<void(SealStep)> hook;
    return hook;
}

// The hook runs while its lock is held, so it must not set another hook or seal a segment on the
// same thread: both would wait for this lock.
void reach_seal_step(SealStep step) {
    const std::lock_guard guard(seal_hook_lock());
    if (seal_hook())
        seal_hook()(step);
}

// Text made of nothing but white space counts as no text, so it cannot displace a real transcript
// in `merge_segment`.
bool holds_text(const std::optional<std::string>& text) {
    return text && !trim_unicode(*text).empty();
}

// Reads the value as 64 bits and checks the range before narrowing; a bare cast would turn
// 4294967296 into index 0 and attach the line to the wrong segment.
Result<std::uint32_t> read_u32_field(const RecordFields& fields, std::string_view key) {
    const std::uint64_t value = TRY(fields.required_u64(key));
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        return fail(
            AppError::json(fmt::format("invalid value: an integer above {}, expected u32 "
                                       "at {}",
                                       std::numeric_limits<std::uint32_t>::max(), key)));
    }
    return static_cast<std::uint32_t>(value);
}

// The index a segment file's name carries before `suffix`: decimal digits, one leading "+"
// tolerated, within 32 bits.
std::optional<std::uint32_t> index_in_name(std::string_view name, std::string_view suffix) {
    // With suffix ".seg", "000012.seg" gives 12 and "+7.seg" gives 7, while "000012.seg.part" and
    // "a1.seg" give none. Leading zeros and length do not matter, only the value does.
    if (!name.ends_with(suffix))
        return std::nullopt;
    std::string_view digits = name.substr(0, name.size() - suffix.size());
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // The limit is tested after every digit, so the value going into this step fits 32 bits
        // and ten times it cannot overflow 64.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// A WAV file of 64,044 bytes gives 64,000 * 1000 / 32,000 = 2000 ms; any other type is reckoned as
// Opus, where 12,000 bytes also give 2000 ms. Container overhead is not deducted for Opus, so that
// figure is an estimate.
std::uint64_t estimated_duration_ms(std::uint64_t size, std::string_view mime_type) {
    if (mime_type.find("wav") != std::string_view::npos) {
        // The count is in bytes, not samples. A file no longer than its header gives 0 instead of
        // wrapping below zero.
        const std::uint64_t samples = size > WAV_HEADER_BYTES ? size - WAV_HEADER_BYTES : 0;
        return samples * 1000 / WAV_BYTES_PER_SECOND;
    }
    return size * 1000 / OPUS_BYTES_PER_SECOND;
}

// The last line for an index wins, except that a line without text never erases a transcript.
void merge_segment(SegmentTable& table, SegmentRecord record) {
    auto held = table.find(record.index);
    if (held == table.end()) {
        table.emplace(record.index, std::move(record));
        return;
    }
    // The later line is dropped whole here, its size and length included. This is what lets a line
    // without text, such as the one `mend_segment` appends, follow a transcribed one without
    // losing the transcript.
    if (!holds_text(record.text) && holds_text(held->second.text))
        return;
    held->second = std::move(record);
}

// One journal line on its own: a line torn by a crash, cut inside a character, or written by
// someone else costs that line only.
std::optional<SegmentRecord> read_journal_line(std::string_view line) {
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    // Checked before the Unicode trim and the JSON parser see the bytes, since a line torn inside
    // a character is not valid text.
    if (!is_valid_utf8(line))
        return std::nullopt;
    line = trim_unicode(line);
    if (line.empty())
        return std::nullopt;
    auto record = deserialize_segment_record(line);
    if (!record)
        return std::nullopt;
    return std::move(*record);
}

// A session without a journal leaves the table empty and succeeds, while a journal that exists but
// cannot be read fails the whole session. Bad lines inside it are skipped.
Status read_journal(const fs::path& folder, SegmentTable& table) {
    const fs::path path = folder / SESSION_JOURNAL_FILE;
    if (!file_present(path))
        return {};
    const std::string bytes = TRY(read_file_bytes(path));
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        // When no line break is left, `end` is npos and this takes everything that remains, so a
        // last line without its line break is still tried.
        const std::string_view line = rest.substr(0, end);
        if (auto record = read_journal_line(line))
            merge_segment(table, std::move(*record));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return {};
}

// Index and size as found on disk, which may differ from what the journal says about the same
// segment.
struct SegmentFile {
    std::uint32_t index = 0;
    std::uint64_t size = 0;
};

// What one pass over a session folder finds. Empty files are kept because `find_damage` must tell
// an empty sealed file from one that is simply not there.
struct FolderFiles {
    std::vector<SegmentFile> sealed;   // empty ones included
    std::vector<SegmentFile> partial;  // empty ones included
    std::vector<std::uint32_t> holes;
    bool truncated = false;
};

// Lists the folder once and sorts the names by suffix. Files that belong to the session but are
// not segments, such as the description and the journal, yield no index and fall through.
Result<FolderFiles> read_segment_files(const fs::path& folder) {
    FolderFiles files;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return fail(AppError::io(error));
    for (auto entry = fs::begin(entries); entry != fs::end(entries); entry.increment(error)) {
        if (error)
            return fail(AppError::io(error));
        const std::string name = entry->path().filename().string();
        // The suffix and index checks work on text; a name that is not valid UTF-8 is nothing this
        // store writes.
        if (!is_valid_utf8(name))
            continue;
        // A mark goes into its own list and ends the step here, so it is not taken for audio.
        if (name.ends_with(HOLE_SUFFIX)) {
            if (const auto index = index_in_name(name, HOLE_SUFFIX))
                files.holes.push_back(*index);
            continue;
        }
        // Set before the index is read, so a leftover with an unusual name still shows that
        // writing was interrupted.
        if (name.ends_with(ANY_PARTIAL_SUFFIX))
            files.truncated = true;
        const bool partial = name.ends_with(PARTIAL_SUFFIX);
        // "000003.seg.part" does not end in ".seg", so the suffix has to be chosen first for the
        // digits to be cut out correctly.
        const auto index = index_in_name(name, partial ? PARTIAL_SUFFIX : SEALED_SUFFIX);
        if (!index)
            continue;
        std::error_code size_error;
        const std::uintmax_t size = entry->file_size(size_error);
        if (size_error)
            continue;
        (partial ? files.partial : files.sealed)
            .push_back({.index = *index, .size = static_cast<std::uint64_t>(size)});
    }
    return files;
}

// A segment file without a journal line: a crash came before the line (sealed file) or before
// the seal (partial file). It is listed with its size and an estimated length; a sealed file
// wins over a partial one of the same index, and the journal over both.
void add_unjournalled(SegmentTable& table, const std::vector<SegmentFile>& files,
                      std::string_view mime_type) {
    for (const SegmentFile& file : files) {
        // An empty file has no audio to list. If the journal claims sound for it, `find_damage`
        // still finds it through the file list. The check against the table makes call order
        // matter: whoever adds an index first keeps it.
        if (file.size == 0 || table.contains(file.index))
            continue;
        table.emplace(file.index,
                      SegmentRecord{.index = file.index,
                                    .bytes = file.size,
                                    .duration_ms = estimated_duration_ms(file.size, mime_type),
                                    .text = std::nullopt,
                                    .speech_ms = std::nullopt});
    }
}

// None means there is no such file, which differs from a size of 0: the caller goes on to the
// partial files only for none.
std::optional<std::uint64_t> file_size_of(const std::vector<SegmentFile>& files,
                                          std::uint32_t index) {
    for (const SegmentFile& file : files) {
        if (file.index == index)
            return file.size;
    }
    return std::nullopt;
}

// A segment that still needs its audio must have it whole: one with a hole mark, or one whose
// journal line says it held sound while its file is empty or gone, would otherwise be sent as
// it is (and an empty file answered as silence), and the take delivered as if whole.
void find_damage(StoredSession& session, SegmentTable& table, const FolderFiles& files) {
    // Runs after the journal and both file lists are merged, since it judges the finished table. A
    // segment that already has its text is passed by, because its audio is no longer needed.
    for (const std::uint32_t index : files.holes) {
        // A mark may be all that is left of a segment. It then gets an entry with no bytes, so the
        // gap shows in the segment list instead of the numbering silently skipping it.
        auto [found, added] = table.try_emplace(index, SegmentRecord{.index = index});
        if (!found->second.text)
            session.damaged.emplace(index, HOLE_REASON);
    }
    for (const auto& [index, record] : table) {
        if (record.text || session.damaged.contains(index))
            continue;
        // Only a measured 0 counts as silence; an absent value means nobody measured. With 9000
        // bytes journalled and the file gone, a speech value of 0 passes, while an absent one
        // makes the segment damaged.
        const bool silent = record.speech_ms == std::uint64_t{0};
        const bool had_sound = record.bytes > 0 || record.speech_ms.value_or(0) > 0;
        if (silent || !had_sound)
            continue;
        // A sealed file of size 0 ends the search here and is not replaced by a partial one with
        // the same index.
        const auto size = file_size_of(files.sealed, index).or_else([&] {
            return file_size_of(files.partial, index);
        });
        if (size.value_or(0) == 0)
            session.damaged.emplace(index, EMPTY_FILE_REASON);
    }
}

Result<SessionMeta> read_meta(const fs::path& folder) {
    const std::string bytes = TRY(read_file_bytes(folder / SESSION_META_FILE));
    return deserialize_session_meta(bytes);
}

// The session of one folder; none when the folder is not a session (no "session.json"). An
// error says why a session folder cannot be read.
Result<std::optional<StoredSession>> read_session_folder(const fs::path& folder) {
    // No description means a success holding nothing, which callers skip without a log line,
    // unlike the errors below.
    if (!file_present(folder / SESSION_META_FILE))
        return std::optional<StoredSession>();
    const std::string name = folder.filename().string();
    if (!is_valid_session_id(name))
        return fail(AppError::other("its name is not a session id"));
    StoredSession session;
    session.meta = TRY(read_meta(folder));
    if (!is_valid_session_id(session.meta.session_id))
        return fail(AppError::other("its stored session id is not valid"));
    // Other calls build the folder's path from the stored id, so an id naming another folder would
    // send them to the wrong session.
    if (session.meta.session_id != name)
        return fail(AppError::other("its stored session id is not the folder's name"));
    // Only a valid recording id is ever stored; anything else names no journal record.
    if (session.meta.recording_id && !is_valid_recording_id(*session.meta.recording_id))
        session.meta.recording_id.reset();
    session.folder = folder;

    // The order sets the precedence: journal lines go in first, then sealed files, then partial
    // ones, and each later source adds only indexes still missing.
    SegmentTable table;
    TRY(read_journal(folder, table));
    const FolderFiles files = TRY(read_segment_files(folder));
    add_unjournalled(table, files.sealed, session.meta.mime_type);
    add_unjournalled(table, files.partial, session.meta.mime_type);
    find_damage(session, table, files);
    session.truncated = files.truncated;
    // The table is ordered by index, so the segments come out in recording order however the
    // journal lines or directory entries were ordered. Damaged segments stay in the list and count
    // in the totals.
    for (auto& [index, record] : table) {
        session.total_bytes += record.bytes;
        session.total_duration_ms += record.duration_ms;
        session.segments.push_back(std::move(record));
    }
    return std::optional<StoredSession>(std::move(session));
}

void log_passed_over(const fs::path& folder, const AppError& why) {
    const std::string name = folder.filename().string();
    // A name from the disk reaches the log only when it is a plain session id.
    if (is_valid_session_id(name))
        log_fmt("[segments] passing over the session folder {}: {}", name, why.display());
    else
        log_fmt("[segments] passing over a session folder: {}", why.display());
}

// One write call may take fewer bytes than asked, so the loop goes on with the rest, and an
// interrupted call is repeated. On failure the caller does not learn how much was written.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return os_failure(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

// The shared rule of letters, digits and "-" excludes dots and slashes, so a valid id is one plain
// folder name and cannot lead out of the recordings folder.
bool is_valid_session_id(std::string_view id) {
    return is_valid_recording_id(id);
}

fs::path sessions_root(const fs::path& data_dir) {
    return data_dir / RECORDINGS_FOLDER;
}

// Joins without checking the id; callers check it first.
fs::path session_dir(const fs::path& data_dir, std::string_view session_id) {
    return sessions_root(data_dir) / session_id;
}

// Pads to six digits but does not cut: 7 gives "000007.seg" and 1234567 gives "1234567.seg".
// `index_in_name` reads both back.
std::string segment_file_name(std::uint32_t index) {
    return fmt::format("{:06}{}", index, SEALED_SUFFIX);
}

std::string partial_segment_file_name(std::uint32_t index) {
    return fmt::format("{:06}{}", index, PARTIAL_SUFFIX);
}

std::string segment_hole_file_name(std::uint32_t index) {
    return fmt::format("{:06}{}", index, HOLE_SUFFIX);
}

// Leaves an error as it is unless it is an Io error whose source chain ends a link with the
// full-disk or quota number. The original text goes along as the detail of the new error.
AppError disk_full_or(AppError error) {
    if (error.kind() != AppError::Kind::Io || error.source() == nullptr ||
        !mentions_disk_full(*error.source()))
        return error;
    return classified_error(Fault::Storage, DISK_FULL_MESSAGE, error.display());
}

// An invalid id or a missing folder counts as success, so deleting twice is fine. If the folder's
// name is a link, the link itself is removed and not what it points to.
Status delete_session_dir(const fs::path& data_dir, std::string_view session_id) {
    if (!is_valid_session_id(session_id))
        return {};
    const fs::path folder = session_dir(data_dir, session_id);
    std::error_code error;
    (void)fs::symlink_status(folder, error);
    if (error)
        return {};
    fs::remove_all(folder, error);
    if (error)
        return fail(AppError::io(error));
    return {};
}

Json segment_record_to_json(const SegmentRecord& record) {
    Json object = Json::object();
    object["index"] = record.index;
    object["bytes"] = record.bytes;
    object["durationMs"] = record.duration_ms;
    object["text"] = optional_text(record.text);
    // The key is left out when nothing was measured, so a reader can tell that from a measured 0,
    // a difference `find_damage` depends on.
    if (record.speech_ms)
        object["speechMs"] = *record.speech_ms;
    return object;
}

Json session_meta_to_json(const SessionMeta& meta) {
    Json object = Json::object();
    object["sessionId"] = meta.session_id;
    object["source"] = meta.source;
    object["mimeType"] = meta.mime_type;
    object["startedAt"] = meta.started_at;
    object["noteId"] = optional_text(meta.note_id);
    object["recordingId"] = optional_text(meta.recording_id);
    return object;
}

// Appends to `out` and leaves it untouched when the record cannot be serialised.
Status serialize_segment_record(const SegmentRecord& record, std::string& out) {
    out += TRY(dump_compact(segment_record_to_json(record)));
    return {};
}

// The line comes without its line break; the callers add it before writing.
Result<std::string> segment_journal_line(const SegmentRecord& record) {
    std::string line;
    line.reserve(128);
    TRY(serialize_segment_record(record, line));
    return line;
}

// Checks the shape only: the note and recording ids may be absent, the other four may not. Whether
// the ids are valid is left to `read_session_folder`.
Result<SessionMeta> deserialize_session_meta(std::string_view text) {
    const Json value = TRY(parse_strict_json(text));
    const RecordFields fields = TRY(RecordFields::read(
        value, "struct SessionMeta",
        {"sessionId", "source", "mimeType", "startedAt", "noteId", "recordingId"}, ""));
    SessionMeta meta;
    meta.session_id = TRY(fields.required_string("sessionId"));
    meta.source = TRY(fields.required_string("source"));
    meta.mime_type = TRY(fields.required_string("mimeType"));
    meta.started_at = TRY(fields.required_string("startedAt"));
    meta.note_id = TRY(fields.optional_string("noteId"));
    meta.recording_id = TRY(fields.optional_string("recordingId"));
    return meta;
}

// One field of the wrong type or out of range refuses the record, which in the journal costs that
// line and no other.
Result<SegmentRecord> deserialize_segment_record(std::string_view text) {
    const Json value = TRY(parse_strict_json(text));
    const RecordFields fields = TRY(RecordFields::read(
        value, "struct SegmentRecord", {"index", "bytes", "durationMs", "text", "speechMs"}, ""));
    SegmentRecord record;
    record.index = TRY(read_u32_field(fields, "index"));
    record.bytes = TRY(fields.required_u64("bytes"));
    record.duration_ms = TRY(fields.required_u64("durationMs"));
    record.text = TRY(fields.optional_string("text"));
    record.speech_ms = TRY(fields.optional_u64("speechMs"));
    return record;
}

namespace {

// A folder that looked like a session but could not be read, with the reason; callers either log
// it or report it.
struct PassedOver {
    fs::path folder;
    AppError why;
};

// Every folder under "recordings" read as a session; the ones that cannot be read are handed
// back beside them.
Result<std::vector<StoredSession>> read_all_sessions(const fs::path& data_dir,
                                                     std::vector<PassedOver>& passed_over) {
    std::vector<StoredSession> sessions;
    const fs::path root = sessions_root(data_dir);
    std::error_code error;
    (void)fs::status(root, error);
    // Before the first recording there is no recordings folder, and that is an empty list rather
    // than an error.
    if (error)
        return sessions;
    fs::directory_iterator entries(root, error);
    if (error)
        return fail(AppError::io(error));
    for (auto entry = fs::begin(entries); entry != fs::end(entries); entry.increment(error)) {
        if (error)
            return fail(AppError::io(error));
        std::error_code type_error;
        // A link is never a session folder of ours: its target lies outside the store.
        if (!fs::is_directory(entry->symlink_status(type_error)) || type_error)
            continue;
        // Three outcomes: an error puts the folder on the passed-over list, a success holding
        // nothing skips it quietly, and a session joins the result. One bad folder does not stop
        // the others from being listed.
        auto session = read_session_folder(entry->path());
        if (!session) {
            passed_over.push_back({entry->path(), std::move(session).error()});
            continue;
        }
        if (*session)
            sessions.push_back(std::move(**session));
    }
    // Oldest first, comparing the start stamps as text; equal stamps keep the order the folder
    // gave them.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const StoredSession& a, const StoredSession& b) {
                         return a.meta.started_at < b.meta.started_at;
                     });
    return sessions;
}

// Whether the folder's own description is what cannot be read.
bool description_unreadable(const fs::path& folder) {
    // A session can also be passed over because its journal or its folder listing failed, and a
    // new description would not help there. Reading the description again by itself tells the
    // cases apart.
    const auto meta = read_meta(folder);
    return !meta || meta->session_id != folder.filename().string();
}

// The rename puts the file back under its old name in one step and replaces whatever a failed
// write left there.
Status restore_description(const fs::path& backup, const fs::path& folder) {
    std::error_code error;
    fs::rename(backup, folder / SESSION_META_FILE, error);
    if (error)
        return fail(AppError::io(error));
    return {};
}

// The description the journal record gives; none when it does not say how the audio is stored.
std::optional<SessionMeta> description_from_record(std::string_view session_id,
                                                   const PipelineRecord& record) {
    if (!record.mime_type)
        return std::nullopt;
    // The id is the folder's own name, so the rebuilt description passes the name check at the
    // next read. The note id is left empty even if the journal record has one.
    return SessionMeta{.session_id = std::string(session_id),
                       .source = record.source,
                       .mime_type = *record.mime_type,
                       .started_at = record.started_at,
                       .note_id = std::nullopt,
                       .recording_id = record.recording_id};
}

// Moves the unreadable file aside, writes the new one, and moves the old one back if that fails.
// Returns true only when the new description is in place.
bool rebuild_description(const UnreadableSession& bad, const SessionMeta& meta) {
    auto backup = set_aside_unreadable_file(bad.folder / SESSION_META_FILE,
                                            format_compact_utc_stamp(real_clock().utc_now()),
                                            UnmovedFile::LeftAsItIs);
    if (!backup) {
        log_fmt("[segments] could not move the unreadable description of session {} aside: {}",
                bad.name, backup.error().display());
        return false;
    }
    auto description = dump_pretty(session_meta_to_json(meta));
    // A failure to serialise and a failure to write end in the same status, so both lead to the
    // old file being put back.
    Status written = description ? write_file_atomic(bad.folder / SESSION_META_FILE, *description)
                                 : Status(fail(std::move(description).error()));
    if (!written) {
        // Put back: a folder without a description would not even be listed as damaged.
        (void)restore_description(*backup, bad.folder);
        log_fmt("[segments] could not rebuild the description of session {}: {}", bad.name,
                written.error().display());
        return false;
    }
    log_fmt(
        "[segments] rebuilt the description of session {} from its journal record (the "
        "unreadable one is kept as {})",
        bad.name, backup->filename().string());
    return true;
}

}  // namespace

// Logs what it passed over and does so even when the listing as a whole fails.
Result<std::vector<StoredSession>> list_sessions(const fs::path& data_dir) {
    std::vector<PassedOver> passed_over;
    auto sessions = read_all_sessions(data_dir, passed_over);
    for (const PassedOver& folder : passed_over)
        log_passed_over(folder.folder, folder.why);
    return sessions;
}

// The same reading as `list_sessions`, but unreadable folders are handed to the caller instead of
// logged.
Result<SessionScan> scan_sessions(const fs::path& data_dir) {
    std::vector<PassedOver> passed_over;
    SessionScan scan;
    scan.sessions = TRY(read_all_sessions(data_dir, passed_over));
    for (PassedOver& folder : passed_over) {
        std::string name = folder.folder.filename().string();
        // Without a valid id a folder cannot be addressed by the other calls, so it is left out of
        // the report.
        if (!is_valid_session_id(name))
            continue;
        scan.unreadable.push_back(
            {.name = std::move(name), .folder = folder.folder, .reason = folder.why.display()});
    }
    return scan;
}

// None covers an invalid id, a missing folder and a folder without a description; an error means
// the session is there but cannot be read.
Result<std::optional<StoredSession>> read_session(const fs::path& data_dir,
                                                  std::string_view session_id) {
    if (!is_valid_session_id(session_id))
        return std::optional<StoredSession>();
    const fs::path folder = session_dir(data_dir, session_id);
    std::error_code error;
    // Looks at the entry itself, so a link to a folder is not accepted as a session.
    if (!fs::is_directory(fs::symlink_status(folder, error)) || error)
        return std::optional<StoredSession>();
    return read_session_folder(folder);
}

// Listing the pipeline records takes the journal lock, which is not re-entrant, so the caller must
// not hold it. Returns how many descriptions were rebuilt; a failed scan gives 0.
std::size_t rebuild_unreadable_descriptions(const fs::path& data_dir) {
    const auto scan = scan_sessions(data_dir);
    if (!scan || scan->unreadable.empty())
        return 0;
    // One listing of the journal for all of them; the newest record naming a session wins.
    std::map<std::string, PipelineRecord, std::less<>> by_session;
    for (PipelineRecord& record : list_pipeline_records(data_dir)) {
        // The listing comes newest first and `try_emplace` keeps the first entry for a key, so
        // older records of the same session change nothing.
        if (record.session_id)
            by_session.try_emplace(*record.session_id, std::move(record));
    }
    std::size_t rebuilt = 0;
    for (const UnreadableSession& bad : scan->unreadable) {
        // Tested again on disk, so that a readable description is not replaced just because some
        // other part of the session failed.
        if (!file_present(bad.folder / SESSION_META_FILE) || !description_unreadable(bad.folder))
            continue;
        const auto record = by_session.find(bad.name);
        const auto meta = record == by_session.end()
                              ? std::nullopt
                              : description_from_record(bad.name, record->second);
        if (!meta) {
            log_fmt(
                "[segments] the description of session {} cannot be read ({}) and no journal "
                "record tells enough to rebuild it — it is listed as damaged",
                bad.name, bad.reason);
            continue;
        }
        if (rebuild_description(bad, *meta))
            ++rebuilt;
    }
    return rebuilt;
}

// The return value counts all sessions found, not just those named in the log. The list is sorted
// oldest first, so the named ones are the oldest; a failed listing returns 0.
std::size_t log_sessions_left_on_disk(const fs::path& data_dir) {
    const auto sessions = list_sessions(data_dir);
    if (!sessions) {
        log_fmt("[segments] could not list the sessions on disk: {}", sessions.error().display());
        return 0;
    }
    for (std::size_t index = 0; index < sessions->size() && index < LEFT_SESSIONS_NAMED; ++index) {
        const StoredSession& session = (*sessions)[index];
        log_fmt(
            "[segments] session {} from an earlier run: started {}, {} segment(s), {} ms of "
            "audio, {} bytes{}",
            session.meta.session_id, session.meta.started_at, session.segments.size(),
            session.total_duration_ms, session.total_bytes,
            session.truncated ? ", cut off while recording" : "");
    }
    if (sessions->size() > LEFT_SESSIONS_NAMED) {
        log_fmt("[segments] … and {} more session(s) from earlier runs",
                sessions->size() - LEFT_SESSIONS_NAMED);
    }
    return sessions->size();
}

// Does not fail: a missing file, an empty one, a stray character or a number above 32 bits all
// read as 0. " +3" followed by a line break gives 3, "3x" gives 0.
std::uint32_t read_session_attempts(const fs::path& folder) {
    const auto bytes = read_file_bytes(folder / SESSION_ATTEMPTS_FILE);
    if (!bytes)
        return 0;
    std::string_view text = trim_unicode(*bytes);
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return 0;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max())
            return 0;
    }
    return static_cast<std::uint32_t>(value);
}

// Replaced as a whole, because a half-written number would read back as a smaller count or as 0.
Status write_session_attempts(const fs::path& folder, std::uint32_t count) {
    return write_file_atomic(folder / SESSION_ATTEMPTS_FILE, std::to_string(count));
}

// Truncate starts a segment file from nothing, Append keeps earlier journal lines and puts each
// write at the end. The owner-only mode applies when the file is created, and a link at that name
// is refused.
Result<BufferedFileWriter> BufferedFileWriter::open(const fs::path& path, Mode mode) {
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (mode == Mode::Truncate ? O_TRUNC : O_APPEND);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0)
        return os_failure(errno);
    return BufferedFileWriter(fd);
}

// The source is left with descriptor -1, so its destructor closes nothing and the descriptor has
// one owner.
BufferedFileWriter::BufferedFileWriter(BufferedFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {
    // A moved-from string may still hold text, so it is emptied explicitly.
    other.buffer_.clear();
}

BufferedFileWriter& BufferedFileWriter::operator=(BufferedFileWriter&& other) noexcept {
    if (this != &other) {
        // The file held so far is flushed and closed before the other one is taken over; otherwise
        // its descriptor would leak and its buffered bytes would be lost.
        close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        other.buffer_.clear();
    }
    return *this;
}

BufferedFileWriter::~BufferedFileWriter() {
    // Buffered bytes are still written here, but a failure cannot be reported. Code that must know
    // calls `flush` or `sync` first.
    close();
}

Status BufferedFileWriter::write(std::string_view bytes) {
    if (fd_ < 0)
        return os_failure(EBADF);
    // Held bytes go out before the new ones, so the file keeps the order of the calls.
    if (buffer_.size() + bytes.size() > SESSION_WRITE_BUFFER_BYTES)
        TRY(flush());
    // A piece this large skips the buffer, which is empty by now: had it held even one byte, the
    // sum would have passed the limit and been flushed above.
    if (bytes.size() >= SESSION_WRITE_BUFFER_BYTES)
        return write_all(fd_, bytes);
    buffer_.append(bytes);
    return {};
}

// Hands the buffer to the system but does not force it to the disk; `sync` does that.
Status BufferedFileWriter::flush() {
    if (fd_ < 0)
        return os_failure(EBADF);
    std::string_view pending = buffer_;
    while (!pending.empty()) {
        const ssize_t written = ::write(fd_, pending.data(), pending.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // Saved before the buffer is edited, since that call might change errno.
            const int cause = errno;
            // Drops just what was written, so a later flush continues at the right byte: with 100
            // held and 60 written, the last 40 remain.
            buffer_.erase(0, buffer_.size() - pending.size());
            return os_failure(cause);
        }
        pending.remove_prefix(static_cast<std::size_t>(written));
    }
    buffer_.clear();
    return {};
}

Status BufferedFileWriter::sync() {
    // fsync covers only bytes the system already has, so the buffer must be emptied first.
    TRY(flush());
    if (::fsync(fd_) != 0)
        return os_failure(errno);
    return {};
}

// May be called again without effect. Descriptor -1 marks the writer closed, and later writes or
// flushes then fail with EBADF.
void BufferedFileWriter::close() {
    if (fd_ < 0)
        return;
    (void)flush();
    ::close(fd_);
    fd_ = -1;
    buffer_.clear();
}

// The description is written before the journal is opened, because a folder without one is not
// taken for a session. Calling this for an existing session replaces the description but keeps its
// journal lines.
Result<OpenSession> create_session_dir(const fs::path& data_dir, const SessionMeta& meta) {
    if (!is_valid_session_id(meta.session_id))
        return fail(AppError::internal("a session needs a valid session id"));
    const fs::path folder = session_dir(data_dir, meta.session_id);
    TRY(ensure_private_dir(folder));
    const std::string description = TRY(dump_pretty(session_meta_to_json(meta)));
    // Atomic: a crash during this write must not leave a half description, which would cost
    // the whole take.
    TRY(write_file_atomic(folder / SESSION_META_FILE, description));
    BufferedFileWriter journal = TRY(
        BufferedFileWriter::open(folder / SESSION_JOURNAL_FILE, BufferedFileWriter::Mode::Append));
    return OpenSession{.folder = folder, .journal = std::move(journal), .segment = {}, .total = 0};
}

// One segment at a time: an open one is refused rather than replaced, so its audio is not dropped
// unsealed.
Status open_segment(OpenSession& session, std::uint32_t index) {
    if (session.segment) {
        return fail(AppError::internal(fmt::format(
            "segment {} is still open; seal it before opening {}", session.segment->index, index)));
    }
    // A partial file left under the same index is emptied, so old audio does not mix with the new.
    BufferedFileWriter writer = TRY(BufferedFileWriter::open(
        session.folder / partial_segment_file_name(index), BufferedFileWriter::Mode::Truncate));
    session.segment = OpenSegment{.index = index, .writer = std::move(writer), .bytes = 0};
    return {};
}

// Success means the bytes were handed to the system, and the return value is the session's total
// over all its segments.
Result<std::uint64_t> append_segment(OpenSession& session, std::uint32_t index,
                                     std::string_view bytes) {
    if (!session.segment)
        return fail(AppError::internal(fmt::format("no open segment for {}", index)));
    OpenSegment& segment = *session.segment;
    if (segment.index != index) {
        return fail(AppError::internal(
            fmt::format("append to segment {} but {} is open", index, segment.index)));
    }
    // The total never passes the limit, so the subtraction cannot wrap.
    if (bytes.size() > SESSION_BYTE_LIMIT - session.total)
        return fail(AppError::internal(std::string(STORAGE_LIMIT_MESSAGE)));
    // Flushed on every call, so a full disk shows up at the piece that met it and a crash of the
    // process does not take buffered audio along.
    Status written = segment.writer.write(bytes);
    if (written)
        written = segment.writer.flush();
    if (!written) {
        // Later pieces may well succeed and hide the gap, so it is noted both in memory and on
        // disk, and the segment is judged damaged when read back.
        segment.hole = true;
        mark_hole(session.folder, index);
        return fail(std::move(written).error());
    }
    // Counted only after success, so the sizes cover accepted pieces and a failed one uses up none
    // of the limit.
    segment.bytes += bytes.size();
    session.total += bytes.size();
    return session.total;
}

// The order is mark, sync, rename, journal line. A crash after any step leaves something the
// reader recognises: a partial file, a sealed file without a line, or both file and line.
Result<SegmentRecord> seal_segment(OpenSession& session, std::uint32_t index,
                                   std::uint64_t duration_ms,
                                   std::optional<std::uint64_t> speech_ms) {
    // Taken out before any check, so no return path leaves the session with a segment open and the
    // next one can be opened even after a failure.
    std::optional<OpenSegment> segment = std::exchange(session.segment, std::nullopt);
    if (!segment)
        return fail(AppError::internal(fmt::format("no open segment for {}", index)));
    if (segment->index != index) {
        segment->writer.close();
        return fail(AppError::internal(
            fmt::format("seal segment {} but {} is open", index, segment->index)));
    }
    // Tried again because the first mark may have been refused by the same full disk. It comes
    // before the rename, so the sealed name does not appear ahead of its mark.
    if (segment->hole)
        mark_hole(session.folder, index);
    // Synced before the rename, so the sealed name stands for audio that has reached the disk. On
    // failure the file keeps its partial name and a later read lists it from there.
    if (Status synced = segment->writer.sync(); !synced) {
        segment->writer.close();
        return fail(std::move(synced).error());
    }
    reach_seal_step(SealStep::Synced);
    segment->writer.close();
    std::error_code error;
    fs::rename(session.folder / partial_segment_file_name(index),
               session.folder / segment_file_name(index), error);
    if (error)
        return fail(AppError::io(error));
    reach_seal_step(SealStep::Renamed);

    // The text stays empty at this point; a later line for the same index can bring it, and
    // `merge_segment` then takes that line.
    SegmentRecord record{.index = index,
                         .bytes = segment->bytes,
                         .duration_ms = duration_ms,
                         .text = std::nullopt,
                         .speech_ms = speech_ms};
    // If the line cannot be written, the caller gets an error although the file is already sealed;
    // the next read lists it by size with an estimated length.
    std::string line = TRY(segment_journal_line(record));
    line.push_back('\n');
    TRY(session.journal.write(line));
    TRY(session.journal.flush());
    return record;
}

// Replaces a segment with complete audio, whatever state its files were in, and journals its new
// size and length. With a null `journal` it opens the session's journal itself for this one line.
Result<SegmentRecord> mend_segment(const fs::path& folder, std::uint32_t index,
                                   std::string_view bytes, std::uint64_t duration_ms,
                                   std::optional<std::uint64_t> speech_ms,
                                   BufferedFileWriter* journal) {
    if (Status written = write_file_atomic(folder / segment_file_name(index), bytes); !written)
        return fail(disk_full_or(std::move(written).error()));
    // The whole segment is in place before its mark goes: a crash in between leaves it marked,
    // never a hole unmarked.
    std::error_code ignored;
    // A leftover partial file would keep the session flagged as cut off. A failed removal is
    // ignored, as the sealed file takes precedence over it.
    fs::remove(folder / partial_segment_file_name(index), ignored);
    fs::remove(folder / segment_hole_file_name(index), ignored);
    const SegmentRecord record{.index = index,
                               .bytes = bytes.size(),
                               .duration_ms = duration_ms,
                               .text = std::nullopt,
                               .speech_ms = speech_ms};
    std::string line = TRY(segment_journal_line(record));
    line.push_back('\n');
    // Declared outside the branch so that the writer lives as long as the pointer to it is used.
    std::optional<BufferedFileWriter> own;
    if (journal == nullptr) {
        own = TRY(BufferedFileWriter::open(folder / SESSION_JOURNAL_FILE,
                                           BufferedFileWriter::Mode::Append));
        journal = &*own;
    }
    TRY(journal->write(line));
    TRY(journal->flush());
    return record;
}

// Moves the session out and erases its entry, so the caller becomes its one owner and a second
// call for the same id finds nothing. No lock is taken here; the map's owner has to guard it.
std::optional<OpenSession> take_open_session(
    std::map<std::string, OpenSession, std::less<>>& sessions, std::string_view session_id) {
    const auto found = sessions.find(session_id);
    if (found == sessions.end())
        return std::nullopt;
    OpenSession session = std::move(found->second);
    sessions.erase(found);
    return session;
}

// Takes the session by value, so it ends here. An open segment is closed without being sealed: its
// partial file stays, no journal line is written, and a later read lists it as a recording that
// was cut off.
void drop_open_session(OpenSession session) {
    if (session.segment)
        session.segment->writer.close();
    session.journal.close();
}

namespace testing {
// An empty function turns the hook off. The shared lock makes the change wait until a hook already
// running has returned.
void set_seal_step_hook(std::function<void(SealStep)> hook) {
    const std::lock_guard guard(seal_hook_lock());
    seal_hook() = std::move(hook);
}
}  // namespace testing

}  // namespace quillan
