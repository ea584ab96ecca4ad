/*
 * Unpacks a gzip-compressed tar from memory into a new folder, and in the other direction reads a
 * folder into a list of entries and writes such a list as a package. Unpacking goes entry by
 * entry: the name is checked and split, compared with the names and links seen so far, its parent
 * folders are made, and then the file, folder or link is created. The created folders are
 * remembered and flushed once every entry is in place. The first failure ends the run, and the
 * caller then removes the partly filled destination, provided this run created it.
 */
#include "linux/updater_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace quillan {

namespace {

using ArchiveHandle = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// `name` is the entry's name as the archive gives it and `why` continues the sentence, as in
// "bin/app is listed twice".
AppError refused(std::string_view name, std::string_view why) {
    return AppError::other(fmt::format("the update package is refused: {} {}", name, why));
}

AppError archive_error(struct archive* archive, std::string_view what) {
    // libarchive may have no message for a failure, and formatting a null pointer as text is not
    // allowed.
    const char* text = archive_error_string(archive);
    return AppError::other(
        fmt::format("the update package cannot be read ({}): {}", what,
                    text != nullptr ? text : "the archive library gave no reason"));
}

// The system's words end the message itself too, so that its display text says why.
AppError io_error(std::string_view what, const fs::path& path, int error_number) {
    WrappedError cause = os_error(error_number);
    WrappedError error;
    error.chain.push_back({fmt::format("{} {}: {}", what, path.string(), cause.text())});
    for (auto& link : cause.chain)
        error.chain.push_back(std::move(link));
    return AppError::io(std::move(error));
}

// The entry's name split into its parts, after a leading "./"; an empty list for the tree's own
// folder. None for a name that is absolute or holds an empty (inside), "." or ".." part.
std::optional<std::vector<std::string>> name_parts(std::string_view name) {
    // Stripped before the test for an absolute name, so that ".//etc" becomes "/etc" and is
    // refused. "./bin/app" gives "bin" and "app"; "./" and "." give the empty list.
    while (name.starts_with("./"))
        name.remove_prefix(2);
    if (name == ".")
        name = {};
    if (name.starts_with('/'))
        return std::nullopt;
    // Tar writes folder names with a closing slash. Only one is taken off: "bin//" keeps an empty
    // last part and is refused.
    if (name.ends_with('/'))
        name.remove_suffix(1);
    std::vector<std::string> parts;
    if (name.empty())
        return parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos)
            return std::nullopt;
        parts.emplace_back(part);
        if (slash == name.size())
            return parts;
        start = slash + 1;
    }
}

// A link may only point down from its own folder: relative, and without a ".." part. Followed
// from anywhere in the tree, such links can never lead out of it, whatever other links they
// meet on the way.
bool is_downward_target(std::string_view target) {
    if (target.empty() || target.starts_with('/'))
        return false;
    std::size_t start = 0;
    // Whole parts are compared, so "a..b" passes while "a/../b" is refused, even though it would
    // stay inside. "." parts and doubled slashes are let through, as they do not lead upwards.
    while (start <= target.size()) {
        const std::size_t slash = std::min(target.find('/', start), target.size());
        if (target.substr(start, slash - start) == "..")
            return false;
        start = slash + 1;
    }
    return true;
}

// Joins the first `count` parts with slashes: for "a", "b", "c" and a count of 2 the result is
// "a/b". Callers use shorter counts to walk through an entry's parent folders.
std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t index = 0; index < count; ++index) {
        if (index > 0)
            path += '/';
        path += parts[index];
    }
    return path;
}

// The state of one unpacking: which paths exist, which of them are links, and how many bytes were
// written. Nothing is reset, so an object serves for a single `run`.
class Unpacker {
  public:
    Unpacker(const fs::path& destination, const PackageLimits& limits)
        : root_(destination), limits_(limits) {}

