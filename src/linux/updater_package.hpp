// Update packages: a gzip-compressed tar of the installation folder's tree. Unpacking takes
// folders, regular files and symbolic links that can only point down the tree, and nothing else;
// packing (the release tool) writes such a tree from a folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"

namespace quillan {

struct PackageLimits {
    // What all the regular files may hold together once unpacked.
    std::uint64_t max_unpacked_bytes = std::uint64_t{2} << 30;
    std::size_t max_entries = 10'000;
};

// Unpacks the package `archive` into `destination`, which must not exist yet and whose parent
// must. Entry names are relative to the tree; a leading "./" and the tree's own "." entry are
// fine. Refused, with nothing left behind (`destination` removed): an absolute name, a ".."
// part, a name that passes through a link of the package, the same name twice, a hard link, a
// device, a fifo, a link whose target is absolute or holds a ".." part, more than the limits, and
// an archive that is not a gzip-compressed tar. Files keep their permission bits without the
// set-id and sticky bits; nothing is run. Each file and folder is flushed to disk.
[[nodiscard]] Status unpack_update_package(std::string_view archive,
                                           const std::filesystem::path& destination,
                                           const PackageLimits& limits = {});

// One entry of a package as it is written.
struct PackageEntry {
    enum class Kind : std::uint8_t { File, Folder, Link };
    std::string path;  // written as given
    Kind kind = Kind::File;
    std::string content;      // a file's bytes
    std::string link_target;  // a link's target
    unsigned mode = 0644;     // permission bits
};

// A gzip-compressed tar (POSIX pax format) of the entries in the order given, owned by root,
// each stamped with `mtime` (seconds since 1970), so that the same tree always gives the same
// bytes.
[[nodiscard]] Result<std::string> write_update_package(const std::vector<PackageEntry>& entries,
                                                       std::int64_t mtime = 0);

// The tree under `folder` as package entries, folders before what they hold and names in byte
// order. A symbolic link is kept as a link; anything but files, folders and links is an error.
[[nodiscard]] Result<std::vector<PackageEntry>> package_entries_of(
    const std::filesystem::path& folder);

}  // namespace quillan
