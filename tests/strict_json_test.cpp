/*
 * Tests for strict JSON reading and writing and for the typed readers built on top of them. Text
 * is parsed into a value or refused with a fixed reason and a position. The typed readers then
 * take numbers, strings and record fields out of that value and name the path of whatever does not
 * fit. A second parser takes the text in pieces and hands over the elements of a top-level array
 * one by one, and is held to the results of the whole-text parser. Throughout, error messages are
 * checked to be free of the input's own content.
 */
#include "base/strict_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quillan {
namespace {

using Members = Json::object_t::Container;

// Prefers the text of the wrapped source error and falls back to the error's own text, so that the
// tests can compare the bare reason.
std::string message_of(const AppError& error) {
    const WrappedError* source = error.source();
    return source != nullptr ? source->text() : error.text();
}

// The message of a refused read, or none when the read succeeded.
template <typename T>
std::optional<std::string> refusal(const Result<T>& read) {
    // The empty optional equals no expected string, so a read that wrongly succeeds fails the
    // comparison in the calling test.
    if (read.has_value()) {
        return std::nullopt;
    }
    return message_of(read.error());
}

// The members of an object as stored, duplicates included.
const Members& members_of(const Json& object) {
    // The object type is built on a plain container of pairs. Viewing it as that container gives
    // access by index, which shows repeated keys that a lookup by key would hide. The reference is
    // valid as long as `object` is.
    return static_cast<const Members&>(object.get_ref<const Json::object_t&>());
}

// `name` becomes part of the test's name, so it must be unique in its suite and hold just letters,
// digits or underscores.
struct ReadingCase {
    std::string name;
    std::string text;
    bool accepted;
};

// GoogleTest finds this by argument type and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const ReadingCase& c, std::ostream* out) {
    *out << c.name;
}

class StrictReading : public ::testing::TestWithParam<ReadingCase> {};

// Checks acceptance alone, and that a refusal is of kind Json. The exact reasons and positions are
// tested further down.
TEST_P(StrictReading, AcceptsOnlyOneStrictJsonValue) {
    const ReadingCase& c = GetParam();
    const Result<Json> parsed = parse_strict_json(c.text);
    // The conditional keeps error() from being called on a successful read.
    EXPECT_EQ(parsed.has_value(), c.accepted) << (parsed ? "" : message_of(parsed.error()));
    if (!parsed) {
        EXPECT_EQ(parsed.error().kind(), AppError::Kind::Json);
    }
}

// The refused texts include several that lenient readers let through, such as comments, trailing
// commas and a byte order mark. The last three show what has to pass: white space on both sides, a
// scalar at the top level and raw UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Texts, StrictReading,
    ::testing::Values(
        ReadingCase{"ByteOrderMarkBeforeObject", "\xEF\xBB\xBF{}", false},
        ReadingCase{"ByteOrderMarkAlone", "\xEF\xBB\xBF", false}, ReadingCase{"Empty", "", false},
        ReadingCase{"WhiteSpaceOnly", " \t\r\n ", false},
        ReadingCase{"LineComment", "// notes\n[]", false},
        ReadingCase{"BlockCommentInsideObject", "{/* x */}", false},
        ReadingCase{"TrailingCommaInArray", "[1,2,]", false},
        ReadingCase{"TrailingCommaInObject", "{\"a\":1,}", false},
        ReadingCase{"TrailingGarbage", "{} x", false}, ReadingCase{"SecondValue", "[1] [2]", false},
        ReadingCase{"SingleQuotes", "['a']", false}, ReadingCase{"LeadingZero", "[01]", false},
        ReadingCase{"NotANumber", "[NaN]", false},
        ReadingCase{"WhiteSpaceAroundValue", " \r\n\t{\"a\": [1, 2]} \r\n\t", true},
        ReadingCase{"ScalarTopLevel", "\"text\"", true},
        ReadingCase{"NonAsciiText", "[\"d\xC3\xA9j\xC3\xA0 vu\"]", true}),
    [](const auto& info) { return info.param.name; });

// The parser must not merge repeated keys, because RecordFields later refuses a record in which a
// known key occurs twice.
TEST(StrictJson, DuplicateKeysAreKeptInOrder) {
    const Result<Json> parsed = parse_strict_json(R"({"a": 1, "b": 2, "a": 3})");
    ASSERT_TRUE(parsed.has_value());
    const Members& members = members_of(*parsed);
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "a");
    EXPECT_EQ(members[0].second, 1);
    EXPECT_EQ(members[1].first, "b");
    EXPECT_EQ(members[2].first, "a");
    EXPECT_EQ(members[2].second, 3);
}

// Repeats inside an inner object are kept as well, and the member after that object still lands in
// the outer one.
TEST(StrictJson, NestedDuplicateKeysAreKept) {
    const Result<Json> parsed =
        parse_strict_json(R"([{"outer": {"k": "x", "k": "y"}, "after": true}])");
    ASSERT_TRUE(parsed.has_value());
    const Json& record = (*parsed)[0];
    ASSERT_EQ(members_of(record).size(), 2u);
    const Members& inner = members_of(record.at("outer"));
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner[0].second, "x");
    EXPECT_EQ(inner[1].second, "y");
    EXPECT_EQ(record.at("after"), true);
}

