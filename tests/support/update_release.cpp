/*
 * Builds signed update fixtures from made-up contents and can take away a thread's right to write
 * into a folder. Package entries become bytes, the bytes are signed, and the signature text goes
 * into a release document. A step that fails there throws with the error's text, so no test goes
 * on with half a fixture. The folder guard chooses its method once, by the effective user id, and
 * its destructor and check follow that choice.
 */
#include "support/update_release.hpp"

#include <sys/fsuid.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "linux/updater_release.hpp"

namespace quillan::test {

std::string TestSigningKey::config_pubkey() const {
    return encode_base64(render_minisign_public_key(pair.public_key));
}

TestSigningKey make_signing_key() {
    return TestSigningKey{generate_minisign_key_pair()};
}

SignedPackage signed_package(const TestSigningKey& key, std::string_view version,
                             const std::vector<PackageEntry>& entries, std::string_view platform) {
    auto bytes = write_update_package(entries);
    if (!bytes)
        throw std::runtime_error(bytes.error().display());
    // The signature must cover the very bytes handed back, so they are moved out only after
    // signing.
    auto signature = sign_minisign(key.pair.secret_key, *bytes,
                                   release_trusted_comment(0, "package.tar.gz", version, platform));
    if (!signature)
        throw std::runtime_error(signature.error().display());
    return SignedPackage{std::move(*bytes), render_minisign_signature(*signature)};
}

std::vector<PackageEntry> install_tree(std::string_view version,
                                       const std::filesystem::path& ran_marker) {
    using Kind = PackageEntry::Kind;
    return {
        {"quillan-deruz", Kind::File,
         fmt::format("#!/bin/sh\ntouch '{}'\necho {}\n", ran_marker.string(), version), "", 0755},
        {".quillan-install", Kind::File, "", "", 0644},
        {"VERSION", Kind::File, std::string(version), "", 0644},
        {"lib", Kind::Folder, "", "", 0755},
        {"lib/libquillan.so.1", Kind::File, fmt::format("library {}", version), "", 0644},
        {"lib/libquillan.so", Kind::Link, "", "libquillan.so.1", 0777},
    };
}

std::string release_document(std::string_view version, std::string_view url,
                             std::string_view signature, std::optional<std::string> notes) {
    ReleaseDocument document;
    document.version = std::string(version);
    document.notes = std::move(notes);
    document.pub_date = "2026-01-01T00:00:00Z";
    // The signature comes in as the plain text of the signature file and is encoded here; a caller
    // that encoded it first would have it encoded twice.
    document.platforms.emplace(std::string(update_platform()),
                               ReleasePackage{std::string(url), encode_base64(signature)});
    auto text = render_release_document(document);
    if (!text)
        throw std::runtime_error(text.error().display());
    return *text;
}

namespace {

constexpr uid_t NOBODY = 65534;

// setfsuid answers the identity in force; -1 changes nothing.
uid_t file_system_identity() {
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

}  // namespace

UnwritableFolder::UnwritableFolder(std::filesystem::path folder, const std::filesystem::path& top)
    : folder_(std::move(folder)), root_(::geteuid() == 0) {
    namespace fs = std::filesystem;
    if (!root_) {
        fs::permissions(folder_, fs::perms(0555));
        return;
    }
    // This has to come before the identity changes: without root's file capabilities the thread
    // could no longer change the mode of a folder that root owns.
    fs::permissions(top, fs::perms(0755));
    (void)::setfsgid(NOBODY);
    (void)::setfsuid(NOBODY);
}

UnwritableFolder::~UnwritableFolder() {
    // The identity belongs to a thread, so the guard must be destroyed on the thread that made it.
    if (root_) {
        (void)::setfsuid(0);
        (void)::setfsgid(0);
    } else {
        std::error_code ignored;
        std::filesystem::permissions(folder_, std::filesystem::perms(0755), ignored);
    }
}

bool UnwritableFolder::in_force() const {
    // As root, access() would not show the change, since it checks with the real user id, which
    // setfsuid leaves alone.
    return root_ ? file_system_identity() == NOBODY : ::access(folder_.c_str(), W_OK) != 0;
}

}  // namespace quillan::test
