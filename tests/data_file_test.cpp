// Setting aside a data file that could not be read: where it goes, and what happens to a file
// that cannot be moved.
#include "base/data_file.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using test::names_in;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

constexpr std::string_view STAMP = "20261217T105212Z";
constexpr std::string_view BYTES = R"({"noteCounter": 1.5})";

// A file name of 233 bytes: the atomic writer's temporary beside it ("{name}.{16 hex digits}.tmp",
// 254 bytes) still fits in a file name (255 bytes), its backup name (258 bytes) does not. So the
// move fails on every file system while the file stays readable and writable where it is.
std::string name_without_room_for_a_backup() {
    return std::string(228, 'n') + ".json";
}

struct SetAsideCase {
    const char* label;
    std::string file_name;
    UnmovedFile unmoved;
    std::optional<std::string> backup_name;  // none: the move fails
    bool held;
};

class SetAside : public ::testing::TestWithParam<SetAsideCase> {
  protected:
    void TearDown() override { quillan::testing::release_held_files(); }
    TempDir dir;
};

TEST_P(SetAside, KeepsTheBytesAndHoldsOnlyWhenAskedWhatCannotBeMoved) {
    const SetAsideCase& test_case = GetParam();
    const auto path = dir / test_case.file_name;
    write_bytes(path, BYTES);

    const auto moved = set_aside_unreadable_file(path, STAMP, test_case.unmoved);

    if (test_case.backup_name) {
        ASSERT_TRUE(moved.has_value()) << moved.error().display();
        EXPECT_EQ(*moved, dir / *test_case.backup_name);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{*test_case.backup_name});
        EXPECT_EQ(read_bytes(*moved), BYTES);
    } else {
        ASSERT_FALSE(moved.has_value());
        EXPECT_EQ(moved.error().kind(), AppError::Kind::Io);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{test_case.file_name});
        EXPECT_EQ(read_bytes(path), BYTES);
    }
    EXPECT_EQ(is_unread_file_held(path), test_case.held);
    // A held file is the only copy of what the user had: a save of this run must not replace it.
    const Status saved = write_file_atomic(path, "{}");
    EXPECT_EQ(saved.has_value(), !test_case.held);
    EXPECT_EQ(read_bytes(path), test_case.held ? BYTES : "{}");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetAside,
    ::testing::Values(SetAsideCase{"Moved", "settings.json", UnmovedFile::Held,
                                   "settings.json.corrupt-20261217T105212Z", false},
                      SetAsideCase{"UnmovedAndHeld", name_without_room_for_a_backup(),
                                   UnmovedFile::Held, std::nullopt, true},
                      SetAsideCase{"UnmovedAndLeftToTheCaller", name_without_room_for_a_backup(),
                                   UnmovedFile::LeftAsItIs, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace quillan
