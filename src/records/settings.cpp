/*
 * Converts the settings record to and from its JSON text and writes that text into the data
 * folder. Reading runs from bytes through the strict parser to `settings_from_json`, which starts
 * from the default record and replaces it field by field; saving runs the other way and ends in
 * one atomic file write. Errors travel up through `TRY`, so a caller gets either a complete record
 * or the first error. Two helpers stand apart from that path: one tests a model id against a fixed
 * list, the other normalises a language code. Nothing here keeps state between calls.
 */
#include "records/settings.hpp"

#include <array>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/text.hpp"

namespace quillan {

namespace {

// Compared as whole strings, so a preview or lite variant counts as retired only when it has its
// own entry. Adding or removing an id means changing the array size too.
constexpr std::array<std::string_view, 9> RETIRED_GEMINI_MODELS = {
    "gemini-2.5-pro",         "gemini-2.5-flash",       "gemini-2.5-flash-lite",
    "gemini-3-flash",         "gemini-3-flash-preview", "gemini-3.1-pro",
    "gemini-3.1-pro-preview", "gemini-3.1-flash-lite",  "gemini-3.1-flash-lite-preview",
};

}  // namespace

Settings default_settings() {
    return Settings{};
}

bool is_retired_gemini_model(std::string_view model_id) {
    for (std::string_view retired : RETIRED_GEMINI_MODELS) {
        if (model_id == retired) {
            return true;
        }
    }
    return false;
}

// Accepts two ASCII letters in either case with white space around them: " EN " gives "en", while
// "eng", "e1" and an empty text give none. Only the shape is checked, so "zz" passes as well.
std::optional<std::string> normalize_language_code(std::string_view text) {
    const std::string_view trimmed = trim_unicode(text);
    // The size counts bytes, so a single two-byte UTF-8 letter such as "é" gets past this line;
    // the range check in the loop then turns it down.
    if (trimmed.size() != 2)
        return std::nullopt;
    std::string code;
    for (const char byte : trimmed) {
        const char lower =
            (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : byte;
        if (lower < 'a' || lower > 'z')
            return std::nullopt;
        code.push_back(lower);
    }
    return code;
}

// Each key here must be spelled as in `settings_from_json`, or a saved value would not be found
// again on loading.
Json settings_to_json(const Settings& settings) {
    Json json = Json::object();
    json["geminiApiKey"] = settings.gemini_api_key;
    json["modelName"] = settings.model_name;
    json["noteCounter"] = settings.note_counter;
    json["hotkeyToggle"] = settings.hotkey_toggle;
    json["hotkeyPtt"] = settings.hotkey_ptt;
    json["customVocabulary"] = settings.custom_vocabulary;
    json["transcriptionLanguage"] = settings.transcription_language;
    json["autoUpdate"] = settings.auto_update;
    json["autoStart"] = settings.auto_start;
    json["callDetectEnabled"] = settings.call_detect_enabled;
    json["callDetectIgnoredApps"] = settings.call_detect_ignored_apps;
    json["callRecordingEnabled"] = settings.call_recording_enabled;
    json["enhancementLevel"] = settings.enhancement_level;
    json["enhancementPrompt"] = settings.enhancement_prompt;
    return json;
}

// A new setting needs its key in this list, its own read below and its line in `settings_to_json`.
Result<Settings> settings_from_json(const Json& value) {
    const RecordFields fields = TRY(
        RecordFields::read(value, "struct Settings",
                           {"geminiApiKey", "modelName", "noteCounter", "hotkeyToggle", "hotkeyPtt",
                            "customVocabulary", "transcriptionLanguage", "autoUpdate", "autoStart",
                            "callDetectEnabled", "callDetectIgnoredApps", "callRecordingEnabled",
                            "enhancementLevel", "enhancementPrompt"},
                           "settings"));

    Settings settings = default_settings();
    // The current default is moved out as the fallback and the result assigned back to the same
    // field. If the read fails, the function returns and the half-filled record is dropped.
    settings.gemini_api_key =
        TRY(fields.string_or("geminiApiKey", std::move(settings.gemini_api_key)));
    settings.model_name = TRY(fields.string_or("modelName", std::move(settings.model_name)));
    settings.note_counter = TRY(fields.u64_or("noteCounter", settings.note_counter));
    settings.hotkey_toggle =
        TRY(fields.string_or("hotkeyToggle", std::move(settings.hotkey_toggle)));
    settings.hotkey_ptt = TRY(fields.string_or("hotkeyPtt", std::move(settings.hotkey_ptt)));
    settings.custom_vocabulary =
        TRY(fields.string_or("customVocabulary", std::move(settings.custom_vocabulary)));
    settings.transcription_language =
        TRY(fields.string_or("transcriptionLanguage", std::move(settings.transcription_language)));
    settings.auto_update = TRY(fields.bool_or("autoUpdate", settings.auto_update));
    settings.auto_start = TRY(fields.bool_or("autoStart", settings.auto_start));
    settings.call_detect_enabled =
        TRY(fields.bool_or("callDetectEnabled", settings.call_detect_enabled));
    settings.call_detect_ignored_apps = TRY(fields.string_list_or(
        "callDetectIgnoredApps", std::move(settings.call_detect_ignored_apps)));
    settings.call_recording_enabled =
        TRY(fields.bool_or("callRecordingEnabled", settings.call_recording_enabled));
    settings.enhancement_level =
        TRY(fields.string_or("enhancementLevel", std::move(settings.enhancement_level)));
    settings.enhancement_prompt =
        TRY(fields.string_or("enhancementPrompt", std::move(settings.enhancement_prompt)));
    return settings;
}

Result<Settings> parse_settings_file(std::string_view bytes) {
    const Json value = TRY(parse_strict_json(bytes));
    return settings_from_json(value);
}

Result<std::string> render_settings_file(const Settings& settings) {
    return dump_pretty(settings_to_json(settings));
}

// The text is rendered in full before the file is touched, so a rendering error leaves the
// settings on disk as they were.
Status save_settings(const std::filesystem::path& data_dir, const Settings& settings) {
    const std::string text = TRY(render_settings_file(settings));
    return write_file_atomic(data_dir / SETTINGS_FILE, text);
}

}  // namespace quillan
