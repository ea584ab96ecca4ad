/*
 * Moves a data file that could not be read to a stamped backup name and, if asked, holds the
 * original when the move fails.
 */
#include "base/data_file.hpp"

#include <string>

#include <fmt/format.h>

#include "base/atomic_file.hpp"

namespace quillan {

Result<std::filesystem::path> set_aside_unreadable_file(const std::filesystem::path& path,
                                                        std::string_view stamp,
                                                        UnmovedFile unmoved) {
    const std::string backup_name = fmt::format("{}.corrupt-{}", path.filename().string(), stamp);
    auto moved = move_aside_without_replacing(path, backup_name);
    // Holding does not hide the failure: the move's error is still returned.
    if (!moved && unmoved == UnmovedFile::Held)
        hold_unread_file(path);
    return moved;
}

}  // namespace quillan
