// Text enhancement: a transcript rewritten by a language model at one of three levels, or by the
// user's own instruction, with flags that say how far the work succeeded. Long texts go in
// pieces; every answer is tested for echoes of the instructions, refusals and excess length, and
// a piece whose answer fails a test is kept as it was. Nothing is stored: saving the result on a
// note is the caller's business.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/strict_json.hpp"
#include "commands/dispatch.hpp"
#include "commands/notes_text/enhance_settings.hpp"
#include "domain/transcription/text_route.hpp"
#include "records/state.hpp"

namespace quillan {

// A Gemini request is abandoned after this long.
inline constexpr std::chrono::milliseconds ENHANCE_GEMINI_TIMEOUT{45'000};
inline constexpr std::uint32_t ENHANCE_GEMINI_ATTEMPTS = 2;
// Pieces of minimal and balanced texts hold at most this many characters.
inline constexpr std::size_t ENHANCE_PIECE_CHARS = 6000;
// The smallest piece limit `split_into_chunks` honours.
inline constexpr std::size_t ENHANCE_MIN_PIECE_CHARS = 500;

inline constexpr std::string_view ENHANCE_UNAVAILABLE_MESSAGE =
    "The AI service didn't respond, so this note wasn't enhanced. Your note is unchanged — try "
    "again in a minute.";
inline constexpr std::string_view ENHANCE_QUOTA_MESSAGE =
    "Enhance is unavailable — the AI quota is used up for now. Your note is unchanged; try again "
    "later.";

// Lower-case texts whose presence in an answer marks it as an echo of the instructions.
inline constexpr std::array<std::string_view, 8> ENHANCE_ECHO_PHRASES = {
    "speech-to-text transcripts",
    "transcription cleanup tool",
    "output only the cleaned",
    "do not invent",
    "input transcription",
    "[user instruction start]",
    "<<<",
    ">>>"};

// What one call came to: the reply of `enhance_text`.
struct EnhanceResult {
    std::string text;
    EnhancementLevel level = DEFAULT_ENHANCEMENT_LEVEL;
    std::optional<std::string> custom_prompt;  // trimmed; none when there was none
    std::size_t chunks = 0;                    // pieces sent; 0 when nothing was
    bool truncated = false;                    // some piece hit the output limit and was kept
    bool changed = false;                      // trimmed result differs from trimmed input
    bool level_applied = true;                 // false when the relay ignored the level sent
    bool rejected = false;                     // some answer failed a test and its piece was kept
};

// {text, level, levelLabel, customPrompt (or null), chunks, truncated, changed, levelApplied,
// rejected}.
[[nodiscard]] Json enhancement_view(const EnhanceResult& result);

// True when the trimmed text has fewer than 3 words or fewer than 20 characters.
[[nodiscard]] bool too_short_to_enhance(std::string_view text);

// One unit of text sent to the model, and what stood after it in the input.
struct TextPiece {
    std::string text;
    // "\n\n" between paragraph pieces, " " between the pieces of one long paragraph, empty
    // after the last piece.
    std::string separator;

    bool operator==(const TextPiece&) const = default;
};

// The text as pieces of at most `limit` characters (a limit under 500 counts as 500): whole when
// it fits or without a limit; else paragraphs (cut at "\n\n") packed greedily, a paragraph over
// the limit cut into sentences and a sentence over the limit into words (a single longer word
// stays whole). Never empty.
[[nodiscard]] std::vector<TextPiece> split_into_chunks(std::string_view text,
                                                       std::optional<std::size_t> limit);

// The system prompt of a call: the level prompt and the fixed rules, the custom instruction
// between its fences when there is one, and the vocabulary sentence when there are terms.
[[nodiscard]] std::string enhance_system_prompt(EnhancementLevel level,
                                                std::optional<std::string_view> instruction,
                                                const std::vector<std::string>& terms);

// The arguments of one call; a given `level` or `custom_prompt` (the empty text included) is
// used in place of the saved setting.
struct EnhanceRequest {
    std::string text;
    std::optional<std::string> level;
    std::optional<std::string> custom_prompt;
};

// The body of `enhance_text`. Reads the settings once, sends the pieces one after the other on
// the route of the saved model, tests each answer and joins the results with the vocabulary's
// spellings applied. A piece that fails ends the call: an outage or a limit with the
// enhancement's own sentence (same fault), any other failure unchanged. `gemini_timeout` bounds
// each Gemini attempt.
[[nodiscard]] Result<EnhanceResult> enhance(
    AppState& state, const EnhanceRequest& request, const TextServices& services,
    std::chrono::milliseconds gemini_timeout = ENHANCE_GEMINI_TIMEOUT);

// `enhance_text` {text, level opt., customPrompt opt.} (task) → `enhancement_view`.
void add_enhance_commands(CommandTable& table);

}  // namespace quillan
