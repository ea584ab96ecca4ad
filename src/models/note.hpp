// The note record and its file "notes.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "models/time_text.hpp"
#include "storage/strict_json.hpp"

namespace quillan {

inline constexpr std::string_view NOTES_FILE = "notes.json";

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

// Parses the bytes of "notes.json": a JSON array of notes, all or nothing.
[[nodiscard]] Result<std::vector<Note>> parse_notes_file(std::string_view bytes);

// The exact text of "notes.json": two-space indent, "[]" for an empty list, no final line break.
[[nodiscard]] Result<std::string> render_notes_file(const std::vector<Note>& notes);

// Writes "notes.json" in `data_dir` through "notes.json.tmp". `Io` or `Json`; logs nothing.
// Callers hold the notes mutex.
[[nodiscard]] Status save_notes(const std::filesystem::path& data_dir,
                                const std::vector<Note>& notes);

}  // namespace quillan
