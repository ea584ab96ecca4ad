// The shell's exit request against a real loop on a private X server: a request made once the
// loop has ended, when the main queue no longer takes work, still ends the process with the code
// asked for. Skipped when Xvfb is missing.
#include "shell/gtk_shell.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/private_display.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

bool display_ready() {
    static const bool ready = [] {
        if (std::system("command -v Xvfb >/dev/null 2>&1") != 0)
            return false;
        const auto display = test::start_private_display();
        if (!display)
            return false;
        setenv("DISPLAY", display->c_str(), 1);
        return true;
    }();
    return ready;
}

constexpr int FIRST_EXIT_CODE = 5;

// A shell with no window whose setup asks to exit at once, run to its end, in throwaway folders.
class EndedShell : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!display_ready())
            GTEST_SKIP() << "needs Xvfb";
        config.app.product_name = "Quillan exit test";
        config.app.version = "0.0.0";
        config.app.identifier = "com.vornik.quillan.exit-test-" + std::to_string(getpid());
        config.assets = &assets;
        // No commands: every page call is "not found".
        config.dispatch = [](AppHandle&, CommandCall) { return false; };
        config.worker_threads = 1;
        config.hooks.setup = [](AppHandle& app) -> Status {
            app.exit(FIRST_EXIT_CODE);
            return {};
        };
        config.hooks.on_run_event = [this](AppHandle&, RunEvent event) {
            run_events.push_back(event);
        };
        shell.emplace(std::move(config));
        ASSERT_EQ(shell->run(), FIRST_EXIT_CODE);
        ASSERT_EQ(run_events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested,
                                                     RunEvent::Exit}));
    }

    test::TempDir home;
    test::ScopedEnv home_env{"HOME", home.path().c_str()};
    test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", home.path().c_str()};
    test::ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").c_str()};
    test::ScopedEnv cache_env{"XDG_CACHE_HOME", (home / "cache").c_str()};
    AssetTable assets{{}, {}};
    ShellConfig config;
    std::vector<RunEvent> run_events;
    std::optional<GtkShell> shell;
};

// The tray's Quit after the loop has gone: nothing is left to end the loop, so the request
// itself ends the process, with its own code rather than the first exit's.
TEST_F(EndedShell, ExitAskedAfterTheLoopEndedStillEndsTheProcessWithItsCode) {
    EXPECT_EXIT(shell->exit(0), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillan
