// Notifications through the desktop's notification server (the freedesktop notifications
// interface on the session bus), under the program's name and desktop entry.
//
// The calls go to the server directly over GDBus rather than through libnotify, whose calls
// wait the bus's 25 s for a server that never answers and cannot be cut short: here each call
// is bounded by NOTIFICATION_CALL_TIMEOUT and `stop` ends the one in flight at once, so a silent
// server can neither hold a notification long nor the program's exit at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/notifier.hpp"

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

// The longest any one call to the notification server may take. A server started by D-Bus
// activation answers its first call once it runs, which a loaded machine may take seconds for.
inline constexpr std::chrono::milliseconds NOTIFICATION_CALL_TIMEOUT{10'000};

// The connection to the server and what its signals concern (desktop_notifier.cpp).
struct NotificationBus;

class DesktopNotifier : public Notifier {
  public:
    // `app_name` is what the server shows as the sender; `desktop_entry` the entry's name
    // without ".desktop" ("com.vornik.quillan"); `icon` the image file shown with each one.
    // `kept_ids` (a private folder) keeps the server's ids of tagged notifications still on
    // screen, so that a later run (after a crash) can withdraw them too.
    DesktopNotifier(std::string app_name, std::string desktop_entry,
                    std::optional<std::filesystem::path> icon,
                    std::optional<std::filesystem::path> kept_ids = std::nullopt);
    ~DesktopNotifier() override;
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Connects to the session bus on first use and asks the server's capabilities once. The
    // body is escaped when the server reads markup in bodies; the button is added only when
    // the server offers actions, and a click on the notification itself is its default action.
    // The notification is kept until the server reports it closed; `on_activated` runs on the
    // GLib main loop (the shell's main thread). Each call to the server is bounded by
    // NOTIFICATION_CALL_TIMEOUT; a server that does not answer in time is an error.
    [[nodiscard]] Status show(
        const OsNotification& notification,
        std::function<void(std::optional<std::string> action)> on_activated) override;

    // Closes the tagged notifications still on screen through the server: this run's, and
    // those an earlier run left (their ids kept in `kept_ids`). Waits for no answer.
    void withdraw(std::string_view tag) override;

    // Ends a call to the server in flight at once, and makes every later one fail at once.
    void stop() override;

  private:
    std::string app_name_;
    std::string desktop_entry_;
    std::optional<std::filesystem::path> icon_;
    std::optional<std::filesystem::path> kept_ids_;
    std::shared_ptr<NotificationBus> server_;
};

// The ids kept for `tag` in the folder `dir`: one decimal id per line of "<tag>.ids"; a tag that
// is not a plain name (letters, digits, '.', '-', '_') has none.
[[nodiscard]] std::vector<std::uint32_t> kept_notification_ids(const std::filesystem::path& dir,
                                                               std::string_view tag);
// Adds or removes one id for `tag`; the file goes with its last id. Failures are ignored (the
// ids only help a later run clean up).
void keep_notification_id(const std::filesystem::path& dir, std::string_view tag, std::uint32_t id);
void forget_notification_id(const std::filesystem::path& dir, std::string_view tag,
                            std::uint32_t id);

}  // namespace quillan
