/*
 * Learns respelled words from a user's edits of a text and keeps them as candidates for the
 * vocabulary. `learned_pairs` aligns the old and new text word by word and returns the changed
 * spans that look like corrections; `count_learned_pairs` adds them to the stored list, and
 * `collect_vocab_suggestions` picks the pending ones seen often enough. A decision then goes
 * through `add_accepted_terms` for the vocabulary and `close_pending_candidates` for the list. The
 * load and save functions do not take `vocab_learning_lock` themselves, so callers who load,
 * change and save must hold it across all three steps to avoid losing updates.
 */
#include "domain/vocab/vocab_learning.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/data_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "domain/vocab/vocab_text.hpp"
#include "records/time_text.hpp"

namespace quillan {
namespace {

// Both the highest count accepted from the file and the value at which counting stops.
constexpr std::uint32_t MAX_COUNT = std::numeric_limits<std::uint32_t>::max();

// The words of one side of an edit: as typed, and normalised for matching.
struct Words {
    // Views that own no text: the string they were split from must outlive this object.
    std::vector<std::string_view> typed;
    // Empty until `normalise` has run; after that, index k here belongs to index k in `typed`.
    std::vector<std::string> normalised;
};

Words typed_words(std::string_view text) {
    return Words{.typed = split_words(text), .normalised = {}};
}

// Appends, so it must run exactly once per object; a second run would double the list and break
// the match of indexes with `typed`.
void normalise(Words& words) {
    words.normalised.reserve(words.typed.size());
    for (const std::string_view word : words.typed)
        words.normalised.push_back(normalize_phrase(word));
}

// The longest-common-subsequence lengths of every pair of tails, row-major with m + 1 columns.
// Counts fit in 16 bits: no text longer than LEARN_MAX_TEXT_WORDS words is aligned.
class AlignmentTable {
  public:
    // Both sides must be normalised already, since their `normalised` lists are indexed up to the
    // length of `typed`. The extra last row and column stay 0 and stand for an empty tail.
    AlignmentTable(const Words& before, const Words& after)
        : columns_(after.typed.size() + 1),
          counts_((before.typed.size() + 1) * columns_, std::uint16_t{0}) {
        // Filled from the end because each cell needs its neighbours below and to the right. For
        // "a b" against "b", cell (1,0) becomes 0 + 1 = 1, and cell (0,0) takes the larger of 1
        // and 0, which is 1. The countdown tests before it decrements, so the unsigned index never
        // goes below 0 inside the body.
        for (std::size_t i = before.typed.size(); i-- > 0;) {
            for (std::size_t j = after.typed.size(); j-- > 0;) {
                at(i, j) = before.normalised[i] == after.normalised[j]
                               ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1)
                               : std::max(at(i + 1, j), at(i, j + 1));
            }
        }
    }

    // Valid for i and j up to and including the word counts, which lets `learned_pairs` look one
    // step past the last word.
    [[nodiscard]] std::uint16_t operator()(std::size_t i, std::size_t j) const {
        return counts_[i * columns_ + j];
    }

  private:
    std::uint16_t& at(std::size_t i, std::size_t j) { return counts_[i * columns_ + j]; }