    Status run(std::string_view archive_bytes) {
        // mkdir fails when the path exists, even as an empty folder or a link. The tree therefore
        // starts empty, and whatever is later found in it was made by this run.
        if (::mkdir(root_.c_str(), 0755) != 0)
            return fail(io_error("could not unpack the update into", root_, errno));
        made_root_ = true;
        folders_.push_back(root_);
        ArchiveHandle archive(archive_read_new(), archive_read_free);
        if (!archive)
            return fail(AppError::other("the update package cannot be read: out of memory"));
        // Only gzip and tar are enabled, so other formats are not recognised. An uncompressed tar
        // would still open, which is why the filter is tested after the first header.
        archive_read_support_filter_gzip(archive.get());
        archive_read_support_format_tar(archive.get());
        // The archive is read straight from the caller's bytes, which must stay valid until the
        // run ends.
        if (archive_read_open_memory(archive.get(), archive_bytes.data(), archive_bytes.size()) !=
            ARCHIVE_OK) {
            return fail(archive_error(archive.get(), "opening it"));
        }
        std::size_t entries = 0;
        while (true) {
            struct archive_entry* entry = nullptr;
            const int read = archive_read_next_header(archive.get(), &entry);
            if (read == ARCHIVE_EOF)
                break;
            // A warning still delivers a usable header, so the entry goes on to the checks like
            // any other.
            if (read != ARCHIVE_OK && read != ARCHIVE_WARN)
                return fail(archive_error(archive.get(), "reading an entry"));
            // Checked once the first header is read: only then has the archive been identified.
            if (entries == 0 && archive_filter_code(archive.get(), 0) != ARCHIVE_FILTER_GZIP)
                return fail(AppError::other("the update package is not gzip-compressed"));
            if (++entries > limits_.max_entries) {
                return fail(AppError::other(fmt::format(
                    "the update package holds more than {} entries", limits_.max_entries)));
            }
            TRY(unpack_entry(archive.get(), entry));
        }
        return sync_folders();
    }

    // Whether `run` made the destination (and so may remove it again).
    [[nodiscard]] bool made_root() const { return made_root_; }

  private:
    // The checks on the name come before anything is created, so an entry refused by them leaves
    // no trace of its own on disk.
    Status unpack_entry(struct archive* archive, struct archive_entry* entry) {
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name != nullptr ? raw_name : "";
        const auto parts = name_parts(name);
        if (!parts)
            return fail(refused(name, "is not a plain name inside the tree"));
        // Tar marks a hard link by its link name, not by a file type of its own, so the switch on
        // the type below could not tell it apart.
        if (archive_entry_hardlink(entry) != nullptr)
            return fail(refused(name, "is a hard link"));
        const auto type = archive_entry_filetype(entry);
        if (parts->empty()) {
            if (type == AE_IFDIR)
                return {};  // the tree's own folder
            return fail(refused(name, "is not a plain name inside the tree"));
        }
        const std::string relative = joined(*parts, parts->size());
        // A name through a link would write wherever the link leads.
        for (std::size_t count = 1; count < parts->size(); ++count) {
            // For "a/b/c" this looks up "a" and "a/b". Only links listed earlier can be found; a
            // link that arrives after its path has become a folder fails in symlink, because the
            // path is taken.
            if (links_.contains(joined(*parts, count)))
                return fail(refused(name, "passes through a link of the package"));
        }
        // The name is compared in its cleaned form, so "./bin/app" and "bin/app" count as the same
        // entry. Folders made only as parents are not recorded here, which lets their own entry
        // follow later.
        if (!names_.insert(relative).second)
            return fail(refused(name, "is listed twice"));
        TRY(make_parents(*parts));
        const fs::path target = root_ / relative;
        switch (type) {
            case AE_IFDIR:
                return make_folder(target, name);
            case AE_IFREG:
                return write_file(archive, entry, target);
            case AE_IFLNK: {
                const char* link_target = archive_entry_symlink(entry);
                if (link_target == nullptr || !is_downward_target(link_target))
                    return fail(refused(name, "is a link that points out of its folder"));
                if (::symlink(link_target, target.c_str()) != 0)
                    return fail(io_error("could not make the link", target, errno));
                // Recorded so that later entries cannot be placed beneath it. The link's target
                // need not exist yet, since it may come later in the archive.
                links_.insert(relative);
                return {};
            }
            default:
                return fail(refused(name, "is neither a file, a folder nor a link"));
        }
    }

    Status make_parents(const std::vector<std::string>& parts) {
        // Stops before the last part, which is the entry itself. For "a/b/c" it makes "a" and then
        // "a/b", so a package need not list its folders, or may list them after their contents.
        for (std::size_t count = 1; count < parts.size(); ++count) {
            const fs::path folder = root_ / joined(parts, count);
            struct stat status {};
            // lstat does not follow links, so only a real folder passes. If it fails for whatever
            // reason, mkdir is tried and reports the error that matters.
            if (::lstat(folder.c_str(), &status) == 0) {
                if (!S_ISDIR(status.st_mode))
                    return fail(refused(joined(parts, parts.size()), "lies inside a file"));
                continue;
            }
            if (::mkdir(folder.c_str(), 0755) != 0)
                return fail(io_error("could not make the folder", folder, errno));
            folders_.push_back(folder);
        }
        return {};
    }

