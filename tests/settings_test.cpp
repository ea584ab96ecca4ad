/*
 * Pins down the settings record as a contract: the text it is stored as, byte for byte, which
 * texts are read back and which are refused, and what an error may reveal. One filled record and
 * two literal file texts are shared, so rendering, saving and the round trip are checked against
 * the same data. Rendering is tested alone first, then through a save into a temporary folder. The
 * larger tests walk tables of named cases, and a separate table covers the check for retired model
 * names.
 */
#include "records/settings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

// Differs from the defaults in all fields but one: hotkey_ptt is left alone, so FILLED_FILE_TEXT
// still carries "Alt+KeyR". A field added to Settings should be set here too, or the round trip
// compares a default with a default and cannot notice that the key is lost.
Settings filled_settings() {
    Settings settings;
    settings.gemini_api_key = "AIza-Example_Key";
    settings.model_name = "whisper-1";
    settings.note_counter = 42;
    settings.hotkey_toggle = "Ctrl+Shift+Space";
    // The \n here is a real line break, while the raw string in FILLED_FILE_TEXT holds a backslash
    // and an n. The pair shows that control characters are escaped and that ü and ß stay as UTF-8.
    settings.custom_vocabulary = "Zürich; Straße\nQuillan";
    settings.transcription_language = "de";
    settings.auto_update = false;
    settings.auto_start = true;
    settings.call_detect_enabled = true;
    settings.call_detect_ignored_apps = {"us.zoom.xos", "com.microsoft.teams"};
    settings.call_recording_enabled = true;
    settings.enhancement_level = "strong";
    settings.enhancement_prompt = "Keep \"quotes\" — and dashes";
    return settings;
}

// The text begins right after the opening parenthesis and ends at the brace, so the file has
// neither a leading nor a final line break. Key order and the two-space indent are part of what is
// compared; re-indenting this literal breaks the test.
constexpr std::string_view DEFAULT_FILE_TEXT = R"json({
  "geminiApiKey": "",
  "modelName": "gpt-4o-mini-transcribe",
  "noteCounter": 0,
  "hotkeyToggle": "Alt+Space",
  "hotkeyPtt": "Alt+KeyR",
  "customVocabulary": "",
  "transcriptionLanguage": "",
  "autoUpdate": true,
  "autoStart": false,
  "callDetectEnabled": false,
  "callDetectIgnoredApps": [],
  "callRecordingEnabled": false,
  "enhancementLevel": "balanced",
  "enhancementPrompt": ""
})json";

// Same key order as the default text. The difference in layout is the list: with items it spreads
// over several lines, indented by four spaces, where the empty one stays as [].
constexpr std::string_view FILLED_FILE_TEXT = R"json({
  "geminiApiKey": "AIza-Example_Key",
  "modelName": "whisper-1",
  "noteCounter": 42,
  "hotkeyToggle": "Ctrl+Shift+Space",
  "hotkeyPtt": "Alt+KeyR",
  "customVocabulary": "Zürich; Straße\nQuillan",
  "transcriptionLanguage": "de",
  "autoUpdate": false,
  "autoStart": true,
  "callDetectEnabled": true,
  "callDetectIgnoredApps": [
    "us.zoom.xos",
    "com.microsoft.teams"
  ],
  "callRecordingEnabled": true,
  "enhancementLevel": "strong",
  "enhancementPrompt": "Keep \"quotes\" — and dashes"
})json";

// The literal values are checked besides the comparison with default_settings(), because a default
// changed by mistake would change both sides of that comparison and pass unnoticed.
TEST(Settings, AnEmptyObjectReadsAsTheDefaultRecord) {
    const Result<Settings> read = parse_settings_file("{}");
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(*read, default_settings());

    const Settings defaults = default_settings();
    EXPECT_EQ(defaults.gemini_api_key, "");
    EXPECT_EQ(defaults.model_name, "gpt-4o-mini-transcribe");
    EXPECT_EQ(defaults.note_counter, 0u);
    EXPECT_EQ(defaults.hotkey_toggle, "Alt+Space");
    EXPECT_EQ(defaults.hotkey_ptt, "Alt+KeyR");
    EXPECT_TRUE(defaults.auto_update);
    EXPECT_FALSE(defaults.auto_start);
    EXPECT_TRUE(defaults.call_detect_ignored_apps.empty());
    EXPECT_EQ(defaults.enhancement_level, "balanced");
}

