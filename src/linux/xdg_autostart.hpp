// Launch at login on a freedesktop desktop: an XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/{identifier}.desktop" that starts the program with "--autostart".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/desktop_entry.hpp"
#include "base/platform/login_item.hpp"

namespace quillan {

class XdgAutostartLoginItem final : public LoginItem {
  public:
    // `entry`: the desktop file; `executable`: the program to start.
    XdgAutostartLoginItem(std::filesystem::path entry, std::filesystem::path executable,
                          std::string name);

    // "$XDG_CONFIG_HOME/autostart/{identifier}.desktop" (else ~/.config/...).
    [[nodiscard]] static std::filesystem::path default_entry_path(std::string_view identifier);

    // Registered when the entry exists and its own group neither hides it ("Hidden=true") nor
    // switches it off ("X-GNOME-Autostart-enabled=false", as GNOME's start-up applications do).
    [[nodiscard]] Result<bool> is_enabled() override;
    [[nodiscard]] Status enable() override;
    [[nodiscard]] Status disable() override;

    // The entry's text as `enable` writes it.
    [[nodiscard]] Result<std::string> entry_text() const;

  private:
    std::filesystem::path entry_;
    std::filesystem::path executable_;
    std::string name_;
};

}  // namespace quillan
