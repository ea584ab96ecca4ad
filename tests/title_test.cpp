// Note titles: the heuristic title of a transcript; the model's title over each route (what is
// sent, what is kept of the answer, and the fallback whenever anything fails); and the command
// that stores a generated title.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/atomic_file.hpp"
#include "commands/notes_text/title.hpp"
#include "records/note_title.hpp"
#include "support/call_command.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

// One row of the table. `name` becomes the end of the test's name, so it must be unique within the
// suite and made of letters and digits; a `title` of nullopt means that the text yields no title.
struct TitleCase {
    std::string name;
    std::string text;
    std::optional<std::string> title;
};

class HeuristicTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(HeuristicTitle, GivesTheExpectedTitle) {
    EXPECT_EQ(heuristic_title(GetParam().text), GetParam().title);
}

// Round brackets matter: with braces the two values would be read as a list of two characters
// instead of sixty copies of one.
const std::string SIXTY_LETTERS(60, 'x');

// The limit of 48 counts characters of the title. In the row of Greek letters the eight words up
// to "theta" take 45, and " iota" would make 50, so the title ends before it. A single word that
// is too long is cut instead, giving 48 characters with the capital included. The lambda at the
// end puts the row's name into the test name, so a failure shows the case and not an index.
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

TEST(HeuristicTitleText, WordsAreJoinedByOneSpace) {
    // The no-break space and the tab count as blanks just like the plain space, and the runs at
    // both ends disappear instead of leaving a joining space.
    EXPECT_EQ(heuristic_title("  buy   milk\u00A0and\tbread today  "), "Buy milk and bread today");
}

// A long dictation without a single full stop is all lead: only its opening words are looked at.
TEST(HeuristicTitleText, AnUnpunctuatedHourLongTranscriptGivesItsOpeningWords) {
    std::string text;
    // The text has 45,000 characters with no sentence end and no line feed, so nothing but the
    // length limit can end the title.
    for (int i = 0; i < 9000; ++i)
        text += "word ";
    // Nine words of four letters take 44 characters; a tenth would make 49.
    EXPECT_EQ(heuristic_title(text), "Word word word word word word word word word");
}

// ---- The model's reply ---------------------------------------------------------------------

TEST(TitlePrompt, IsTheFixedInstruction) {
    // The size is in bytes. Pinning it makes any edit of the prompt fail here, even one that
    // leaves the opening words alone.
    EXPECT_EQ(TITLE_PROMPT.size(), 426U);
    EXPECT_FALSE(TITLE_PROMPT.ends_with('\n'));
    EXPECT_TRUE(TITLE_PROMPT.starts_with("You write very short titles for voice notes."));
}

// One reply of a model and what is left of it after cleaning. A `title` of nullopt means that the
// reply is unusable, which is the case where `generate_title` turns to the heuristic.
struct ReplyCase {
    std::string name;
    std::string reply;
    std::optional<std::string> title;
};

class CleanTitleReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(CleanTitleReply, KeepsOnlyAUsableTitle) {
    EXPECT_EQ(clean_title_reply(GetParam().reply), GetParam().title);
}

