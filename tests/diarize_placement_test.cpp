// Speaker turns placed back onto their transcript: the tolerant quote search, the order rules,
// the renumbered labels, the windows of long transcripts and the timeline; and the model
// answer reader and the labelled transcript.
#include "domain/speakers/placement.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/speakers/turn_text.hpp"

namespace quillan {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// The window offset counts normalised characters, not bytes or source characters. With the default
// of 0 the quote is searched from the start of the transcript.
ParsedTurn turn(std::string label, std::string quote, std::size_t window_offset = 0) {
    return {.label = std::move(label), .quote = std::move(quote), .window_offset = window_offset};
}

// Whole turns are compared with these, so an expected turn built here also demands that no start
// time was set, which is the result when the timeline passed in is empty.
SpeakerTurn untimed(std::string speaker, std::string text) {
    return {.speaker = std::move(speaker), .text = std::move(text), .start_ms = std::nullopt};
}

TEST(NormalizeForMatch, KeepsLowerCasedAlphanumericsWithTheirSourceCharacters) {
    const NormalizedText normalized = normalize_for_match("Hé, Wörld 42!");
    EXPECT_EQ(normalized.chars, U"héwörld42");
    // Source positions count characters, not bytes: é and ö take two bytes each in UTF-8, yet W is
    // at 4 and the digits are at 10 and 11.
    EXPECT_THAT(normalized.source, ElementsAre(0, 1, 4, 5, 6, 7, 8, 10, 11));
    // Blanks and punctuation are dropped from the text but leave a trace here: h, w and 4 are
    // flagged because they open a word. The placement uses these flags to choose between several
    // hits.
    EXPECT_THAT(normalized.word_start,
                ElementsAre(true, false, true, false, false, false, false, true, false));
}

// Lower-casing İ gives i followed by the combining dot U+0307, so the normalised text can be
// longer than its source. Both characters point back to source 0, which lets a match be turned
// into a cut in the original text.
TEST(NormalizeForMatch, ACapitalDottedIBecomesTwoCharactersOfOneSource) {
    const NormalizedText normalized = normalize_for_match("İz");
    EXPECT_EQ(normalized.chars, U"i\u0307z");
    EXPECT_THAT(normalized.source, ElementsAre(0, 0, 1));
}

TEST(NormalizedOffset, CountsTheNormalisedCharactersBeforeAnIndex) {
    EXPECT_EQ(normalized_offset("Ab, cd", 0), 0U);
    // Index 4 is the c. Of the four characters before it A and b are kept, while the comma and the
    // blank are dropped.
    EXPECT_EQ(normalized_offset("Ab, cd", 4), 2U);
    // İ contributes two characters by itself, the full stop and the blank none.
    EXPECT_EQ(normalized_offset("İ. x", 3), 2U);
    // An index past the end counts the entire text instead of failing.
    EXPECT_EQ(normalized_offset("short", 99), 5U);
}

TEST(PlaceSpeakerTurns, WorkedExampleCutsTheTranscriptAtEachQuote) {
    const std::string transcript = "Hello, how are you today? I'm fine, thanks. And you?";
    // The quotes lack the transcript's punctuation and still match, since both sides are
    // normalised. A turn runs up to the start of the next one and is then trimmed, so "today?",
    // which the first quote leaves out, stays with its speaker.
    const auto turns =
        place_speaker_turns(transcript,
                            {turn("Speaker 1", "Hello how are you"),
                             turn("Speaker 2", "I'm fine thanks"), turn("Speaker 1", "And you")},
                            {});
    EXPECT_THAT(turns, ElementsAre(untimed("Speaker 1", "Hello, how are you today?"),
                                   untimed("Speaker 2", "I'm fine, thanks."),
                                   untimed("Speaker 1", "And you?")));
}

TEST(PlaceSpeakerTurns, AQuoteChangedNearItsEndIsFoundByItsPrefix) {
    const std::string transcript =
        "Let us begin. The budget review happens on Thursday morning, before the board meets.";
    // Quote and transcript agree on "The budget review happens on", 24 of the quote's 47
    // normalised characters, and part at Thursday against Friday. That shared beginning is enough
    // to place the turn.
    const auto turns =
        place_speaker_turns(transcript,
                            {turn("A", "Let us begin"),
                             turn("B", "The budget review happens on Friday evening after lunch")},
                            {});
    ASSERT_EQ(turns.size(), 2U);
    // The words come from the transcript, so the model's altered ending does not reach the result.
    EXPECT_EQ(turns[1].text,
              "The budget review happens on Thursday morning, before the board meets.");
}

TEST(PlaceSpeakerTurns, AWordStartIsPreferredToAnEarlierOccurrenceInsideAWord) {
    // Once blanks are dropped, "pillars" occurs twice, first as the tail of Caterpillars. Taking
    // that first hit would cut a word in two, so the hit that begins at a word start wins.
    const std::string transcript = "We met at the mill. Caterpillars crawl. Pillars hold the roof.";
    const auto turns =
        place_speaker_turns(transcript, {turn("A", "We met"), turn("B", "pillars")}, {});
    EXPECT_THAT(turns, ElementsAre(untimed("Speaker 1", "We met at the mill. Caterpillars crawl."),
                                   untimed("Speaker 2", "Pillars hold the roof.")));
}

TEST(PlaceSpeakerTurns, AQuoteFoundOnlyInsideWordsTakesItsFirstOccurrence) {
    // The word start is a preference and not a condition: with no better hit the cut falls inside
    // Caterpillars and leaves "Cater" with the previous speaker.
    const std::string transcript = "We met at the mill. Caterpillars crawl slowly.";
    const auto turns =
        place_speaker_turns(transcript, {turn("A", "We met"), turn("B", "pillars")}, {});
    EXPECT_THAT(turns, ElementsAre(untimed("Speaker 1", "We met at the mill. Cater"),
                                   untimed("Speaker 2", "pillars crawl slowly.")));
}

TEST(PlaceSpeakerTurns, ATurnQuotedBeforeThePreviousOneIsDroppedAndLaterTurnsStillPlaced) {
    const std::string transcript = "Good morning all. Shall we start? Yes, let us go. Fine by me.";
    // "Shall we start" is placed at character 18, and "Good morning" lies before it, so that turn
    // is skipped without moving the search position; otherwise the two later quotes could be lost.
    // Its words go to the first placed turn, which reaches back to the start.
    const auto turns = place_speaker_turns(transcript,
                                           {turn("1", "Shall we start"), turn("2", "Good morning"),
                                            turn("2", "Yes let us go"), turn("3", "Fine by me")},
                                           {});
    EXPECT_THAT(turns, ElementsAre(untimed("Speaker 1", "Good morning all. Shall we start?"),
                                   untimed("Speaker 2", "Yes, let us go."),
                                   untimed("Speaker 3", "Fine by me.")));
}

TEST(PlaceSpeakerTurns, AQuoteIsNeverSearchedBeforeItsWindow) {
    const std::string transcript = "Alpha beta gamma delta. Alpha beta gamma delta again.";
    // Character 24 is the second Alpha and 19 letters come before it, so the offset is 19. The
    // search works in normalised characters, and passing 24 itself would start it five letters too
    // late.
    const std::size_t second_window = normalized_offset(transcript, 24);
    // Without its window offset the second quote would be found in the first sentence.
    const auto turns = place_speaker_turns(
        transcript, {turn("A", "Alpha"), turn("w1:A", "gamma delta", second_window)}, {});
    // From 19 on, "gamma delta" is found at normalised position 28. The labels A and w1:A count as
    // two speakers, so equal names from different windows can be kept apart by a prefix.
    EXPECT_THAT(turns, ElementsAre(untimed("Speaker 1", "Alpha beta gamma delta. Alpha beta"),
                                   untimed("Speaker 2", "gamma delta again.")));
}

TEST(PlaceSpeakerTurns, NoQuoteFoundGivesOneTurnOfTheWholeTrimmedTranscript) {
    const std::string transcript = "  Nothing of what was quoted is here.\n";
    // The transcript has 38 characters and the timeline 39, which is close enough for a time to be
    // given.
    const std::vector<TimelineSpan> timeline = {{.chars = 39, .duration_ms = 9000}};
    // Neither an unmatched quote nor an empty one places a turn, which leads to the fallback of
    // one turn.
    const auto turns = place_speaker_turns(
        transcript, {turn("Speaker 2", "completely different words"), turn("Speaker 3", "")},
        timeline);
    ASSERT_EQ(turns.size(), 1U);
    // The fallback turn gets number 1, whatever labels the model gave, here 2 and 3.
    EXPECT_EQ(turns[0].speaker, "Speaker 1");
    EXPECT_EQ(turns[0].text, "Nothing of what was quoted is here.");
    // The time is that of the transcript's start. Timing the first letter instead, 2 of 39
    // characters into 9 s, would give about 461 ms.
    EXPECT_EQ(turns[0].start_ms, 0U);
}

TEST(PlaceSpeakerTurns, WordsBeforeTheFirstQuoteBelongToTheFirstTurn) {
    // The first quote begins after "Right,", yet its turn takes in the text from character 0.
    // Otherwise the opening words would belong to nobody and be missing from the labelled
    // transcript.
    const auto turns = place_speaker_turns("Um, so. Right, the plan is simple. Agreed.",
                                           {turn("X", "the plan is"), turn("Y", "Agreed")}, {});
    EXPECT_THAT(turns, ElementsAre(untimed("Speaker 1", "Um, so. Right, the plan is simple."),
                                   untimed("Speaker 2", "Agreed.")));
}

TEST(PlaceSpeakerTurns, LabelsDifferingInCaseOrSpacesAreOneSpeakerNumberedByFirstAppearance) {
    const std::string transcript = "one one one. two two two. three three. four four. five five.";
    // Numbers follow the order of first use, not the model's own: its Speaker 3 becomes 1, its
    // Speaker 2 in three spellings stays 2, and its Speaker 1 becomes 3.
    const auto turns =
        place_speaker_turns(transcript,
                            {turn("Speaker 3", "one one one"), turn("speaker 2", "two two two"),
                             turn(" Speaker 2 ", "three three"), turn("Speaker 2", "four four"),
                             turn("Speaker 1", "five five")},
                            {});
    // Neighbouring turns of one speaker are not joined: the three by Speaker 2 stay three turns.
    EXPECT_THAT(turns, ElementsAre(Field(&SpeakerTurn::speaker, "Speaker 1"),
                                   Field(&SpeakerTurn::speaker, "Speaker 2"),
                                   Field(&SpeakerTurn::speaker, "Speaker 2"),
                                   Field(&SpeakerTurn::speaker, "Speaker 2"),
                                   Field(&SpeakerTurn::speaker, "Speaker 3")));
}

TEST(PlaceSpeakerTurns, TurnsAreTimedFromTheirStartCharacters) {
    // 40 characters over two spans of 20 characters and 10 s each.
    const std::string transcript = "Aaaa bbbb cccc dddd. Eeee ffff gggg hhh.";
    // Guards the arithmetic below: the timeline covers 40 characters, and a changed text could
    // move the second quote away from character 26.
    ASSERT_EQ(transcript.size(), 40U);
    const std::vector<TimelineSpan> timeline = {{.chars = 20, .duration_ms = 10'000},
                                                {.chars = 20, .duration_ms = 10'000}};
    const auto turns =
        place_speaker_turns(transcript, {turn("A", "Aaaa bbbb"), turn("B", "ffff gggg")}, timeline);
    ASSERT_EQ(turns.size(), 2U);
    EXPECT_EQ(turns[0].start_ms, 0U);
    EXPECT_EQ(turns[1].start_ms, 13'000U);  // character 26: 10 s + 6/20 of 10 s
}

// A timeline total set against a transcript length, both in characters, and whether a start time
// is expected from the pair.
struct ToleranceCase {
    std::uint64_t total;
    std::size_t transcript_chars;
    bool used;
};

class TimelineTolerance : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(TimelineTolerance, TheTimelineIsUsedOnlyWhenItsTotalIsCloseToTheTranscript) {
    const ToleranceCase& c = GetParam();
    const std::string transcript(c.transcript_chars, 'a');
    // The quote matches at the first character in all the cases, so what differs between them is
    // whether the turn gets a time.
    const auto turns = place_speaker_turns(transcript, {turn("A", "aaaaaaaa")},
                                           {{.chars = c.total, .duration_ms = 60'000}});
    ASSERT_EQ(turns.size(), 1U);
    EXPECT_EQ(turns[0].start_ms.has_value(), c.used);
}

// The pairs sit on the edge: at about 1,000 characters a gap of 20 passes and 21 fails, at 5,000 a
// gap of 100 passes and 101 fails. That is 2% of the transcript and not of the total, as 2% of
// 4,900 would be 98. A total of 0 is refused although it is just 10 away, because it has no
// characters to spread the time over.
INSTANTIATE_TEST_SUITE_P(Cases, TimelineTolerance,
                         ::testing::Values(ToleranceCase{1000, 1020, true},
                                           ToleranceCase{1000, 1021, false},
                                           ToleranceCase{4900, 5000, true},
                                           ToleranceCase{4899, 5000, false},
                                           ToleranceCase{0, 10, false}));

TEST(CharOffsetToMs, InterpolatesInsideASpanAndStopsAtTheTotal) {
    const std::vector<TimelineSpan> spans = {{.chars = 100, .duration_ms = 30'000},
                                             {.chars = 100, .duration_ms = 30'000}};
    EXPECT_EQ(char_offset_to_ms(0, spans), 0U);
    EXPECT_EQ(char_offset_to_ms(50, spans), 15'000U);
    // The first span's 30 s plus 50/100 of the second span's 30 s.
    EXPECT_EQ(char_offset_to_ms(150, spans), 45'000U);
    // Past the end the time stays at the sum of both durations.
    EXPECT_EQ(char_offset_to_ms(500, spans), 60'000U);
    EXPECT_EQ(char_offset_to_ms(3, {}), std::nullopt);
    // A duration without characters gives no time, since the share within the span would need a
    // division by zero.
    EXPECT_EQ(char_offset_to_ms(3, {{.chars = 0, .duration_ms = 500}}), std::nullopt);
}

TEST(CharOffsetToMs, SaturatesInsteadOfWrapping) {
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // Offset 10 is past both one-character spans, so both durations are added. Plain 64-bit
    // addition would wrap to huge - 1, so the sum has to stop at the largest value.
    EXPECT_EQ(char_offset_to_ms(
                  10, {{.chars = 1, .duration_ms = huge}, {.chars = 1, .duration_ms = huge}}),
              huge);
}

// These are sizes in bytes, which equal characters for the ASCII texts it is used with.
std::vector<std::size_t> window_sizes(const std::vector<DiarizeWindow>& windows) {
    std::vector<std::size_t> sizes;
    for (const DiarizeWindow& window : windows)
        sizes.push_back(window.text.size());
    return sizes;
}

TEST(DiarizeWindows, UpToTheWindowSizeTheTranscriptIsOneUntouchedWindow) {
    // Exactly the limit, leading blanks included, still fits one window. The text is not trimmed,
    // so positions in the window remain positions in the transcript.
    const std::string transcript = "  " + std::string(DIARIZE_WINDOW_CHARS - 2, 'a');
    const auto windows = diarize_windows(transcript);
    ASSERT_EQ(windows.size(), 1U);
    EXPECT_EQ(windows[0].first_char, 0U);
    EXPECT_EQ(windows[0].text, transcript);
}

TEST(DiarizeWindows, WithoutSentenceEndsWindowsAreCutAtTheFullSize) {
    const auto windows = diarize_windows(std::string(90'000, 'a'));
    EXPECT_THAT(window_sizes(windows), ElementsAre(40'000, 40'000, 10'000));
    // A window's first_char is the sum of the sizes before it, which turns a position in the
    // window into one in the transcript.
    EXPECT_EQ(windows[1].first_char, 40'000U);
    EXPECT_EQ(windows[2].first_char, 80'000U);
}

TEST(DiarizeWindows, AWindowEndsAfterTheLastSentenceEndAboveTheFloor) {
    std::string transcript(50'000, 'a');
    transcript[29'999] = '.';  // below the floor: ignored
    // Both marks lie above the floor and within the first 40,000 characters. The later one wins,
    // and a line break counts as a sentence end, so the window closes right after position 35,000
    // and holds 35,001 characters.
    transcript[33'000] = '?';
    transcript[35'000] = '\n';
    const auto windows = diarize_windows(transcript);
    EXPECT_THAT(window_sizes(windows), ElementsAre(35'001, 14'999));
    EXPECT_EQ(windows[1].first_char, 35'001U);
}

TEST(DiarizeWindows, CountsCharactersNotBytesAndDropsBlankWindows) {
    // Two-byte letters, then a blank tail that makes a window of its own.
    std::string transcript;
    // Counted in characters, the letters fill the first window of 40,000 exactly and the 5,000
    // blanks form a second one, which is dropped. Counted in bytes, the cut would fall after
    // 20,000 letters.
    for (int i = 0; i < 40'000; ++i)
        transcript += "ж";
    transcript += std::string(5'000, ' ');
    const auto windows = diarize_windows(transcript);
    ASSERT_EQ(windows.size(), 1U);
    EXPECT_EQ(windows[0].text.size(), 80'000U);
}

TEST(ParseDiarizeReply, ReadsTheFirstObjectAroundFencesAndProse) {
    // The brace inside "agreed } then" must not end the object, so the scan has to know when it is
    // inside a string. The prose on both sides and the unknown key "extra" are passed over.
    const auto turns = parse_diarize_reply(
        "Here you go:\n```json\n{\"turns\":[{\"speaker\":\" Speaker 2 \",\"start\":\" so we "
        "agreed } then \"},{\"start\":\"fine\"}],\"extra\":1}\n```\nThanks!");
    ASSERT_TRUE(turns) << turns.error();
    ASSERT_EQ(turns->size(), 2U);
    EXPECT_EQ((*turns)[0].label, "Speaker 2");
    EXPECT_EQ((*turns)[0].quote, "so we agreed } then");
    // An element without a speaker takes this default label instead of being dropped.
    EXPECT_EQ((*turns)[1].label, "Speaker 1");
    EXPECT_EQ((*turns)[1].quote, "fine");
}

TEST(ParseDiarizeReply, UsesTextWhenStartIsMissingAndDropsElementsWithNeither) {
    // Two of five elements survive. B has no words, C has a number as its start and its text is
    // not used in its place, and "loose" is no object. The last one has a number as speaker, which
    // costs it the label but not the turn.
    const auto turns = parse_diarize_reply(
        R"({"turns":[{"speaker":"A","text":"from text"},{"speaker":"B"},{"speaker":"C",)"
        R"("start":7,"text":"ignored"},"loose",{"speaker":4,"start":"kept"}]})");
    ASSERT_TRUE(turns) << turns.error();
    ASSERT_EQ(turns->size(), 2U);
    EXPECT_EQ((*turns)[0].quote, "from text");
    EXPECT_EQ((*turns)[1].label, "Speaker 1");
    EXPECT_EQ((*turns)[1].quote, "kept");
}

// The name becomes the test's suffix, which googletest limits to letters, digits and underscores.
// The detail is the entire error, compared word for word.
struct UnusableReply {
    std::string name;
    std::string answer;
    std::string detail;
};

class ParseDiarizeReplyFailure : public ::testing::TestWithParam<UnusableReply> {};

TEST_P(ParseDiarizeReplyFailure, NamesWhatIsWrong) {
    const auto turns = parse_diarize_reply(GetParam().answer);
    ASSERT_FALSE(turns);
    EXPECT_EQ(turns.error(), GetParam().detail);
}

// In FirstObjectNeverClosed four braces open and three close, so the search fails; the complete
// object nested at its end must not be used instead. The reply quoted in the error is trimmed, as
// in NoBrace, and cut after 120 characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDiarizeReplyFailure,
    ::testing::Values(
        UnusableReply{"NoBrace", "  I could not find any speakers.  ",
                      "no JSON object in the model's reply: I could not find any speakers."},
        UnusableReply{"FirstObjectNeverClosed",
                      R"({"turns": [ {"start":"a"} ]  {"turns":[{"start":"b"}]})",
                      R"(no JSON object in the model's reply: {"turns": [ {"start":"a"} ]  )"
                      R"({"turns":[{"start":"b"}]})"},
        UnusableReply{"QuotedAtMost120Characters", std::string(200, 'x'),
                      "no JSON object in the model's reply: " + std::string(120, 'x')},
        UnusableReply{"NoTurnsArray", R"({"turns": {"start": "a"}})",
                      "reply has no \"turns\" array"},
        UnusableReply{"NoUsableTurns", R"({"turns": [{"start": "  "}, {"speaker": "A"}]})",
                      "reply contained no usable turns"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseDiarizeReply, InvalidJsonNamesTheReaderReasonWithoutTheAnswer) {
    // The comma after the last element is invalid JSON, but the braces balance, so the object is
    // found and the failure comes from the JSON reader. Its message must not repeat the reply,
    // whose quotes are words somebody spoke.
    const auto turns = parse_diarize_reply(R"({"turns": [{"start": "secret words"},]})");
    ASSERT_FALSE(turns);
    EXPECT_THAT(turns.error(), ::testing::StartsWith("reply was not valid JSON: "));
    EXPECT_THAT(turns.error(), ::testing::Not(::testing::HasSubstr("secret words")));
}

TEST(FormatSpeakerTranscript, StampsMinutesBelowAnHourAndHoursFromOneHourOn) {
    // Fractions of a second are cut off, so 3,599,999 ms shows 59:59 and one millisecond more
    // shows 1:00:00. Minutes are padded to two digits, hours are not; 37,325 s is 10 h, 22 min and
    // 5 s.
    const std::vector<SpeakerTurn> turns = {
        {.speaker = "Speaker 1", .text = "Hi.", .start_ms = 65'000},
        {.speaker = "Speaker 2", .text = "Late.", .start_ms = 3'600'000},
        {.speaker = "Speaker 1", .text = "Edge.", .start_ms = 3'599'999},
        {.speaker = "Speaker 2", .text = "Untimed.", .start_ms = std::nullopt},
        {.speaker = "Speaker 1", .text = "Long.", .start_ms = 37'325'000},
    };
    // Turns keep the order given even where the times go backwards. A turn without a time has no
    // bracket, and no blank line follows the last turn.
    EXPECT_EQ(format_speaker_transcript(turns),
              "[01:05] Speaker 1: Hi.\n\n[1:00:00] Speaker 2: Late.\n\n[59:59] Speaker 1: "
              "Edge.\n\nSpeaker 2: Untimed.\n\n[10:22:05] Speaker 1: Long.");
}

}  // namespace
}  // namespace quillan
