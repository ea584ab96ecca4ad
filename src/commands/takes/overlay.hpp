// The overlay's placement and its commands: the overlay goes to the bottom centre of the
// monitor the user works on, `OVERLAY_BOTTOM_MARGIN` above the monitor's edge (the whole
// monitor, not its work area), each time a take starts and each time the main window loses
// focus; "overlay-state" tells the overlay page what to show; `open_external_url` hands a web
// address to the browser.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_handle.hpp"
#include "base/platform/opener.hpp"
#include "commands/dispatch.hpp"
#include "commands/settings_windows/window.hpp"

namespace quillan {

inline constexpr std::string_view OVERLAY_STATE_EVENT = "overlay-state";

// The overlay's place on `monitor`: x = left / s + (width / s − 112) / 2,
// y = top / s + height / s − 48 − 40, in logical px (s the monitor's scale).
[[nodiscard]] LogicalPosition overlay_position_on(const Monitor& monitor);

// The monitor the overlay goes to: the one containing `cursor` (physical px), else the primary
// one (containing the origin); none when neither is listed.
[[nodiscard]] const Monitor* overlay_monitor(const std::vector<Monitor>& monitors,
                                             std::optional<std::pair<double, double>> cursor);

// Asks the shell to move `label`'s top-left corner to the logical position (x, y); the shell's
// error otherwise.
[[nodiscard]] Status set_overlay_position(AppHandle& app, std::string_view label, double x,
                                          double y);

// Places the overlay on the monitor under the pointer (see `overlay_monitor`; a pointer that
// cannot be read counts as none). Nothing when there is no overlay or no usable monitor; a
// failed move is ignored. Suits `on_main_window_event`'s positioner.
void position_overlay(AppHandle& app);

// Managed state: the opener `open_external_url` uses. When none is registered, `XdgOpener`.
struct UrlOpenerState {
    std::shared_ptr<Opener> opener;
};

// Opens `url` in the browser. Only addresses beginning with exactly "https://" or "http://"
// are handed over; anything else is `Internal` "open_external_url only accepts http(s) URLs"
// before anything runs. An opener that cannot start is its `Internal` error.
[[nodiscard]] Status open_external_url(Opener& opener, std::string_view url);

// show_overlay, hide_overlay (task, no arguments) and open_external_url {url} (task).
void add_overlay_commands(CommandTable& table);

}  // namespace quillan
