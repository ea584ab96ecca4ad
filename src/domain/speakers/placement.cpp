/*
 * Locates quoted opening words in a transcript and cuts it there into labelled, optionally timed
 * turns; it also splits long transcripts into windows. Three kinds of position occur and must not
 * be mixed: bytes, characters, and normalised characters. `CharIndex` leads from characters to
 * bytes, `NormalizedText::source` from normalised characters back to characters, and
 * `normalized_offset` the other way. Searching happens in normalised positions, while cutting and
 * timing use character positions. Nothing is kept between calls.
 */
#include "domain/speakers/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "domain/vocab/vocab_text.hpp"

namespace quillan {

namespace {

// `normalize_codes` and `normalized_offset` both rely on this test; if they disagreed on a single
// character, window offsets would drift away from the normalised text.
bool is_match_alphanumeric(char32_t code) {
    if (code < 0x80) {
        return (code >= U'a' && code <= U'z') || (code >= U'A' && code <= U'Z') ||
               (code >= U'0' && code <= U'9');
    }
    return is_vocab_alphanumeric(code);
}

// Appends the full lower-case mapping of one character (one to three characters: "İ" becomes
// "i̇"), taken without context, so a character maps the same wherever it stands.
void append_lower_mapping(char32_t code, std::u32string& out) {
    if (code < 0x80) {
        out.push_back(code >= U'A' && code <= U'Z' ? code - U'A' + U'a' : code);
        return;
    }
    // One character needs at most two UTF-16 units, which matters because the append macro does no
    // bounds check.
    UChar source[2];
    int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(code));
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
    // When the mapping fails the character is kept unchanged, so each alphanumeric character still
    // yields at least one normalised character.
    if (U_FAILURE(status) || length <= 0 || length > 8) {
        out.push_back(code);
        return;
    }
    for (int32_t at = 0; at < length;) {
        UChar32 mapped = 0;
        U16_NEXT(lowered, at, length, mapped);
        out.push_back(static_cast<char32_t>(mapped));
    }
}

// The code points of the text and where each begins, with the text's length after the last.
struct CharIndex {
    std::u32string codes;
    std::vector<std::size_t> byte_at;  // codes.size() + 1 entries

    // For "aé b" the bytes begin at 0, 1, 3 and 4, and the closing entry is 5. That last entry
    // lets a slice run to the end of the text without a special case.
    explicit CharIndex(std::string_view text) {
        codes.reserve(text.size());
        byte_at.reserve(text.size() + 1);
        for (std::size_t at = 0; at < text.size();) {
            std::size_t length = 0;
            codes.push_back(decode_utf8(text, at, length));
            byte_at.push_back(at);
            at += length;
        }
        byte_at.push_back(text.size());
    }

    // Needs `from` <= `to` <= the number of characters, and the same text the index was built
    // from.
    [[nodiscard]] std::string_view slice(std::string_view text, std::size_t from,
                                         std::size_t to) const {
        return text.substr(byte_at[from], byte_at[to] - byte_at[from]);
    }
};

// Fills three arrays that stay equal in length. "Hi, Bob" gives the characters "hibob", the
// sources 0, 1, 4, 5, 6, and word starts at the "h" and the "b" of "bob".
NormalizedText normalize_codes(const std::u32string& codes) {
    NormalizedText normalized;
    normalized.chars.reserve(codes.size());
    normalized.source.reserve(codes.size());
    normalized.word_start.reserve(codes.size());
    bool previous_alphanumeric = false;
    for (std::size_t index = 0; index < codes.size(); ++index) {
        const bool alphanumeric = is_match_alphanumeric(codes[index]);
        if (alphanumeric) {
            const std::size_t before = normalized.chars.size();
            append_lower_mapping(codes[index], normalized.chars);
            const bool word_start = index == 0 || !previous_alphanumeric;
            // When one character maps to several, each of them gets the same source index and the
            // same word-start flag.
            for (std::size_t added = before; added < normalized.chars.size(); ++added) {
                normalized.source.push_back(index);
                normalized.word_start.push_back(word_start);
            }
        }
        // Updated for skipped characters too, which is what makes the next letter a word start. In
        // "don't" the "t" therefore counts as one.
        previous_alphanumeric = alphanumeric;
    }
    return normalized;
}

// Looks at one character without context, so the point in "3.5" counts as well. Neighbouring
// windows meet at the cut, so a poor choice loses no text.
bool is_sentence_end(char32_t code) {
    return code == U'.' || code == U'!' || code == U'?' || code == U'\u2026' || code == U'\n';
}

bool is_blank(std::string_view text) {
    return trim_unicode(text).empty();
}

// How long a needle is at `scale` for a quote of `quote_length` normalised characters.
std::size_t needle_length(std::size_t quote_length, float scale) {
    const auto scaled = static_cast<std::size_t>(static_cast<float>(quote_length) * scale);
    return std::min(std::max(scaled, PLACEMENT_MIN_NEEDLE), quote_length);
}

// Where the quote begins in the normalised transcript, at or after `from`: the first occurrence
// at a word start of the longest needle that has one, else the first occurrence of the longest
// needle found at all.
std::optional<std::size_t> find_quote(const NormalizedText& transcript, std::u32string_view quote,
                                      std::size_t from) {
    const std::u32string_view haystack(transcript.chars);
    const std::size_t start = std::min(from, haystack.size());
    // Set once, by the longest needle that occurs at all, and kept across scales; a shorter needle
    // found at a word start still beats it. For the quote "art" in "smart art", normalised to
    // "smartart", position 2 becomes the fallback and position 5 is returned.
    std::optional<std::size_t> fallback;
    for (const float scale : PLACEMENT_SCALES) {
        const std::size_t length = needle_length(quote.size(), scale);
        // The whole quote may be longer than the transcript while a shortened one still fits, so
        // the next scale gets its turn.
        if (length > haystack.size())
            continue;
        const std::u32string_view needle = quote.substr(0, length);
        std::size_t examined = 0;
        for (std::size_t found = haystack.find(needle, start);
             found != std::u32string_view::npos && examined < PLACEMENT_MAX_OCCURRENCES;
             found = haystack.find(needle, found + 1), ++examined) {
            if (transcript.word_start[found])
                return found;
            if (!fallback)
                fallback = found;
        }
    }
    return fallback;
}

// `char_index` counts transcript characters, not normalised ones. In the list of placements it
// strictly increases, which the cutting of turn texts depends on.
struct Placement {
    std::size_t char_index = 0;
    std::string label;
};

// Compares against the room left before adding, so the test itself cannot wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::uint64_t total_chars(const std::vector<TimelineSpan>& spans) {
    std::uint64_t total = 0;
    for (const TimelineSpan& span : spans)
        total = saturating_add(total, span.chars);
    return total;
}

