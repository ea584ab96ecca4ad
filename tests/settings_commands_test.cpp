// The settings commands and the enhancement settings: each change in memory, in the file and in
// the answer; the normalisation and refusal rules; failed saves and a poisoned record.
#include "commands/settings_windows/settings.hpp"

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "commands/notes_text/enhance_settings.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using test::FakeAppHandle;
using test::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::chrono::seconds PATIENCE{10};
constexpr std::string_view FILE_ERROR = "Quillan could not read or write a file on this machine.";

struct Reply {
    bool ok = false;
    Json value;
};

// A record that differs from the defaults in every key the commands change, so that each
// change is visible.
Settings starting_settings() {
    Settings settings;
    settings.gemini_api_key = "old-key";
    settings.model_name = "whisper-1";
    settings.note_counter = 9;
    settings.transcription_language = "fr";
    settings.auto_update = true;
    settings.call_detect_enabled = false;
    settings.call_detect_ignored_apps = {"us.zoom.xos", "com.microsoft.teams"};
    settings.call_recording_enabled = false;
    settings.enhancement_level = "strong";
    settings.enhancement_prompt = "Use British spelling.";
    return settings;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

class SettingsCommands : public ::testing::Test {
  protected:
    SettingsCommands() {
        add_settings_commands(table);
        add_enhancement_settings_commands(table);
        app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, starting_settings(),
                                       std::nullopt, std::nullopt, std::nullopt);
        state = try_app_state(app.states());
    }
    void SetUp() override { testing::release_held_files(); }
    void TearDown() override { testing::release_held_files(); }

    Reply call(std::string name, Json args = Json::object()) {
        std::promise<CommandReply> promise;
        auto future = promise.get_future();
        CommandCall command{
            std::move(name), std::move(args), "main",
            [&promise](CommandReply reply) { promise.set_value(std::move(reply)); }};
        EXPECT_TRUE(invoke_handler(table, app, std::move(command)));
        EXPECT_EQ(future.wait_for(PATIENCE), std::future_status::ready);
        const CommandReply reply = future.get();
        return {reply.ok, Json::parse(reply.json)};
    }

    Settings in_memory() { return *state->settings.lock_unchecked(); }

    Settings in_file() {
        auto parsed = parse_settings_file(test::read_bytes(settings_file()));
        EXPECT_TRUE(parsed.has_value()) << parsed.error().display();
        return parsed.value_or(Settings{});
    }

    std::filesystem::path settings_file() const { return dir / "settings.json"; }

    TempDir dir;
    FakeAppHandle app;
    CommandTable table;
    AppState* state = nullptr;
};

// One command call and the record it must leave behind, starting from `starting_settings`.
struct ChangeCase {
    std::string label;
    std::string command;
    Json args;
    std::function<void(Settings&)> expected_change;
};

