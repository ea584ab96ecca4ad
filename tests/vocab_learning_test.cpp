// Vocabulary learning: which spans of an edit become pairs, how pairs are counted into
// suggestions and decided, the learning file (its form, an unreadable one kept aside, writes
// through the atomic writer), and the three learning commands over a restart, a poisoned or
// unwritable settings record and calls that overlap.
#include "domain/vocab/vocab_learning.hpp"

#include <sys/stat.h>

#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "commands/notes_text/vocab.hpp"
#include "domain/vocab/vocab_text.hpp"
#include "records/settings.hpp"
#include "records/state.hpp"
#include "support/call_command.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Failed commands answer with a JSON string, so the tests parse the reply before comparing it with
// this text.
constexpr std::string_view FILE_ERROR = "Quillan could not read or write a file on this machine.";

}  // namespace

// Readable failures.
void PrintTo(const LearnedPair& pair, std::ostream* out) {
    *out << "(" << pair.from << " -> " << pair.to << ")";
}
// GoogleTest finds PrintTo by argument-dependent lookup in the namespace of the printed type, so
// both printers stand outside the unnamed namespace; inside it they would be ignored and failures
// would print raw bytes.
void PrintTo(const VocabCandidate& candidate, std::ostream* out) {
    *out << "(" << candidate.from << " -> " << candidate.to << ", " << candidate.count << ", "
         << candidate.status << ")";
}

