/*
 * Tests the log file, the budget that limits repeated lines, and the panic reports that share that
 * log. The log path is process-wide state that can be set once until it is reset, so the tests
 * reset it around their own temporary folder. A typical test writes through the logging functions,
 * reads the file back, splits it with lines_of and strips the time with message_of, so that it
 * compares messages without depending on the clock. What goes to stderr is captured and checked
 * separately, because its text differs from the file's. The last tests fork a child that ends
 * itself, and read its log from the parent.
 */
#include "base/log.hpp"

#include <date/date.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log_budget.hpp"
#include "base/panic.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Has no anchors and no groups, so it can be put inside larger patterns without shifting their
// group numbers. It matches 19 characters; with the space that follows, a stamp takes 20 bytes of
// a line, a number the tests below count on.
constexpr std::string_view STAMP_PATTERN = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// The lines of a file, each without its line feed.
std::vector<std::string> lines_of(const std::string& content) {
    std::vector<std::string> lines;
    std::istringstream stream(content);
    // A final line feed adds no empty last element, so "a\n" and "a" both give one line. A test
    // that cares about the last line feed has to look at the raw content.
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// A stamped line's message, or none when the line does not start with a time stamp.
std::optional<std::string> message_of(const std::string& line) {
    // The dot does not match a line feed, so the text passed in must be a single line without its
    // ending; otherwise the result is none.
    static const std::regex stamped(fmt::format("^{} (.*)$", STAMP_PATTERN));
    std::smatch found;
    if (!std::regex_match(line, found, stamped))
        return std::nullopt;
    return found[1].str();
}

// Gives a test its own folder and a log path inside it. The path outlives a test object, so it is
// reset both before and after each test.
class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // set_log_path refuses a second path, so one left over from an earlier test would make the
        // next line fail.
        testing::reset_log_path();
        ASSERT_TRUE(set_log_path(log_file_));
    }
    void TearDown() override { testing::reset_log_path(); }

    [[nodiscard]] std::string log_content() const { return test::read_bytes(log_file_); }

    // Must stay declared before the two paths: members are initialised in declaration order, and
    // both paths are built from it.
    test::TempDir dir_;
    fs::path log_file_ = dir_ / "quillan.log";
    fs::path previous_file_ = dir_ / "quillan.log.1";
};

TEST_F(LogFileTest, MessageGoesToStderrBareAndToTheFileWithTheTime) {
    CaptureStderr();
    log_message("[test] hello");
    EXPECT_EQ(GetCapturedStderr(), "[test] hello\n");
    const std::string content = log_content();
    EXPECT_TRUE(
        std::regex_match(content, std::regex(fmt::format("{} \\[test\\] hello\n", STAMP_PATTERN))))
        << content;
}

