/*
 * Registers a command that parses typed vocabulary text, joins it again, stores the result through
 * the shared settings change and answers with it.
 */
#include "commands/vocab.hpp"

#include <string>
#include <utility>

#include "commands/settings.hpp"
#include "vocab/vocab_text.hpp"

namespace quillan {

void add_vocab_commands(CommandTable& table) {
    table.add({
        .name = "save_vocabulary",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string typed = TRY(args.string("vocabulary"));
            AppState* state = TRY(settings_state(context.app));
            std::string joined = join_vocabulary(parse_vocabulary(typed));
            // Copied, not moved, into the settings: `joined` is still needed for the answer once
            // the save has succeeded.
            TRY(change_settings(
                *state, [&joined](Settings& settings) { settings.custom_vocabulary = joined; }));
            return Json(std::move(joined));
        },
    });
}

}  // namespace quillan
