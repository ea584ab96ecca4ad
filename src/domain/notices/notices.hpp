// The notice catalogue: the program's fixed words for what became of a dictation that went
// wrong (and for a desktop without a tray), looked up by failure kind or by id, and shown as
// plain notifications.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"

namespace quillan {

struct Notice {
    std::string_view id;  // kebab-case, unique in the catalogue
    std::string_view title;
    // Also the user-facing sentence of some failures (the journal reuses `for_fault` bodies).
    std::string_view body;
    bool placeholder = false;  // wording not final yet; the diagnostics summary lists these

    bool operator==(const Notice&) const = default;
};

inline constexpr std::size_t NOTICE_COUNT = 15;
inline constexpr std::size_t NOTICE_PREVIEW_MAX_CHARS = 500;

namespace notices {

// Every notice, in catalogue order (the search order of `find` and the listing order of the
// diagnostics summary).
[[nodiscard]] const std::array<Notice, NOTICE_COUNT>& catalogue();

// The entry whose id is exactly `id` (byte for byte, case-sensitive), or none.
[[nodiscard]] std::optional<Notice> find(std::string_view id);

// The notice that tells the user about a failed transcription of this kind, or none for the
// kinds that are reported some other way.
[[nodiscard]] std::optional<Notice> for_fault(Fault fault);

}  // namespace notices

// The body as one line for the log: line breaks become spaces, and past 500 characters it is
// cut to 500 followed by "…".
[[nodiscard]] std::string notice_preview(std::string_view body);

// How notices reach the desktop: the notification service (src/domain/notices/notifications.hpp)
// registers one as a managed state when it starts, so the catalogue needs nothing of the service
// itself.
struct NoticeDisplay {
    // Shows a plain notification: no button, no de-duplication, no log line of its own.
    std::function<void(AppHandle& app, std::string_view title, std::string_view body)> show_plain;
};

// Logs "[notice] {id} → {preview}" and shows the notice as a plain notification through the
// registered `NoticeDisplay`: no button, no de-duplication. Never fails towards the caller; a
// notice that cannot be shown (none is registered, or the service refuses it) is dropped.
void post_notice(AppHandle& app, const Notice& notice);

}  // namespace quillan
