// Speaker separation of a note against loopback fakes of the three services: what each route
// sends, how each failure ends (the note unchanged), windows of a long transcript, the bound on
// a request that never answers, and the four commands through the command table.
#include "commands/transcription/diarize.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "domain/speakers/placement.hpp"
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
using ::testing::Field;
using ::testing::HasSubstr;

constexpr std::string_view NOTE_ID = "5d0c2b8e-6f1a-4c3b-9e7d-2a4b6c8d0e1f";
constexpr std::string_view API_KEY = test::FakeTextServices::API_KEY;
constexpr std::string_view ID_TOKEN = test::FakeTextServices::ID_TOKEN;

// At 255 characters this is above the minimum of 200 and within one window, so a run sends one
// request. The text is ASCII, so a byte position is also a character position. The second turn
// begins at 84 and the third at 214.
const std::string MEETING =
    "Thanks for joining the call today. We need to settle the launch date before Friday. I "
    "think the second week of May works best for the team. That leaves enough time for "
    "testing, but marketing wants an earlier date. Then let us ask them tomorrow and decide.";

// The first label comes back in the third turn, so a run gives three turns but two speakers. The
// quotes are openings of sentences, not whole turns.
constexpr std::string_view MEETING_TURNS =
    R"({"turns":[{"speaker":"Speaker 1","start":"Thanks for joining the call today"},)"
    R"({"speaker":"Speaker 2","start":"I think the second week of May"},)"
    R"({"speaker":"Speaker 1","start":"Then let us ask them tomorrow"}]})";

Note meeting_note(std::string transcription = MEETING) {
    Note note;
    note.id = std::string(NOTE_ID);
    note.auto_title = "Launch date";
    note.transcription = std::move(transcription);
    note.created_at = UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 7 / 22}};
    // One span covers the text at 100 ms a character, so character n starts at n * 100 ms. Its
    // total equals the transcript's length, without which the placement could refuse to give
    // times. The size is read from the note because the parameter has been moved from by now.
    note.timeline = std::vector<TimelineSpan>{
        {.chars = note.transcription.size(), .duration_ms = note.transcription.size() * 100}};
    return note;
}

using Route = test::TextRoute;

class Diarize : public ::testing::Test {
  protected:
    // Gemini is the starting route; a test of another service switches before it runs.
    Diarize() { use_route(Route::Gemini); }

    void use_route(Route route) { fakes_.use_route(state_, route); }

    // The default is the real limit of two minutes, and the tests of a stalled service pass a
    // short one.
    Result<DiarizeResult> run(std::chrono::milliseconds timeout = DIARIZE_REQUEST_TIMEOUT) {
        return run_diarization(state_, NOTE_ID, fakes_.services(), timeout);
    }

    std::optional<std::vector<SpeakerTurn>> stored_speakers() {
        // The speakers are copied while the guard still holds the lock. An empty optional means
        // the note has no separation, which is not the same value as an empty list of turns.
        auto notes = state_.notes.lock_unchecked();
        return (*notes)[0].speakers;
    }

    // Members are built in this order, and it matters: the state takes the directory's path, and
    // the three references at the end bind to parts of fakes_.
    test::TempDir dir_;
    AppState state_{dir_.path(),  std::vector<Note>{meeting_note()},
                    Settings{},   std::nullopt,
                    std::nullopt, std::nullopt};
    test::FakeTextServices fakes_;
    FakeService& gemini_ = fakes_.gemini;
    FakeService& relay_ = fakes_.relay;
    FakeService& openrouter_ = fakes_.openrouter;
};

// When the meeting note's timeline puts the phrase.
std::uint64_t start_of(std::string_view phrase) {
    return char_offset_to_ms(MEETING.find(phrase), *meeting_note().timeline).value();
}

