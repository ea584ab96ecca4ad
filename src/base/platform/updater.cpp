/*
 * Reads version texts into lists of numbers and orders them by value rather than as text.
 * Comparing parses both sides first, and the newer-than test rests on that comparison, so a text
 * that cannot be read makes the answer false instead of an error. No state is kept between calls.
 */
#include "base/platform/updater.hpp"

#include <algorithm>

namespace quillan {

namespace {

constexpr std::size_t MAX_VERSION_PARTS = 4;
// Nine digits reach at most 999999999, which fits 32 bits, so building the number below cannot
// overflow.
constexpr std::size_t MAX_PART_DIGITS = 9;

}  // namespace

std::optional<std::vector<std::uint32_t>> parse_dotted_version(std::string_view version) {
    std::vector<std::uint32_t> parts;
    std::size_t start = 0;
    while (true) {
        // For the last part `find` gives npos, which `min` turns into the end of the text. In "1."
        // the part after the dot is empty, so the whole text is refused.
        const std::size_t dot = std::min(version.find('.', start), version.size());
        const std::string_view part = version.substr(start, dot - start);
        if (part.empty() || part.size() > MAX_PART_DIGITS ||
            !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        std::uint32_t number = 0;
        for (const char digit : part)
            number = number * 10 + static_cast<std::uint32_t>(digit - '0');
        parts.push_back(number);
        if (parts.size() > MAX_VERSION_PARTS)
            return std::nullopt;
        if (dot == version.size())
            return parts;
        start = dot + 1;
    }
}

std::optional<std::strong_ordering> compare_dotted_versions(std::string_view a,
                                                            std::string_view b) {
    const auto left = parse_dotted_version(a);
    const auto right = parse_dotted_version(b);
    if (!left || !right)
        return std::nullopt;
    const std::size_t length = std::max(left->size(), right->size());
    for (std::size_t index = 0; index < length; ++index) {
        // "0.10" against "0.9" compares 10 with 9 at index 1 and is the greater.
        const std::uint32_t x = index < left->size() ? (*left)[index] : 0;
        const std::uint32_t y = index < right->size() ? (*right)[index] : 0;
        if (x != y)
            return x <=> y;
    }
    return std::strong_ordering::equal;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    const auto order = compare_dotted_versions(candidate, current);
    return order && *order == std::strong_ordering::greater;
}

}  // namespace quillan