std::vector<ChangeCase> change_cases() {
    const std::string long_prompt = repeated("x", MAX_CUSTOM_PROMPT_CHARS);
    const std::string emoji_prompt = repeated("\U0001F600", 1500);
    return {
        {"ApiKeyKeepsItsBlanks",
         "save_api_key",
         {{"apiKey", "  AIza key  "}},
         [](Settings& s) { s.gemini_api_key = "  AIza key  "; }},
        {"EmptyApiKeyClearsIt",
         "save_api_key",
         {{"apiKey", ""}},
         [](Settings& s) { s.gemini_api_key = ""; }},
        {"RetiredGeminiModelFallsBackToTheDefaultModel",
         "save_model",
         {{"modelName", "gemini-2.5-flash"}},
         [](Settings& s) { s.model_name = "gpt-4o-mini-transcribe"; }},
        {"CurrentGeminiModelIsKept",
         "save_model",
         {{"modelName", "gemini-3.5-flash"}},
         [](Settings& s) { s.model_name = "gemini-3.5-flash"; }},
        {"RetiredIdWithALeadingBlankIsNotRetired",
         "save_model",
         {{"modelName", " gemini-2.5-flash"}},
         [](Settings& s) { s.model_name = " gemini-2.5-flash"; }},
        {"RetiredIdInCapitalsIsNotRetired",
         "save_model",
         {{"modelName", "Gemini-2.5-Pro"}},
         [](Settings& s) { s.model_name = "Gemini-2.5-Pro"; }},
        {"EmptyModelIsStored",
         "save_model",
         {{"modelName", ""}},
         [](Settings& s) { s.model_name = ""; }},
        {"AutoUpdateOff",
         "save_auto_update",
         {{"enabled", false}},
         [](Settings& s) { s.auto_update = false; }},
        {"LanguageIsTrimmedAndLowerCased",
         "save_transcription_language",
         {{"language", " \tEN \n"}},
         [](Settings& s) { s.transcription_language = "en"; }},
        {"ThreeLetterLanguageMeansAutomatic",
         "save_transcription_language",
         {{"language", "eng"}},
         [](Settings& s) { s.transcription_language = ""; }},
        {"LanguageWithADigitMeansAutomatic",
         "save_transcription_language",
         {{"language", "e1"}},
         [](Settings& s) { s.transcription_language = ""; }},
        {"RegionalLanguageTagMeansAutomatic",
         "save_transcription_language",
         {{"language", "en-US"}},
         [](Settings& s) { s.transcription_language = ""; }},
        {"AccentedLetterMeansAutomatic",
         "save_transcription_language",
         {{"language", "\u00e9"}},
         [](Settings& s) { s.transcription_language = ""; }},
        {"EmptyLanguageMeansAutomatic",
         "save_transcription_language",
         {{"language", ""}},
         [](Settings& s) { s.transcription_language = ""; }},
        {"CallDetectionOn",
         "save_call_detect_enabled",
         {{"enabled", true}},
         [](Settings& s) { s.call_detect_enabled = true; }},
        {"CallRecordingOn",
         "save_call_recording_enabled",
         {{"enabled", true}},
         [](Settings& s) { s.call_recording_enabled = true; }},
        {"IgnoredCallAppsAreEmptied", "reset_call_detect_ignored", Json::object(),
         [](Settings& s) { s.call_detect_ignored_apps.clear(); }},
        {"LevelInCapitalsBetweenBlanks",
         "save_enhancement_level",
         {{"level", "  STRONG "}},
         [](Settings& s) { s.enhancement_level = "strong"; }},
        {"LevelWithACapitalInitial",
         "save_enhancement_level",
         {{"level", "Minimal"}},
         [](Settings& s) { s.enhancement_level = "minimal"; }},
        {"UnknownLevelIsBalanced",
         "save_enhancement_level",
         {{"level", "extreme"}},
         [](Settings& s) { s.enhancement_level = "balanced"; }},
        {"EmptyLevelIsBalanced",
         "save_enhancement_level",
         {{"level", ""}},
         [](Settings& s) { s.enhancement_level = "balanced"; }},
        {"PromptAtTheLimitIsStoredTrimmed",
         "save_enhancement_prompt",
         {{"prompt", "  \n" + long_prompt + " \t"}},
         [long_prompt](Settings& s) { s.enhancement_prompt = long_prompt; }},
        {"PromptIsCountedInCodePointsNotUtf16Units",
         "save_enhancement_prompt",
         {{"prompt", emoji_prompt}},
         [emoji_prompt](Settings& s) { s.enhancement_prompt = emoji_prompt; }},
        {"BlankPromptClearsTheInstruction",
         "save_enhancement_prompt",
         {{"prompt", "   "}},
         [](Settings& s) { s.enhancement_prompt = ""; }},
        {"ResetRestoresBothEnhancementKeys", "reset_enhancement_settings", Json::object(),
         [](Settings& s) {
             s.enhancement_level = "balanced";
             s.enhancement_prompt = "";
         }},
    };
}

class SettingsChange : public SettingsCommands, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(SettingsChange, IsAnsweredWithNullAndSavedWholeToTheFile) {
    const ChangeCase& change = GetParam();
    Settings expected = starting_settings();
    change.expected_change(expected);

    const Reply reply = call(change.command, change.args);
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_TRUE(reply.value.is_null()) << reply.value;
    EXPECT_EQ(in_memory(), expected);
    EXPECT_EQ(in_file(), expected);
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Commands, SettingsChange, ::testing::ValuesIn(change_cases()),
                         [](const auto& info) { return info.param.label; });

