// The settings commands: reading the whole record and changing its keys one at a time, each
// change saved to "settings.json" before the command answers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "commands/dispatch.hpp"
#include "records/settings.hpp"
#include "records/state.hpp"

namespace quillan {

// What `save_model` stores instead of a retired Gemini id.
inline constexpr std::string_view RETIRED_MODEL_REPLACEMENT = "gpt-4o-mini-transcribe";

// The spoken-language code in `text`: trimmed of white space, ASCII letters lower-cased; the
// code only when that leaves exactly two letters a-z, otherwise none (automatic detection).
// `text` lower-cased for comparing it with ASCII words, with the same outcome as full Unicode
// lower-casing would give for such a comparison. Other characters are kept as they are.
[[nodiscard]] std::string lower_case_for_ascii_words(std::string_view text);

// What a settings change leaves in memory when the file cannot be written.
enum class FailedSave {
    // The record stays as it was: what the user was told failed is not in effect.
    UndoChange,
    // The change stays in effect until the program ends, and a later save writes it; for
    // changes no control shows, made on the user's word elsewhere (a notification's answer).
    KeepChange,
};

// The change every settings command makes: takes the settings mutex (`Internal` "Mutex
// poisoned: …" when it is poisoned, nothing changed), applies `change` to a copy of the record,
// saves the whole copy while still holding the lock and returns the save's outcome. The copy
// replaces the record once saved; after a failed save `failed_save` decides.
[[nodiscard]] Status change_settings(AppState& state, const std::function<void(Settings&)>& change,
                                     FailedSave failed_save = FailedSave::UndoChange);

// The application state of a command, or `Internal` when setup has not registered it yet.
[[nodiscard]] Result<AppState*> settings_state(AppHandle& app);

// Task commands, each answering null after the save unless noted:
// `get_settings` → the whole record (keys in file order, the API key unmasked);
// `save_api_key` {apiKey}: stored exactly as received;
// `save_model` {modelName}: a retired Gemini id becomes "gpt-4o-mini-transcribe", any other
//   text is stored as received;
// `save_auto_update` {enabled}; `save_transcription_language` {language} (normalised, none
//   stores ""); `save_call_detect_enabled` {enabled}; `save_call_recording_enabled` {enabled};
// `reset_call_detect_ignored`: empties the ignored call applications (saved even when empty).
void add_settings_commands(CommandTable& table);

}  // namespace quillan
