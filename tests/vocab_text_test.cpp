// The vocabulary parser, the word and sentence tools, term matching, spelling repair and the
// command that stores a normalised vocabulary.
#include "domain/vocab/vocab_text.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/notes_text/vocab.hpp"
#include "records/state.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using Terms = std::vector<std::string>;

// The comma after the last term leaves an empty piece at the end, which the parser drops, so the
// count of terms is not affected.
std::string numbered_terms(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "term" + std::to_string(i) + ",";
    return text;
}

struct ParseCase {
    std::string name;
    // Raw text as a user may type it, with commas, semicolons and line breaks as separators.
    std::string text;
    Terms terms;
};

TEST(ParseVocabulary, SplitsTrimsDropsAndDeduplicates) {
    const std::string sixty(60, 'x');
    // Three words of 15 characters, one of 12 and three blanks make 60, so this term sits on the
    // limit for words and on the limit for characters at once.
    const std::string four_words_sixty =
        "abcdefghijklmno abcdefghijklmno abcdefghijklmno abcdefghijkl";
    ASSERT_EQ(four_words_sixty.size(), 60u);
    // Limits apply to each piece alone: a piece that is too long is dropped whole, not shortened,
    // and its neighbours stay. White space is trimmed at the ends only, so "New  York" keeps its
    // two inner blanks. The term that begins with an accented letter is 61 bytes but 60 characters
    // long and must pass.
    const std::vector<ParseCase> cases = {
        {"repeats keep the first spelling", "Grafana, grafana; GRAFANA", {"Grafana"}},
        {"every separator and empty pieces", "Alpha,,Beta\r\nGamma", {"Alpha", "Beta", "Gamma"}},
        {"five words dropped", "a b c d e, Kept", {"Kept"}},
        {"sixty-one characters dropped", std::string(61, 'y') + ";ok", {"ok"}},
        {"sixty characters kept", sixty, {sixty}},
        {"four words of sixty characters kept", four_words_sixty, {four_words_sixty}},
        {"unicode white space trimmed",
         "\u00a0 Kubernetes\u3000,\tNew  York ",
         {"Kubernetes", "New  York"}},
        {"characters not bytes",
         std::string("\u00e9") + std::string(59, 'e'),
         {std::string("\u00e9") + std::string(59, 'e')}},
        {"cyrillic repeats compared lower-cased", "Київ, КИЇВ", {"Київ"}},
        {"only separators", " ,;\n\r ", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_vocabulary(c.text), c.terms) << c.name;
}

// The first 200 of 250 terms stay, from term0 to term199, and the rest is cut off without an
// error.
TEST(ParseVocabulary, StopsAtTwoHundredTerms) {
    const Terms terms = parse_vocabulary(numbered_terms(250));
    ASSERT_EQ(terms.size(), VOCAB_MAX_ENTRIES);
    EXPECT_EQ(terms.front(), "term0");
    EXPECT_EQ(terms.back(), "term199");
}

TEST(ParseVocabulary, JoinedFormIsCommaAndBlank) {
    // Parsing followed by joining is the normal form that the save command stores; each separator,
    // even a line break, becomes a comma and a blank.
    EXPECT_EQ(join_vocabulary(parse_vocabulary("Alpha,,Beta\r\nGamma")), "Alpha, Beta, Gamma");
    EXPECT_EQ(join_vocabulary({}), "");
}

struct WordCase {
    std::string word;
    std::string trimmed;
    // Empty when the word holds no letter or digit, so a lone dash or plus sign has no token to
    // compare.
    std::optional<std::string> token;
};

TEST(WordTools, TrimPunctuationAndToken) {
    // A word made only of punctuation is returned unchanged by the trimming rather than emptied,
    // so "..." stays "..." but has no token. The apostrophe and hyphen within "don't-stop" are
    // kept, since only the ends are trimmed.
    const std::vector<WordCase> cases = {
        {"(Grafana),", "Grafana", "grafana"},
        {"A++", "A", "a"},
        {"\u2014", "\u2014", std::nullopt},
        {"...", "...", std::nullopt},
        {"&", "&", std::nullopt},
        {"+", "+", std::nullopt},
        {"\"don't-stop.\"", "don't-stop", "don't-stop"},
        {"\u00abПРИВІТ\u00bb", "ПРИВІТ", "привіт"},
        {"42%", "42", "42"},
        {"\u00bd", "\u00bd", "\u00bd"},  // a numeric character counts as a digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_word_punctuation(c.word), c.trimmed) << c.word;
        EXPECT_EQ(vocab_token(c.word), c.token) << c.word;
    }
}

TEST(WordTools, SplitWordsAtEveryUnicodeBlank) {
    const std::vector<std::string_view> expected = {"one", "two", "three", "four"};
    // The words are views into the text passed in. That is fine here because a string literal
    // lives for the whole program; a temporary string would leave them dangling.
    EXPECT_EQ(split_words("  one\u2003two\u00a0\n three\u3000four "), expected);
    EXPECT_TRUE(split_words(" \t\u2028 ").empty());
}

TEST(WordTools, NormalizePhraseLowerCasesTrimsAndJoins) {
    // Runs of blanks collapse to one and each word loses its outer punctuation. A dash standing
    // alone stays as a word of its own, which lets it take part in alignment. The sharp s is
    // unchanged because this is lower-casing and not case folding.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Hello,  WORLD \u2014 again!", "hello world \u2014 again"},
        {"  ", ""},
        {"ΟΔΟΣ", "οδος"},  // full lower-casing ends the word with a final sigma
        {"Straße", "straße"},
    };
    for (const auto& [text, phrase] : cases)
        EXPECT_EQ(normalize_phrase(text), phrase) << text;
    EXPECT_EQ(lower_case_full("ΟΔΟΣ"), "οδος");
}

TEST(WordTools, NextWordTakesOneWordAtATime) {
    const std::vector<std::string_view> words = {"(Alpha)", "\u2014"};
    // next_word takes the span by reference and shortens it by one word per call, so this has to
    // be a named variable. The vector beneath it is not touched.
    std::span<const std::string_view> remaining(words);
    EXPECT_EQ(next_word(remaining), "alpha");
    EXPECT_EQ(next_word(remaining), "\u2014");
    // An exhausted span gives an empty result, which a caller can use as the end of its loop.
    EXPECT_EQ(next_word(remaining), std::nullopt);
}

TEST(ScriptTest, CountsAsciiAgainstCyrillicLetters) {
    // The larger count wins and a tie is undecided: six Cyrillic letters beat five Latin ones in
    // the first row, while "Ab Вг" stands at two each. The last row has three Cyrillic letters
    // against "hi", among them the first and last of the block U+0400 to U+04FF; if even one were
    // missed, the result would no longer be Cyrillic.
    const std::vector<std::pair<std::string, TextScript>> cases = {
        {"Привет hello", TextScript::Cyrillic},
        {"Ab Вг", TextScript::Undecided},
        {"123", TextScript::Undecided},
        {"", TextScript::Undecided},
        {"café", TextScript::Latin},
        {"ééé ab", TextScript::Latin},  // accented Latin letters are not counted
        {"日本語 a", TextScript::Latin},
        {"Ѐ hi Ӿ ӿ", TextScript::Cyrillic},
    };
    for (const auto& [text, script] : cases)
        EXPECT_EQ(dominant_script(text), script) << text;
}

TEST(EditDistance, CountsCodePointEdits) {
    // Against an empty string the distance is the length of the other one. "flaw" becomes "lawn"
    // in two steps: drop the "f" and append an "n".
    const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
        {"", "abc", 3},      {"abc", "", 3},      {"kitten", "sitting", 3},
        {"same", "same", 0}, {"київ", "киів", 1}, {"flaw", "lawn", 2},
    };
    for (const auto& [a, b, distance] : cases)
        EXPECT_EQ(edit_distance(to_code_points(a), to_code_points(b)), distance) << a << "/" << b;
}

