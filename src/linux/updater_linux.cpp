/*
 * Updates a per-user installation in place from a signed release. check() turns the release
 * document into an offer, or into nothing when no newer version exists; download_and_install()
 * takes that offer, holds the whole package in memory, matches its signature, version and
 * platform, and then hands the bytes to install_tree(), which swaps folders by renaming. Both
 * network steps go through fetch(), which applies one address rule and one set of limits to every
 * hop. Objects come from build(), which rejects settings the later steps could not work with.
 */
#include "linux/updater_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/service_settings.hpp"
#include "linux/updater_release.hpp"

namespace fs = std::filesystem;

namespace quillan {

namespace {

AppError refused(std::string text) {
    return AppError::other(std::move(text));
}

// Puts a one-line summary naming both paths at the head of the chain, followed by the links of the
// system error, so the full cause is kept.
AppError rename_error(std::string_view what, const fs::path& from, const fs::path& to,
                      int error_number) {
    WrappedError cause = os_error(error_number);
    WrappedError error;
    // cause.text() has to be read here, before the loop below moves the links out of cause.
    error.chain.push_back(
        {fmt::format("{} ({} to {}): {}", what, from.string(), to.string(), cause.text())});
    for (auto& link : cause.chain)
        error.chain.push_back(std::move(link));
    return AppError::io(std::move(error));
}

// Other 3xx answers, such as 304, are not followed; fetch() reports them as failures.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A rename is recorded in the parent folder, so syncing that folder is what makes it survive a
// power loss. This is best effort: a failure to open or sync is dropped.
void sync_folder(const fs::path& folder) {
    const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle >= 0) {
        (void)::fsync(handle);
        ::close(handle);
    }
}

}  // namespace

// Only the client's address is kept, so the client must outlive the updater.
LinuxUpdater::LinuxUpdater(UpdaterSettings settings, MinisignPublicKey key,
                           const HttpClient& client, LinuxUpdaterLimits limits)
    : settings_(std::move(settings)), key_(key), client_(&client), limits_(limits) {}

Result<std::unique_ptr<Updater>> LinuxUpdater::build(const UpdaterSettings& settings,
                                                     const HttpClient& client,
                                                     LinuxUpdaterLimits limits) {
    // install_tree() dereferences install_dir without testing it, and relies on this check.
    if (!settings.install_dir) {
        return fail(refused(
            "this copy of Quillan-Deruz is not a per-user installation (there is no installation "
            "marker beside its executable), so it cannot update itself; update it the way it was "
            "installed, or install it with scripts/install.sh"));
    }
    if (settings.manifest_url.empty())
        return fail(refused("no release address is configured"));
    auto key = parse_minisign_public_key_base64(settings.public_key);
    if (!key) {
        return fail(refused(
            fmt::format("the built-in update key cannot be read: {}", key.error().display())));
    }
    return std::unique_ptr<Updater>(new LinuxUpdater(settings, *key, client, limits));
}

Result<std::string> LinuxUpdater::fetch(std::string url, std::chrono::milliseconds timeout,
                                        std::size_t max_bytes,
                                        const UpdateChunkCallback* on_chunk) const {
    // hops counts the redirects already followed. With max_redirects at 3, hops 0, 1 and 2 may
    // each follow one, and a fourth redirect fails at hops 3, so at most four requests are sent.
    // The timeout and the size limit apply to each request separately.
    for (int hops = 0;; ++hops) {
        // Being inside the loop, this also tests each redirect target before anything is sent to
        // it.
        if (!is_acceptable_service_address(url)) {
            return fail(refused(fmt::format(
                "the address {} is refused: only https, or http to this computer", url)));
        }
        HttpRequest request;
        request.url = url;
        request.timeout = timeout;
        request.max_body_bytes = max_bytes;
        // check() passes null, and a caller may pass an empty callback; neither installs a hook.
        // The lambda keeps the pointer, which stays valid because the send happens within this
        // call.
        if (on_chunk != nullptr && *on_chunk) {
            // Only the body of the package itself counts, not that of a redirect.
            request.on_body_piece = [on_chunk](const HttpBodyPiece& piece) {
                if (piece.status >= 200 && piece.status < 300)
                    (*on_chunk)(piece.bytes, piece.announced_bytes);
            };
        }
        HttpResponse response = TRY(client_->send(request));
        if (response.status >= 200 && response.status < 300)
            return std::move(response.body);
        const auto location = response.header("location");
        // A redirect status with a missing or empty location header falls through to the general
        // error at the end.
        if (is_redirect(response.status) && location && !location->empty()) {
            if (hops >= limits_.max_redirects) {
                return fail(
                    refused(fmt::format("the release host redirected more than {} times for {}",
                                        limits_.max_redirects, url)));
            }
            // The client resolves the address as a URL, so a relative one whose text holds
            // "://" (in its query, say) stays relative.
            if (!response.redirect_url) {
                return fail(refused(fmt::format(
                    "the release host's redirect for {} names no address that can be followed",
                    url)));
            }
            url = std::move(*response.redirect_url);
            continue;
        }
        return fail(refused(fmt::format("the release host answered {} for {}",
                                        http_status_text(response.status), url)));
    }
}