TEST(Settings, FileTextIsByteExact) {
    struct Case {
        const char* name;
        Settings settings;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {"defaults, empty list on one line", default_settings(), DEFAULT_FILE_TEXT},
        {"list items on their own lines, UTF-8 unescaped", filled_settings(), FILLED_FILE_TEXT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rendering can fail, so it returns a Result, and the text may be dereferenced only after
        // the check. A failed ASSERT leaves the whole test, so later cases do not run.
        const Result<std::string> text = render_settings_file(c.settings);
        ASSERT_TRUE(text.has_value()) << text.error().display();
        EXPECT_EQ(*text, c.expected);
    }
}

TEST(Settings, SaveWritesTheRenderedTextAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    const Status saved = save_settings(dir.path(), filled_settings());
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_EQ(test::read_bytes(dir / "settings.json"), FILLED_FILE_TEXT);
    // The default-constructed iterator is the end of the listing, so the distance is the number of
    // entries. The folder starts empty and settings.json is the one file expected; a leftover
    // would make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary is left beside the file";
}

// Saving does not create the folder it is given. The caller has to make it first, and gets an Io
// error otherwise.
TEST(Settings, SaveIntoAMissingFolderIsAFileError) {
    test::TempDir dir;
    const Status saved = save_settings(dir / "gone", default_settings());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Io);
}

TEST(Settings, RoundTripKeepsEveryKey) {
    Settings settings = filled_settings();
    // The largest 64-bit value, 18446744073709551615, has no exact double. A reader or writer that
    // passed the counter through floating point would round it to 18446744073709551616 and fail
    // the comparison below.
    settings.note_counter = std::numeric_limits<std::uint64_t>::max();
    const Result<std::string> text = render_settings_file(settings);
    ASSERT_TRUE(text.has_value());
    const Result<Settings> read = parse_settings_file(*text);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(*read, settings);
}

// One bad value refuses the file as a whole: the result holds an error and no partly filled
// record. The message has to name the place, down to the index in a list, as in
// callDetectIgnoredApps[1] for the second item.
TEST(Settings, UnreadableFilesAreRefusedWhole) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view message_part;
    };
    // Some of these look harmless. 1e2 equals 100 but is not written as an integer,
    // 18446744073709551616 is one past the largest counter, and a known key given twice is refused
    // even when both values agree. A null is not the same as a missing key, which would take its
    // default.
    const std::vector<Case> cases = {
        {"null for a string key", R"({"geminiApiKey": null})",
         "invalid type: null, expected a string at settings.geminiApiKey"},
        {"negative counter", R"({"noteCounter": -1})", "settings.noteCounter"},
        {"fractional counter", R"({"noteCounter": 1.5})", "settings.noteCounter"},
        {"counter with an exponent", R"({"noteCounter": 1e2})", "settings.noteCounter"},
        {"counter past 64 bits", R"({"noteCounter": 18446744073709551616})",
         "settings.noteCounter"},
        {"known key given twice", R"({"modelName": "whisper-1", "modelName": "whisper-1"})",
         "duplicate field `modelName`"},
        {"ignored apps as one string", R"({"callDetectIgnoredApps": "us.zoom.xos"})",
         "expected a sequence at settings.callDetectIgnoredApps"},
        {"ignored apps holding a number", R"({"callDetectIgnoredApps": ["us.zoom.xos", 3]})",
         "settings.callDetectIgnoredApps[1]"},
        {"boolean written as text", R"({"autoUpdate": "true"})", "settings.autoUpdate"},
        {"record as an array", R"(["", "whisper-1"])", "expected struct Settings"},
        {"the word null", "null", "expected struct Settings"},
        {"empty file", "", "line 1"},
        {"trailing comma", R"({"modelName": "whisper-1",})", "line 1"},
        {"a second value after the object", "{} {}", "line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<Settings> read = parse_settings_file(c.text);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind(), AppError::Kind::Json);
        // Only a part of the message is compared, so its other wording may change. The full
        // message is printed when the part is not found.
        EXPECT_NE(read.error().display().find(c.message_part), std::string::npos)
            << read.error().display();
    }
}

