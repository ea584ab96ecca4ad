// The commands of the custom vocabulary (src/domain/vocab/vocab_text.hpp) and of the vocabulary
// learned from the user's corrections (src/domain/vocab/vocab_learning.hpp).
#pragma once

#include "commands/dispatch.hpp"

namespace quillan {

// Task commands:
// `save_vocabulary` {vocabulary}: stores the parsed, joined vocabulary in the settings (memory,
//   then the file, under the settings lock) and answers it as a JSON string. A failed save
//   leaves the new vocabulary in memory and fails with the file error.
// `get_vocab_suggestions`: the suggestions of "vocab_learning.json", [{from, to, count,
//   status}]; writes nothing.
// `record_vocab_edit` {before, after}: learns the pairs of one edit of a note text and answers
//   the suggestions after it. A poisoned settings lock counts as an empty vocabulary.
// `resolve_vocab_suggestions` {accepted}: appends the accepted terms to the vocabulary, saves the
//   settings, then decides every pending pair (accepted when its correction is one of them,
//   rejected otherwise) and saves the learning file; answers the stored vocabulary text.
// The learning commands hold the learning file's lock from its load to its save, and the
// settings lock only apart from it. A learning file that cannot be read or written fails them
// with the file error.
void add_vocab_commands(CommandTable& table);

}  // namespace quillan
