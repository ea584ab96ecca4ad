/*
 * Checks the update record kept as JSON in a data folder, how an installation is recognised from
 * its executable, and the copying of an installed tree. Loading gives either the whole record or
 * the defaults, saving replaces the file, and changing does both as one step so that threads do
 * not lose each other's work. A folder counts as an installation only with a marker file beside
 * the executable, and its name decides where its snapshot goes. Tests that write to disk use their
 * own temporary folder, so they share no state and can run in any order.
 */
#include "domain/updates/update_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace quillan {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// The arguments follow the order of the members of UpdateState, because the braces fill them by
// position; reordering the members would break this.
UpdateState record(std::optional<std::string> running, std::uint32_t strikes,
                   std::optional<std::string> backup, std::vector<std::string> rejected) {
    return UpdateState{std::move(running), strikes, std::move(backup), std::move(rejected)};
}

struct ReadCase {
    std::string name;
    std::string text;
    UpdateState expected;
};

class UpdateStateFileReads : public ::testing::TestWithParam<ReadCase> {};

// Reading is all or nothing. With a running version of 1.0.0 and strikes of -1, the good version
// is dropped too, and the result equals a default record.
TEST_P(UpdateStateFileReads, AsTheWholeRecordOrAsTheDefaults) {
    TempDir dir;
    write_bytes(dir / "update-state.json", GetParam().text);
    EXPECT_EQ(load_update_state(dir.path()), GetParam().expected);
}

// Null is accepted for the two optional texts but not for strikes or rejected. 4294967295 is the
// largest 32-bit count and is kept; 4294967296 gives the defaults and must not wrap round to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateStateFileReads,
    ::testing::Values(
        ReadCase{
            "FullRecord",
            R"({"running":"0.2.41","strikes":1,"backupVersion":"0.2.40","rejected":["0.2.39"]})",
            record("0.2.41", 1, "0.2.40", {"0.2.39"})},
        ReadCase{"OnlyRejectedTakesDefaultsForTheRest", R"({"rejected":["0.2.40"]})",
                 record(std::nullopt, 0, std::nullopt, {"0.2.40"})},
        ReadCase{"ExplicitNullTexts", R"({"running":null,"backupVersion":null})", UpdateState{}},
        ReadCase{"UnknownKeyIsSkipped", R"({"running":"1.0.0","channel":{"x":[1,2]}})",
                 record("1.0.0", 0, std::nullopt, {})},
        ReadCase{"LargestStrikeCount", R"({"strikes":4294967295})",
                 record(std::nullopt, 4294967295U, std::nullopt, {})},
        ReadCase{"NegativeStrikesGiveDefaults", R"({"running":"1.0.0","strikes":-1})",
                 UpdateState{}},
        ReadCase{"FractionalStrikesGiveDefaults", R"({"running":"1.0.0","strikes":1.5})",
                 UpdateState{}},
        ReadCase{"StrikesBeyondU32GiveDefaults", R"({"running":"1.0.0","strikes":4294967296})",
                 UpdateState{}},
        ReadCase{"NullStrikesGiveDefaults", R"({"running":"1.0.0","strikes":null})", UpdateState{}},
        ReadCase{"NullRejectedGivesDefaults", R"({"running":"1.0.0","rejected":null})",
                 UpdateState{}},
        ReadCase{"RejectedEntryNotTextGivesDefaults", R"({"running":"1.0.0","rejected":[1]})",
                 UpdateState{}},
        ReadCase{"RunningGivenTwiceGivesDefaults", R"({"running":"1.0.0","running":"1.0.1"})",
                 UpdateState{}},
        ReadCase{"TextAfterTheBraceGivesDefaults", R"({"running":"1.0.0"} x)", UpdateState{}},
        ReadCase{"NotUtf8GivesDefaults", "{\"running\":\"\xff\xfe\"}", UpdateState{}},
        ReadCase{"NotAnObjectGivesDefaults", R"(["1.0.0"])", UpdateState{}},
        ReadCase{"EmptyFileGivesDefaults", "", UpdateState{}}),
    [](const auto& info) { return info.param.name; });

TEST(UpdateStateFile, MissingFileReadsAsTheDefaults) {
    TempDir dir;
    EXPECT_EQ(load_update_state(dir.path()), UpdateState{});
    // A folder that does not exist reads like a missing file, so callers need not create the data
    // folder before loading.
    EXPECT_EQ(load_update_state(dir / "no-such-folder"), UpdateState{});
}

TEST(UpdateStateFile, SavedRecordHasAllFourKeysInOrderWithNullsAndNoFinalLineBreak) {
    TempDir dir;
    save_update_state(dir.path(), record("0.2.41", 0, std::nullopt, {}));
    EXPECT_EQ(read_bytes(dir / "update-state.json"),
              "{\n"
              "  \"running\": \"0.2.41\",\n"
              "  \"strikes\": 0,\n"
              "  \"backupVersion\": null,\n"
              "  \"rejected\": []\n"
              "}");
    // The temporary file must not be left beside the record once a save has succeeded.
    EXPECT_FALSE(fs::exists(dir / "update-state.json.tmp"));
}