TEST_F(Diarize, GeminiRouteSendsTheWindowWithTheKeyInAHeaderAndStoresTheTurns) {
    // The fence around the JSON makes this run pass through the reader's search for the object as
    // well.
    gemini_.push(test::gemini_text_answer(fmt::format("```json\n{}\n```", MEETING_TURNS)));

    auto result = run();

    ASSERT_TRUE(result) << result.error().display();
    const std::vector<SpeakerTurn> expected = {
        {.speaker = "Speaker 1",
         .text = "Thanks for joining the call today. We need to settle the launch date before "
                 "Friday.",
         .start_ms = 0},
        {.speaker = "Speaker 2",
         .text = "I think the second week of May works best for the team. That leaves enough "
                 "time for testing, but marketing wants an earlier date.",
         .start_ms = start_of("I think")},
        {.speaker = "Speaker 1",
         .text = "Then let us ask them tomorrow and decide.",
         .start_ms = start_of("Then let")},
    };
    EXPECT_EQ(result->turns, expected);
    EXPECT_EQ(result->speaker_count, 2U);
    EXPECT_FALSE(result->windowed);
    EXPECT_TRUE(result->has_timestamps);
    // The reply alone does not show that anything was kept, so the same turns are looked for in
    // the open note and then in the saved file.
    EXPECT_EQ(stored_speakers(), expected);
    EXPECT_THAT(test::read_bytes(dir_ / "notes.json"), HasSubstr("I think the second week"));

    const auto requests = gemini_.requests();
    ASSERT_EQ(requests.size(), 1U);
    const RecordedRequest& seen = requests[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/v1beta/models/gemini-3.5-flash-lite:generateContent");
    EXPECT_EQ(seen.query, "") << "the key must never travel in the address";
    EXPECT_EQ(seen.header("x-goog-api-key"), API_KEY);
    // Comparing parsed values leaves spacing out of it. Prompt and transcript go through dump so
    // that quotes and line breaks in them are escaped. The meeting is short enough to get the
    // smallest budget, 512 tokens.
    EXPECT_EQ(
        Json::parse(seen.body),
        Json::parse(fmt::format(R"({{"systemInstruction":{{"parts":[{{"text":{}}}]}},)"
                                R"("contents":[{{"role":"user","parts":[{{"text":{}}}]}}],)"
                                R"("generationConfig":{{"temperature":0,"maxOutputTokens":512}}}})",
                                Json(DIARIZE_PROMPT).dump(), Json(MEETING).dump())));
    // Checked on the raw body, because the parsed numbers 0 and 0.0 compare as equal. The
    // OpenRouter request is expected to spell it 0.0.
    EXPECT_THAT(seen.body, HasSubstr(R"("temperature":0,)"));
}

TEST_F(Diarize, OpenRouterRouteSendsAChatWithThePromptAndTheWindowBudget) {
    use_route(Route::OpenRouter);
    openrouter_.push(test::chat_answer(MEETING_TURNS));

    auto result = run();

    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->turns.size(), 3U);
    const auto requests = openrouter_.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].path, "/api/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-or-shared");
    const Json body = Json::parse(requests[0].body);
    EXPECT_EQ(body["model"], "openai/gpt-4o-mini");
    // Prompt and transcript travel as two messages, the prompt first, so the spoken words are not
    // mixed into the instructions.
    EXPECT_EQ(body["messages"][0]["content"], DIARIZE_PROMPT);
    EXPECT_EQ(body["messages"][1]["content"], MEETING);
    EXPECT_EQ(body["max_tokens"], 512);
    EXPECT_THAT(requests[0].body, HasSubstr(R"("temperature":0.0)"));
    // Switching the route must not leave a request at one of the other two services.
    EXPECT_TRUE(gemini_.requests().empty());
    EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(Diarize, RelayRouteSendsTheWindowAndPromptWithTheBearerToken) {
    use_route(Route::Relay);
    relay_.push(test::relay_text_answer(MEETING_TURNS));

    auto result = run();

    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->turns.size(), 3U);
    const auto requests = relay_.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].path, "/v1/diarize");
    EXPECT_EQ(requests[0].header("Authorization"), fmt::format("Bearer {}", ID_TOKEN));
    // The whole body is compared, so the relay gets the two texts and no model name, temperature
    // or token budget.
    EXPECT_EQ(Json::parse(requests[0].body), (Json{{"text", MEETING}, {"system", DIARIZE_PROMPT}}));
}

TEST_F(Diarize, RelayServerErrorsAreRetriedWithinThreeAttempts) {
    use_route(Route::Relay);
    // Answers are handed out in the order they were pushed: the first attempt meets the 503 and
    // the second one gets the turns.
    relay_.push({.status = 503, .body = "busy"});
    relay_.push(test::relay_text_answer(MEETING_TURNS));

    auto result = run();

    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(relay_.requests().size(), 2U);
    // There is one pause between the two attempts. It is read from the sleeper's record, so the
    // test does not have to measure time.
    EXPECT_THAT(fakes_.sleeper.waits(), ElementsAre(400ms));
}