    // Must stay declared before `counts_`: members are initialised in declaration order, and the
    // size of `counts_` is computed from this one.
    std::size_t columns_;
    std::vector<std::uint16_t> counts_;
};

// Words [first, last) joined by one blank.
template <typename Word>
std::string joined(const std::vector<Word>& words, std::size_t first, std::size_t last) {
    // An empty range gives an empty string, which `examine_span` takes as the sign of a pure
    // insertion or deletion.
    std::string phrase;
    for (std::size_t k = first; k < last; ++k) {
        if (!phrase.empty())
            phrase += ' ';
        phrase += words[k];
    }
    return phrase;
}

// Whether two normalised phrases look like one word or name re-spelled.
bool looks_like_respelling(const std::string& heard, const std::string& corrected) {
    // Lengths are in code points, not bytes; a Cyrillic letter takes two bytes in UTF-8 and would
    // otherwise count double against a Latin one.
    const std::size_t heard_chars = code_point_count(heard);
    const std::size_t corrected_chars = code_point_count(corrected);
    const std::size_t longer = std::max(heard_chars, corrected_chars);
    const std::size_t shorter = std::min(heard_chars, corrected_chars);
    const TextScript heard_script = dominant_script(heard);
    const TextScript corrected_script = dominant_script(corrected);
    if (heard_script == TextScript::Undecided || corrected_script == TextScript::Undecided ||
        heard_script == corrected_script) {
        // Up to six tenths of the longer phrase may differ, but at least 2 edits are allowed: 10
        // characters give 6, 5 give 3, and 3 give 18 / 10 = 1, raised to 2. The multiplication
        // comes first because 6 / 10 in integers is 0.
        const std::size_t bound = std::max<std::size_t>(2, 6 * longer / 10);
        return edit_distance(to_code_points(heard), to_code_points(corrected)) <= bound;
    }
    // A transliteration between Latin and Cyrillic: the spellings share no letters, so only
    // their lengths can be compared.
    return 2 * shorter >= longer;
}

bool within_span_limits(std::size_t words, const std::string& phrase) {
    // The word count is tested first since it is already known, while the character count has to
    // walk the phrase. Both character limits are inclusive.
    if (words > LEARN_MAX_SPAN_WORDS)
        return false;
    const std::size_t chars = code_point_count(phrase);
    return chars >= LEARN_MIN_CHARS && chars <= LEARN_MAX_CHARS;
}

// The pair of one changed span, when it is worth learning.
std::optional<LearnedPair> examine_span(const Words& before, std::size_t i, std::size_t i2,
                                        const Words& after, std::size_t j, std::size_t j2) {
    // Comparison uses the normalised words, so differences that normalising removes play no part
    // in the decision.
    std::string heard = joined(before.normalised, i, i2);
    const std::string corrected = joined(after.normalised, j, j2);
    // An empty side means words were only added or only removed, so there is no heard form to link
    // with a corrected one.
    if (heard.empty() || corrected.empty() || heard == corrected)
        return std::nullopt;
    if (!within_span_limits(i2 - i, heard) || !within_span_limits(j2 - j, corrected))
        return std::nullopt;
    // Tested last, as the edit distance costs the most and the limits above have already bounded
    // the length of both phrases.
    if (!looks_like_respelling(heard, corrected))
        return std::nullopt;
    // The heard side is stored normalised so that later edits find it again by plain comparison;
    // the corrected side keeps the user's own spelling and capitals, because it may become a
    // vocabulary term.
    return LearnedPair{
        .from = std::move(heard),
        .to = std::string(trim_unicode(joined(after.typed, j, j2))),
    };
}

// A status that is neither of these nor pending counts as undecided here: such a candidate still
// gains counts but is not suggested.
bool is_decided(const VocabCandidate& candidate) {
    return candidate.status == CANDIDATE_ACCEPTED || candidate.status == CANDIDATE_REJECTED;
}

// Compares exactly, so both the text and the list must have been through `lower_case_full`
// beforehand.
bool lower_case_in(const std::string& lowered, const std::vector<std::string>& lowered_list) {
    return std::ranges::find(lowered_list, lowered) != lowered_list.end();
}

std::vector<std::string> lower_cased(const std::vector<std::string>& texts) {
    std::vector<std::string> lowered;
    lowered.reserve(texts.size());
    for (const std::string& text : texts)
        lowered.push_back(lower_case_full(text));
    return lowered;
}

// Only "from" and "to" are required. A missing count becomes 0 and a missing status becomes
// pending, while a status text that is present is taken over without checking it against the known
// ones.
Result<VocabCandidate> candidate_from_json(const Json& value, std::string path) {
    const RecordFields fields = TRY(RecordFields::read(
        value, "struct VocabCandidate", {"from", "to", "count", "status"}, std::move(path)));
    VocabCandidate candidate;
    candidate.from = TRY(fields.required_string("from"));
    candidate.to = TRY(fields.required_string("to"));
    // Read at 64 bits so that too large a number is reported instead of being cut down to a small,
    // plausible count.
    const std::uint64_t count = TRY(fields.u64_or("count", 0));
    if (count > MAX_COUNT) {
        return fail(AppError::json(fmt::format(
            "invalid value: an integer beyond u32, expected u32 at {}", fields.path_of("count"))));
    }
    candidate.count = static_cast<std::uint32_t>(count);
    candidate.status = TRY(fields.string_or("status", std::string(CANDIDATE_PENDING)));
    return candidate;
}

Json candidate_to_json(const VocabCandidate& candidate) {
    Json json = Json::object();
    json["from"] = candidate.from;
    json["to"] = candidate.to;
    json["count"] = candidate.count;
    json["status"] = candidate.status;
    return json;
}

// Moves the unreadable file to its backup name and logs why; the `Io` of a failed move.
Status move_unreadable_aside(const std::filesystem::path& path, const AppError& reason) {
    auto moved = set_aside_unreadable_file(path, format_compact_utc_stamp(real_clock().utc_now()),
                                           UnmovedFile::LeftAsItIs);
    if (!moved) {
        log_fmt(
            "[vocab] could not read {} ({}) and could not move it aside ({}) — leaving it "
            "untouched",
            VOCAB_LEARNING_FILE, reason.display(), error_chain_redacted(moved.error()));
        // Passing the failure on keeps the loader from returning an empty list, which a later save
        // would write over the file that could not be moved.
        return fail(std::move(moved).error());
    }
    log_fmt("[vocab] could not read {} ({}) — kept it as {} and started an empty list",
            VOCAB_LEARNING_FILE, reason.display(), moved->string());
    return {};
}

}  // namespace

