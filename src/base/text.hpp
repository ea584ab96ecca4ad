// Small Unicode helpers over UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillan {

// Decodes the UTF-8 sequence at `text[index]` and sets `length` to its byte count. An invalid
// byte decodes as one code point of its own value, so a scan always advances.
[[nodiscard]] char32_t decode_utf8(std::string_view text, std::size_t index, std::size_t& length);

// Whether `text` is well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 encoding of `code` to `out`.
void append_utf8(std::string& out, char32_t code);

// Unicode's White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t code);

// `text` without Unicode white space at either end.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);
[[nodiscard]] std::string_view trim_unicode_end(std::string_view text);

// `text` without the Unicode white space at its start.
[[nodiscard]] std::string_view trim_unicode_start(std::string_view text);

// The number of code points in `text`.
[[nodiscard]] std::size_t code_point_count(std::string_view text);

// The byte length of the first `count` code points of `text` (all of it when shorter).
[[nodiscard]] std::size_t code_point_prefix_bytes(std::string_view text, std::size_t count);

// Splits at runs of Unicode white space; no empty pieces.
[[nodiscard]] std::vector<std::string_view> split_unicode_white_space(std::string_view text);

}  // namespace quillan
