// One step of a notification's life through the program's own notifier, for
// e2e_kept_notifications.sh: "show" posts a persistent tagged notification and ends at once
// without closing it (as a crashed run would), "withdraw" withdraws the tag as a fresh run does
// at its start.
// Usage: quillan_e2e_notifier_probe <kept-ids folder> show|withdraw <tag>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "linux/desktop_notifier.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <kept-ids folder> show|withdraw <tag>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path kept = argv[1];
    const std::string_view step = argv[2];
    const std::string tag = argv[3];
    quillan::DesktopNotifier notifier("Quillan-Deruz", "com.vornik.quillan.e2e", std::nullopt,
                                      kept);
    if (step == "show") {
        const quillan::Status shown = notifier.show(
            quillan::OsNotification{
                .title = "Zoom call detected",
                .body = "Record it and get a transcript with the notes when it ends.",
                .persistent = true,
                .tag = tag},
            {});
        if (!shown) {
            std::printf("FAILED %s\n", shown.error().display().c_str());
            return 1;
        }
        std::printf("SHOWN\n");
        std::fflush(stdout);
        // Gone without a word: nothing is closed, nothing cleaned up.
        _exit(0);
    }
    if (step == "withdraw") {
        notifier.withdraw(tag);
        std::printf("WITHDRAWN\n");
        return 0;
    }
    std::fprintf(stderr, "unknown step %s\n", argv[2]);
    return 2;
}