    Status make_folder(const fs::path& folder, std::string_view name) {
        if (::mkdir(folder.c_str(), 0755) == 0) {
            folders_.push_back(folder);
            return {};
        }
        // Saved at once, because the lstat below may overwrite errno.
        const int error = errno;
        struct stat status {};
        // Made already as the parent of an earlier entry.
        if (error == EEXIST && ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            return {};
        if (error == EEXIST)
            return fail(refused(name, "is listed twice"));
        return fail(io_error("could not make the folder", folder, error));
    }

    Status write_file(struct archive* archive, struct archive_entry* entry, const fs::path& path) {
        // O_EXCL makes the open fail if anything is already at the path, a link included, so no
        // existing file is overwritten. The file stays private to its owner until its contents are
        // complete.
        const int file =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file < 0)
            return fail(io_error("could not write", path, errno));
        // Closes the file on every way out of the function, the early failures included.
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{file};
        std::array<char, 64 * 1024> buffer{};
        while (true) {
            const la_ssize_t read = archive_read_data(archive, buffer.data(), buffer.size());
            if (read == 0)
                break;
            if (read < 0)
                return fail(archive_error(archive, "reading a file"));
            // Counts across all files of the package, not per file, and is tested before the block
            // is written, so the files never hold more than the limit. A small archive can expand
            // enormously, so its compressed size says nothing about this.
            unpacked_bytes_ += static_cast<std::uint64_t>(read);
            if (unpacked_bytes_ > limits_.max_unpacked_bytes) {
                return fail(
                    AppError::other(fmt::format("the update package unpacks to more than {} bytes",
                                                limits_.max_unpacked_bytes)));
            }
            // write may take fewer bytes than offered: of 65536 it may store 40000, and the next
            // turn offers the remaining 25536. An interrupted call is repeated from the same
            // position.
            for (la_ssize_t written = 0; written < read;) {
                const ssize_t step = ::write(file, buffer.data() + written,
                                             static_cast<std::size_t>(read - written));
                if (step < 0) {
                    if (errno == EINTR)
                        continue;
                    return fail(io_error("could not write", path, errno));
                }
                written += step;
            }
        }
        // The set-id and sticky bits, and write bits for others, never come from a package.
        const mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
        // Set on the open file after writing, and not narrowed by the umask as the mode given to
        // open is. A packaged 04777 becomes 0755, and 0444 becomes 0644. The fsync then puts
        // contents and mode on disk before the folders are flushed.
        if (::fchmod(file, mode) != 0 || ::fsync(file) != 0)
            return fail(io_error("could not write", path, errno));
        return {};
    }

    // Flushing a file does not make its name in the folder durable, so each created folder is
    // flushed as well, the destination included.
    Status sync_folders() {
        // Deepest first, so that each folder's entries are on disk before the folder that names
        // it is.
        for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) {
            const int handle = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (handle < 0)
                return fail(io_error("could not flush", *folder, errno));
            const int synced = ::fsync(handle);
            // Kept before close, which may change errno.
            const int error = errno;
            ::close(handle);
            if (synced != 0)
                return fail(io_error("could not flush", *folder, error));
        }
        return {};
    }

    fs::path root_;
    PackageLimits limits_;
    std::set<std::string> names_;
    // The paths of the links made so far, in the same cleaned form as `names_`, so that joined
    // prefixes can be looked up directly.
    std::set<std::string> links_;
    // In order of creation, which puts a parent before its children; walking it backwards
    // therefore reaches the children first.
    std::vector<fs::path> folders_;
    std::uint64_t unpacked_bytes_ = 0;
    bool made_root_ = false;
};

// libarchive's write callback: `output` is the string handed to archive_write_open, and returning
// the full size reports that all of it was taken.
la_ssize_t append_to_string(struct archive*, void* output, const void* data, size_t size) {
    static_cast<std::string*>(output)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

// `prefix` is empty at the top and otherwise ends with a slash, so paths come out relative to the
// starting folder. A failure at any depth ends the whole walk.
Status collect_entries(const fs::path& folder, const std::string& prefix,
                       std::vector<PackageEntry>& entries) {
    std::error_code error;
    std::vector<fs::directory_entry> listed;
    // The error code is tested after each step, because a failed increment also turns the iterator
    // into the end iterator and would otherwise look like a complete listing.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        listed.push_back(*it);
    if (error)
        return fail(AppError::io(error));
    // Directory order is unspecified, so sorting makes the list repeatable. It is sorted per
    // folder, so "lib/x" directly follows "lib" and comes before "lib.txt", unlike in a sort of
    // the full paths.
    std::ranges::sort(listed, {}, [](const fs::directory_entry& entry) {
        return entry.path().filename().string();
    });
    for (const auto& item : listed) {
        const std::string path = prefix + item.path().filename().string();
        // Looks at the item itself, so a link is recorded as a link and the walk never descends
        // through one.
        const fs::file_status status = item.symlink_status(error);
        if (error)
            return fail(AppError::io(error));
        const auto mode = static_cast<unsigned>(status.permissions()) & 07777;
        switch (status.type()) {
            case fs::file_type::directory:
                // The folder is listed before its contents, so a reader of the list meets each
                // parent first.
                entries.push_back({path, PackageEntry::Kind::Folder, "", "", mode});
                TRY(collect_entries(item.path(), path + "/", entries));
                break;
            case fs::file_type::symlink: {
                const fs::path target = fs::read_symlink(item.path(), error);
                if (error)
                    return fail(AppError::io(error));
                // A link gets a fixed mode instead of the one the file system reports. The target
                // is stored as written in the link, neither resolved nor checked.
                entries.push_back({path, PackageEntry::Kind::Link, "", target.string(), 0777});
                break;
            }
            case fs::file_type::regular: {
                const int file = ::open(item.path().c_str(), O_RDONLY | O_CLOEXEC);
                if (file < 0)
                    return fail(io_error("could not read", item.path(), errno));
                std::string content;
                std::array<char, 64 * 1024> buffer{};
                ssize_t read = 0;
                while ((read = ::read(file, buffer.data(), buffer.size())) > 0)
                    content.append(buffer.data(), static_cast<std::size_t>(read));
                const int read_error = errno;
                ::close(file);
                if (read < 0)
                    return fail(io_error("could not read", item.path(), read_error));
                entries.push_back({path, PackageEntry::Kind::File, std::move(content), "", mode});
                break;
            }
            default:
                return fail(AppError::other(fmt::format("{} is neither a file, a folder nor a link",
                                                        item.path().string())));
        }
    }
    return {};
}

}  // namespace

