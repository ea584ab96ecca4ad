// The remembered paste targets of the recordings: the value of `AppState::insert_targets`.
// The text-insertion commands own the operations on it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/platform/desktop.hpp"

namespace quillan {

// What kind of window was captured.
enum class TargetKind : std::uint8_t {
    NotTextField = 0,  // the desktop or the shell itself
    TextField = 1,
    Unknown = 2,
    Terminal = 3,  // a terminal emulator: pasted with its own keys, and seen to read the text
};

struct CapturedTarget {
    std::optional<std::string> recording_id;
    WindowId window = 0;
    TargetKind kind = TargetKind::Unknown;
    PasteKeys keys = PasteKeys::ControlV;
};

inline constexpr std::size_t MAX_CAPTURED_TARGETS = 16;

// A target without its recording id: what a capture finds and a delivery takes.
struct UnkeyedTarget {
    WindowId window = 0;
    TargetKind kind = TargetKind::Unknown;
    PasteKeys keys = PasteKeys::ControlV;
};

struct PasteTargets {
    std::deque<CapturedTarget> keyed;  // oldest first, at most one entry per recording id
    std::optional<UnkeyedTarget> unkeyed;
};

}  // namespace quillan
