/*
 * Answers one command from constants alone, with no argument, state or disk access; the message is
 * filled in even though the flag is false.
 */
#include "commands/settings_windows/location.hpp"

namespace quillan {

Json install_location_status() {
    Json status = Json::object();
    status["message"] = TRANSLOCATED_MESSAGE;
    status["translocated"] = false;
    return status;
}

void add_location_commands(CommandTable& table) {
    table.add({
        .name = "install_location_status",
        .mode = CommandMode::Now,
        .body = [](const ArgReader&, CommandContext&) -> Result<Json> {
            return install_location_status();
        },
    });
}

}  // namespace quillan