// A copy or a dump that rebuilt the object key by key would drop one of the two members.
TEST(StrictJson, DuplicatesSurviveCopyAndDump) {
    const Result<Json> parsed = parse_strict_json(R"({"a":1,"a":2})");
    ASSERT_TRUE(parsed.has_value());
    const Json copy = *parsed;
    EXPECT_EQ(members_of(copy).size(), 2u);
    EXPECT_EQ(dump_compact(copy).value(), R"({"a":1,"a":2})");
}

struct PositionCase {
    std::string name;
    std::string text;
    // The expected end of the message, with its leading space, so that the position has to be the
    // last thing in it.
    std::string where;
};

void PrintTo(const PositionCase& c, std::ostream* out) {
    *out << c.name;
}

class ErrorPosition : public ::testing::TestWithParam<PositionCase> {};

// The second check makes sure that the JSON library's own message, which opens with
// "[json.exception", is not passed on.
TEST_P(ErrorPosition, MessageNamesLineAndColumnWhereReadingStopped) {
    const Result<Json> parsed = parse_strict_json(GetParam().text);
    ASSERT_FALSE(parsed.has_value());
    const std::string message = message_of(parsed.error());
    EXPECT_TRUE(message.ends_with(GetParam().where)) << message;
    EXPECT_FALSE(message.starts_with("[json.exception")) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ErrorPosition,
    ::testing::Values(PositionCase{"Empty", "", " at line 1 column 1"},
                      PositionCase{"WhiteSpaceRunsOutOnSecondLine", "  \n ", " at line 2 column 2"},
                      PositionCase{"TrailingCommaOnFirstLine", "[1,2,]", " at line 1 column 6"},
                      PositionCase{"BadValueOnThirdLine", "{\n  \"a\": 1,\n  \"b\": x\n}",
                                   " at line 3 column 8"},
                      PositionCase{"UnterminatedStringAtEnd", "[\"abc", " at line 1 column 6"},
                      PositionCase{"ByteOrderMark", "\xEF\xBB\xBF[]", " at line 1 column 1"}),
    [](const auto& info) { return info.param.name; });

// The settings file holds the API key: however a file is broken, its bytes stay out of the
// message that goes to the log.
constexpr std::string_view SECRET = "tr0ub4dor-SECRET-9f3a";

struct BreakageCase {
    std::string name;
    std::string text;
};

void PrintTo(const BreakageCase& c, std::ostream* out) {
    *out << c.name;
}

class SecretInBrokenFile : public ::testing::TestWithParam<BreakageCase> {};

// Each text holds the marker string at or near the point where reading stops. The message must
// still give a position, but none of the marker.
TEST_P(SecretInBrokenFile, NeverAppearsInTheMessage) {
    const Result<Json> parsed = parse_strict_json(GetParam().text);
    ASSERT_FALSE(parsed.has_value());
    const std::string message = message_of(parsed.error());
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
    // "last read" is the phrase with which the JSON library introduces the token it quotes.
    EXPECT_EQ(message.find("last read"), std::string::npos) << message;
    // Not even a fragment of it: the library quotes as much of a token as it had read.
    for (std::size_t start = 0; start + 3 <= SECRET.size(); ++start) {
        // Slides a window of three characters over the marker. Its 21 characters give 19 windows,
        // with starts 0 to 18. Shorter pieces are not checked, as they could turn up in ordinary
        // words.
        EXPECT_EQ(message.find(SECRET.substr(start, 3)), std::string::npos)
            << message << " quotes " << SECRET.substr(start, 3);
    }
}

// The marker begins with "tr", so in BadLiteral the reader follows the literal `true` for two
// characters before it stops. Other rows stop just after the marker, as with the bad UTF-8 byte,
// or just before it, as with the overflowing number and the lone surrogate.
INSTANTIATE_TEST_SUITE_P(
    Breakages, SecretInBrokenFile,
    ::testing::Values(
        BreakageCase{"BadLiteral", "{\"geminiApiKey\": " + std::string(SECRET) + "}"},
        BreakageCase{"UnterminatedString", "{\"geminiApiKey\": \"" + std::string(SECRET)},
        BreakageCase{"InvalidUtf8InString",
                     "{\"geminiApiKey\": \"" + std::string(SECRET) + "\xC3\x28\"}"},
        BreakageCase{"ControlCharacterInString",
                     "{\"geminiApiKey\": \"" + std::string(SECRET) + "\x01\"}"},
        BreakageCase{"LineBreakInString", "{\"geminiApiKey\": \"" + std::string(SECRET) + "\n\"}"},
        BreakageCase{"BadEscapeInString", "{\"geminiApiKey\": \"" + std::string(SECRET) + "\\q\"}"},
        BreakageCase{"BadNumber", "{\"noteCounter\": -" + std::string(SECRET) + "}"},
        BreakageCase{"BadExponent", "{\"noteCounter\": 1e" + std::string(SECRET) + "}"},
        BreakageCase{"SecretAfterAnOverflowingNumber",
                     "{\"noteCounter\": 1e999" + std::string(SECRET) + "}"},
        BreakageCase{"LoneSurrogateBeforeTheSecret",
                     "{\"geminiApiKey\": \"\\uD800" + std::string(SECRET) + "\"}"},
        BreakageCase{"TrailingGarbage", "{\"geminiApiKey\": \"x\"} " + std::string(SECRET)},
        BreakageCase{"KeyWithoutColon", "{\"" + std::string(SECRET) + "\" 1}"}),
    [](const auto& info) { return info.param.name; });