TEST_F(SettingsCommands, ResettingAnAlreadyEmptyIgnoreListStillSaves) {
    state->settings.lock_unchecked()->call_detect_ignored_apps.clear();
    ASSERT_FALSE(std::filesystem::exists(settings_file()));
    const Reply reply = call("reset_call_detect_ignored");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_TRUE(in_file().call_detect_ignored_apps.empty());
}

TEST_F(SettingsCommands, GetSettingsAnswersTheWholeRecordInFileOrderWithTheKeyUnmasked) {
    ASSERT_TRUE(call("save_api_key", {{"apiKey", " secret-key "}}).ok);
    const Reply reply = call("get_settings");
    ASSERT_TRUE(reply.ok) << reply.value;
    Settings expected = starting_settings();
    expected.gemini_api_key = " secret-key ";
    EXPECT_EQ(reply.value.dump(), settings_to_json(expected).dump());
    EXPECT_EQ(reply.value.begin().key(), "geminiApiKey");
    EXPECT_EQ(reply.value["geminiApiKey"], " secret-key ");
}

TEST_F(SettingsCommands, TwoChangesOfDifferentKeysBothReachTheFile) {
    ASSERT_TRUE(call("save_auto_update", {{"enabled", false}}).ok);
    ASSERT_TRUE(call("save_call_detect_enabled", {{"enabled", true}}).ok);
    const Settings saved = in_file();
    EXPECT_FALSE(saved.auto_update);
    EXPECT_TRUE(saved.call_detect_enabled);
}

// A command per module of commands, for the failure paths every change shares.
struct FailureCase {
    std::string command;
    Json args;
    std::function<bool(const Settings&)> changed;
};

std::vector<FailureCase> failure_cases() {
    return {
        {"save_api_key",
         {{"apiKey", "new-key"}},
         [](const Settings& s) { return s.gemini_api_key == "new-key"; }},
        {"save_transcription_language",
         {{"language", "DE"}},
         [](const Settings& s) { return s.transcription_language == "de"; }},
        {"reset_call_detect_ignored", Json::object(),
         [](const Settings& s) { return s.call_detect_ignored_apps.empty(); }},
        {"save_enhancement_prompt",
         {{"prompt", " Short. "}},
         [](const Settings& s) { return s.enhancement_prompt == "Short."; }},
        {"reset_enhancement_settings", Json::object(),
         [](const Settings& s) { return s.enhancement_level == "balanced"; }},
    };
}

// The panel puts its control back when a save fails, so the record must stay as the file has
// it: otherwise the next save of any other key writes the refused value behind the user's back.
TEST_F(SettingsCommands, AFailedSaveAnswersTheFileErrorAndLeavesTheRecordAsStored) {
    for (const FailureCase& failure : failure_cases()) {
        SCOPED_TRACE(failure.command);
        ASSERT_TRUE(save_settings(dir.path(), starting_settings()).has_value());
        const std::string before = test::read_bytes(settings_file());
        hold_unread_file(settings_file());

        const Reply reply = call(failure.command, failure.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, FILE_ERROR);
        EXPECT_EQ(in_memory(), starting_settings());
        EXPECT_EQ(test::read_bytes(settings_file()), before);
        const Reply current = call("get_settings");
        ASSERT_TRUE(current.ok);
        EXPECT_EQ(current.value, settings_to_json(starting_settings()));

        // The next save that can write stores its own change and nothing refused before.
        testing::release_held_files();
        ASSERT_TRUE(call("save_auto_update", {{"enabled", false}}).ok);
        Settings expected = starting_settings();
        expected.auto_update = false;
        EXPECT_EQ(in_file(), expected);
        EXPECT_FALSE(failure.changed(in_file()));
        *state->settings.lock_unchecked() = starting_settings();
    }
}

