/*
 * Maps failure kinds to fixed user texts and posts those texts to the log and the desktop. A fault
 * passes through a switch to an id, and the id through a linear search of a constant table to a
 * Notice. The Notice is returned by copy, but its string views still point at literals, so it
 * stays valid for the whole run. Posting logs a shortened body first, then calls the display
 * function found in the application's states; start_notification_service must have registered one
 * before anything can appear.
 */
#include "domain/notices/notices.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace quillan {

namespace {

// The entry count has to equal NOTICE_COUNT: an extra entry does not compile, while a shortfall
// would be filled with blank notices that find("") matches.
constexpr std::array<Notice, NOTICE_COUNT> NOTICES{{
    {"quota-exceeded", "Quillan",
     "Daily transcription limit reached. Your recording is saved — try again later.", true},
    {"rate-limited", "Quillan",
     "Transcription is busy right now. Your recording is saved — try again in a minute.", true},
    {"processing-timed-out", "Quillan",
     "Processing timed out. Your recording is saved — open Quillan to try again.", true},
    {"transcription-unavailable", "Quillan",
     "Transcription is unavailable right now. Your recording is saved — open Quillan to try "
     "again.",
     true},
    {"empty-note", "Quillan", "No speech detected — no note was created.", true},
    {"saved-as-note-clipboard", "Quillan",
     "Couldn't paste into that app. Saved as a note and copied to the clipboard — press Cmd+V / "
     "Ctrl+V.",
     true},
    {"saved-as-note-only", "Quillan",
     "Couldn't paste into that app. Saved as a note — open Quillan to copy it.", true},
    {"no-text-field", "Quillan",
     "No text field was selected, so the transcript was saved as a note.", true},
    {"target-gone", "Quillan",
     "The app you were dictating into closed, so the transcript was saved as a note.", true},
    {"clipboard-unavailable", "Quillan",
     "Quillan could not use the clipboard. The transcript is saved as a note — open Quillan to "
     "retry the copy.",
     true},
    {"saved-in-app", "Quillan",
     "There was no other app to paste into, so the transcript was saved as a note in Quillan.",
     true},
    {"no-accessibility", "Quillan cannot type into other apps",
     "Accessibility access for Quillan is switched off, so dictation cannot be typed into the "
     "app you are using. Transcripts will be saved as notes until you turn it back on in System "
     "Settings → Privacy & Security → Accessibility.",
     false},
    {"focus-moved", "Quillan",
     "The window you were dictating into was no longer in front, so nothing was pasted — the "
     "transcript was saved as a note and copied to the clipboard.",
     true},
    {"no-target-for-take", "Quillan",
     "Quillan couldn't tell which app this dictation was for, so nothing was pasted. It was "
     "saved as a note and copied to the clipboard — press Cmd+V / Ctrl+V.",
     true},
    {"no-tray", "Quillan is running without a tray icon",
     "Your desktop has no tray, so Quillan keeps running in the background when its window is "
     "closed. To bring the window back, start Quillan again, or choose Show in the menu of its "
     "icon in your dock or app launcher. Quit is in that menu too.",
     false},
}};

// The ids returned here must match the table's spelling exactly, because the compiler does not
// check one against the other. Leaving out a default case lets it warn when a new Fault has no
// branch.
std::optional<std::string_view> notice_id_for_fault(Fault fault) {
    switch (fault) {
        case Fault::QuotaExceeded:
            return "quota-exceeded";
        case Fault::RateLimited:
            return "rate-limited";
        case Fault::ModelUnavailable:
        case Fault::UpstreamUnavailable:
        case Fault::NetworkOffline:
            return "transcription-unavailable";
        case Fault::UpstreamTimeout:
            return "processing-timed-out";
        case Fault::EmptyTranscription:
            return "empty-note";
        case Fault::TargetGone:
            return "target-gone";
        case Fault::ClipboardFailed:
            return "clipboard-unavailable";
        // Kinds without a notice are spelled out, so that adding none is a visible decision for
        // each of them.
        case Fault::AuthExpired:
        case Fault::AuthRejected:
        case Fault::TranscriptionUnreliable:
        case Fault::BadApiKey:
        case Fault::NoApiKey:
        case Fault::PasteBlocked:
        case Fault::Diarization:
        case Fault::Prompt:
        case Fault::Storage:
        case Fault::Internal:
            break;
    }
    return std::nullopt;
}

}  // namespace

namespace notices {

const std::array<Notice, NOTICE_COUNT>& catalogue() {
    return NOTICES;
}

std::optional<Notice> find(std::string_view id) {
    for (const Notice& notice : NOTICES) {
        if (notice.id == id)
            return notice;
    }
    return std::nullopt;
}

std::optional<Notice> for_fault(Fault fault) {
    const auto id = notice_id_for_fault(fault);
    if (!id)
        return std::nullopt;
    // An id absent from the table also ends as none, which the caller cannot tell from a fault
    // that has no notice.
    return find(*id);
}

}  // namespace notices

std::string notice_preview(std::string_view body) {
    std::string line(body);
    // Bytes are replaced one for one, so "\r\n" becomes two spaces. This cannot damage UTF-8,
    // whose multi-byte sequences contain neither value.
    for (char& c : line) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    // The limit counts code points but resize takes bytes, hence the conversion; a plain cut at
    // byte 500 could split a character such as "—". A body of 500 code points stays whole, and one
    // of 501 becomes 500 plus the ellipsis.
    if (code_point_count(line) > NOTICE_PREVIEW_MAX_CHARS) {
        line.resize(code_point_prefix_bytes(line, NOTICE_PREVIEW_MAX_CHARS));
        line += "…";
    }
    return line;
}

void post_notice(AppHandle& app, const Notice& notice) {
    // Logged before the display is looked up, so a notice that cannot be shown still leaves a
    // trace.
    log_fmt("[notice] {} → {}", notice.id, notice_preview(notice.body));
    if (const NoticeDisplay* display = app.states().try_get<NoticeDisplay>())
        display->show_plain(app, notice.title, notice.body);
}

}  // namespace quillan
