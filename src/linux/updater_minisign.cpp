/*
 * Turns the text of minisign key and signature files into fixed-size structs and back, and signs
 * or checks messages through libsodium. Each parser splits the file into lines, decodes the Base64
 * line to an exact byte count, and only then cuts it at fixed offsets; the renderers join the same
 * fields in the same order. Checking a package takes a parsed public key and a parsed signature,
 * and the trusted comment is proven only once that check has passed. Failures come back as results
 * with a readable sentence, and the functions that hash, sign, verify or draw random bytes for
 * their callers start libsodium first.
 */
#include "linux/updater_minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"

namespace quillan {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view KEY_ALGORITHM = "Ed";
// Differs from the key's "Ed" only in case. Key files carry "Ed" whatever the signatures do; in a
// signature "ED" means the hash was signed and "Ed" the message itself.
constexpr std::string_view HASHED_ALGORITHM = "ED";
constexpr std::string_view KDF_SCRYPT = "Sc";
// The explicit length is needed: built from the literal alone, the view would end at the first
// zero byte and be empty, and no two-byte field would match it.
constexpr std::string_view KDF_NONE{"\0\0", 2};
constexpr std::string_view CHECKSUM_ALGORITHM = "B2";
// A stored memory limit above this is refused rather than allocated.
constexpr std::uint64_t SCRYPT_MEMLIMIT_MAX = 4ULL << 30;

// Algorithm, key id and key: 42 bytes. The signature line is laid out the same way with a 64-byte
// signature, 74 bytes.
constexpr std::size_t PUBLIC_KEY_BYTES = 2 + 8 + 32;
constexpr std::size_t SIGNATURE_BYTES = 2 + 8 + 64;
// The part of a secret-key file that a password encrypts: key id, secret key and checksum, 104
// bytes.
constexpr std::size_t KEYNUM_BYTES = 8 + 64 + 32;
// Algorithm, key derivation, checksum algorithm, salt, the two cost limits, then the key number.
// The fields start at 0, 2, 4, 6, 38, 46 and 54, and the total is 158 bytes; the parser slices by
// these offsets.
constexpr std::size_t SECRET_KEY_BYTES = 2 + 2 + 2 + 32 + 8 + 8 + KEYNUM_BYTES;

AppError refused(std::string text) {
    return AppError::other(std::move(text));
}

void start_sodium() {
    // Safe to call any number of times from any thread; a failure leaves the library unusable,
    // which every later call reports.
    (void)sodium_init();
}

// The file's lines without their line breaks (a "\r" before a "\n" dropped too); a final line
// break does not make an empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": after
    // the last break `start` equals the size and the loop ends. An empty line in the middle is
    // kept, so it counts towards the line totals the parsers demand.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Demanding the exact size here is what lets the callers cut the result at fixed offsets without
// further bounds checks. `what` names the field in the error, which gives sizes but never the
// decoded bytes.
Result<std::string> decoded_line(std::string_view line, std::size_t expected_bytes,
                                 std::string_view what) {
    auto bytes = decode_base64(line);
    if (!bytes)
        return fail(refused(fmt::format("the {} is not Base64: {}", what, bytes.error())));
    if (bytes->size() != expected_bytes) {
        return fail(refused(
            fmt::format("the {} holds {} bytes, not {}", what, bytes->size(), expected_bytes)));
    }
    return std::move(*bytes);
}

// Copies exactly N bytes and checks nothing, so `bytes` must hold at least N; the callers pass
// slices of data whose length was checked before.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& target, std::string_view bytes) {
    std::memcpy(target.data(), bytes.data(), N);
}

// A view of the array's own storage, so the array must outlive it; callers that keep the bytes
// copy them into a string.
template <std::size_t N>
std::string_view as_text(const std::array<unsigned char, N>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), N};
}

// Reads exactly eight bytes, lowest first: 00 00 00 02 00 00 00 00 gives 2 << 24, or 33554432. The
// cast through unsigned char keeps a byte of 0x80 or above from being sign-extended over the
// higher bits.
std::uint64_t little_endian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (std::size_t index = 0; index < 8; ++index)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[index]))
                 << (8 * index);
    return value;
}

std::string little_endian_bytes(std::uint64_t value) {
    std::string bytes(8, '\0');
    for (std::size_t index = 0; index < 8; ++index)
        bytes[index] = static_cast<char>((value >> (8 * index)) & 0xFF);
    return bytes;
}

