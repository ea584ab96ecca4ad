#include "storage/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

void set_mode(const fs::path& path, unsigned mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Every test starts and ends with no held file: the set lives for the whole process.
class AtomicFile : public ::testing::Test {
  protected:
    void SetUp() override { testing::release_held_files(); }
    void TearDown() override { testing::release_held_files(); }

    TempDir dir_;
};

TEST_F(AtomicFile, NewFileHoldsTheBytesWithMode0600AndNoTemporaryIsLeft) {
    const fs::path target = dir_ / "notes.json";
    const std::string bytes = std::string("[\"caf\xC3\xA9\"]\n") + std::string(1, '\0') + "end";
    ASSERT_TRUE(write_file_atomic(target, bytes).has_value());
    EXPECT_EQ(read_bytes(target), bytes);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "notes.json.tmp"));
}

TEST_F(AtomicFile, ReplacingGoesThroughAPrivateTemporaryEvenWhenAWideOneWasLeft) {
    const fs::path target = dir_ / "settings.json";
    write_bytes(target, "old content that is longer than the new one");
    write_bytes(dir_ / "settings.json.tmp", "left by a crash");
    set_mode(dir_ / "settings.json.tmp", 0644);

    ASSERT_TRUE(write_file_atomic(target, "{}").has_value());
    EXPECT_EQ(read_bytes(target), "{}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
}

TEST_F(AtomicFile, EmptyContentIsWritten) {
    const fs::path target = dir_ / "empty";
    write_bytes(target, "something");
    ASSERT_TRUE(write_file_atomic(target, "").has_value());
    EXPECT_EQ(read_bytes(target), "");
}

// The tests may run as root, for whom modes are no obstacle; these failures hold for anyone.
TEST_F(AtomicFile, MissingFolderFailsWithIoAndCreatesNothing) {
    const fs::path target = dir_ / "absent" / "notes.json";
    const Status written = write_file_atomic(target, "[]");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(AtomicFile, UnwritableTemporaryFailsWithIoAndLeavesTheTargetUntouched) {
    const fs::path target = dir_ / "notes.json";
    write_bytes(target, "[\"previous\"]");
    fs::create_directory(dir_ / "notes.json.tmp");

    const Status written = write_file_atomic(target, "[\"new\"]");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(read_bytes(target), "[\"previous\"]");
}

TEST_F(AtomicFile, HeldFileIsRefusedAndKeepsItsBytesUntilReleased) {
    const fs::path target = dir_ / "settings.json";
    write_bytes(target, "not json, but the user's");
    hold_unread_file(target);

    const Status written = write_file_atomic(target, "{}");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), AppError::Kind::Io);
    ASSERT_NE(written.error().source(), nullptr);
    EXPECT_EQ(written.error().source()->text(),
              "refusing to replace settings.json: it could not be read or moved aside earlier "
              "in this run");
    EXPECT_EQ(read_bytes(target), "not json, but the user's");
    EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));

    testing::release_held_files();
    EXPECT_TRUE(write_file_atomic(target, "{}").has_value());
    EXPECT_EQ(read_bytes(target), "{}");
}

TEST_F(AtomicFile, HoldFollowsTheFileNotTheSpelling) {
    hold_unread_file(dir_ / "sub" / ".." / "notes.json");
    EXPECT_TRUE(is_unread_file_held(dir_ / "notes.json"));
    EXPECT_TRUE(is_unread_file_held(dir_ / "." / "notes.json"));
    EXPECT_FALSE(is_unread_file_held(dir_ / "settings.json"));
    EXPECT_FALSE(write_file_atomic(dir_ / "./notes.json", "[]").has_value());
}

