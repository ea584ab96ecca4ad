// What the program does with a data file it could not read: the file is set aside under a
// backup name before anything starts afresh, so that no later save replaces the only copy of
// what the user had.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/app_error.hpp"

namespace quillan {

// What becomes of a file that could not be moved.
enum class UnmovedFile {
    Held,        // `hold_unread_file`: no save of this run replaces it
    LeftAsItIs,  // the caller answers the error (refuses to start afresh, puts things back)
};

// Moves the unreadable file `path` to "{its name}.corrupt-{stamp}" in its folder, never over an
// earlier backup ("-2", "-3", ... are appended while the name is taken). `stamp` is the
// caller's: the UTC time as "%Y%m%dT%H%M%SZ". Returns the backup's path, or `Io` when the move
// failed (a file that is not there included), after the file was held if `unmoved` says so.
// Logs nothing: the sentence is the caller's.
[[nodiscard]] Result<std::filesystem::path> set_aside_unreadable_file(
    const std::filesystem::path& path, std::string_view stamp, UnmovedFile unmoved);

}  // namespace quillan