// The order of the cleaning steps shows in the rows. In the quoted title after a label, the final
// stop goes first; the text then begins with the label, so the quotes are not its outer pair and
// survive when the label is removed. Both limits are inclusive: ten words and 60 characters pass,
// eleven words or 61 characters give none. Refusals and echoes are recognised whatever their case,
// as the capitals row shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanTitleReply,
    ::testing::Values(
        ReplyCase{"PlainTitle", "Quarterly budget review", "Quarterly budget review"},
        ReplyCase{"TrimmedAndEndPunctuationStripped", "  Budget review.;:, \n", "Budget review"},
        ReplyCase{"OnlyTheFirstLine", "Budget review\r\nSecond line", "Budget review"},
        ReplyCase{"StraightQuotes", "\"Budget review\"", "Budget review"},
        ReplyCase{"CurlyQuotes", "\u201C Budget review \u201D", "Budget review"},
        ReplyCase{"Guillemets", "\u00ABBudget review\u00BB", "Budget review"},
        ReplyCase{"ALoneQuoteStays", "\"", "\""},
        ReplyCase{"EnglishLabel", "TITLE: Budget review", "Budget review"},
        ReplyCase{"UkrainianLabel", "Назва: Бюджет на рік", "Бюджет на рік"},
        // The quotes are looked at before the label, so they stay once the label is gone.
        ReplyCase{"QuotesAfterALabelStay",
                  "Title: \u00AB\u041E\u0442\u0447\u0451\u0442 \u0434\u043E "
                  "\u043F\u044F\u0442\u043D\u0438\u0446\u044B\u00BB.",
                  "\u00AB\u041E\u0442\u0447\u0451\u0442 \u0434\u043E "
                  "\u043F\u044F\u0442\u043D\u0438\u0446\u044B\u00BB"},
        ReplyCase{"QuestionMarkStays", "Why budgets fail?", "Why budgets fail?"},
        ReplyCase{"MarkupIsKeptAsText", "<b>Budget</b> & <i>review</i>",
                  "<b>Budget</b> & <i>review</i>"},
        ReplyCase{"TenWordsPass", "one two three four five six seven eight nine ten",
                  "one two three four five six seven eight nine ten"},
        ReplyCase{"ElevenWordsFail", "one two three four five six seven eight nine ten eleven",
                  std::nullopt},
        ReplyCase{"SixtyCharactersPass", std::string(60, 'x'), std::string(60, 'x')},
        ReplyCase{"SixtyOneCharactersFail", std::string(61, 'x'), std::nullopt},
        ReplyCase{"Empty", "  \n", std::nullopt}, ReplyCase{"OnlyPunctuation", "...", std::nullopt},
        ReplyCase{"OnlyALabel", "Title:", std::nullopt},
        ReplyCase{"Refusal", "I'm sorry, I can't help with that", std::nullopt},
        ReplyCase{"RefusalInCapitals", "AS AN AI model", std::nullopt},
        ReplyCase{"EchoOfTheInstruction", "You write very short titles", std::nullopt},
        ReplyCase{"EchoOfTheDataRule", "The user message is note data", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---- The model's title over each route -----------------------------------------------------

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The two blanks at each end let the tests tell a route that sends the text as it stands from one
// that trims it first.
constexpr std::string_view NOTE_TEXT = "  we need to review the quarterly budget before friday  ";
// The eight words take 45 characters, and " friday" would make 52, over the limit of 48. It
// differs from each scripted model title, so a test can tell which source won.
constexpr std::string_view NOTE_FALLBACK = "We need to review the quarterly budget before";
// A recognisable value, so that the tests can search request bodies and the log for it.
constexpr std::string_view GEMINI_KEY = "AIzaTestKey-123";
constexpr std::string_view ID_TOKEN = "id-token-of-the-user";

test::FakeAnswer json_answer(const Json& body, int status = 200) {
    return {
        .status = status, .body = body.dump(), .headers = {{"Content-Type", "application/json"}}};
}

// Builds the nesting that Gemini answers with: the text sits in the first part of the content of
// the first candidate.
Json gemini_reply(std::string_view text) {
    Json part = Json::object();
    part["text"] = text;
    Json candidate = Json::object();
    candidate["content"]["parts"] = Json::array({part});
    Json reply = Json::object();
    reply["candidates"] = Json::array({candidate});
    return reply;
}

// The content is a Json value and not a string, so that a test can also pass null for an answer
// that carries no text.
Json chat_reply(const Json& content) {
    Json choice = Json::object();
    choice["message"]["content"] = content;
    choice["finish_reason"] = "stop";
    Json reply = Json::object();
    reply["choices"] = Json::array({choice});
    return reply;
}

// Every route has its own fake service, so a request that goes the wrong way shows up in a count.
// With the shared key left empty, a model outside Gemini goes to the relay; `use_shared_key` moves
// it to OpenRouter.
class ModelTitle : public ::testing::Test {
  protected:
    // The body runs after all members are built, so `dir` and `app` are ready although they are
    // declared further down.
    ModelTitle() {
        app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, Settings{}, std::nullopt,
                                       std::nullopt, std::nullopt);
        // The state belongs to `app`; this pointer is a plain view of it and is good for as long
        // as `app` lives.
        state = try_app_state(app.states());
    }

    void use_model(std::string model, std::string key = std::string(GEMINI_KEY)) {
        // The guard is released when the function returns. It must not be held across
        // `generate_title`, which takes the same lock for texts long enough to ask a model.
        auto settings = state->settings.lock_unchecked();
        settings->model_name = std::move(model);
        settings->gemini_api_key = std::move(key);
    }
    void use_shared_key() { services.openrouter.key = "sk-or-shared"; }

    // The title, with what the run logged.
    std::string title(std::string_view text = NOTE_TEXT) {
        // GoogleTest allows one capture of stderr at a time, so it is closed right after the call
        // and before the expectation below prints anything.
        CaptureStderr();
        auto result = generate_title(text, *state, services);
        log = GetCapturedStderr();
        EXPECT_TRUE(result.has_value()) << result.error().display();
        // After a failure the test goes on with an empty string, so the caller's comparison fails
        // too instead of reading a value that is not there.
        return result.value_or("");
    }

    test::TempDir dir;
    test::FakeService gemini;
    test::FakeService openrouter;
    test::FakeService relay;
    std::shared_ptr<HttpClient> client = test::make_test_client();
    test::FakeSleeper sleeper;
    int token_requests = 0;
    // The initialisers read `client`, `sleeper` and the three services, and members are built in
    // the order of their declaration, so this one has to stay below them.
    TextServices services{
        .http = client.get(),
        .sleeper = &sleeper,
        .gemini_base_url = gemini.base_url(),
        .relay_base_url = relay.base_url(),
        .openrouter = {.base_url = openrouter.base_url(),
                       .key = "",
                       .referer = "https://example.test"},
        .id_token = [this](AppState&) -> Result<std::string> {
            // The count lets a test prove that a route did not ask for the user's token at all.
            ++token_requests;
            return std::string(ID_TOKEN);
        },
    };
    test::FakeAppHandle app;
    AppState* state = nullptr;
    std::string log;

    // Zero shows that no route was tried. One, together with one request found at the expected
    // service, shows that the others were left alone.
    std::size_t requests_everywhere() const {
        return gemini.requests().size() + openrouter.requests().size() + relay.requests().size();
    }
};

TEST_F(ModelTitle, GeminiIsAskedWithTheKeyInItsHeaderOnly) {
    use_model("gemini-3.5-flash");
    // The stop stands inside the quotes: they are removed first, and then the stop, which is what
    // gives the bare title expected below.
    gemini.push(json_answer(gemini_reply("\"Quarterly budget review.\"")));

    EXPECT_EQ(title(), "Quarterly budget review");

    const auto requests = gemini.requests();
    ASSERT_EQ(requests.size(), 1U);
    // The title is asked of the lite model although the settings name the full one.
    EXPECT_EQ(requests[0].path, "/v1beta/models/gemini-3.5-flash-lite:generateContent");
    // An empty query shows that the key does not travel in the address.
    EXPECT_EQ(requests[0].query, "");
    EXPECT_EQ(requests[0].header("x-goog-api-key"), std::string(GEMINI_KEY));
    EXPECT_THAT(requests[0].body, Not(HasSubstr(GEMINI_KEY)));
    const Json body = Json::parse(requests[0].body);
    EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], TITLE_PROMPT);
    EXPECT_EQ(body["contents"][0]["role"], "user");
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"], NOTE_TEXT);  // untrimmed
    EXPECT_EQ(body["generationConfig"]["temperature"], 0.2);
    EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 512);
    EXPECT_EQ(requests_everywhere(), 1U);
    // This route authenticates with the user's own key, so no sign-in is needed for it.
    EXPECT_EQ(token_requests, 0);
}

