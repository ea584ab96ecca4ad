// The command channel on the back end's side: the table of the program's own commands, the
// decoding of their arguments, and the dispatcher the shell calls for every page call whose
// name does not begin with "plugin:".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "lib/app_handle.hpp"
#include "models/note.hpp"
#include "storage/strict_json.hpp"

namespace quillan {

// The answer to one call, as JSON text: on success the command's result (null when it has
// nothing to return); on failure one JSON string, the rejection value the page receives.
struct CommandReply {
    bool ok = true;
    std::string json = "null";

    [[nodiscard]] static CommandReply success(const Json& value);
    // `sentence` is the plain text; it is JSON-encoded here.
    [[nodiscard]] static CommandReply rejection(std::string_view sentence);
    // The value of `user_message` (already a JSON string).
    [[nodiscard]] static CommandReply rejection_json(std::string json_string);
};

// One call as the shell hands it over.
struct CommandCall {
    std::string name;
    // The argument object; none when the page sent raw bytes instead of a JSON object.
    std::optional<Json> args = Json::object();
    std::string window_label;
    // One-shot: resolves or rejects the page's promise. Callable from any thread.
    std::function<void(CommandReply)> respond;
};

// What an argument is read as.
enum class ArgumentKind : std::uint8_t {
    String,
    Boolean,
    U32,
    U64,
    StringList,
    Note,
};

// One argument as a command body asked for it.
struct ArgumentRead {
    std::string key;
    ArgumentKind kind = ArgumentKind::String;
    bool optional = false;  // absent or null reads as none
};

// Reads a command's arguments by key, in the order the command declares them. The first
// argument that cannot be read fails the call with the `Other` error
// "invalid args `{key}` for command `{name}`: {reason}", whose sentence is that text and which
// logs nothing. A key no argument reads is ignored.
class ArgReader {
  public:
    // With `reads`, every read is noted there, in order, before the value is looked at, so that
    // the keys and kinds a registered body reads can be checked without a page.
    ArgReader(std::string_view command, const std::optional<Json>& args,
              std::vector<ArgumentRead>* reads = nullptr)
        : command_(command), args_(args), reads_(reads) {}

    [[nodiscard]] Result<std::string> string(std::string_view key) const;
    [[nodiscard]] Result<bool> boolean(std::string_view key) const;
    [[nodiscard]] Result<std::uint32_t> u32(std::string_view key) const;
    [[nodiscard]] Result<std::uint64_t> u64(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view key) const;
    [[nodiscard]] Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
    [[nodiscard]] Result<std::vector<std::string>> string_list(std::string_view key) const;
    [[nodiscard]] Result<Note> note(std::string_view key) const;

  private:
    void note_read(std::string_view key, ArgumentKind kind, bool optional) const;

    std::string_view command_;
    const std::optional<Json>& args_;
    std::vector<ArgumentRead>* reads_;
};

// What a command body gets besides its arguments.
struct CommandContext {
    AppHandle& app;
    std::string window_label;
};

enum class CommandMode : std::uint8_t {
    Now,   // answered at once on the thread that delivers the call
    Task,  // run as a task on the async runtime
};

using CommandBody = std::function<Result<Json>(const ArgReader& args, CommandContext& context)>;

struct CommandSpec {
    std::string name;
    CommandMode mode = CommandMode::Task;
    CommandBody body;
};

class CommandTable {
  public:
    // Adds a command; a second command of the same name is a programming error (panic).
    void add(CommandSpec spec);
    [[nodiscard]] const CommandSpec* find(std::string_view name) const;
    [[nodiscard]] std::vector<std::string> names() const;

  private:
    std::map<std::string, CommandSpec, std::less<>> commands_;
};

// Routes one call. Unknown name (exact, case-sensitive): returns false and does not respond;
// the shell then rejects with "Command {} not found". A Now command responds before this
// returns; a Task command is moved onto the runtime and responds from there.
bool invoke_handler(const CommandTable& table, AppHandle& app, CommandCall call);

// The table of every command built so far.
[[nodiscard]] CommandTable build_command_table();

}  // namespace quillan