std::vector<LearnedPair> learned_pairs(std::string_view before, std::string_view after) {
    // Counted before anything else: the hour-long transcript of a meeting is not read past its
    // first words.
    for (const std::string_view text : {before, after}) {
        // Either text being empty or too long ends the work. The limit also bounds the alignment
        // table, whose size grows with the product of both word counts.
        const std::size_t count = count_words_up_to(text, LEARN_MAX_TEXT_WORDS);
        if (count == 0 || count > LEARN_MAX_TEXT_WORDS)
            return {};
    }
    // These hold views into `before` and `after`, which stay valid for the length of this call;
    // the returned pairs own their strings.
    Words old_words = typed_words(before);
    Words new_words = typed_words(after);
    const std::size_t n = old_words.typed.size();
    const std::size_t m = new_words.typed.size();
    // Normalising lower-cases every word: only for texts that are aligned.
    normalise(old_words);
    normalise(new_words);
    const AlignmentTable common(old_words, new_words);
    const auto matches = [&](std::size_t i, std::size_t j) {
        return old_words.normalised[i] == new_words.normalised[j];
    };

    std::vector<LearnedPair> pairs;
    std::size_t i = 0;
    std::size_t j = 0;
    // Stops when either text is used up. Words left on the other side were only added or removed
    // at the end, so they have no counterpart to pair with.
    while (i < n && j < m) {
        if (matches(i, j)) {
            ++i;
            ++j;
            continue;
        }
        // The changed region runs to the next pair of words on a longest common subsequence.
        std::size_t i2 = i;
        std::size_t j2 = j;
        // Steps towards the side that keeps the longer common remainder, moving in the old text on
        // a tie. For "call jon now" and "call john now" it starts at (1,1): both choices keep 1,
        // so i2 becomes 2; then common(3,1) = 0 is less than common(2,2) = 1, so j2 becomes 2,
        // where "now" matches. The spans are "jon" and "john".
        while (i2 < n && j2 < m && !matches(i2, j2)) {
            if (common(i2 + 1, j2) < common(i2, j2 + 1))
                ++j2;
            else
                ++i2;
        }
        if (auto pair = examine_span(old_words, i, i2, new_words, j, j2))
            pairs.push_back(std::move(*pair));
        // Continues at the match or at the end of a text. The span began on a mismatch, so at
        // least one index has moved and the outer loop cannot stall.
        i = i2;
        j = j2;
    }
    // A correction made in two places appears twice, and `count_learned_pairs` counts it twice.
    return pairs;
}

bool count_learned_pairs(VocabLearning& learning, const std::vector<LearnedPair>& pairs,
                         const std::vector<std::string>& vocabulary) {
    // Lowered once for all pairs rather than again for each of them.
    const std::vector<std::string> terms = lower_cased(vocabulary);
    bool changed = false;
    for (const LearnedPair& pair : pairs) {
        const std::string corrected = lower_case_full(pair.to);
        // A term the vocabulary already holds needs no suggestion, so the pair is neither added
        // nor counted.
        if (lower_case_in(corrected, terms))
            continue;
        // "from" is already normalised and compares exactly; "to" is compared without regard to
        // case, so "Anna" and "anna" share one candidate, which keeps the spelling seen first.
        const auto known = std::ranges::find_if(learning.candidates, [&](const auto& candidate) {
            return candidate.from == pair.from && lower_case_full(candidate.to) == corrected;
        });
        if (known == learning.candidates.end()) {
            learning.candidates.push_back(VocabCandidate{.from = pair.from,
                                                         .to = pair.to,
                                                         .count = 1,
                                                         .status = std::string(CANDIDATE_PENDING)});
            changed = true;
            continue;
        }
        // A pair the user has accepted or turned down stays in the list as a memory of that
        // decision; without it the same edit would start a new candidate.
        if (is_decided(*known))
            continue;
        // Stops at the maximum, because an unsigned count would wrap to 0 and the candidate would
        // fall below the suggestion threshold.
        if (known->count < MAX_COUNT)
            ++known->count;
        changed = true;
    }
    return changed;
}

