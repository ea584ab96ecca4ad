/*
 * Reads speaker turns out of a model's answer and, separately, writes finished turns as plain
 * text. `parse_diarize_reply` cuts the first complete object out of whatever surrounds it, parses
 * that strictly, and keeps the elements `read_turn` can use; when none remain, the caller gets a
 * readable reason instead. `format_speaker_transcript` works on placed turns and shares nothing
 * with the parsing.
 */
#include "domain/speakers/turn_text.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/strict_json.hpp"
#include "base/text.hpp"

namespace quillan {

namespace {

// The first "{" of the answer up to the "}" that closes it, braces inside JSON strings not
// counted; none when there is no "{" or the answer ends first.
std::optional<std::string_view> first_object(std::string_view answer) {
    const std::size_t open = answer.find('{');
    if (open == std::string_view::npos)
        return std::nullopt;
    std::size_t depth = 0;
    // Fed from the opening brace onwards, so quotation marks in the prose before it cannot upset
    // the scan. In {"a":{"b":"}"}} the brace inside the string is skipped and the last one brings
    // the depth back to 0.
    JsonStringScan strings;
    for (std::size_t at = open; at < answer.size(); ++at) {
        const char byte = answer[at];
        if (strings.in_string(byte))
            continue;
        if (byte == '{') {
            ++depth;
        } else if (byte == '}' && --depth == 0) {
            return answer.substr(open, at - open + 1);
        }
    }
    return std::nullopt;
}

// The member's string, or empty when it is missing or not a string.
std::string_view string_member(const Json& element, std::string_view key) {
    const auto found = element.find(key);
    if (found == element.end() || !found->is_string())
        return {};
    return found->get_ref<const std::string&>();
}

// A `start` member wins even when it is not a string, in which case the turn is dropped without
// trying `text`. A missing speaker becomes "Speaker 1", but a blank one stays an empty label.
// `window_offset` is left at 0, as the window is not known here.
std::optional<ParsedTurn> read_turn(const Json& element) {
    if (!element.is_object())
        return std::nullopt;
    const std::string_view quote =
        trim_unicode(element.contains("start") ? string_member(element, "start")
                                               : string_member(element, "text"));
    if (quote.empty())
        return std::nullopt;
    const auto speaker = element.find("speaker");
    const std::string_view label = speaker != element.end() && speaker->is_string()
                                       ? trim_unicode(speaker->get_ref<const std::string&>())
                                       : std::string_view("Speaker 1");
    return ParsedTurn{.label = std::string(label), .quote = std::string(quote)};
}

// Milliseconds are cut off, not rounded: 3,599,999 gives "59:59" and 3,600,000 gives "1:00:00".
std::string time_stamp(std::uint64_t ms) {
    const std::uint64_t hours = ms / 3'600'000;
    const std::uint64_t minutes = (ms / 1000 % 3600) / 60;
    const std::uint64_t seconds = ms / 1000 % 60;
    if (ms > 3'599'999)
        return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
    return fmt::format("{:02}:{:02}", minutes, seconds);
}

}  // namespace

std::expected<std::vector<ParsedTurn>, std::string> parse_diarize_reply(std::string_view answer) {
    const auto object = first_object(answer);
    if (!object) {
        const std::string_view trimmed = trim_unicode(answer);
        return std::unexpected(fmt::format(
            "no JSON object in the model's reply: {}",
            trimmed.substr(0, code_point_prefix_bytes(trimmed, DIARIZE_REPLY_QUOTE_CHARS))));
    }
    auto parsed = parse_strict_json(*object);
    if (!parsed)
        return std::unexpected(
            fmt::format("reply was not valid JSON: {}", parsed.error().display()));
    // The parsed text began with a brace, so this is a lookup in an object.
    const auto turns = parsed->find("turns");
    if (turns == parsed->end() || !turns->is_array())
        return std::unexpected(std::string("reply has no \"turns\" array"));

    std::vector<ParsedTurn> read;
    for (const Json& element : *turns) {
        // Unusable elements are skipped silently; one good turn is enough for success.
        if (auto turn = read_turn(element))
            read.push_back(std::move(*turn));
    }
    if (read.empty())
        return std::unexpected(std::string("reply contained no usable turns"));
    return read;
}

std::string format_speaker_transcript(const std::vector<SpeakerTurn>& turns) {
    std::string transcript;
    for (const SpeakerTurn& turn : turns) {
        // An entry holds at least ": ", so an empty transcript can only mean the first turn.
        if (!transcript.empty())
            transcript += "\n\n";
        if (turn.start_ms) {
            transcript +=
                fmt::format("[{}] {}: {}", time_stamp(*turn.start_ms), turn.speaker, turn.text);
        } else {
            transcript += fmt::format("{}: {}", turn.speaker, turn.text);
        }
    }
    return transcript;
}

}  // namespace quillan
