/*
 * Cuts UTF-8 text into words, sentences, normalised tokens and code points, and builds on these to
 * read a term list, to recognise terms in a text and to correct near misses to a term's spelling.
 * Splitting and trimming return slices, so the source text must outlive them, while lower-casing
 * and decoding return copies. Recognition compares token sequences for equality, so punctuation
 * around words has no effect there. Correction works on spans of the source text and compares
 * lower-cased code points within an edit allowance, then copies the untouched stretches unchanged.
 * No state is kept between calls.
 */
#include "domain/vocab/vocab_text.hpp"

#include <algorithm>
#include <utility>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/text.hpp"

namespace quillan {
namespace {

// Testing single bytes is enough: these are ASCII, and no byte of a multi-byte UTF-8 character
// falls in the ASCII range, so a cut never splits a character.
bool is_vocab_separator(char c) {
    return c == '\n' || c == '\r' || c == ',' || c == ';';
}

bool is_ascii_terminator(char32_t code) {
    return code == U'.' || code == U'!' || code == U'?';
}

// A carriage return is not a terminator, so in a CR LF pair it stays in the sentence and the line
// feed ends it.
bool is_sentence_terminator(char32_t code) {
    return is_ascii_terminator(code) || code == U'\n' || code == U'\u2026';
}

bool is_connector(std::string_view token) {
    return std::find(CONNECTOR_WORDS.begin(), CONNECTOR_WORDS.end(), token) !=
           CONNECTOR_WORDS.end();
}

// A word without a letter or digit gives no token, so "New - York" has the same tokens as "New
// York", and a lone dash does not clear only_terms in match_vocab_terms.
std::vector<std::string> tokens_of(std::string_view text) {
    std::vector<std::string> tokens;
    for (const auto word : split_words(text)) {
        if (auto token = vocab_token(word))
            tokens.push_back(std::move(*token));
    }
    return tokens;
}

// The edit allowance of a term of `length` characters.
std::size_t spelling_allowance(std::size_t length) {
    // Short terms must match exactly apart from case, since one edit there easily makes a
    // different word. A term of 10 characters may differ by 2 edits, one of 12 or more by 3.
    if (length <= 3)
        return 0;
    if (length <= 7)
        return 1;
    if (length <= 11)
        return 2;
    return 3;
}

}  // namespace

bool is_vocab_alphanumeric(char32_t code) {
    const auto c = static_cast<UChar32>(code);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    const auto category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
           category == U_OTHER_NUMBER;
}

std::string lower_case_full(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the machine's language; under a Turkish
    // locale "I" would become a dotless i and comparisons would change.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::vector<std::string> parse_vocabulary(std::string_view text) {
    std::vector<std::string> terms;
    std::vector<std::string> lowered;
    std::size_t start = 0;
    // The test uses <= so that the piece after a final separator, or an empty text, still gets its
    // pass with start equal to the size. That piece is empty and skipped, then start moves past
    // the size and ends the loop.
    while (start <= text.size() && terms.size() < VOCAB_MAX_ENTRIES) {
        std::size_t end = start;
        while (end < text.size() && !is_vocab_separator(text[end]))
            ++end;
        const std::string_view piece = trim_unicode(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty() || split_words(piece).size() > VOCAB_MAX_TERM_WORDS ||
            code_point_count(piece) > VOCAB_MAX_TERM_CHARS)
            continue;
        // The lowered forms serve only to find repeats: "Foo, foo; Bar" gives "Foo" and "Bar". The
        // linear search stays cheap because the list is capped.
        std::string lower = lower_case_full(piece);
        if (std::find(lowered.begin(), lowered.end(), lower) != lowered.end())
            continue;
        lowered.push_back(std::move(lower));
        terms.emplace_back(piece);
    }
    return terms;
}

// Terms from parse_vocabulary hold no separator and are trimmed and distinct, so parsing the
// joined text gives the same list back.
std::string join_vocabulary(const std::vector<std::string>& terms) {
    std::string joined;
    for (const auto& term : terms) {
        if (!joined.empty())
            joined += ", ";
        joined += term;
    }
    return joined;
}

std::vector<std::string_view> split_words(std::string_view text) {
    return split_unicode_white_space(text);
}

std::size_t count_words_up_to(std::string_view text, std::size_t limit) {
    std::size_t words = 0;
    bool in_word = false;
    // The loop stops once the count passes the limit: with limit 2, "a b c d" returns 3 as soon as
    // "c" begins.
    for (std::size_t index = 0; index < text.size() && words <= limit;) {
        std::size_t length = 1;
        const bool white = is_unicode_white_space(decode_utf8(text, index, length));
        if (!white && !in_word)
            ++words;
        in_word = !white;
        index += length;
    }
    return words;
}

std::string_view trim_word_punctuation(std::string_view word) {
    std::optional<std::size_t> first;
    std::size_t last_end = 0;
    for (std::size_t i = 0; i < word.size();) {
        std::size_t length = 0;
        const char32_t code = decode_utf8(word, i, length);
        if (is_vocab_alphanumeric(code)) {
            if (!first)
                first = i;
            // Recording the end of the character, not its start, keeps a multi-byte last letter
            // whole. For "(e.g.)," the slice is "e.g".
            last_end = i + length;
        }
        i += length;
    }
    if (!first)
        return word;
    return word.substr(*first, last_end - *first);
}

std::optional<std::string> next_word(std::span<const std::string_view>& remaining) {
    if (remaining.empty())
        return std::nullopt;
    const std::string_view word = remaining.front();
    remaining = remaining.subspan(1);
    return lower_case_full(trim_word_punctuation(word));
}

// Unlike tokens_of, this keeps a word made of punctuation alone: "Foo - Bar!" becomes "foo - bar".
std::string normalize_phrase(std::string_view text) {
    const std::vector<std::string_view> words = split_words(text);
    std::span<const std::string_view> remaining(words);
    std::string phrase;
    while (auto word = next_word(remaining)) {
        if (!phrase.empty())
            phrase += ' ';
        phrase += *word;
    }
    return phrase;
}

std::optional<std::string> vocab_token(std::string_view word) {
    const std::string_view core = trim_word_punctuation(word);
    std::size_t length = 0;
    // A trimmed core begins with an alphanumeric character exactly when the word has one.
    if (core.empty() || !is_vocab_alphanumeric(decode_utf8(core, 0, length)))
        return std::nullopt;
    return lower_case_full(core);
}

TextScript dominant_script(std::string_view text) {
    std::size_t latin = 0;
    std::size_t cyrillic = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        const char32_t code = decode_utf8(text, i, length);
        i += length;
        // Only ASCII letters count as Latin, so an accented one such as "é" counts for neither
        // side. The Alphabetic test below leaves out the signs and combining marks of the Cyrillic
        // block.
        if ((code >= U'A' && code <= U'Z') || (code >= U'a' && code <= U'z'))
            ++latin;
        else if (code >= 0x0400 && code <= 0x04FF &&
                 u_hasBinaryProperty(static_cast<UChar32>(code), UCHAR_ALPHABETIC))
            ++cyrillic;
    }
    if (latin > cyrillic)
        return TextScript::Latin;
    if (cyrillic > latin)
        return TextScript::Cyrillic;
    return TextScript::Undecided;
}