// The other side of the refusals above. Expected records start from a plain Settings, so this also
// requires its member initialisers to agree with what the reader fills in for missing keys.
TEST(Settings, ReadableFilesKeepDefaultsForMissingKeysAndSkipUnknownOnes) {
    struct Case {
        const char* name;
        std::string_view text;
        Settings expected;
    };
    Settings biggest_counter;
    biggest_counter.note_counter = std::numeric_limits<std::uint64_t>::max();
    Settings only_model;
    only_model.model_name = "whisper-1";
    Settings auto_start;
    auto_start.auto_start = true;

    // Key names are case-sensitive: "AutoStart": false is an unknown key and leaves the true from
    // "autoStart" standing. The rule against duplicates covers known keys only, so "theme" may
    // appear twice.
    const std::vector<Case> cases = {
        {"largest counter", R"({"noteCounter": 18446744073709551615})", biggest_counter},
        {"only modelName", R"({"modelName": "whisper-1"})", only_model},
        {"unknown keys, even twice and null, and keys differing in case",
         R"({"theme": {"dark": true}, "theme": null, "autoStart": true, "AutoStart": false})",
         auto_start},
        {"white space around the object", "\r\n\t{ }\n ", default_settings()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<Settings> read = parse_settings_file(c.text);
        ASSERT_TRUE(read.has_value()) << read.error().display();
        EXPECT_EQ(*read, c.expected);
    }
}

TEST(Settings, ReaderErrorsNeverQuoteTheApiKey) {
    const std::string_view secret = "AIzaSyD-secret-0123456789";
    // Each text fails at a different point once the key has been seen: a missing comma, a second
    // key of the same name, a bad value in another field, and a raw control character inside the
    // key's own string. The last is an ordinary literal because a raw one would keep \x01 as four
    // characters.
    const std::vector<std::string> texts = {
        R"({"geminiApiKey": "AIzaSyD-secret-0123456789" "modelName": "x"})",
        R"({"geminiApiKey": "AIzaSyD-secret-0123456789", "geminiApiKey": "x"})",
        R"({"geminiApiKey": "AIzaSyD-secret-0123456789", "noteCounter": -1})",
        "{\"geminiApiKey\": \"AIzaSyD-secret-0123456789\x01\"}",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const Result<Settings> read = parse_settings_file(text);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().display().find(secret), std::string::npos) << read.error().display();
    }
}

TEST(Settings, RetiredGeminiModelsMatchWholeAndCaseSensitively) {
    struct Case {
        std::string_view id;
        bool retired;
    };
    // The false cases guard against looser matching: other capitals, a blank on either side, a
    // bare prefix such as "gemini-2.5", and a retired name with something appended.
    const std::vector<Case> cases = {
        {"gemini-2.5-pro", true},
        {"gemini-2.5-flash", true},
        {"gemini-2.5-flash-lite", true},
        {"gemini-3-flash", true},
        {"gemini-3-flash-preview", true},
        {"gemini-3.1-pro", true},
        {"gemini-3.1-pro-preview", true},
        {"gemini-3.1-flash-lite", true},
        {"gemini-3.1-flash-lite-preview", true},
        {"Gemini-3-flash", false},
        {"gemini-3-flash ", false},
        {" gemini-3-flash", false},
        {"gemini-3.5-flash", false},
        {"gemini-2.5", false},
        {"gemini-3.1-flash-lite-preview-2", false},
        {"gpt-4o-mini-transcribe", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The quotes around the name make a leading or trailing blank visible in a failure.
        EXPECT_EQ(is_retired_gemini_model(c.id), c.retired) << "'" << c.id << "'";
    }
    // The default must stay out of the retired list. Retiring that model therefore means changing
    // the constant in the same step.
    EXPECT_FALSE(is_retired_gemini_model(DEFAULT_GEMINI_MODEL));
}

}  // namespace
}  // namespace quillan
