// The commands of the custom vocabulary (src/vocab/vocab_text.hpp).
#pragma once

#include "commands/dispatch.hpp"

namespace quillan {

// `save_vocabulary` {vocabulary} (Task): stores the parsed, joined vocabulary in the settings
// (memory, then the file, under the settings lock) and answers it as a JSON string. A failed
// save leaves the new vocabulary in memory and fails with the file error.
void add_vocab_commands(CommandTable& table);

}  // namespace quillan