// Has three outcomes: an error, an empty optional when there is nothing newer, or the release to
// offer.
Result<std::optional<UpdateRelease>> LinuxUpdater::check() {
    const std::string body = TRY(
        fetch(settings_.manifest_url, limits_.check_timeout, limits_.max_document_bytes, nullptr));
    const ReleaseDocument document = TRY(parse_release_document(body));
    if (!parse_dotted_version(document.version)) {
        return fail(refused(fmt::format(
            "the release document's version {} is not a dotted version number", document.version)));
    }
    // Comes before the platform lookup, so a document without a package for this platform is an
    // error only when its version is newer.
    if (!is_newer_version(document.version, settings_.current_version))
        return std::optional<UpdateRelease>{};
    const auto package = document.platforms.find(std::string(update_platform()));
    if (package == document.platforms.end()) {
        return fail(refused(fmt::format("the release document names no package of {} for {}",
                                        document.version, update_platform())));
    }
    // The offer carries the decoded signature, the form download_and_install() parses.
    auto signature = decode_base64(package->second.signature);
    if (!signature) {
        return fail(refused(
            fmt::format("the release document's signature of the {} package is not Base64: {}",
                        update_platform(), signature.error())));
    }
    return std::optional<UpdateRelease>(UpdateRelease{document.version, document.notes,
                                                      package->second.url, std::move(*signature)});
}

Status LinuxUpdater::download_and_install(const UpdateRelease& release,
                                          const UpdateChunkCallback& on_chunk) {
    // The check found a newer version; a release built by other means gets the same test.
    if (!is_newer_version(release.version, settings_.current_version)) {
        return fail(refused(fmt::format("version {} is not newer than the running {}",
                                        release.version, settings_.current_version)));
    }
    // Parsed before the fetch, so a malformed signature costs no download.
    const MinisignSignature signature = TRY(parse_minisign_signature(release.signature));
    const std::string package = TRY(
        fetch(release.package_url, limits_.download_timeout, limits_.max_package_bytes, &on_chunk));
    // The bytes checked are the bytes unpacked: nothing is written before this passes.
    TRY(verify_minisign(key_, signature, package));
    // The offered version comes from the release document, while this one comes from the signed
    // comment. If the document offers 2.0.0 but points to a package signed as 1.4.0, the signature
    // verifies and this comparison refuses it. A missing field also counts as a mismatch. The
    // match is by text, so 1.2 and 1.2.0 differ.
    const auto signed_version = trusted_comment_field(signature.trusted_comment, "version");
    if (signed_version != release.version) {
        return fail(
            refused(fmt::format("the package's signature is for version {}, not for the offered {}",
                                signed_version.value_or("(none named)"), release.version)));
    }
    // A package for another processor would install, and then could neither start nor roll
    // itself back.
    const auto platform = signed_platform(signature.trusted_comment);
    if (platform != update_platform()) {
        return fail(
            refused(fmt::format("the package's signature is for {}, not for this {}",
                                platform.value_or("no platform named"), update_platform())));
    }
    return install_tree(package);
}

// Unpacks and checks in staging, then renames install to aside and staging to install. rename()
// cannot cross file systems, so all three folders must share one. On success the previous version
// stays in aside.
Status LinuxUpdater::install_tree(std::string_view package) const {
    const fs::path& install = *settings_.install_dir;
    const fs::path& staging = settings_.staging_dir;
    const fs::path& aside = settings_.aside_dir;
    std::error_code ignored;
    fs::remove_all(staging, ignored);  // what an interrupted install left
    TRY(unpack_update_package(package, staging, limits_.unpack));

    for (const std::string& name : settings_.required_files) {
        // Zeroed so that st_mode is defined below even when lstat fails.
        struct stat status {};
        const fs::path path = staging / name;
        // lstat does not follow links, so a symbolic link in place of a required file is refused.
        const bool regular = ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
        // Only the main executable needs the owner's execute bit. Present with mode 0644, it gives
        // "holds no ... that can be run"; absent, the message stops at the name.
        const bool runnable = name != settings_.executable_name || (status.st_mode & S_IXUSR) != 0;
        if (!regular || !runnable) {
            fs::remove_all(staging, ignored);
            return fail(refused(fmt::format("the update package holds no {}{}", name,
                                            regular ? " that can be run" : "")));
        }
    }

    // rename() cannot replace a folder that has contents. If this removal fails, the rename below
    // reports it, with the installation still in place.
    fs::remove_all(aside, ignored);  // an earlier run's, which its clean-up could not remove
    if (std::rename(install.c_str(), aside.c_str()) != 0) {
        // Saved first, since the clean-up calls may overwrite errno.
        const int error = errno;
        fs::remove_all(staging, ignored);
        return fail(rename_error("could not move the installed app aside", install, aside, error));
    }
    if (std::rename(staging.c_str(), install.c_str()) != 0) {
        const int error = errno;
        // The installation goes back under its own name, so the program still starts.
        (void)std::rename(aside.c_str(), install.c_str());
        fs::remove_all(staging, ignored);
        return fail(rename_error("failed to move the new app into place", staging, install, error));
    }
    // Reached only after both renames have succeeded, so the outcome of the sync does not change
    // the result.
    sync_folder(install.parent_path());
    return {};
}

}  // namespace quillan
