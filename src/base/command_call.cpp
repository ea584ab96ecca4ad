#include "base/command_call.hpp"

#include <utility>

namespace quillan {
namespace {

// Replies must be sent even for a result holding text that is not valid UTF-8 (a transcript
// of garbage, a file name): such bytes become U+FFFD rather than a failed answer.
std::string dump_reply(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

CommandReply CommandReply::success(const Json& value) {
    return CommandReply{.ok = true, .json = dump_reply(value)};
}

CommandReply CommandReply::success_json(std::string json_text) {
    return CommandReply{.ok = true, .json = std::move(json_text)};
}

CommandReply CommandReply::rejection(std::string_view sentence) {
    return CommandReply{.ok = false, .json = dump_reply(Json(sentence))};
}

CommandReply CommandReply::rejection_json(std::string json_string) {
    return CommandReply{.ok = false, .json = std::move(json_string)};
}

}  // namespace quillan
