// The Linux self-update facility: the release document over HTTPS through the shared HTTP
// client, a newer version by dotted-number comparison, the package downloaded whole into memory
// (with a cap), its minisign signature checked over exactly those bytes, then the package
// unpacked into a staging folder beside the installation and put in its place by two renames:
// the installation aside, the staging folder in. The replaced tree stays aside for the start-up
// clean-up of the next run to remove; the running program is not touched.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/http_client.hpp"
#include "base/platform/updater.hpp"
#include "linux/updater_minisign.hpp"
#include "linux/updater_package.hpp"

namespace quillan {

struct LinuxUpdaterLimits {
    std::chrono::milliseconds check_timeout{30'000};
    // The whole download; a package of tens of megabytes on a slow line fits well within it.
    std::chrono::milliseconds download_timeout{30 * 60'000};
    std::size_t max_document_bytes = std::size_t{1} << 20;
    std::size_t max_package_bytes = std::size_t{512} << 20;
    PackageLimits unpack;
    // Release hosts answer a download with a redirect to a signed address.
    int max_redirects = 5;
};

class LinuxUpdater final : public Updater {
  public:
    // Fails, with a sentence the user can act on, when this copy has no installation folder of
    // its own (it cannot update itself), when no release address is configured, or when the
    // built-in key cannot be read. `client` must outlive the updater.
    [[nodiscard]] static Result<std::unique_ptr<Updater>> build(const UpdaterSettings& settings,
                                                                const HttpClient& client,
                                                                LinuxUpdaterLimits limits = {});

    [[nodiscard]] Result<std::optional<UpdateRelease>> check() override;
    [[nodiscard]] Status download_and_install(const UpdateRelease& release,
                                              const UpdateChunkCallback& on_chunk) override;

  private:
    LinuxUpdater(UpdaterSettings settings, MinisignPublicKey key, const HttpClient& client,
                 LinuxUpdaterLimits limits);

    // GETs `url`, following redirects to acceptable addresses; the body of the first 2xx answer.
    Result<std::string> fetch(std::string url, std::chrono::milliseconds timeout,
                              std::size_t max_bytes, const UpdateChunkCallback* on_chunk) const;
    // Unpacks the verified package and swaps it in.
    Status install_tree(std::string_view package) const;

    UpdaterSettings settings_;
    MinisignPublicKey key_;
    const HttpClient* client_;
    LinuxUpdaterLimits limits_;
};

}  // namespace quillan