// A case checks both the sentence and the fault because two different faults can share one
// sentence, as a rejected OpenRouter key and a relay answer without text do below.
struct FailureCase {
    std::string name;
    Route route;
    std::vector<FakeAnswer> answers;
    std::string sentence;  // what the window is shown
    Fault fault;
};

class DiarizeFailure : public Diarize, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DiarizeFailure, EndsWithItsSentenceAndLeavesTheNoteUnchanged) {
    const FailureCase& c = GetParam();
    use_route(c.route);
    for (const FakeAnswer& answer : c.answers)
        fakes_.service(c.route).push(answer);

    auto result = run();

    ASSERT_FALSE(result);
    EXPECT_EQ(user_sentence(result.error()), c.sentence);
    EXPECT_EQ(fault_of(result.error()), c.fault);
    // A failed run may touch neither the open note nor the disk. Nothing in the test writes the
    // file beforehand, so its absence shows that no save took place.
    EXPECT_EQ(stored_speakers(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "notes.json"));
}

// A relay that lacks the route gets a message of its own and not the one for an outage.
// OpenRouterOutOfRoom carries complete turns but is marked as ended by length, and is refused all
// the same, since later turns could be missing. For an unusable answer the reader's detail is put
// in brackets inside the sentence.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiarizeFailure,
    ::testing::Values(
        FailureCase{"RelayWithoutTheRoute",
                    Route::Relay,
                    {{.status = 404, .body = "Not Found"}},
                    std::string(DIARIZE_NOT_ON_SERVER_MESSAGE),
                    Fault::Diarization},
        FailureCase{"RelaySignInRefused",
                    Route::Relay,
                    {{.status = 401, .body = "Google ID token expired"}},
                    "Your session has expired — please sign in again. Because: your sign-in "
                    "could not be verified",
                    Fault::AuthRejected},
        FailureCase{"RelayAnswerWithoutText",
                    Route::Relay,
                    {test::json_answer({{"model", "x"}})},
                    "Transcription is unavailable right now. Your recording is saved — open "
                    "Quillan to try again.",
                    Fault::UpstreamUnavailable},
        FailureCase{"OpenRouterOutOfRoom",
                    Route::OpenRouter,
                    {test::chat_answer(MEETING_TURNS, "length")},
                    std::string(DIARIZE_OUT_OF_ROOM_MESSAGE),
                    Fault::Diarization},
        FailureCase{"OpenRouterKeyRejected",
                    Route::OpenRouter,
                    {{.status = 401, .body = "bad key"}},
                    "Transcription is unavailable right now. Your recording is saved — open "
                    "Quillan to try again.",
                    Fault::BadApiKey},
        FailureCase{"GeminiQuota",
                    Route::Gemini,
                    {{.status = 429, .body = R"({"error":{"message":"Quota exceeded per day"}})"}},
                    "Daily transcription limit reached. Your recording is saved — try again "
                    "later.",
                    Fault::QuotaExceeded},
        FailureCase{"UnusableAnswer",
                    Route::Gemini,
                    {test::gemini_text_answer(R"({"turns":[{"speaker":"Speaker 1"}]})")},
                    "Speaker detection returned an unusable answer (reply contained no usable "
                    "turns).",
                    Fault::Diarization},
        FailureCase{"ProseWithoutObject",
                    Route::OpenRouter,
                    {test::chat_answer("Sorry, only one person speaks here.")},
                    "Speaker detection returned an unusable answer (no JSON object in the "
                    "model's reply: Sorry, only one person speaks here.).",
                    Fault::Diarization}),
    [](const auto& info) { return info.param.name; });

TEST_F(Diarize, AGeminiModelWithoutAKeySendsNothing) {
    // The route is already set up, so the model still points to Gemini, and the missing key has to
    // be noticed before a request goes out.
    state_.settings.lock_unchecked()->gemini_api_key.clear();

    auto result = run();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::NoApiKey);
    EXPECT_TRUE(gemini_.requests().empty());
}