TEST_F(LogFileTest, TimeStampIsLocalTime) {
    // A zone five hours east of UTC without daylight saving, so local and UTC differ.
    const char* saved = getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::optional<std::string> saved_tz =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    // POSIX writes the offset with the opposite sign: -5 here means five hours ahead of UTC, and
    // <+05> is just the zone's name.
    setenv("TZ", "<+05>-5", 1);
    tzset();

    using namespace std::chrono;
    // Shifts UTC by hand instead of asking the zone, so the expected value does not depend on the
    // conversion under test: 20:30 UTC becomes 01:30 of the next day.
    auto local_now = [] { return floor<seconds>(system_clock::now()) + hours(5); };
    const std::string before = date::format("%Y-%m-%d %H:%M:%S", local_now());
    log_line("[test] stamped");
    const std::string after = date::format("%Y-%m-%d %H:%M:%S", local_now());

    // Restored before the first ASSERT, which returns from the test when it fails and would leave
    // the changed zone to later tests.
    if (saved_tz) {
        setenv("TZ", saved_tz->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();

    const std::string content = log_content();
    // 19 characters of stamp and one space. Without this check, substr(19) would throw on a
    // shorter content.
    ASSERT_GE(content.size(), 20u) << content;
    const std::string stamp = content.substr(0, 19);
    // The fixed-width format orders as text the way it orders as time.
    EXPECT_LE(before, stamp);
    EXPECT_GE(after, stamp);
    EXPECT_EQ(content.substr(19), " [test] stamped\n");
}

TEST_F(LogFileTest, MessageWithLineFeedHasTheTimeOnlyOnItsFirstLine) {
    log_line("[test] first\nsecond");
    const auto lines = lines_of(log_content());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(message_of(lines[0]), "[test] first");
    EXPECT_EQ(lines[1], "second");
    // lines_of drops this difference, so the closing line feed is checked on the raw content.
    EXPECT_TRUE(log_content().ends_with("second\n"));
}

TEST_F(LogFileTest, LinesAreAppendedNeverTruncated) {
    test::write_bytes(log_file_, "earlier run\n");
    log_line("[test] one");
    log_line("[test] two");
    const auto lines = lines_of(log_content());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_EQ(message_of(lines[1]), "[test] one");
    EXPECT_EQ(message_of(lines[2]), "[test] two");
}

// The size is compared before a line is written, and only a file above the limit is rotated. The
// file can therefore end up larger than the limit by the last line added.
TEST_F(LogFileTest, FileOfExactlyTheLimitIsAppendedToAndTheNextLineRotatesFirst) {
    const std::string full(LOG_ROTATE_BYTES, 'x');
    test::write_bytes(log_file_, full);

    log_line("[test] at the limit");
    EXPECT_FALSE(fs::exists(previous_file_));
    const std::string grown = log_content();
    ASSERT_GT(grown.size(), LOG_ROTATE_BYTES);
    EXPECT_EQ(grown.substr(0, LOG_ROTATE_BYTES), full);
    // The filler has no line feed, so the new line starts right at the limit. The 1 taken off is
    // its line feed, which message_of would not match.
    EXPECT_EQ(message_of(grown.substr(LOG_ROTATE_BYTES, grown.size() - LOG_ROTATE_BYTES - 1)),
              "[test] at the limit");

    log_line("[test] past the limit");
    EXPECT_EQ(test::read_bytes(previous_file_), grown);
    const auto lines = lines_of(log_content());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "[test] past the limit");
}

TEST_F(LogFileTest, RotationReplacesAnOldPreviousFile) {
    test::write_bytes(previous_file_, "the run before last\n");
    // One byte above the limit is the smallest size that rotates.
    const std::string oversized(LOG_ROTATE_BYTES + 1, 'y');
    test::write_bytes(log_file_, oversized);

    log_line("[test] fresh");
    EXPECT_EQ(test::read_bytes(previous_file_), oversized);
    const auto lines = lines_of(log_content());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "[test] fresh");
    // Never more than the two files.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        files.push_back(entry.path());
    EXPECT_EQ(files.size(), 2u);
}

TEST_F(LogFileTest, DeletedLogFileIsCreatedAgainByTheNextLine) {
    log_line("[test] before");
    // A writer that kept the old file open would go on writing to the removed file, and no new one
    // would appear under this path.
    ASSERT_TRUE(fs::remove(log_file_));
    log_line("[test] after");
    const auto lines = lines_of(log_content());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "[test] after");
}

TEST_F(LogFileTest, UnopenableLogFileIsIgnoredAndStderrGoesOn) {
    // SetUp has already set a path, and a second one is accepted only after a reset.
    testing::reset_log_path();
    const fs::path unreachable = dir_ / "missing" / "quillan.log";
    // Setting the path succeeds although its folder does not exist; the failure to open it shows
    // only when a line is written, and must not disturb stderr.
    ASSERT_TRUE(set_log_path(unreachable));
    CaptureStderr();
    log_message("[test] still on stderr");
    EXPECT_EQ(GetCapturedStderr(), "[test] still on stderr\n");
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// A flood of lines someone else can provoke: a few lines a window, then one count, so the
// history before the flood stays in the log.
TEST(LogBudget, AFloodLogsAFewLinesAndThenOneCountWhenTheWindowEnds) {
    test::FakeClock clock;
    LogBudget budget("[test]", "refusals", 3, std::chrono::seconds(60));
    CaptureStderr();
    for (int line = 1; line <= 1000; ++line) {
        budget.log(fmt::format("[test] refusal {}", line), clock.steady_now());
        clock.advance(std::chrono::milliseconds(10));  // the whole flood within 10 s
    }
    // The first refusal, at the clock's start, opens the window, so the count is due 60 s after it
    // and not 60 s after the last line. A flush one second early writes nothing.
    EXPECT_EQ(budget.flush_due(), test::FakeClock::STEADY_START + std::chrono::seconds(60));
    budget.flush(test::FakeClock::STEADY_START + std::chrono::seconds(59));
    const std::string during = GetCapturedStderr();
    EXPECT_EQ(during, "[test] refusal 1\n[test] refusal 2\n[test] refusal 3\n");

    CaptureStderr();
    // The window ends at exactly 60 s. Three of the 1000 lines were logged, which leaves 997 for
    // the count; after that nothing is due.
    budget.flush(test::FakeClock::STEADY_START + std::chrono::seconds(60));
    EXPECT_EQ(budget.flush_due(), std::nullopt);
    // A new window after it: its lines are logged again.
    budget.log("[test] refusal 1001", test::FakeClock::STEADY_START + std::chrono::seconds(61));
    EXPECT_EQ(GetCapturedStderr(),
              "[test] 997 more refusals in the last 60 s\n[test] refusal 1001\n");
}

TEST(LogBudget, ALineAfterTheWindowBringsTheCountFirstAndNothingHeldBackSaysNothing) {
    test::FakeClock clock;
    LogBudget budget("[test]", "refusals", 1, std::chrono::seconds(10));
    CaptureStderr();
    budget.log("[test] a", clock.steady_now());
    budget.log("[test] b", clock.steady_now());
    // With one line a window, "b" was held back. At 10 s "c" first brings the count of 1, then
    // opens its own window; that one ends at 20 s with nothing held back, so the flush is silent.
    clock.advance(std::chrono::seconds(10));
    budget.log("[test] c", clock.steady_now());
    clock.advance(std::chrono::seconds(10));
    budget.flush(clock.steady_now());
    budget.log("[test] d", clock.steady_now());
    EXPECT_EQ(GetCapturedStderr(),
              "[test] a\n[test] 1 more refusals in the last 10 s\n[test] c\n[test] d\n");
}

TEST(LogPath, NothingIsWrittenOrKeptBeforeThePathIsSet) {
    testing::reset_log_path();
    test::TempDir dir;
    const fs::path file = dir / "quillan.log";
    EXPECT_EQ(log_path(), std::nullopt);

    CaptureStderr();
    log_message("[test] too early");
    EXPECT_EQ(GetCapturedStderr(), "[test] too early\n");
    log_line("[test] also too early");
    EXPECT_FALSE(fs::exists(file));

    ASSERT_TRUE(set_log_path(file));
    log_line("[test] in time");
    const auto lines = lines_of(test::read_bytes(file));
    // One line, not three: the earlier messages were not kept to be written once the path was
    // known.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "[test] in time");
    testing::reset_log_path();
}

TEST(LogPath, SecondSetLeavesTheFirstPath) {
    testing::reset_log_path();
    test::TempDir dir;
    EXPECT_TRUE(set_log_path(dir / "first.log"));
    EXPECT_FALSE(set_log_path(dir / "second.log"));
    EXPECT_EQ(log_path(), dir / "first.log");
    log_line("[test] where");
    EXPECT_TRUE(fs::exists(dir / "first.log"));
    EXPECT_FALSE(fs::exists(dir / "second.log"));
    testing::reset_log_path();
}

TEST_F(LogFileTest, LinesOfManyThreadsStayWholeAndInOrderAcrossRotation) {
    constexpr int THREADS = 8;
    constexpr int LINES_PER_THREAD = 2000;
    // 16,000 lines of 50 bytes: the file rotates once during the run, never twice.
    auto message = [](int thread, int line) {
        std::string text = fmt::format("[test] thread {} line {:04}", thread, line);
        // 19 for the stamp, 1 for the space and 1 for the line feed leave 29 characters. The text
        // itself has 25, so four dots are added.
        text.resize(50 - 20 - 1, '.');
        return text;
    };
    std::vector<std::thread> writers;
    for (int thread = 0; thread < THREADS; ++thread) {
        // The thread number is captured by value because the loop changes it; message may be
        // captured by reference because the writers are joined before it goes away.
        writers.emplace_back([thread, &message] {
            for (int line = 0; line < LINES_PER_THREAD; ++line)
                log_line(message(thread, line));
        });
    }
    for (auto& writer : writers)
        writer.join();

    ASSERT_TRUE(fs::exists(previous_file_));
    // The rotated file holds the older lines, so it comes first. A second rotation would have
    // replaced it and the count below would fall short; changing the number or length of lines
    // must keep the run to one rotation.
    auto all = lines_of(test::read_bytes(previous_file_));
    const auto current = lines_of(log_content());
    all.insert(all.end(), current.begin(), current.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(THREADS * LINES_PER_THREAD));

    std::map<int, int> next_line;  // per thread, the line expected next
    // Reads one digit for the thread and four for the line, so it holds for at most 10 threads of
    // 10,000 lines.
    static const std::regex pattern(R"(\[test\] thread (\d) line (\d{4})\.*)");
    for (const std::string& line : all) {
        const auto text = message_of(line);
        ASSERT_TRUE(text.has_value()) << line;
        std::smatch found;
        ASSERT_TRUE(std::regex_match(*text, found, pattern)) << line;
        const int thread = std::stoi(found[1].str());
        const int number = std::stoi(found[2].str());
        // Rebuilding the whole text also catches a line that was cut or mixed with another
        // thread's.
        ASSERT_EQ(*text, message(thread, number));
        // Order is required only within a thread; how the threads' lines interleave is left open.
        ASSERT_EQ(number, next_line[thread]) << "thread " << thread;
        ++next_line[thread];
    }
}

// --- The panic hook, which records panics in the same log. ---

// Runs `body` on a thread named `name` (empty: no name) and returns what it wrote to stderr.
template <typename Body>
std::string on_named_thread(const char* name, Body body) {
    // A thread of its own keeps the name away from the test's main thread. Linux allows 15
    // characters for it, and a longer name would fail unnoticed here because the result is not
    // checked.
    CaptureStderr();
    std::thread worker([&] {
        pthread_setname_np(pthread_self(), name);
        body();
    });
    // Joined before the capture is read, so that the whole report is in it; this also keeps the
    // captured references valid.
    worker.join();
    return GetCapturedStderr();
}

TEST_F(LogFileTest, PanicLogsMessageAndFileLineToTheFileAndReportsOnStderr) {
    unsigned line = 0;
    // Starts as true so that the false checked below can only come from catch_panic.
    bool finished = true;
    const std::string err = on_named_thread("panic-probe", [&] {
        finished = catch_panic([&] {
            // The panic has to stay on the line directly after this one, or the expected location
            // is wrong.
            line = std::source_location::current().line() + 1;
            panic(fmt::format("index {} out of range for {} notes", 7, 3));
        });
    });
    EXPECT_FALSE(finished);
    const std::string location = fmt::format("{}:{}", __FILE__, line);

    const auto lines = lines_of(log_content());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]),
              fmt::format("[panic] index 7 out of range for 3 notes at {}", location));
    EXPECT_EQ(
        err, fmt::format("thread 'panic-probe' panicked at {}:\nindex 7 out of range for 3 notes\n",
                         location));
    // The log's own line must not reach stderr as well, or the panic would be shown twice.
    EXPECT_THAT(err, Not(HasSubstr("[panic]")));
}

