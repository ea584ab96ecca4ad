// The custom vocabulary: the one parser of the user's term list, and the pure word, sentence and
// spelling tools every vocabulary-aware feature shares (its command:
// src/commands/notes_text/vocab.hpp). Text is UTF-8 and counted in code points; the tools never
// fail and may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillan {

inline constexpr std::size_t VOCAB_MAX_ENTRIES = 200;
inline constexpr std::size_t VOCAB_MAX_TERM_WORDS = 4;
inline constexpr std::size_t VOCAB_MAX_TERM_CHARS = 60;

// Tokens that may stand between terms in a text that otherwise only lists terms.
inline constexpr std::array<std::string_view, 10> CONNECTOR_WORDS = {"and", "or",  "і",   "й", "та",
                                                                     "и",   "или", "або", "&", "+"};

enum class TextScript { Latin, Cyrillic, Undecided };

// A letter (Alphabetic property) or a digit (numeric general category Nd, Nl, No).
[[nodiscard]] bool is_vocab_alphanumeric(char32_t code);

// The full Unicode lower-case mapping of the whole text (a final capital sigma becomes ς).
[[nodiscard]] std::string lower_case_full(std::string_view text);

// The terms of the vocabulary text: cut at line feeds, carriage returns, commas and
// semicolons; each piece trimmed; empty pieces, pieces of more than VOCAB_MAX_TERM_WORDS words or
// VOCAB_MAX_TERM_CHARS characters, and repeats (compared lower-cased) skipped; the first spelling
// wins. At most VOCAB_MAX_ENTRIES terms; the text after the last one is ignored.
[[nodiscard]] std::vector<std::string> parse_vocabulary(std::string_view text);

// The terms joined by ", ": the form in which the program stores a vocabulary.
[[nodiscard]] std::string join_vocabulary(const std::vector<std::string>& terms);

// The words of `text` (maximal runs of non-white-space), as slices of it, in order.
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view text);

// How many words `text` has, counting no further than `limit` + 1: enough to tell whether it has
// more than `limit` without reading the rest of a long text.
[[nodiscard]] std::size_t count_words_up_to(std::string_view text, std::size_t limit);

// The slice of `word` from its first to its last alphanumeric character; the whole word when it
// has none. Inner punctuation stays.
[[nodiscard]] std::string_view trim_word_punctuation(std::string_view word);

// Takes the first of `remaining` off the front and returns it trimmed and lower-cased (never
// empty); none when no word remains.
[[nodiscard]] std::optional<std::string> next_word(std::span<const std::string_view>& remaining);

// The normalised words of `text` joined by one blank; empty only for a text without words.
[[nodiscard]] std::string normalize_phrase(std::string_view text);

// `word` trimmed and lower-cased, or none when it holds no alphanumeric character.
[[nodiscard]] std::optional<std::string> vocab_token(std::string_view word);

// The dominant writing system: ASCII letters against Cyrillic letters (U+0400–U+04FF); a tie,
// including none of either, is Undecided.
[[nodiscard]] TextScript dominant_script(std::string_view text);

// Levenshtein distance over code points.
[[nodiscard]] std::size_t edit_distance(std::u32string_view a, std::u32string_view b);

// The code points of UTF-8 text.
[[nodiscard]] std::u32string to_code_points(std::string_view text);

// The sentences of `text`: consecutive slices that together are exactly the text. A sentence
// ends after a terminator (".", "!", "?", line feed, "…") and the run of white space and further
// terminators that follows it. An empty text has no sentences.
[[nodiscard]] std::vector<std::string_view> split_sentences(std::string_view text);

struct VocabMatch {
    std::size_t terms_found = 0;  // distinct token sequences of terms found
    bool only_terms = false;      // at least one token, each one part of a term or a connector
};

// Which terms occur in `text`, longest terms (in tokens) tried first at each position.
[[nodiscard]] VocabMatch match_vocab_terms(std::string_view text,
                                           const std::vector<std::string>& terms);

// `text` with every word span that nearly matches a term (same first character, within an
// allowance growing with the term's length) rewritten to the term's spelling; the punctuation
// around a rewritten span stays. Longer terms are tried first.
[[nodiscard]] std::string apply_vocabulary_spellings(std::string_view text,
                                                     const std::vector<std::string>& terms);

}  // namespace quillan
