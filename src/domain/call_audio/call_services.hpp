// The platform services of the call features, handed in by the start-up and registered as one
// managed state: who holds the microphone, the notification server for the call offer, and the
// capture of both sides of a call. Any of them may be missing (a machine without a sound
// server, a test); each feature then answers as the system would without one.
#pragma once

#include <memory>

#include "base/app_handle.hpp"
#include "base/platform/audio_capture.hpp"
#include "base/platform/mic_users.hpp"
#include "base/platform/notifier.hpp"

namespace quillan {

struct CallPlatform {
    std::shared_ptr<MicUsers> mic_users;
    std::shared_ptr<Notifier> notifier;
    std::shared_ptr<AudioCapture> audio_capture;
};

// The registered services, or null before the start-up registered them.
[[nodiscard]] inline const CallPlatform* call_platform(AppHandle& app) {
    return app.states().try_get<CallPlatform>();
}

}  // namespace quillan
