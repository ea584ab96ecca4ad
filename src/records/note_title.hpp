// Note titles made from the text itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillan {

inline constexpr std::size_t HEURISTIC_LEAD_MIN_CHARS = 15;  // the lead grows past this
inline constexpr std::size_t HEURISTIC_TITLE_MAX_CHARS = 48;

// A short title from the opening words of a transcript, made at once without any network
// call; none when the text is blank or leaves nothing after the trailing punctuation is cut.
[[nodiscard]] std::optional<std::string> heuristic_title(std::string_view text);

}  // namespace quillan
