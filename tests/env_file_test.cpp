#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/env_file.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_bytes;

struct ParseCase {
    std::string name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> assignments;
    bool complete;
};

class EnvFileParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(EnvFileParsing, ReadsAssignmentsUntilTheFirstBadLine) {
    const auto parsed = parse_env_file(GetParam().text);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& assignment : parsed.assignments)
        got.emplace_back(assignment.name, assignment.value);
    EXPECT_EQ(got, GetParam().assignments);
    EXPECT_EQ(parsed.complete, GetParam().complete);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvFileParsing,
    ::testing::Values(
        ParseCase{"Plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}, true},
        ParseCase{"CommentsAndBlanks", "# note\n\n  C=3 # trailing\n", {{"C", "3"}}, true},
        ParseCase{"Export", "export D=4", {{"D", "4"}}, true},
        ParseCase{"SingleQuotesAreLiteral", "E='a \\n b # c'", {{"E", "a \\n b # c"}}, true},
        ParseCase{"DoubleQuotesHaveEscapes", "F=\"x\\ny \\\"q\\\"\"", {{"F", "x\ny \"q\""}}, true},
        ParseCase{"EmptyValue", "G=", {{"G", ""}}, true},
        ParseCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBFH=8", {{"H", "8"}}, true},
        ParseCase{"CarriageReturns", "I=9\r\nJ=10\r\n", {{"I", "9"}, {"J", "10"}}, true},
        ParseCase{"StopsAtLineWithoutEquals", "K=1\nnot an assignment\nL=2", {{"K", "1"}}, false},
        ParseCase{"StopsAtBadName", "1X=1", {}, false},
        ParseCase{"StopsAtUnclosedQuote", "M=\"open\nN=2", {}, false}),
    [](const auto& info) { return info.param.name; });

// Runs each test in a fresh working directory and puts the old one and the variables back.
class EnvFileLoading : public ::testing::Test {
  protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::create_directories(root / "exe");
        fs::create_directories(root / "work" / "deep");
        fs::current_path(root / "work" / "deep");
        for (const char* name : VARIABLES)
            ::unsetenv(name);
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        for (const char* name : VARIABLES)
            ::unsetenv(name);
    }
    static std::string value_of(const char* name) {
        const char* value = std::getenv(name);
        return value ? value : "<unset>";
    }

    static constexpr const char* VARIABLES[] = {"QTEST_A", "QTEST_B", "QTEST_C"};
    TempDir root;
    fs::path old_cwd_;
};

TEST_F(EnvFileLoading, FileBesideTheExecutableWinsAndTheSearchIsSkipped) {
    write_bytes(root / "exe" / ".env", "QTEST_A=exe\n");
    write_bytes(root / "work" / "deep" / ".env", "QTEST_A=cwd\nQTEST_B=cwd\n");
    load_env_files(root / "exe");
    EXPECT_EQ(value_of("QTEST_A"), "exe");
    EXPECT_EQ(value_of("QTEST_B"), "<unset>");
}

TEST_F(EnvFileLoading, PartlyLoadedExeFileLetsTheWorkingDirectoryFileFillIn) {
    write_bytes(root / "exe" / ".env", "QTEST_A=exe\nbroken line\n");
    write_bytes(root / "work" / "deep" / ".env", "QTEST_A=cwd\nQTEST_B=cwd\n");
    load_env_files(root / "exe");
    EXPECT_EQ(value_of("QTEST_A"), "exe");
    EXPECT_EQ(value_of("QTEST_B"), "cwd");
}

TEST_F(EnvFileLoading, RealEnvironmentKeepsItsValue) {
    ::setenv("QTEST_C", "real", 1);
    write_bytes(root / "work" / "deep" / ".env", "QTEST_C=file\n");
    load_env_files(std::nullopt);
    EXPECT_EQ(value_of("QTEST_C"), "real");
}

TEST_F(EnvFileLoading, ParentFolderIsSearchedAndADirectoryNamedEnvIsPassedOver) {
    fs::create_directories(root / "work" / "deep" / ".env");
    write_bytes(root / "work" / ".env", "QTEST_A=parent\n");
    load_env_files(std::nullopt);
    EXPECT_EQ(value_of("QTEST_A"), "parent");
}

}  // namespace
}  // namespace quillan
