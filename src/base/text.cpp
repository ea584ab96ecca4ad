#include "base/text.hpp"

namespace quillan {

char32_t decode_utf8(std::string_view text, std::size_t index, std::size_t& length) {
    const auto byte = static_cast<unsigned char>(text[index]);
    length = 1;
    if (byte < 0x80)
        return byte;
    int needed = 0;
    char32_t code = 0;
    if ((byte & 0xE0) == 0xC0) {
        needed = 1;
        code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
        needed = 2;
        code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
        needed = 3;
        code = byte & 0x07;
    } else {
        return byte;
    }
    for (int offset = 1; offset <= needed; ++offset) {
        const std::size_t at = index + static_cast<std::size_t>(offset);
        if (at >= text.size())
            return byte;
        const auto next = static_cast<unsigned char>(text[at]);
        if ((next & 0xC0) != 0x80)
            return byte;
        code = (code << 6) | (next & 0x3F);
    }
    length = static_cast<std::size_t>(needed) + 1;
    return code;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t index = 0; index < text.size();) {
        const auto byte = static_cast<unsigned char>(text[index]);
        if (byte < 0x80) {
            ++index;
            continue;
        }
        std::size_t length = 1;
        const char32_t code = decode_utf8(text, index, length);
        // The decoder takes a lone byte as itself; only a whole sequence of the shortest form
        // for its value counts.
        const std::size_t shortest = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
        if (length == 1 || length != shortest || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        index += length;
    }
    return true;
}

void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool is_unicode_white_space(char32_t code) {
    return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 ||
           code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
           code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
}

std::string_view trim_unicode_end(std::string_view text) {
    // Scan forward, remembering where the last non-space code point ended.
    std::size_t keep = 0;
    for (std::size_t index = 0; index < text.size();) {
        std::size_t length = 1;
        const char32_t code = decode_utf8(text, index, length);
        index += length;
        if (!is_unicode_white_space(code))
            keep = index;
    }
    return text.substr(0, keep);
}

std::string_view trim_unicode_start(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t length = 1;
        if (!is_unicode_white_space(decode_utf8(text, start, length)))
            break;
        start += length;
    }
    return text.substr(start);
}

std::string_view trim_unicode(std::string_view text) {
    return trim_unicode_end(trim_unicode_start(text));
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t index = 0; index < text.size(); ++count) {
        std::size_t length = 1;
        (void)decode_utf8(text, index, length);
        index += length;
    }
    return count;
}

std::size_t code_point_prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t index = 0;
    for (std::size_t taken = 0; taken < count && index < text.size(); ++taken) {
        std::size_t length = 1;
        (void)decode_utf8(text, index, length);
        index += length;
    }
    return index;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t piece_start = std::string_view::npos;
    for (std::size_t index = 0; index < text.size();) {
        std::size_t length = 1;
        const bool space = is_unicode_white_space(decode_utf8(text, index, length));
        if (space && piece_start != std::string_view::npos) {
            pieces.push_back(text.substr(piece_start, index - piece_start));
            piece_start = std::string_view::npos;
        } else if (!space && piece_start == std::string_view::npos) {
            piece_start = index;
        }
        index += length;
    }
    if (piece_start != std::string_view::npos)
        pieces.push_back(text.substr(piece_start));
    return pieces;
}

}  // namespace quillan