// Every way a text can be broken ends in one of a few fixed reasons and where reading stopped.
struct ReasonCase {
    std::string name;
    std::string text;
    // The whole message. It is compared for equality, so an extra word or a quoted token would
    // fail the test.
    std::string message;
};

void PrintTo(const ReasonCase& c, std::ostream* out) {
    *out << c.name;
}

class ParseErrorReason : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(ParseErrorReason, IsAFixedTextAndAPosition) {
    const Result<Json> parsed = parse_strict_json(GetParam().text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(message_of(parsed.error()), GetParam().message);
}

// The column is where the reader noticed the problem, which can be the end of a token: in `{"a":1
// "b":2}` the unexpected key spans columns 8 to 10 and 10 is reported. In `[tru]` it is the
// bracket found in place of the e. Bytes are counted, so in the invalid UTF-8 row the byte 0xC3
// takes column 4 and the wrong byte after it is column 5.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseErrorReason,
    ::testing::Values(
        ReasonCase{"Empty", "", "unexpected end of input at line 1 column 1"},
        ReasonCase{"UnclosedArray", "[1", "unexpected end of input at line 1 column 3"},
        ReasonCase{"TrailingCommaInArray", "[1,2,]", "expected a value at line 1 column 6"},
        ReasonCase{"MissingComma", "[1 2]", "expected ',' or ']' at line 1 column 4"},
        ReasonCase{"KeyNotAString", "{1:2}", "expected a string key at line 1 column 2"},
        ReasonCase{"KeyWithoutColon", "{\"a\" 1}", "expected ':' at line 1 column 6"},
        ReasonCase{"MemberWithoutComma", "{\"a\":1 \"b\":2}",
                   "expected ',' or '}' at line 1 column 10"},
        ReasonCase{"SecondValue", "[1] [2]", "trailing characters at line 1 column 5"},
        ReasonCase{"BadLiteral", "[tru]", "invalid literal at line 1 column 5"},
        ReasonCase{"Comment", "// x\n[]", "invalid literal at line 1 column 1"},
        ReasonCase{"LeadingZero", "[01]", "expected ',' or ']' at line 1 column 3"},
        ReasonCase{"MinusAlone", "[-]", "invalid number at line 1 column 3"},
        ReasonCase{"UnterminatedString", "[\"abc", "unterminated string at line 1 column 6"},
        ReasonCase{"ControlCharacter", "[\"a\x01\"]",
                   "unescaped control character in a string at line 1 column 4"},
        ReasonCase{"InvalidUtf8", "[\"a\xC3\x28\"]",
                   "invalid UTF-8 in a string at line 1 column 5"},
        ReasonCase{"BadEscape", "[\"\\q\"]", "invalid escape in a string at line 1 column 4"},
        ReasonCase{"LoneSurrogate", "[\"\\uDC00\"]",
                   "invalid escape in a string at line 1 column 8"},
        ReasonCase{"NumberTooLargeForADouble", "[1e999]",
                   "number out of range at line 1 column 6"}),
    [](const auto& info) { return info.param.name; });

// A number the reader cannot hold used to be quoted whole: a five-megabyte run of digits made a
// five-megabyte log line.
TEST(StrictJson, OverflowingNumberIsReportedWithoutItsDigits) {
    // Far too large for a double, so the fallback from integer to floating point overflows as
    // well.
    const std::string digits(5'000'000, '7');
    // Covers a positive integer, a negative one, and a number with an exponent.
    for (const std::string& text :
         {"{\"noteCounter\": " + digits + "}", "{\"noteCounter\": -" + digits + "}",
          "[" + digits + "e" + digits + "]"}) {
        const Result<Json> parsed = parse_strict_json(text);
        ASSERT_FALSE(parsed.has_value());
        const std::string message = message_of(parsed.error());
        // The fixed words take 37 characters and the column at most 8 digits here, so 80 leaves
        // room while still ruling out quoted input. On failure the output is cut to 200 characters
        // for the same reason.
        EXPECT_LT(message.size(), 80u) << message.substr(0, 200);
        EXPECT_EQ(message.find("777"), std::string::npos) << message.substr(0, 200);
        EXPECT_TRUE(message.starts_with("number out of range at line 1 column "))
            << message.substr(0, 200);
    }
}

