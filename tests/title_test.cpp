#include <gtest/gtest.h>

#include <string>

#include "models/note_title.hpp"

namespace quillan {
namespace {

struct TitleCase {
    std::string name;
    std::string text;
    std::optional<std::string> title;
};

class HeuristicTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(HeuristicTitle, GivesTheExpectedTitle) {
    EXPECT_EQ(heuristic_title(GetParam().text), GetParam().title);
}

const std::string SIXTY_LETTERS(60, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, HeuristicTitle,
    ::testing::Values(
        // The first sentence is 12 characters, too short, so the next one joins it.
        TitleCase{"ShortFirstSentenceJoinsTheNext", "hello world. this is a test of the system",
                  "Hello world. this is a test of the system"},
        TitleCase{"CyrillicLosesItsFinalStop", "Купить молоко и хлеб, потом забрать детей.",
                  "Купить молоко и хлеб, потом забрать детей"},
        TitleCase{"EmptyGivesNone", "", std::nullopt},
        TitleCase{"BlankGivesNone", " \t\n\u3000", std::nullopt},
        TitleCase{"OverlongFirstWordIsCutAt48", SIXTY_LETTERS, "X" + std::string(47, 'x')},
        TitleCase{"SentencesGrowUntilPastFifteen", "Hi. Ok. Sure thing, yes",
                  "Hi. Ok. Sure thing, yes"},
        TitleCase{"QuestionMarkStays", "Wait — what?", "Wait — what?"},
        TitleCase{"TrailingHyphenAndSpaceGo", "Notes: item one -", "Notes: item one"},
        TitleCase{"OnlyPunctuationGivesNone", "...", std::nullopt},
        TitleCase{"FullUpperCaseMapping", "ßtraße ist lang und breit genug",
                  "SStraße ist lang und breit genug"},
        // Words are added while they fit in 48 characters; the first that does not ends it.
        TitleCase{"StopsAtFirstWordThatDoesNotFit",
                  "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda",
                  "Alpha beta gamma delta epsilon zeta eta theta"},
        TitleCase{"LeadEndsAtLineFeed", "buy milk and bread\nthen pick up the kids",
                  "Buy milk and bread"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillan
