// Where the windows were: the size, position, maximized, full-screen and decorated state of each
// window, kept across runs in ".window-state.json". Visibility is never kept: whether a window
// shows at start is the start-up sequence's decision, not the last run's.
//
// The file is one JSON object keyed by window label, each value an object with the members
// "x", "y", "width", "height", "maximized", "fullscreen" and "decorations", written in that
// order with a two-space indent, labels in byte order. Reading skips members it does not know;
// a file that cannot be read or parsed, or one that breaks any rule (a known member of the
// wrong type or out of range, a label or member given twice), gives no saved state at all.
//
// Not thread-safe: the shell uses one store on its main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"

namespace quillan {

inline constexpr std::string_view WINDOW_STATE_FILE = ".window-state.json";

// A window's place. `x`, `y` are the outer position in screen coordinates; `width`, `height`
// the inner size, at least 1. In the file, "maximized" and "fullscreen" default to false and
// "decorations" to true when left out; the four numbers are required.
struct WindowGeometry {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    bool maximized = false;
    bool fullscreen = false;
    bool decorations = true;

    bool operator==(const WindowGeometry&) const = default;
};

// Geometries by window label.
using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

class WindowStateStore {
  public:
    // The file is `folder / WINDOW_STATE_FILE`; `folder` must exist when saving. Windows named
    // in `excluded_labels` are never stored nor restored.
    explicit WindowStateStore(std::filesystem::path folder,
                              std::vector<std::string> excluded_labels = {"overlay"});

    // Reads the file and replaces what the store holds with it (nothing, when the file is
    // missing or unreadable; no error is reported). Entries of excluded windows are dropped.
    const WindowStates& load();

    // The geometry held for `label`: loaded or recorded since. Never one for an excluded label.
    [[nodiscard]] std::optional<WindowGeometry> saved(std::string_view label) const;

    // Holds `geometry` for `label`, to be written by the next `save`; ignored for an excluded
    // label.
    void record(std::string_view label, const WindowGeometry& geometry);

    // Writes every held geometry to the file atomically. `Io` when the file cannot be written,
    // `Json` when a label is not valid UTF-8.
    [[nodiscard]] Status save() const;

    [[nodiscard]] std::filesystem::path file_path() const { return folder_ / WINDOW_STATE_FILE; }
    [[nodiscard]] bool is_excluded(std::string_view label) const;

  private:
    std::filesystem::path folder_;
    std::vector<std::string> excluded_;
    WindowStates windows_;
};

}  // namespace quillan
