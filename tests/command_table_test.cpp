// The command table as built: every command the pages call, whether it is answered at once on
// the delivering thread or run as a task, and the keys and kinds of its arguments in reading
// order. A renamed command, a changed mode or a changed argument breaks the page's calls
// silently, so each is pinned here against one list.
#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "records/note.hpp"
#include "support/fake_app_handle.hpp"

namespace quillan {
namespace {

using test::FakeAppHandle;

ArgumentRead string(std::string key) {
    return {.key = std::move(key), .kind = ArgumentKind::String};
}
ArgumentRead boolean(std::string key) {
    return {.key = std::move(key), .kind = ArgumentKind::Boolean};
}
ArgumentRead u32(std::string key) {
    return {.key = std::move(key), .kind = ArgumentKind::U32};
}
ArgumentRead u64(std::string key) {
    return {.key = std::move(key), .kind = ArgumentKind::U64};
}
ArgumentRead string_list(std::string key) {
    return {.key = std::move(key), .kind = ArgumentKind::StringList};
}
ArgumentRead note_object(std::string key) {
    return {.key = std::move(key), .kind = ArgumentKind::Note};
}
ArgumentRead optional(ArgumentRead argument) {
    argument.optional = true;
    return argument;
}

struct CommandRow {
    std::string name;
    CommandMode mode;
    std::vector<ArgumentRead> arguments;  // in reading order
};

constexpr CommandMode NOW = CommandMode::Now;
constexpr CommandMode TASK = CommandMode::Task;

// Every command built so far. A command added to the table is added here too.
const std::vector<CommandRow>& built_commands() {
    static const std::vector<CommandRow> rows = {
        // Shortcuts and the Recovery Center.
        {"hotkey_status", TASK, {}},
        {"set_hotkey_test_mode", NOW, {boolean("on")}},
        {"open_recovery_center", NOW, {}},
        {"take_launch_view", NOW, {}},
        // Settings.
        {"get_settings", TASK, {}},
        {"save_api_key", TASK, {string("apiKey")}},
        {"save_model", TASK, {string("modelName")}},
        {"save_auto_update", TASK, {boolean("enabled")}},
        {"save_transcription_language", TASK, {string("language")}},
        {"save_call_detect_enabled", TASK, {boolean("enabled")}},
        {"save_call_recording_enabled", TASK, {boolean("enabled")}},
        {"reset_call_detect_ignored", TASK, {}},
        {"save_hotkeys", TASK, {string("hotkeyToggle"), string("hotkeyPtt")}},
        {"save_auto_start", TASK, {boolean("enabled")}},
        {"auto_start_status", TASK, {}},
        {"verify_gemini_key", TASK, {string("apiKey")}},
        {"enhancement_levels", NOW, {}},
        {"save_enhancement_level", TASK, {string("level")}},
        {"save_enhancement_prompt", TASK, {string("prompt")}},
        {"reset_enhancement_settings", TASK, {}},
        // The application itself.
        {"get_app_version", NOW, {}},
        {"is_main_focused", NOW, {}},
        // Transcription.
        {"transcribe_audio",
         TASK,
         {string("audioB64"), string("mimeType"), boolean("save"), optional(u64("durationMs")),
          optional(string("recordingId")), optional(boolean("silent"))}},
        {"list_proxy_models", TASK, {}},
        {"prewarm_transcription", TASK, {}},
        {"proxy_status", NOW, {}},
        // The recording lock and the processing count.
        {"try_acquire_recording_lock", NOW, {}},
        {"release_recording_lock", NOW, {}},
        {"renew_recording_lock", NOW, {}},
        {"is_capture_active", NOW, {}},
        {"is_recording_active", NOW, {}},
        {"begin_processing", NOW, {}},
        {"end_processing", NOW, {}},
        {"broadcast_recording_state", TASK, {string("state")}},
        // The overlay and the web opener.
        {"show_overlay", TASK, {}},
        {"hide_overlay", TASK, {}},
        {"open_external_url", TASK, {string("url")}},
        // Paste targets and insertion.
        {"capture_target_focus", TASK, {optional(string("recordingId"))}},
        {"forget_target_focus", TASK, {string("recordingId")}},
        {"auto_insert_text", TASK, {string("text"), optional(string("recordingId"))}},
        {"copy_recording_text", TASK, {string("recordingId")}},
        // Permissions and the system's settings.
        {"check_permissions", TASK, {}},
        {"ensure_recording_permissions", TASK, {boolean("forInsert")}},
        {"open_os_settings", TASK, {string("pane")}},
        {"input_device_state", TASK, {}},
        {"reset_accessibility_grant", TASK, {}},
        // The recording journal.
        {"pipeline_begin", TASK, {string("recordingId"), string("source")}},
        // Segmented takes.
        {"segment_begin",
         TASK,
         {string("source"), string("mimeType"), optional(string("noteId")),
          optional(string("recordingId"))}},
        {"segment_push", TASK, {string("sessionId"), u32("index"), string("audioB64")}},
        {"segment_roll",
         TASK,
         {string("sessionId"), u32("sealIndex"), u64("sealDurationMs"), u32("openIndex"),
          optional(u64("sealSpeechMs"))}},
        {"segment_finish",
         TASK,
         {string("sessionId"), u32("index"), u64("durationMs"), optional(u64("speechMs"))}},
        {"segment_mend",
         TASK,
         {string("sessionId"), u32("index"), u64("durationMs"), optional(u64("speechMs")),
          string("audioB64")}},
        {"transcribe_segment",
         TASK,
         {string("sessionId"), u32("index"), optional(string("audioB64"))}},
        {"session_assemble", TASK, {string("sessionId"), boolean("save")}},
        {"discard_session", TASK, {string("sessionId")}},
        // Held recordings and the Recovery Center.
        {"defer_recording",
         TASK,
         {string("sessionId"), optional(string("kind")), string("reason"),
          optional(boolean("quiet"))}},
        {"list_pending_recordings", NOW, {}},
        {"discard_pending_recording", TASK, {string("sessionId")}},
        {"notify_pending_summary", TASK, {u32("count"), optional(u32("needsYou"))}},
        {"retry_pending_recording", TASK, {string("sessionId")}},
        {"list_recoverable", TASK, {}},
        {"retry_recording", TASK, {string("recordingId")}},
        {"discard_recording", TASK, {string("recordingId")}},
        {"copy_session_text", TASK, {string("sessionId")}},
        {"save_session_text", TASK, {string("sessionId")}},
        {"list_orphan_sessions", TASK, {}},
        {"recovery_log_status", NOW, {}},
        // Notes and vocabulary.
        {"get_notes", TASK, {}},
        {"get_notes_stream", TASK, {}},
        {"save_note", TASK, {note_object("note")}},
        {"delete_note", TASK, {string("id")}},
        {"update_note_title", TASK, {string("id"), string("title")}},
        {"set_auto_title", TASK, {string("id"), string("title")}},
        {"generate_note_title", TASK, {string("text")}},
        {"save_vocabulary", TASK, {string("vocabulary")}},
        {"get_vocab_suggestions", TASK, {}},
        {"record_vocab_edit", TASK, {string("before"), string("after")}},
        {"resolve_vocab_suggestions", TASK, {string_list("accepted")}},
        // Speaker separation and enhancement.
        {"diarize_note", TASK, {string("id")}},
        {"clear_speakers", TASK, {string("id")}},
        {"speaker_transcript", TASK, {string("id")}},
        {"diarization_limitations", NOW, {}},
        {"enhance_text",
         TASK,
         {string("text"), optional(string("level")), optional(string("customPrompt"))}},
        // Sign-in.
        {"google_oauth_start", TASK, {boolean("remember")}},
        {"check_session", TASK, {}},
        {"ensure_session", TASK, {}},
        {"logout", TASK, {}},
        // Calls.
        {"microphone_holders", TASK, {}},
        {"detect_call_now", TASK, {}},
        {"dismiss_call_offer", TASK, {string("bundleId"), boolean("forever")}},
        {"test_call_notification", TASK, {}},
        {"call_recording_start",
         TASK,
         {optional(string("noteId")), optional(string("recordingId"))}},
        {"call_recording_stop", TASK, {}},
        {"mic_feed_supported", TASK, {}},
        {"mic_feed_open", TASK, {optional(string("tap"))}},
        {"mic_feed_tap", TASK, {string("feed"), optional(string("tap")), optional(string("ends"))}},
        {"mic_feed_flush", TASK, {string("feed"), string("id")}},
        {"mic_feed_close", TASK, {string("feed")}},
        {"system_audio_supported", TASK, {}},
        // Notifications and alerts.
        {"notify_user", NOW, {string("title"), string("body"), optional(string("action"))}},
        {"notify_notice", NOW, {string("id")}},
        {"send_test_alert", TASK, {}},
        // The network and the diagnostics summary.
        {"network_status", NOW, {}},
        {"recheck_network", TASK, {}},
        {"preflight_recording", TASK, {}},
        {"copy_diagnostics", TASK, {}},
        // Updates.
        {"check_for_update", TASK, {}},
        {"download_and_install_update", TASK, {}},
        {"restart_to_update", TASK, {}},
        {"install_location_status", NOW, {}},
    };
    return rows;
}

// A value every kind of argument reads: earlier arguments must get past their read.
Json readable_value(ArgumentKind kind) {
    switch (kind) {
        case ArgumentKind::String:
            return "x";
        case ArgumentKind::Boolean:
            return true;
        case ArgumentKind::U32:
        case ArgumentKind::U64:
            return 7;
        case ArgumentKind::StringList:
            return Json::array({"x"});
        case ArgumentKind::Note: {
            Note note;
            note.id = "n-1";
            note.created_at = UtcTime{std::chrono::sys_days{std::chrono::year{2024} / 3 / 9}};
            return note_to_json_value(note);
        }
    }
    return nullptr;
}

// A list holding null: no kind of argument, optional or not, reads it.
const Json UNREADABLE = Json::array({nullptr});

std::string mode_word(CommandMode mode) {
    return mode == CommandMode::Now ? "now" : "task";
}

// "key kind", with " opt." for an optional argument: how a failure shows the reads.
std::vector<std::string> described(const std::vector<ArgumentRead>& reads) {
    static constexpr std::array<std::string_view, 6> KINDS = {"string", "boolean", "u32",
                                                              "u64",    "list",    "note"};
    std::vector<std::string> lines;
    for (const ArgumentRead& read : reads) {
        lines.push_back(fmt::format("{} {}{}", read.key,
                                    KINDS.at(static_cast<std::size_t>(read.kind)),
                                    read.optional ? " opt." : ""));
    }
    return lines;
}

TEST(CommandTable, HoldsExactlyTheListedCommands) {
    std::set<std::string> listed;
    for (const CommandRow& row : built_commands())
        EXPECT_TRUE(listed.insert(row.name).second) << row.name << " is listed twice";
    const std::vector<std::string> registered = build_command_table().names();
    EXPECT_THAT(registered, ::testing::UnorderedElementsAreArray(listed));
}

TEST(CommandTable, EachCommandIsAnsweredInItsMode) {
    const CommandTable table = build_command_table();
    for (const CommandRow& row : built_commands()) {
        const CommandSpec* spec = table.find(row.name);
        ASSERT_NE(spec, nullptr) << row.name;
        EXPECT_EQ(mode_word(spec->mode), mode_word(row.mode)) << row.name;
    }
}

// For each argument in turn, the call carries readable values for the ones before it and an
// unreadable value for it: the body must have read exactly the listed arguments up to that one,
// by key and kind, and must stop there with the argument error naming it. The body never gets
// past its arguments, so nothing of the command itself runs; an argument read after the last
// listed one is left to each command's own tests, which call it.
TEST(CommandTable, EachCommandReadsItsArgumentsByKeyAndKindInOrder) {
    const CommandTable table = build_command_table();
    FakeAppHandle app;
    for (const CommandRow& row : built_commands()) {
        SCOPED_TRACE(row.name);
        const CommandSpec* spec = table.find(row.name);
        ASSERT_NE(spec, nullptr);
        Json payload = Json::object();
        for (std::size_t stop = 0; stop < row.arguments.size(); ++stop) {
            const ArgumentRead& stopped = row.arguments[stop];
            SCOPED_TRACE(stopped.key);
            payload[stopped.key] = UNREADABLE;
            const std::optional<Json> args = payload;
            std::vector<ArgumentRead> reads;
            const ArgReader reader(row.name, args, &reads);
            CommandContext context{.app = app, .window_label = "main"};
            const Result<Json> result = spec->body(reader, context);

            const std::vector<ArgumentRead> expected(row.arguments.begin(),
                                                     row.arguments.begin() + stop + 1);
            EXPECT_EQ(described(reads), described(expected));
            ASSERT_FALSE(result.has_value()) << "the body ran past its arguments";
            EXPECT_THAT(user_sentence(result.error()),
                        ::testing::StartsWith(fmt::format(
                            "invalid args `{}` for command `{}`: ", stopped.key, row.name)));
            payload[stopped.key] = readable_value(stopped.kind);
        }
    }
}

}  // namespace
}  // namespace quillan