TEST_F(Diarize, AnUnknownNoteIsAnInternalError) {
    auto result = run_diarization(state_, "no-such-note", fakes_.services());

    ASSERT_FALSE(result);
    EXPECT_EQ(user_sentence(result.error()), "Internal error: unknown note no-such-note");
}

TEST_F(Diarize, TwoHundredCharactersAfterTrimmingAreEnoughAndOneFewerIsTooShort) {
    // With two blanks and a line break the shorter text has 202 characters, so counting before
    // trimming would let it pass.
    const std::string enough = "  " + std::string(200, 'a') + "\n";
    const std::string short_one = "  " + std::string(199, 'a') + "\n";
    state_.notes.lock_unchecked()->edit_at(0).transcription = short_one;

    auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(user_sentence(refused.error()), DIARIZE_TOO_SHORT_MESSAGE);
    // The length is checked before the service is called, so a note that is too short costs no
    // request.
    EXPECT_TRUE(gemini_.requests().empty());

    state_.notes.lock_unchecked()->edit_at(0).transcription = enough;
    gemini_.push(
        test::gemini_text_answer(R"({"turns":[{"speaker":"Speaker 1","start":"aaaaaaaaaa"}]})"));
    auto accepted = run();
    ASSERT_TRUE(accepted) << accepted.error().display();
    // The turn holds the 200 letters without the blanks and the line break that surround them in
    // the note.
    EXPECT_THAT(accepted->turns, ElementsAre(Field(&SpeakerTurn::text, std::string(200, 'a'))));
}

class DiarizeTimeOut : public Diarize, public ::testing::WithParamInterface<Route> {};

// A service that takes the request and never answers must not hold the note view for ever.
TEST_P(DiarizeTimeOut, AStalledServiceEndsTheRunAsTimedOutWithoutAnotherAttempt) {
    use_route(GetParam());
    FakeService& service = fakes_.service(GetParam());
    // The answer is held back for 30 s while the run gets 300 ms, so the run has to end by its own
    // limit and not by the reply.
    service.push({.body = "{}", .delay = 30s});

    const auto started = std::chrono::steady_clock::now();
    auto result = run(300ms);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::ProcessingTimedOut);
    EXPECT_THAT(user_sentence(result.error()), HasSubstr("Processing timed out"));
    // On a busy machine the one attempt may reach the service after the client gave up on it.
    EXPECT_TRUE(service.wait_for_requests(1, 10s));
    // Unlike the relay's 503, a timeout is not followed by another attempt, which would keep the
    // person waiting for the full limit again.
    EXPECT_EQ(service.requests().size(), 1U);
    // The bound lies below the 30 s delay, so the run cannot have waited for the answer, and above
    // the 10 s that the wait for the request may take on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(stored_speakers(), std::nullopt);
}

// The three services get different requests, so the limit and the single attempt are checked on
// each route.
INSTANTIATE_TEST_SUITE_P(Routes, DiarizeTimeOut,
                         ::testing::Values(Route::Gemini, Route::OpenRouter, Route::Relay),
                         [](const auto& info) { return test::text_route_name(info.param); });

TEST(DiarizeRequestTimeOut, IsTwoMinutesPerWindowRequest) {
    // This is the value run() falls back to when a test passes no timeout.
    EXPECT_EQ(DIARIZE_REQUEST_TIMEOUT, 120s);
}

// "Item 1 is on the list. Item 2 is on the list. ..." up to at least `chars` characters.
std::string numbered_items(std::size_t chars) {
    std::string text;
    // The loop adds whole items, so the text can be slightly longer than asked and ends with a
    // blank. The running number makes the sentences differ, so a window's opening words point to
    // one place.
    for (int item = 1; text.size() < chars; ++item)
        text += fmt::format("Item {} is on the list. ", item);
    return text;
}

// The first words of the window a request carries, as a model would quote them.
std::string opening_words(const RecordedRequest& request) {
    const Json body = Json::parse(request.body);
    // This path fits a Gemini request; the other two services carry the window under different
    // keys.
    const std::string window = body["contents"][0]["parts"][0]["text"];
    // The cut comes after the number, as in "Item 7". A window that follows a full stop opens with
    // a blank, so its quote has one too, and the answer reader trims it.
    const std::size_t cut = window.find(" is on");
    return window.substr(0, cut);
}

