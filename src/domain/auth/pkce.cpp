/*
 * Turns random bytes into URL-safe text and hashes that text, giving a matching verifier and
 * challenge plus an independent state value. new_pkce_values starts libsodium before drawing
 * bytes, and the challenge is taken over the encoded verifier, not its raw bytes.
 */
#include "domain/auth/pkce.hpp"

#include <sodium.h>

#include <array>

#include "base/panic.hpp"

namespace quillan {

namespace {

constexpr std::size_t VERIFIER_BYTES = 32;
constexpr std::size_t STATE_BYTES = 16;

std::string random_text(std::size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string encoded = base64url_no_padding(raw);
    // The raw bytes are as secret as the text made from them, so they are wiped before their
    // memory is freed.
    sodium_memzero(raw.data(), raw.size());
    return encoded;
}

}  // namespace

std::string base64url_no_padding(std::string_view bytes) {
    std::string text(
        sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    text.pop_back();  // the terminating zero the encoder counts in
    return text;
}

std::string code_challenge_of(std::string_view code_verifier) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(code_verifier.data()),
                       code_verifier.size());
    return base64url_no_padding(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

PkceValues new_pkce_values() {
    // sodium_init returns 1 when the library is already running, so only a negative result is a
    // failure.
    if (sodium_init() < 0)
        panic("libsodium could not start: no random source for the sign-in");
    PkceValues values;
    values.code_verifier = random_text(VERIFIER_BYTES);
    values.code_challenge = code_challenge_of(values.code_verifier);
    values.state = random_text(STATE_BYTES);
    return values;
}

}  // namespace quillan
