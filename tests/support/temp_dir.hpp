// A fresh folder under the system's temporary folder, removed with everything in it at the end
// of the test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
        return path_ / name;
    }

  private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path` as they are (a fixture; not through the program's writer).
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
// The file's bytes; fails the test when it cannot be read.
[[nodiscard]] std::string read_bytes(const std::filesystem::path& path);
// Everything `fd` gives from where it stands to its end: a stream as a page reads it, a socket
// until the other side closes.
[[nodiscard]] std::string read_to_end(int fd);
// The names of everything directly in `dir` (temporaries of a writer included), sorted.
[[nodiscard]] std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace quillan::test