// BLAKE2b-256 of the algorithm, the key id and the secret key: minisign's key checksum.
std::array<unsigned char, 32> secret_key_checksum(const MinisignSecretKey& key) {
    std::array<unsigned char, 32> checksum{};
    crypto_generichash_state state;
    // No hash key is given, so this is plain BLAKE2b. The output length is part of the hash's
    // parameters, so a 32-byte checksum is not the first half of the 64-byte hash used for
    // messages.
    crypto_generichash_init(&state, nullptr, 0, checksum.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(KEY_ALGORITHM.data()),
                              KEY_ALGORITHM.size());
    crypto_generichash_update(&state, key.key_id.data(), key.key_id.size());
    crypto_generichash_update(&state, key.key.data(), key.key.size());
    crypto_generichash_final(&state, checksum.data(), checksum.size());
    return checksum;
}

// The scrypt stream that the key number is XORed with in an encrypted key file.
Result<std::string> scrypt_stream(const std::string& password, std::string_view salt,
                                  std::uint64_t opslimit, std::uint64_t memlimit) {
    // The limit comes from the key file when reading one, so it is checked before libsodium tries
    // to allocate. The default cost of 1 GiB lies well below the 4 GiB bound.
    if (memlimit > SCRYPT_MEMLIMIT_MAX)
        return fail(refused("the secret key asks for more memory than its encryption needs"));
    // One stream byte for each byte of the key number, so the XOR loops can index both strings
    // with the same counter. The salt must hold 32 bytes, which libsodium reads without being told
    // a length.
    std::string stream(KEYNUM_BYTES, '\0');
    if (crypto_pwhash_scryptsalsa208sha256(
            reinterpret_cast<unsigned char*>(stream.data()), stream.size(), password.data(),
            password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
            static_cast<unsigned long long>(opslimit), static_cast<std::size_t>(memlimit)) != 0) {
        return fail(refused("the secret key's password could not be applied (out of memory?)"));
    }
    return stream;
}

std::string blake2b_512(std::string_view message) {
    std::string hash(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    return hash;
}

bool ed25519_verifies(const std::array<unsigned char, 64>& signature, std::string_view message,
                      const std::array<unsigned char, 32>& key) {
    return crypto_sign_verify_detached(signature.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

std::array<unsigned char, 64> ed25519_sign(const std::array<unsigned char, 64>& key,
                                           std::string_view message) {
    std::array<unsigned char, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         key.data());
    return signature;
}

}  // namespace

// The last byte of the id is printed first: an id of 01 followed by seven zero bytes reads
// 0000000000000001.
std::string minisign_key_id_text(const MinisignKeyId& key_id) {
    return fmt::format("{:016X}", little_endian(as_text(key_id)));
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED_PREFIX))
        return fail(refused("the update key is not a minisign public-key file"));
    // After this line the buffer holds exactly 42 bytes: algorithm at 0, key id at 2, key at 10.
    // The text after the comment prefix on the first line is not looked at.
    const std::string bytes = TRY(decoded_line(lines[1], PUBLIC_KEY_BYTES, "update key"));
    if (std::string_view(bytes).substr(0, 2) != KEY_ALGORITHM)
        return fail(refused("the update key is not an Ed25519 minisign key"));
    MinisignPublicKey key;
    copy_into(key.key_id, std::string_view(bytes).substr(2, 8));
    copy_into(key.key, std::string_view(bytes).substr(10, 32));
    return key;
}

// Base64 is undone twice: here for the whole file, then in the file parser for its key line.
Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view text) {
    auto file = decode_base64(text);
    if (!file)
        return fail(refused(fmt::format("the update key is not Base64: {}", file.error())));
    return parse_minisign_public_key(*file);
}

