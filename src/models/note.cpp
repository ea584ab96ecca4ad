/*
 * Converts notes between `Note` and JSON and saves the whole list as one file. Text for events,
 * command replies and the file is all built on `note_to_json_value`, so the three share one set of
 * keys and differ only in the final dump. Reading runs from `parse_notes_file` through
 * `note_from_json` into a helper for each nested record, which is handed a path that places its
 * errors. The first error ends the whole read. Nothing is remembered between calls.
 */
#include "models/note.hpp"

#include <utility>

#include <fmt/format.h>

#include "storage/atomic_file.hpp"

namespace quillan {

namespace {

constexpr std::string_view RFC3339_EXPECTED = "an RFC 3339 formatted date and time string";

Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json speakers_to_json(const std::vector<SpeakerTurn>& speakers) {
    // Starts as an array because a default-constructed `Json` is null: an empty list must be
    // written as [], since null reads back as no list at all.
    Json list = Json::array();
    for (const SpeakerTurn& turn : speakers) {
        Json item = Json::object();
        item["speaker"] = turn.speaker;
        item["text"] = turn.text;
        // A start time of 0 is a real value and is written as 0; only an absent one becomes null.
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
    const Json* value = fields.find(key);
    // Absent and null both end as a successful result holding a null pointer, which makes the
    // caller's `if` skip the list. An array, even an empty one, gives a non-null pointer, to be
    // used only while `fields` and the parsed value live.
    if (value == nullptr || value->is_null()) {
        return nullptr;
    }
    if (!value->is_array()) {
        return fail(json_type_error(*value, "a sequence", fields.path_of(key)));
    }
    return value;
}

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

Result<UtcTime> created_at_from_json(const RecordFields& fields) {
    const Json* value = TRY(fields.require("createdAt"));
    const std::string path = fields.path_of("createdAt");
    // Checked first because `get_ref` below throws on a value that is not a string, while this
    // reader reports bad input as a returned error.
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

// Unlike `serialize_note`, this can report a failure, so it hands on the error from `dump_compact`
// instead of replacing bytes.
Result<std::string> note_to_json(Note note) {
    return dump_compact(note_to_json_value(note));
}

Result<Note> note_from_json(const Json& value, std::string_view path) {
    const RecordFields fields = TRY(RecordFields::read(
        value, "struct Note",
        {"id", "autoTitle", "userTitle", "transcription", "enhancedText", "createdAt",
         "enhancementLevel", "enhancementPrompt", "speakers", "timeline", "recordingId"},
        std::string(path), PositionalForm::EveryValue));

    // Each `TRY` below leaves the function on a bad field, so a half-filled note never reaches the
    // caller. With several bad fields, the one read first is the one reported.
    Note note;
    note.id = TRY(fields.required_string("id"));
    note.auto_title = TRY(fields.required_string("autoTitle"));
    note.user_title = TRY(fields.optional_string("userTitle"));
    note.transcription = TRY(fields.required_string("transcription"));
    note.enhanced_text = TRY(fields.optional_string("enhancedText"));
    note.created_at = TRY(created_at_from_json(fields));
    note.enhancement_level = TRY(fields.optional_string("enhancementLevel"));
    note.enhancement_prompt = TRY(fields.optional_string("enhancementPrompt"));

    // For an absent or null key the condition is false and `note.speakers` stays without a value.
    // An empty array enters the block and stores an empty vector, which `note_to_json_value`
    // writes back as [] and not as null.
    if (const Json* speakers = TRY(optional_list(fields, "speakers"))) {
        const std::string list_path = fields.path_of("speakers");
        std::vector<SpeakerTurn> turns;
        turns.reserve(speakers->size());
        for (std::size_t i = 0; i < speakers->size(); ++i) {
            turns.push_back(
                TRY(speaker_turn_from_json((*speakers)[i], fmt::format("{}[{}]", list_path, i))));
        }
        note.speakers = std::move(turns);
    }

    if (const Json* timeline = TRY(optional_list(fields, "timeline"))) {
        const std::string list_path = fields.path_of("timeline");
        std::vector<TimelineSpan> spans;
        spans.reserve(timeline->size());
        for (std::size_t i = 0; i < timeline->size(); ++i) {
            // The index goes into the path: the third span, i = 2, is read under `list_path`
            // followed by [2].
            spans.push_back(
                TRY(timeline_span_from_json((*timeline)[i], fmt::format("{}[{}]", list_path, i))));
        }
        note.timeline = std::move(spans);
    }

    note.recording_id = TRY(fields.optional_string("recordingId"));
    return note;
}

Result<std::vector<Note>> parse_notes_file(std::string_view bytes) {
    const Json value = TRY(parse_strict_json(bytes));
    if (!value.is_array()) {
        return fail(json_type_error(value, "a sequence", "notes"));
    }
    std::vector<Note> notes;
    notes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // One bad note fails the whole file: if the second of three is malformed, it is read under
        // the path notes[1], and the first, already converted, is discarded.
        notes.push_back(TRY(note_from_json(value[i], fmt::format("notes[{}]", i))));
    }
    return notes;
}

Result<std::string> render_notes_file(const std::vector<Note>& notes) {
    // An array from the start, so that an empty list does not come out as null, which
    // `parse_notes_file` would refuse.
    Json list = Json::array();
    for (const Note& note : notes) {
        list.push_back(note_to_json_value(note));
    }
    return dump_pretty(list);
}

Status save_notes(const std::filesystem::path& data_dir, const std::vector<Note>& notes) {
    // The text is complete before the file is touched, so a list that cannot be rendered leaves
    // the existing file as it was.
    const std::string text = TRY(render_notes_file(notes));
    return write_file_atomic(data_dir / NOTES_FILE, text);
}

}  // namespace quillan
