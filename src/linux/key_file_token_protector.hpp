// Token protection on a Linux desktop. There is no per-user data-protection service to lean on,
// so tokens are sealed (libsodium secretbox) under a random key kept in a private file outside
// the data folder: a copied data folder, or one from another machine, gives no tokens.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "base/platform/token_protector.hpp"

namespace quillan {

// The marker that begins every protected value; the rest is URL-safe Base64 without padding
// of the nonce followed by the sealed bytes.
inline constexpr std::string_view PROTECTED_TOKEN_PREFIX = "qdp1:";

class KeyFileTokenProtector final : public TokenProtector {
  public:
    // `key_file` holds the 32-byte key. It is created (mode 0600, its folder 0700) by the first
    // `protect` that finds no key there, and replaced when it holds anything but 32 bytes;
    // `unprotect` never creates it.
    explicit KeyFileTokenProtector(std::filesystem::path key_file);

    // "$XDG_CONFIG_HOME/com.vornik.quillan/token.key", with "~/.config" when XDG_CONFIG_HOME is
    // unset, empty or relative; empty when no home folder can be found either.
    [[nodiscard]] static std::filesystem::path default_key_path();

    // `Io` only when the key cannot be read or created (`Internal` if libsodium cannot start).
    [[nodiscard]] Result<std::string> protect(std::string_view plain) override;
    // None for a value without the marker, damaged text, or a value sealed under another key.
    // `Io` when the key file is missing, cannot be read or holds no key (`Internal` if libsodium
    // cannot start); it is never created here.
    [[nodiscard]] Result<std::optional<std::string>> unprotect(std::string_view stored) override;
    [[nodiscard]] bool is_protected(std::string_view stored) const override;
    // Removes leftover temporaries of interrupted key writes beside the key file.
    void remove_leftovers() override;

    [[nodiscard]] const std::filesystem::path& key_file() const { return key_file_; }

  private:
    std::filesystem::path key_file_;
    // Serialises the creation of the key, so two first saves cannot seal under two keys.
    std::mutex key_mutex_;
};

}  // namespace quillan
