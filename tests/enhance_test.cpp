// Text enhancement: the pieces a text is cut into, the system prompt of each level and of a
// custom instruction, the tests every answer must pass, and each route against a loopback fake
// of its service, down to the sentence a failure shows and the command as a page calls it.
#include "commands/notes_text/enhance.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/call_command.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/fake_text_services.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeService;
using test::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The key that fakes_.use_route() configures, so the header checks compare against what the route
// was really set up with.
constexpr std::string_view API_KEY = test::FakeTextServices::API_KEY;

// Sixteen words in 70 characters, which is long enough to be sent. Like CLEANED, it holds no quote
// or backslash, because CLEANED is pasted unescaped into the expected JSON texts. Keep both free
// of characters that JSON escapes.
constexpr std::string_view DICTATION =
    "um so the the plan is basically to ship on friday and uh tell the team";
// Differs from DICTATION, so "changed" comes out true. At 48 characters it stays far below the
// length ceiling of each level, 220 characters for DICTATION under balanced, so an answer of
// CLEANED is accepted.
constexpr std::string_view CLEANED = "The plan is to ship on Friday and tell the team.";

// The user text a Gemini request carries.
std::string gemini_piece(const RecordedRequest& request) {
    // Looks at the first part of the first content, which is enough because a request carries a
    // single piece. Responders use this to choose their answer by piece instead of by arrival
    // order.
    return Json::parse(request.body)["contents"][0]["parts"][0]["text"];
}

// The system prompt travels beside the contents and not as a message, so it has its own path in
// the body.
std::string gemini_system(const RecordedRequest& request) {
    return Json::parse(request.body)["systemInstruction"]["parts"][0]["text"];
}

// Words of five letters and a blank, `chars` characters in all (a multiple of 6 less one).
std::string words_of(std::size_t chars, char letter = 'w') {
    std::string text;
    // k words with their blanks take 6k - 1 characters, so the text grows in steps of six and the
    // length asked for is met exactly only when it has that form. 2999 gives 500 words and 2999
    // characters; 200 gives 33 words and 197 characters; 3500 gives 583 words and 3497 characters.
    // Work out the real length before using another number in an expectation.
    while (text.size() + 6 <= chars + 1) {
        if (!text.empty())
            text += ' ';
        text += std::string(5, letter);
    }
    return text;
}

// Either shortage alone is enough. The second text has 24 characters once trimmed but only two
// words; the third has seven words but only 13 characters. "one two three four five" meets both
// conditions with five words and 23 characters.
TEST(TooShortToEnhance, NeedsThreeWordsAndTwentyCharacters) {
    EXPECT_TRUE(too_short_to_enhance(""));
    EXPECT_TRUE(too_short_to_enhance("  two words-of-a-long-kind  "));
    EXPECT_TRUE(too_short_to_enhance("a b c d e f g"));
    EXPECT_FALSE(too_short_to_enhance("one two three four five"));
    // Characters are counted, not bytes: 15 characters in 23 bytes are too few.
    EXPECT_TRUE(too_short_to_enhance("\u00e9t\u00e9 \u00e9t\u00e9 \u00e9t\u00e9 \u00e9t\u00e9"));
    // Six words and five blanks make 23 characters after trimming, so this passes where the
    // four-word text above, with 15, does not.
    EXPECT_FALSE(
        too_short_to_enhance("  \u00e9t\u00e9 \u00e9t\u00e9 \u00e9t\u00e9 "
                             "\u00e9t\u00e9 \u00e9t\u00e9 \u00e9t\u00e9  "));
}

// The blanks at both ends must survive, since splitting does not trim a text that needs no cut.
// The limit itself is inclusive: 6000 characters under a limit of 6000 remain one piece.
TEST(SplitIntoChunks, WithoutALimitOrWithinItTheTextIsOneUntrimmedPiece) {
    EXPECT_THAT(split_into_chunks("  whole text \n", std::nullopt),
                ElementsAre(TextPiece{.text = "  whole text \n"}));
    const std::string exactly(6000, 'x');
    EXPECT_THAT(split_into_chunks(exactly, 6000), ElementsAre(TextPiece{.text = exactly}));
}

TEST(SplitIntoChunks, OneCharacterOverTheLimitIsCutAtTheBlankLine) {
    const std::string first = words_of(2999, 'a');
    // The extra letter makes this paragraph 3000 characters, so 2999 + 2 + 3000 gives 6001, one
    // more than the limit. Without it the whole text would fit and no cut would be tested.
    const std::string second = words_of(2999, 'b') + "c";
    const std::string text = first + "\n\n" + second;
    ASSERT_EQ(text.size(), 6001U);
    // The blank line belongs to neither text. It is stored as the separator of the piece before
    // it, so that joining each text with its separator restores the original.
    EXPECT_THAT(split_into_chunks(text, 6000),
                ElementsAre(TextPiece{.text = first, .separator = "\n\n"},
                            TextPiece{.text = second, .separator = ""}));
}

