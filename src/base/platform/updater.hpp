// The self-update facility: how the program learns that a newer signed release is published
// and how it puts that release in place of its own installation. The program's layer around it
// (one update operation at a time, the install snapshot, the events and notifications) is in
// commands/update; the Linux facility is in platform/linux/updater_linux.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"

namespace quillan {

// One published release newer than the running version, as the release document names it.
struct UpdateRelease {
    std::string version;
    std::optional<std::string> notes;
    // Where this platform's package is, and its minisign signature file (as text).
    std::string package_url;
    std::string signature;

    bool operator==(const UpdateRelease&) const = default;
};

// Called once for every piece of the package received: the piece's size and the package's size
// as the download announced it, none when it did not.
using UpdateChunkCallback =
    std::function<void(std::uint64_t chunk_bytes, std::optional<std::uint64_t> total_bytes)>;

class Updater {
  public:
    virtual ~Updater() = default;

    // Reads the release document: the release when it names a version newer than the running
    // one, none when it does not. An error whose display text says what failed (no answer, an
    // error status, a document that cannot be read).
    [[nodiscard]] virtual Result<std::optional<UpdateRelease>> check() = 0;

    // Downloads `release`'s package, calling `on_chunk` for every piece; checks its signature
    // over exactly the bytes received before anything is unpacked; unpacks it beside the
    // installation and puts it in the installation's place. Nothing of the package is run.
    // Returns once the new tree is in place; the running program goes on. On failure the
    // installation folder is as it was, and the error's display text says why.
    [[nodiscard]] virtual Status download_and_install(const UpdateRelease& release,
                                                      const UpdateChunkCallback& on_chunk) = 0;
};

// What an updater is built from.
struct UpdaterSettings {
    // The release document's address (https, or http to this computer).
    std::string manifest_url;
    // Base64 of the minisign public-key file every package must be signed with.
    std::string public_key;
    std::string current_version;
    // The installation folder; none when this copy of the program cannot update itself.
    std::optional<std::filesystem::path> install_dir;
    // Beside the installation: where a package is unpacked, and where the replaced tree goes.
    std::filesystem::path staging_dir;
    std::filesystem::path aside_dir;
    // The package's tree must hold these as regular files; `executable_name` must be one of
    // them and executable.
    std::vector<std::string> required_files;
    std::string executable_name;
};

// Builds an updater, or fails with an error whose display text says why none can be had.
using UpdaterFactory =
    std::function<Result<std::unique_ptr<Updater>>(const UpdaterSettings& settings)>;

// A version text read as dotted numbers ("0.2.41"): one to four parts of at most nine decimal
// digits each; none for anything else.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> parse_dotted_version(
    std::string_view version);

// `a` against `b` part by part, a missing part counting as 0 ("1.2" equals "1.2.0"); none when
// either is not a dotted version.
[[nodiscard]] std::optional<std::strong_ordering> compare_dotted_versions(std::string_view a,
                                                                          std::string_view b);

// True only when both are dotted versions and `candidate` is the greater.
[[nodiscard]] bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace quillan
