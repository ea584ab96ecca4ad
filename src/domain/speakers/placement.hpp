// Speaker turns put back onto the transcript they came from. A model only says where the
// speaker changes, by quoting each turn's first words; here those quotes are found in the
// transcript by a tolerant search (case, punctuation and spacing ignored, a shortened quote
// still found, a word start preferred), the turn texts are cut out of the transcript itself, the
// labels renumbered in order of appearance, and each turn timed through the note's timeline.
// Pure computation: no lock, no file, no failure. Characters are Unicode scalar values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/note.hpp"

namespace quillan {

// The largest window sent to a model; a transcript up to this size is one window.
inline constexpr std::size_t DIARIZE_WINDOW_CHARS = 40'000;
// A longer window is cut after the last sentence end at or beyond this many characters.
inline constexpr std::size_t DIARIZE_WINDOW_CUT_FLOOR = 30'000;
// Fractions of a quote tried, in order, when the whole quote is not found at a word start.
inline constexpr std::array<float, 3> PLACEMENT_SCALES = {1.0F, 0.6F, 0.3F};
// A shortened quote keeps at least this many normalised characters (unless the quote is
// shorter).
inline constexpr std::size_t PLACEMENT_MIN_NEEDLE = 8;
// Occurrences of one needle examined before the search gives up looking for a word start.
inline constexpr std::size_t PLACEMENT_MAX_OCCURRENCES = 64;

// A text reduced to its alphanumeric characters, each replaced by its full lower-case mapping,
// with where each of them came from.
struct NormalizedText {
    std::u32string chars;
    // For each normalised character: the index (in characters) of the text character it came
    // from. Several may name one text character.
    std::vector<std::size_t> source;
    // For each normalised character: its text character is the text's first or follows one
    // that is not alphanumeric.
    std::vector<bool> word_start;
};

[[nodiscard]] NormalizedText normalize_for_match(std::string_view text);

// One piece of a transcript as sent to the model.
struct DiarizeWindow {
    std::size_t first_char = 0;  // index of its first character in the transcript
    std::string text;            // untrimmed
};

// The whole transcript as one window up to DIARIZE_WINDOW_CHARS characters; beyond that,
// windows of at most that size, each cut just after the sentence end (".", "!", "?", "…", line
// feed) nearest its end but not before DIARIZE_WINDOW_CUT_FLOOR, else at the full size. Blank
// windows are left out.
[[nodiscard]] std::vector<DiarizeWindow> diarize_windows(std::string_view transcript);

// How many normalised characters the transcript's first `char_index` characters produce.
[[nodiscard]] std::size_t normalized_offset(std::string_view transcript, std::size_t char_index);

// One turn as the model answered it.
struct ParsedTurn {
    std::string label;
    std::string quote;              // the turn's opening words as quoted
    std::size_t window_offset = 0;  // normalised characters before its window: never searched
};

// The stored turns: each quote found at or after its window and after the previous turn (a turn
// that cannot be placed so is dropped), the first turn stretched back to the transcript's start,
// texts cut from the transcript and trimmed, labels "Speaker {n}" numbered by first appearance
// (compared trimmed and lower-cased), and `start_ms` from the timeline when its character total
// is within max(20, characters ÷ 50) of the transcript's. Never empty: without any placement the
// whole trimmed transcript is one "Speaker 1" turn.
[[nodiscard]] std::vector<SpeakerTurn> place_speaker_turns(std::string_view transcript,
                                                           const std::vector<ParsedTurn>& turns,
                                                           const std::vector<TimelineSpan>& spans);

// The recording time of a character offset, interpolated over the characters of the span that
// holds it; the whole duration at or past the end. None without spans or characters.
[[nodiscard]] std::optional<std::uint64_t> char_offset_to_ms(
    std::uint64_t offset, const std::vector<TimelineSpan>& spans);

}  // namespace quillan
