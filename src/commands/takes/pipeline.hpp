// The commands of a take's journal record (src/records/pipeline_stages.hpp).
#pragma once

#include "commands/dispatch.hpp"

namespace quillan {

// `pipeline_begin` {recordingId, source} (Task): opens the record of a take when its
// microphone opens; a malformed id is `Internal` "malformed recording id: {id}".
void add_pipeline_commands(CommandTable& table);

}  // namespace quillan