Status unpack_update_package(std::string_view archive, const fs::path& destination,
                             const PackageLimits& limits) {
    Unpacker unpacker(destination, limits);
    Status unpacked = unpacker.run(archive);
    // Only what this call made: a destination that was there already is not touched.
    if (!unpacked && unpacker.made_root()) {
        // A failed removal is ignored so that the caller gets the reason the unpacking failed.
        // Links inside the tree are removed themselves, not followed.
        std::error_code ignored;
        fs::remove_all(destination, ignored);
    }
    return unpacked;
}

// Entries are written in the order given, with names and link targets unchecked here; the rules of
// the unpacker decide later whether they are accepted.
Result<std::string> write_update_package(const std::vector<PackageEntry>& entries,
                                         std::int64_t mtime) {
    ArchiveHandle archive(archive_write_new(), archive_write_free);
    if (!archive)
        return fail(AppError::other("the update package cannot be written: out of memory"));
    std::string output;
    if (archive_write_add_filter_gzip(archive.get()) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(archive.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(archive.get(), 1) != ARCHIVE_OK) {
        return fail(archive_error(archive.get(), "setting it up"));
    }
    // No time in the gzip header either: the same tree gives the same package.
    (void)archive_write_set_filter_option(archive.get(), "gzip", "timestamp", nullptr);
    if (archive_write_open(archive.get(), &output, nullptr, append_to_string, nullptr) !=
        ARCHIVE_OK) {
        return fail(archive_error(archive.get(), "opening it"));
    }
    for (const PackageEntry& item : entries) {
        std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(
            archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.path.c_str());
        // One time for every entry, and owner and group zero, so neither the build machine's clock
        // nor its user accounts show in the package.
        archive_entry_set_mtime(entry.get(), mtime, 0);
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        archive_entry_set_perm(entry.get(), static_cast<mode_t>(item.mode & 07777));
        switch (item.kind) {
            case PackageEntry::Kind::File:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // Tar puts the size in the header, ahead of the data, so it must be set before the
                // header is written.
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
                break;
            case PackageEntry::Kind::Folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case PackageEntry::Kind::Link:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), item.link_target.c_str());
                break;
        }
        if (archive_write_header(archive.get(), entry.get()) != ARCHIVE_OK)
            return fail(archive_error(archive.get(), "writing an entry"));
        // An empty file consists of its header alone. For the others a count short of the full
        // size is treated as a failure.
        if (item.kind == PackageEntry::Kind::File && !item.content.empty() &&
            archive_write_data(archive.get(), item.content.data(), item.content.size()) !=
                static_cast<la_ssize_t>(item.content.size())) {
            return fail(archive_error(archive.get(), "writing a file"));
        }
    }
    // Closing writes the end of the archive and the remaining compressed data into `output`;
    // before that the string is not a complete package.
    if (archive_write_close(archive.get()) != ARCHIVE_OK)
        return fail(archive_error(archive.get(), "closing it"));
    return output;
}

// The folder itself gets no entry; its contents appear as "bin" or "bin/app". File contents are
// held in memory, and the list can be passed straight to `write_update_package`.
Result<std::vector<PackageEntry>> package_entries_of(const fs::path& folder) {
    std::vector<PackageEntry> entries;
    TRY(collect_entries(folder, "", entries));
    return entries;
}

}  // namespace quillan
