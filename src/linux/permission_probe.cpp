#include "base/platform/permission_probe.hpp"

namespace quillan {

std::string_view permission_state_text(PermissionState state) {
    switch (state) {
        case PermissionState::Granted:
            return "granted";
        case PermissionState::Denied:
            return "denied";
        case PermissionState::NotDetermined:
            return "notdetermined";
        case PermissionState::Unknown:
            break;
    }
    return "unknown";
}

// A plain Linux desktop keeps no per-application consent for the microphone and has no
// accessibility switch for synthetic input under X11, so neither right can be read: both are
// reported as unknown rather than guessed.
PermissionReport probe_microphone_permission() {
    return PermissionReport{"linux", PermissionState::Unknown, PermissionState::Unknown};
}

}  // namespace quillan