// What the parser makes of each number form, and what the integer readers accept.
struct NumberCase {
    std::string name;
    std::string text;
    // The type the parser gives the number. The readers depend on it, so it is checked before they
    // are called.
    Json::value_t stored;
    // Empty means that the u64 reader must refuse the value; the next field works the same way for
    // i64.
    std::optional<std::uint64_t> as_u64;
    std::optional<std::int64_t> as_i64;
};

void PrintTo(const NumberCase& c, std::ostream* out) {
    *out << c.name;
}

class NumberForms : public ::testing::TestWithParam<NumberCase> {};

// Runs both integer readers on one parsed value, because a number may fit one range and not the
// other.
TEST_P(NumberForms, IntegerReadersAcceptOnlyIntegersInRange) {
    const NumberCase& c = GetParam();
    const Result<Json> parsed = parse_strict_json(c.text);
    ASSERT_TRUE(parsed.has_value()) << message_of(parsed.error());
    EXPECT_EQ(parsed->type(), c.stored);

    const Result<std::uint64_t> u64 = read_json_u64(*parsed, "n");
    // An ASSERT, since the branches below take the value or the error according to what the case
    // expects, and must not do so if the read went the other way.
    ASSERT_EQ(u64.has_value(), c.as_u64.has_value());
    if (c.as_u64) {
        EXPECT_EQ(*u64, *c.as_u64);
    } else {
        EXPECT_EQ(u64.error().kind(), AppError::Kind::Json);
        EXPECT_TRUE(message_of(u64.error()).ends_with(", expected u64 at n"))
            << message_of(u64.error());
    }

    const Result<std::int64_t> i64 = read_json_i64(*parsed, "n");
    ASSERT_EQ(i64.has_value(), c.as_i64.has_value());
    if (c.as_i64) {
        EXPECT_EQ(*i64, *c.as_i64);
    } else {
        EXPECT_TRUE(message_of(i64.error()).ends_with(", expected i64 at n"))
            << message_of(i64.error());
    }
}

// The bounds of both ranges; the cases use them to test the last value that fits and the first one
// that does not.
constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();
using Kind = Json::value_t;