TEST(SplitIntoChunks, ParagraphsArePackedWhileTheyFitTheLimit) {
    const std::string a = words_of(200, 'a');
    const std::string b = words_of(200, 'b');
    // Each paragraph is really 197 characters. Two with their blank line take 197 + 2 + 197 = 396;
    // a third would bring that to 595, over the 500 that the limit of 10 is raised to.
    const std::string c = words_of(200, 'c');
    // A limit under 500 counts as 500: a and b fit together (396 characters), c does not join.
    EXPECT_THAT(split_into_chunks(a + "\n\n" + b + "\n\n" + c, 10),
                ElementsAre(TextPiece{.text = a + "\n\n" + b, .separator = "\n\n"},
                            TextPiece{.text = c, .separator = ""}));
}

// Sentences that end in a quoted full stop and hold a number with a decimal point.
std::vector<std::string> quoted_sentences(int count) {
    // Each sentence sets two traps for the splitter: the point in 3.14 must not end a sentence,
    // and the closing quote after the full stop must stay with the sentence it closes.
    std::vector<std::string> sentences;
    for (int i = 0; i < count; ++i)
        sentences.push_back(fmt::format("Sentence {} says \"it is 3.14 now.\"", i));
    return sentences;
}

TEST(SplitIntoChunks, ALongParagraphIsCutIntoSentencesJoinedByBlanks) {
    const std::vector<std::string> sentences = quoted_sentences(30);
    // The sentences are joined by two blanks and a tab to show that the gap between them is
    // replaced by a single blank, not copied. Thirty sentences of 33 or 34 characters come to over
    // 1000, so a limit of 500 forces several cuts.
    const std::string text =
        " \n\n" + fmt::format("{}", fmt::join(sentences, "  \t")) + "\n\nTail paragraph.";

    const auto pieces = split_into_chunks(text, 500);

    // The blank first paragraph is dropped; the long one comes in pieces of whole sentences.
    ASSERT_GE(pieces.size(), 3U);
    std::string rejoined;
    // Stops before the last piece, which is the tail paragraph and is checked on its own below.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        EXPECT_LE(pieces[i].text.size(), 500U);
        EXPECT_THAT(pieces[i].text, StartsWith("Sentence "));
        EXPECT_TRUE(pieces[i].text.ends_with("now.\"")) << pieces[i].text;
        // The piece before the last one ends the long paragraph, so it carries the blank line that
        // leads to the tail. Earlier pieces were cut inside the paragraph and are rejoined with
        // one blank.
        EXPECT_EQ(pieces[i].separator, i + 2 == pieces.size() ? "\n\n" : " ");
        rejoined += pieces[i].text + pieces[i].separator;
    }
    // Rejoining gives back every sentence in order, with none lost or repeated at a cut. The
    // dropped first paragraph leaves no leading blank line behind.
    EXPECT_EQ(rejoined, fmt::format("{}\n\n", fmt::join(sentences, " ")));
    EXPECT_EQ(pieces.back(), (TextPiece{.text = "Tail paragraph.", .separator = ""}));
}

// The 150 short words are packed up to the limit: 83 of them take 497 characters and an 84th would
// make 503, so 67 words, or 401 characters, go to the second piece. The word of 700 cannot be cut
// between words, so it forms a piece longer than the limit, and "tail." does not join it.
TEST(SplitIntoChunks, ASentenceOverTheLimitIsCutIntoWordsAndAnOverlongWordStaysWhole) {
    const std::string long_word(700, 'z');
    const std::string sentence = words_of(899, 'q') + " " + long_word + " tail.";
    const auto pieces = split_into_chunks(sentence, 500);
    ASSERT_EQ(pieces.size(), 4U);
    EXPECT_EQ(pieces[0].text, words_of(497, 'q'));
    EXPECT_EQ(pieces[1].text, words_of(401, 'q'));
    EXPECT_EQ(pieces[2].text, long_word);
    EXPECT_EQ(pieces[3], (TextPiece{.text = "tail.", .separator = ""}));
}

// The sizes are bytes, so a dash or a box-drawing character in a prompt counts as three. Changing
// even one byte of a level prompt, the facts or the speaker rule breaks these sums, and the number
// here has to move with the text.
TEST(EnhanceSystemPrompt, JoinsTheFixedTextsOfEachLevel) {
    // Level prompt, a blank line, the facts (392 bytes), a blank line, the speaker rule (267).
    EXPECT_EQ(enhance_system_prompt(EnhancementLevel::Minimal, std::nullopt, {}).size(),
              916U + 2 + 392 + 2 + 267);
    EXPECT_EQ(enhance_system_prompt(EnhancementLevel::Balanced, std::nullopt, {}).size(),
              1638U + 2 + 392 + 2 + 267);
    const std::string strong = enhance_system_prompt(EnhancementLevel::Strong, std::nullopt, {});
    EXPECT_EQ(strong.size(), 1355U + 2 + 392 + 2 + 267);
    EXPECT_THAT(strong, StartsWith("You turn a speech-to-text transcript into a clear"));
    EXPECT_TRUE(strong.ends_with("reassign turns between speakers."));
}

