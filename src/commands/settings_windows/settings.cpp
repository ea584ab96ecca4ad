#include "commands/settings_windows/settings.hpp"

#include <utility>

#include "base/text.hpp"

namespace quillan {
namespace {

constexpr char32_t KELVIN_SIGN = 0x212A;

using SettingsChange = std::function<void(Settings&)>;

// A task command that reads its arguments, turns them into one change and answers null once
// the change is saved.
CommandSpec change_command(
    std::string name, std::function<Result<SettingsChange>(const ArgReader& args)> read_change) {
    return CommandSpec{
        .name = std::move(name),
        .mode = CommandMode::Task,
        .body = [read_change = std::move(read_change)](const ArgReader& args,
                                                       CommandContext& context) -> Result<Json> {
            const SettingsChange change = TRY(read_change(args));
            AppState* state = TRY(settings_state(context.app));
            TRY(change_settings(*state, change));
            return Json(nullptr);
        },
    };
}

// A command that sets one boolean key from the argument "enabled".
CommandSpec flag_command(std::string name, bool Settings::*key) {
    return change_command(std::move(name), [key](const ArgReader& args) -> Result<SettingsChange> {
        const bool enabled = TRY(args.boolean("enabled"));
        return [key, enabled](Settings& settings) { settings.*key = enabled; };
    });
}

}  // namespace

std::string lower_case_for_ascii_words(std::string_view text) {
    // Full lower-casing turns only two characters outside ASCII into something holding an
    // ASCII letter: the Kelvin sign becomes "k", and the dotted capital I becomes "i" followed
    // by a combining dot, which can never be part of an ASCII word. So folding ASCII and the
    // Kelvin sign gives every ASCII-word comparison the outcome full lower-casing would.
    std::string lowered;
    lowered.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        std::size_t length = 1;
        const char32_t code = decode_utf8(text, index, length);
        if (code >= U'A' && code <= U'Z') {
            lowered.push_back(static_cast<char>(code - U'A' + U'a'));
        } else if (code == KELVIN_SIGN) {
            lowered.push_back('k');
        } else {
            lowered.append(text.substr(index, length));
        }
        index += length;
    }
    return lowered;
}

Status change_settings(AppState& state, const std::function<void(Settings&)>& change,
                       FailedSave failed_save) {
    auto guard = TRY(lock_mutex(state.settings));
    Settings changed = *guard;
    change(changed);
    // Saved under the lock: two saves never meet on the one temporary file name.
    Status saved = save_settings(state.data_dir, changed);
    // A change the file refused is undone: the panel puts its control back on the error, and a
    // later save of another key must not write the refused value behind the user's back.
    if (saved || failed_save == FailedSave::KeepChange)
        *guard = std::move(changed);
    return saved;
}

Result<AppState*> settings_state(AppHandle& app) {
    AppState* state = try_app_state(app.states());
    if (state == nullptr)
        return fail(AppError::internal("the application state is not registered yet"));
    return state;
}

void add_settings_commands(CommandTable& table) {
    table.add({
        .name = "get_settings",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            AppState* state = TRY(settings_state(context.app));
            Settings copy;
            {
                auto guard = TRY(lock_mutex(state->settings));
                copy = *guard;
            }
            // Rendered outside the lock: readers elsewhere need not wait for the JSON.
            return settings_to_json(copy);
        },
    });
    table.add(change_command("save_api_key", [](const ArgReader& args) -> Result<SettingsChange> {
        // Stored as entered: a key that does not work shows up when it is used.
        std::string key = TRY(args.string("apiKey"));
        return [key = std::move(key)](Settings& settings) { settings.gemini_api_key = key; };
    }));
    table.add(change_command("save_model", [](const ArgReader& args) -> Result<SettingsChange> {
        std::string model = TRY(args.string("modelName"));
        if (is_retired_gemini_model(model))
            model = RETIRED_MODEL_REPLACEMENT;
        return [model = std::move(model)](Settings& settings) { settings.model_name = model; };
    }));
    table.add(flag_command("save_auto_update", &Settings::auto_update));
    table.add(change_command(
        "save_transcription_language", [](const ArgReader& args) -> Result<SettingsChange> {
            std::string language = TRY(args.string("language"));
            return [language = std::move(language)](Settings& settings) {
                settings.transcription_language = normalize_language_code(language).value_or("");
            };
        }));
    table.add(flag_command("save_call_detect_enabled", &Settings::call_detect_enabled));
    table.add(flag_command("save_call_recording_enabled", &Settings::call_recording_enabled));
    table.add(
        change_command("reset_call_detect_ignored", [](const ArgReader&) -> Result<SettingsChange> {
            return [](Settings& settings) { settings.call_detect_ignored_apps.clear(); };
        }));
}

}  // namespace quillan
