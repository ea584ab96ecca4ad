// Date-time texts of the data files.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillan {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC ending in "Z": "2026-07-22T09:19:05Z", with a fraction only when the
// sub-second part is not zero: 3 digits for whole milliseconds, else 6 for whole microseconds,
// else 9. Exact for every value of `UtcTime`, its first and last included.
[[nodiscard]] std::string format_utc_z(UtcTime time);

// Parses an RFC 3339 date-time: the date, "T", "t" or a space, the time with an optional
// fraction (at most 9 digits kept), then "Z", "z", "UTC" or a numeric offset "+hh:mm".
// None when the text does not parse, names an impossible date or time, or names a time outside
// what `UtcTime` holds (nanoseconds in 64 bits): before 1677-09-21T00:12:43.145224192Z or after
// 2262-04-11T23:47:16.854775807Z.
[[nodiscard]] std::optional<UtcTime> parse_rfc3339(std::string_view text);

// The time as "%Y%m%dT%H%M%SZ" in UTC, the stamp of backup names.
[[nodiscard]] std::string format_compact_utc_stamp(std::chrono::system_clock::time_point time);

}  // namespace quillan
