// Releases for the update tests: a throwaway signing key, installation trees, signed packages
// and release documents, made with the release tool's own functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux/updater_minisign.hpp"
#include "linux/updater_package.hpp"
#include "linux/updater_release.hpp"

namespace quillan::test {

struct TestSigningKey {
    MinisignKeyPair pair;
    // The public key as the build takes it (UPDATER_PUBKEY): Base64 of the key file.
    [[nodiscard]] std::string config_pubkey() const;
};

[[nodiscard]] TestSigningKey make_signing_key();

// A package and its signature file.
struct SignedPackage {
    std::string bytes;
    std::string signature;
};

// The package of `entries`, signed with `key` for `version` and `platform` (its trusted comment
// names both, as the release tool's does).
[[nodiscard]] SignedPackage signed_package(const TestSigningKey& key, std::string_view version,
                                           const std::vector<PackageEntry>& entries,
                                           std::string_view platform = update_platform());

// An installation tree of version `version`: the executable "quillan-deruz" (a shell script that,
// if it were ever run, would create the file `ran_marker`), the installation marker, "VERSION"
// holding the version, and a library link.
[[nodiscard]] std::vector<PackageEntry> install_tree(std::string_view version,
                                                     const std::filesystem::path& ran_marker);

// A release document naming `version` and this platform's package at `url`.
[[nodiscard]] std::string release_document(std::string_view version, std::string_view url,
                                           std::string_view signature,
                                           std::optional<std::string> notes = std::nullopt);

// For as long as it lives, the calling thread may not write into `folder` (whose ancestors up to
// and including `top` it may still pass through). Not as root: `folder` is made read-only. As root,
// who passes every permission check: the thread's file-system identity becomes "nobody" and
// `top` is opened for passing through (setfsuid changes the calling thread alone, and dropping
// the identity 0 drops the capability that overrides permission bits). `in_force()` says whether
// the thread really lost the right, so that a test cannot pass for the wrong reason.
class UnwritableFolder {
  public:
    UnwritableFolder(std::filesystem::path folder, const std::filesystem::path& top);
    ~UnwritableFolder();
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;

    [[nodiscard]] bool in_force() const;

  private:
    std::filesystem::path folder_;
    bool root_;
};

}  // namespace quillan::test