TEST_F(AtomicFile, ConcurrentWritersOfOneTargetLeaveOneWholeContent) {
    constexpr int WRITERS = 6;
    constexpr int ROUNDS = 15;
    constexpr std::size_t SIZE = 256 * 1024;
    const fs::path target = dir_ / "notes.json";
    ASSERT_TRUE(write_file_atomic(target, std::string(SIZE, '0')).has_value());

    const auto whole = [&](const std::string& bytes) {
        return bytes.size() == SIZE && bytes.find_first_not_of(bytes.front()) == std::string::npos;
    };
    std::atomic<int> failures = 0;
    std::atomic<int> writers_left = WRITERS;
    std::vector<std::thread> threads;
    for (int writer = 0; writer < WRITERS; ++writer) {
        threads.emplace_back([&, writer] {
            const std::string bytes(SIZE, static_cast<char>('a' + writer));
            for (int round = 0; round < ROUNDS; ++round) {
                if (!write_file_atomic(target, bytes).has_value()) {
                    ++failures;
                }
            }
            --writers_left;
        });
    }
    // A reader alongside the writers only ever sees a complete file.
    int torn_reads = 0;
    while (writers_left.load() > 0) {
        const Result<std::string> read = read_file_bytes(target);
        if (!read.has_value() || !whole(*read)) {
            ++torn_reads;
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn_reads, 0);
    const std::string final_bytes = read_bytes(target);
    EXPECT_TRUE(whole(final_bytes));
    EXPECT_NE(final_bytes.front(), '0');
    EXPECT_FALSE(fs::exists(dir_ / "notes.json.tmp"));
}

TEST_F(AtomicFile, PrivateDirCreatesMissingParentsWith0700) {
    const fs::path leaf = dir_ / "a" / "b" / "c";
    ASSERT_TRUE(ensure_private_dir(leaf).has_value());
    for (const fs::path& folder : {dir_ / "a", dir_ / "a" / "b", leaf}) {
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
}

TEST_F(AtomicFile, PrivateDirTightensAnExistingLeafButNotItsParent) {
    const fs::path parent = dir_ / "shared";
    const fs::path leaf = parent / "data";
    fs::create_directories(leaf);
    set_mode(parent, 0755);
    set_mode(leaf, 0777);

    ASSERT_TRUE(ensure_private_dir(leaf).has_value());
    EXPECT_EQ(mode_of(leaf), 0700u);
    EXPECT_EQ(mode_of(parent), 0755u);
    EXPECT_TRUE(ensure_private_dir(leaf / "").has_value());
}

TEST_F(AtomicFile, PrivateDirFailsWithIoWhenAFileIsInTheWay) {
    write_bytes(dir_ / "file", "x");
    for (const fs::path& dir : {dir_ / "file", dir_ / "file" / "below"}) {
        const Status made = ensure_private_dir(dir);
        ASSERT_FALSE(made.has_value()) << dir;
        EXPECT_EQ(made.error().kind(), AppError::Kind::Io);
    }
}

TEST_F(AtomicFile, MovingAsideUnderATakenNameNeverReplacesTheEarlierBackup) {
    const fs::path source = dir_ / "notes.json";
    const std::string name = "notes.json.corrupt-20260301T091500Z";
    const std::vector<std::string> contents = {"first broken", "second broken", "third broken"};
    std::vector<fs::path> moved;
    for (const std::string& bytes : contents) {
        write_bytes(source, bytes);
        const Result<fs::path> aside = move_aside_without_replacing(source, name);
        ASSERT_TRUE(aside.has_value()) << aside.error().display();
        moved.push_back(*aside);
        EXPECT_FALSE(fs::exists(source));
    }
    EXPECT_EQ(moved,
              (std::vector<fs::path>{dir_ / name, dir_ / (name + "-2"), dir_ / (name + "-3")}));
    for (std::size_t index = 0; index < contents.size(); ++index) {
        EXPECT_EQ(read_bytes(moved[index]), contents[index]);
    }
}

TEST_F(AtomicFile, MovingAsideAMissingFileFailsWithIo) {
    const Result<fs::path> aside = move_aside_without_replacing(dir_ / "notes.json", "backup");
    ASSERT_FALSE(aside.has_value());
    EXPECT_EQ(aside.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(fs::exists(dir_ / "backup"));
}

TEST_F(AtomicFile, ReadingPresenceAndRemoval) {
    const fs::path file = dir_ / "session.json";
    EXPECT_FALSE(file_present(file));
    const Result<std::string> missing = read_file_bytes(file);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE(remove_file_if_present(file).has_value());

    const std::string bytes(200'000, 'k');
    write_bytes(file, bytes);
    EXPECT_TRUE(file_present(file));
    EXPECT_EQ(read_file_bytes(file).value(), bytes);
    EXPECT_TRUE(remove_file_if_present(file).has_value());
    EXPECT_FALSE(fs::exists(file));

    const Result<std::string> folder = read_file_bytes(dir_.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(remove_file_if_present(dir_.path()).has_value());
}

}  // namespace
}  // namespace quillan