TEST_F(ModelTitle, GeminiWithoutAKeyGivesTheHeuristicTitleAtOnce) {
    use_model("gemini-3.5-flash", "");
    EXPECT_EQ(title(), NOTE_FALLBACK);
    // A missing key is settled before anything is sent, and it is not treated as a failure worth a
    // log line.
    EXPECT_EQ(requests_everywhere(), 0U);
    EXPECT_THAT(log, IsEmpty());
}

// `script` queues one answer for one run. An empty `logged` means that the run must leave no
// "[title]" line at all.
struct GeminiFailure {
    std::string name;
    std::function<void(test::FakeService&)> script;
    std::string logged;
};

// There are two kinds of failure here. A broken or rejected answer is logged with its cause; a
// well-formed answer whose text the cleaning refuses falls back without a line.
TEST_F(ModelTitle, EveryGeminiFailureEndsInTheHeuristicTitle) {
    use_model("gemini-3.5-flash");
    const std::vector<GeminiFailure> failures = {
        {"Rejected",
         [](test::FakeService& s) {
             s.push(json_answer(Json{{"error", "no"}}, 403));
         },
         "[title] request rejected (403), using fallback"},
        {"NotJson", [](test::FakeService& s) { s.push({.body = "<html>busy</html>"}); },
         "[title] unparseable response: "},
        {"NoText",
         [](test::FakeService& s) {
             s.push(json_answer(Json{{"promptFeedback", {{"blockReason", "SAFETY"}}}}));
         },
         "[title] no text in response: "},
        {"RefusedAnswer",
         [](test::FakeService& s) { s.push(json_answer(gemini_reply("I cannot do that."))); }, ""},
        {"TooLong",
         [](test::FakeService& s) { s.push(json_answer(gemini_reply(std::string(61, 'y')))); }, ""},
    };
    for (const GeminiFailure& failure : failures) {
        SCOPED_TRACE(failure.name);
        // One answer is queued for each run, so a second attempt would show in the request count
        // after the loop.
        failure.script(gemini);
        EXPECT_EQ(title(), NOTE_FALLBACK);
        if (failure.logged.empty())
            EXPECT_THAT(log, Not(HasSubstr("[title]")));
        else
            EXPECT_THAT(log, HasSubstr(failure.logged));
        // The log is searched in every case, because error texts are a place where a key could
        // slip through.
        EXPECT_THAT(log, Not(HasSubstr(GEMINI_KEY)));
    }
    // One attempt each: a title is not worth a wait.
    EXPECT_EQ(gemini.requests().size(), failures.size());
}

