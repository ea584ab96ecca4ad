#include "records/time_text.hpp"

#include <cstdint>

#include <date/date.h>
#include <fmt/format.h>

namespace quillan {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int FRACTION_DIGITS_KEPT = 9;

struct CivilTime {
    date::year_month_day date;
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t second = 0;
};

constexpr std::int64_t NANOSECONDS_PER_SECOND = 1'000'000'000;
constexpr std::int64_t SECONDS_PER_DAY = 86'400;

// The calendar fields of a time. Whole seconds are taken first: a day's start in nanoseconds
// lies outside the time type for the type's first day, and the result would wrap.
template <typename Duration>
CivilTime civil_of(std::chrono::sys_time<Duration> time) {
    const auto second = floor<seconds>(time);
    const auto day = floor<days>(second);
    const auto of_day = (second - day).count();
    return CivilTime{date::year_month_day{date::sys_days{day.time_since_epoch()}}, of_day / 3600,
                     of_day / 60 % 60, of_day % 60};
}

// The nanoseconds past the whole second, from 0 to 999999999, also before the epoch.
std::int64_t sub_second_of(UtcTime time) {
    const std::int64_t remainder = time.time_since_epoch().count() % NANOSECONDS_PER_SECOND;
    return remainder < 0 ? remainder + NANOSECONDS_PER_SECOND : remainder;
}

// The time `seconds` (since the epoch) plus `sub_second`, or none when it lies outside what
// `UtcTime` can hold: a date there would wrap around to a wrong one.
std::optional<UtcTime> checked_time(std::int64_t seconds, std::int64_t sub_second) {
    // Before the epoch the whole seconds alone may lie past the first value while the sum does
    // not; counting from the second after keeps every partial result in range.
    if (seconds < 0 && sub_second > 0) {
        seconds += 1;
        sub_second -= NANOSECONDS_PER_SECOND;
    }
    std::int64_t count = 0;
    if (__builtin_mul_overflow(seconds, NANOSECONDS_PER_SECOND, &count) ||
        __builtin_add_overflow(count, sub_second, &count)) {
        return std::nullopt;
    }
    return UtcTime{nanoseconds(count)};
}

// A cursor over the text that reads fixed-width fields; every read fails past the end.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Exactly `width` ASCII digits as a number.
    std::optional<int> digits(std::size_t width) {
        if (text_.size() < width) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t index = 0; index < width; ++index) {
            const char c = text_[index];
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        text_.remove_prefix(width);
        return value;
    }

    bool literal(std::string_view expected) {
        if (!text_.starts_with(expected)) {
            return false;
        }
        text_.remove_prefix(expected.size());
        return true;
    }

    bool one_of(std::string_view choices) {
        if (text_.empty() || choices.find(text_.front()) == std::string_view::npos) {
            return false;
        }
        text_.remove_prefix(1);
        return true;
    }

    // One or more digits after the point, read as nanoseconds; digits past the ninth are
    // checked but dropped.
    std::optional<nanoseconds> fraction() {
        std::int64_t value = 0;
        std::size_t count = 0;
        while (count < text_.size() && text_[count] >= '0' && text_[count] <= '9') {
            if (count < FRACTION_DIGITS_KEPT) {
                value = value * 10 + (text_[count] - '0');
            }
            ++count;
        }
        if (count == 0) {
            return std::nullopt;
        }
        for (std::size_t padding = count; padding < FRACTION_DIGITS_KEPT; ++padding) {
            value *= 10;
        }
        text_.remove_prefix(count);
        return nanoseconds(value);
    }

    [[nodiscard]] bool at_end() const { return text_.empty(); }
    [[nodiscard]] char peek() const { return text_.empty() ? '\0' : text_.front(); }

  private:
    std::string_view text_;
};

// The offset from UTC that follows the time, or none when it is malformed.
std::optional<minutes> read_offset(Reader& reader) {
    if (reader.one_of("Zz") || reader.literal("UTC")) {
        return minutes(0);
    }
    const char sign = reader.peek();
    if (!reader.one_of("+-")) {
        return std::nullopt;
    }
    const auto hour = reader.digits(2);
    if (!hour || !reader.literal(":")) {
        return std::nullopt;
    }
    const auto minute = reader.digits(2);
    if (!minute || *hour > 23 || *minute > 59) {
        return std::nullopt;
    }
    const minutes offset = hours(*hour) + minutes(*minute);
    return sign == '-' ? -offset : offset;
}

}  // namespace

std::string format_utc_z(UtcTime time) {
    const CivilTime civil = civil_of(time);
    const std::int64_t sub_second = sub_second_of(time);
    std::string fraction;
    if (sub_second % 1'000'000 == 0 && sub_second != 0) {
        fraction = fmt::format(".{:03}", sub_second / 1'000'000);
    } else if (sub_second % 1'000 == 0 && sub_second != 0) {
        fraction = fmt::format(".{:06}", sub_second / 1'000);
    } else if (sub_second != 0) {
        fraction = fmt::format(".{:09}", sub_second);
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", int(civil.date.year()),
                       unsigned(civil.date.month()), unsigned(civil.date.day()), civil.hour,
                       civil.minute, civil.second, fraction);
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
    Reader reader(text);
    const auto year = reader.digits(4);
    if (!year || !reader.literal("-")) {
        return std::nullopt;
    }
    const auto month = reader.digits(2);
    if (!month || !reader.literal("-")) {
        return std::nullopt;
    }
    const auto day = reader.digits(2);
    if (!day || !reader.one_of("Tt ")) {
        return std::nullopt;
    }
    const auto hour = reader.digits(2);
    if (!hour || !reader.literal(":")) {
        return std::nullopt;
    }
    const auto minute = reader.digits(2);
    if (!minute || !reader.literal(":")) {
        return std::nullopt;
    }
    const auto second = reader.digits(2);
    if (!second) {
        return std::nullopt;
    }
    nanoseconds sub_second(0);
    if (reader.literal(".")) {
        const auto fraction = reader.fraction();
        if (!fraction) {
            return std::nullopt;
        }
        sub_second = *fraction;
    }
    const auto offset = read_offset(reader);
    if (!offset || !reader.at_end()) {
        return std::nullopt;
    }

    const date::year_month_day civil_date{date::year{*year},
                                          date::month{static_cast<unsigned>(*month)},
                                          date::day{static_cast<unsigned>(*day)}};
    // A leap second has no place on this clock; 60 is refused like any other bad field.
    if (!civil_date.ok() || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    // Four-digit years keep every step but the last far inside 64 bits.
    const std::int64_t midnight = date::sys_days{civil_date}.time_since_epoch().count();
    const std::int64_t whole_seconds = midnight * SECONDS_PER_DAY + *hour * 3600 + *minute * 60 +
                                       *second - seconds(*offset).count();
    return checked_time(whole_seconds, sub_second.count());
}

std::string format_compact_utc_stamp(std::chrono::system_clock::time_point time) {
    const CivilTime civil = civil_of(time);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", int(civil.date.year()),
                       unsigned(civil.date.month()), unsigned(civil.date.day()), civil.hour,
                       civil.minute, civil.second);
}

}  // namespace quillan
