// One page call as the shell hands it to the program, the answer it waits for, and the function
// that routes it. The shell knows no more of the program's commands than this.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/strict_json.hpp"

namespace quillan {

class AppHandle;

// The answer to one call, as JSON text: on success the command's result (null when it has
// nothing to return); on failure one JSON string, the rejection value the page receives.
struct CommandReply {
    bool ok = true;
    std::string json = "null";

    [[nodiscard]] static CommandReply success(const Json& value);
    // A result the command rendered as JSON text itself.
    [[nodiscard]] static CommandReply success_json(std::string json_text);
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

// Routes one call of a page to the program's commands. False, without responding, for a name
// it has no command for: the shell then rejects the call with "Command {name} not found".
using CommandDispatch = std::function<bool(AppHandle& app, CommandCall call)>;

}  // namespace quillan
