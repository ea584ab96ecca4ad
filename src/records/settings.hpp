// The user's settings record and its file "settings.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/strict_json.hpp"

namespace quillan {

inline constexpr std::string_view DEFAULT_GEMINI_MODEL = "gemini-3.5-flash";
inline constexpr std::string_view SETTINGS_FILE = "settings.json";

// Fourteen keys, in file order; the member defaults are the record's defaults.
struct Settings {
    std::string gemini_api_key;
    std::string model_name = "gpt-4o-mini-transcribe";
    std::uint64_t note_counter = 0;
    std::string hotkey_toggle = "Alt+Space";
    std::string hotkey_ptt = "Alt+KeyR";
    std::string custom_vocabulary;
    std::string transcription_language;
    bool auto_update = true;
    bool auto_start = false;
    bool call_detect_enabled = false;
    std::vector<std::string> call_detect_ignored_apps;
    bool call_recording_enabled = false;
    std::string enhancement_level = "balanced";
    std::string enhancement_prompt;

    bool operator==(const Settings&) const = default;
};

[[nodiscard]] Settings default_settings();

// True exactly for the nine retired Gemini model ids, compared whole and case-sensitively.
[[nodiscard]] bool is_retired_gemini_model(std::string_view model_id);

// A transcription language as settings.json keeps it: two ASCII letters, lower-cased, after
// trimming; none for anything else.
[[nodiscard]] std::optional<std::string> normalize_language_code(std::string_view text);

// The record as JSON, keys in file order (also the form commands answer with).
[[nodiscard]] Json settings_to_json(const Settings& settings);

// Reads a settings record: one object; absent keys take their defaults, unknown keys are
// skipped, null and wrong types are refused. `Json` error naming the reason.
[[nodiscard]] Result<Settings> settings_from_json(const Json& value);

// Parses the bytes of "settings.json" by the strict rules.
[[nodiscard]] Result<Settings> parse_settings_file(std::string_view bytes);

// The exact text of "settings.json": two-space indent, no final line break.
[[nodiscard]] Result<std::string> render_settings_file(const Settings& settings);

// Writes "settings.json" in `data_dir` through "settings.json.tmp". `Io` or `Json`; logs
// nothing. Callers hold the settings mutex.
[[nodiscard]] Status save_settings(const std::filesystem::path& data_dir, const Settings& settings);

}  // namespace quillan
