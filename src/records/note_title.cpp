#include "records/note_title.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/text.hpp"

namespace quillan {

namespace {

bool ends_piece(char32_t code) {
    return code == '.' || code == '!' || code == '?' || code == '\n';
}

// The opening sentences, joined until they hold more than 15 characters. One pass: the
// characters up to the last one that is not white space are counted as they go by, so a long
// run of line breaks costs no more than any other text.
std::string_view lead_of(std::string_view trimmed) {
    std::size_t chars = 0;
    std::size_t chars_to_last_visible = 0;  // the count of the prefix trimmed at its end
    std::size_t end = 0;
    while (end < trimmed.size()) {
        std::size_t length = 1;
        const char32_t code = decode_utf8(trimmed, end, length);
        end += length;
        ++chars;
        if (!is_unicode_white_space(code))
            chars_to_last_visible = chars;
        if (ends_piece(code) && chars_to_last_visible > HEURISTIC_LEAD_MIN_CHARS)
            return trim_unicode_end(trimmed.substr(0, end));
    }
    return trim_unicode_end(trimmed);
}

// The next word of `text` from `position` on (runs of white space separate words), moving
// `position` past it; empty when no word is left.
std::string_view next_word_from(std::string_view text, std::size_t& position) {
    std::size_t start = position;
    while (start < text.size()) {
        std::size_t length = 1;
        if (!is_unicode_white_space(decode_utf8(text, start, length)))
            break;
        start += length;
    }
    std::size_t end = start;
    while (end < text.size()) {
        std::size_t length = 1;
        if (is_unicode_white_space(decode_utf8(text, end, length)))
            break;
        end += length;
    }
    position = end;
    return text.substr(start, end - start);
}

// The opening words that fit, one space between them; words are read only until one does not.
std::string words_that_fit(std::string_view lead) {
    std::string title;
    std::size_t title_chars = 0;
    std::size_t position = 0;
    for (std::string_view word = next_word_from(lead, position); !word.empty();
         word = next_word_from(lead, position)) {
        const std::size_t word_chars = code_point_count(word);
        const std::size_t separator = title.empty() ? 0 : 1;
        if (title_chars + separator + word_chars > HEURISTIC_TITLE_MAX_CHARS)
            break;
        if (separator)
            title += ' ';
        title += word;
        title_chars += separator + word_chars;
    }
    return title;
}

bool is_trailing_punctuation(char32_t code) {
    return code == ',' || code == '.' || code == ';' || code == ':' || code == U'\u2014' ||
           code == '-' || code == ' ';
}

std::string_view strip_trailing_punctuation(std::string_view text) {
    while (!text.empty()) {
        // Find the start of the last code point.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t length = 1;
        if (!is_trailing_punctuation(decode_utf8(text, start, length)))
            break;
        text.remove_suffix(text.size() - start);
    }
    return trim_unicode(text);
}

std::string upper_case_first(std::string_view text) {
    std::size_t length = 1;
    (void)decode_utf8(text, 0, length);
    icu::UnicodeString first =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(length)));
    first.toUpper(icu::Locale::getRoot());
    std::string result;
    first.toUTF8String(result);
    result.append(text.substr(length));
    return result;
}

}  // namespace

std::optional<std::string> heuristic_title(std::string_view text) {
    // Only the start is trimmed here: the end of a long transcript matters only when no
    // sentence end comes early, and `lead_of` trims what it keeps.
    const std::string_view trimmed = trim_unicode_start(text);
    if (trimmed.empty())
        return std::nullopt;
    const std::string_view lead = lead_of(trimmed);
    std::string title = words_that_fit(lead);
    if (title.empty()) {
        title =
            std::string(lead.substr(0, code_point_prefix_bytes(lead, HEURISTIC_TITLE_MAX_CHARS)));
    }
    const std::string_view stripped = strip_trailing_punctuation(title);
    if (stripped.empty())
        return std::nullopt;
    return upper_case_first(stripped);
}

}  // namespace quillan
