// Process entry.
#include <cstdio>
#include <string_view>

#include "platform/permission_probe.hpp"

int main(int argc, char** argv) {
    const std::string_view first = argc > 1 ? std::string_view(argv[1]) : std::string_view();
    if (first == "--permission-probe") {
        // Touches nothing on disk: the data folder and the log are not opened in this mode.
        const auto report = quillan::probe_microphone_permission();
        std::printf("microphone=%.*s accessibility=%.*s\n",
                    static_cast<int>(quillan::permission_state_text(report.microphone).size()),
                    quillan::permission_state_text(report.microphone).data(),
                    static_cast<int>(quillan::permission_state_text(report.accessibility).size()),
                    quillan::permission_state_text(report.accessibility).data());
        return 0;
    }
    if (first == "--version") {
        std::printf("quillan-deruz %s\n", QUILLAN_VERSION);
        return 0;
    }
    std::fprintf(stderr,
                 "quillan-deruz %s: the desktop windows are not part of this build yet; only "
                 "--permission-probe and --version are answered.\n",
                 QUILLAN_VERSION);
    return 2;
}
