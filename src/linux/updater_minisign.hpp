// Update signatures in minisign's file formats, with libsodium's Ed25519: reading the program's
// public key, reading and checking a package's signature file, and (for the release tool)
// making key pairs and signing.
//
// A signature file has four lines: an untrusted comment, the signature (algorithm "ED": over
// the BLAKE2b-512 hash of the file, or the legacy "Ed": over the file itself, with the key id),
// the trusted comment, and a global signature over the signature and the trusted comment. The
// trusted comment of a release carries "version:{v}", so a package signed for one version
// cannot be offered as another.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace quillan {

using MinisignKeyId = std::array<unsigned char, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    std::array<unsigned char, 32> key{};
};

struct MinisignSecretKey {
    MinisignKeyId key_id{};
    std::array<unsigned char, 64> key{};  // libsodium's Ed25519 secret key (seed and public key)
};

struct MinisignSignature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    MinisignKeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<unsigned char, 64> global_signature{};
};

struct MinisignKeyPair {
    MinisignPublicKey public_key;
    MinisignSecretKey secret_key;
};

// The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
[[nodiscard]] std::string minisign_key_id_text(const MinisignKeyId& key_id);

// A public-key file: "untrusted comment: ..." and the Base64 key line ("Ed", key id, key).
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The configuration's form: the Base64 text of a public-key file.
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view text);
[[nodiscard]] std::string render_minisign_public_key(const MinisignPublicKey& key);

// A signature file (a final line break is optional). Errors name the signature, never its bytes.
[[nodiscard]] Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);
[[nodiscard]] std::string render_minisign_signature(const MinisignSignature& signature);

// Checks `message` against `signature` made with `key`: the key ids must match, the signature
// must verify over the message (or its hash), and the global signature over the signature and
// the trusted comment. Every failure's text contains "signature".
[[nodiscard]] Status verify_minisign(const MinisignPublicKey& key,
                                     const MinisignSignature& signature, std::string_view message);

// The value of the tab-separated field "{name}:{value}" of a trusted comment, or none.
[[nodiscard]] std::optional<std::string> trusted_comment_field(std::string_view comment,
                                                               std::string_view name);

// A fresh key pair with a random key id.
[[nodiscard]] MinisignKeyPair generate_minisign_key_pair();

// The cost of the scrypt key derivation of an encrypted secret key: minisign's own by default,
// which takes about 1 GiB of memory and a few seconds.
struct ScryptCost {
    std::uint64_t opslimit = 33'554'432;
    std::uint64_t memlimit = 1'073'741'824;
};

// A secret-key file. Without a password the key is stored unencrypted (as minisign's -W does);
// with one, encrypted with scrypt at `cost`.
[[nodiscard]] Result<std::string> render_minisign_secret_key(
    const MinisignSecretKey& key, const std::optional<std::string>& password, ScryptCost cost = {});
// Reads a secret-key file, unencrypted or scrypt-encrypted; a wrong password or a damaged file
// fails its checksum.
[[nodiscard]] Result<MinisignSecretKey> parse_minisign_secret_key(
    std::string_view file_text, const std::optional<std::string>& password);

// Signs `message` (prehashed, "ED") with the trusted comment given.
[[nodiscard]] Result<MinisignSignature> sign_minisign(const MinisignSecretKey& key,
                                                      std::string_view message,
                                                      std::string trusted_comment);

}  // namespace quillan
