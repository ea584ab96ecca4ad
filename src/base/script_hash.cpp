// The policy source of a script. Kept apart from the rest of the asset module because the
// build-time packer compiles this file too: the hashes it writes into the program and the ones
// the program computes must come from one piece of code.
#include <sodium.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/web_assets.hpp"

namespace quillan {
namespace {

// Browsers hash a script's text after normalising its line ends, so a file checked out with
// CR LF must hash like the same file with LF.
std::string with_lf_line_ends(std::string_view text) {
    std::string normalized;
    normalized.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '\r') {
            normalized.push_back(text[index]);
            continue;
        }
        normalized.push_back('\n');
        if (index + 1 < text.size() && text[index + 1] == '\n')
            ++index;
    }
    return normalized;
}

}  // namespace

std::string script_hash_source(std::string_view script) {
    // Idempotent and thread-safe; SHA-256 and Base64 need no more than that.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");

    const std::string normalized = with_lf_line_ends(script);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(normalized.data()),
                       normalized.size());

    constexpr int VARIANT = sodium_base64_VARIANT_ORIGINAL;
    char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, VARIANT)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, VARIANT);
    return std::string("'sha256-") + base64 + "'";
}

}  // namespace quillan