// An instruction is placed after the level prompt and before the facts, so the facts are stated as
// something it cannot override. The vocabulary comes after everything else and is present only
// when there are terms to list.
TEST(EnhanceSystemPrompt, PutsTheInstructionBetweenItsFencesAndTheVocabularyLast) {
    const std::string prompt =
        enhance_system_prompt(EnhancementLevel::Minimal, "Make it a haiku.", {"Quillan", "Deruz"});
    constexpr std::string_view OUTPUT_LINE =
        "Output ONLY the result — no preamble, no explanation, no commentary about the "
        "instruction.";
    constexpr std::string_view VOCABULARY =
        "The speaker uses these proper nouns and technical terms — spell them exactly like this "
        "when you hear them: Quillan, Deruz.";
    // In order: the level prompt, the block that ends with the opening fence, the 16 bytes of
    // "Make it a haiku.", the closing fence with the line that introduces the facts (65), the
    // facts, a newline, the output line, a blank line, the speaker rule, a blank line and the
    // vocabulary.
    EXPECT_EQ(prompt.size(), 916U + 294 + 16 + 65 + 392 + 1 + OUTPUT_LINE.size() + 2 + 267 + 2 +
                                 VOCABULARY.size());
    EXPECT_THAT(prompt, HasSubstr("─────────────\nUSER INSTRUCTION\n\n"));
    EXPECT_THAT(prompt, HasSubstr("[USER INSTRUCTION START]\nMake it a haiku.\n[USER INSTRUCTION "
                                  "END]\n\nWhat the instruction does NOT override:\nFACTS ARE "
                                  "FIXED."));
    EXPECT_THAT(prompt, HasSubstr(fmt::format("one short line instead of inventing it.\n{}\n\nIf "
                                              "the transcript is speaker-labelled",
                                              OUTPUT_LINE)));
    EXPECT_TRUE(prompt.ends_with(fmt::format("speakers.\n\n{}", VOCABULARY)));
}

using Route = test::TextRoute;

// Shared set-up for the route tests. GoogleTest builds a new object for each test, so queued
// answers, recorded requests and changed settings do not carry over. A test queues answers or sets
// a responder, calls run(), then examines both the result and what the fake recorded.
class Enhance : public ::testing::Test {
  protected:
    // Gemini is the default route; tests of another service call use_route() again before they
    // run. This sits in the constructor body, when state_ and fakes_ both exist.
    Enhance() { use_route(Route::Gemini); }

    void use_route(Route route) { fakes_.use_route(state_, route); }

    TextServices services() { return fakes_.services(); }

    // The timeout can be given so that the time-out test need not wait for the real one.
    // services() is called afresh on each run, which lets a test alter fakes_ beforehand.
    Result<EnhanceResult> run(EnhanceRequest request,
                              std::chrono::milliseconds gemini_timeout = ENHANCE_GEMINI_TIMEOUT) {
        return enhance(state_, request, services(), gemini_timeout);
    }

    // Leaves the level and the instruction out, so both are taken from the settings. Tests that
    // must override them pass a whole EnhanceRequest to the other overload.
    Result<EnhanceResult> run(std::string_view text) { return run({.text = std::string(text)}); }

    test::TempDir dir_;
    // Members are initialised in the order they are declared, so dir_ has to come before state_,
    // which takes its path.
    AppState state_{dir_.path(), {}, Settings{}, std::nullopt, std::nullopt, std::nullopt};
    test::FakeTextServices fakes_;
    // These references are bound to members of fakes_, so they must be declared after it.
    FakeService& gemini_ = fakes_.gemini;
    FakeService& relay_ = fakes_.relay;
    FakeService& openrouter_ = fakes_.openrouter;
};

TEST_F(Enhance, GeminiRouteSendsThePieceUnderTheSystemPromptWithTheKeyInAHeader) {
    gemini_.push(test::gemini_text_answer(CLEANED));

    auto result = run(DICTATION);

    ASSERT_TRUE(result) << result.error().display();
    // Comparing the dumped text fixes the order of the keys as well as their values, and shows
    // that a missing instruction is written as null instead of being left out.
    EXPECT_EQ(enhancement_view(*result).dump(),
              fmt::format(R"({{"text":"{}","level":"balanced","levelLabel":"Balanced",)"
                          R"("customPrompt":null,"chunks":1,"truncated":false,"changed":true,)"
                          R"("levelApplied":true,"rejected":false}})",
                          CLEANED));
    const auto requests = gemini_.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].path, "/v1beta/models/gemini-3.5-flash-lite:generateContent");
    EXPECT_EQ(requests[0].query, "") << "the key must never travel in the address";
    EXPECT_EQ(requests[0].header("x-goog-api-key"), API_KEY);
    // The whole body is compared, so an added field fails the test just as a missing one does.
    EXPECT_EQ(
        Json::parse(requests[0].body),
        (Json{{"systemInstruction",
               {{"parts", Json::array({{{"text", enhance_system_prompt(EnhancementLevel::Balanced,
                                                                       std::nullopt, {})}}})}}},
              {"contents",
               Json::array({{{"role", "user"}, {"parts", Json::array({{{"text", DICTATION}}})}}})},
              {"generationConfig", {{"temperature", 0.1}}}}));
}