// A folder in place of settings.json: the call-offer switch fails and goes back to off in the
// panel; the next switch that saves must not store the offer as on.
TEST_F(SettingsCommands,
       AFolderInPlaceOfTheSettingsFileFailsTheSaveAndTheNextSaveWritesOnlyItsOwn) {
    std::filesystem::create_directory(settings_file());
    const Reply reply = call("save_call_detect_enabled", {{"enabled", true}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, FILE_ERROR);
    EXPECT_FALSE(in_memory().call_detect_enabled);
    EXPECT_EQ(call("get_settings").value["callDetectEnabled"], false);

    std::filesystem::remove(settings_file());
    ASSERT_TRUE(call("save_call_recording_enabled", {{"enabled", true}}).ok);
    EXPECT_FALSE(in_file().call_detect_enabled);
    EXPECT_TRUE(in_file().call_recording_enabled);
    EXPECT_EQ(in_memory(), in_file());
}

TEST_F(SettingsCommands, APoisonedRecordRefusesEveryCommandAndChangesNothing) {
    try {
        auto guard = state->settings.lock_unchecked();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(state->settings.is_poisoned());
    std::vector<FailureCase> cases = failure_cases();
    cases.push_back({"get_settings", Json::object(), [](const Settings&) { return false; }});
    for (const FailureCase& failure : cases) {
        SCOPED_TRACE(failure.command);
        const Reply reply = call(failure.command, failure.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value,
                  "Internal error: Mutex poisoned: " + std::string(POISONED_LOCK_TEXT));
        EXPECT_FALSE(failure.changed(in_memory()));
    }
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(SettingsCommands, ArgumentsAreReadByTheirOwnKeysAndTypes) {
    struct Case {
        std::string command;
        std::string key;
        Json wrong_value;  // of the wrong type
    };
    const std::vector<Case> cases = {
        {"save_api_key", "apiKey", 42},
        {"save_model", "modelName", nullptr},
        {"save_auto_update", "enabled", "false"},
        {"save_transcription_language", "language", Json::array()},
        {"save_call_detect_enabled", "enabled", 1},
        {"save_call_recording_enabled", "enabled", nullptr},
        {"save_enhancement_level", "level", true},
        {"save_enhancement_prompt", "prompt", 3.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string prefix =
            fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command);
        const Reply missing = call(c.command, {{"other", "ignored"}});
        EXPECT_FALSE(missing.ok);
        EXPECT_EQ(missing.value,
                  prefix + fmt::format("command {} missing required key {}", c.command, c.key));
        const Reply mistyped = call(c.command, {{c.key, c.wrong_value}});
        EXPECT_FALSE(mistyped.ok);
        EXPECT_TRUE(mistyped.value.get<std::string>().starts_with(prefix)) << mistyped.value;
    }
    EXPECT_EQ(in_memory(), starting_settings());
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(SettingsCommands, ATooLongInstructionIsRefusedWithItsLengthAndNothingChanges) {
    struct Case {
        std::string prompt;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {repeated("a", 2005),
         "Custom instruction is too long: 2005 characters, maximum 2000. Shorten it by 5 "
         "characters."},
        // Counted after trimming, in code points.
        {"  " + repeated("\u00e9", 2001) + "  ",
         "Custom instruction is too long: 2001 characters, maximum 2000. Shorten it by 1 "
         "characters."},
    };
    for (const Case& c : cases) {
        CaptureStderr();
        const Reply reply = call("save_enhancement_prompt", {{"prompt", c.prompt}});
        const std::string logged = GetCapturedStderr();
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, c.sentence);
        // A refusal the user can act on is not an error of the program.
        EXPECT_EQ(logged.find("[error]"), std::string::npos) << logged;
    }
    EXPECT_EQ(in_memory().enhancement_prompt, starting_settings().enhancement_prompt);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(SettingsCommands, EnhancementLevelsAnswerAtOnceWithTheCatalogue) {
    bool answered = false;
    CommandReply reply;
    CommandCall command{"enhancement_levels", Json::object(), "main", [&](CommandReply r) {
                            reply = std::move(r);
                            answered = true;
                        }};
    ASSERT_TRUE(invoke_handler(table, app, std::move(command)));
    ASSERT_TRUE(answered);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(
        reply.json,
        R"({"default":"balanced","levels":[)"
        R"({"description":"Fixes obvious errors. Keeps your wording, filler words and all.",)"
        R"("id":"minimal","label":"Minimal"},)"
        R"({"description":"Cleans up filler words and punctuation, and groups it into paragraphs.",)"
        R"("id":"balanced","label":"Balanced"},)"
        R"({"description":"Restructures into a document, pulling out decisions, risks and action items.",)"
        R"("id":"strong","label":"Strong"}],"maxPromptChars":2000})");
}

TEST_F(SettingsCommands, EveryCommandButTheCatalogueRunsAsATask) {
    for (const std::string& name : table.names()) {
        SCOPED_TRACE(name);
        const CommandMode expected =
            name == "enhancement_levels" ? CommandMode::Now : CommandMode::Task;
        EXPECT_EQ(table.find(name)->mode, expected);
    }
    EXPECT_NE(table.find("get_settings"), nullptr);
    EXPECT_NE(table.find("reset_enhancement_settings"), nullptr);
}

TEST_F(SettingsCommands, CommandsBeforeSetupAreRefusedAsInternal) {
    FakeAppHandle bare;
    std::promise<CommandReply> promise;
    auto future = promise.get_future();
    CommandCall command{"save_auto_update", Json{{"enabled", true}}, "main",
                        [&promise](CommandReply r) { promise.set_value(std::move(r)); }};
    ASSERT_TRUE(invoke_handler(table, bare, std::move(command)));
    ASSERT_EQ(future.wait_for(PATIENCE), std::future_status::ready);
    const CommandReply reply = future.get();
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(Json::parse(reply.json).get<std::string>().starts_with("Internal error: "));
}

TEST(LanguageCode, NormalisesToTwoLowerCaseLettersOrNone) {
    struct Case {
        std::string input;
        std::optional<std::string> code;
    };
    const std::vector<Case> cases = {
        {"en", "en"},
        {" EN ", "en"},
        {"\u00a0De\u3000", "de"},
        {"eng", std::nullopt},
        {"e1", std::nullopt},
        {"en-US", std::nullopt},
        {"\u00e9", std::nullopt},
        {"", std::nullopt},
        {"e n", std::nullopt},
        {"e", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalize_language_code(c.input), c.code) << c.input;
}

TEST(EnhancementLevel, ParsesTrimmedCaseFreeNamesAndDefaultsToBalanced) {
    struct Case {
        std::string input;
        EnhancementLevel level;
    };
    const std::vector<Case> cases = {
        {"minimal", EnhancementLevel::Minimal},
        {"\tMINIMAL\n", EnhancementLevel::Minimal},
        {"Strong", EnhancementLevel::Strong},
        {"balanced", EnhancementLevel::Balanced},
        {"max", EnhancementLevel::Balanced},
        {"", EnhancementLevel::Balanced},
        {"str ong", EnhancementLevel::Balanced},
        // The dotted capital I lower-cases to "i" and a combining dot: not "minimal".
        {"M\u0130NIMAL", EnhancementLevel::Balanced},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_enhancement_level(c.input), c.level) << c.input;
}

TEST(EnhancementLevel, PromptLengthCheckAllowsExactlyTheLimit) {
    EXPECT_EQ(check_custom_prompt_length(repeated("\U0001F600", MAX_CUSTOM_PROMPT_CHARS)),
              std::nullopt);
    EXPECT_EQ(check_custom_prompt_length(repeated("a", MAX_CUSTOM_PROMPT_CHARS + 1)),
              "Custom instruction is too long: 2001 characters, maximum 2000. Shorten it by 1 "
              "characters.");
}

TEST(AsciiWordLowerCase, FoldsWhatFullLowerCasingWouldForAsciiWords) {
    EXPECT_EQ(lower_case_for_ascii_words("API_KEY_INVALID"), "api_key_invalid");
    // The Kelvin sign's lower case is the letter k.
    EXPECT_EQ(lower_case_for_ascii_words("API \u212AEY"), "api key");
    EXPECT_EQ(lower_case_for_ascii_words("Stra\u00dfe"), "stra\u00dfe");
}

}  // namespace
}  // namespace quillan
