#include "commands/dispatch.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "commands/app.hpp"
#include "commands/autostart.hpp"
#include "commands/enhance_settings.hpp"
#include "commands/gemini_key.hpp"
#include "commands/hotkey_settings.hpp"
#include "commands/hotkeys.hpp"
#include "commands/insert.hpp"
#include "commands/notify.hpp"
#include "commands/overlay.hpp"
#include "commands/permissions.hpp"
#include "commands/recording_lock.hpp"
#include "commands/settings.hpp"
#include "commands/transcribe.hpp"
#include "commands/window.hpp"
#include "lib/panic.hpp"
#include "notices/alerts.hpp"
#include "storage/pipeline_stages.hpp"
#include "vocab/vocab_text.hpp"

namespace quillan {
namespace {

// Replies must be sent even for a result holding text that is not valid UTF-8 (a transcript
// of garbage, a file name): such bytes become U+FFFD rather than a failed answer.
std::string dump_reply(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

AppError argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    return AppError::other(
        fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// The reader's own words, without the "JSON error: " of the error's display text.
std::string reader_message(const AppError& error) {
    if (const WrappedError* source = error.source())
        return source->text();
    return error.display();
}

// The value under `key`; null when the payload has no such key. A payload that is JSON but
// not an object holds no keys at all.
Result<const Json*> find_argument(std::string_view command, const std::optional<Json>& args,
                                  std::string_view key) {
    if (!args.has_value()) {
        return fail(argument_error(
            command, key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                        "payload",
                        command, key)));
    }
    if (!args->is_object())
        return nullptr;
    const auto found = args->find(key);
    if (found == args->end())
        return nullptr;
    return &*found;
}

// Reads a required argument with `read`, which turns one JSON value into the argument.
template <typename Read>
auto read_required(std::string_view command, const std::optional<Json>& args, std::string_view key,
                   Read read) -> decltype(read(std::declval<const Json&>())) {
    const Json* value = TRY(find_argument(command, args, key));
    if (value == nullptr) {
        return fail(argument_error(
            command, key, fmt::format("command {} missing required key {}", command, key)));
    }
    auto result = read(*value);
    if (!result)
        return fail(argument_error(command, key, reader_message(result.error())));
    return result;
}

// Reads an optional argument: absent or null is none.
template <typename Read>
auto read_optional(std::string_view command, const std::optional<Json>& args, std::string_view key,
                   Read read)
    -> Result<std::optional<typename decltype(read(std::declval<const Json&>()))::value_type>> {
    const Json* value = TRY(find_argument(command, args, key));
    if (value == nullptr || value->is_null())
        return std::nullopt;
    auto result = read(*value);
    if (!result)
        return fail(argument_error(command, key, reader_message(result.error())));
    return std::move(result).value();
}

// Top-level values are read without a path: the key already leads the message.
Result<std::string> read_string(const Json& value) {
    return read_json_string(value, "");
}

Result<bool> read_boolean(const Json& value) {
    return read_json_bool(value, "");
}

Result<std::uint64_t> read_u64(const Json& value) {
    return read_json_u64(value, "");
}

Result<std::uint32_t> read_u32(const Json& value) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint32_t>::max();
    if (!value.is_number_integer())
        return fail(json_type_error(value, "u32", ""));
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
        return fail(AppError::json("invalid value: a negative integer, expected u32"));
    const auto number = value.get<std::uint64_t>();
    if (number > MAX) {
        return fail(
            AppError::json(fmt::format("invalid value: an integer above {}, expected u32", MAX)));
    }
    return static_cast<std::uint32_t>(number);
}

// Reads the arguments, runs the body and answers: the same steps for both modes, only the
// thread differs.
void run_command(const CommandBody& body, AppHandle& app, CommandCall call) {
    const ArgReader reader(call.name, call.args);
    CommandContext context{.app = app, .window_label = call.window_label};
    // A panic in a body is reported by the hook and still answers the call, so the page's
    // promise never waits for ever.
    Result<Json> result =
        fail(AppError::internal(fmt::format("the command {} failed unexpectedly", call.name)));
    catch_panic([&] { result = body(reader, context); });
    CommandReply reply =
        result ? CommandReply::success(*result)
               : CommandReply::rejection_json(user_message(std::move(result).error()));
    if (call.respond)
        call.respond(std::move(reply));
}

}  // namespace

CommandReply CommandReply::success(const Json& value) {
    return CommandReply{.ok = true, .json = dump_reply(value)};
}

CommandReply CommandReply::rejection(std::string_view sentence) {
    return CommandReply{.ok = false, .json = dump_reply(Json(sentence))};
}

CommandReply CommandReply::rejection_json(std::string json_string) {
    return CommandReply{.ok = false, .json = std::move(json_string)};
}

void ArgReader::note_read(std::string_view key, ArgumentKind kind, bool optional) const {
    if (reads_ != nullptr)
        reads_->push_back({.key = std::string(key), .kind = kind, .optional = optional});
}

Result<std::string> ArgReader::string(std::string_view key) const {
    note_read(key, ArgumentKind::String, false);
    return read_required(command_, args_, key, read_string);
}

Result<bool> ArgReader::boolean(std::string_view key) const {
    note_read(key, ArgumentKind::Boolean, false);
    return read_required(command_, args_, key, read_boolean);
}

Result<std::uint32_t> ArgReader::u32(std::string_view key) const {
    note_read(key, ArgumentKind::U32, false);
    return read_required(command_, args_, key, read_u32);
}

Result<std::uint64_t> ArgReader::u64(std::string_view key) const {
    note_read(key, ArgumentKind::U64, false);
    return read_required(command_, args_, key, read_u64);
}

Result<std::optional<std::string>> ArgReader::optional_string(std::string_view key) const {
    note_read(key, ArgumentKind::String, true);
    return read_optional(command_, args_, key, read_string);
}

Result<std::optional<bool>> ArgReader::optional_boolean(std::string_view key) const {
    note_read(key, ArgumentKind::Boolean, true);
    return read_optional(command_, args_, key, read_boolean);
}

Result<std::optional<std::uint32_t>> ArgReader::optional_u32(std::string_view key) const {
    note_read(key, ArgumentKind::U32, true);
    return read_optional(command_, args_, key, read_u32);
}

Result<std::optional<std::uint64_t>> ArgReader::optional_u64(std::string_view key) const {
    note_read(key, ArgumentKind::U64, true);
    return read_optional(command_, args_, key, read_u64);
}

Result<std::vector<std::string>> ArgReader::string_list(std::string_view key) const {
    note_read(key, ArgumentKind::StringList, false);
    // Elements are named from the key ("accepted[2]"), as the note's members are below.
    return read_required(
        command_, args_, key, [key](const Json& value) -> Result<std::vector<std::string>> {
            if (!value.is_array())
                return fail(json_type_error(value, "a sequence", ""));
            std::vector<std::string> list;
            list.reserve(value.size());
            for (std::size_t i = 0; i < value.size(); ++i) {
                list.push_back(TRY(read_json_string(value[i], fmt::format("{}[{}]", key, i))));
            }
            return list;
        });
}

Result<Note> ArgReader::note(std::string_view key) const {
    note_read(key, ArgumentKind::Note, false);
    return read_required(command_, args_, key,
                         [key](const Json& value) { return note_from_json(value, key); });
}

void CommandTable::add(CommandSpec spec) {
    const std::string name = spec.name;
    if (!commands_.try_emplace(name, std::move(spec)).second)
        panic(fmt::format("command `{}` is in the command table twice", name));
}

const CommandSpec* CommandTable::find(std::string_view name) const {
    const auto found = commands_.find(name);
    return found == commands_.end() ? nullptr : &found->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> names;
    names.reserve(commands_.size());
    for (const auto& [name, spec] : commands_)
        names.push_back(name);
    return names;
}

bool invoke_handler(const CommandTable& table, AppHandle& app, CommandCall call) {
    const CommandSpec* spec = table.find(call.name);
    if (spec == nullptr)
        return false;
    if (spec->mode == CommandMode::Now) {
        run_command(spec->body, app, std::move(call));
        return true;
    }
    // The task holds its own copy of the body: the call may outlive the table it came from.
    app.runtime().spawn([body = spec->body, &app, call = std::move(call)]() mutable {
        run_command(body, app, std::move(call));
    });
    return true;
}

CommandTable build_command_table() {
    CommandTable table;
    // One line per module of commands.
    add_alert_commands(table);
    add_app_commands(table);
    add_enhancement_settings_commands(table);
    add_gemini_key_commands(table);
    add_autostart_commands(table);
    add_hotkey_commands(table);
    add_hotkey_settings_commands(table);
    add_insert_commands(table);
    add_notify_commands(table);
    add_overlay_commands(table);
    add_permission_commands(table);
    add_pipeline_commands(table);
    add_recording_lock_commands(table);
    add_settings_commands(table);
    add_transcribe_commands(table);
    add_vocab_commands(table);
    add_window_commands(table);
    return table;
}

}  // namespace quillan
