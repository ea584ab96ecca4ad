/*
 * Decides whether a model's transcription answer is kept, discarded with a reason, or failed with
 * an error. test_answer trims the answer, drops suspicious sentences, then judges what is left as
 * a whole, so each later test sees the text the earlier ones left behind. The helpers walk code
 * points through for_each_code, which makes their counts characters and not bytes. A discard is an
 * ordinary verdict that the caller can act on; an empty answer or the wrong script is an error.
 * Nothing is remembered between calls.
 */
#include "domain/transcription/answer_tests.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <unicode/uchar.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "domain/vocab/vocab_text.hpp"

namespace quillan {
namespace {

// The range check keeps std::isalpha within the values it accepts; a letter beyond ASCII, such as
// a Cyrillic one, is found by ICU's Alphabetic property.
bool is_letter(char32_t code) {
    return (code < 0x80 && std::isalpha(static_cast<unsigned char>(code)) != 0) ||
           u_hasBinaryProperty(static_cast<UChar32>(code), UCHAR_ALPHABETIC);
}

// Wider than 0-9: a character with a numeric type counts, so "½" is a digit here too.
bool is_digit(char32_t code) {
    return (code >= U'0' && code <= U'9') ||
           u_getIntPropertyValue(static_cast<UChar32>(code), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Calls visit once per code point, in order. The step is the length that decode_utf8 reports, so
// the loop ends only if that length is at least 1 for malformed bytes as well.
template <typename Visit>
void for_each_code(std::string_view text, Visit visit) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        visit(decode_utf8(text, i, length));
        i += length;
    }
}

bool has_letter_or_digit(std::string_view text) {
    bool found = false;
    for_each_code(text, [&](char32_t code) { found = found || is_letter(code) || is_digit(code); });
    return found;
}

std::size_t letter_count(std::string_view text) {
    std::size_t count = 0;
    for_each_code(text, [&](char32_t code) { count += is_letter(code) ? 1 : 0; });
    return count;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view needle) { return text.find(needle) != text.npos; });
}

// Printable ASCII that is neither a letter, a digit nor a blank.
bool is_ascii_punctuation(char c) {
    // The two bounds also shut out the bytes of multi-byte characters, whether char is signed or
    // not, so std::isalnum never receives a negative value.
    return c > ' ' && c < 0x7F && std::isalnum(c) == 0;
}

// Two ways to match: the sentence without its trailing punctuation equals the user text, or a
// phrase of our instructions stands anywhere in it. Punctuation in front is not stripped, so a
// leading quote mark defeats the first way but not the second.
bool is_prompt_echo(std::string_view sentence) {
    const std::string lower = lower_case_full(sentence);
    std::string_view bare = trim_unicode(lower);
    while (!bare.empty()) {
        // Blanks and punctuation can alternate at the end, as in "recording . !", so each pass
        // takes off one kind and the loop stops when neither is left.
        const std::string_view shorter = trim_unicode_end(bare);
        if (shorter.size() != bare.size()) {
            bare = shorter;
        } else if (is_ascii_punctuation(bare.back())) {
            bare.remove_suffix(1);
        } else {
            break;
        }
    }
    return bare == PROMPT_USER_TEXT || contains_any(lower, PROMPT_ECHO_PHRASES);
}

// The sentences of `text` that `keep` accepts, joined as they stood and trimmed; `removed` tells
// whether any sentence was left out.
template <typename Keep>
std::string kept_sentences(std::string_view text, Keep keep, bool& removed) {
    std::string rest;
    removed = false;
    for (const auto sentence : split_sentences(text)) {
        if (keep(sentence))
            rest += sentence;
        else
            removed = true;
    }
    return std::string(trim_unicode(rest));
}

// The colon is required so that a dictated number such as "42" or "10-12" is not taken for a time
// stamp; "00:00 - 00:05" is one.
bool looks_like_timestamp(std::string_view form) {
    return form.find(':') != form.npos && std::all_of(form.begin(), form.end(), [](char c) {
               return (c >= '0' && c <= '9') || c == ' ' || c == ',' || c == '-' || c == '.' ||
                      c == ':';
           });
}

// Drops digits and punctuation, squeezes blanks to single spaces and compares the whole rest: "no
// speech..." matches "no speech", while "music is loud" does not match "music". The form must
// already be lower case, as the list is.
bool is_non_speech_phrase(std::string_view form) {
    std::string letters;
    for_each_code(form, [&](char32_t code) {
        if (is_letter(code) || is_unicode_white_space(code))
            append_utf8(letters, code);
    });
    std::string phrase;
    for (const auto word : split_unicode_white_space(letters)) {
        if (!phrase.empty())
            phrase += ' ';
        phrase += word;
    }
    return std::find(NON_SPEECH_ANSWERS.begin(), NON_SPEECH_ANSWERS.end(), phrase) !=
           NON_SPEECH_ANSWERS.end();
}

// "Hmm", "ok": one short token of at most two different characters.
bool is_lone_short_token(std::string_view text) {
    bool white_space = false;
    for_each_code(
        text, [&](char32_t code) { white_space = white_space || is_unicode_white_space(code); });
    const std::size_t letters = letter_count(text);
    if (white_space || letters < 1 || letters > 3)
        return false;
    // Counts different characters after lower-casing, punctuation included: "Hmm" gives h and m
    // and matches, "yes" gives three and does not.
    std::set<char32_t> distinct;
    for_each_code(lower_case_full(text), [&](char32_t code) { distinct.insert(code); });
    return distinct.size() <= 2;
}

