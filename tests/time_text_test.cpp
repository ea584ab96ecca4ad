/*
 * Checks the conversions between points in time and UTC text: writing with a fraction, reading
 * text with an offset, and writing the compact stamp. Tables of named cases feed one parameterised
 * test for writing and one for reading. The reading test compares through the writer, so a wrong
 * format_utc_z can make it fail as well. The plain tests at the end cover the limits of the time
 * type and compare a parsed time directly with one built by the date library.
 */
#include "records/time_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include <date/date.h>

namespace quillan {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The civil date at the time of day `of_day` in UTC, plus `after`.
UtcTime at(int year, unsigned month, unsigned day, std::chrono::seconds of_day,
           nanoseconds after = 0ns) {
    const date::sys_days midnight{date::year{year} / date::month{month} / date::day{day}};
    // The date library's day count is carried over as a plain number of days since 1970-01-01,
    // negative before it. For example, 1970-01-02 at 1h is 1 day + 1 h, or 90,000 seconds after
    // the epoch. Nothing here checks the range, so dates must stay within what 64-bit nanoseconds
    // can hold.
    return UtcTime{std::chrono::days(midnight.time_since_epoch().count())} + of_day + after;
}

const auto NINE_NINETEEN = 9h + 19min + 5s;

// `name` becomes the last part of the test's name, so it must be unique within its suite and made
// of letters and digits only.
struct FormatCase {
    std::string name;
    UtcTime time;
    std::string text;
};

// GoogleTest finds this through the argument's type, so it has to stay in the same namespace as
// the struct. Without it a failure would show the case as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* out) {
    *out << c.name;
}

class UtcText : public ::testing::TestWithParam<FormatCase> {};

// The fraction has 0, 3, 6 or 9 digits, the smallest group that loses nothing. Thus 500ms gives
// ".500" and not ".5", and 123456700ns needs all nine digits because 700ns remain after the
// microseconds.
TEST_P(UtcText, FractionHasAsFewDigitsAsTheValueNeeds) {
    EXPECT_EQ(format_utc_z(GetParam().time), GetParam().text);
}

// Times before the epoch must be split by rounding down: -500ms is second -1 plus 500ms, hence
// 23:59:59.500 of the day before. The last nanosecond of the leap day shows that nothing is
// rounded up into March.
INSTANTIATE_TEST_SUITE_P(
    Times, UtcText,
    ::testing::Values(
        FormatCase{"ExactlyOnASecond", at(2026, 7, 22, NINE_NINETEEN), "2026-07-22T09:19:05Z"},
        FormatCase{"HalfSecond", at(2026, 7, 22, NINE_NINETEEN, 500ms), "2026-07-22T09:19:05.500Z"},
        FormatCase{"WholeMilliseconds", at(2026, 7, 22, NINE_NINETEEN, 7ms),
                   "2026-07-22T09:19:05.007Z"},
        FormatCase{"WholeMicroseconds", at(2026, 7, 22, NINE_NINETEEN, 123456us),
                   "2026-07-22T09:19:05.123456Z"},
        FormatCase{"OneMicrosecond", at(2026, 7, 22, NINE_NINETEEN, 1us),
                   "2026-07-22T09:19:05.000001Z"},
        FormatCase{"ClockTicksOf100ns", at(2026, 7, 22, NINE_NINETEEN, 123456700ns),
                   "2026-07-22T09:19:05.123456700Z"},
        FormatCase{"OneNanosecond", at(2026, 7, 22, NINE_NINETEEN, 1ns),
                   "2026-07-22T09:19:05.000000001Z"},
        FormatCase{"Epoch", UtcTime{}, "1970-01-01T00:00:00Z"},
        FormatCase{"BeforeEpoch", UtcTime{} - 500ms, "1969-12-31T23:59:59.500Z"},
        FormatCase{"LastNanosecondOfLeapDay", at(2024, 2, 29, 23h + 59min + 59s, 999999999ns),
                   "2024-02-29T23:59:59.999999999Z"}),
    [](const auto& info) { return info.param.name; });

struct ParseCase {
    std::string name;
    std::string text;
    // The time read, in the UTC form; none when the text must be refused.
    std::optional<std::string> utc;
};

// The quotes make a leading or trailing space in the text visible in a failure.
void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name << " \"" << c.text << '"';
}

class Rfc3339 : public ::testing::TestWithParam<ParseCase> {};