// 18446744073709551615 still fits u64; one more is stored as a float and refused by both readers.
// 9223372036854775808 is stored as unsigned, so it reads as u64 but not as i64. 1.0 and 1e3 are
// whole numbers in value, yet their notation makes them floats and they are refused. Digits inside
// a string are not converted.
INSTANTIATE_TEST_SUITE_P(
    Numbers, NumberForms,
    ::testing::Values(
        NumberCase{"Zero", "0", Kind::number_unsigned, 0, 0},
        NumberCase{"MinusOne", "-1", Kind::number_integer, std::nullopt, -1},
        NumberCase{"Fraction", "1.5", Kind::number_float, std::nullopt, std::nullopt},
        NumberCase{"WholeFraction", "1.0", Kind::number_float, std::nullopt, std::nullopt},
        NumberCase{"Exponent", "1e3", Kind::number_float, std::nullopt, std::nullopt},
        NumberCase{"U64Max", "18446744073709551615", Kind::number_unsigned, U64_MAX, std::nullopt},
        NumberCase{"AboveU64Max", "18446744073709551616", Kind::number_float, std::nullopt,
                   std::nullopt},
        NumberCase{"I64Max", "9223372036854775807", Kind::number_unsigned,
                   static_cast<std::uint64_t>(I64_MAX), I64_MAX},
        NumberCase{"AboveI64Max", "9223372036854775808", Kind::number_unsigned,
                   static_cast<std::uint64_t>(I64_MAX) + 1, std::nullopt},
        NumberCase{"I64Min", "-9223372036854775808", Kind::number_integer, std::nullopt, I64_MIN},
        NumberCase{"BelowI64Min", "-9223372036854775809", Kind::number_float, std::nullopt,
                   std::nullopt},
        NumberCase{"DigitsInText", "\"5\"", Kind::string, std::nullopt, std::nullopt},
        NumberCase{"Null", "null", Kind::null, std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Message format: what was found, what was expected, then the path.
TEST(StrictJson, WrongTypeMessagesNameKindExpectationAndPath) {
    struct Case {
        std::string text;
        // Wraps readers of different result types behind one signature; refusal() reduces each to
        // its message.
        std::function<std::optional<std::string>(const Json&)> read;
        std::string message;
    };
    // -1 gives "invalid value" and 1.5 "invalid type": the first is an integer outside the range,
    // the second is not an integer at all. The last row has an empty path, and then the " at "
    // part is left out.
    const std::vector<Case> cases = {
        {"1.5", [](const Json& v) { return refusal(read_json_u64(v, "settings.noteCounter")); },
         "invalid type: a floating point, expected u64 at settings.noteCounter"},
        {"-1", [](const Json& v) { return refusal(read_json_u64(v, "settings.noteCounter")); },
         "invalid value: a negative integer, expected u64 at settings.noteCounter"},
        {"1e3", [](const Json& v) { return refusal(read_json_i64(v, "session.idTokenExpiresAt")); },
         "invalid type: a floating point, expected i64 at session.idTokenExpiresAt"},
        {"null", [](const Json& v) { return refusal(read_json_string(v, "notes[3].id")); },
         "invalid type: null, expected a string at notes[3].id"},
        {"[true]", [](const Json& v) { return refusal(read_json_string(v, "x")); },
         "invalid type: a sequence, expected a string at x"},
        {"{}", [](const Json& v) { return refusal(read_json_bool(v, "settings.autoStart")); },
         "invalid type: a map, expected a boolean at settings.autoStart"},
        {"7", [](const Json& v) { return refusal(read_json_bool(v, "")); },
         "invalid type: an integer, expected a boolean"},
    };
    for (const Case& c : cases) {
        // The parsed value is a temporary that lives until the end of this statement, long enough
        // for the reader and the comparison.
        EXPECT_EQ(c.read(parse_strict_json(c.text).value()), c.message) << c.text;
    }
}

// The value sits under the wrong type here, so the reader has it at hand when it builds the
// message; naming the kind has to suffice.
TEST(StrictJson, WrongTypeMessageNeverQuotesTheValue) {
    const Json value = parse_strict_json("\"" + std::string(SECRET) + "\"").value();
    const Result<bool> read = read_json_bool(value, "settings.geminiApiKey");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(message_of(read.error()),
              "invalid type: a string, expected a boolean at settings.geminiApiKey");
}

// The parser stores a non-negative integer as unsigned, but a value built from int64_t is stored
// as signed. The u64 reader therefore has to look at the value: a signed 42 passes and -42 is
// refused.
TEST(StrictJson, SignedValueBuiltInCodeReadsAsU64) {
    EXPECT_EQ(read_json_u64(Json(std::int64_t{42}), "n").value(), 42u);
    EXPECT_FALSE(read_json_u64(Json(std::int64_t{-42}), "n").has_value());
}

TEST(StrictJson, PrettyDumpUsesTwoSpacesAndRawUtf8) {
    const Json value = parse_strict_json(R"({"a":[1,{"b":"caf\u00e9"}],"c":[],"d":null})").value();
    EXPECT_EQ(dump_pretty(value).value(),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"b\": \"caf\xC3\xA9\"\n"
              "    }\n"
              "  ],\n"
              "  \"c\": [],\n"
              "  \"d\": null\n"
              "}");
    EXPECT_EQ(dump_compact(value).value(),
              "{\"a\":[1,{\"b\":\"caf\xC3\xA9\"}],\"c\":[],\"d\":null}");
}

TEST(StrictJson, DumpOfInvalidUtf8IsJsonErrorWithoutTheBytes) {
    // Built in code because the parser would refuse this text: 0xC3 announces a second byte, and
    // 0x28 cannot be one.
    const Json value = {{"key", std::string(SECRET) + "\xC3\x28"}};
    for (const Result<std::string>& dumped : {dump_pretty(value), dump_compact(value)}) {
        ASSERT_FALSE(dumped.has_value());
        EXPECT_EQ(dumped.error().kind(), AppError::Kind::Json);
        const std::string message = message_of(dumped.error());
        EXPECT_EQ(message.find(SECRET), std::string::npos) << message;
        // The library's own message shows the offending byte in hexadecimal, so finding it here
        // would mean that this message was passed on.
        EXPECT_EQ(message.find("0xC3"), std::string::npos) << message;
    }
}

// -3 and 3 are stored as different types, signed and unsigned, but share one name.
TEST(StrictJson, KindNames) {
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"null", "null"},     {"true", "a boolean"}, {"\"x\"", "a string"},
        {"-3", "an integer"}, {"3", "an integer"},   {"3.5", "a floating point"},
        {"[]", "a sequence"}, {"{}", "a map"},
    };
    for (const auto& [text, kind] : cases) {
        EXPECT_EQ(json_kind_name(parse_strict_json(text).value()), kind) << text;
    }
}

// Record readers.

Result<RecordFields> note_fields(const Json& value) {
    // The list holds the known keys and says nothing of their types; the reader method called
    // later decides that. Some tests below therefore read "id" as a list or "userTitle" as a
    // boolean. "notes[0]" is the prefix of the paths in the messages.
    return RecordFields::read(value, "struct Note", {"id", "autoTitle", "userTitle", "startMs"},
                              "notes[0]");
}

// An unknown key may hold nested data and may even occur twice. Keys are matched with case, so
// "ID" is unknown here and does not collide with "id".
TEST(RecordFields, UnknownKeysAreSkippedWhateverTheyHold) {
    const Json value = parse_strict_json(
                           R"({"extra": {"deep": [1, {"x": null}]}, "id": "n1", "extra": 5,
                              "ID": null})")
                           .value();
    const Result<RecordFields> fields = note_fields(value);
    ASSERT_TRUE(fields.has_value()) << message_of(fields.error());
    EXPECT_EQ(fields->required_string("id").value(), "n1");
    EXPECT_EQ(fields->find("extra"), nullptr);
    EXPECT_EQ(fields->find("ID"), nullptr);
}

