/*
 * Seals tokens with libsodium's secretbox and opens them again, reading the symmetric key from its
 * file for each call instead of keeping it in the object. Sealing writes a fresh key when the file
 * yields none; opening treats that as an error. One mutex covers the key file in both directions,
 * while the cryptography runs outside it on a local key. A value that cannot be opened gives none
 * and an unobtainable key gives an error, so callers can tell the two apart.
 */
#include "linux/key_file_token_protector.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/data_dir.hpp"

namespace quillan {

namespace {

constexpr std::string_view KEY_FILE_NAME = "token.key";
constexpr int BASE64_VARIANT = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// Key bytes are wiped when they go out of scope, so no copy lingers in freed memory.
struct SecretKey {
    std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};

    SecretKey() = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The static runs sodium_init once, even when threads race here, and keeps a failure for the life
// of the process. A return of 1 means already initialised, hence >= 0.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// What the key file holds: nothing (no file), a key, or bytes that are not a key.
enum class KeyRead { Missing, Loaded, Damaged };

// Writes into `key` only for Loaded; a 31-byte file gives Damaged and leaves it as it was. A
// missing file is an outcome, not an error, so protect can go on to create one.
Result<KeyRead> read_key(const std::filesystem::path& key_file, SecretKey& key) {
    if (!file_present(key_file)) {
        return KeyRead::Missing;
    }
    std::string bytes = TRY(read_file_bytes(key_file));
    KeyRead outcome = KeyRead::Damaged;
    if (bytes.size() == key.bytes.size()) {
        std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
        outcome = KeyRead::Loaded;
    }
    // This string is a second copy of the key that SecretKey's destructor does not reach, so it is
    // wiped for either outcome.
    sodium_memzero(bytes.data(), bytes.size());
    return outcome;
}

// Leaves the new key in `key` for sealing. When the write fails, protect returns before it seals,
// so no token is issued under a key whose write failed.
Status create_key(const std::filesystem::path& key_file, SecretKey& key) {
    TRY(ensure_private_dir(key_file.parent_path()));
    randombytes_buf(key.bytes.data(), key.bytes.size());
    return write_file_atomic(
        key_file,
        std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
}

// Why no key is at hand for unsealing: "the token key {path} {what}", followed by the cause.
AppError key_unavailable(const std::filesystem::path& key_file, std::string_view what,
                         const AppError* cause) {
    WrappedError error{{ErrorLink{fmt::format("the token key {} {}", key_file.string(), what)}}};
    if (cause != nullptr && cause->source() != nullptr) {
        const auto& chain = cause->source()->chain;
        error.chain.insert(error.chain.end(), chain.begin(), chain.end());
    }
    return AppError::io(std::move(error));
}

std::string to_base64(const std::vector<unsigned char>& bytes) {
    // The length macro counts the NUL: 40 sealed bytes need 54 characters, so 55 are reserved and
    // the last is cut off below.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), BASE64_VARIANT), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), BASE64_VARIANT);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
    // Three bytes per four characters, plus room for a partial group: 54 characters reserve 42
    // bytes and decode to 40.
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    // No characters to ignore and no end pointer: anything outside the alphabet, padding
    // included, fails the whole decode.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, BASE64_VARIANT) != 0) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

}  // namespace

KeyFileTokenProtector::KeyFileTokenProtector(std::filesystem::path key_file)
    : key_file_(std::move(key_file)) {}

std::filesystem::path KeyFileTokenProtector::default_key_path() {
    const auto config = xdg_base_dir("XDG_CONFIG_HOME", ".config");
    if (config.empty())
        return {};
    return config / APP_IDENTIFIER / KEY_FILE_NAME;
}

Result<std::string> KeyFileTokenProtector::protect(std::string_view plain) {
    if (!sodium_ready()) {
        return fail(AppError::internal("libsodium could not be initialised"));
    }
    if (key_file_.empty()) {
        return fail(AppError::io(os_error(ENOENT)));
    }

    SecretKey key;
    {
        std::lock_guard lock(key_mutex_);
        const KeyRead outcome = TRY(read_key(key_file_, key));
        // A key file of the wrong length unseals nothing, so keeping it would only block every
        // later save; tokens sealed under it are lost either way.
        if (outcome != KeyRead::Loaded) {
            TRY(create_key(key_file_, key));
        }
    }

    // Nonce (24 bytes), MAC (16) and ciphertext share one buffer, so a 5-byte token takes 45.
    // unprotect splits it at the same offsets.
    std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                      plain.size());
    unsigned char* nonce = sealed.data();
    // secretbox needs a new nonce for each message under one key; sealing the same token twice
    // therefore gives different text.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    // An empty view may carry no pointer at all; the library is handed a real one either way.
    const char* message = plain.empty() ? "" : plain.data();
    crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(message), plain.size(), nonce,
                          key.bytes.data());
    return std::string(PROTECTED_TOKEN_PREFIX) + to_base64(sealed);
}

Result<std::optional<std::string>> KeyFileTokenProtector::unprotect(std::string_view stored) {
    if (!is_protected(stored)) {
        return std::nullopt;
    }
    if (!sodium_ready()) {
        return fail(AppError::internal("libsodium could not be initialised"));
    }
    // The value is checked before the key file is touched, so malformed text gives none even when
    // the key is missing.
    const std::optional<std::vector<unsigned char>> sealed =
        from_base64(stored.substr(PROTECTED_TOKEN_PREFIX.size()));
    // At least 40 bytes are required, which keeps the subtractions below from wrapping; exactly 40
    // is a sealed empty token.
    if (!sealed || sealed->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return std::nullopt;
    }

    if (key_file_.empty()) {
        return fail(AppError::io(os_error(ENOENT)));
    }
    SecretKey key;
    {
        std::lock_guard lock(key_mutex_);
        const Result<KeyRead> outcome = read_key(key_file_, key);
        if (!outcome) {
            return fail(key_unavailable(key_file_, "could not be read", &outcome.error()));
        }
        if (*outcome == KeyRead::Missing) {
            return fail(key_unavailable(key_file_, "is missing", nullptr));
        }
        if (*outcome == KeyRead::Damaged) {
            return fail(key_unavailable(key_file_, "holds no key", nullptr));
        }
    }

    const unsigned char* nonce = sealed->data();
    const std::size_t box_size = sealed->size() - crypto_secretbox_NONCEBYTES;
    std::string plain(box_size - crypto_secretbox_MACBYTES, '\0');
    // The MAC is verified as part of opening, so a changed byte or a different key ends here and
    // yields none.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   sealed->data() + crypto_secretbox_NONCEBYTES, box_size, nonce,
                                   key.bytes.data()) != 0) {
        return std::nullopt;
    }
    return plain;
}

bool KeyFileTokenProtector::is_protected(std::string_view stored) const {
    return stored.starts_with(PROTECTED_TOKEN_PREFIX);
}

void KeyFileTokenProtector::remove_leftovers() {
    if (!key_file_.empty()) {
        (void)remove_leftover_temporaries(key_file_.parent_path());
    }
}

}  // namespace quillan