TEST_F(LogFileTest, PanicOnAThreadWithoutNameReportsUnnamed) {
    const std::string err = on_named_thread("", [] { catch_panic([] { panic("nameless"); }); });
    EXPECT_THAT(err, ::testing::StartsWith("thread '<unnamed>' panicked at "));
}

// One row of the table below: what is thrown, the message expected in the file without its stamp,
// and the whole report expected on stderr.
struct ForeignPanicCase {
    std::string_view name;
    std::function<void()> body;
    std::string log_message;
    std::string report;
};

TEST_F(LogFileTest, ExceptionsThatAreNotPanicsHaveNoLocationAndMaybeNoMessage) {
    const std::vector<ForeignPanicCase> cases = {
        {"std exception", [] { throw std::runtime_error("vector::at"); },
         "[panic] vector::at at unknown location",
         "thread 'foreign' panicked at unknown location:\nvector::at\n"},
        {"not a std exception", [] { throw 42; }, "[panic] unknown panic at unknown location",
         "thread 'foreign' panicked at unknown location:\nunknown panic\n"},
    };
    for (const ForeignPanicCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row expects exactly one line, so the file of the row before is removed; the next
        // line logged creates it again.
        fs::remove(log_file_);
        bool finished = true;
        const std::string err =
            on_named_thread("foreign", [&] { finished = catch_panic(row.body); });
        EXPECT_FALSE(finished);
        EXPECT_EQ(err, row.report);
        const auto lines = lines_of(log_content());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(message_of(lines[0]), row.log_message);

        // catch_panic does not hand out what it caught, so the body is run again to get an
        // exception pointer. The message made from it must equal the one in the file.
        std::exception_ptr raised;
        try {
            row.body();
        } catch (...) {
            raised = std::current_exception();
        }
        EXPECT_EQ(panic_log_message(raised), row.log_message);
    }
}