namespace {

// ---- Which spans of an edit are learned ----------------------------------------------------

struct AlignmentCase {
    // Used as the last part of the test's name, where GoogleTest accepts letters and digits but no
    // blanks.
    std::string name;
    std::string before;
    std::string after;
    // The expected pairs in text order, repeats included; an empty list means the edit teaches
    // nothing.
    std::vector<LearnedPair> pairs;
};

// The table runs as the suite "Cases/Alignment", so the plain TEST cases named Alignment below
// form a suite of their own and need no parameter.
class Alignment : public ::testing::TestWithParam<AlignmentCase> {};

// Comparing the whole vector fixes the order and number of the pairs as well as their text: a
// correction made twice must come back as two equal pairs, because the counting step adds one for
// each.
TEST_P(Alignment, LearnsExactlyTheRespelledSpans) {
    EXPECT_EQ(learned_pairs(GetParam().before, GetParam().after), GetParam().pairs);
}

// Builds "w0 w1 w2 " with a blank at the end, so a caller can append its own words directly. Both
// sides of an edit get the same filler, which leaves the appended words as the only difference.
std::string words(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += fmt::format("w{} ", i);
    return text;
}

// A pair needs a shared word on both sides: in "please call Jon today" against "please call John"
// nothing shared follows the change, so it is dropped. The heard side is lower-cased and loses its
// outer punctuation, while the correction stays as typed. The refusals sit just past a limit or
// clearly beyond it: "Ivanenkov" has 9 characters against 4, where 8 would pass; "cat" and "dog"
// differ by 3 with a bound of 2; the long word grows from 34 to 43 characters where 40 is the
// most; and 401 filler words plus two make 403.
INSTANTIATE_TEST_SUITE_P(
    Cases, Alignment,
    ::testing::Values(
        // Two words each, 9 and 10 characters, distance 2 within the bound of 6.
        AlignmentCase{"TwoWordNameIsLearnedAsTyped",
                      "please call Jon Smyth today",
                      "please call John Smith today",
                      {{"jon smyth", "John Smith"}}},
        AlignmentCase{"OneWordRespelling",
                      "the grafanna board",
                      "the Grafana board",
                      {{"grafanna", "Grafana"}}},
        AlignmentCase{"PunctuationStaysOnTheCorrection",
                      "the grafanna, board",
                      "the Grafana, board",
                      {{"grafanna", "Grafana,"}}},
        AlignmentCase{"ACorrectionMadeTwiceGivesTwoPairs",
                      "grafanna is grafanna now",
                      "Grafana is Grafana now",
                      {{"grafanna", "Grafana"}, {"grafanna", "Grafana"}}},
        AlignmentCase{"ADashAnchorsTheSpan",
                      "call grafanna \u2013 today",
                      "call Grafana \u2013 today",
                      {{"grafanna", "Grafana"}}},
        // The en dash and the hyphen differ, so both stand in the changed span.
        AlignmentCase{"ADashDoesNotMatchAHyphen",
                      "call grafanna \u2013 today",
                      "call Grafana - today",
                      {{"grafanna \u2013", "Grafana -"}}},
        AlignmentCase{"ThreeWordsPerSideAreTheMost",
                      "x alpha beta gamma y",
                      "x alpah betta gama y",
                      {{"alpha beta gamma", "alpah betta gama"}}},
        // Transliterations are judged by length: 7 against 7, 4 against 8 pass.
        AlignmentCase{"CyrillicToLatinOfSimilarLength",
                      "open Графана now",
                      "open Grafana now",
                      {{"графана", "Grafana"}}},
        AlignmentCase{"TransliterationAtTwiceTheLength",
                      "call Іван today",
                      "call Ivanenko today",
                      {{"іван", "Ivanenko"}}},
        AlignmentCase{"NumbersAreUndecidedAndJudgedByDistance",
                      "code 1234 works",
                      "code 1243 works",
                      {{"1234", "1243"}}},
        // Refused.
        AlignmentCase{"ChangeAfterTheLastSharedWordIsNotLearned",
                      "please call Jon today",
                      "please call John",
                      {}},
        AlignmentCase{"OnlyCapitalisationChanged", "the Grafana board", "the grafana board", {}},
        AlignmentCase{"OnlyPunctuationChanged", "the grafana board", "the grafana, board", {}},
        AlignmentCase{
            "TransliterationMoreThanTwiceAsLong", "call Іван today", "call Ivanenkov today", {}},
        AlignmentCase{"FewerThanThreeCharacters", "the ab board", "the abc board", {}},
        AlignmentCase{"MoreThanFortyCharacters",
                      "say supercalifragilisticexpialidocious now",
                      "say supercalifragilisticexpialidociousnessesxyz now",
                      {}},
        AlignmentCase{
            "FourWordsOnOneSide", "x alpha beta gamma delta y", "x alpah betta gama deltta y", {}},
        AlignmentCase{"ADifferentWordIsNoRespelling", "the cat sat", "the dog sat", {}},
        AlignmentCase{"NoWordsBefore", "   ", "the Grafana board", {}},
        AlignmentCase{"NoWordsAfter", "the grafanna board", "", {}},
        AlignmentCase{"MoreThanFourHundredWords",
                      words(401) + "grafanna end",
                      words(401) + "Grafana end",
                      {}}),
    [](const auto& info) { return info.param.name; });

// The accepting side of the word limit; the table above holds the refusing side. Together they
// catch a limit that is moved, or one that is dropped to save time on long texts.
TEST(Alignment, FourHundredWordsAreStillAligned) {
    const std::string before = words(397) + "grafanna end";  // 399 words
    const std::string after = words(397) + "Grafana end";
    ASSERT_EQ(split_words(before).size(), 399U);
    // The extra "x" brings each side from 399 to exactly 400 words, the largest size that is still
    // aligned.
    EXPECT_THAT(learned_pairs(before + " x", after + " x"),
                ElementsAre(LearnedPair{"grafanna", "Grafana"}));
}

// The bound of the same-script test by the longer length: 3-4 → 2, 5-6 → 3, 9 → 5, 10-11 → 6.
TEST(Alignment, SameScriptBoundGrowsWithTheLongerSide) {
    // "abcde" against "vwxde": distance 3, longer 5, bound 3.
    EXPECT_EQ(learned_pairs("a abcde z", "a vwxde z").size(), 1U);
    // "abcd" against "vwxd": distance 3, longer 4, bound 2.
    EXPECT_THAT(learned_pairs("a abcd z", "a vwxd z"), IsEmpty());
}

// ---- Counting pairs into suggestions -------------------------------------------------------

VocabCandidate candidate(std::string from, std::string to, std::uint32_t count,
                         std::string status = "pending") {
    // Designated initialisers must follow the declaration order of the fields, so reordering
    // VocabCandidate breaks this helper at compile time.
    return {
        .from = std::move(from), .to = std::move(to), .count = count, .status = std::move(status)};
}

// One correction may be a chance edit, so the pair is stored with count 1 and stays out of the
// suggestions until it reaches 2. It has to be stored all the same, or a second sighting would
// have nothing to add to.
TEST(Counting, APairSeenOnceIsKeptButNotSuggested) {
    VocabLearning learning;
    // The result tells whether the list was changed. The empty third argument is the list of terms
    // already in the vocabulary.
    EXPECT_TRUE(count_learned_pairs(learning, {{"grafanna", "Grafana"}}, {}));
    EXPECT_THAT(learning.candidates, ElementsAre(candidate("grafanna", "Grafana", 1)));
    EXPECT_THAT(collect_vocab_suggestions(learning), IsEmpty());
}

// Two sightings that differ only in the capitals of the correction must meet in one entry. If they
// were kept apart, each would stay at count 1 and neither would be suggested.
TEST(Counting, TheSecondSightingMakesASuggestion) {
    VocabLearning learning;
    (void)count_learned_pairs(learning, {{"grafanna", "Grafana"}}, {});
    // The correction is compared lower-cased; the first spelling stays.
    EXPECT_TRUE(count_learned_pairs(learning, {{"grafanna", "GRAFANA"}}, {}));
    // One entry with count 2, carrying "Grafana" from the first sighting rather than the later
    // "GRAFANA".
    EXPECT_THAT(collect_vocab_suggestions(learning),
                ElementsAre(candidate("grafanna", "Grafana", 2)));
}

// An entry is identified by the heard form together with the lower-cased correction. Two different
// mishearings of one word therefore stay two entries with their own counts, even though they share
// the correction.
TEST(Counting, TheHeardFormIsComparedExactly) {
    VocabLearning learning;
    (void)count_learned_pairs(learning, {{"grafanna", "Grafana"}, {"grafana", "Grafana"}}, {});
    EXPECT_EQ(learning.candidates.size(), 2U);
}

TEST(Counting, ACorrectionThatIsAlreadyATermIsNeverCounted) {
    VocabLearning learning;
    // The known term "grafana" blocks "Grafana" because this comparison ignores case too. False
    // means that nothing was changed, so there is nothing to save.
    EXPECT_FALSE(
        count_learned_pairs(learning, {{"grafanna", "Grafana"}}, {"Kubernetes", "grafana"}));
    EXPECT_THAT(learning.candidates, IsEmpty());
}

// Decided pairs stay in the list as a memory of the decision. If they were removed, or counted on,
// a suggestion the user has turned down would be offered again after the next corrections.
TEST(Counting, ADecidedPairIsIgnoredHoweverOftenItComesBack) {
    VocabLearning learning{{candidate("grafanna", "Grafana", 2, "rejected"),
                            candidate("kubernetis", "Kubernetes", 3, "accepted")}};
    const VocabLearning before = learning;
    // The second pair differs from the rejected entry only in case and must still be recognised as
    // decided; otherwise it would enter the list as a new pending pair.
    EXPECT_FALSE(count_learned_pairs(
        learning, {{"grafanna", "Grafana"}, {"grafanna", "grafana"}, {"kubernetis", "Kubernetes"}},
        {}));
    // The comparison covers the counts as well: a decided entry keeps the count it had when it was
    // decided.
    EXPECT_EQ(learning, before);
}

// The count is a 32-bit unsigned number and 4294967295 is its largest value. One more increment
// would wrap to 0, which lies below the threshold of 2, and the suggestion would vanish.
TEST(Counting, TheCountStopsAtItsMaximum) {
    VocabLearning learning{{candidate("grafanna", "Grafana", 4'294'967'295U)}};
    (void)count_learned_pairs(learning, {{"grafanna", "Grafana"}}, {});
    EXPECT_EQ(learning.candidates[0].count, 4'294'967'295U);
}

// Of the five entries "a" falls out for its count of 1, "c" because it is decided and "d" because
// its status is unknown, even with a count of 9. An unknown status is treated as not pending
// rather than as an error.
TEST(Counting, SuggestionsComeInFileOrderAndOnlyWhilePending) {
    const VocabLearning learning{{candidate("b", "B", 5), candidate("a", "A", 1),
                                  candidate("c", "C", 2, "accepted"), candidate("d", "D", 9, "odd"),
                                  candidate("e", "E", 2)}};
    EXPECT_THAT(collect_vocab_suggestions(learning),
                ElementsAre(candidate("b", "B", 5), candidate("e", "E", 2)));
}

// ---- Deciding ------------------------------------------------------------------------------

TEST(Deciding, AcceptingDecidesEveryPendingPairWhateverItsCount) {
    // Covers each kind of entry: a match, a near match with a comma, a pair seen only once, one
    // decided earlier and one with an unknown status.
    VocabLearning learning{
        {candidate("grafanna", "Grafana", 2), candidate("grafanna", "Grafana,", 3),
         candidate("jon smyth", "John Smith", 1), candidate("kube", "Kube", 2, "rejected"),
         candidate("x", "X", 2, "odd")}};
    // The accepted term is given in lower case and is compared with the lower-cased correction, so
    // it finds "Grafana". The last two entries are not pending and keep their status.
    EXPECT_TRUE(close_pending_candidates(learning, {"grafana"}));
    EXPECT_THAT(
        learning.candidates,
        ElementsAre(candidate("grafanna", "Grafana", 2, "accepted"),
                    // "grafana," is not "grafana": the comma came with the correction.
                    candidate("grafanna", "Grafana,", 3, "rejected"),
                    candidate("jon smyth", "John Smith", 1, "rejected"),
                    candidate("kube", "Kube", 2, "rejected"), candidate("x", "X", 2, "odd")));
}

// An empty accepted list is a decision too: it turns down whatever is pending.
TEST(Deciding, NothingAcceptedRejectsEveryPendingPair) {
    VocabLearning learning{{candidate("grafanna", "Grafana", 2)}};
    EXPECT_TRUE(close_pending_candidates(learning, {}));
    EXPECT_EQ(learning.candidates[0].status, "rejected");
    // The second call finds nothing pending and returns false, so repeating a decision changes
    // nothing.
    EXPECT_FALSE(close_pending_candidates(learning, {}));
}

TEST(Deciding, AcceptedTermsAreAppendedUnlessKnownOrTheListIsFull) {
    // "grafana" is already known in another case. "POSTGRES" repeats a term that this same call
    // has just appended, so each new term must be checked against the growing list and not only
    // against the list passed in.
    EXPECT_THAT(add_accepted_terms({"Kubernetes", "Grafana"}, {"grafana", "Postgres", "POSTGRES"}),
                ElementsAre("Kubernetes", "Grafana", "Postgres"));
    std::vector<std::string> full;
    for (std::size_t i = 0; i < VOCAB_MAX_ENTRIES; ++i)
        full.push_back(fmt::format("term{}", i));
    // A full list is returned as it was: the new term is left out, and no older term is pushed out
    // to make room.
    EXPECT_EQ(add_accepted_terms(full, {"Grafana"}), full);
}

// ---- The learning file ---------------------------------------------------------------------

TEST(LearningFile, IsPrettyWithItsKeysInOrder) {
    const VocabLearning learning{{candidate("grafanna", "Grafana,", 2)}};
    // The text is compared byte for byte, which fixes the two-blank indent, the key order from,
    // to, count, status, and the absence of a newline at the end.
    EXPECT_EQ(render_vocab_learning(learning).value(),
              "{\n"
              "  \"candidates\": [\n"
              "    {\n"
              "      \"from\": \"grafanna\",\n"
              "      \"to\": \"Grafana,\",\n"
              "      \"count\": 2,\n"
              "      \"status\": \"pending\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // An empty list is still written under its key and on one line.
    EXPECT_EQ(render_vocab_learning({}).value(), "{\n  \"candidates\": []\n}");
    // Rendering and parsing must be inverse to each other. The comma in "Grafana," belongs to the
    // correction and has to survive the round trip.
    EXPECT_EQ(parse_vocab_learning(render_vocab_learning(learning).value()).value(), learning);
}

// Only "from" and "to" are required in an entry. A missing count reads as 0, a missing status as
// "pending" and a missing list as empty, while unknown keys such as "extra" and "v" are skipped.
TEST(LearningFile, MissingValuesReadAsTheirDefaults) {
    EXPECT_EQ(parse_vocab_learning("{}").value(), VocabLearning{});
    EXPECT_EQ(
        parse_vocab_learning(R"({"candidates":[{"from":"a b c","to":"ABC","extra":1}],"v":2})")
            .value(),
        (VocabLearning{{candidate("a b c", "ABC", 0, "pending")}}));
}

// One bad entry refuses the whole file. Skipping it instead would let the next save write the list
// without it, and a decision could be lost unnoticed.
TEST(LearningFile, RefusesWhatItCannotReadWhole) {
    // In order: a missing "to", a missing "from", a count one above the 32-bit maximum, a negative
    // count, a repeated key, an object and then null where the list belongs, a top level that is
    // no object, and text after the closing brace.
    for (const std::string_view bytes : {
             R"({"candidates":[{"from":"abc"}]})",
             R"({"candidates":[{"to":"abc"}]})",
             R"({"candidates":[{"from":"a","to":"b","count":4294967296}]})",
             R"({"candidates":[{"from":"a","to":"b","count":-1}]})",
             R"({"candidates":[{"from":"a","from":"b","to":"c"}]})",
             R"({"candidates":{}})",
             R"({"candidates":null})",
             R"([])",
             R"({"candidates":[]} trailing)",
         }) {
        SCOPED_TRACE(bytes);
        EXPECT_FALSE(parse_vocab_learning(bytes).has_value());
    }
    // The largest count is still accepted. With 4294967296 refused above, this pins the limit from
    // both sides.
    EXPECT_EQ(parse_vocab_learning(R"({"candidates":[{"from":"a","to":"b","count":4294967295}]})")
                  .value()
                  .candidates[0]
                  .count,
              4'294'967'295U);
}

class LearningFileOnDisk : public ::testing::Test {
  protected:
    // Files held through hold_unread_file are remembered outside the fixture. Releasing them
    // before and after each test keeps a hold set by one test from making the saves of another
    // fail.
    void SetUp() override { testing::release_held_files(); }
    void TearDown() override { testing::release_held_files(); }

    std::filesystem::path file() const { return dir / VOCAB_LEARNING_FILE; }

    // GoogleTest builds a new fixture object for each test, so each starts with a folder of its
    // own.
    test::TempDir dir;
};

// Loading must not create the file: the folder is still empty afterwards.
TEST_F(LearningFileOnDisk, NoFileIsAnEmptyState) {
    EXPECT_EQ(load_vocab_learning(dir.path()).value(), VocabLearning{});
    EXPECT_THAT(test::names_in(dir.path()), IsEmpty());
}

TEST_F(LearningFileOnDisk, AnUnreadableFileIsMovedAsideAndLoggedBeforeStartingEmpty) {
    // JSON cut off in the middle of an entry, as after an interrupted write. It contains
    // "grafanna", so the log can be searched for leaked content further down.
    const std::string garbage =
        R"({"candidates":[{"from":"grafanna","to":"Grafana","status":"rejected",)";
    test::write_bytes(file(), garbage);

    // The capture surrounds the load alone and ends before the first assertion, so an early exit
    // from the test cannot leave stderr redirected.
    CaptureStderr();
    const auto learning = load_vocab_learning(dir.path());
    const std::string log = GetCapturedStderr();

    // Unparsable content counts as success with an empty state; compare the directory case below,
    // where the read itself fails and the error is returned.
    ASSERT_TRUE(learning.has_value()) << learning.error().display();
    EXPECT_EQ(*learning, VocabLearning{});
    const std::vector<std::string> names = test::names_in(dir.path());
    // A single name means that the file was moved, not copied. Left in its old place it would be
    // found corrupt again at the next load.
    ASSERT_EQ(names.size(), 1U);
    // The backup's name ends in a time stamp of eight digits, "T", six digits and "Z".
    EXPECT_TRUE(
        std::regex_match(names[0], std::regex(R"(vocab_learning\.json\.corrupt-\d{8}T\d{6}Z)")))
        << names[0];
    // The backup holds the damaged bytes unchanged, so its content can still be rescued by hand.
    EXPECT_EQ(test::read_bytes(dir / names[0]), garbage);
    EXPECT_THAT(log, HasSubstr("[vocab] could not read vocab_learning.json ("));
    EXPECT_THAT(log, HasSubstr("kept it as " + (dir / names[0]).string()));
    // The reason carries a position, never the bytes of the file.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("grafanna")));

    // The next save writes a new file beside the backup, which stays as it was.
    ASSERT_TRUE(save_vocab_learning(dir.path(), VocabLearning{{candidate("a b c", "ABC", 1)}}));
    EXPECT_EQ(test::read_bytes(dir / names[0]), garbage);
    // Two names: the backup and the new learning file, which took over the original name.
    EXPECT_EQ(test::names_in(dir.path()).size(), 2U);
}

// A directory under the file's name makes the read fail even for a privileged user, whom
// permission bits would not stop. Such a failure says nothing about the content, so the file must
// be neither moved aside nor treated as empty: a later save could then replace good data.
TEST_F(LearningFileOnDisk, AFileThatCannotBeReadIsAFileError) {
    std::filesystem::create_directory(file());
    const auto learning = load_vocab_learning(dir.path());
    ASSERT_FALSE(learning.has_value());
    EXPECT_EQ(learning.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(LearningFileOnDisk, SavesGoThroughTheAtomicWriter) {
    const VocabLearning first{{candidate("grafanna", "Grafana", 1)}};
    ASSERT_TRUE(save_vocab_learning(dir.path(), first));
    // Private, like every data file the writer makes, and no temporary left beside it.
    struct stat status {};
    ASSERT_EQ(::stat(file().c_str(), &status), 0);
    // The mask drops the file type bits that stat also reports. What remains is read and write for
    // the owner and nothing for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    EXPECT_THAT(test::names_in(dir.path()), ElementsAre("vocab_learning.json"));

    // A file the writer was told to keep is not replaced.
    hold_unread_file(file());
    // The save has to pass through the atomic writer to be refused here; a plain write would
    // ignore the hold and succeed.
    const Status refused = save_vocab_learning(dir.path(), VocabLearning{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Io);
    // The hold blocks writing but not reading, and the refused save left the earlier content
    // whole.
    EXPECT_EQ(load_vocab_learning(dir.path()).value(), first);
}

// ---- The commands --------------------------------------------------------------------------

class LearningCommands : public ::testing::Test {
  protected:
    // The constructor body runs once all members exist, so start() can already use the folder and
    // the table.
    LearningCommands() { start(); }
    void SetUp() override { testing::release_held_files(); }
    void TearDown() override { testing::release_held_files(); }

    // A fresh program over the same data folder, its settings read back from the file.
    void start(std::size_t workers = 2) {
        // Assigning the new handle destroys the old one together with its states. Nothing in
        // memory survives, so whatever a test sees after a restart came from the folder.
        app = std::make_unique<test::FakeAppHandle>(workers);
        table = CommandTable();
        add_vocab_commands(table);
        Settings settings;
        // No settings file exists until something saves one, so the first start gets the single
        // term "Kubernetes" while a restart reads what was stored.
        if (std::filesystem::exists(dir / "settings.json"))
            settings = parse_settings_file(test::read_bytes(dir / "settings.json")).value();
        else
            settings.custom_vocabulary = "Kubernetes";
        app->states().emplace<AppState>(dir.path(), std::vector<Note>{}, settings, std::nullopt,
                                        std::nullopt, std::nullopt);
        // The state belongs to the handle, so this pointer has to be fetched again on each start;
        // the old one dangles.
        state = try_app_state(app->states());
    }

    CommandReply call(std::string name, Json args = Json::object()) {
        return test::call_command(table, *app, std::move(name), std::move(args), "main");
    }
    // Reports a failed command with its name and reply, then returns the parsed answer. The check
    // is not fatal, so the rest of the test still runs.
    Json ok(std::string name, Json args = Json::object()) {
        const CommandReply reply = call(name, std::move(args));
        EXPECT_TRUE(reply.ok) << name << ": " << reply.json;
        return Json::parse(reply.json);
    }
    // Returns what the command answers, which is the current list of suggestions and not just the
    // pairs of this edit.
    Json edit(std::string_view before, std::string_view after) {
        return ok("record_vocab_edit", {{"before", before}, {"after", after}});
    }

    // Reads the file anew on each call, so the tests see what a restart would see and not a copy
    // held in memory.
    VocabLearning on_disk() { return load_vocab_learning(dir.path()).value(); }
    std::string vocabulary() { return state->settings.lock_unchecked()->custom_vocabulary; }

    // Members are destroyed in reverse order, so the handle is gone before its folder is removed.
    test::TempDir dir;
    std::unique_ptr<test::FakeAppHandle> app;
    CommandTable table;
    AppState* state = nullptr;
};

const Json GRAFANA_SUGGESTION =
    Json::parse(R"([{"from":"grafanna","to":"Grafana","count":2,"status":"pending"}])");

TEST_F(LearningCommands, TheSameCorrectionTwiceBecomesASuggestion) {
    EXPECT_EQ(ok("get_vocab_suggestions"), Json::array());
    // The first sighting answers with an empty list although the pair has been stored, since its
    // count is still 1.
    EXPECT_EQ(edit("the grafanna board", "the Grafana board"), Json::array());
    EXPECT_EQ(edit("the grafanna board", "the Grafana board"), GRAFANA_SUGGESTION);
    EXPECT_EQ(ok("get_vocab_suggestions"), GRAFANA_SUGGESTION);
    EXPECT_EQ(on_disk(), (VocabLearning{{candidate("grafanna", "Grafana", 2)}}));
}

// The file appears with the first pair learned. An edit without one must not create it, not even
// with an empty list.
TEST_F(LearningCommands, AnEditWithNothingToLearnWritesNothing) {
    EXPECT_EQ(edit("the Grafana board", "the grafana board"), Json::array());
    EXPECT_EQ(edit("x kubernetis y", "x Kubernetes y"), Json::array());  // already a term
    EXPECT_FALSE(std::filesystem::exists(dir / VOCAB_LEARNING_FILE));
}

TEST_F(LearningCommands, DecisionsSurviveARestart) {
    (void)edit("grafanna is grafanna now", "Grafana is Grafana now");
    (void)edit("please call Jon Smyth today", "please call John Smith today");
    (void)edit("please call Jon Smyth today", "please call John Smith today");
    (void)edit("open the dashbord now", "open the dashboard now");  // seen once, still decided

    // Accepting one term decides the other pending pairs as well. The grafanna pair reached count
    // 2 in a single edit, and the dashbord pair is rejected at count 1 without having been
    // offered. The answer is the new vocabulary in its joined form.
    EXPECT_EQ(ok("resolve_vocab_suggestions", {{"accepted", {"Grafana"}}}), "Kubernetes, Grafana");
    EXPECT_EQ(vocabulary(), "Kubernetes, Grafana");

    // The second start reads settings.json, so the longer vocabulary below proves that the resolve
    // command saved it and did not only change it in memory.
    start();
    EXPECT_EQ(vocabulary(), "Kubernetes, Grafana");
    EXPECT_EQ(ok("get_vocab_suggestions"), Json::array());
    // A rejected pair stays rejected however often it is corrected again.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(edit("please call Jon Smyth today", "please call John Smith today"),
                  Json::array());
    // The three further corrections left the count of the rejected pair at 2, and the entries keep
    // the order in which they were first seen.
    EXPECT_THAT(on_disk().candidates,
                ElementsAre(candidate("grafanna", "Grafana", 2, "accepted"),
                            candidate("jon smyth", "John Smith", 2, "rejected"),
                            candidate("dashbord", "dashboard", 1, "rejected")));
}

TEST_F(LearningCommands, AcceptedEntriesFollowTheVocabularyRules) {
    (void)edit("the grafanna board", "the Grafana board");
    // Accepted entries go through the same rules as typed vocabulary: "Grafana; Postgres" is split
    // into two terms, "kubernetes" is a repeat in another case, the blank entry is empty and "a b
    // c d e" has five words where four are the most.
    EXPECT_EQ(ok("resolve_vocab_suggestions",
                 {{"accepted", {"Grafana; Postgres", "kubernetes", "  ", "a b c d e"}}}),
              "Kubernetes, Grafana, Postgres");
    // The pair counts as accepted although "Grafana" arrived inside a longer entry, so pairs are
    // matched against the terms after splitting.
    EXPECT_THAT(on_disk().candidates, ElementsAre(candidate("grafanna", "Grafana", 1, "accepted")));
}

TEST_F(LearningCommands, NothingAcceptedRejectsEverythingAndKeepsTheVocabulary) {
    // Puts an untidy vocabulary straight into memory, with an empty piece, a repeat in another
    // case and both separators.
    state->settings.lock_unchecked()->custom_vocabulary = "Kubernetes,, kubernetes;Postgres";
    (void)edit("the grafanna board", "the Grafana board");
    // Even with nothing accepted the answer is in normal form: the empty piece and the repeat are
    // gone and the separator is a comma and a blank.
    EXPECT_EQ(ok("resolve_vocab_suggestions", {{"accepted", Json::array()}}),
              "Kubernetes, Postgres");
    EXPECT_THAT(on_disk().candidates, ElementsAre(candidate("grafanna", "Grafana", 1, "rejected")));
}

TEST_F(LearningCommands, APoisonedSettingsLockLearnsWithoutTheVocabularyAndRefusesToResolve) {
    try {
        // The guard must live inside the try block: it is released while the exception unwinds the
        // stack, and that release poisons the lock.
        auto guard = state->settings.lock_unchecked();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    // "Kubernetes" is a term, but the vocabulary cannot be read: the pair is counted.
    (void)edit("x kubernetis y", "x Kubernetes y");
    EXPECT_THAT(on_disk().candidates, ElementsAre(candidate("kubernetis", "Kubernetes", 1)));

    const CommandReply reply = call("resolve_vocab_suggestions", {{"accepted", {"Kubernetes"}}});
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(reply.json, HasSubstr("Mutex poisoned: "));
    // The refused resolve left the pair pending, so the settings are locked before any decision is
    // written to the learning file.
    EXPECT_THAT(on_disk().candidates, ElementsAre(candidate("kubernetis", "Kubernetes", 1)));
}

TEST_F(LearningCommands, AVocabularyThatCannotBeStoredLeavesThePairsPending) {
    (void)edit("the grafanna board", "the Grafana board");
    // Writes the settings once so that there is a file to hold. The order matters: after the hold
    // this save would be refused as well.
    ASSERT_TRUE(save_settings(dir.path(), *state->settings.lock_unchecked()));
    hold_unread_file(dir / "settings.json");

    const CommandReply reply = call("resolve_vocab_suggestions", {{"accepted", {"Grafana"}}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(Json::parse(reply.json), FILE_ERROR);
    // Neither in force nor decided: the dialog says it failed and the user may try again.
    EXPECT_EQ(vocabulary(), "Kubernetes");
    // The vocabulary must be stored before the pairs are decided. In the opposite order this
    // failure would leave the pair marked as accepted with its term missing from the vocabulary,
    // and it would not be offered again.
    EXPECT_THAT(on_disk().candidates, ElementsAre(candidate("grafanna", "Grafana", 1)));
}

TEST_F(LearningCommands, ALearningFileThatCannotBeReadFailsEachCommand) {
    // Each of the three commands starts from the learning file, so a directory in its place has to
    // fail all of them, including the one that only reads. An empty answer would hide the failure.
    std::filesystem::create_directory(dir / VOCAB_LEARNING_FILE);
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"get_vocab_suggestions", Json::object()},
             {"record_vocab_edit",
              {{"before", "the grafanna board"}, {"after", "the Grafana board"}}},
             {"resolve_vocab_suggestions", {{"accepted", Json::array()}}},
         }) {
        SCOPED_TRACE(name);
        const CommandReply reply = call(name, args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(Json::parse(reply.json), FILE_ERROR);
    }
}

TEST_F(LearningCommands, ALearningFileThatCannotBeWrittenFailsTheEdit) {
    (void)edit("the grafanna board", "the Grafana board");
    // The first edit has created the file with count 1. From here on it can be read but not
    // replaced.
    hold_unread_file(dir / VOCAB_LEARNING_FILE);
    const CommandReply reply = call(
        "record_vocab_edit", {{"before", "the grafanna board"}, {"after", "the Grafana board"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(Json::parse(reply.json), FILE_ERROR);
    // The count is still 1: the second sighting was refused as a whole, and the caller was told so
    // by the failed reply.
    EXPECT_THAT(on_disk().candidates, ElementsAre(candidate("grafanna", "Grafana", 1)));
}

// Each command reads the whole file, changes it and writes it whole: without one lock around
// that, two edits at once both start from the same file and the later write drops the earlier.
TEST_F(LearningCommands, OverlappingEditsLoseNoPair) {
    // More workers than the default of 2, so that more commands can run at the same moment.
    start(/*workers=*/8);
    constexpr int EDITS = 48;
    std::vector<std::future<CommandReply>> replies;
    for (int i = 0; i < EDITS; ++i) {
        // Two digits give each edit a word of its own, such as "word07x" corrected to "word07y".
        // At distance 1 the pair is learned, and no two edits share an entry.
        const std::string word = fmt::format("word{:02}", i);
        // Each call gets its own thread. The word is captured by value because the loop variable
        // is gone before the thread may use it.
        replies.push_back(std::async(std::launch::async, [this, word] {
            return call("record_vocab_edit", {{"before", fmt::format("a {}x b", word)},
                                              {"after", fmt::format("a {}y b", word)}});
        }));
    }
    // Waiting for all replies comes first; reading the file earlier could miss edits that are
    // still running.
    for (auto& reply : replies)
        EXPECT_TRUE(reply.get().ok);
    // 48 distinct words must give 48 entries. An edit that overwrote another's result would leave
    // fewer, although each reply said ok.
    EXPECT_EQ(on_disk().candidates.size(), static_cast<std::size_t>(EDITS));
}

// Mixes the two commands that write the file. A resolve that worked from an old copy would drop
// new pairs, and an edit that did so would turn a decided pair back into a pending one.
TEST_F(LearningCommands, AResolveDuringEditsLosesNoDecision) {
    start(/*workers=*/8);
    // Only the first round brings the grafanna pair to count 2. After that it is decided, and the
    // two edits at the start of each later round must leave it alone.
    for (int round = 0; round < 10; ++round) {
        (void)edit("the grafanna board", "the Grafana board");
        (void)edit("the grafanna board", "the Grafana board");
        auto resolve = std::async(std::launch::async, [this] {
            return call("resolve_vocab_suggestions", {{"accepted", Json::array()}});
        });
        std::vector<std::future<CommandReply>> edits;
        for (int i = 0; i < 4; ++i) {
            edits.push_back(std::async(std::launch::async, [this, round, i] {
                // Round and index together make the word unique over all rounds, for example
                // "r3e1x" corrected to "r3e1y".
                const std::string word = fmt::format("r{}e{}", round, i);
                return call("record_vocab_edit", {{"before", fmt::format("a {}x b", word)},
                                                  {"after", fmt::format("a {}y b", word)}});
            }));
        }
        EXPECT_TRUE(resolve.get().ok);
        for (auto& reply : edits)
            EXPECT_TRUE(reply.get().ok);
    }
    // Every round's grafanna pair was decided once and never came back as pending.
    const VocabLearning learning = on_disk();
    // One grafanna pair plus 10 rounds of 4 words make 41 entries. Their status is not checked,
    // because it depends on whether an edit ran before or after the resolve of its round.
    ASSERT_EQ(learning.candidates.size(), 1U + 10U * 4U);
    // It stands first because it was recorded first. Count 2 shows that the later sightings were
    // ignored.
    EXPECT_EQ(learning.candidates.front(), candidate("grafanna", "Grafana", 2, "rejected"));
}

}  // namespace
}  // namespace quillan
