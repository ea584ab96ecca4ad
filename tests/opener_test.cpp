// The system opener, run for real with a stand-in program that writes down the arguments it
// was started with.
#include "base/platform/opener.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using test::TempDir;

// Upper bound on the wait for the child's end; a normal run returns as soon as the callback fires,
// so only a stuck one takes this long.
constexpr std::chrono::seconds PATIENCE{10};

// A program that records how many arguments it got and its first one, byte for byte.
std::filesystem::path write_recorder(const TempDir& dir) {
    const std::filesystem::path script = dir / "recorder.sh";
    const std::string out = (dir / "argv").string();
    // The script writes to argv.part and renames it at the end, so argv appears only when
    // complete. The first argument is printed without a line end, which lets the test compare the
    // file to the last byte.
    test::write_bytes(script,
                      "#!/bin/sh\n"
                      "printf '%s\\n' \"$#\" > '" +
                          out +
                          ".part'\n"
                          "printf '%s' \"$1\" >> '" +
                          out +
                          ".part'\n"
                          "mv '" +
                          out + ".part' '" + out + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

class SystemOpener : public ::testing::TestWithParam<std::string> {};

TEST_P(SystemOpener, TheAddressIsOneArgumentThatNoShellInterprets) {
    TempDir dir;
    const std::filesystem::path recorder = write_recorder(dir);
    // The callback holds its own share of the promise, so the promise survives a test body that
    // ends early at a failed ASSERT.
    auto ended = std::make_shared<std::promise<int>>();
    std::future<int> status = ended->get_future();
    XdgOpener opener(recorder.string(),
                     [ended](int wait_status) { ended->set_value(wait_status); });

    // The marker is named by its full path, whatever folder an interpreting shell would run in.
    std::string url = GetParam();
    // The 8 replaced characters are the length of "{marker}". An address may hold several, as the
    // $(...) case does with three, so the loop runs until none is left.
    for (std::size_t at = url.find("{marker}"); at != std::string::npos;
         at = url.find("{marker}", at)) {
        url.replace(at, 8, (dir / "pwned").string());
    }
    ASSERT_TRUE(opener.open_url(url));
    // Waiting here comes before reading argv, which may not exist until the script has ended. The
    // bound also keeps get() from blocking forever.
    ASSERT_EQ(status.wait_for(PATIENCE), std::future_status::ready);
    const int wait_status = status.get();
    // WEXITSTATUS has a meaning only after a normal exit, hence the ASSERT before it.
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), 0);

    EXPECT_EQ(test::read_bytes(dir / "argv"), "1\n" + url);
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned")) << "part of the address ran";
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, SystemOpener,
    ::testing::Values(
        std::string("https://example.com/plain"), std::string("https://x.test/a b c"),
        std::string("https://x.test/?q='quoted' \"double\""),
        std::string("https://x.test/;touch {marker}"),
        std::string("https://x.test/$(touch {marker})`touch {marker}`&touch {marker}"),
        std::string("https://x.test/ -- --help")));

// No callback is passed: the failure to start has to come back from open_url itself, as the text
// for ENOENT.
TEST(SystemOpenerFailures, AMissingProgramIsTheSystemsErrorText) {
    XdgOpener opener("quillan-no-such-opener-program");
    const Status opened = opener.open_url("https://example.com");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "Internal error: No such file or directory (os error 2)");
}

TEST(SystemOpenerFailures, AProgramThatMayNotRunIsTheSystemsErrorText) {
    TempDir dir;
    const std::filesystem::path script = dir / "not-executable.sh";
    test::write_bytes(script, "#!/bin/sh\nexit 0\n");
    // permissions() replaces the whole mode by default, so no execute bit is left for anyone and
    // the start fails with EACCES.
    std::filesystem::permissions(
        script, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    XdgOpener opener(script.string());
    const Status opened = opener.open_url("https://example.com");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "Internal error: Permission denied (os error 13)");
}

}  // namespace
}  // namespace quillan