TEST_F(ModelTitle, AGeminiServiceThatCannotBeReachedEndsInTheHeuristicTitle) {
    use_model("gemini-3.5-flash");
    test::RefusingPort refusing;
    // The field is replaced after the fixture was built, which works because `title` passes
    // `services` anew on each call.
    services.gemini_base_url = refusing.base_url();
    EXPECT_EQ(title(), NOTE_FALLBACK);
    EXPECT_THAT(log, HasSubstr("[title] request failed, using fallback: "));
    EXPECT_THAT(log, Not(HasSubstr(GEMINI_KEY)));
}

TEST_F(ModelTitle, OpenRouterTakesTheRelaysPlaceWithTheSharedKey) {
    use_model("gpt-4o-mini-transcribe");
    use_shared_key();
    openrouter.push(json_answer(chat_reply("  Budget review before Friday \n")));
    // The note has 56 characters, so the whole text has 5,056 and is well over the limit of 4,000.
    const std::string long_text = std::string(NOTE_TEXT) + std::string(5000, 'x');

    EXPECT_EQ(title(long_text), "Budget review before Friday");

    const auto requests = openrouter.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].path, "/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-or-shared");
    const Json body = Json::parse(requests[0].body);
    // The name of the transcription model is mapped to the chat model that writes titles, with the
    // vendor prefix that OpenRouter expects.
    EXPECT_EQ(body["model"], "openai/gpt-4o-mini");
    // The extra brackets around the Json value are needed, because the preprocessor would
    // otherwise split the macro's arguments at the commas inside the braces.
    EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", TITLE_PROMPT}}));
    EXPECT_EQ(body["messages"][1]["role"], "user");
    const std::string sent = body["messages"][1]["content"];
    // The number proves the order. Cutting first and trimming afterwards would lose the two
    // leading blanks from the 4,000 and leave 3,998.
    EXPECT_EQ(sent.size(), 4000U);  // trimmed, then cut
    EXPECT_TRUE(sent.starts_with("we need to review"));
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["max_tokens"], 32);
    EXPECT_EQ(requests_everywhere(), 1U);
}

