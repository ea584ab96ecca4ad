/*
 * Makes a title out of the opening words of a text. `heuristic_title` trims the text, takes the
 * leading sentences, fits whole words into the length limit, strips trailing punctuation and
 * raises the first letter. Lengths are counted in code points, while positions in the text are
 * byte offsets.
 */
#include "models/note_title.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "lib/text.hpp"

namespace quillan {

namespace {

bool ends_piece(char32_t code) {
    return code == '.' || code == '!' || code == '?' || code == '\n';
}

// The opening sentences, joined until they hold more than 15 characters.
std::string_view lead_of(std::string_view trimmed) {
    std::size_t end = 0;
    while (end < trimmed.size()) {
        std::size_t length = 1;
        const char32_t code = decode_utf8(trimmed, end, length);
        end += length;
        if (!ends_piece(code))
            continue;
        // For "Hi. Send the report today. Bye." the first stop leaves 3 code points, too few, and
        // the second leaves 26, so the lead ends after "today.". Without a stop far enough along,
        // the whole text is the lead.
        if (code_point_count(trim_unicode(trimmed.substr(0, end))) > HEURISTIC_LEAD_MIN_CHARS) {
            return trim_unicode(trimmed.substr(0, end));
        }
    }
    return trimmed;
}

std::string words_that_fit(std::string_view lead) {
    std::string title;
    std::size_t title_chars = 0;
    for (const auto word : split_unicode_white_space(lead)) {
        const std::size_t word_chars = code_point_count(word);
        const std::size_t separator = title.empty() ? 0 : 1;
        // The joining space counts: 11 code points and a word of 4 make 16. The first word that
        // does not fit ends the title, even if a shorter one follows. If it is the very first
        // word, the result is empty and `heuristic_title` cuts inside the word.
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
        // Bytes of the form 10xxxxxx continue a code point. For an em dash, E2 80 94, this steps
        // back twice to E2, so all three bytes go together.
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
    // The root locale keeps the result independent of the user's language. One letter may become
    // two: "ß" gives "SS".
    first.toUpper(icu::Locale::getRoot());
    std::string result;
    first.toUTF8String(result);
    result.append(text.substr(length));
    return result;
}

}  // namespace

std::optional<std::string> heuristic_title(std::string_view text) {
    const std::string_view trimmed = trim_unicode(text);
    if (trimmed.empty())
        return std::nullopt;
    const std::string_view lead = lead_of(trimmed);
    std::string title = words_that_fit(lead);
    if (title.empty()) {
        title =
            std::string(lead.substr(0, code_point_prefix_bytes(lead, HEURISTIC_TITLE_MAX_CHARS)));
    }
    const std::string_view stripped = strip_trailing_punctuation(title);
    // Text made only of strippable marks, such as "...", ends here without a title.
    if (stripped.empty())
        return std::nullopt;
    return upper_case_first(stripped);
}

}  // namespace quillan
