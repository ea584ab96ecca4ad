/*
 * Keeps the catalogue of enhancement levels in one constant table and turns it into ids, labels
 * and the JSON for the Settings panel. Text from outside becomes an enum value through the parser,
 * and the enum value becomes a stored id through the table, so saving a level runs the two in
 * sequence. The commands that save or reset first get the settings state, then write through
 * `change_settings`; a failure at any step returns at once as the command's error.
 */
#include "commands/notes_text/enhance_settings.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "commands/settings_windows/settings.hpp"

namespace quillan {
namespace {

// One row of the catalogue. The views point at string literals, so rows own nothing. A new level
// also needs its own branch in `parse_enhancement_level`, which compares against literals and does
// not read this table.
struct LevelEntry {
    EnhancementLevel level;
    std::string_view id;
    std::string_view label;
    std::string_view description;
};

// The catalogue, in the order the Settings panel lists it.
constexpr std::array<LevelEntry, 3> LEVELS{{
    {EnhancementLevel::Minimal, "minimal", "Minimal",
     "Fixes obvious errors. Keeps your wording, filler words and all."},
    {EnhancementLevel::Balanced, "balanced", "Balanced",
     "Cleans up filler words and punctuation, and groups it into paragraphs."},
    {EnhancementLevel::Strong, "strong", "Strong",
     "Restructures into a document, pulling out decisions, risks and action items."},
}};

}  // namespace

std::string_view enhancement_level_id(EnhancementLevel level) {
    for (const auto& entry : LEVELS) {
        if (entry.level == level)
            return entry.id;
    }
    // The default level must have a row in `LEVELS`: with it this second call returns from the
    // loop, without it the function would call itself endlessly.
    return enhancement_level_id(DEFAULT_ENHANCEMENT_LEVEL);
}

std::string_view enhancement_level_label(EnhancementLevel level) {
    for (const auto& entry : LEVELS) {
        if (entry.level == level)
            return entry.label;
    }
    return enhancement_level_label(DEFAULT_ENHANCEMENT_LEVEL);
}

EnhancementLevel parse_enhancement_level(std::string_view text) {
    const std::string lowered = lower_case_for_ascii_words(trim_unicode(text));
    if (lowered == "minimal")
        return EnhancementLevel::Minimal;
    if (lowered == "strong")
        return EnhancementLevel::Strong;
    // "balanced" has no test of its own and arrives here with unknown names. The level is fixed
    // here, so changing `DEFAULT_ENHANCEMENT_LEVEL` does not change this result.
    return EnhancementLevel::Balanced;
}

std::optional<std::string> check_custom_prompt_length(std::string_view text) {
    // Counted in code points, not bytes: 2000 letters "é" take 4000 bytes in UTF-8 and still fit.
    const std::size_t count = code_point_count(text);
    if (count <= MAX_CUSTOM_PROMPT_CHARS)
        return std::nullopt;
    // The count is above the maximum here, so the unsigned subtraction cannot wrap: 2050
    // characters give "Shorten it by 50 characters."
    return fmt::format(
        "Custom instruction is too long: {} characters, maximum {}. Shorten it by {} characters.",
        count, MAX_CUSTOM_PROMPT_CHARS, count - MAX_CUSTOM_PROMPT_CHARS);
}

Json enhancement_levels_json() {
    Json levels = Json::array();
    for (const auto& entry : LEVELS) {
        levels.push_back(
            Json{{"description", entry.description}, {"id", entry.id}, {"label", entry.label}});
    }
    // The default goes out as an id, to be matched against the `id` of a level, and the limit is
    // the same constant the length check uses.
    return Json{{"default", enhancement_level_id(DEFAULT_ENHANCEMENT_LEVEL)},
                {"levels", std::move(levels)},
                {"maxPromptChars", MAX_CUSTOM_PROMPT_CHARS}};
}

void add_enhancement_settings_commands(CommandTable& table) {
    table.add({
        .name = "enhancement_levels",
        .mode = CommandMode::Now,
        .body = [](const ArgReader&, CommandContext&) -> Result<Json> {
            return enhancement_levels_json();
        },
    });
    table.add({
        .name = "save_enhancement_level",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string text = TRY(args.string("level"));
            // Parsing and converting back means only a catalogue id is stored: " STRONG " becomes
            // "strong", and an unknown name is saved as "balanced" without an error.
            const std::string id(enhancement_level_id(parse_enhancement_level(text)));
            AppState* state = TRY(settings_state(context.app));
            TRY(change_settings(*state,
                                [&id](Settings& settings) { settings.enhancement_level = id; }));
            return Json(nullptr);
        },
    });
    table.add({
        .name = "save_enhancement_prompt",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string prompt = TRY(args.string("prompt"));
            // Trimmed before the check, so surrounding white space does not use up the limit. A
            // blank prompt passes and stores the empty text, which is also what a reset leaves.
            const std::string trimmed(trim_unicode(prompt));
            // Refused before the lock: a refused instruction leaves the stored one alone.
            if (auto too_long = check_custom_prompt_length(trimmed))
                return fail(AppError::prompt(std::move(*too_long)));
            AppState* state = TRY(settings_state(context.app));
            TRY(change_settings(
                *state, [&trimmed](Settings& settings) { settings.enhancement_prompt = trimmed; }));
            return Json(nullptr);
        },
    });
    table.add({
        .name = "reset_enhancement_settings",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            AppState* state = TRY(settings_state(context.app));
            TRY(change_settings(*state, [](Settings& settings) {
                // The id itself is written, so a later change of the default constant does not
                // alter settings already reset.
                settings.enhancement_level = enhancement_level_id(DEFAULT_ENHANCEMENT_LEVEL);
                settings.enhancement_prompt.clear();
            }));
            return Json(nullptr);
        },
    });
}

}  // namespace quillan
