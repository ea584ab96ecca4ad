// The texts around speaker turns: reading a model's answer into turns, and writing stored turns
// out as a labelled, time-stamped transcript.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "domain/speakers/placement.hpp"
#include "records/note.hpp"

namespace quillan {

// Characters of a trimmed answer quoted when it holds no JSON object.
inline constexpr std::size_t DIARIZE_REPLY_QUOTE_CHARS = 120;

// The turns of a model's answer, window offsets 0. The answer's first "{" opens the one object
// read (text around it, code fences included, is ignored; a later object is never tried); its
// "turns" array gives, per element, the quote ("start", else "text"; not a string counts as
// empty; trimmed; an empty one drops the element) and the label ("speaker" when a string, else
// "Speaker 1"; trimmed). On failure, the detail: "no JSON object in the model's reply: {first
// 120 characters}", "reply was not valid JSON: {reason}", "reply has no "turns" array" or
// "reply contained no usable turns".
[[nodiscard]] std::expected<std::vector<ParsedTurn>, std::string> parse_diarize_reply(
    std::string_view answer);

// One line per turn, joined by a blank line: "[{stamp}] {speaker}: {text}" with "mm:ss" below
// an hour and "h:mm:ss" from one hour on, or "{speaker}: {text}" for a turn without a time.
[[nodiscard]] std::string format_speaker_transcript(const std::vector<SpeakerTurn>& turns);

}  // namespace quillan