TEST_F(Diarize, ALongTranscriptGoesInWindowsWhoseSpeakersNeverMerge) {
    const std::string transcript = numbered_items(45'000);
    // The whole note is replaced and not just its text: the meeting's timeline covers 255
    // characters and would be refused for a text of 45,000, leaving the turns without times.
    state_.notes.lock_unchecked()->edit_at(0) = meeting_note(transcript);
    // Every window is answered as one "Speaker 1" quoting the window's first words.
    gemini_.set_responder([](const RecordedRequest& request) {
        return test::gemini_text_answer(Json{
            {"turns", Json::array({{{"speaker", "Speaker 1"}, {"start", opening_words(request)}}})}}
                                            .dump());
    });

    auto result = run();

    ASSERT_TRUE(result) << result.error().display();
    const auto windows = diarize_windows(transcript);
    // The first cut falls after the last full stop within 40,000 characters, which leaves a little
    // over 5,000 for the second window.
    ASSERT_EQ(windows.size(), 2U);
    const auto requests = gemini_.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(Json::parse(requests[1].body)["contents"][0]["parts"][0]["text"], windows[1].text);
    // The budget follows the window's size and not the transcript's. A window of nearly 40,000
    // characters stays below the upper bound, so the bound does not hide a wrong size here.
    EXPECT_EQ(Json::parse(requests[0].body)["generationConfig"]["maxOutputTokens"],
              diarize_token_budget(windows[0].text.size()));
    EXPECT_TRUE(result->windowed);
    // Both answers say "Speaker 1", yet two speakers are counted: the model sees one window at a
    // time, so equal labels do not show that the same person is speaking.
    EXPECT_EQ(result->speaker_count, 2U);
    ASSERT_EQ(result->turns.size(), 2U);
    EXPECT_EQ(result->turns[0].speaker, "Speaker 1");
    EXPECT_EQ(result->turns[1].speaker, "Speaker 2");
    // Nothing may be lost or doubled where the windows meet. Joined by the one blank that trimming
    // removed, the two turns give back the trimmed transcript.
    EXPECT_EQ(result->turns[0].text + " " + result->turns[1].text,
              std::string(trim_unicode(transcript)));
    // The second turn begins at the first letter after the window's leading blank.
    EXPECT_EQ(result->turns[1].start_ms,
              char_offset_to_ms(windows[1].first_char + 1, *meeting_note(transcript).timeline));
}

TEST_F(Diarize, ANoteDeletedMeanwhileGetsNothingWhileTheReplyStillCarriesTheTurns) {
    // The responder takes the lock on the notes while the run is waiting for its answer, so the
    // run must not hold that lock across a request.
    gemini_.set_responder([this](const RecordedRequest&) {
        state_.notes.lock_unchecked()->clear();
        return test::gemini_text_answer(MEETING_TURNS);
    });

    auto result = run();

    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->turns.size(), 3U);
    // The saved list is empty, so the run has to look the note up again after the reply and must
    // not put back the one it started from.
    EXPECT_EQ(test::read_bytes(dir_ / "notes.json"), "[]");
}

// The turns are cut out of the text the model was sent: on a text edited or grown meanwhile they
// would show words the note no longer holds and drop the new ones.
TEST_F(Diarize, ANoteEditedMeanwhileKeepsItsTextAndGetsNoTurns) {
    // The first edit changes words that the turns would repeat. The second leaves the sent text
    // whole and adds to its end, so comparing just the beginning would miss it.
    const std::vector<std::function<void(Note&)>> edits = {
        [](Note& note) { note.transcription.replace(0, 6, "Thank you"); },
        [](Note& note) {
            note.transcription += "\n\nOne more take.";
            note.timeline->push_back({.chars = 17, .duration_ms = 2000});
        },
    };
    for (std::size_t index = 0; index < edits.size(); ++index) {
        // Both edits go through the same checks, so the index tells which of them failed.
        SCOPED_TRACE(index);
        // The pass before leaves its edited note in the state, so each pass starts again from the
        // unchanged meeting.
        state_.notes.lock_unchecked()->edit_at(0) = meeting_note();
        Note edited = meeting_note();
        edits[index](edited);
        // The edited note is swapped in during the request, after the text was sent and before the
        // turns come back. The lambda holds its own copy, so the later comparison with edited is
        // unaffected.
        gemini_.set_responder([this, edited](const RecordedRequest&) {
            state_.notes.lock_unchecked()->edit_at(0) = edited;
            return test::gemini_text_answer(MEETING_TURNS);
        });

        auto result = run();

        ASSERT_FALSE(result);
        EXPECT_EQ(user_sentence(result.error()), DIARIZE_NOTE_CHANGED_MESSAGE);
        EXPECT_EQ(fault_of(result.error()), Fault::Diarization);
        // The entire note is compared: the edit and its timeline are kept, and no speakers have
        // been added.
        EXPECT_EQ((*state_.notes.lock_unchecked())[0], edited);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "notes.json"));
    }
}