TEST_F(ModelTitle, AnOpenRouterAnswerWithoutTextEndsInTheHeuristicTitle) {
    use_model("whisper-1");
    use_shared_key();
    // A null content is a valid answer without text. It is reported by its own message and not as
    // a parsing error.
    openrouter.push(json_answer(chat_reply(nullptr)));
    EXPECT_EQ(title(), NOTE_FALLBACK);
    EXPECT_THAT(log, HasSubstr("[title] openrouter title failed (Title service returned no text) "
                               "— keeping heuristic title"));
}

// Unlike the Gemini route, this one repeats the request when the service is down; the fallback
// comes after the third 503.
TEST_F(ModelTitle, AFailingOpenRouterIsAskedThreeTimes) {
    use_model("whisper-1");
    use_shared_key();
    for (int i = 0; i < 3; ++i)
        openrouter.push(json_answer(Json{{"error", "down"}}, 503));
    EXPECT_EQ(title(), NOTE_FALLBACK);
    EXPECT_EQ(openrouter.requests().size(), 3U);
    EXPECT_THAT(log, HasSubstr("[title] openrouter title failed ("));
    EXPECT_THAT(log, Not(HasSubstr("sk-or-shared")));
}

TEST_F(ModelTitle, TheRelayIsAskedWithTheUsersToken) {
    use_model("gpt-4o-mini-transcribe");
    // The relay's answer goes through the same cleaning as the other routes, so its label is
    // removed.
    relay.push(json_answer(Json{{"text", "Title: Budget review"}}));

    EXPECT_EQ(title(), "Budget review");

    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].path, "/v1/title");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(ID_TOKEN));
    // The relay gets the bare text, untrimmed, without an instruction or a model name.
    EXPECT_EQ(Json::parse(requests[0].body), (Json{{"text", NOTE_TEXT}}));
    EXPECT_EQ(requests_everywhere(), 1U);
}

TEST_F(ModelTitle, ARelayWithoutTheTitleRouteEndsInTheHeuristicTitle) {
    use_model("gpt-4o-mini-transcribe");
    relay.push({.status = 404, .body = "Not Found"});
    EXPECT_EQ(title(), NOTE_FALLBACK);
    // A 404 is not repeated: a single request is enough to fall back.
    EXPECT_EQ(relay.requests().size(), 1U);
    EXPECT_THAT(log, HasSubstr("[title] proxy title unavailable ("));
    EXPECT_THAT(log, HasSubstr("— keeping heuristic title"));
    EXPECT_THAT(log, Not(HasSubstr(ID_TOKEN)));
}

TEST_F(ModelTitle, WithoutASignInTheRelayIsNotAskedAndNothingIsLogged) {
    use_model("gpt-4o-mini-transcribe");
    // This replaces the fixture's token source, so the run fails before there is anything to send
    // to the relay.
    services.id_token = [](AppState&) -> Result<std::string> {
        return fail(AppError::reauth_required());
    };
    EXPECT_EQ(title(), NOTE_FALLBACK);
    EXPECT_EQ(requests_everywhere(), 0U);
    EXPECT_THAT(log, Not(HasSubstr("[title]")));
}

TEST_F(ModelTitle, AShortOrEmptyTextAsksNoModel) {
    // The key is set here, so a count of zero requests comes from the text itself and not from a
    // missing key.
    use_model("gemini-3.5-flash");
    EXPECT_EQ(title("buy more milk"), "Buy more milk");
    // "Note" is the last resort, used when the heuristic finds no title either.
    EXPECT_EQ(title("  \n "), "Note");
    EXPECT_EQ(title("..."), "Note");
    EXPECT_EQ(requests_everywhere(), 0U);
}

TEST_F(ModelTitle, APoisonedSettingsLockIsTheOnlyFailure) {
    try {
        // The exception destroys the guard while the stack unwinds, and that is what marks the
        // lock as poisoned. Letting the guard go in the normal way would not.
        auto guard = state->settings.lock_unchecked();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    // Called directly, because the fixture's `title` expects a value and would fail the test.
    const auto result = generate_title(NOTE_TEXT, *state, services);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().display(), HasSubstr("Mutex poisoned: "));
    // Too short to ask anyone: the lock is never taken.
    EXPECT_EQ(generate_title("buy milk", *state, services).value(), "Buy milk");
}