// The refusal comes from read() itself, before a field is asked for. Equal values, an unknown key
// in between, or null in both places make no difference.
TEST(RecordFields, KnownKeyGivenTwiceIsRefusedEvenWithTheSameValue) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"id": "a", "id": "b"})", "duplicate field `id` at notes[0]"},
        {R"({"id": "a", "x": 1, "id": "a"})", "duplicate field `id` at notes[0]"},
        {R"({"userTitle": null, "userTitle": null})", "duplicate field `userTitle` at notes[0]"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(refusal(note_fields(parse_strict_json(text).value())), message) << text;
    }
}

// The record as a whole is accepted; the absence shows up when the required reader asks for the
// key.
TEST(RecordFields, RequiredKeyAbsentIsMissingField) {
    const Json value = parse_strict_json(R"({"id": "a"})").value();
    const RecordFields fields = note_fields(value).value();
    const Result<std::string> title = fields.required_string("autoTitle");
    ASSERT_FALSE(title.has_value());
    EXPECT_EQ(message_of(title.error()), "missing field `autoTitle` at notes[0]");
}

// note_fields does not ask for the positional form, so an array is refused for its type, whatever
// its length.
TEST(RecordFields, NotAnObjectIsRefusedNamingTheRecord) {
    const Json value = parse_strict_json(R"(["a", "b"])").value();
    const Result<RecordFields> fields = note_fields(value);
    ASSERT_FALSE(fields.has_value());
    EXPECT_EQ(message_of(fields.error()),
              "invalid type: a sequence, expected struct Note at notes[0]");

    // With an empty path the message ends after the record's name.
    const Result<RecordFields> top =
        RecordFields::read(parse_strict_json("3").value(), "struct Settings", {"a"}, "");
    ASSERT_FALSE(top.has_value());
    EXPECT_EQ(message_of(top.error()), "invalid type: an integer, expected struct Settings");
}

Result<RecordFields> positional_fields(const Json& value) {
    // The order of the keys matters here, since the elements of an array are matched to them by
    // position.
    return RecordFields::read(value, "struct SpeakerTurn", {"speaker", "text", "startMs"},
                              "notes[0].speakers[1]", PositionalForm::EveryValue);
}

// The array stands for speaker, text and startMs in that order, and the same readers then work by
// key.
TEST(RecordFields, ArrayOfEveryValueReadsInKeyOrderWhereAllowed) {
    const Json value = parse_strict_json(R"(["Speaker 1", "hi", null])").value();
    const RecordFields fields = positional_fields(value).value();
    EXPECT_EQ(fields.required_string("speaker").value(), "Speaker 1");
    EXPECT_EQ(fields.required_string("text").value(), "hi");
    // Null in the array behaves like null under a key: absent for an optional reader, and a type
    // error for a required one. The path in that error uses the key's name, not the index 2.
    EXPECT_EQ(fields.optional_u64("startMs").value(), std::nullopt);
    EXPECT_EQ(refusal(fields.required_string("startMs")),
              "invalid type: null, expected a string at notes[0].speakers[1].startMs");
}

// The array needs an element for each key, including startMs, which could be null but not left
// out. Both shorter and longer arrays are refused.
TEST(RecordFields, ArrayOfTheWrongLengthIsRefusedNamingTheRecordSize) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(["Speaker 1", "hi"])",
         "invalid length 2, expected struct SpeakerTurn with 3 elements "
         "at notes[0].speakers[1]"},
        {R"(["Speaker 1", "hi", 5, 6])",
         "invalid length 4, expected struct SpeakerTurn with 3 "
         "elements at notes[0].speakers[1]"},
        {"[]",
         "invalid length 0, expected struct SpeakerTurn with 3 elements at "
         "notes[0].speakers[1]"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(refusal(positional_fields(parse_strict_json(text).value())), message) << text;
    }
    // Neither an object nor an array, so the message speaks of the type and not of a length.
    EXPECT_EQ(refusal(positional_fields(parse_strict_json("7").value())),
              "invalid type: an integer, expected struct SpeakerTurn at notes[0].speakers[1]");
}

