// The diagnostics summary that support asks for: version, platform, account, server, the
// recordings that never arrived, the notices still worded as placeholders, and the end of the
// log, as one plain text put on the clipboard. Built from live state; nothing is written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"
#include "base/platform/desktop.hpp"
#include "commands/dispatch.hpp"
#include "records/pipeline_store.hpp"
#include "records/state.hpp"

namespace quillan {

// The operating system and processor the program was built for.
inline constexpr std::string_view BUILD_OS_NAME = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view BUILD_ARCHITECTURE = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view BUILD_ARCHITECTURE = "aarch64";
#else
inline constexpr std::string_view BUILD_ARCHITECTURE = "unknown";
#endif

// The header says 250 whatever the number of lines that follow.
inline constexpr std::size_t DIAGNOSTICS_LOG_LINES = 250;

// What the summary says, each fact as it is shown.
struct DiagnosticsFacts {
    std::string version;
    std::string platform;                  // "linux x86_64"
    std::optional<std::string> account;    // the signed-in e-mail address; none: not signed in
    std::string server;                    // the relay's base address
    std::string generated;                 // local "%Y-%m-%d %H:%M:%S"
    std::vector<std::string> undelivered;  // recording ids, journal order
    std::vector<std::string> placeholder_notices;  // notice ids, catalogue order
    std::string log_tail;
};

// The summary text: eight header lines, then the tail (or the empty-log line), every line
// ending in a line feed.
[[nodiscard]] std::string render_diagnostics(const DiagnosticsFacts& facts);

// The journal records not done that still hold something to recover (a non-blank pending text,
// a session or parked audio), by recording id, in the order given.
[[nodiscard]] std::vector<std::string> undelivered_recordings(
    const std::vector<PipelineRecord>& records);

// The ids of the catalogue's placeholder notices, in catalogue order.
[[nodiscard]] std::vector<std::string> placeholder_notice_ids();

// The last `lines` lines of "{log}.1" followed by "{log}", line feeds as separators, carriage
// returns before them dropped, no empty line after a final line feed. A file that is missing,
// unreadable or not UTF-8 adds nothing; none for `log_file`: empty.
[[nodiscard]] std::string read_log_tail(const std::optional<std::filesystem::path>& log_file,
                                        std::size_t lines = DIAGNOSTICS_LOG_LINES);

// The facts of now: the session's e-mail address (a poisoned session lock is the `Internal`
// error "Mutex poisoned: …"), the journal's undelivered recordings, the log tail of the log file
// the program writes, `generated` as given. The tail is cleaned of URL queries, of anything
// token-shaped and of the user's and the build's keys and the session's tokens.
[[nodiscard]] Result<DiagnosticsFacts> gather_diagnostics(AppState& state, std::string generated);

// Gathers and renders the summary, puts it on `clipboard` (none: not available) and logs
// "[diag] diagnostics copied ({bytes} bytes)". A clipboard that refuses is the `Window` error
// "could not copy: {reason}", and nothing is logged as copied.
[[nodiscard]] Result<std::string> copy_diagnostics(AppState& state, ClipboardText* clipboard,
                                                   std::string generated);

// copy_diagnostics (Task).
void add_diagnostics_commands(CommandTable& table);

}  // namespace quillan
