// Base64 in the standard alphabet of RFC 4648 ("+" and "/"), with the "=" padding the standard
// requires: how the windows hand audio to the back end and how the back end sends it on.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quillan {

// The padded standard encoding of `bytes`.
[[nodiscard]] std::string encode_base64(std::string_view bytes);

// The bytes of a padded standard encoding, or the reason it is refused: "Invalid symbol {byte},
// offset {offset}." for a byte outside the alphabet (or a "=" before the end), "Invalid input
// length: {symbols}" when the symbols cannot end a group, "Invalid padding" for missing, extra
// or misplaced "=", and "Invalid last symbol {byte}, offset {offset}." when the last symbol
// carries bits that no byte holds. Bytes are given as decimal numbers, offsets from 0.
[[nodiscard]] std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace quillan