// Null stands for absent only in the optional readers; the defaulted ones refuse it.
TEST(RecordFields, NullIsAbsentOnlyWhereOptional) {
    // All the known keys are present with null, so none of the results below can come from a
    // missing key.
    const Json value = parse_strict_json(R"({"id": null, "autoTitle": null, "userTitle": null,
                                             "startMs": null})")
                           .value();
    const RecordFields fields = note_fields(value).value();

    EXPECT_EQ(fields.optional_string("userTitle").value(), std::nullopt);
    EXPECT_EQ(fields.optional_u64("startMs").value(), std::nullopt);
    EXPECT_EQ(fields.optional_i64("startMs").value(), std::nullopt);

    EXPECT_EQ(refusal(fields.required_string("id")),
              "invalid type: null, expected a string at notes[0].id");
    // The fallback covers an absent key alone. Had null counted as absent, "x" would be returned
    // here.
    EXPECT_EQ(refusal(fields.string_or("autoTitle", "x")),
              "invalid type: null, expected a string at notes[0].autoTitle");
    EXPECT_EQ(refusal(fields.bool_or("userTitle", true)),
              "invalid type: null, expected a boolean at notes[0].userTitle");
    EXPECT_EQ(refusal(fields.u64_or("startMs", 1)),
              "invalid type: null, expected u64 at notes[0].startMs");
    EXPECT_EQ(refusal(fields.string_list_or("userTitle", {})),
              "invalid type: null, expected a sequence at notes[0].userTitle");
}

// The counterpart to the test above: the keys are missing altogether, so the given fallback comes
// back unchanged.
TEST(RecordFields, AbsentKeysTakeTheirFallbacks) {
    const Json value = parse_strict_json("{}").value();
    const RecordFields fields = note_fields(value).value();
    EXPECT_EQ(fields.optional_string("userTitle").value(), std::nullopt);
    EXPECT_EQ(fields.string_or("autoTitle", "Text 1").value(), "Text 1");
    EXPECT_EQ(fields.bool_or("id", true).value(), true);
    EXPECT_EQ(fields.u64_or("startMs", 7).value(), 7u);
    EXPECT_EQ(fields.string_list_or("id", {"a"}).value(), std::vector<std::string>{"a"});
}