TEST(SplitSentences, SlicesCoverTheText) {
    // White space after a terminator belongs to the sentence before it, and leading blanks to the
    // first sentence. A run such as "!?!" is one end, and a line break ends a sentence as well. A
    // full stop needs no blank after it, so "3.14" is cut after "3.".
    const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
        {"", {}},
        {"no terminator here", {"no terminator here"}},
        {"Wait... what? OK", {"Wait... ", "what? ", "OK"}},
        {"3.14 is pi.", {"3.", "14 is pi."}},
        {"End.\n\nNext", {"End.\n\n", "Next"}},
        {"  Lead. Tail", {"  Lead. ", "Tail"}},
        {"Hm\u2026 so!?! yes", {"Hm\u2026 ", "so!?! ", "yes"}},
        {"line one\nline two\n", {"line one\n", "line two\n"}},
    };
    for (const auto& [text, sentences] : cases) {
        const auto got = split_sentences(text);
        EXPECT_EQ(got, sentences) << text;
        std::size_t offset = 0;
        for (const auto sentence : got) {
            // Each slice must begin exactly where the one before ended, measured from the start of
            // the text. This catches a gap or an overlap, and also a slice that is a copy instead
            // of a view into the text.
            EXPECT_EQ(static_cast<std::size_t>(sentence.data() - text.data()), offset) << text;
            offset += sentence.size();
        }
    }
}

struct MatchCase {
    std::string text;
    Terms terms;
    std::size_t found;
    bool only_terms;
};

TEST(MatchVocabTerms, CountsDistinctTermsAndTellsTermOnlyText) {
    const Terms tools = {"Grafana", "Postgres"};
    // Joining words such as "and", "та" and "або" and lone symbols do not spoil a text of terms
    // only, but with no term found the flag is false, even for empty text. "new york" counts as
    // one term because the longer match takes both words, so "New" is not counted besides. Repeats
    // in the text or in the term list, in whatever case, count once.
    const std::vector<MatchCase> cases = {
        {"Grafana and Postgres", tools, 2, true},
        {"I use Grafana", tools, 1, false},
        {"Grafana, Grafana", tools, 1, true},
        {"", tools, 0, false},
        {"— & +", tools, 0, false},
        {"Grafana & Postgres + grafana.", tools, 2, true},
        {"Grafana та Postgres або Grafana", tools, 2, true},
        {"new york", {"New", "New York"}, 1, true},
        {"new", {"New York"}, 0, false},
        {"Grafana!", {"grafana", "GRAFANA"}, 1, true},
        {"Grafana", {"—", "Grafana"}, 1, true},
    };
    for (const auto& c : cases) {
        const VocabMatch match = match_vocab_terms(c.text, c.terms);
        EXPECT_EQ(match.terms_found, c.found) << c.text;
        EXPECT_EQ(match.only_terms, c.only_terms) << c.text;
    }
}

struct SpellingCase {
    std::string text;
    Terms terms;
    std::string repaired;
};

