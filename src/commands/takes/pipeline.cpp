/*
 * Registers the one command that opens a take's journal record: it reads the arguments, checks the
 * id, finds the application state and hands over to the record store.
 */
#include "commands/takes/pipeline.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "commands/takes/recording_lock.hpp"
#include "records/pipeline_stages.hpp"
#include "records/pipeline_store.hpp"

namespace quillan {

void add_pipeline_commands(CommandTable& table) {
    table.add({
        .name = "pipeline_begin",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string recording_id = TRY(args.string("recordingId"));
            const std::string source = TRY(args.string("source"));
            // Checked before the state lookup and the store call, so a malformed id ends the
            // command with nothing written under the data directory.
            if (!is_valid_recording_id(recording_id)) {
                return fail(
                    AppError::internal(fmt::format("malformed recording id: {}", recording_id)));
            }
            AppState* state = TRY(require_app_state(context.app, "pipeline_begin"));
            TRY(ensure_pipeline_record(state->data_dir, recording_id, source, std::nullopt));
            return Json(nullptr);
        },
    });
}

}  // namespace quillan
