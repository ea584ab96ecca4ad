/*
 * Checks how files are replaced whole, and the helpers around that: holding unread files, tidying
 * up temporaries, private folders, moving files aside and bounded reading. Each test works in a
 * temporary folder of its own and compares bytes, modes and the full list of names, so a stray
 * temporary fails it as surely as wrong content. Umask, file-size limit and signal actions belong
 * to the whole process, so a test that changes them restores them before it asserts, or changes
 * them in a forked child.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// The mask keeps the permission bits with setuid, setgid and sticky and drops the file type: a
// regular file's 0100600 becomes 0600. It follows symbolic links.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A failed ASSERT returns from this helper only; the test that called it goes on.
void set_mode(const fs::path& path, unsigned mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

using Names = std::vector<std::string>;

// Files may grow to `bytes` while it lives; a write past that fails with EFBIG instead of
// raising SIGXFSZ. Root is bound by the limit too, unlike by modes.
class FileSizeLimit {
  public:
    // Lowers only the soft limit. The hard limit stays as it was, so the destructor can raise the
    // soft one again without privileges.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Before the limit is set, so that no write can meet the limit while the signal would
        // still end the process.
        previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limited{bytes, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Undoes the steps in reverse: the limit goes first, while the signal is still ignored.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_handler_);
    }
    // A copy would restore the old settings a second time, perhaps under another guard that is
    // still in force.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    sighandler_t previous_handler_ = SIG_DFL;
};

// Every test starts and ends with no held file: the set lives for the whole process.
class AtomicFile : public ::testing::Test {
  protected:
    void SetUp() override { testing::release_held_files(); }
    void TearDown() override { testing::release_held_files(); }

    TempDir dir_;
};

TEST_F(AtomicFile, NewFileHoldsTheBytesWithMode0600AndNoTemporaryIsLeft) {
    const fs::path target = dir_ / "notes.json";
    // The NUL byte is added as a string of its own, since a literal converted to std::string ends
    // at its first NUL. It shows that the length counts, not a terminator.
    const std::string bytes = std::string("[\"caf\xC3\xA9\"]\n") + std::string(1, '\0') + "end";
    ASSERT_TRUE(write_file_atomic(target, bytes).has_value());
    EXPECT_EQ(read_bytes(target), bytes);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(dir_.path()), Names{"notes.json"});
}

// A leftover is never written through: it may be another writer's file, and its mode is not
// this writer's to trust. Removing leftovers is the start-up's tidy-up.
TEST_F(AtomicFile, ReplacingGoesThroughAFreshPrivateTemporaryAndLeavesALeftoverAlone) {
    const fs::path target = dir_ / "settings.json";
    write_bytes(target, "old content that is longer than the new one");
    write_bytes(dir_ / "settings.json.tmp", "left by a crash");
    // Differs from the 0600 expected of the target, so a leftover that was reused and renamed
    // would show in the mode as well as by its absence.
    set_mode(dir_ / "settings.json.tmp", 0644);

    ASSERT_TRUE(write_file_atomic(target, "{}").has_value());
    EXPECT_EQ(read_bytes(target), "{}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(read_bytes(dir_ / "settings.json.tmp"), "left by a crash");
    EXPECT_EQ(names_in(dir_.path()), (Names{"settings.json", "settings.json.tmp"}));
}

TEST_F(AtomicFile, UmaskCannotNarrowOrWidenTheMode) {
    // This mask takes away the owner's write bit: a file created with 0600 would come out as 0400.
    // The expected 0600 therefore needs the mode to be set explicitly after creation.
    const mode_t previous = ::umask(0277);
    // The result is checked only after the umask is back, because a failing ASSERT leaves the test
    // at once.
    const Status written = write_file_atomic(dir_ / "notes.json", "[]");
    ::umask(previous);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_EQ(mode_of(dir_ / "notes.json"), 0600u);
}

TEST_F(AtomicFile, EmptyContentIsWritten) {
    const fs::path target = dir_ / "empty";
    // The old content makes the difference visible: skipping a write of zero bytes would leave
    // "something" in place.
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
    // The writer does not create missing folders; that is the job of ensure_private_dir.
    EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(AtomicFile, FailedWriteOfTheTemporaryFailsWithIoAndLeavesOnlyTheUntouchedTarget) {
    const fs::path target = dir_ / "notes.json";
    write_bytes(target, "[\"previous\"]");

    Status written;
    {
        // The new content is 7 bytes long, so it cannot fit into 4. The inner scope lifts the
        // limit before the checks below, whose own output may go to a file.
        const FileSizeLimit limit(4);
        written = write_file_atomic(target, "[\"new\"]");
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(read_bytes(target), "[\"previous\"]");
    EXPECT_EQ(names_in(dir_.path()), Names{"notes.json"});
}

TEST_F(AtomicFile, FailedRenameFailsWithIoAndRemovesTheTemporary) {
    const fs::path target = dir_ / "notes.json";
    // A file cannot be renamed over a folder, so the temporary is written in full and only the
    // last step fails. That is the case in which it has to be cleaned up.
    fs::create_directories(target / "inside");

    const Status written = write_file_atomic(target, "[]");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_EQ(names_in(dir_.path()), Names{"notes.json"});
}

TEST_F(AtomicFile, HeldFileIsRefusedAndKeepsItsBytesUntilReleased) {
    const fs::path target = dir_ / "settings.json";
    write_bytes(target, "not json, but the user's");
    hold_unread_file(target);

    const Status written = write_file_atomic(target, "{}");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), AppError::Kind::Io);
    // The error carries its cause as a source; the check stops here if there is none, since the
    // next line dereferences it.
    ASSERT_NE(written.error().source(), nullptr);
    EXPECT_EQ(written.error().source()->text(),
              "refusing to replace settings.json: it could not be read or moved aside earlier "
              "in this run");
    EXPECT_EQ(read_bytes(target), "not json, but the user's");
    EXPECT_EQ(names_in(dir_.path()), Names{"settings.json"});

    // The same write now goes through, so the hold alone was what refused it.
    testing::release_held_files();
    EXPECT_TRUE(write_file_atomic(target, "{}").has_value());
    EXPECT_EQ(read_bytes(target), "{}");
}

TEST_F(AtomicFile, HoldFollowsTheFileNotTheSpelling) {
    // Neither "sub" nor notes.json exists, so the hold must work out which file is meant without
    // finding it on disk.
    hold_unread_file(dir_ / "sub" / ".." / "notes.json");
    EXPECT_TRUE(is_unread_file_held(dir_ / "notes.json"));
    EXPECT_TRUE(is_unread_file_held(dir_ / "." / "notes.json"));
    EXPECT_FALSE(is_unread_file_held(dir_ / "settings.json"));
    // The write has to compare files the same way as the query, or another spelling would slip
    // past the hold.
    EXPECT_FALSE(write_file_atomic(dir_ / "./notes.json", "[]").has_value());
}

// 256 KiB, so that a write in place would give the reading thread a real chance to catch it half
// done.
constexpr std::size_t CONCURRENT_SIZE = 256 * 1024;

// The file holds one writer's bytes whole: CONCURRENT_SIZE copies of one character.
bool whole(const std::string& bytes) {
    // The size is tested first because front() on an empty string is undefined; an empty file
    // counts as not whole.
    return bytes.size() == CONCURRENT_SIZE &&
           bytes.find_first_not_of(bytes.front()) == std::string::npos;
}

struct ConcurrentOutcome {
    int failed_writes = 0;
    int torn_reads = 0;  // reads alongside the writers that did not find one whole content
};

// One thread per entry of `targets` writes its own character `rounds` times through that
// spelling of the file, while this thread keeps reading it through the first spelling.
ConcurrentOutcome write_concurrently(const std::vector<fs::path>& targets, int rounds) {
    std::atomic<int> failures = 0;
    // Counts the writers still at work; each takes itself off after its last round, and the
    // reading loop ends at zero.
    std::atomic<int> writers_left = static_cast<int>(targets.size());
    std::vector<std::thread> threads;
    for (std::size_t writer = 0; writer < targets.size(); ++writer) {
        // The index is captured by value because the loop goes on changing it. The rest may be
        // captured by reference, since all threads are joined before this function returns.
        threads.emplace_back([&, writer] {
            // The first writer fills its content with 'a', the second with 'b' and so on, so a
            // mixture of two writers shows as two different characters.
            const std::string bytes(CONCURRENT_SIZE, static_cast<char>('a' + writer));
            for (int round = 0; round < rounds; ++round) {
                if (!write_file_atomic(targets[writer], bytes).has_value()) {
                    ++failures;
                }
            }
            --writers_left;
        });
    }
    ConcurrentOutcome outcome;
    while (writers_left.load() > 0) {
        // A failed read counts as torn too: a replacement must not leave a moment in which the
        // file is absent.
        const Result<std::string> read = read_file_bytes(targets.front());
        if (!read.has_value() || !whole(*read)) {
            ++outcome.torn_reads;
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    outcome.failed_writes = failures.load();
    return outcome;
}

TEST_F(AtomicFile, ConcurrentWritersOfOneTargetLeaveOneWholeContent) {
    const fs::path target = dir_ / "notes.json";
    // The file must be there and whole before the first reader looks. No writer uses '0', so the
    // check of the first character below proves that the content was replaced.
    ASSERT_TRUE(write_file_atomic(target, std::string(CONCURRENT_SIZE, '0')).has_value());

    // Six writers with 15 rounds each make 90 replacements of the same file.
    const ConcurrentOutcome outcome = write_concurrently(std::vector<fs::path>(6, target), 15);
    EXPECT_EQ(outcome.failed_writes, 0);
    EXPECT_EQ(outcome.torn_reads, 0);
    const std::string final_bytes = read_bytes(target);
    EXPECT_TRUE(whole(final_bytes));
    EXPECT_NE(final_bytes.front(), '0');
    EXPECT_EQ(names_in(dir_.path()), Names{"notes.json"});
}

// Two instances of the program share no lock: each spelling of the folder below gets a lock of
// its own in this process, as two processes would. Their temporaries must still never meet, or
// one renames the other's half-written file into place (once an empty "notes.json").
TEST_F(AtomicFile, WritersThatShareNoLockNeverTearOrEmptyTheFile) {
    fs::create_directory(dir_ / "data");
    // The link gives one file two paths that differ as text, so what the writers share is the file
    // on disk and not its spelling.
    fs::create_directory_symlink(dir_ / "data", dir_ / "same-data");
    const std::vector<fs::path> spellings = {dir_ / "data" / "notes.json",
                                             dir_ / "same-data" / "notes.json"};
    ASSERT_TRUE(write_file_atomic(spellings[0], std::string(CONCURRENT_SIZE, '0')).has_value());

    const ConcurrentOutcome outcome = write_concurrently(spellings, 40);
    EXPECT_EQ(outcome.failed_writes, 0);
    EXPECT_EQ(outcome.torn_reads, 0);
    EXPECT_TRUE(whole(read_bytes(spellings[0])));
    // After 80 replacements no temporary may remain, from either writer.
    EXPECT_EQ(names_in(dir_ / "data"), Names{"notes.json"});
}

// A write killed half-way (here by the file-size limit's signal) leaves its temporary under the
// program's own pattern, and the tidy-up takes it away.
TEST_F(AtomicFile, TemporaryLeftByAKilledWriterHasItsOwnNameAndIsTidiedUp) {
    const fs::path target = dir_ / "settings.json";
    write_bytes(target, "{}");
    // The write has to kill its process, so it runs in a child; the limits set there do not touch
    // the tests.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // If the write returns after all, the child must leave through _exit: going on would run the
    // rest of the test and remove the parent's temporary folder. The parent then sees a normal
    // exit and fails.
    if (child == 0) {
        // The default action of SIGXFSZ dumps core; a limit of zero keeps a core file from being
        // written.
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        // Eight bytes are fewer than the content below needs, so the temporary exists but can
        // never be completed.
        const rlimit limited{8, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limited);
        ::signal(SIGXFSZ, SIG_DFL);
        (void)write_file_atomic(target, R"({"geminiApiKey": "AIza-secret"})");
        ::_exit(0);
    }
    int status = 0;
    // Once this returns the child is gone, and with it any lock it held on the temporary.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WTERMSIG means something only for a child that a signal ended, so this is asserted first.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

    const Names left = names_in(dir_.path());
    // The target and one temporary. The checks by index rely on the shorter name being listed
    // first.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], "settings.json");
    // The name is the target's, then 16 lower-case hex digits, then ".tmp".
    EXPECT_TRUE(std::regex_match(left[1], std::regex(R"(settings\.json\.[0-9a-f]{16}\.tmp)")))
        << left[1];
    EXPECT_EQ(read_bytes(target), "{}");

    EXPECT_EQ(remove_leftover_temporaries(dir_.path()), 1u);
    EXPECT_EQ(names_in(dir_.path()), Names{"settings.json"});
}

TEST_F(AtomicFile, TidyUpRemovesOnlyTemporariesThatAreRegularFiles) {
    // Each name misses the rule in its own way: ".tmp" has nothing before the suffix, "a.tmpx" and
    // "tmp" do not end in it, and "folder.tmp" and "link.tmp" are not regular files. The list is
    // in the order in which names_in gives them.
    const Names kept = {".tmp",     "a.tmpx",     "folder.tmp",
                        "link.tmp", "notes.json", "notes.json.corrupt-20260301T091500Z",
                        "tmp"};
    for (const char* name :
         {".tmp", "a.tmpx", "notes.json", "tmp", "notes.json.corrupt-20260301T091500Z"}) {
        write_bytes(dir_ / name, "kept");
    }
    fs::create_directory(dir_ / "folder.tmp");
    // The link points to a regular file, so the tidy-up has to look at the link itself and not at
    // what it leads to.
    fs::create_symlink(dir_ / "notes.json", dir_ / "link.tmp");
    write_bytes(dir_ / "notes.json.0123456789abcdef.tmp", "[]");
    // A plain ".tmp" after the target's name is tidied up as well as the form with hex digits,
    // which makes the 2 below.
    write_bytes(dir_ / "settings.json.tmp", R"({"geminiApiKey": "k"})");

    EXPECT_EQ(remove_leftover_temporaries(dir_.path()), 2u);
    EXPECT_EQ(names_in(dir_.path()), kept);
    EXPECT_EQ(read_bytes(dir_ / "notes.json"), "kept");
    // A folder that does not exist is nothing to tidy up, not an error.
    EXPECT_EQ(remove_leftover_temporaries(dir_ / "absent"), 0u);
}

TEST_F(AtomicFile, TidyUpLeavesATemporaryThatAWriterStillHolds) {
    const fs::path temporary = dir_ / "notes.json.fedcba9876543210.tmp";
    write_bytes(temporary, "being written");
    // The test plays the writer here. An flock lock belongs to the open file, not to the process,
    // so it also stands in the way of a tidy-up in this same process that opens the file anew.
    const int writer = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    EXPECT_EQ(remove_leftover_temporaries(dir_.path()), 0u);
    EXPECT_TRUE(fs::exists(temporary));

    ::close(writer);
    // Closing the descriptor released the lock, and the same file now counts as a leftover.
    EXPECT_EQ(remove_leftover_temporaries(dir_.path()), 1u);
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(AtomicFile, PrivateDirCreatesMissingParentsWith0700) {
    const fs::path leaf = dir_ / "a" / "b" / "c";
    ASSERT_TRUE(ensure_private_dir(leaf).has_value());
    // Every level that had to be created is private, not just the last one.
    for (const fs::path& folder : {dir_ / "a", dir_ / "a" / "b", leaf}) {
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
}

TEST_F(AtomicFile, PrivateDirTightensAnExistingLeafButNotItsParent) {
    const fs::path parent = dir_ / "shared";
    const fs::path leaf = parent / "data";
    fs::create_directories(leaf);
    // Modes are set with chmod after creation, so the umask has no say in where the test starts.
    set_mode(parent, 0755);
    set_mode(leaf, 0777);

    ASSERT_TRUE(ensure_private_dir(leaf).has_value());
    EXPECT_EQ(mode_of(leaf), 0700u);
    EXPECT_EQ(mode_of(parent), 0755u);
    // Appending an empty name leaves a trailing slash and an empty last component; the folder must
    // still be recognised as the existing one.
    EXPECT_TRUE(ensure_private_dir(leaf / "").has_value());
}

TEST_F(AtomicFile, PrivateDirFailsWithIoWhenAFileIsInTheWay) {
    write_bytes(dir_ / "file", "x");
    // The file stands once where the folder itself should be and once where its parent should be.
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
        // The same name is asked for in each round. The path that comes back says where the file
        // really went, so a caller must use that and not the name it asked for.
        const Result<fs::path> aside = move_aside_without_replacing(source, name);
        ASSERT_TRUE(aside.has_value()) << aside.error().display();
        moved.push_back(*aside);
        EXPECT_FALSE(fs::exists(source));
    }
    // The first file gets the plain name, and the next two get "-2" and "-3" since the earlier
    // ones are taken.
    EXPECT_EQ(moved,
              (std::vector<fs::path>{dir_ / name, dir_ / (name + "-2"), dir_ / (name + "-3")}));
    for (std::size_t index = 0; index < contents.size(); ++index) {
        // Checked after all three moves, so a later one that overwrote an earlier backup would
        // show here.
        EXPECT_EQ(read_bytes(moved[index]), contents[index]);
    }
}

TEST_F(AtomicFile, MovingAsideAMissingFileFailsWithIo) {
    const Result<fs::path> aside = move_aside_without_replacing(dir_ / "notes.json", "backup");
    ASSERT_FALSE(aside.has_value());
    EXPECT_EQ(aside.error().kind(), AppError::Kind::Io);
    // A failed move must not leave an empty file behind under the backup name.
    EXPECT_FALSE(fs::exists(dir_ / "backup"));
}

TEST_F(AtomicFile, ReadingPresenceAndRemoval) {
    const fs::path file = dir_ / "session.json";
    EXPECT_FALSE(file_present(file));
    const Result<std::string> missing = read_file_bytes(file);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
    // Removing what is not there succeeds, whereas reading it is an error.
    EXPECT_TRUE(remove_file_if_present(file).has_value());

    // 200,000 bytes, so a read that stopped after one small buffer would come back short.
    const std::string bytes(200'000, 'k');
    write_bytes(file, bytes);
    EXPECT_TRUE(file_present(file));
    EXPECT_EQ(read_file_bytes(file).value(), bytes);
    EXPECT_TRUE(remove_file_if_present(file).has_value());
    EXPECT_FALSE(fs::exists(file));

    // A folder can be opened for reading like a file, so it takes a check or a failing read to
    // refuse it.
    const Result<std::string> folder = read_file_bytes(dir_.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(remove_file_if_present(dir_.path()).has_value());
}

// Picks the text that names the cause: the source's when the error wraps one, otherwise the
// error's own.
std::string error_text(const AppError& error) {
    return error.source() != nullptr ? error.source()->text() : error.text();
}

TEST_F(AtomicFile, ReadingRefusesWhatIsNotARegularFile) {
    // Reading /dev/null succeeds and gives nothing, so without the refusal it would pass for an
    // empty file. Through the link, the check must apply to what was opened and not to the name.
    fs::create_symlink("/dev/null", dir_ / "notes.json");
    for (const fs::path& path : {fs::path("/dev/null"), dir_ / "notes.json", dir_.path()}) {
        SCOPED_TRACE(path.string());
        const Result<std::string> read = read_file_bytes(path);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind(), AppError::Kind::Io);
        EXPECT_EQ(error_text(read.error()), "not a regular file");
    }
}

// A named pipe without a writer would block the open for good, and one with a writer the read.
// The test keeps the pipe's other end itself and puts bytes in: a reader that takes them drains
// the pipe, and only then is the other end closed, which ends such a read with those bytes.
TEST_F(AtomicFile, ReadingANamedPipeIsRefusedWithoutWaitingOnIt) {
    const fs::path pipe = dir_ / "notes.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // On Linux, opening a pipe for both reading and writing does not wait for a partner, so the
    // test cannot block here itself.
    const int other_end = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other_end, 0);
    ASSERT_EQ(::write(other_end, "[]", 2), 2);

    // On its own thread, so that a reader that blocks is noticed instead of stopping the test.
    auto reading = std::async(std::launch::async, [&] { return read_file_bytes(pipe); });
    // Starts at the two bytes written above. The loop ends when the read has returned, as it
    // should, or when a reader has emptied the pipe.
    int waiting = 2;
    while (reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready && waiting > 0) {
        // Asks how many bytes are still in the pipe without taking any.
        ASSERT_EQ(::ioctl(other_end, FIONREAD, &waiting), 0);
        std::this_thread::yield();
    }
    ::close(other_end);
    // Cannot hang on a reader that took the bytes: with the other end closed it meets the end of
    // the data and returns "[]", which the next check reports.
    const Result<std::string> read = reading.get();
    ASSERT_FALSE(read.has_value()) << "read the pipe: " << *read;
    EXPECT_EQ(error_text(read.error()), "not a regular file");
}

TEST_F(AtomicFile, ReadingStopsAtTheSizeBound) {
    const fs::path file = dir_ / "notes.json";
    write_bytes(file, std::string(16, 'x'));
    // The bound is inclusive: 16 bytes pass a limit of 16, while a limit of 15 refuses the file
    // and does not cut it short.
    EXPECT_EQ(read_file_bytes(file, 16).value(), std::string(16, 'x'));
    const Result<std::string> over = read_file_bytes(file, 15);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(error_text(over.error()), "the file is larger than 15 bytes");
}

TEST_F(AtomicFile, DataFileBeyondSixtyFourMebibytesIsRefusedUnread) {
    // Pins the value itself, 67,108,864 bytes, since the message below spells it out.
    EXPECT_EQ(MAX_DATA_FILE_BYTES, 64u * 1024 * 1024);
    const fs::path file = dir_ / "notes.json";
    write_bytes(file, "[");
    // Sparse: the size is there without the bytes.
    fs::resize_file(file, MAX_DATA_FILE_BYTES + 1);
    // Called without a bound, so the default applies; the file is just one byte over it.
    const Result<std::string> read = read_file_bytes(file);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(error_text(read.error()), "the file is larger than 67108864 bytes");
}

}  // namespace
}  // namespace quillan
