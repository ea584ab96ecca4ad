// Vocabulary learned from the user's own corrections: the alignment of a note text before and
// after an edit, the pairs of heard form and correction it yields, their counts and decisions in
// "vocab_learning.json", and the terms a review adds to the custom vocabulary. The alignment and
// the counting are pure; only the load and save touch the disk (the commands:
// src/commands/notes_text/vocab.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/strict_json.hpp"

namespace quillan {

inline constexpr std::string_view VOCAB_LEARNING_FILE = "vocab_learning.json";

// A pending pair seen this often is offered to the user.
inline constexpr std::uint32_t SUGGEST_MIN_COUNT = 2;
// Texts longer than this (in words) are not aligned: the table grows with the square.
inline constexpr std::size_t LEARN_MAX_TEXT_WORDS = 400;
// Limits of each side of a learned pair: words, and characters of the normalised phrase.
inline constexpr std::size_t LEARN_MAX_SPAN_WORDS = 3;
inline constexpr std::size_t LEARN_MIN_CHARS = 3;
inline constexpr std::size_t LEARN_MAX_CHARS = 40;

inline constexpr std::string_view CANDIDATE_PENDING = "pending";
inline constexpr std::string_view CANDIDATE_ACCEPTED = "accepted";
inline constexpr std::string_view CANDIDATE_REJECTED = "rejected";

// One learned pair. Identity: `from` byte for byte and `to` lower-cased.
struct VocabCandidate {
    std::string from;         // the heard form, normalised (lower-case, outer punctuation removed)
    std::string to;           // the correction as typed, its punctuation attached
    std::uint32_t count = 0;  // sightings; stays at the maximum once there
    // "pending", "accepted" or "rejected"; any other text read from the file is kept, counted
    // and never offered or resolved.
    std::string status{CANDIDATE_PENDING};

    bool operator==(const VocabCandidate&) const = default;
};

// Everything learned so far, in the order first seen.
struct VocabLearning {
    std::vector<VocabCandidate> candidates;

    bool operator==(const VocabLearning&) const = default;
};

struct LearnedPair {
    std::string from;
    std::string to;

    bool operator==(const LearnedPair&) const = default;
};

// The pairs of one edit, in text order: the spans where the two texts' words differ between
// words both share (compared normalised), kept when each side has 1 to 3 words and 3 to 40
// characters and the two look like one re-spelling (a small edit distance within one script, a
// similar length across Latin and Cyrillic). Nothing for a text without words or with more than
// LEARN_MAX_TEXT_WORDS; a change after the last shared word is never a span.
[[nodiscard]] std::vector<LearnedPair> learned_pairs(std::string_view before,
                                                     std::string_view after);

// Counts the pairs into `learning` in order: a pair whose correction is already a term of
// `vocabulary` (lower-cased) is skipped, one already decided is ignored, a known pending one
// counts up, a new one is appended pending with count 1. Returns whether anything changed.
bool count_learned_pairs(VocabLearning& learning, const std::vector<LearnedPair>& pairs,
                         const std::vector<std::string>& vocabulary);

// Copies of the pending candidates seen at least SUGGEST_MIN_COUNT times, in file order.
[[nodiscard]] std::vector<VocabCandidate> collect_vocab_suggestions(const VocabLearning& learning);

// `terms` with each of `additions` appended, in order, unless it is already there (lower-cased)
// or the list holds VOCAB_MAX_ENTRIES terms.
[[nodiscard]] std::vector<std::string> add_accepted_terms(
    std::vector<std::string> terms, const std::vector<std::string>& additions);

// Decides every pending candidate, whatever its count: "accepted" when its correction equals one
// of `additions` (lower-cased), else "rejected". Returns whether any was pending.
bool close_pending_candidates(VocabLearning& learning, const std::vector<std::string>& additions);

// The wire form of a candidate list: [{from, to, count, status}, ...].
[[nodiscard]] Json candidates_to_json(const std::vector<VocabCandidate>& candidates);

// The file form: {"candidates": [...]} with a two-space indent and no final line break.
[[nodiscard]] Result<std::string> render_vocab_learning(const VocabLearning& learning);

// Reads the file form. Unknown keys are skipped; a missing list is empty, a missing count 0 and
// a missing status "pending". A candidate without `from` or `to`, a wrong type, a key given
// twice or a count beyond 32 bits refuses the whole file (`Json`, without input bytes).
[[nodiscard]] Result<VocabLearning> parse_vocab_learning(std::string_view bytes);

// The learning state of `data_dir`: empty when the file is not there. A file that cannot be read
// is `Io`. A file that reads but does not parse is moved aside as
// "vocab_learning.json.corrupt-{UTC %Y%m%dT%H%M%SZ}" (never over an earlier backup) and logged,
// and the state starts empty; when it cannot be moved the result is that `Io`, so that no save
// replaces the only copy of the user's decisions. Callers hold `vocab_learning_lock`.
[[nodiscard]] Result<VocabLearning> load_vocab_learning(const std::filesystem::path& data_dir);

// Writes the whole state through the atomic writer. `Json` or `Io`; on failure the file keeps
// its previous content. Callers hold `vocab_learning_lock`.
[[nodiscard]] Status save_vocab_learning(const std::filesystem::path& data_dir,
                                         const VocabLearning& learning);

// The one lock of the learning file in this process, held by each learning command from its
// load to its save so that no count or decision of one is lost to another. Never held together
// with the settings lock.
[[nodiscard]] std::mutex& vocab_learning_lock();

}  // namespace quillan
