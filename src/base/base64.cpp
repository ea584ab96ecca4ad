/*
 * Turns bytes into padded Base64 text and back. Encoding is left to libsodium, while decoding
 * walks a 256-entry lookup table, which lets a refusal name the offending byte and its offset. The
 * decoder checks the whole text first, in the order symbols, length, padding count and spare bits,
 * and builds bytes only after that, so a caller gets no partial output.
 */
#include "base/base64.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace quillan {

namespace {

constexpr char PAD = '=';
constexpr std::uint8_t NOT_A_SYMBOL = 0xFF;

// Inverts the alphabet at compile time: slot 65 ("A") holds 0, slot 47 ("/") holds 63. PAD is not
// in the alphabet and so stays NOT_A_SYMBOL, which is what stops the first scan of decode_base64
// at the padding.
constexpr std::array<std::uint8_t, 256> symbol_values() {
    std::array<std::uint8_t, 256> values{};
    values.fill(NOT_A_SYMBOL);
    constexpr std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t value = 0; value < ALPHABET.size(); ++value)
        values[static_cast<unsigned char>(ALPHABET[value])] = static_cast<std::uint8_t>(value);
    return values;
}

constexpr std::array<std::uint8_t, 256> SYMBOL_VALUES = symbol_values();

std::uint8_t value_of(char symbol) {
    // Where char is signed, bytes from 0x80 up would be negative indexes without the cast.
    return SYMBOL_VALUES[static_cast<unsigned char>(symbol)];
}

std::string invalid_symbol(char symbol, std::size_t offset) {
    return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(symbol), offset);
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
    constexpr int VARIANT = sodium_base64_VARIANT_ORIGINAL;
    // The encoded length counts the terminating NUL that sodium writes.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), VARIANT), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), VARIANT);
    text.pop_back();
    return text;
}

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    std::size_t symbols = 0;
    while (symbols < text.size() && value_of(text[symbols]) != NOT_A_SYMBOL)
        ++symbols;
    if (symbols < text.size() && text[symbols] != PAD)
        return std::unexpected(invalid_symbol(text[symbols], symbols));
    for (std::size_t index = symbols; index < text.size(); ++index) {
        if (text[index] == PAD)
            continue;
        // Padding is only ever the end of the text: a symbol after it means the "=" stands
        // where a symbol belongs.
        if (value_of(text[index]) != NOT_A_SYMBOL)
            return std::unexpected(invalid_symbol(PAD, symbols));
        return std::unexpected(invalid_symbol(text[index], index));
    }

    const std::size_t left_over = symbols % 4;
    // One symbol left over holds six bits, too few for a byte.
    if (left_over == 1)
        return std::unexpected(fmt::format("Invalid input length: {}", symbols));
    const std::size_t padding = text.size() - symbols;
    const std::size_t expected_padding = left_over == 0 ? 0 : 4 - left_over;
    if (padding != expected_padding)
        return std::unexpected(std::string("Invalid padding"));
    if (left_over != 0) {
        // Two symbols carry one byte and four spare bits, three carry two bytes and two spare
        // bits; canonical text leaves the spare bits zero.
        const std::uint8_t spare_mask = left_over == 2 ? 0x0F : 0x03;
        const char last = text[symbols - 1];
        if ((value_of(last) & spare_mask) != 0) {
            return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                               static_cast<unsigned char>(last), symbols - 1));
        }
    }

    std::string bytes;
    bytes.reserve(symbols / 4 * 3 + 2);
    std::uint32_t accumulated = 0;
    int bits = 0;
    for (std::size_t index = 0; index < symbols; ++index) {
        // Old bits are not cleared; they shift off the top, and the 0xFF mask drops what remains
        // above the wanted byte. For "QUI=", 16 and 20 give 1044, and 1044 >> 4 is 65 ("A");
        // adding 8 gives 66824, and 66824 >> 2 masked is 66 ("B").
        accumulated = (accumulated << 6) | value_of(text[index]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((accumulated >> bits) & 0xFF));
        }
    }
    return bytes;
}

}  // namespace quillan
