/*
 * Builds the diagnostics text in three steps: `gather_diagnostics` collects the facts from the
 * live state, the journal and the log files, `render_diagnostics` turns them into text without
 * touching any state, and `copy_diagnostics` puts that text on the clipboard and returns it. The
 * log tail is cleaned of secrets while the facts are gathered, so the renderer prints what it is
 * given. The session lock is taken twice on the way, once for the account and once for the tokens,
 * and must be free in between.
 */
#include "commands/settings_windows/diagnostics.hpp"

#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/app_version.hpp"
#include "base/log.hpp"
#include "base/service_settings.hpp"
#include "base/text.hpp"
#include "commands/takes/insert.hpp"
#include "domain/auth/token_redaction.hpp"
#include "domain/notices/notices.hpp"
#include "domain/transcription/transcribe_route.hpp"

namespace quillan {

namespace {

constexpr std::string_view EMPTY_LOG_LINE =
    "(the log is empty — this build has not written anything yet)";

// The whole file as text; empty when it is missing, unreadable or not UTF-8.
std::string read_text_or_nothing(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return {};
    // The extra parentheses around the first iterator make this a variable; without them the line
    // would declare a function named `text`.
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad() || !is_valid_utf8(text))
        return {};
    return text;
}

std::string joined(const std::vector<std::string>& items) {
    return fmt::format("{}", fmt::join(items, ", "));
}

// Every secret the log must not pass on, whatever wrote it there.
std::string cleaned(std::string_view text, AppState& state) {
    std::string api_key;
    std::string id_token;
    std::string refresh_token;
    // Each lock lasts only for its own `if`, so the settings and session locks are never held
    // together and no lock order has to be kept.
    if (auto settings = lock_mutex(state.settings))
        api_key = (*settings)->gemini_api_key;
    if (auto session = lock_mutex(state.session); session && (*session)->has_value()) {
        id_token = (**session)->id_token.value_or("");
        refresh_token = (**session)->refresh_token.value_or("");
    }
    const std::string shared_key = openrouter_shared_key();
    return redact_secrets(redact_url_queries(text), {api_key, shared_key, id_token, refresh_token});
}

}  // namespace

std::string render_diagnostics(const DiagnosticsFacts& facts) {
    std::string text;
    text += fmt::format("Quillan-Deruz {} — diagnostics\n", facts.version);
    text += fmt::format("platform : {}\n", facts.platform);
    text += fmt::format("account  : {}\n", facts.account.value_or("not signed in"));
    text += fmt::format("server   : {}\n", facts.server);
    text += fmt::format("generated: {}\n", facts.generated);
    if (facts.undelivered.empty()) {
        text += "pending  : none — every recording was delivered\n";
    } else {
        text += fmt::format("pending  : {} recording(s) not delivered: {}\n",
                            facts.undelivered.size(), joined(facts.undelivered));
    }
    text += fmt::format("notices  : {} of the notification texts are still placeholders ({})\n",
                        facts.placeholder_notices.size(), joined(facts.placeholder_notices));
    text += fmt::format("\n--- last {} log lines ---\n", DIAGNOSTICS_LOG_LINES);
    // Checked trimmed, written as it is.
    if (trim_unicode(facts.log_tail).empty())
        text += fmt::format("{}\n", EMPTY_LOG_LINE);
    else
        text += fmt::format("{}\n", facts.log_tail);
    return text;
}

std::vector<std::string> undelivered_recordings(const std::vector<PipelineRecord>& records) {
    std::vector<std::string> ids;
    for (const PipelineRecord& record : records) {
        // A finished record is skipped even when it still names a session or an audio file, since
        // its recording has arrived.
        if (record.stage == PipelineStage::Done)
            continue;
        // An optional that is set but empty counts as nothing to recover: a record with pending
        // text "  ", no session and an empty audio file name is left out, and the same record with
        // a session id is listed.
        const bool has_text = record.pending_text && !trim_unicode(*record.pending_text).empty();
        const bool has_session = record.session_id && !record.session_id->empty();
        const bool has_audio = record.audio_file && !record.audio_file->empty();
        if (has_text || has_session || has_audio)
            ids.push_back(record.recording_id);
    }
    return ids;
}

std::vector<std::string> placeholder_notice_ids() {
    std::vector<std::string> ids;
    for (const Notice& notice : notices::catalogue()) {
        if (notice.placeholder)
            ids.emplace_back(notice.id);
    }
    return ids;
}