TEST_F(Diarize, ABlankTimelineGivesTurnsWithoutTimes) {
    // The timeline is optional. Without it the separation still succeeds and the turns lack
    // nothing but their start times.
    state_.notes.lock_unchecked()->edit_at(0).timeline.reset();
    gemini_.push(test::gemini_text_answer(MEETING_TURNS));

    auto result = run();

    ASSERT_TRUE(result) << result.error().display();
    EXPECT_FALSE(result->has_timestamps);
    for (const SpeakerTurn& turn : result->turns)
        EXPECT_EQ(turn.start_ms, std::nullopt);
}

TEST(DiarizeTokenBudget, GrowsWithTheWindowBetweenItsBounds) {
    EXPECT_EQ(diarize_token_budget(0), 512U);
    // One token for five characters would give 519 here, but the result is still the floor of 512.
    // The budget therefore grows in steps and not with each character, and reaches 520 at 2,600.
    EXPECT_EQ(diarize_token_budget(2'599), 512U);
    EXPECT_EQ(diarize_token_budget(2'600), 520U);
    EXPECT_EQ(diarize_token_budget(5'000), 1'000U);
    // A full window gets 8,000 tokens, just below the cap of 8,192 that a million characters run
    // into.
    EXPECT_EQ(diarize_token_budget(40'000), 8'000U);
    EXPECT_EQ(diarize_token_budget(1'000'000), 8'192U);
}

TEST(DiarizeTexts, HaveTheirFixedLengths) {
    // The sizes are in bytes. A character added to or lost from either text fails here, so these
    // numbers have to change together with the wording.
    EXPECT_EQ(DIARIZE_PROMPT.size(), 1472U);
    EXPECT_EQ(DIARIZATION_LIMITATIONS.size(), 1417U);
    EXPECT_FALSE(DIARIZE_PROMPT.ends_with('\n'));
    EXPECT_EQ(std::ranges::count(DIARIZATION_LIMITATIONS, '\n'), 7);
}

// The commands as a page calls them, against a fake Gemini service named by the environment.
class DiarizeCommands : public ::testing::Test {
  protected:
    DiarizeCommands() {
        Settings settings;
        // The model and key are set by hand, as this fixture does not use the route helper of the
        // tests above. The model name is what leads the commands to Gemini.
        settings.model_name = "gemini-3.5-flash";
        settings.gemini_api_key = std::string(API_KEY);
        // The state is handed to the app and not kept as a member, because the commands are given
        // the app and find the state through it. This body runs after the members are built, so
        // the service address is already in the environment.
        app_.states().emplace<AppState>(dir_.path(), std::vector<Note>{meeting_note()},
                                        std::move(settings), std::nullopt, std::nullopt,
                                        std::nullopt);
    }

    CommandReply call(std::string name, Json args) {
        return test::call_command(table_, app_, std::move(name), std::move(args), "main");
    }

    test::TempDir dir_;
    FakeService gemini_;
    // This has to come after gemini_, whose address it reads, as members are built in the order
    // they are declared.
    test::ScopedEnv gemini_url_{"QUILLAN_GEMINI_URL", gemini_.base_url().c_str()};
    test::FakeAppHandle app_;
    CommandTable table_ = build_command_table();
};

TEST_F(DiarizeCommands, SeparateRenderAndClearTheSpeakersOfANote) {
    gemini_.push(test::gemini_text_answer(MEETING_TURNS));
    const Json id_arg = {{"id", NOTE_ID}};

    const CommandReply separated = call("diarize_note", id_arg);
    ASSERT_TRUE(separated.ok) << separated.json;
    const Json reply = Json::parse(separated.json);
    // The reply is compared as text, which also fixes the key names a page reads, such as startMs
    // and speakerCount, and their order. The two starts filled in are 8400 and 21400.
    EXPECT_EQ(reply.dump(),
              fmt::format(R"({{"turns":[{{"speaker":"Speaker 1","text":"Thanks for joining the )"
                          R"(call today. We need to settle the launch date before )"
                          R"(Friday.","startMs":0}},{{"speaker":"Speaker 2","text":"I think the )"
                          R"(second week of May works best for the team. That leaves enough )"
                          R"(time for testing, but marketing wants an earlier )"
                          R"(date.","startMs":{}}},{{"speaker":"Speaker 1","text":"Then let us )"
                          R"(ask them tomorrow and decide.","startMs":{}}}],"speakerCount":2,)"
                          R"("windowed":false,"hasTimestamps":true}})",
                          start_of("I think"), start_of("Then let")));
    EXPECT_EQ(gemini_.requests().at(0).query, "");

    const CommandReply rendered = call("speaker_transcript", id_arg);
    ASSERT_TRUE(rendered.ok) << rendered.json;
    // The text is built from the turns the first command stored. Whole seconds are shown, so 8,400
    // ms becomes 00:08 and 21,400 ms becomes 00:21. The fixed "00:" for the minutes holds because
    // the meeting lasts 25.5 s.
    EXPECT_EQ(Json::parse(rendered.json),
              fmt::format("[00:00] Speaker 1: Thanks for joining the call today. We need to "
                          "settle the launch date before Friday.\n\n[00:{:02}] Speaker 2: I "
                          "think the second week of May works best for the team. That leaves "
                          "enough time for testing, but marketing wants an earlier date.\n\n"
                          "[00:{:02}] Speaker 1: Then let us ask them tomorrow and decide.",
                          start_of("I think") / 1000, start_of("Then let") / 1000));

    const CommandReply cleared = call("clear_speakers", id_arg);
    ASSERT_TRUE(cleared.ok) << cleared.json;
    EXPECT_EQ(cleared.json, "null");
    const CommandReply after = call("speaker_transcript", id_arg);
    // A note without speakers is not an error: the command succeeds with null, and a page has to
    // tell null from a text.
    ASSERT_TRUE(after.ok) << after.json;
    EXPECT_EQ(after.json, "null");
    // The file is checked as well, since speakers cleared just in memory would come back when the
    // notes are next loaded. The key stays in the file with the value null.
    EXPECT_THAT(test::read_bytes(dir_ / "notes.json"), HasSubstr(R"("speakers": null)"));
}

TEST_F(DiarizeCommands, AnEmptyTurnListRendersAsNull) {
    // The empty list is put straight into the state, because a run refuses an answer without
    // usable turns and so would not store one. It differs from an absent list but has to render
    // the same way.
    try_app_state(app_.states())->notes.lock_unchecked()->edit_at(0).speakers =
        std::vector<SpeakerTurn>{};
    const CommandReply rendered = call("speaker_transcript", {{"id", NOTE_ID}});
    ASSERT_TRUE(rendered.ok) << rendered.json;
    EXPECT_EQ(rendered.json, "null");
}

TEST_F(DiarizeCommands, AnUnknownNoteIsRefusedByTheTranscriptButNotByTheClear) {
    const CommandReply rendered = call("speaker_transcript", {{"id", "gone"}});
    EXPECT_FALSE(rendered.ok);
    EXPECT_EQ(Json::parse(rendered.json), "Internal error: unknown note gone");
    // Clearing a note that is gone succeeds, since the wanted end, no speakers, already holds.
    // Rendering has nothing to show for such an id and reports it as an error.
    const CommandReply cleared = call("clear_speakers", {{"id", "gone"}});
    EXPECT_TRUE(cleared.ok) << cleared.json;
}

TEST_F(DiarizeCommands, TheLimitationsAreAnsweredAtOnceAsText) {
    const CommandReply reply = call("diarization_limitations", Json::object());
    ASSERT_TRUE(reply.ok);
    // The reply is a JSON string in which line breaks are escaped, so it is parsed before it is
    // compared with the text.
    EXPECT_EQ(Json::parse(reply.json), DIARIZATION_LIMITATIONS);
}

}  // namespace
}  // namespace quillan
