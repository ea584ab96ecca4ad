// The text-enhancement settings: the catalogue of levels the Settings panel shows, the rules
// for reading a level name and for the length of a custom instruction (shared with the
// enhancement itself), and the commands that save and reset the two keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/strict_json.hpp"
#include "commands/dispatch.hpp"

namespace quillan {

enum class EnhancementLevel : std::uint8_t { Minimal, Balanced, Strong };

inline constexpr EnhancementLevel DEFAULT_ENHANCEMENT_LEVEL = EnhancementLevel::Balanced;
// The longest custom instruction, in code points.
inline constexpr std::size_t MAX_CUSTOM_PROMPT_CHARS = 2000;

// The id stored in the settings: "minimal", "balanced" or "strong".
[[nodiscard]] std::string_view enhancement_level_id(EnhancementLevel level);

// The label the pages show: "Minimal", "Balanced" or "Strong".
[[nodiscard]] std::string_view enhancement_level_label(EnhancementLevel level);

// Trimmed and lower-cased, "minimal" and "strong" name their levels; every other text, the
// empty one included, is balanced.
[[nodiscard]] EnhancementLevel parse_enhancement_level(std::string_view text);

// None when `text` has at most 2000 code points; otherwise the sentence naming its length, the
// maximum and how many code points to remove.
[[nodiscard]] std::optional<std::string> check_custom_prompt_length(std::string_view text);

// {default, levels: [{description, id, label}] in the order minimal, balanced, strong,
// maxPromptChars}.
[[nodiscard]] Json enhancement_levels_json();

// `enhancement_levels` (now) → the catalogue;
// `save_enhancement_level` {level} (task): stores the id of the parsed level → null;
// `save_enhancement_prompt` {prompt} (task): stores the trimmed text → null; a text that is too
//   long is refused with the length sentence (a `Prompt` error) and nothing changes;
// `reset_enhancement_settings` (task): level "balanced" and no instruction, one save → null.
void add_enhancement_settings_commands(CommandTable& table);

}  // namespace quillan
