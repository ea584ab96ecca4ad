/*
 * Checks the .env handling in three layers: text is parsed into assignments, files are accepted or
 * passed over by owner and mode, and names are refused according to where their file lies. The
 * loading tests build a small folder tree, write .env files into it, call load_env_files and then
 * read the outcome from the process environment, from secret_setting or from the returned report.
 * Working directory and environment belong to the whole process, so the fixture sets them up
 * before each loading test and resets them afterwards. Parsing and refusal are also tested
 * directly, without files.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/env_file.hpp"
#include "base/log.hpp"
#include "base/service_settings.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::ScopedSecretSetting;
using test::TempDir;
using test::write_bytes;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A ".env" fixture with the mode a careful user's file has (whatever the test's umask).
void write_env(const fs::path& path, std::string_view text, fs::perms mode = fs::perms(0644)) {
    // The file has to exist before its mode can be set. Permissions without an option replaces the
    // whole mode, so 0664 comes out as 0664 even under umask 022, which would have made it 0644 at
    // creation.
    write_bytes(path, text);
    fs::permissions(path, mode);
}

// One input text with the result expected from it. When the parser stops early, the assignments
// before the bad line still count.
struct ParseCase {
    // Becomes the end of the generated test name, so it must be unique in its suite and hold
    // letters, digits and underscores alone.
    std::string name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> assignments;
    // False when a bad line ended the parsing before the end of the text.
    bool complete;
};

class EnvFileParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(EnvFileParsing, ReadsAssignmentsUntilTheFirstBadLine) {
    const auto parsed = parse_env_file(GetParam().text);
    // Copying into plain pairs lets one comparison check names, values, count and order together,
    // and a failure prints both lists.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& assignment : parsed.assignments)
        got.emplace_back(assignment.name, assignment.value);
    EXPECT_EQ(got, GetParam().assignments);
    // The assignments alone cannot show an early stop: "K=1" followed by a bad line gives the same
    // list as "K=1" by itself.
    EXPECT_EQ(parsed.complete, GetParam().complete);
}

// In single quotes a backslash and the n after it stay two characters and "#" starts no comment;
// in double quotes the same pair becomes a line break and an escaped quote becomes a quote. An
// empty value is still an assignment. In the "StopsAtUnclosedQuote" row M is dropped together with
// N, because the line that fails contributes nothing and the lines after it are not read.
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
        // Folder modes decide whether a file is accepted, so they must not depend on the umask:
        // under 002 the new folders would be 0775, and the files in them would be refused like
        // those of the "GroupWritableFolder" row.
        for (const fs::path& folder :
             {root.path(), root / "exe", root / "work", root / "work" / "deep"})
            fs::permissions(folder, fs::perms(0755));
        // Starting in the deepest folder gives the upward search two steps to test: "deep" first,
        // then "work".
        fs::current_path(root / "work" / "deep");
        // A variable that is already set keeps its value against a file, so a leftover one would
        // hide what the load did.
        for (const char* name : VARIABLES)
            ::unsetenv(name);
    }
    // Members are destroyed after TearDown, so the process leaves the tree here, before root goes
    // away.
    void TearDown() override {
        fs::current_path(old_cwd_);
        for (const char* name : VARIABLES)
            ::unsetenv(name);
    }
    // Gives a missing variable a text of its own, so that a failed comparison tells it from one
    // set to an empty value.
    static std::string value_of(const char* name) {
        const char* value = std::getenv(name);
        return value ? value : "<unset>";
    }

    // SetUp and TearDown clear exactly these names. A test that touches another variable has to
    // guard it with ScopedEnv, or its value leaks into later tests of the same process.
    static constexpr const char* VARIABLES[] = {"QUILLAN_TEST_A", "QUILLAN_TEST_B",
                                                "QUILLAN_TEST_C"};
    TempDir root;
    fs::path old_cwd_;
};

// B is set by the working directory file alone, so its absence proves that this file was not read.
// A by itself would not: it would stay "exe" even if the search had gone on.
TEST_F(EnvFileLoading, FileBesideTheExecutableWinsAndTheSearchIsSkipped) {
    write_env(root / "exe" / ".env", "QUILLAN_TEST_A=exe\n");
    write_env(root / "work" / "deep" / ".env", "QUILLAN_TEST_A=cwd\nQUILLAN_TEST_B=cwd\n");
    load_env_files(root / "exe");
    EXPECT_EQ(value_of("QUILLAN_TEST_A"), "exe");
    EXPECT_EQ(value_of("QUILLAN_TEST_B"), "<unset>");
}

// The exe file is read up to its broken line, which keeps A but marks the file incomplete. The
// search therefore goes on, and the second file adds B while A, already set, stays "exe".
TEST_F(EnvFileLoading, PartlyLoadedExeFileLetsTheWorkingDirectoryFileFillIn) {
    write_env(root / "exe" / ".env", "QUILLAN_TEST_A=exe\nbroken line\n");
    write_env(root / "work" / "deep" / ".env", "QUILLAN_TEST_A=cwd\nQUILLAN_TEST_B=cwd\n");
    load_env_files(root / "exe");
    EXPECT_EQ(value_of("QUILLAN_TEST_A"), "exe");
    EXPECT_EQ(value_of("QUILLAN_TEST_B"), "cwd");
}

TEST_F(EnvFileLoading, RealEnvironmentKeepsItsValue) {
    ::setenv("QUILLAN_TEST_C", "real", 1);
    write_env(root / "work" / "deep" / ".env", "QUILLAN_TEST_C=file\n");
    // With nullopt there is no executable folder to look in, and the search from the working
    // directory is tested alone.
    load_env_files(std::nullopt);
    EXPECT_EQ(value_of("QUILLAN_TEST_C"), "real");
}

TEST_F(EnvFileLoading, ParentFolderIsSearchedAndADirectoryNamedEnvIsPassedOver) {
    // This directory is met first, on the way up from "deep"; the search must step over it to
    // reach the file in "work".
    fs::create_directories(root / "work" / "deep" / ".env");
    write_env(root / "work" / ".env", "QUILLAN_TEST_A=parent\n");
    load_env_files(std::nullopt);
    EXPECT_EQ(value_of("QUILLAN_TEST_A"), "parent");
}

// Who may change a ".env" decides where the program sends the user's keys: only a file that
// the user alone can change is read.
struct TrustCase {
    std::string name;
    fs::perms file_mode;
    // Counts as much as the file's own mode: whoever can write to the folder can put another file
    // in place of this one.
    fs::perms folder_mode;
    bool owned_by_user;  // false: the file belongs to someone else
    // Expected both from the direct check and from a real load.
    bool loaded;
};

// GoogleTest finds this overload through the row's namespace and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const TrustCase& row, std::ostream* out) {
    *out << row.name;
}

// Adds parameters to the existing fixture, so these cases run in the same folder tree and with the
// same cleared variables as the TEST_F ones.
class EnvFileTrust : public EnvFileLoading, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(EnvFileTrust, OnlyAFileTheUserAloneCanChangeIsRead) {
    const TrustCase& row = GetParam();
    const fs::path folder = root / "exe";
    write_env(folder / ".env", "QUILLAN_TEST_A=planted\n", row.file_mode);
    fs::permissions(folder, row.folder_mode);
    // Giving a file to another owner needs privileges, so the expected user is changed instead:
    // run as user 1000, the file belongs to 1000 and is judged for 1001.
    const uid_t user = row.owned_by_user ? ::getuid() : ::getuid() + 1;

    EXPECT_EQ(is_trusted_env_file(folder / ".env", user), row.loaded);
    // After a refusal the search still goes on from the working directory, but this test puts no
    // .env there, so A stays unset.
    load_env_files(folder, user);
    EXPECT_EQ(value_of("QUILLAN_TEST_A"), row.loaded ? "planted" : "<unset>");
    fs::permissions(folder, fs::perms(0755));
}

// Each refused row differs from the accepted 0644 in 0755 of the user's own in one respect, so a
// failure points at one rule. The sticky bit of 01777 does not help: it keeps others from removing
// the user's files, yet they may still create files in the folder.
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
    write_env(root / "shared" / "real.env", "QUILLAN_TEST_A=linked\n");
    fs::permissions(root / "shared", fs::perms(0777));
    fs::create_symlink(root / "shared" / "real.env", root / "exe" / ".env");
    // The link lies in a 0755 folder and its target has mode 0644, so the refusal can come from
    // nothing but the 0777 folder of the target.
    EXPECT_FALSE(is_trusted_env_file(root / "exe" / ".env", ::getuid()));

    // The same link is accepted once that folder is 0755, so being a link is no reason for
    // refusal.
    fs::permissions(root / "shared", fs::perms(0755));
    load_env_files(root / "exe");
    EXPECT_EQ(value_of("QUILLAN_TEST_A"), "linked");
}

// Two refusals in a row, one beside the executable and one in the working directory, must not end
// the search before it reaches the file in "work".
TEST_F(EnvFileLoading, UntrustedFilesArePassedOverAndTheSearchGoesOn) {
    write_env(root / "exe" / ".env", "QUILLAN_TEST_A=planted-beside\n", fs::perms(0666));
    write_env(root / "work" / "deep" / ".env", "QUILLAN_TEST_B=planted-here\n", fs::perms(0664));
    write_env(root / "work" / ".env", "QUILLAN_TEST_C=mine\n");
    load_env_files(root / "exe");
    EXPECT_EQ(value_of("QUILLAN_TEST_A"), "<unset>");
    EXPECT_EQ(value_of("QUILLAN_TEST_B"), "<unset>");
    EXPECT_EQ(value_of("QUILLAN_TEST_C"), "mine");
}

// The shared key must not reach the processes the program starts, which inherit the
// environment.
TEST_F(EnvFileLoading, SharedKeyFromAFileIsKeptOutOfTheEnvironment) {
    // The secret setting and the environment variable are separate stores, so each has its own
    // guard; a key left in either could be taken for the one from the file.
    const ScopedSecretSetting no_key(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
    const ScopedEnv no_variable(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
    write_env(root / "exe" / ".env", "OPENROUTER_SHARED_KEY=sk-or-file\nQUILLAN_TEST_A=1\n");
    load_env_files(root / "exe");
    EXPECT_EQ(std::getenv(OPENROUTER_SHARED_KEY_VARIABLE), nullptr);
    EXPECT_EQ(secret_setting(OPENROUTER_SHARED_KEY_VARIABLE), "sk-or-file");
    // An ordinary name from the same file does reach the environment, so the key alone is
    // diverted.
    EXPECT_EQ(value_of("QUILLAN_TEST_A"), "1");
}

TEST_F(EnvFileLoading, SharedKeyOfTheRealEnvironmentWinsAndLeavesTheEnvironment) {
    const ScopedSecretSetting no_key(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
    const ScopedEnv real(OPENROUTER_SHARED_KEY_VARIABLE, "sk-or-real");
    write_env(root / "exe" / ".env", "OPENROUTER_SHARED_KEY=sk-or-file\n");
    load_env_files(root / "exe");
    // Loading also moves a key that was already in the environment out of it, even though the
    // file's key is not used.
    EXPECT_EQ(std::getenv(OPENROUTER_SHARED_KEY_VARIABLE), nullptr);
    EXPECT_EQ(secret_setting(OPENROUTER_SHARED_KEY_VARIABLE), "sk-or-real");
}

TEST_F(EnvFileLoading, SharedKeyOfTheFileBesideTheExecutableIsNotReplacedByTheSearch) {
    const ScopedSecretSetting no_key(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
    const ScopedEnv no_variable(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
    // The broken line makes the search go on; with a complete file the second key would not even
    // be looked at. That second file may not name this key at all, as the refusal table below
    // shows.
    write_env(root / "exe" / ".env", "OPENROUTER_SHARED_KEY=sk-or-beside\nbroken line\n");
    write_env(root / "work" / "deep" / ".env", "OPENROUTER_SHARED_KEY=sk-or-cwd\n");
    load_env_files(root / "exe");
    EXPECT_EQ(secret_setting(OPENROUTER_SHARED_KEY_VARIABLE), "sk-or-beside");
}

// Who may set what: the file beside the executable lies in the program's own folder; one found
// from the working folder upward may have come with anything the user cloned or unpacked.
struct RefusalCase {
    std::string name;
    EnvFilePlace place;
    // Empty when a file in that place may set the name.
    std::optional<EnvRefusal> refusal;
};

// Several names occur in both places, so the name alone would not identify the row.
void PrintTo(const RefusalCase& row, std::ostream* out) {
    *out << row.name << (row.place == EnvFilePlace::BesideExecutable ? " beside" : " upward");
}

class EnvFileRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(EnvFileRefusals, OutsideAddressesKeysAndFoldersAreNotTakenFromAnyFile) {
    EXPECT_EQ(env_refusal(GetParam().name, GetParam().place), GetParam().refusal);
}

constexpr auto BESIDE = EnvFilePlace::BesideExecutable;
constexpr auto UPWARD = EnvFilePlace::WorkingFolderOrAbove;
constexpr auto FOLDER = EnvRefusal::Folder;
constexpr auto NOT_FROM_HERE = EnvRefusal::NotFromWorkingFolder;

// The folder variables are refused in both places, the others listed here as refused just on the
// way upward. The lower-case row shows that the case of the letters does not help a name through.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvFileRefusals,
    ::testing::Values(RefusalCase{"QUILLAN_WEB_CONSOLE", UPWARD, std::nullopt},
                      RefusalCase{"QUILLAN_ALLOWED_EMAIL_DOMAINS", UPWARD, std::nullopt},
                      RefusalCase{"QUILLAN_PROXY_URL", UPWARD, NOT_FROM_HERE},
                      RefusalCase{"QUILLAN_GOOGLE_AUTH_URL", UPWARD, NOT_FROM_HERE},
                      RefusalCase{"QUILLAN_CONNECTIVITY_URLS", UPWARD, NOT_FROM_HERE},
                      RefusalCase{"quillan_update_url", UPWARD, NOT_FROM_HERE},
                      RefusalCase{"OPENROUTER_SHARED_KEY", UPWARD, NOT_FROM_HERE},
                      RefusalCase{"QUILLAN_RELEASE_KEY_PASSWORD", UPWARD, NOT_FROM_HERE},
                      RefusalCase{"QUILLAN_API_KEY", UPWARD, NOT_FROM_HERE},
                      RefusalCase{"QUILLAN_SESSION_TOKEN", UPWARD, NOT_FROM_HERE},
                      RefusalCase{"HTTPS_PROXY", UPWARD, NOT_FROM_HERE},
                      RefusalCase{"LD_PRELOAD", UPWARD, NOT_FROM_HERE},
                      RefusalCase{"XDG_DATA_HOME", UPWARD, FOLDER},
                      RefusalCase{"QUILLAN_PROXY_URL", BESIDE, std::nullopt},
                      RefusalCase{"OPENROUTER_SHARED_KEY", BESIDE, std::nullopt},
                      RefusalCase{"LD_PRELOAD", BESIDE, std::nullopt},
                      RefusalCase{"HOME", BESIDE, FOLDER},
                      RefusalCase{"XDG_DATA_HOME", BESIDE, FOLDER},
                      RefusalCase{"XDG_CONFIG_HOME", BESIDE, FOLDER},
                      RefusalCase{"XDG_RUNTIME_DIR", BESIDE, FOLDER}),
    [](const auto& info) {
        // The place has to be part of the name: QUILLAN_PROXY_URL, for one, has a row for each
        // place, and GoogleTest does not accept duplicate test names.
        return info.param.name + (info.param.place == BESIDE ? "_Beside" : "_Upward");
    });

// A .env one folder up, of the user's own with the mode an unpacked archive gives it, cannot
// point the relay (and with it the sign-in tokens) elsewhere; the plain settings beside it still
// load, and the log names what was refused without its value.
TEST_F(EnvFileLoading, APlantedFileAboveTheWorkingFolderCannotMoveTheRelayAndTheLogSaysSo) {
    // Values of the real environment win over a file, so any of these set where the tests run
    // would spoil the checks below. The fixture does not clear them.
    const ScopedSecretSetting no_key(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
    const ScopedEnv no_variable(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
    const ScopedEnv no_relay(RELAY_URL_VARIABLE, nullptr);
    const ScopedEnv no_preload("LD_PRELOAD", nullptr);
    const ScopedEnv no_data_home("XDG_DATA_HOME", nullptr);
    const fs::path planted = root / "work" / ".env";
    // The default mode 0644 and the user's ownership let the file pass the owner and mode check,
    // so what is refused below is refused for its name.
    write_env(planted,
              "QUILLAN_PROXY_URL=http://127.0.0.1:9/planted\n"
              "OPENROUTER_SHARED_KEY=sk-or-planted\n"
              "LD_PRELOAD=/tmp/planted.so\n"
              "XDG_DATA_HOME=/tmp/planted-data\n"
              "QUILLAN_TEST_A=plain\n");

    const EnvFileReport report = load_env_files(std::nullopt);
    EXPECT_EQ(value_of("QUILLAN_PROXY_URL"), "<unset>");
    EXPECT_EQ(value_of("LD_PRELOAD"), "<unset>");
    EXPECT_EQ(value_of("XDG_DATA_HOME"), "<unset>");
    EXPECT_EQ(secret_setting(OPENROUTER_SHARED_KEY_VARIABLE), "");
    EXPECT_EQ(value_of("QUILLAN_TEST_A"), "plain");

    CaptureStderr();
    log_env_file_report(report);
    const std::string logged = GetCapturedStderr();
    // Refusals are grouped by reason, one line each, with the names in file order: three share the
    // first line and XDG_DATA_HOME has the second. QUILLAN_TEST_A was accepted and is not
    // mentioned.
    EXPECT_EQ(logged,
              "[env] " + planted.string() +
                  " may not set QUILLAN_PROXY_URL, OPENROUTER_SHARED_KEY, LD_PRELOAD: a .env "
                  "found from the working folder upward sets only the program's own settings, "
                  "never an outside address, a key or a secret; those come from the environment "
                  "or from the .env beside the executable\n"
                  "[env] " +
                  planted.string() +
                  " may not set XDG_DATA_HOME: the data, log and runtime folders are found "
                  "before a .env is read, so they come from the environment only\n");
    // Checked apart from the exact text, so the rule that values stay out of the log still has its
    // own test when the wording changes.
    EXPECT_EQ(logged.find("planted.so"), std::string::npos);
    EXPECT_EQ(logged.find("sk-or-planted"), std::string::npos);
}

TEST_F(EnvFileLoading, TheFileBesideTheExecutableSetsAddressesButNoFolder) {
    const ScopedEnv no_relay(RELAY_URL_VARIABLE, nullptr);
    const ScopedEnv no_data_home("XDG_DATA_HOME", nullptr);
    write_env(root / "exe" / ".env",
              "QUILLAN_PROXY_URL=https://relay.example.test\nXDG_DATA_HOME=/tmp/elsewhere\n");
    const EnvFileReport report = load_env_files(root / "exe");
    EXPECT_EQ(value_of("QUILLAN_PROXY_URL"), "https://relay.example.test");
    EXPECT_EQ(value_of("XDG_DATA_HOME"), "<unset>");
    // ASSERT ends the test here if the count is wrong, before the element below is read.
    ASSERT_EQ(report.refused.size(), 1u);
    EXPECT_EQ(report.refused[0].name, "XDG_DATA_HOME");
    EXPECT_EQ(report.refused[0].reason, EnvRefusal::Folder);
}

}  // namespace
}  // namespace quillan