std::vector<VocabCandidate> collect_vocab_suggestions(const VocabLearning& learning) {
    std::vector<VocabCandidate> suggestions;
    for (const VocabCandidate& candidate : learning.candidates) {
        if (candidate.status == CANDIDATE_PENDING && candidate.count >= SUGGEST_MIN_COUNT)
            suggestions.push_back(candidate);
    }
    return suggestions;
}

std::vector<std::string> add_accepted_terms(std::vector<std::string> terms,
                                            const std::vector<std::string>& additions) {
    // Kept in step with `terms` so that additions are checked against the existing terms and
    // against each other.
    std::vector<std::string> lowered = lower_cased(terms);
    for (const std::string& addition : additions) {
        // Checked before each addition, so the list stops exactly at the limit and the remaining
        // additions are dropped. A list that is already longer is returned uncut.
        if (terms.size() >= VOCAB_MAX_ENTRIES)
            break;
        std::string lower = lower_case_full(addition);
        if (lower_case_in(lower, lowered))
            continue;
        // Recorded at once, so that of "Anna" and "anna" in the same request only the first is
        // added.
        lowered.push_back(std::move(lower));
        terms.push_back(addition);
    }
    return terms;
}

// Settles all pending candidates in one go, including those whose count is still too low to be
// suggested: what is not among the additions becomes rejected.
bool close_pending_candidates(VocabLearning& learning, const std::vector<std::string>& additions) {
    const std::vector<std::string> accepted = lower_cased(additions);
    bool any = false;
    for (VocabCandidate& candidate : learning.candidates) {
        if (candidate.status != CANDIDATE_PENDING)
            continue;
        // Only the corrected form is compared, so several heard forms that lead to the same
        // accepted term are all accepted together.
        candidate.status = lower_case_in(lower_case_full(candidate.to), accepted)
                               ? std::string(CANDIDATE_ACCEPTED)
                               : std::string(CANDIDATE_REJECTED);
        any = true;
    }
    return any;
}

Json candidates_to_json(const std::vector<VocabCandidate>& candidates) {
    // Made an array explicitly, so that no candidates are written as an empty list, which the
    // parser accepts, and not as null, which it refuses.
    Json list = Json::array();
    for (const VocabCandidate& candidate : candidates)
        list.push_back(candidate_to_json(candidate));
    return list;
}

Result<std::string> render_vocab_learning(const VocabLearning& learning) {
    Json file = Json::object();
    file["candidates"] = candidates_to_json(learning.candidates);
    return dump_pretty(file);
}

Result<VocabLearning> parse_vocab_learning(std::string_view bytes) {
    const Json value = TRY(parse_strict_json(bytes));
    const RecordFields fields =
        TRY(RecordFields::read(value, "struct VocabLearning", {"candidates"}, ""));
    VocabLearning learning;
    const Json* list = fields.find("candidates");
    // A missing key is an empty list, but a key with a value other than a list is an error.
    if (list == nullptr)
        return learning;
    const std::string list_path = fields.path_of("candidates");
    if (!list->is_array())
        return fail(json_type_error(*list, "a sequence", list_path));
    learning.candidates.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        // One malformed entry fails the whole file. The index goes into the path, so the message
        // names the entry, for example "candidates[2]".
        learning.candidates.push_back(
            TRY(candidate_from_json((*list)[i], fmt::format("{}[{}]", list_path, i))));
    }
    return learning;
}

Result<VocabLearning> load_vocab_learning(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / VOCAB_LEARNING_FILE;
    // No file yet is the normal first run and must not be treated as a fault.
    if (!file_present(path))
        return VocabLearning{};
    // A failed read is returned as an error and the file stays in place; only contents that were
    // read but could not be parsed lead to setting it aside.
    const std::string bytes = TRY(read_file_bytes(path));
    auto learning = parse_vocab_learning(bytes);
    if (learning)
        return learning;
    // Starting empty over the old file would offer every pair the user already turned down
    // again, so the file is kept under another name first.
    TRY(move_unreadable_aside(path, learning.error()));
    return VocabLearning{};
}

Status save_vocab_learning(const std::filesystem::path& data_dir, const VocabLearning& learning) {
    // Rendered in full before the file is touched, so a rendering error leaves the stored list
    // unchanged.
    const std::string text = TRY(render_vocab_learning(learning));
    return write_file_atomic(data_dir / VOCAB_LEARNING_FILE, text);
}

std::mutex& vocab_learning_lock() {
    // Created on the first call, which the language makes thread-safe, so it is ready whichever
    // thread asks first.
    static std::mutex lock;
    return lock;
}

}  // namespace quillan