// ---- The commands --------------------------------------------------------------------------

class TitleCommands : public ::testing::Test {
  protected:
    TitleCommands() {
        add_title_commands(table);
        Note first;
        first.id = "n-1";
        first.auto_title = "Text 3";
        first.user_title = "Mine";
        first.transcription = "buy milk";
        // The copy is taken before the id changes, so both notes share their automatic title and a
        // write to the wrong one can be seen.
        Note second = first;
        second.id = "n-2";
        second.user_title.reset();
        app.states().emplace<AppState>(dir.path(), std::vector<Note>{first, second}, Settings{},
                                       std::nullopt, std::nullopt, std::nullopt);
        state = try_app_state(app.states());
    }
    // The hold set by `hold_unread_file` lies outside the fixture. It is lifted here, before `dir`
    // is destroyed and the next test begins.
    void TearDown() override { testing::release_held_files(); }

    CommandReply call(std::string name, Json args) {
        return test::call_command(table, app, std::move(name), std::move(args), "main");
    }
    // The guard lives until the end of the full expression, so the notes are copied while the lock
    // is still held.
    std::vector<Note> in_memory() { return state->notes.lock_unchecked()->notes(); }

    test::TempDir dir;
    test::FakeAppHandle app;
    CommandTable table;
    AppState* state = nullptr;
};

TEST_F(TitleCommands, GenerateNoteTitleAnswersAString) {
    // The text is short enough to be titled without a model, so the test needs no services.
    const CommandReply reply = call("generate_note_title", {{"text", "buy oat milk"}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(Json::parse(reply.json), "Buy oat milk");
}

TEST_F(TitleCommands, SetAutoTitleStoresTheTrimmedTitleAndLeavesTheUsersOwn) {
    const CommandReply reply = call("set_auto_title", {{"id", "n-1"}, {"title", "  Groceries \n"}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, "null");
    EXPECT_EQ(in_memory()[0].auto_title, "Groceries");
    EXPECT_EQ(in_memory()[0].user_title, "Mine");
    EXPECT_EQ(in_memory()[1].auto_title, "Text 3");
    // The file is compared with the whole list, which shows that the command saved every note and
    // not just the changed one.
    EXPECT_EQ(parse_notes_file(test::read_bytes(dir / "notes.json")).value(), in_memory());
}

TEST_F(TitleCommands, SetAutoTitleRefusesABlankTitle) {
    const CommandReply reply = call("set_auto_title", {{"id", "n-1"}, {"title", " \t "}});
    EXPECT_FALSE(reply.ok);
    // A title of blanks is empty after trimming, and it is refused before the note is touched.
    EXPECT_EQ(Json::parse(reply.json), "Internal error: empty auto title");
    EXPECT_EQ(in_memory()[0].auto_title, "Text 3");
}

TEST_F(TitleCommands, SetAutoTitleForAnUnknownNoteChangesAndWritesNothing) {
    const CommandReply reply = call("set_auto_title", {{"id", "gone"}, {"title", "Groceries"}});
    ASSERT_TRUE(reply.ok);
    // Nothing else has written to this directory, so the absence of the file proves that no save
    // happened. A note that is gone is still answered as a success.
    EXPECT_FALSE(std::filesystem::exists(dir / "notes.json"));
}

TEST_F(TitleCommands, SetAutoTitleAnswersAFailedSaveAndKeepsTheTitle) {
    // The file has to exist before it can be held; the command's own save then fails on it.
    ASSERT_TRUE(save_notes(dir.path(), in_memory()));
    hold_unread_file(dir / "notes.json");
    const CommandReply reply = call("set_auto_title", {{"id", "n-2"}, {"title", "Groceries"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(Json::parse(reply.json), "Quillan could not read or write a file on this machine.");
    // The title is set in memory before the save and is not taken back when the save fails, so the
    // caller gets an error although the note has changed.
    EXPECT_EQ(in_memory()[1].auto_title, "Groceries");
}

}  // namespace
}  // namespace quillan