// Times are worth giving only if the spans describe roughly this text. With 3000 characters the
// tolerance is 60, so totals from 2940 to 3060 pass; up to 1000 characters the floor of 20
// applies.
bool is_timeline_usable(const std::vector<TimelineSpan>& spans, std::size_t transcript_chars) {
    if (spans.empty() || transcript_chars == 0)
        return false;
    const std::uint64_t total = total_chars(spans);
    if (total == 0)
        return false;
    const std::uint64_t tolerance = std::max<std::uint64_t>(20, transcript_chars / 50);
    const std::uint64_t count = transcript_chars;
    const std::uint64_t difference = total > count ? total - count : count - total;
    return difference <= tolerance;
}

// "Speaker {n}" for each placement, n counted by first appearance of the trimmed, lower-cased
// label.
std::vector<std::string> renumbered_labels(const std::vector<Placement>& placements) {
    std::map<std::string, std::size_t, std::less<>> numbers;
    std::vector<std::string> labels;
    labels.reserve(placements.size());
    for (const Placement& placement : placements) {
        const std::string key = lower_case_full(trim_unicode(placement.label));
        // `try_emplace` leaves a known key's number alone, and the next number is worked out
        // before the insertion. The labels "Anna", " anna " and "Bob" become speakers 1, 1 and 2.
        const auto [entry, added] = numbers.try_emplace(key, numbers.size() + 1);
        labels.push_back(fmt::format("Speaker {}", entry->second));
    }
    return labels;
}

}  // namespace

NormalizedText normalize_for_match(std::string_view text) {
    return normalize_codes(CharIndex(text).codes);
}

std::vector<DiarizeWindow> diarize_windows(std::string_view transcript) {
    const CharIndex index(transcript);
    const std::size_t count = index.codes.size();
    // This path skips the blank check, so an empty transcript gives one window with empty text.
    if (count <= DIARIZE_WINDOW_CHARS)
        return {DiarizeWindow{.first_char = 0, .text = std::string(transcript)}};

    std::vector<DiarizeWindow> windows;
    for (std::size_t start = 0; start < count;) {
        std::size_t end = std::min(start + DIARIZE_WINDOW_CHARS, count);
        if (start + DIARIZE_WINDOW_CHARS < count) {
            // Walks backwards so that the last sentence end wins, leaving 30,001 to 40,000
            // characters in a window cut this way. If 70,000 characters have their last such mark
            // at index 35,000, the first window ends at 35,001 and the remaining 34,999 form the
            // second.
            for (std::size_t at = start + DIARIZE_WINDOW_CHARS - 1;
                 at >= start + DIARIZE_WINDOW_CUT_FLOOR; --at) {
                if (is_sentence_end(index.codes[at])) {
                    end = at + 1;
                    break;
                }
            }
        }
        const std::string_view text = index.slice(transcript, start, end);
        if (!is_blank(text))
            windows.push_back({.first_char = start, .text = std::string(text)});
        start = end;
    }
    return windows;
}

