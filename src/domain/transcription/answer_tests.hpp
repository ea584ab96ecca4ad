// The tests every transcription answer passes before it is kept: an empty answer, an echo of
// the prompt, a recital of the vocabulary, a description of silence, a refusal, and (for the
// Cyrillic languages) an answer in another script. Pure apart from their log lines.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/app_error.hpp"

namespace quillan {

// Compared lower-cased at the start of the trimmed answer.
inline constexpr std::array<std::string_view, 14> REFUSAL_OPENINGS = {
    "i'm sorry", "i am sorry",           "sorry, i",    "i can't",      "i cannot",
    "i can not", "i'm unable",           "i am unable", "i'm not able", "i am not able",
    "as an ai",  "unfortunately, i can", "i'm just a",  "i am just a"};

// Compared lower-cased anywhere in a refusal.
inline constexpr std::array<std::string_view, 12> AUDIO_REFUSAL_WORDS = {"transcrib",
                                                                         "process audio",
                                                                         "process the audio",
                                                                         "listen to audio",
                                                                         "listen to or transcribe",
                                                                         "access audio",
                                                                         "access the audio",
                                                                         "play audio",
                                                                         "play the audio",
                                                                         "interpret audio",
                                                                         "analyze audio",
                                                                         "analyse audio"};

// Compared lower-cased anywhere in a sentence: the wording of our own requests.
inline constexpr std::array<std::string_view, 14> PROMPT_ECHO_PHRASES = {
    "you transcribe audio recordings",
    "return only the spoken words verbatim",
    "if the recording contains no clear speech",
    "transcribe only what is actually spoken",
    "preserve the spoken language exactly as spoken",
    "speakers often mix languages",
    "always write numbers as digits",
    "the speaker is mainly using",
    "keep any words spoken in another language",
    "reference spellings",
    "never output the list",
    "transcribe this audio recording",
    "return only the transcription text",
    "the speaker uses these proper nouns"};

// The user part of the request; a sentence that is exactly this (bar punctuation) is an echo.
inline constexpr std::string_view PROMPT_USER_TEXT = "transcribe this recording";

// Whole answers that only say nothing was spoken.
inline constexpr std::array<std::string_view, 10> NON_SPEECH_ANSWERS = {
    "silence",          "no speech", "no audio", "inaudible", "unintelligible",
    "background noise", "music",     "тиша",     "тишина",    "молчание"};

// Spoken languages whose answers must be mostly Cyrillic.
inline constexpr std::array<std::string_view, 6> CYRILLIC_LANGUAGES = {"uk", "ru", "bg",
                                                                       "sr", "mk", "be"};

inline constexpr std::string_view WRONG_LANGUAGE_SENTENCE =
    "That came back in a different language than you selected, which usually means the "
    "recording was too short to identify. Try a longer take.";

// The text, trimmed and lower-cased, begins with one of REFUSAL_OPENINGS.
[[nodiscard]] bool starts_like_refusal(std::string_view text);

// A refusal to handle audio: not empty, starts like a refusal and names audio work.
[[nodiscard]] bool is_audio_refusal(std::string_view text);

// Of the text's letters, the share in U+0400–U+04FF; 0 without letters.
[[nodiscard]] double cyrillic_share(std::string_view text);

enum class DiscardReason { PromptEcho, VocabularyEcho, NonSpeech, Refusal };

// "prompt-echo", "vocabulary-echo", "non-speech", "refusal".
[[nodiscard]] std::string_view discard_reason_text(DiscardReason reason);

// Whether the answer repeated what it was given: the caller may then ask once more without the
// vocabulary.
[[nodiscard]] bool is_echo_reason(DiscardReason reason);

struct KeptAnswer {
    std::string text;  // trimmed, echoed sentences removed; next goes to the spelling repair
};

struct DiscardedAnswer {
    DiscardReason reason;
    bool echo = false;  // is_echo_reason(reason)
};

using AnswerVerdict = std::variant<KeptAnswer, DiscardedAnswer>;

// What the answer tests see of a run besides the answer.
struct AnswerContext {
    bool use_vocabulary = false;
    const std::vector<std::string>& terms;  // parse_vocabulary of the setting
    std::string_view language;              // the run's language code; empty for automatic
};

// Runs the tests in order; the first that applies decides. An empty answer fails with
// `Gemini`("empty_transcription"); an answer in the wrong script for a Cyrillic language fails
// with `UnreliableTranscript` (WRONG_LANGUAGE_SENTENCE). A discarded answer is logged with its
// reason and length.
[[nodiscard]] Result<AnswerVerdict> test_answer(std::string_view answer,
                                                const AnswerContext& context);

}  // namespace quillan
