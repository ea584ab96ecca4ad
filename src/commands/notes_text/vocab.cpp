#include "commands/notes_text/vocab.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands/settings_windows/settings.hpp"
#include "domain/vocab/vocab_learning.hpp"
#include "domain/vocab/vocab_text.hpp"

namespace quillan {
namespace {

// The terms of the vocabulary in force. Learning is advisory: with the settings unreadable it
// goes on as if there were no terms rather than failing the edit.
std::vector<std::string> vocabulary_terms_or_none(AppState& state) {
    std::string vocabulary;
    {
        auto guard = lock_mutex(state.settings);
        if (!guard)
            return {};
        vocabulary = (*guard)->custom_vocabulary;
    }
    return parse_vocabulary(vocabulary);
}

Result<Json> suggestions(AppState& state) {
    const std::scoped_lock lock(vocab_learning_lock());
    const VocabLearning learning = TRY(load_vocab_learning(state.data_dir));
    return candidates_to_json(collect_vocab_suggestions(learning));
}

Result<Json> record_edit(AppState& state, std::string_view before, std::string_view after) {
    const std::vector<std::string> terms = vocabulary_terms_or_none(state);
    // The alignment needs no file: it runs before the lock is taken.
    const std::vector<LearnedPair> pairs = learned_pairs(before, after);
    const std::scoped_lock lock(vocab_learning_lock());
    VocabLearning learning = TRY(load_vocab_learning(state.data_dir));
    if (count_learned_pairs(learning, pairs, terms))
        TRY(save_vocab_learning(state.data_dir, learning));
    return candidates_to_json(collect_vocab_suggestions(learning));
}

Result<Json> resolve(AppState& state, const std::vector<std::string>& accepted) {
    const std::vector<std::string> additions = parse_vocabulary(join_vocabulary(accepted));
    std::string stored;
    // The vocabulary first: when it cannot be stored the pairs stay pending, to be offered
    // again. The decisions below depend on the additions only, not on the old vocabulary, so
    // the two locks are never held together.
    TRY(change_settings(state, [&](Settings& settings) {
        stored = join_vocabulary(
            add_accepted_terms(parse_vocabulary(settings.custom_vocabulary), additions));
        settings.custom_vocabulary = stored;
    }));
    {
        const std::scoped_lock lock(vocab_learning_lock());
        VocabLearning learning = TRY(load_vocab_learning(state.data_dir));
        if (close_pending_candidates(learning, additions))
            TRY(save_vocab_learning(state.data_dir, learning));
    }
    return Json(std::move(stored));
}

}  // namespace

void add_vocab_commands(CommandTable& table) {
    table.add({
        .name = "save_vocabulary",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string typed = TRY(args.string("vocabulary"));
            AppState* state = TRY(settings_state(context.app));
            std::string joined = join_vocabulary(parse_vocabulary(typed));
            TRY(change_settings(
                *state, [&joined](Settings& settings) { settings.custom_vocabulary = joined; }));
            return Json(std::move(joined));
        },
    });
    table.add({
        .name = "get_vocab_suggestions",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            AppState* state = TRY(settings_state(context.app));
            return suggestions(*state);
        },
    });
    table.add({
        .name = "record_vocab_edit",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string before = TRY(args.string("before"));
            const std::string after = TRY(args.string("after"));
            AppState* state = TRY(settings_state(context.app));
            return record_edit(*state, before, after);
        },
    });
    table.add({
        .name = "resolve_vocab_suggestions",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::vector<std::string> accepted = TRY(args.string_list("accepted"));
            AppState* state = TRY(settings_state(context.app));
            return resolve(*state, accepted);
        },
    });
}

}  // namespace quillan
