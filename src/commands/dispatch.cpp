/*
 * Keeps the table of commands and carries each page call from its name to its reply. A call is
 * looked up by name, its bodies are copied out of the table, and it runs either at once on the
 * calling thread or as a task on the runtime. Both ways go through the same steps, which turn a
 * result, an error or a panic into one reply. The table is filled once, module by module, and must
 * outlive the dispatch function made from it.
 */
#include "commands/dispatch.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "commands/account/auth.hpp"
#include "commands/account/gemini_key.hpp"
#include "commands/account/network.hpp"
#include "commands/calls/call_detect.hpp"
#include "commands/calls/call_notify.hpp"
#include "commands/calls/system_audio.hpp"
#include "commands/notes_text/enhance.hpp"
#include "commands/notes_text/enhance_settings.hpp"
#include "commands/notes_text/notes.hpp"
#include "commands/notes_text/title.hpp"
#include "commands/notes_text/vocab.hpp"
#include "commands/recovery/recovery.hpp"
#include "commands/settings_windows/alerts.hpp"
#include "commands/settings_windows/app.hpp"
#include "commands/settings_windows/autostart.hpp"
#include "commands/settings_windows/diagnostics.hpp"
#include "commands/settings_windows/hotkey_settings.hpp"
#include "commands/settings_windows/location.hpp"
#include "commands/settings_windows/notify.hpp"
#include "commands/settings_windows/permissions.hpp"
#include "commands/settings_windows/settings.hpp"
#include "commands/settings_windows/window.hpp"
#include "commands/takes/hotkeys.hpp"
#include "commands/takes/insert.hpp"
#include "commands/takes/mic_feed.hpp"
#include "commands/takes/overlay.hpp"
#include "commands/takes/pending.hpp"
#include "commands/takes/pipeline.hpp"
#include "commands/takes/recording_lock.hpp"
#include "commands/takes/segments.hpp"
#include "commands/transcription/diarize.hpp"
#include "commands/transcription/transcribe.hpp"
#include "commands/updates/update.hpp"

namespace quillan {
namespace {

// The bodies of one command, which a task holds its own copy of: the call may outlive the
// table it came from.
struct CommandBodies {
    CommandBody body;
    CommandTextBody text_body;
};

CommandReply reply_of(const CommandBodies& bodies, const ArgReader& reader,
                      CommandContext& context) {
    // The text body wins when both are set, and its string becomes the reply without a JSON tree
    // being built. A command without one must set `body`, since calling an empty `std::function`
    // throws.
    if (bodies.text_body) {
        Result<std::string> text = bodies.text_body(reader, context);
        return text ? CommandReply::success_json(std::move(*text))
                    : CommandReply::rejection_json(user_message(std::move(text).error()));
    }
    Result<Json> result = bodies.body(reader, context);
    return result ? CommandReply::success(*result)
                  : CommandReply::rejection_json(user_message(std::move(result).error()));
}

// Reads the arguments, runs the body and answers: the same steps for both modes, only the
// thread differs.
void run_command(const CommandBodies& bodies, AppHandle& app, CommandCall call) {
    const ArgReader reader(call.name, call.args);
    CommandContext context{.app = app, .window_label = call.window_label};
    // A panic in a body is reported by the hook and still answers the call, so the page's
    // promise never waits for ever.
    std::optional<CommandReply> reply;
    // `reply` is assigned only when the body returns, with a value or an error. If it is still
    // empty afterwards, the body panicked.
    catch_panic([&] { reply = reply_of(bodies, reader, context); });
    if (!reply) {
        reply = CommandReply::rejection_json(user_message(
            AppError::internal(fmt::format("the command {} failed unexpectedly", call.name))));
    }
    // A call may come without a responder; its command still runs, and the reply is dropped.
    if (call.respond)
        call.respond(std::move(*reply));
}

}  // namespace

// Fails in two ways: `required_value` refuses the argument itself, or the value does not read as a
// note, and then the note's own error is reported under the argument's key.
Result<Note> ArgReader::note(std::string_view key) const {
    const Json* value = TRY(required_value(key, ArgumentKind::Note));
    auto note = note_from_json(*value, key);
    if (!note)
        return fail(invalid_value(key, note.error()));
    return note;
}

void CommandTable::add(CommandSpec spec) {
    // Copied first because `spec` is moved from in the next statement, while the name is still
    // needed as the key and for the panic text.
    const std::string name = spec.name;
    if (!commands_.try_emplace(name, std::move(spec)).second)
        panic(fmt::format("command `{}` is in the command table twice", name));
}

// The pointer leads into the map, so it holds while the table lives; adding more commands does not
// move existing entries. The map's transparent comparison lets a `string_view` be looked up
// without making a string.
const CommandSpec* CommandTable::find(std::string_view name) const {
    const auto found = commands_.find(name);
    return found == commands_.end() ? nullptr : &found->second;
}

// The names come out sorted, as the map keeps them, not in the order they were added.
std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> names;
    names.reserve(commands_.size());
    for (const auto& [name, spec] : commands_)
        names.push_back(name);
    return names;
}

// True means that the call was routed, not that it succeeded: a failing command also returns true
// and reports its error through the reply.
bool invoke_handler(const CommandTable& table, AppHandle& app, CommandCall call) {
    const CommandSpec* spec = table.find(call.name);
    if (spec == nullptr)
        return false;
    CommandBodies bodies{spec->body, spec->text_body};
    if (spec->mode == CommandMode::Now) {
        run_command(bodies, app, std::move(call));
        return true;
    }
    // The task owns the bodies and the call but only refers to `app`, which must outlive it. The
    // lambda is `mutable` so that the call can be moved on into `run_command`.
    app.runtime().spawn([bodies = std::move(bodies), &app, call = std::move(call)]() mutable {
        run_command(bodies, app, std::move(call));
    });
    return true;
}

CommandDispatch command_dispatch(const CommandTable& table) {
    // Captures the table by reference: copies of the returned function all read the same table.
    return [&table](AppHandle& app, CommandCall call) {
        return invoke_handler(table, app, std::move(call));
    };
}

// The order of the lines has no effect on lookup, and a name used by two modules panics here,
// while the table is built. A module without a line here has no reachable commands: their names
// are answered as unknown.
CommandTable build_command_table() {
    CommandTable table;
    // One line per module of commands.
    add_alert_commands(table);
    add_app_commands(table);
    add_auth_commands(table);
    add_diagnostics_commands(table);
    add_diarize_commands(table);
    add_enhance_commands(table);
    add_enhancement_settings_commands(table);
    add_gemini_key_commands(table);
    add_autostart_commands(table);
    add_call_detect_commands(table);
    add_call_notify_commands(table);
    add_hotkey_commands(table);
    add_hotkey_settings_commands(table);
    add_insert_commands(table);
    add_location_commands(table);
    add_mic_feed_commands(table);
    add_network_commands(table);
    add_note_commands(table);
    add_notify_commands(table);
    add_overlay_commands(table);
    add_permission_commands(table);
    add_pending_commands(table);
    add_pipeline_commands(table);
    add_recording_lock_commands(table);
    add_recovery_commands(table);
    add_segment_commands(table);
    add_settings_commands(table);
    add_system_audio_commands(table);
    add_title_commands(table);
    add_transcribe_commands(table);
    add_update_commands(table);
    add_vocab_commands(table);
    add_window_commands(table);
    return table;
}

}  // namespace quillan