std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
    if (a.empty())
        return b.size();
    if (b.empty())
        return a.size();
    // Two rows replace the full table: previous[j] is the distance between the first i - 1
    // characters of a and the first j of b. For "cat" and "cart" the last row is 3 2 1 1 1, so the
    // distance is 1.
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        // The finished row becomes previous, which is why the result is read from there after the
        // loop. The old row needs no clearing, as the next pass overwrites it from left to right.
        std::swap(previous, current);
    }
    return previous[b.size()];
}

std::u32string to_code_points(std::string_view text) {
    std::u32string codes;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        codes.push_back(decode_utf8(text, i, length));
        i += length;
    }
    return codes;
}

std::vector<std::string_view> split_sentences(std::string_view text) {
    std::vector<std::string_view> sentences;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 0;
        const char32_t code = decode_utf8(text, i, length);
        i += length;
        if (!is_sentence_terminator(code))
            continue;
        // Taking in the whole run keeps "Hi?! Yes." at two sentences, "Hi?! " and "Yes.". No white
        // space is needed after a terminator, so "3.5" gives "3." and "5".
        while (i < text.size()) {
            const char32_t follower = decode_utf8(text, i, length);
            if (!is_unicode_white_space(follower) && !is_ascii_terminator(follower) &&
                follower != U'\u2026')
                break;
            i += length;
        }
        sentences.push_back(text.substr(start, i - start));
        start = i;
    }
    // This adds a last sentence without a terminator. When the text ended in a terminator run,
    // start equals the size and no empty sentence is added.
    if (start < text.size())
        sentences.push_back(text.substr(start));
    return sentences;
}