// Must count exactly as `normalize_codes` does, including characters that map to several. In "Hi,
// Bob", index 4 gives 2, the place of "b" in "hibob". An index past the end gives the full
// normalised length.
std::size_t normalized_offset(std::string_view transcript, std::size_t char_index) {
    std::size_t offset = 0;
    std::u32string mapping;
    std::size_t walked = 0;
    for (std::size_t at = 0; at < transcript.size() && walked < char_index; ++walked) {
        std::size_t length = 0;
        const char32_t code = decode_utf8(transcript, at, length);
        at += length;
        if (!is_match_alphanumeric(code))
            continue;
        mapping.clear();
        append_lower_mapping(code, mapping);
        offset += mapping.size();
    }
    return offset;
}

std::vector<SpeakerTurn> place_speaker_turns(std::string_view transcript,
                                             const std::vector<ParsedTurn>& turns,
                                             const std::vector<TimelineSpan>& spans) {
    const CharIndex index(transcript);
    const NormalizedText normalized = normalize_codes(index.codes);
    const bool timed = is_timeline_usable(spans, index.codes.size());
    const auto start_of = [&](std::size_t char_index) -> std::optional<std::uint64_t> {
        return timed ? char_offset_to_ms(char_index, spans) : std::nullopt;
    };

    std::vector<Placement> placements;
    std::size_t cursor = 0;
    for (const ParsedTurn& turn : turns) {
        // Both values are normalised positions. The window offset keeps a phrase repeated in an
        // earlier window from being taken for this turn.
        const std::size_t from = std::max(turn.window_offset, cursor);
        const std::u32string quote = normalize_for_match(turn.quote).chars;
        // A quote of punctuation alone normalises to nothing, and an empty needle would match
        // wherever the search begins.
        if (quote.empty())
            continue;
        const auto found = find_quote(normalized, quote, from);
        if (!found)
            continue;
        const std::size_t char_index = normalized.source[*found];
        // A turn that does not move forward in the text would cut an empty or reversed stretch.
        if (!placements.empty() && char_index <= placements.back().char_index)
            continue;
        placements.push_back({.char_index = char_index, .label = turn.label});
        // Moves one past the start of the match, not past the quote, so a next turn beginning
        // inside these quoted words can still be found. Dropped turns leave the cursor where it
        // was.
        cursor = *found + 1;
    }

    if (placements.empty()) {
        return {SpeakerTurn{.speaker = "Speaker 1",
                            .text = std::string(trim_unicode(transcript)),
                            .start_ms = start_of(0)}};
    }
    // Words before the first quote belong to the first speaker rather than to nobody.
    placements.front().char_index = 0;

    const std::vector<std::string> labels = renumbered_labels(placements);
    std::vector<SpeakerTurn> placed;
    placed.reserve(placements.size());
    // Each turn runs up to the next one's start and the last to the end. In "Hi Bob. Hello Ann."
    // with placements 0 and 8, the slices trim to "Hi Bob." and "Hello Ann.".
    for (std::size_t i = 0; i < placements.size(); ++i) {
        const std::size_t from = placements[i].char_index;
        const std::size_t to =
            i + 1 < placements.size() ? placements[i + 1].char_index : index.codes.size();
        placed.push_back({.speaker = labels[i],
                          .text = std::string(trim_unicode(index.slice(transcript, from, to))),
                          .start_ms = start_of(from)});
    }
    return placed;
}

// With spans of 100 characters in 10,000 ms and 50 in 4,000 ms, offset 125 lies halfway through
// the second and gives 10,000 + 2,000 = 12,000 ms. Offset 200 is held at the end, 14,000 ms.
std::optional<std::uint64_t> char_offset_to_ms(std::uint64_t offset,
                                               const std::vector<TimelineSpan>& spans) {
    const std::uint64_t total = total_chars(spans);
    if (spans.empty() || total == 0)
        return std::nullopt;
    std::uint64_t before_chars = 0;
    std::uint64_t before_ms = 0;
    for (const TimelineSpan& span : spans) {
        const std::uint64_t after_chars = saturating_add(before_chars, span.chars);
        // The second condition stops at the span that completes the character total, so offsets
        // past the end are caught there. Earlier spans without characters are passed over but
        // still add their duration.
        if (offset < after_chars || after_chars >= total) {
            double fraction = 0.0;
            if (offset >= before_chars && span.chars != 0) {
                fraction = std::min(1.0, static_cast<double>(offset - before_chars) /
                                             static_cast<double>(span.chars));
            }
            const double within = std::trunc(static_cast<double>(span.duration_ms) * fraction);
            // Beyond the unsigned 64-bit range the time saturates instead of wrapping.
            const auto within_ms = within >= 18446744073709551616.0
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : static_cast<std::uint64_t>(within);
            return saturating_add(before_ms, within_ms);
        }
        before_chars = after_chars;
        before_ms = saturating_add(before_ms, span.duration_ms);
    }
    return before_ms;
}

}  // namespace quillan
