// What the sign-in tests and their fake services share: the test clock's start as the Unix
// seconds that token lifetimes count from, and a JSON answer as the relay and Google send one.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/strict_json.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"

namespace quillan::test {

// FakeClock::UTC_START in Unix seconds.
inline constexpr std::int64_t NOW =
    std::chrono::duration_cast<std::chrono::seconds>(FakeClock::UTC_START.time_since_epoch())
        .count();

inline FakeAnswer json_answer(int status, const Json& body) {
    return {
        .status = status, .body = body.dump(), .headers = {{"Content-Type", "application/json"}}};
}

}  // namespace quillan::test