TEST(UpdateStateFile, RejectedVersionsAreWrittenOnePerLine) {
    TempDir dir;
    save_update_state(dir.path(), record(std::nullopt, 1, "0.2.40", {"0.2.38", "0.2.39"}));
    EXPECT_EQ(read_bytes(dir / "update-state.json"),
              "{\n"
              "  \"running\": null,\n"
              "  \"strikes\": 1,\n"
              "  \"backupVersion\": \"0.2.40\",\n"
              "  \"rejected\": [\n"
              "    \"0.2.38\",\n"
              "    \"0.2.39\"\n"
              "  ]\n"
              "}");
}

TEST(UpdateStateFile, UnknownKeyIsDroppedAtTheNextSave) {
    TempDir dir;
    write_bytes(dir / "update-state.json", R"({"strikes":3,"extra":true})");
    // Loading keeps only the known fields, so writing the result back loses "extra" while the
    // strikes stay at 3.
    save_update_state(dir.path(), load_update_state(dir.path()));
    const std::string saved = read_bytes(dir / "update-state.json");
    EXPECT_EQ(saved.find("extra"), std::string::npos);
    EXPECT_EQ(load_update_state(dir.path()), record(std::nullopt, 3, std::nullopt, {}));
}

TEST(UpdateStateFile, SaveIntoAMissingFolderFailsSilentlyAndCreatesNothing) {
    TempDir dir;
    save_update_state(dir / "gone", record("1.0.0", 0, std::nullopt, {}));
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(UpdateStateFile, ConcurrentChangesAreNeverLost) {
    TempDir dir;
    constexpr int THREADS = 8;
    constexpr int CHANGES_EACH = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < CHANGES_EACH; ++i) {
                // Reading, adding and writing have to happen as one step. If two threads both read
                // 5 and both wrote 6, one change would be gone.
                change_update_state(dir.path(), [](UpdateState& state) {
                    ++state.strikes;
                    // True asks for the changed state to be written; false leaves the disk alone,
                    // as the test after this one shows.
                    return true;
                });
            }
        });
    }
    for (auto& thread : threads) {
        // The count may only be read once every thread has finished, and a std::thread destroyed
        // while still joinable would end the program.
        thread.join();
    }
    // 8 threads with 25 changes each must give exactly 200.
    EXPECT_EQ(load_update_state(dir.path()).strikes, THREADS * CHANGES_EACH);
}

TEST(UpdateStateFile, ChangeThatDeclinesWritesNothing) {
    TempDir dir;
    change_update_state(dir.path(), [](UpdateState& state) {
        // The state handed in really is altered, so the missing file shows that the return value
        // decides, not a comparison of the contents.
        state.strikes = 9;
        return false;
    });
    EXPECT_FALSE(fs::exists(dir / "update-state.json"));
}

// The install folder.

TEST(InstallFolder, IsTheExecutablesFolderOnlyWhenItCarriesTheMarker) {
    TempDir dir;
    fs::create_directories(dir / "App");
    write_bytes(dir / "App" / "quillan-deruz", "binary");
    EXPECT_EQ(install_dir_of(dir / "App" / "quillan-deruz"), std::nullopt);

    // An empty marker is enough; its presence counts, not its content.
    write_bytes(dir / "App" / ".quillan-install", "");
    EXPECT_EQ(install_dir_of(dir / "App" / "quillan-deruz"), dir / "App");
}

TEST(InstallFolder, MarkerThatIsALinkOrAFolderDoesNotCount) {
    TempDir dir;
    fs::create_directories(dir / "Linked");
    write_bytes(dir / "real-marker", "");
    // The link leads to a regular file, so a check that follows links would accept it. The marker
    // itself has to be the regular file.
    fs::create_symlink(dir / "real-marker", dir / "Linked" / ".quillan-install");
    EXPECT_EQ(install_dir_of(dir / "Linked" / "quillan-deruz"), std::nullopt);

    fs::create_directories(dir / "Folder" / ".quillan-install");
    EXPECT_EQ(install_dir_of(dir / "Folder" / "quillan-deruz"), std::nullopt);
}

TEST(InstallFolder, ExecutableAtTheRootOrWithoutFolderHasNone) {
    // The first path has only the root as its folder and the second has no folder part at all;
    // neither may be taken for an installation.
    EXPECT_EQ(install_dir_of("/quillan-deruz"), std::nullopt);
    EXPECT_EQ(install_dir_of("quillan-deruz"), std::nullopt);
}

TEST(InstallFolder, TestBinaryIsTheRunningExecutableAndItsBuildFolderIsNotAnInstallation) {
    const auto executable = running_executable();
    ASSERT_TRUE(executable.has_value());
    // This has to match the name the test binary is built under, so renaming that target means
    // changing it here.
    EXPECT_EQ(executable->filename(), "update_state_test");
    EXPECT_EQ(install_dir(), std::nullopt);
}