std::string read_log_tail(const std::optional<std::filesystem::path>& log_file, std::size_t lines) {
    if (!log_file)
        return {};
    std::filesystem::path previous = *log_file;
    // Appends to the whole name instead of replacing the extension, so "app.log" gives
    // "app.log.1". That file goes first below because its lines are the older ones.
    previous += ".1";
    const std::string text = read_text_or_nothing(previous) + read_text_or_nothing(*log_file);

    // The pieces are views into `text`, which must therefore stay alive and unchanged until the
    // tail has been put together.
    std::vector<std::string_view> split;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        split.push_back(line);
        // The last line had no line feed. Without this break `feed + 1` would wrap to 0, nothing
        // would be removed from `rest` and the loop would never end.
        if (feed == std::string_view::npos)
            break;
        rest.remove_prefix(feed + 1);
    }
    // The comparison comes before the subtraction because the sizes are unsigned: 3 lines with a
    // limit of 250 would wrap to a huge start index. With 300 lines the tail starts at index 50.
    // For "a\nb\n" in the older file, "c\n" in the current one and a limit of 2, the start is 1
    // and the tail is "b\nc".
    const std::size_t first = split.size() > lines ? split.size() - lines : 0;
    std::string tail;
    for (std::size_t index = first; index < split.size(); ++index) {
        if (index > first)
            tail += '\n';
        tail += split[index];
    }
    return tail;
}

Result<DiagnosticsFacts> gather_diagnostics(AppState& state, std::string generated) {
    DiagnosticsFacts facts;
    {
        // The inner block releases the session lock before `cleaned` takes the same lock further
        // down; holding it until then would lock it twice on one thread.
        auto session = TRY(lock_mutex(state.session));
        if (session->has_value())
            facts.account = (*session)->email;
    }
    facts.undelivered = undelivered_recordings(list_pipeline_records(state.data_dir));
    facts.version = std::string(app_version());
    facts.platform = fmt::format("{} {}", BUILD_OS_NAME, BUILD_ARCHITECTURE);
    facts.server = redact_url_queries(relay_base_url());
    facts.generated = std::move(generated);
    facts.placeholder_notices = placeholder_notice_ids();
    facts.log_tail = cleaned(read_log_tail(log_path()), state);
    return facts;
}

Result<std::string> copy_diagnostics(AppState& state, ClipboardText* clipboard,
                                     std::string generated) {
    // The facts are gathered before the clipboard is checked, so a poisoned session lock is
    // reported even when there is no clipboard.
    const std::string text =
        render_diagnostics(TRY(gather_diagnostics(state, std::move(generated))));
    if (clipboard == nullptr)
        return fail(AppError::window("could not copy: the clipboard is not available"));
    if (auto written = clipboard->write_text(text); !written) {
        const AppError& error = written.error();
        // These three kinds give their bare text as the reason, the others their display form;
        // either way the answer is a new Window error with one common opening.
        const std::string reason = error.kind() == AppError::Kind::Window ||
                                           error.kind() == AppError::Kind::Internal ||
                                           error.kind() == AppError::Kind::Other
                                       ? error.text()
                                       : error.display();
        return fail(AppError::window(fmt::format("could not copy: {}", reason)));
    }
    // Only the size goes to the log, not the summary itself, which already contains log lines. The
    // tail was read earlier, so this entry is not part of the text just copied.
    log_fmt("[diag] diagnostics copied ({} bytes)", text.size());
    return text;
}

void add_diagnostics_commands(CommandTable& table) {
    table.add({
        .name = "copy_diagnostics",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& /*args*/, CommandContext& context) -> Result<Json> {
            AppState* state = try_app_state(context.app.states());
            if (state == nullptr)
                return fail(
                    AppError::internal("copy_diagnostics: the application state is not "
                                       "registered"));
            auto* insertion = context.app.states().try_get<InsertionServices>();
            // Missing insertion services are not an error here: the null pointer goes on to
            // `copy_diagnostics`, which answers that the clipboard is not available.
            ClipboardText* clipboard = insertion != nullptr ? insertion->clipboard.get() : nullptr;
            return Json(TRY(copy_diagnostics(*state, clipboard, local_time_stamp())));
        },
    });
}

}  // namespace quillan
