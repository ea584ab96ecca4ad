// The command channel on the back end's side: the table of the program's own commands, the
// decoding of their arguments, and the dispatcher the shell calls (through a `CommandDispatch`)
// for every page call whose name does not begin with "plugin:".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"
#include "base/command_args.hpp"
#include "base/command_call.hpp"
#include "base/strict_json.hpp"
#include "records/note.hpp"

namespace quillan {

// The command layer's argument reader: the readers of every call (base/command_args.hpp) and a
// note record.
class ArgReader final : public ArgumentReader {
  public:
    using ArgumentReader::ArgumentReader;

    [[nodiscard]] Result<Note> note(std::string_view key) const;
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
// A body that answers JSON text it rendered itself: for a result so large (the whole note list)
// that building its tree first would hold it several times over.
using CommandTextBody =
    std::function<Result<std::string>(const ArgReader& args, CommandContext& context)>;

struct CommandSpec {
    std::string name;
    CommandMode mode = CommandMode::Task;
    CommandBody body;
    CommandTextBody text_body;  // runs instead of `body` when set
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

// The dispatch the shell is given: `invoke_handler` over `table`, which must outlive it.
[[nodiscard]] CommandDispatch command_dispatch(const CommandTable& table);

// The table of every command built so far.
[[nodiscard]] CommandTable build_command_table();

}  // namespace quillan