// Brackets become blanks, which the trim then removes, so "[Music]" is compared as "music". The
// short-token test gets the text with its brackets.
bool is_non_speech(std::string_view text) {
    std::string bracketless(text);
    std::replace_if(
        bracketless.begin(), bracketless.end(),
        [](char c) { return c == '(' || c == ')' || c == '[' || c == ']'; }, ' ');
    const std::string form = lower_case_full(trim_unicode(bracketless));
    return looks_like_timestamp(form) || is_non_speech_phrase(form) || is_lone_short_token(text);
}

// Returns a successful Result holding a discard, so that callers can tell it from a service
// failure and read the echo flag.
Result<AnswerVerdict> discarded(DiscardReason reason, std::string_view trimmed_answer) {
    log_fmt("[transcribe] discarded the answer ({}, {} chars)", discard_reason_text(reason),
            code_point_count(trimmed_answer));
    return AnswerVerdict{DiscardedAnswer{.reason = reason, .echo = is_echo_reason(reason)}};
}

}  // namespace

bool starts_like_refusal(std::string_view text) {
    const std::string lower = lower_case_full(trim_unicode(text));
    return std::any_of(REFUSAL_OPENINGS.begin(), REFUSAL_OPENINGS.end(),
                       [&](std::string_view opening) { return lower.starts_with(opening); });
}

bool is_audio_refusal(std::string_view text) {
    const std::string lower = lower_case_full(trim_unicode(text));
    return !lower.empty() && starts_like_refusal(text) && contains_any(lower, AUDIO_REFUSAL_WORDS);
}

double cyrillic_share(std::string_view text) {
    std::size_t letters = 0;
    std::size_t cyrillic = 0;
    // Digits, blanks and punctuation count on neither side: "Привіт, ok" has 6 Cyrillic letters of
    // 8, a share of 0.75.
    for_each_code(text, [&](char32_t code) {
        if (!is_letter(code))
            return;
        ++letters;
        if (code >= 0x0400 && code <= 0x04FF)
            ++cyrillic;
    });
    return letters == 0 ? 0.0 : static_cast<double>(cyrillic) / static_cast<double>(letters);
}

std::string_view discard_reason_text(DiscardReason reason) {
    switch (reason) {
        case DiscardReason::PromptEcho:
            return "prompt-echo";
        case DiscardReason::VocabularyEcho:
            return "vocabulary-echo";
        case DiscardReason::NonSpeech:
            return "non-speech";
        case DiscardReason::Refusal:
            return "refusal";
    }
    // Reached only by a value outside the enumerators; a new reason needs its own case, or it
    // would be logged as a refusal.
    return "refusal";
}

bool is_echo_reason(DiscardReason reason) {
    return reason == DiscardReason::PromptEcho || reason == DiscardReason::VocabularyEcho;
}

Result<AnswerVerdict> test_answer(std::string_view answer, const AnswerContext& context) {
    const std::string_view trimmed = trim_unicode(answer);
    if (trimmed.empty())
        return fail(AppError::gemini("empty_transcription"));

    bool removed = false;
    std::string text = kept_sentences(
        trimmed, [](std::string_view sentence) { return !is_prompt_echo(sentence); }, removed);
    // Both conditions matter: an answer of bare punctuation with no echo in it is not blamed on
    // the prompt, and an echo next to real words loses only the echoed sentences.
    if (removed && !has_letter_or_digit(text))
        return discarded(DiscardReason::PromptEcho, trimmed);

    const std::size_t n = context.terms.size();
    if (context.use_vocabulary && n > 3) {
        // Three fifths of the terms, rounded up, but at least 4: 4 terms give 4, 7 give 5 and 10
        // give 6. A sentence goes only when it holds nothing but terms and names that many.
        const std::size_t threshold = std::max<std::size_t>(4, (3 * n + 4) / 5);
        text = kept_sentences(
            text,
            [&](std::string_view sentence) {
                const VocabMatch match = match_vocab_terms(sentence, context.terms);
                return !(match.only_terms && match.terms_found >= threshold);
            },
            removed);
        if (text.empty())
            return discarded(DiscardReason::VocabularyEcho, trimmed);
    }

    // Runs after the sentence filters, so a lone "music" left behind by a removed echo is caught
    // too.
    if (is_non_speech(text))
        return discarded(DiscardReason::NonSpeech, trimmed);
    if (is_audio_refusal(text))
        return discarded(DiscardReason::Refusal, trimmed);

    const bool cyrillic_language = std::find(CYRILLIC_LANGUAGES.begin(), CYRILLIC_LANGUAGES.end(),
                                             context.language) != CYRILLIC_LANGUAGES.end();
    if (cyrillic_language) {
        const std::string_view checked = trim_unicode(text);
        const double share = cyrillic_share(checked);
        // Fewer than 8 letters are too few to judge, so "OK" passes for Ukrainian, while "Hello
        // world" with 10 letters and share 0 fails. A share of exactly 0.2 passes.
        if (letter_count(checked) >= 8 && share < 0.2) {
            log_fmt("[transcribe] discarded: expected {} but got {}% cyrillic over {} chars",
                    context.language, std::lround(share * 100.0), code_point_count(checked));
            return fail(AppError::unreliable_transcript(std::string(WRONG_LANGUAGE_SENTENCE)));
        }
    }
    return AnswerVerdict{KeptAnswer{std::move(text)}};
}

}  // namespace quillan