// The token limit is half the bytes of the piece, rounded up and held between 1024 and 8192.
// DICTATION has 70 bytes, and half of that is below the lower bound. The second text has 10,001
// bytes and gives 5001. The third has 19,997, and its half, 9999, is cut to 8192.
TEST_F(Enhance, OpenRouterRouteAsksForHalfThePieceBytesWithinItsBounds) {
    use_route(Route::OpenRouter);
    openrouter_.push(test::chat_answer(CLEANED));
    openrouter_.push(test::chat_answer(words_of(10'000)));
    openrouter_.push(test::chat_answer(words_of(20'000)));

    ASSERT_TRUE(run(DICTATION));
    ASSERT_TRUE(run({.text = words_of(10'001), .level = "strong"}));
    ASSERT_TRUE(run({.text = words_of(20'001), .level = "strong"}));

    const auto requests = openrouter_.requests();
    // One request for each text: even the longest goes out on this route as a single piece.
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].path, "/api/v1/chat/completions");
    const Json first = Json::parse(requests[0].body);
    EXPECT_EQ(first["messages"][0]["content"],
              enhance_system_prompt(EnhancementLevel::Balanced, std::nullopt, {}));
    EXPECT_EQ(first["messages"][1]["content"], DICTATION);
    EXPECT_EQ(first["max_tokens"], 1024);
    // Checked in the raw body because the digits matter: this is 0.1 held as a float and widened
    // to a double, whereas the Gemini request carries 0.1 itself.
    EXPECT_THAT(requests[0].body, HasSubstr(R"("temperature":0.10000000149011612)"));
    EXPECT_EQ(Json::parse(requests[1].body)["max_tokens"], 5001);
    EXPECT_EQ(Json::parse(requests[2].body)["max_tokens"], 8192);
}

TEST_F(Enhance, RelayRouteSendsTheLevelInstructionAndVocabularyWithTheBearer) {
    use_route(Route::Relay);
    // The guard is a temporary and is gone at the end of the statement, before run() reads the
    // settings.
    state_.settings.lock_unchecked()->custom_vocabulary = "Quillan, Deruz";
    relay_.push(test::json_answer({{"text", CLEANED}, {"systemSource", "client"}}));
    relay_.push(test::json_answer({{"text", CLEANED}}));

    auto with_instruction =
        run({.text = std::string(DICTATION), .level = "minimal", .custom_prompt = "  Be brief. "});
    state_.settings.lock_unchecked()->custom_vocabulary.clear();
    // The level is matched without regard to case, and the request below carries it in lower case.
    auto plain = run({.text = std::string(DICTATION), .level = "STRONG"});

    ASSERT_TRUE(with_instruction) << with_instruction.error().display();
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_TRUE(with_instruction->level_applied);
    // This answer had no systemSource at all, and a missing value counts as the level having been
    // applied.
    EXPECT_TRUE(plain->level_applied);
    EXPECT_EQ(with_instruction->custom_prompt, "Be brief.");
    const auto requests = relay_.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].path, "/v1/enhance");
    EXPECT_EQ(requests[0].header("Authorization"),
              fmt::format("Bearer {}", test::FakeTextServices::ID_TOKEN));
    // The prompt is sent ready-made under "system", and its ingredients travel beside it. The
    // instruction is the trimmed one, both here and within the prompt.
    EXPECT_EQ(Json::parse(requests[0].body),
              (Json{{"text", DICTATION},
                    {"system", enhance_system_prompt(EnhancementLevel::Minimal, "Be brief.",
                                                     {"Quillan", "Deruz"})},
                    {"intensity", "minimal"},
                    {"instruction", "Be brief."},
                    {"vocabulary",
                     "The speaker uses these proper nouns and technical terms — spell them "
                     "exactly like this when you hear them: Quillan, Deruz."}}));
    // Without an instruction or vocabulary those keys are absent, not null or empty; comparing the
    // whole object would reveal them.
    EXPECT_EQ(Json::parse(requests[1].body),
              (Json{{"text", DICTATION},
                    {"system", enhance_system_prompt(EnhancementLevel::Strong, std::nullopt, {})},
                    {"intensity", "strong"}}));
}

// Only the exact string "server" clears level_applied. A value of the wrong type, the number 3
// here, is neither an error nor a sign that another prompt was used.
TEST_F(Enhance, ARelayThatUsedItsOwnPromptSaysTheLevelWasNotApplied) {
    use_route(Route::Relay);
    relay_.push(test::json_answer({{"text", CLEANED}, {"systemSource", "server"}}));
    relay_.push(test::json_answer({{"text", CLEANED}, {"systemSource", 3}}));

    auto server = run(DICTATION);
    auto odd = run(DICTATION);

    ASSERT_TRUE(server && odd);
    EXPECT_FALSE(server->level_applied);
    EXPECT_TRUE(odd->level_applied);
}

TEST_F(Enhance, ARelayPieceMarkedTruncatedIsKeptAsItWas) {
    use_route(Route::Relay);
    // The answer has no text, yet this is not a failure: the truncated mark is enough for the
    // input to be kept.
    relay_.push(test::json_answer({{"truncated", true}}));

    auto result = run(DICTATION);

    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(result->truncated);
    EXPECT_FALSE(result->changed);
    EXPECT_EQ(result->text, DICTATION);
}

TEST_F(Enhance, TheLevelAndInstructionComeFromTheArgumentsElseFromTheSettings) {
    {
        // The block ends the guard on the settings before run() reads them.
        auto settings = state_.settings.lock_unchecked();
        settings->enhancement_level = "strong";
        settings->enhancement_prompt = "Translate to German.";
    }
    gemini_.set_responder([](const RecordedRequest&) { return test::gemini_text_answer(CLEANED); });

    auto saved = run(DICTATION);
    // An empty instruction differs from an absent one: absent falls back to the saved instruction,
    // while empty switches it off for this call.
    auto no_instruction = run({.text = std::string(DICTATION), .custom_prompt = ""});
    auto given = run({.text = std::string(DICTATION), .level = "Minimal", .custom_prompt = ""});
    // An unknown level becomes balanced and does not fall back to the saved "strong".
    auto unknown = run({.text = std::string(DICTATION), .level = "extreme", .custom_prompt = ""});

    ASSERT_TRUE(saved && no_instruction && given && unknown);
    EXPECT_EQ(saved->level, EnhancementLevel::Strong);
    EXPECT_EQ(saved->custom_prompt, "Translate to German.");
    EXPECT_EQ(no_instruction->custom_prompt, std::nullopt);
    EXPECT_EQ(given->level, EnhancementLevel::Minimal);
    EXPECT_EQ(unknown->level, EnhancementLevel::Balanced);
    const auto requests = gemini_.requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(gemini_system(requests[0]),
              enhance_system_prompt(EnhancementLevel::Strong, "Translate to German.", {}));
    EXPECT_EQ(gemini_system(requests[1]),
              enhance_system_prompt(EnhancementLevel::Strong, std::nullopt, {}));
    EXPECT_EQ(gemini_system(requests[2]),
              enhance_system_prompt(EnhancementLevel::Minimal, std::nullopt, {}));
    EXPECT_EQ(gemini_system(requests[3]),
              enhance_system_prompt(EnhancementLevel::Balanced, std::nullopt, {}));
}

// The length is checked before any request is made, and the sentence gives the excess: 2005 - 2000
// = 5. The error has its own kind, so the user reads the exact limit and not the general message
// that the service is unavailable.
TEST_F(Enhance, AnOverlongInstructionIsRefusedBeforeAnythingIsSent) {
    auto result = run({.text = std::string(DICTATION), .custom_prompt = std::string(2005, 'i')});

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::Prompt);
    EXPECT_EQ(user_sentence(result.error()),
              "Custom instruction is too long: 2005 characters, maximum 2000. Shorten it by 5 "
              "characters.");
    EXPECT_TRUE(gemini_.requests().empty());
}

TEST_F(Enhance, NothingIsSentForABlankOrShortTextUnlessAnInstructionAsks) {
    state_.settings.lock_unchecked()->custom_vocabulary = "Quillan";
    // Stays queued through the first two runs, which make no request, and is used by the
    // instructed one.
    gemini_.push(test::gemini_text_answer("Two words, expanded."));

    auto blank = run(" \n\t ");
    auto short_text = run("  quilan works  ");
    ASSERT_TRUE(blank && short_text);
    EXPECT_EQ(blank->text, "");
    EXPECT_EQ(blank->chunks, 0U);
    EXPECT_FALSE(blank->changed);
    // The spellings are not applied to a text that was not sent.
    EXPECT_EQ(short_text->text, "quilan works");
    EXPECT_EQ(short_text->chunks, 0U);
    EXPECT_TRUE(short_text->level_applied);
    EXPECT_TRUE(gemini_.requests().empty());

    // Two words and nine characters would be too short by themselves; the instruction lifts that
    // test.
    auto instructed = run({.text = "two words", .custom_prompt = "Expand this."});
    ASSERT_TRUE(instructed) << instructed.error().display();
    EXPECT_EQ(instructed->chunks, 1U);
    EXPECT_EQ(instructed->text, "Two words, expanded.");
    EXPECT_EQ(gemini_.requests().size(), 1U);
}

// One answer of the model and what must become of it. The name ends up in the test name, so it has
// to be unique and made of letters and digits.
struct AnswerCase {
    std::string name;
    std::string level;
    std::optional<std::string> instruction;
    std::string input;
    std::string answer;
    // When rejected is true this equals the input, because a refused answer leaves the piece as it
    // was.
    std::string expected;  // the result text
    bool rejected;
};

class EnhanceAnswerCheck : public Enhance, public ::testing::WithParamInterface<AnswerCase> {};

// A rejected answer is still a successful result: the original text comes back with the rejected
// flag set, so callers must read the flag to notice it.
TEST_P(EnhanceAnswerCheck, KeepsTheAnswerOnlyWhenItPassesEveryTest) {
    const AnswerCase& c = GetParam();
    gemini_.push(test::gemini_text_answer(c.answer));

    // An empty instruction stands for none here, so a case without one is judged by the rules of
    // its level alone.
    auto result =
        run({.text = c.input, .level = c.level, .custom_prompt = c.instruction.value_or("")});

    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->text, c.expected);
    EXPECT_EQ(result->rejected, c.rejected);
}

const std::string HUNDRED = words_of(101);  // 100 characters of words... and one more letter
// Exactly 100 characters, which makes the ceilings below easy to work out. HUNDRED must stay above
// it, since objects at namespace scope in one file are initialised from top to bottom.
const std::string PIECE = HUNDRED.substr(0, 100);

// For 100 characters the ceilings are 2 x 100 + 80 = 280 for balanced, 3 x 100 + 200 = 500 for
// strong and 4 x 100 + 400 = 800 with an instruction; each is tried at the limit and one above.
// Fences and one enclosing pair of quotes are removed, but quotes that merely begin and end the
// text are not. A refusal is accepted if the input itself reads like one or an instruction was
// given. An echoed rule is found in any letter case and accepted if the instruction contains it.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnhanceAnswerCheck,
    ::testing::Values(
        AnswerCase{"BalancedCeilingIsTwiceAndEighty", "balanced", std::nullopt, PIECE,
                   std::string(280, 'y'), std::string(280, 'y'), false},
        AnswerCase{"BalancedOneOverTheCeiling", "balanced", std::nullopt, PIECE,
                   std::string(281, 'y'), PIECE, true},
        AnswerCase{"StrongCeilingIsThreeTimesAndTwoHundred", "strong", std::nullopt, PIECE,
                   std::string(500, 'y'), std::string(500, 'y'), false},
        AnswerCase{"StrongOneOverTheCeiling", "strong", std::nullopt, PIECE, std::string(501, 'y'),
                   PIECE, true},
        AnswerCase{"InstructionCeilingIsFourTimesAndFourHundred", "balanced", "Longer.", PIECE,
                   std::string(800, 'y'), std::string(800, 'y'), false},
        AnswerCase{"InstructionOneOverTheCeiling", "balanced", "Longer.", PIECE,
                   std::string(801, 'y'), PIECE, true},
        AnswerCase{"FencesAreDropped", "balanced", std::nullopt, std::string(DICTATION),
                   " <<< " + std::string(CLEANED) + " >>> ", std::string(CLEANED), false},
        AnswerCase{"StraightQuotesAreDropped", "balanced", std::nullopt, std::string(DICTATION),
                   "\"" + std::string(CLEANED) + "\"", std::string(CLEANED), false},
        AnswerCase{"StraightQuotesInsideAreKept", "balanced", std::nullopt, std::string(DICTATION),
                   "\"Ship\" on Friday, \"tell\"", "\"Ship\" on Friday, \"tell\"", false},
        AnswerCase{"GuillemetsAreDropped", "balanced", std::nullopt, std::string(DICTATION),
                   "«" + std::string(CLEANED) + "»", std::string(CLEANED), false},
        AnswerCase{"CurlyQuotesAreDropped", "balanced", std::nullopt, std::string(DICTATION),
                   "\u201C" + std::string(CLEANED) + "\u201D", std::string(CLEANED), false},
        AnswerCase{"AnEmptyAnswerIsRejected", "balanced", std::nullopt, std::string(DICTATION),
                   "<<< >>>", std::string(DICTATION), true},
        AnswerCase{"ARefusalIsRejected", "balanced", std::nullopt, std::string(DICTATION),
                   "I'm sorry, but I can't help with that.", std::string(DICTATION), true},
        AnswerCase{"ARefusalOfARefusalIsKept", "minimal", std::nullopt,
                   "i am sorry i cannot come tomorrow", "I am sorry, I cannot come tomorrow.",
                   "I am sorry, I cannot come tomorrow.", false},
        AnswerCase{"ARefusalUnderAnInstructionIsKept", "balanced", "Reply as a butler.",
                   std::string(DICTATION), "I'm sorry, sir, the plan is Friday.",
                   "I'm sorry, sir, the plan is Friday.", false},
        AnswerCase{"AnEchoOfTheRulesIsRejected", "balanced", std::nullopt, std::string(DICTATION),
                   "Sure. I will Do Not Invent anything: " + std::string(CLEANED),
                   std::string(DICTATION), true},
        AnswerCase{"AnEchoTheInstructionAsksForIsKept", "balanced",
                   "Start with the words do not invent.", std::string(DICTATION),
                   "Do not invent: the plan is Friday.", "Do not invent: the plan is Friday.",
                   false}),
    [](const auto& info) { return info.param.name; });

TEST_F(Enhance, ACutOffGeminiPieceIsKeptWhileTheOthersAreEnhanced) {
    // Each half is 3497 characters, so with the blank line the text has 6996 and goes out as two
    // pieces.
    const std::string first = words_of(3500, 'a');
    const std::string second = words_of(3500, 'b');
    gemini_.set_responder([&](const RecordedRequest& request) {
        // The finish reason decides: "partial" is thrown away and the first piece keeps its own
        // text. This sets truncated and not rejected, which is reserved for answers that fail the
        // checks.
        if (gemini_piece(request) == first)
            return test::gemini_text_answer("partial", "MAX_TOKENS");
        return test::gemini_text_answer("Second, cleaned.");
    });

    auto result = run(first + "\n\n" + second);

    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->chunks, 2U);
    EXPECT_TRUE(result->truncated);
    EXPECT_FALSE(result->rejected);
    EXPECT_EQ(result->text, first + "\n\nSecond, cleaned.");
}

// The spelling is corrected after each piece is settled, so it reaches the first piece, whose
// answer is refused, as well as the accepted second one. Here "quilan" becomes "Quillan" in both.
TEST_F(Enhance, TheVocabularyIsSpelledInEveryPieceEvenAKeptOne) {
    state_.settings.lock_unchecked()->custom_vocabulary = "Quillan";
    const std::string first = words_of(3500, 'a') + " quilan";
    const std::string second = words_of(3500, 'b');
    gemini_.set_responder([&](const RecordedRequest& request) {
        if (gemini_piece(request) == first)
            return test::gemini_text_answer("I cannot do that.");
        return test::gemini_text_answer("Ask quilan.");
    });

    auto result = run(first + "\n\n" + second);

    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(result->rejected);
    EXPECT_EQ(result->text, words_of(3500, 'a') + " Quillan\n\nAsk Quillan.");
    EXPECT_THAT(gemini_system(gemini_.requests().at(0)),
                HasSubstr("spell them exactly like this when you hear them: Quillan."));
}

// The 503 is followed by one repeat of the same request. The fake sleeper records the pause, and a
// single wait of 0ms shows that the repeat was not delayed.
TEST_F(Enhance, AGeminiServerErrorIsAskedAgainAtOnce) {
    gemini_.push({.status = 503, .body = "overloaded"});
    gemini_.push(test::gemini_text_answer(CLEANED));

    auto result = run(DICTATION);

    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->text, CLEANED);
    EXPECT_EQ(gemini_.requests().size(), 2U);
    EXPECT_THAT(fakes_.sleeper.waits(), ElementsAre(0ms));
}

TEST_F(Enhance, AGeminiTimeOutIsNotAskedAgain) {
    // The answer is held back far longer than the 300ms allowed below, so the client's own timeout
    // ends the call.
    gemini_.push({.body = "{}", .delay = 30s});

    auto result = run({.text = std::string(DICTATION)}, 300ms);

    ASSERT_FALSE(result);
    EXPECT_EQ(fault_of(result.error()), Fault::UpstreamTimeout);
    EXPECT_EQ(user_sentence(result.error()), ENHANCE_UNAVAILABLE_MESSAGE);
    // One request shows that a time-out is excluded from the repeat a server error gets, so the
    // user does not wait twice.
    EXPECT_EQ(gemini_.requests().size(), 1U);
}

TEST_F(Enhance, AGeminiModelWithoutAKeyIsTheNoKeyError) {
    // use_route() has already stored a key, so it has to be removed after the fixture is built.
    state_.settings.lock_unchecked()->gemini_api_key.clear();

    auto result = run(DICTATION);

    ASSERT_FALSE(result);
    EXPECT_EQ(user_sentence(result.error()), "No API key configured — open Settings");
    EXPECT_TRUE(gemini_.requests().empty());
}

// The result covers the whole text or is an error; no partly enhanced text is returned. The status
// and body remain in the classified detail, while the user's sentence leaves them out.
TEST_F(Enhance, AFailedPieceDropsTheEarlierResults) {
    const std::string first = words_of(3500, 'a');
    // A responder and not a queue, because a server error can be asked again and each attempt must
    // meet the same 500.
    gemini_.set_responder([&](const RecordedRequest& request) {
        if (gemini_piece(request) == first)
            return test::gemini_text_answer("First, cleaned.");
        return FakeAnswer{.status = 500, .body = "boom"};
    });

    auto result = run(first + "\n\n" + words_of(3500, 'b'));

    ASSERT_FALSE(result);
    EXPECT_EQ(user_sentence(result.error()), ENHANCE_UNAVAILABLE_MESSAGE);
    EXPECT_EQ(result.error().classified_detail(), "Gemini HTTP 500: boom");
}

// One failing answer of a service, with the sentence the user sees and the fault recorded for it.
// Several faults share a sentence, so both are checked.
struct FailureCase {
    std::string name;
    Route route;
    FakeAnswer answer;
    std::string sentence;
    Fault fault;
};

class EnhanceFailure : public Enhance, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EnhanceFailure, ShowsTheSentenceOfItsKind) {
    const FailureCase& c = GetParam();
    use_route(c.route);
    FakeService& service = c.route == Route::Gemini  ? gemini_
                           : c.route == Route::Relay ? relay_
                                                     : openrouter_;
    // Gives the same answer to every request, so a repeated attempt cannot run out of answers or
    // turn the failure into a success.
    service.set_responder([&](const RecordedRequest&) { return c.answer; });

    auto result = run(DICTATION);

    ASSERT_FALSE(result);
    EXPECT_EQ(user_sentence(result.error()), c.sentence);
    EXPECT_EQ(fault_of(result.error()), c.fault);
}

// FailureCase holds std::string, so the two shared sentences are built once here, ahead of the
// cases that use them.
const std::string UNAVAILABLE(ENHANCE_UNAVAILABLE_MESSAGE);
const std::string QUOTA(ENHANCE_QUOTA_MESSAGE);

// The status alone does not settle the fault. A Gemini 400 is a bad key because its body says so,
// and an answer from OpenRouter with empty choices counts as an outage. A 402 and a 429 differ in
// fault but both show the quota sentence. The relay's 403 adds the reason to the sign-in sentence.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnhanceFailure,
    ::testing::Values(
        FailureCase{"GeminiOutage",
                    Route::Gemini,
                    {.status = 503, .body = "down"},
                    UNAVAILABLE,
                    Fault::UpstreamUnavailable},
        FailureCase{"GeminiModelGone",
                    Route::Gemini,
                    {.status = 404, .body = "no model"},
                    UNAVAILABLE,
                    Fault::ModelUnavailable},
        FailureCase{"GeminiQuota",
                    Route::Gemini,
                    {.status = 429, .body = R"({"error":{"message":"quota per minute"}})"},
                    QUOTA,
                    Fault::RateLimited},
        FailureCase{"GeminiKeyRejected",
                    Route::Gemini,
                    {.status = 400, .body = R"({"error":{"message":"API key not valid"}})"},
                    "Invalid API key — check Settings",
                    Fault::BadApiKey},
        FailureCase{"OpenRouterCredits",
                    Route::OpenRouter,
                    {.status = 402, .body = "none"},
                    QUOTA,
                    Fault::QuotaExceeded},
        FailureCase{"OpenRouterGatewayTimeOut",
                    Route::OpenRouter,
                    {.status = 524, .body = ""},
                    UNAVAILABLE,
                    Fault::UpstreamTimeout},
        FailureCase{"OpenRouterNoText", Route::OpenRouter,
                    test::json_answer({{"choices", Json::array()}}), UNAVAILABLE,
                    Fault::UpstreamUnavailable},
        FailureCase{"RelayRateLimit",
                    Route::Relay,
                    {.status = 429, .body = "slow down"},
                    QUOTA,
                    Fault::RateLimited},
        FailureCase{"RelaySignInRefused",
                    Route::Relay,
                    {.status = 403, .body = "Email domain not allowed"},
                    "Your session has expired — please sign in again. Because: this account is "
                    "not allowed to use Quillan",
                    Fault::AuthRejected},
        FailureCase{"RelayOutage",
                    Route::Relay,
                    {.status = 500, .body = "down"},
                    UNAVAILABLE,
                    Fault::UpstreamUnavailable}),
    [](const auto& info) { return info.param.name; });

TEST_F(Enhance, AnUnreachableServiceIsAnOutage) {
    // Supplies an address that refuses connections, so the call fails before any HTTP status
    // exists.
    const test::RefusingPort refusing;
    auto services_now = services();
    services_now.gemini_base_url = refusing.base_url();

    // Calls enhance() directly, since run() would fetch the services again and lose the changed
    // address. The timeout is left to its default.
    auto result = enhance(state_, {.text = std::string(DICTATION)}, services_now);

    ASSERT_FALSE(result);
    EXPECT_EQ(fault_of(result.error()), Fault::NetworkOffline);
    EXPECT_EQ(user_sentence(result.error()), ENHANCE_UNAVAILABLE_MESSAGE);
}

TEST_F(Enhance, AFailedSignInIsPassedOnUnchanged) {
    use_route(Route::Relay);
    // Replaces the token source before run() gathers the services. The failure therefore arises
    // before the relay is contacted, as its empty request list confirms.
    fakes_.id_token = [](AppState&) -> Result<std::string> {
        return fail(AppError::reauth_required());
    };

    auto result = run(DICTATION);

    ASSERT_FALSE(result);
    // The kind survives, so the caller can still ask for a new sign-in; it is not folded into the
    // general unavailable message.
    EXPECT_EQ(result.error().kind(), AppError::Kind::ReAuthRequired);
    EXPECT_TRUE(relay_.requests().empty());
}

// Goes through the command table instead of enhance(), covering how the arguments are read and how
// the reply is written. No TextServices can be passed in this way, so the fake is reached through
// the environment variable, which has to be set before the command runs.
TEST(EnhanceCommand, AnswersTheResultAsAPageReceivesIt) {
    FakeService gemini;
    test::ScopedEnv gemini_url("QUILLAN_GEMINI_URL", gemini.base_url().c_str());
    gemini.push(test::gemini_text_answer(CLEANED));
    test::TempDir dir;
    test::FakeAppHandle app;
    // Filled in completely before the state is created, because it is moved into it. The model
    // name selects the Gemini route and the saved level is the one a null argument falls back to.
    Settings settings;
    settings.model_name = "gemini-3.5-flash";
    settings.gemini_api_key = std::string(API_KEY);
    settings.enhancement_level = "minimal";
    app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, std::move(settings),
                                   std::nullopt, std::nullopt, std::nullopt);
    const CommandTable table = build_command_table();

    // A null level counts as not given, so the reply shows the saved "minimal", whereas the
    // instruction comes from the argument.
    const CommandReply reply =
        test::call_command(table, app, "enhance_text",
                           {{"text", DICTATION}, {"level", nullptr}, {"customPrompt", "Tidy."}});

    ASSERT_TRUE(reply.ok) << reply.json;
    // Parsing and dumping the reply again removes differences in spacing, while the comparison
    // still covers every key and its order.
    EXPECT_EQ(Json::parse(reply.json).dump(),
              fmt::format(R"({{"text":"{}","level":"minimal","levelLabel":"Minimal",)"
                          R"("customPrompt":"Tidy.","chunks":1,"truncated":false,)"
                          R"("changed":true,"levelApplied":true,"rejected":false}})",
                          CLEANED));
    EXPECT_EQ(gemini.requests().at(0).query, "");
    EXPECT_EQ(gemini.requests().at(0).header("x-goog-api-key"), API_KEY);
}

}  // namespace
}  // namespace quillan