TEST(VocabularySpellings, RewritesNearMissesOnly) {
    const Terms kube = {"Kubernetes"};
    // Close spellings are replaced while surrounding punctuation stays. "gubernetes" is just one
    // letter away but differs in its first, and "apx" is one letter from a term of only three, so
    // both are left alone. "api" matches apart from case and is rewritten. A match of two words
    // takes over the term's own blank, so "new  york." loses its double one, and Latin "kyiv" is
    // not matched to a Cyrillic term.
    const std::vector<SpellingCase> cases = {
        {"kubernets", kube, "Kubernetes"},
        {"deploy to kubernetis, then", kube, "deploy to Kubernetes, then"},
        {"gubernetes", kube, "gubernetes"},
        {"kube", kube, "kube"},
        {"call the api now", {"API"}, "call the API now"},
        {"call the apx now", {"API"}, "call the apx now"},
        {"fly to new  york.", {"New", "New York"}, "fly to New York."},
        {"I like Grafana", {"Grafana"}, "I like Grafana"},
        {"(grafna)", {"Grafana"}, "(Grafana)"},
        {"anything", {}, "anything"},
        {"   ", {"Grafana"}, "   "},
        {"postgress and kubernets", {"Postgres", "Kubernetes"}, "Postgres and Kubernetes"},
        {"kyiv", {"Київ"}, "kyiv"},
        {"київ", {"Київ"}, "Київ"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(apply_vocabulary_spellings(c.text, c.terms), c.repaired) << c.text;
}

TEST(WordCount, StopsOnePastTheLimit) {
    EXPECT_EQ(count_words_up_to("", 3), 0U);
    EXPECT_EQ(count_words_up_to(" \u3000\n ", 3), 0U);
    EXPECT_EQ(count_words_up_to("  one\u00A0two\tthree ", 3), 3U);
    // Six words with a limit of 3 give 4, which only means "more than the limit". Exactly three
    // words give 3, so a caller can tell the two apart without the rest of a long text being
    // counted.
    EXPECT_EQ(count_words_up_to("one two three four five six", 3), 4U);
}

TEST(VocabularySpellings, WordsOfAMatchAreNotExaminedAgain) {
    // "york" alone would be rewritten, but it was already covered by "New York".
    EXPECT_EQ(apply_vocabulary_spellings("new york", {"York", "New York"}), "New York");
}

class SaveVocabulary : public ::testing::Test {
  protected:
    SaveVocabulary() {
        add_vocab_commands(table);
        // The state starts from default settings over an empty folder, so nothing is on disk until
        // the first call of the command.
        app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, Settings{}, std::nullopt,
                                       std::nullopt, std::nullopt);
        state = try_app_state(app.states());
    }

    CommandReply call(std::string vocabulary) {
        std::promise<CommandReply> promise;
        auto future = promise.get_future();
        // The callback holds the promise by reference, so this function must not return before the
        // reply is in; the get at the end blocks until then.
        CommandCall command{"save_vocabulary", Json{{"vocabulary", std::move(vocabulary)}}, "main",
                            [&promise](CommandReply reply) { promise.set_value(reply); }};
        EXPECT_TRUE(invoke_handler(table, app, std::move(command)));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    }

    std::string stored() {
        // Takes the checked lock, so a poisoned record shows up as a readable mismatch in the
        // comparison.
        auto guard = lock_mutex(state->settings);
        return guard ? (*guard)->custom_vocabulary : "<poisoned>";
    }

    test::TempDir dir;
    test::FakeAppHandle app;
    CommandTable table;
    // Points into the states owned by app and is valid only as long as that handle lives.
    AppState* state = nullptr;
};

TEST_F(SaveVocabulary, StoresAndAnswersTheNormalisedText) {
    // Covers both separators, an empty piece, a line break and a repeat that differs only in case.
    const CommandReply reply = call("Alpha,,Beta\r\nGamma; alpha");
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(Json::parse(reply.json), "Alpha, Beta, Gamma");
    // The reply, the settings in memory and the file must agree; a command that changed only one
    // of them would show the user a value that is lost at the next start.
    EXPECT_EQ(stored(), "Alpha, Beta, Gamma");
    const std::string file = test::read_bytes(dir.path() / "settings.json");
    EXPECT_NE(file.find("\"Alpha, Beta, Gamma\""), std::string::npos) << file;
}

TEST_F(SaveVocabulary, BlankTextStoresTheEmptyVocabulary) {
    // Stores a term first, so that the empty result below shows a real replacement and not just
    // the starting value.
    ASSERT_TRUE(call("Old").ok);
    const CommandReply reply = call(" \n\t ");
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(Json::parse(reply.json), "");
    EXPECT_EQ(stored(), "");
}

}  // namespace
}  // namespace quillan