// The range limit applies to the time in UTC, not to the time as written:
// "2262-04-12T01:00:00+02:00" looks too late for the type, but is 23:00 on the day before and so
// is accepted.
TEST_P(Rfc3339, ReadsValidTextsAsUtcAndRefusesTheRest) {
    const ParseCase& c = GetParam();
    const std::optional<UtcTime> parsed = parse_rfc3339(c.text);
    // This has to stop the test on a mismatch: if a text that should be refused were read, `c.utc`
    // would be empty and must not be dereferenced below.
    ASSERT_EQ(parsed.has_value(), c.utc.has_value());
    if (parsed) {
        EXPECT_EQ(format_utc_z(*parsed), *c.utc);
    }
}

// The offset is subtracted to reach UTC: 11:19 at +02:00 is 09:19, and 23:59 at -23:59 is 47:58,
// which is 23:58 on the next day. Digits past the ninth are cut, not rounded; rounding
// .1234567899999 would end in 790 instead of 789.
INSTANTIATE_TEST_SUITE_P(
    Accepted, Rfc3339,
    ::testing::Values(
        ParseCase{"PositiveOffset", "2026-07-22T11:19:00+02:00", "2026-07-22T09:19:00Z"},
        ParseCase{"NegativeHalfHourOffset", "2026-07-22T01:00:00-05:30", "2026-07-22T06:30:00Z"},
        ParseCase{"OffsetCrossesTheYear", "2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
        ParseCase{"LargestOffset", "2026-07-22T23:59:00-23:59", "2026-07-23T23:58:00Z"},
        ParseCase{"MinusZeroOffset", "2026-07-22T09:19:05-00:00", "2026-07-22T09:19:05Z"},
        ParseCase{"ZWithFraction", "2026-07-22T09:19:05.500Z", "2026-07-22T09:19:05.500Z"},
        ParseCase{"LowerCaseTAndZ", "2026-07-22t09:19:05z", "2026-07-22T09:19:05Z"},
        ParseCase{"SpaceSeparator", "2026-07-22 09:19:05Z", "2026-07-22T09:19:05Z"},
        ParseCase{"UtcWord", "2026-07-22T09:19:05UTC", "2026-07-22T09:19:05Z"},
        ParseCase{"OneFractionDigit", "2026-07-22T09:19:05.1Z", "2026-07-22T09:19:05.100Z"},
        ParseCase{"NineFractionDigits", "2026-07-22T09:19:05.123456700Z",
                  "2026-07-22T09:19:05.123456700Z"},
        ParseCase{"FractionPastNineDigitsIsCut", "2026-07-22T09:19:05.1234567899999Z",
                  "2026-07-22T09:19:05.123456789Z"},
        ParseCase{"LeapDay", "2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
        ParseCase{"LeapDayOfAQuadricentennial", "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"}),
    [](const auto& info) { return info.param.name; });

// Fields out of range are refused, not carried over, so 23:59:60 does not become the next
// midnight. 1900 has no February 29 because it divides by 100 but not by 400, unlike 2000 among
// the accepted cases. A text without an offset is refused instead of being taken as UTC or local
// time, and spaces around the text are not trimmed.
INSTANTIATE_TEST_SUITE_P(
    Refused, Rfc3339,
    ::testing::Values(ParseCase{"February30", "2026-02-30T00:00:00Z", std::nullopt},
                      ParseCase{"February29OfCommonYear", "2025-02-29T00:00:00Z", std::nullopt},
                      ParseCase{"February29OfCentury", "1900-02-29T00:00:00Z", std::nullopt},
                      ParseCase{"April31", "2026-04-31T00:00:00Z", std::nullopt},
                      ParseCase{"Month13", "2026-13-01T00:00:00Z", std::nullopt},
                      ParseCase{"Month0", "2026-00-10T00:00:00Z", std::nullopt},
                      ParseCase{"Day0", "2026-07-00T00:00:00Z", std::nullopt},
                      ParseCase{"Hour24", "2026-07-22T24:00:00Z", std::nullopt},
                      ParseCase{"Minute60", "2026-07-22T09:60:00Z", std::nullopt},
                      ParseCase{"LeapSecond", "2026-06-30T23:59:60Z", std::nullopt},
                      ParseCase{"MissingOffset", "2026-07-22T09:19:05", std::nullopt},
                      ParseCase{"MissingOffsetAfterFraction", "2026-07-22T09:19:05.5",
                                std::nullopt},
                      ParseCase{"OffsetWithoutMinutes", "2026-07-22T09:19:05+02", std::nullopt},
                      ParseCase{"OffsetWithoutColon", "2026-07-22T09:19:05+0200", std::nullopt},
                      ParseCase{"OffsetHour24", "2026-07-22T09:19:05+24:00", std::nullopt},
                      ParseCase{"OffsetMinute60", "2026-07-22T09:19:05+01:60", std::nullopt},
                      ParseCase{"LowerCaseUtcWord", "2026-07-22T09:19:05utc", std::nullopt},
                      ParseCase{"EmptyFraction", "2026-07-22T09:19:05.Z", std::nullopt},
                      ParseCase{"TrailingSpace", "2026-07-22T09:19:05Z ", std::nullopt},
                      ParseCase{"LeadingSpace", " 2026-07-22T09:19:05Z", std::nullopt},
                      ParseCase{"DateOnly", "2026-07-22", std::nullopt},
                      ParseCase{"OneDigitMonth", "2026-7-22T09:19:05Z", std::nullopt},
                      ParseCase{"NoSeconds", "2026-07-22T09:19Z", std::nullopt},
                      ParseCase{"UnderscoreSeparator", "2026-07-22_09:19:05Z", std::nullopt},
                      ParseCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The time type counts nanoseconds in 64 bits; a date beyond that used to wrap around to a
// wrong one ("9999-12-31T23:59:59Z" read as a day in 1816) instead of being refused.
INSTANTIATE_TEST_SUITE_P(
    Range, Rfc3339,
    ::testing::Values(
        ParseCase{"FirstTimeTheTypeHolds", "1677-09-21T00:12:43.145224192Z",
                  "1677-09-21T00:12:43.145224192Z"},
        ParseCase{"LastTimeTheTypeHolds", "2262-04-11T23:47:16.854775807Z",
                  "2262-04-11T23:47:16.854775807Z"},
        ParseCase{"OffsetBringsALateTextIntoRange", "2262-04-12T01:00:00+02:00",
                  "2262-04-11T23:00:00Z"},
        ParseCase{"OneNanosecondBeforeTheFirst", "1677-09-21T00:12:43.145224191Z", std::nullopt},
        ParseCase{"OneNanosecondAfterTheLast", "2262-04-11T23:47:16.854775808Z", std::nullopt},
        ParseCase{"OffsetTakesAnEarlyTextOutOfRange", "1677-09-21T01:00:00+01:00", std::nullopt},
        ParseCase{"LastDayOfYear9999", "9999-12-31T23:59:59Z", std::nullopt},
        ParseCase{"FirstDayOfYear0", "0000-01-01T00:00:00Z", std::nullopt},
        ParseCase{"Year1600", "1600-01-01T00:00:00Z", std::nullopt},
        ParseCase{"Year2300", "2300-01-01T00:00:00Z", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The first value lies 0.145224192 s after a whole second that 64-bit nanoseconds cannot hold, so
// rounding down to that second within the same type would overflow.
TEST(TimeText, FirstAndLastValuesOfTheTypeAreWrittenExactly) {
    EXPECT_EQ(format_utc_z(UtcTime::min()), "1677-09-21T00:12:43.145224192Z");
    EXPECT_EQ(format_utc_z(UtcTime::max()), "2262-04-11T23:47:16.854775807Z");
    // An empty optional never equals a time, so a refused text fails here without being
    // dereferenced.
    EXPECT_EQ(parse_rfc3339(format_utc_z(UtcTime::min())), UtcTime::min());
    EXPECT_EQ(parse_rfc3339(format_utc_z(UtcTime::max())), UtcTime::max());
    // The expected year relies on the system clock also counting 64-bit nanoseconds; a coarser
    // clock would have a far earlier first value.
    EXPECT_EQ(format_compact_utc_stamp(std::chrono::system_clock::time_point::min()),
              "16770921T001243Z");
}

// Compares time values instead of texts, so the writer plays no part. One nanosecond is the
// smallest step, and it must survive the offset being applied.
TEST(TimeText, ParsedTimeKeepsEveryKeptFractionDigit) {
    EXPECT_EQ(parse_rfc3339("2026-07-22T11:19:05.000000001+02:00"),
              at(2026, 7, 22, NINE_NINETEEN, 1ns));
}

TEST(TimeText, CompactStampDropsTheFraction) {
    // The stamp takes the system clock's own time type, which may be coarser than UtcTime, so the
    // cast is explicit. With 999ms past the second, rounding to the nearest would give 091501
    // instead of 091500.
    const auto time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        at(2026, 3, 1, 9h + 15min, 999ms));
    EXPECT_EQ(format_compact_utc_stamp(time), "20260301T091500Z");
    EXPECT_EQ(format_compact_utc_stamp(std::chrono::system_clock::time_point{} - 1s),
              "19691231T235959Z");
}

}  // namespace
}  // namespace quillan
