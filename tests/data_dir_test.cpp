#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/data_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using test::ScopedEnv;

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(DataDir, FollowsXdgDataHomeAndIsCreatedPrivate) {
    test::TempDir root;
    const auto data_home = root / "nested" / "share";
    ScopedEnv data("XDG_DATA_HOME", data_home.c_str());

    const auto created = create_data_dir();

    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(*created, data_home / "com.vornik.quillan");
    EXPECT_EQ(mode_of(*created), 0700u);
    EXPECT_EQ(mode_of(data_home), 0700u);
}

TEST(DataDir, RelativeXdgDataHomeFallsBackToTheHomeFolder) {
    test::TempDir home;
    ScopedEnv data("XDG_DATA_HOME", "relative/share");
    ScopedEnv home_variable("HOME", home.path().c_str());

    EXPECT_EQ(resolve_data_dir().value(), home / ".local/share/com.vornik.quillan");
}

TEST(DataDir, ExistingFolderWithLooseModeIsMadePrivate) {
    test::TempDir root;
    ScopedEnv data("XDG_DATA_HOME", root.path().c_str());
    std::filesystem::create_directories(root / "com.vornik.quillan");
    ::chmod((root / "com.vornik.quillan").c_str(), 0755);

    ASSERT_TRUE(create_data_dir().has_value());
    EXPECT_EQ(mode_of(root / "com.vornik.quillan"), 0700u);
}

}  // namespace
}  // namespace quillan
