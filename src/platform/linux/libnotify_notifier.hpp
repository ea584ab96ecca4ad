// Notifications through the desktop's notification server (freedesktop notifications, via
// libnotify), under the program's name and desktop entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/notifier.hpp"

namespace quillan {

// Escapes the characters the server's body markup (a subset of HTML) would read as markup.
[[nodiscard]] inline std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

class LibnotifyNotifier : public Notifier {
  public:
    // `app_name` is what the server shows as the sender; `desktop_entry` the entry's name
    // without ".desktop" ("com.vornik.quillan"); `icon` the image file shown with each one.
    LibnotifyNotifier(std::string app_name, std::string desktop_entry,
                      std::optional<std::filesystem::path> icon);

    // Connects on first use. The body is escaped when the server reads markup in bodies; the
    // button is added only when the server offers actions, and a click on the notification
    // itself is its default action. The notification is kept until the server reports it
    // closed; `on_activated` runs on the GLib main loop (the shell's main thread).
    [[nodiscard]] Status show(
        const OsNotification& notification,
        std::function<void(std::optional<std::string> action)> on_activated) override;

    // Closes the tagged notifications still on screen through the server.
    void withdraw(std::string_view tag) override;

  private:
    std::string app_name_;
    std::string desktop_entry_;
    std::optional<std::filesystem::path> icon_;
};

}  // namespace quillan