TEST_F(LogFileTest, ProgramGoesOnAfterACaughtPanic) {
    std::vector<std::string> done;
    CaptureStderr();
    const bool first = catch_panic([&] {
        done.push_back("before");
        panic("first task broke");
        done.push_back("unreachable");
    });
    // The second call shows that a caught panic leaves nothing behind that stops later work;
    // "unreachable" must be missing from the list because panic does not return.
    const bool second = catch_panic([&] { done.push_back("next task"); });
    (void)GetCapturedStderr();
    log_line("[test] still logging");

    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(done, (std::vector<std::string>{"before", "next task"}));
    const auto lines = lines_of(log_content());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(*message_of(lines[0]), ::testing::StartsWith("[panic] first task broke at "));
    EXPECT_EQ(message_of(lines[1]), "[test] still logging");
}

using LogFileDeathTest = LogFileTest;

// Throws an ordinary exception, not a panic, so its report has no location to name.
void throw_contract_broken() {
    throw std::logic_error("contract broken");
}

TEST_F(LogFileDeathTest, PanicOutsideAnyBoundaryEndsTheProcessWith101AndIsLogged) {
    // The child must share this test's log folder, so it forks instead of re-running the test.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The block runs in the forked child, so the hook is installed there and not in the parent. An
    // exception leaving a thread's function calls std::terminate, so the join does not finish;
    // exit code 101 tells this end apart from an abort, which would end the child by a signal.
    EXPECT_EXIT(
        {
            install_panic_hook();
            std::thread([] {
                pthread_setname_np(pthread_self(), "stray");
                panic("escaped every boundary");
            }).join();
        },
        ::testing::ExitedWithCode(101), HasSubstr("thread 'stray' panicked at "));
    // Written by the child and read here by the parent, through the folder they share.
    const auto lines = lines_of(log_content());
    ASSERT_EQ(lines.size(), 1u);
    const auto message = message_of(lines[0]);
    ASSERT_TRUE(message.has_value()) << lines[0];
    EXPECT_TRUE(std::regex_match(
        *message, std::regex(R"(\[panic\] escaped every boundary at .*log_test\.cpp:[0-9]+)")))
        << *message;
}

TEST_F(LogFileDeathTest, PanicInsideANoexceptFunctionIsReportedTheSameWay) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // An exception that leaves a noexcept function also calls std::terminate, here on the child's
    // main thread, and must give the same exit code and one logged line.
    EXPECT_EXIT(
        {
            install_panic_hook();
            [&]() noexcept { throw_contract_broken(); }();
        },
        ::testing::ExitedWithCode(101),
        HasSubstr("panicked at unknown location:\ncontract broken\n"));
    const auto lines = lines_of(log_content());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "[panic] contract broken at unknown location");
}

}  // namespace
}  // namespace quillan