TEST(SnapshotFolder, IsTheInstallFoldersNameUnderRollback) {
    const fs::path data = "/home/u/.local/share/quillan";
    EXPECT_EQ(snapshot_dir(data, "/opt/Dictation"), data / "rollback" / "Dictation");
    // With a trailing slash, filename() of a path is empty, so the last real name has to be found
    // another way. The root has no name and therefore no snapshot folder.
    EXPECT_EQ(snapshot_dir(data, "/srv/x/Dictation/"), data / "rollback" / "Dictation");
    EXPECT_EQ(snapshot_dir(data, "/"), std::nullopt);
}

// The tree copy.

class TreeCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(src / "lib" / "nested");
        write_bytes(src / "quillan-deruz", "new binary");
        // The mode 0740 is unlike what new files usually get, so finding it on the copy shows that
        // it was carried over.
        fs::permissions(src / "quillan-deruz", fs::perms::owner_all | fs::perms::group_read);
        write_bytes(src / "lib" / "libx.so.1.2", "library");
        write_bytes(src / "lib" / "nested" / "data.bin", "data");
        fs::create_directories(src / "empty");
        // The three links cover a relative target inside the tree, a target that does not exist,
        // and an absolute one outside the tree.
        fs::create_symlink("libx.so.1.2", src / "lib" / "libx.so.1");
        fs::create_symlink("missing-target", src / "dangling");
        fs::create_directories(outside / "secret");
        write_bytes(outside / "secret" / "file", "outside");
        fs::create_symlink(outside / "secret", src / "to-outside");
    }

    TempDir dir;
    fs::path src = dir / "src";
    // Neither this folder nor its parent "deep" exists at the start, so the copy has to create the
    // missing parents. Both paths are built from dir, which must stay declared first.
    fs::path dst = dir / "deep" / "dst";
    fs::path outside = dir / "outside";
};

TEST_F(TreeCopy, CopiesFilesFoldersAndPermissions) {
    ASSERT_TRUE(copy_install_tree(src, dst));
    EXPECT_EQ(read_bytes(dst / "quillan-deruz"), "new binary");
    EXPECT_EQ(fs::status(dst / "quillan-deruz").permissions(),
              fs::perms::owner_all | fs::perms::group_read);
    EXPECT_EQ(read_bytes(dst / "lib" / "nested" / "data.bin"), "data");
    EXPECT_TRUE(fs::is_directory(dst / "empty"));
}

TEST_F(TreeCopy, LinksAreCopiedAsLinksNeverFollowed) {
    ASSERT_TRUE(copy_install_tree(src, dst));
    ASSERT_TRUE(fs::is_symlink(dst / "lib" / "libx.so.1"));
    EXPECT_EQ(fs::read_symlink(dst / "lib" / "libx.so.1"), "libx.so.1.2");
    ASSERT_TRUE(fs::is_symlink(dst / "dangling"));
    EXPECT_EQ(fs::read_symlink(dst / "dangling"), "missing-target");
    ASSERT_TRUE(fs::is_symlink(dst / "to-outside"));
    // The target is kept word for word. Following the link would have put a real folder with the
    // outside file into the copy.
    EXPECT_EQ(fs::read_symlink(dst / "to-outside"), outside / "secret");
}

TEST_F(TreeCopy, LinkThatCannotBeMadeFailsTheCopy) {
    // A folder with content where the link belongs: the link cannot take its place.
    fs::create_directories(dst / "lib" / "libx.so.1");
    write_bytes(dst / "lib" / "libx.so.1" / "keep", "x");
    // Calls the plain recursive copy, because copy_install_tree does not keep what the target held
    // before and the obstacle would be gone before the link was made.
    const Status copied = copy_dir_recursive(src, dst);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind(), AppError::Kind::Io);
}

TEST_F(TreeCopy, WhatOnlyTheOldTargetHeldDoesNotSurvive) {
    fs::create_directories(dst / "old-only");
    write_bytes(dst / "stale.txt", "stale");
    ASSERT_TRUE(copy_install_tree(src, dst));
    EXPECT_FALSE(fs::exists(dst / "stale.txt"));
    EXPECT_FALSE(fs::exists(dst / "old-only"));
    EXPECT_TRUE(fs::exists(dst / "quillan-deruz"));
}

TEST_F(TreeCopy, FifoInTheTreeEndsTheCopyWithAnError) {
    // Opening a FIFO for reading waits until someone writes to it, so the copy has to look at the
    // type before opening, or this test would hang.
    ASSERT_EQ(::mkfifo((src / "lib" / "pipe").c_str(), 0600), 0);
    const auto copied = copy_install_tree(src, dst);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind(), AppError::Kind::Io);
    EXPECT_NE(copied.error().display().find("neither a file, a folder nor a link"),
              std::string::npos);
}

TEST_F(TreeCopy, MissingSourceIsAnError) {
    EXPECT_FALSE(copy_install_tree(dir / "no-such-source", dst));
}

}  // namespace
}  // namespace quillan
