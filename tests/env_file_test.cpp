#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/env_file.hpp"
#include "lib/service_settings.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::ScopedSecretSetting;
using test::TempDir;
using test::write_bytes;

// A ".env" fixture with the mode a careful user's file has (whatever the test's umask).
void write_env(const fs::path& path, std::string_view text, fs::perms mode = fs::perms(0644)) {
    write_bytes(path, text);
    fs::permissions(path, mode);
}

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
        for (const fs::path& folder :
             {root.path(), root / "exe", root / "work", root / "work" / "deep"})
            fs::permissions(folder, fs::perms(0755));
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
    write_env(root / "exe" / ".env", "QTEST_A=exe\n");
    write_env(root / "work" / "deep" / ".env", "QTEST_A=cwd\nQTEST_B=cwd\n");
    load_env_files(root / "exe");
    EXPECT_EQ(value_of("QTEST_A"), "exe");
    EXPECT_EQ(value_of("QTEST_B"), "<unset>");
}

TEST_F(EnvFileLoading, PartlyLoadedExeFileLetsTheWorkingDirectoryFileFillIn) {
    write_env(root / "exe" / ".env", "QTEST_A=exe\nbroken line\n");
    write_env(root / "work" / "deep" / ".env", "QTEST_A=cwd\nQTEST_B=cwd\n");
    load_env_files(root / "exe");
    EXPECT_EQ(value_of("QTEST_A"), "exe");
    EXPECT_EQ(value_of("QTEST_B"), "cwd");
}

TEST_F(EnvFileLoading, RealEnvironmentKeepsItsValue) {
    ::setenv("QTEST_C", "real", 1);
    write_env(root / "work" / "deep" / ".env", "QTEST_C=file\n");
    load_env_files(std::nullopt);
    EXPECT_EQ(value_of("QTEST_C"), "real");
}

TEST_F(EnvFileLoading, ParentFolderIsSearchedAndADirectoryNamedEnvIsPassedOver) {
    fs::create_directories(root / "work" / "deep" / ".env");
    write_env(root / "work" / ".env", "QTEST_A=parent\n");
    load_env_files(std::nullopt);
    EXPECT_EQ(value_of("QTEST_A"), "parent");
}

// Who may change a ".env" decides where the program sends the user's keys: only a file that
// the user alone can change is read.
struct TrustCase {
    std::string name;
    fs::perms file_mode;
    fs::perms folder_mode;
    bool owned_by_user;  // false: the file belongs to someone else
    bool loaded;
};

void PrintTo(const TrustCase& row, std::ostream* out) {
    *out << row.name;
}

class EnvFileTrust : public EnvFileLoading, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(EnvFileTrust, OnlyAFileTheUserAloneCanChangeIsRead) {
    const TrustCase& row = GetParam();
    const fs::path folder = root / "exe";
    write_env(folder / ".env", "QTEST_A=planted\n", row.file_mode);
    fs::permissions(folder, row.folder_mode);
    const uid_t user = row.owned_by_user ? ::getuid() : ::getuid() + 1;

    EXPECT_EQ(is_trusted_env_file(folder / ".env", user), row.loaded);
    load_env_files(folder, user);
    EXPECT_EQ(value_of("QTEST_A"), row.loaded ? "planted" : "<unset>");
    fs::permissions(folder, fs::perms(0755));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvFileTrust,
    ::testing::Values(
        TrustCase{"PrivateFileInAPrivateFolder", fs::perms(0644), fs::perms(0755), true, true},
        TrustCase{"ReadOnlyFile", fs::perms(0400), fs::perms(0700), true, true},
        TrustCase{"GroupWritableFile", fs::perms(0664), fs::perms(0755), true, false},
        TrustCase{"OtherWritableFile", fs::perms(0646), fs::perms(0755), true, false},
        TrustCase{"SomeoneElsesFile", fs::perms(0644), fs::perms(0755), false, false},
        TrustCase{"GroupWritableFolder", fs::perms(0644), fs::perms(0775), true, false},
        TrustCase{"OtherWritableFolder", fs::perms(0644), fs::perms(0757), true, false},
        TrustCase{"SharedStickyFolderLikeTmp", fs::perms(0644), fs::perms(01777), true, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(EnvFileLoading, LinkIsJudgedByTheFolderOfItsTargetToo) {
    fs::create_directories(root / "shared");
    write_env(root / "shared" / "real.env", "QTEST_A=linked\n");
    fs::permissions(root / "shared", fs::perms(0777));
    fs::create_symlink(root / "shared" / "real.env", root / "exe" / ".env");
    EXPECT_FALSE(is_trusted_env_file(root / "exe" / ".env", ::getuid()));

    fs::permissions(root / "shared", fs::perms(0755));
    load_env_files(root / "exe");
    EXPECT_EQ(value_of("QTEST_A"), "linked");
}

TEST_F(EnvFileLoading, UntrustedFilesArePassedOverAndTheSearchGoesOn) {
    write_env(root / "exe" / ".env", "QTEST_A=planted-beside\n", fs::perms(0666));
    write_env(root / "work" / "deep" / ".env", "QTEST_B=planted-here\n", fs::perms(0664));
    write_env(root / "work" / ".env", "QTEST_C=mine\n");
    load_env_files(root / "exe");
    EXPECT_EQ(value_of("QTEST_A"), "<unset>");
    EXPECT_EQ(value_of("QTEST_B"), "<unset>");
    EXPECT_EQ(value_of("QTEST_C"), "mine");
}

// The shared key must not reach the processes the program starts, which inherit the
// environment.
TEST_F(EnvFileLoading, SharedKeyFromAFileIsKeptOutOfTheEnvironment) {
    const ScopedSecretSetting no_key(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
    const ScopedEnv no_variable(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
    write_env(root / "exe" / ".env", "OPENROUTER_SHARED_KEY=sk-or-file\nQTEST_A=1\n");
    load_env_files(root / "exe");
    EXPECT_EQ(std::getenv(OPENROUTER_SHARED_KEY_VARIABLE), nullptr);
    EXPECT_EQ(secret_setting(OPENROUTER_SHARED_KEY_VARIABLE), "sk-or-file");
    EXPECT_EQ(value_of("QTEST_A"), "1");
}

TEST_F(EnvFileLoading, SharedKeyOfTheRealEnvironmentWinsAndLeavesTheEnvironment) {
    const ScopedSecretSetting no_key(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
    const ScopedEnv real(OPENROUTER_SHARED_KEY_VARIABLE, "sk-or-real");
    write_env(root / "exe" / ".env", "OPENROUTER_SHARED_KEY=sk-or-file\n");
    load_env_files(root / "exe");
    EXPECT_EQ(std::getenv(OPENROUTER_SHARED_KEY_VARIABLE), nullptr);
    EXPECT_EQ(secret_setting(OPENROUTER_SHARED_KEY_VARIABLE), "sk-or-real");
}

TEST_F(EnvFileLoading, SharedKeyOfTheFileBesideTheExecutableIsNotReplacedByTheSearch) {
    const ScopedSecretSetting no_key(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
    const ScopedEnv no_variable(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
    write_env(root / "exe" / ".env", "OPENROUTER_SHARED_KEY=sk-or-beside\nbroken line\n");
    write_env(root / "work" / "deep" / ".env", "OPENROUTER_SHARED_KEY=sk-or-cwd\n");
    load_env_files(root / "exe");
    EXPECT_EQ(secret_setting(OPENROUTER_SHARED_KEY_VARIABLE), "sk-or-beside");
}

}  // namespace
}  // namespace quillan