std::string render_minisign_public_key(const MinisignPublicKey& key) {
    const std::string bytes = std::string(KEY_ALGORITHM) + std::string(as_text(key.key_id)) +
                              std::string(as_text(key.key));
    return fmt::format("{}minisign public key {}\n{}\n", UNTRUSTED_PREFIX,
                       minisign_key_id_text(key.key_id), encode_base64(bytes));
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) ||
        !lines[2].starts_with(TRUSTED_PREFIX)) {
        return fail(refused("the package's signature is not a minisign signature file"));
    }
    const std::string bytes = TRY(decoded_line(lines[1], SIGNATURE_BYTES, "package's signature"));
    // A view into `bytes`, which stays unchanged while the fields are cut from it.
    const std::string_view algorithm = std::string_view(bytes).substr(0, 2);
    if (algorithm != HASHED_ALGORITHM && algorithm != KEY_ALGORITHM)
        return fail(refused("the package's signature uses an unknown algorithm"));
    MinisignSignature signature;
    signature.prehashed = algorithm == HASHED_ALGORITHM;
    copy_into(signature.key_id, std::string_view(bytes).substr(2, 8));
    copy_into(signature.signature, std::string_view(bytes).substr(10, 64));
    // Kept exactly as it stands after the prefix, because the global signature is computed over
    // these characters; trimming or rewriting them would make verification fail.
    signature.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    const std::string global = TRY(decoded_line(lines[3], 64, "package's global signature"));
    copy_into(signature.global_signature, global);
    return signature;
}

std::string render_minisign_signature(const MinisignSignature& signature) {
    const std::string bytes = std::string(signature.prehashed ? HASHED_ALGORITHM : KEY_ALGORITHM) +
                              std::string(as_text(signature.key_id)) +
                              std::string(as_text(signature.signature));
    return fmt::format("{}signature from minisign secret key\n{}\n{}{}\n{}\n", UNTRUSTED_PREFIX,
                       encode_base64(bytes), TRUSTED_PREFIX, signature.trusted_comment,
                       encode_base64(std::string(as_text(signature.global_signature))));
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view message) {
    start_sodium();
    // The ids only say which key was meant, and no signature covers them. Comparing them first
    // gives a clearer message for a package signed with another key; the proof is in the two
    // checks that follow.
    if (signature.key_id != key.key_id) {
        return fail(refused(fmt::format(
            "the package's signature was made with another key ({}, not the update key {})",
            minisign_key_id_text(signature.key_id), minisign_key_id_text(key.key_id))));
    }
    const bool verified = signature.prehashed
                              ? ed25519_verifies(signature.signature, blake2b_512(message), key.key)
                              : ed25519_verifies(signature.signature, message, key.key);
    if (!verified)
        return fail(refused("the package does not match its signature"));
    // The raw 64 signature bytes followed by the comment, without algorithm or key id. Including
    // the signature ties the comment to this package, so a comment taken from another signature
    // file does not verify here.
    const std::string signed_comment =
        std::string(as_text(signature.signature)) + signature.trusted_comment;
    if (!ed25519_verifies(signature.global_signature, signed_comment, key.key))
        return fail(refused("the trusted comment of the package's signature does not verify"));
    return {};
}

std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
    std::size_t start = 0;
    while (start <= comment.size()) {
        // A missing tab gives npos, which the minimum turns into the end of the comment, so the
        // last field is read like the others; `start` then passes the size and the loop ends.
        const std::size_t end = std::min(comment.find('\t', start), comment.size());
        const std::string_view field = comment.substr(start, end - start);
        // The size test comes first so that the index behind the name is in range. In
        // "timestamp:1\tversion:2.0" the name "version" gives "2.0", while a field "versions:3" is
        // passed over. The first match wins, and "version:" gives an empty value, not none.
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return std::string(field.substr(name.size() + 1));
        start = end + 1;
    }
    return std::nullopt;
}

MinisignKeyPair generate_minisign_key_pair() {
    start_sodium();
    MinisignKeyPair pair;
    crypto_sign_keypair(pair.public_key.key.data(), pair.secret_key.key.data());
    randombytes_buf(pair.secret_key.key_id.data(), pair.secret_key.key_id.size());
    // Both halves carry the same id, since verification compares the id in a signature, taken from
    // the secret key, with that of the public key.
    pair.public_key.key_id = pair.secret_key.key_id;
    return pair;
}