VocabMatch match_vocab_terms(std::string_view text, const std::vector<std::string>& terms) {
    const std::vector<std::string> text_tokens = tokens_of(text);
    std::vector<std::vector<std::string>> term_tokens;
    for (const auto& term : terms) {
        auto tokens = tokens_of(term);
        if (!tokens.empty())
            term_tokens.push_back(std::move(tokens));
    }
    // With more tokens first, "New York" is tried before "York". The order must be final before
    // the search, because found points into this vector.
    std::stable_sort(term_tokens.begin(), term_tokens.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });

    // only_terms starts true for a text with tokens and is cleared by the first token that is
    // neither in a term nor a connector. A text of connectors alone therefore gives true with
    // terms_found 0, so read both fields together.
    VocabMatch match{.terms_found = 0, .only_terms = !text_tokens.empty()};
    std::vector<const std::vector<std::string>*> found;
    std::size_t p = 0;
    while (p < text_tokens.size()) {
        const auto hit = std::find_if(term_tokens.begin(), term_tokens.end(), [&](const auto& t) {
            // The length test must come first, since std::equal would otherwise read past the last
            // token.
            return t.size() <= text_tokens.size() - p &&
                   std::equal(t.begin(), t.end(), text_tokens.begin() + static_cast<long>(p));
        });
        if (hit == term_tokens.end()) {
            if (!is_connector(text_tokens[p]))
                match.only_terms = false;
            ++p;
            continue;
        }
        if (std::none_of(found.begin(), found.end(), [&](const auto* f) { return *f == *hit; }))
            found.push_back(&*hit);
        // Matched tokens are used up: with the terms "New York" and "York", "New York and York"
        // finds two terms, the second at the last word.
        p += hit->size();
    }
    match.terms_found = found.size();
    return match;
}

std::string apply_vocabulary_spellings(std::string_view text,
                                       const std::vector<std::string>& terms) {
    if (terms.empty() || trim_unicode(text).empty())
        return std::string(text);

    struct Candidate {
        // A view into the caller's terms, which must stay unchanged while the candidates are in
        // use.
        std::string_view spelling;
        std::size_t words;
        std::u32string lower;
    };
    std::vector<Candidate> candidates;
    for (const auto& term : terms) {
        // At least one word per candidate keeps the index i + k - 1 valid and makes i advance
        // after a match.
        candidates.push_back({term, std::max<std::size_t>(1, split_words(term).size()),
                              to_code_points(lower_case_full(term))});
    }
    // The first candidate within its allowance wins, not the nearest one, so this order decides
    // between similar terms; full ties keep the list's order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a.words != b.words)
            return a.words > b.words;
        return code_point_count(a.spelling) > code_point_count(b.spelling);
    });

    const std::vector<std::string_view> words = split_words(text);
    const auto offset_of = [&](std::string_view slice) {
        return static_cast<std::size_t>(slice.data() - text.data());
    };
    std::string out;
    std::size_t mark = 0;
    std::size_t i = 0;
    while (i < words.size()) {
        bool matched = false;
        for (const auto& candidate : candidates) {
            const std::size_t k = candidate.words;
            if (words.size() - i < k)
                continue;
            const std::size_t span_start = offset_of(words[i]);
            const std::size_t span_end = offset_of(words[i + k - 1]) + words[i + k - 1].size();
            // The span keeps the source's white space, so a doubled blank counts as an edit: "New
            // York" is one edit from "New York" and is rewritten with a single blank.
            const std::string_view core =
                trim_word_punctuation(text.substr(span_start, span_end - span_start));
            const std::u32string a = to_code_points(lower_case_full(core));
            const std::u32string& b = candidate.lower;
            if (a.empty() || b.empty() || a.front() != b.front())
                continue;
            const std::size_t allowance = spelling_allowance(b.size());
            // The sizes are unsigned, so the smaller is taken from the larger to avoid wrapping
            // around.
            const std::size_t difference =
                a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
            // The cheap length test first: the distance is only computed for near lengths.
            if (difference > allowance || edit_distance(a, b) > allowance)
                continue;
            // A span already spelled like the term is not rewritten but still counts as matched,
            // so no shorter term can alter its words.
            if (core != candidate.spelling) {
                const std::size_t core_start = offset_of(core);
                // Copies everything since the last rewrite, including opening punctuation; mark
                // then moves behind the core, so closing punctuation goes out with the next copy.
                // With the term "Kubernetes", "(kubernetis)," becomes "(Kubernetes),".
                out.append(text.substr(mark, core_start - mark));
                out.append(candidate.spelling);
                mark = core_start + core.size();
            }
            i += k;
            matched = true;
            break;
        }
        if (!matched)
            ++i;
    }
    // Adds the rest after the last rewrite, which is the whole text when nothing was rewritten.
    out.append(text.substr(mark));
    return out;
}

}  // namespace quillan