TEST(RecordFields, PresentValuesAreRead) {
    const Json value = parse_strict_json(
                           R"({"id": "n1", "autoTitle": ["a", "b"], "userTitle": true,
                               "startMs": -5})")
                           .value();
    const RecordFields fields = note_fields(value).value();
    EXPECT_EQ(fields.optional_string("id").value(), std::optional<std::string>("n1"));
    // The fallback is an empty list, so the two elements must come from the record.
    EXPECT_EQ(fields.string_list_or("autoTitle", {}).value(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(fields.required_bool("userTitle").value(), true);
    EXPECT_EQ(fields.optional_i64("startMs").value(), std::optional<std::int64_t>(-5));
    // A present value that does not fit is an error, not an absence: the outer result fails for
    // -5, where a missing key would give a successful result holding nothing.
    EXPECT_FALSE(fields.optional_u64("startMs").has_value());
    EXPECT_EQ(fields.path_of("startMs"), "notes[0].startMs");
}

// One bad element fails the whole list; the "a" read before it is not returned. The index in the
// path counts from 0.
TEST(RecordFields, ListElementOfWrongTypeNamesItsIndex) {
    const Json value = parse_strict_json(R"({"id": ["a", 2]})").value();
    const RecordFields fields = note_fields(value).value();
    const Result<std::vector<std::string>> list = fields.string_list_or("id", {});
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(message_of(list.error()),
              "invalid type: an integer, expected a string at notes[0].id[1]");
}

// A text handed over in pieces of `piece_size` bytes, as a file is read.
class PiecesOf final : public JsonTextSource {
  public:
    // Keeps a view of the text and not a copy, so the text must outlive this object. The piece
    // size must be above 0, or next_piece would hand out empty pieces from the start.
    PiecesOf(std::string_view text, std::size_t piece_size)
        : text_(text), piece_size_(piece_size) {}
    Result<std::string_view> next_piece() override {
        // substr stops at the end of the text, so the last piece may be shorter. Once the text is
        // used up the piece is empty, which is the one sign of the end that this source gives.
        const std::string_view piece = text_.substr(0, piece_size_);
        text_.remove_prefix(piece.size());
        return piece;
    }

  private:
    std::string_view text_;
    std::size_t piece_size_;
};

// The elements read one at a time, and the value the reading answered.
struct ElementReading {
    // The final answer of the reading: an error, an empty array once the elements have been handed
    // over, or the value itself when the text holds no array.
    Result<Json> top;
    std::vector<Json> elements;
};

ElementReading read_elements(std::string_view text, std::size_t piece_size) {
    PiecesOf source(text, piece_size);
    // The initial null is a placeholder, overwritten by the result of the parse.
    ElementReading reading{Json(), {}};
    // The empty status tells the parser to go on with the next element.
    reading.top = parse_strict_json_elements(source, [&reading](Json element) -> Status {
        reading.elements.push_back(std::move(element));
        return {};
    });
    return reading;
}

// Start-up reads the notes in pieces: whatever the pieces, it must accept and refuse exactly
// what the whole-text reader does, with the same message and position.
TEST(StrictJsonElements, AcceptAndRefuseAsTheWholeTextReaderWhateverThePieces) {
    // Mixes accepted and refused texts, among them byte order marks that are whole, cut short or
    // alone, and errors on later lines, where the position has to be carried across pieces.
    const std::vector<std::string> texts = {
        "",
        " \t\r\n ",
        "[]",
        " [ ] ",
        "[1,2,]",
        "[1 2]",
        "[1] [2]",
        "[tru]",
        "// x\n[]",
        "[01]",
        "[-]",
        "[\"abc",
        "[\"a\x01\"]",
        "[\"a\xC3\x28\"]",
        "[\"\\q\"]",
        "[\"\\uDC00\"]",
        "[1e999]",
        "\xEF\xBB\xBF[]",
        "\xEF\xBB\xBF",
        "\xEF\xBB",
        "\xEF[]",
        "{\n  \"a\": 1,\n  \"b\": x\n}",
        "[\n  {\"a\": 1},\n  {\"b\": [1, 2, x]}\n]",
        "[\n  {\"a\": 1},\n\n  {\"b\": 2},\n]",
        "[{\"a\": 1}, {\"a\": 2}]\n x",
        "[\"d\xC3\xA9j\xC3\xA0 vu\", 3, null, {\"k\": \"x\", \"k\": \"y\"}, [[]]]",
        "{\"a\": [1, 2]}",
        "\"text\""};
    for (const std::string& text : texts) {
        const Result<Json> whole = parse_strict_json(text);
        // Size 1 cuts each token and multi-byte character apart, and size 2 puts the cuts
        // elsewhere. size() + 1 delivers the text in one piece and stays above 0 for the empty
        // text.
        for (const std::size_t piece_size : {std::size_t{1}, std::size_t{2}, text.size() + 1}) {
            const ElementReading reading = read_elements(text, piece_size);
            ASSERT_EQ(reading.top.has_value(), whole.has_value())
                << "text " << testing::PrintToString(text) << " in pieces of " << piece_size;
            if (!whole) {
                EXPECT_EQ(message_of(reading.top.error()), message_of(whole.error()))
                    << "text " << testing::PrintToString(text) << " in pieces of " << piece_size;
                // For a refused text just the message is compared. Elements handed over before the
                // error are not looked at, since the piecewise reader may have delivered some
                // already.
                continue;
            }
            if (whole->is_array()) {
                // The elements went to the callback, so the returned array is empty even when the
                // text held some.
                EXPECT_EQ(*reading.top, Json::array());
                EXPECT_EQ(Json(reading.elements), *whole);
                ASSERT_EQ(reading.elements.size(), whole->size());
                for (std::size_t i = 0; i < reading.elements.size(); ++i) {
                    // Compares the written form too, because Json equality treats numbers such as
                    // 1 and 1.0 as equal.
                    EXPECT_EQ(dump_compact(reading.elements[i]).value(),
                              dump_compact((*whole)[i]).value());
                }
            } else {
                // Only a top-level array is handed over by element. In {"a": [1, 2]} the array is
                // nested, so the callback is not called and the whole object is returned.
                EXPECT_TRUE(reading.elements.empty());
                EXPECT_EQ(dump_compact(*reading.top).value(), dump_compact(*whole).value());
            }
        }
    }
}

// An error returned by the callback becomes the result of the parse, with its text unchanged.
TEST(StrictJsonElements, ARefusedElementEndsTheReadingWithItsError) {
    PiecesOf source("[1, 2, 3, 4]", 1);
    std::vector<Json> seen;
    const Result<Json> top = parse_strict_json_elements(source, [&seen](Json element) -> Status {
        // Recorded before the check, so the refused 2 is in the list. That 3 and 4 are missing
        // shows that reading stopped there.
        seen.push_back(element);
        if (element == 2) {
            return fail(AppError::json(std::string("two is refused")));
        }
        return {};
    });
    ASSERT_FALSE(top.has_value());
    EXPECT_EQ(message_of(top.error()), "two is refused");
    EXPECT_EQ(Json(seen), Json::array({1, 2}));
}

TEST(StrictJsonElements, AFailedPieceEndsTheReadingWithItsError) {
    // Hands over one unfinished piece and then fails, as a file might in the middle of a read.
    class FailsAfterOnePiece final : public JsonTextSource {
      public:
        Result<std::string_view> next_piece() override {
            if (handed_) {
                return fail(AppError::io(std::make_error_code(std::errc::io_error)));
            }
            handed_ = true;
            // Stops right after a digit. The number could go on in the next piece, so the parser
            // has to ask for more and meets the failure.
            return std::string_view("[1, 2");
        }

      private:
        bool handed_ = false;
    };
    FailsAfterOnePiece source;
    const Result<Json> top = parse_strict_json_elements(source, [](Json) -> Status { return {}; });
    ASSERT_FALSE(top.has_value());
    // The source's own error comes through. Had the failure been taken for the end of the text,
    // the kind would be Json, for an unclosed array.
    EXPECT_EQ(top.error().kind(), AppError::Kind::Io);
}

}  // namespace
}  // namespace quillan