Result<std::string> render_minisign_secret_key(const MinisignSecretKey& key,
                                               const std::optional<std::string>& password,
                                               ScryptCost cost) {
    start_sodium();
    std::string salt(32, '\0');
    randombytes_buf(salt.data(), salt.size());
    // The checksum is taken over the plain key and then encrypted along with it, so that a wrong
    // password shows up as a mismatch when the file is read.
    std::string keynum = std::string(as_text(key.key_id)) + std::string(as_text(key.key)) +
                         std::string(as_text(secret_key_checksum(key)));
    // Both limits stay zero in an unencrypted file. The random salt is written in either case, so
    // the layout and length are the same.
    std::uint64_t opslimit = 0;
    std::uint64_t memlimit = 0;
    if (password) {
        opslimit = cost.opslimit;
        memlimit = cost.memlimit;
        const std::string stream = TRY(scrypt_stream(*password, salt, opslimit, memlimit));
        for (std::size_t index = 0; index < keynum.size(); ++index)
            keynum[index] = static_cast<char>(keynum[index] ^ stream[index]);
    }
    const std::string bytes =
        std::string(KEY_ALGORITHM) + std::string(password ? KDF_SCRYPT : KDF_NONE) +
        std::string(CHECKSUM_ALGORITHM) + salt + little_endian_bytes(opslimit) +
        little_endian_bytes(memlimit) + keynum;
    // sodium_memzero is used because an ordinary memset on a string about to be destroyed may be
    // dropped by the compiler.
    sodium_memzero(keynum.data(), keynum.size());
    return fmt::format("{}minisign {}secret key\n{}\n", UNTRUSTED_PREFIX,
                       password ? "encrypted " : "", encode_base64(bytes));
}

Result<MinisignSecretKey> parse_minisign_secret_key(std::string_view file_text,
                                                    const std::optional<std::string>& password) {
    start_sodium();
    const auto lines = lines_of(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED_PREFIX))
        return fail(refused("the signing key is not a minisign secret-key file"));
    std::string bytes = TRY(decoded_line(lines[1], SECRET_KEY_BYTES, "signing key"));
    const std::string_view view(bytes);
    if (view.substr(0, 2) != KEY_ALGORITHM || view.substr(4, 2) != CHECKSUM_ALGORITHM)
        return fail(refused("the signing key is not an Ed25519 minisign key"));
    const std::string_view kdf = view.substr(2, 2);
    // An owned copy of the last 104 bytes, starting at 54, so that decrypting in place leaves
    // `bytes` and the views into it alone.
    std::string keynum(view.substr(SECRET_KEY_BYTES - KEYNUM_BYTES));
    if (kdf == KDF_SCRYPT) {
        if (!password)
            return fail(refused("the signing key is encrypted and no password was given"));
        const std::string stream =
            TRY(scrypt_stream(*password, view.substr(6, 32), little_endian(view.substr(38, 8)),
                              little_endian(view.substr(46, 8))));
        // XOR with the same stream undoes the encryption. A wrong password gives another stream
        // and no error at this point; only the checksum comparison below notices it.
        for (std::size_t index = 0; index < keynum.size(); ++index)
            keynum[index] = static_cast<char>(keynum[index] ^ stream[index]);
    } else if (kdf != KDF_NONE) {
        return fail(refused("the signing key is encrypted in an unknown way"));
    }
    MinisignSecretKey key;
    copy_into(key.key_id, std::string_view(keynum).substr(0, 8));
    copy_into(key.key, std::string_view(keynum).substr(8, 64));
    std::array<unsigned char, 32> stored{};
    copy_into(stored, std::string_view(keynum).substr(72, 32));
    // Cleared before the checksum is compared, so this happens whether it matches or not. `view`
    // and `kdf` point into `bytes` and must not be used after this.
    sodium_memzero(keynum.data(), keynum.size());
    sodium_memzero(bytes.data(), bytes.size());
    if (stored != secret_key_checksum(key))
        return fail(refused("the signing key's checksum does not match (wrong password?)"));
    return key;
}

Result<MinisignSignature> sign_minisign(const MinisignSecretKey& key, std::string_view message,
                                        std::string trusted_comment) {
    start_sodium();
    // A line break would add a line to the rendered file, and the signature parser accepts exactly
    // four.
    if (trusted_comment.find_first_of("\r\n") != std::string::npos)
        return fail(refused("a trusted comment is one line"));
    MinisignSignature signature;
    signature.prehashed = true;
    signature.key_id = key.key_id;
    signature.signature = ed25519_sign(key.key, blake2b_512(message));
    signature.trusted_comment = std::move(trusted_comment);
    // Must follow the two assignments above: it signs the finished signature together with the
    // stored comment, and the parameter itself has been moved from by now.
    signature.global_signature = ed25519_sign(
        key.key, std::string(as_text(signature.signature)) + signature.trusted_comment);
    return signature;
}

}  // namespace quillan
