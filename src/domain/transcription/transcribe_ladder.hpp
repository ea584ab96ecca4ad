// One transcription of one recording: the run along the route and its model ladder (settings
// snapshot, token, rungs, Gemini fallback, answer tests, spelling repair), and the entry point
// every transcription goes through, which asks once more without the vocabulary when the
// vocabulary spoiled the answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/app_error.hpp"
#include "base/clock.hpp"
#include "base/strict_json.hpp"
#include "domain/transcription/answer_tests.hpp"
#include "records/state.hpp"

namespace quillan {

inline constexpr std::string_view GEMINI_TRANSCRIBE_PROMPT =
    "You transcribe audio recordings. Return only the spoken words verbatim — no commentary, no "
    "labels (do not write '[Silence]', '[Music]', '[Inaudible]' or similar tags), no timestamps, "
    "no formatting. If the recording contains no clear speech, return an empty response — never "
    "a greeting, a filler word, a placeholder or a timestamp. Transcribe only what is actually "
    "spoken: never add, complete, summarise or invent sentences, and if the recording ends in "
    "silence or noise, stop there. Preserve the spoken language exactly as spoken; do not "
    "translate. Speakers often mix languages within one sentence: write every word in the "
    "language and script in which it was spoken, and never transliterate a word into another "
    "script. Always write numbers as digits: 26, not 'twenty-six'; 123, not 'one two three'.";

// The user part of a Gemini transcription request.
inline constexpr std::string_view GEMINI_USER_TEXT = "Transcribe this recording.";

// A kept transcription.
struct Transcript {
    std::string text;
    std::optional<std::string> model;  // the model the service reported, or the one used
};

struct DiscardedLadderAnswer {
    DiscardReason reason;
    bool echo = false;
};

using LadderAnswer = std::variant<Transcript, DiscardedLadderAnswer>;

// With at least one term: the terms joined by ", " followed by "."; otherwise none.
[[nodiscard]] std::optional<std::string> join_terms(const std::vector<std::string>& terms);

// The language sentence of the Gemini instruction for a two-letter code.
[[nodiscard]] std::string gemini_language_sentence(std::string_view code);

// GEMINI_TRANSCRIBE_PROMPT, then " " and the language sentence when a language is set, then
// " " and the vocabulary sentence when `terms` is not empty (the caller passes no terms when
// the vocabulary is off).
[[nodiscard]] std::string gemini_instruction(std::optional<std::string_view> language,
                                             const std::vector<std::string>& terms);

// {systemInstruction, contents [{role "user", parts [{inline_data}, {text}]}],
//  generationConfig {temperature 0}}.
[[nodiscard]] Json gemini_transcription_body(std::string_view instruction,
                                             std::string_view mime_type,
                                             std::string_view audio_b64);

// The services a run talks to. `TranscriptionClients::real()` uses the real clients through
// the shared HTTP client; tests replace any of them.
struct TranscriptionClients {
    // The relay's bearer: `refresh_id_token`.
    std::function<Result<std::string>(AppState&)> id_token;
    // POST "{relay}/v1/transcribe" with the body and the attempts; the reply's JSON.
    std::function<Result<Json>(std::string_view id_token, const Json& body, std::uint32_t attempts)>
        relay_transcribe;
    // POST "/audio/transcriptions" to OpenRouter with the body and the attempts.
    std::function<Result<Json>(const Json& body, std::uint32_t attempts)> openrouter_transcribe;
    // generateContent for a model with the user's key; the answer's text.
    std::function<Result<std::string>(std::string_view api_key, std::string_view model,
                                      const Json& body, std::uint32_t attempts)>
        gemini_transcribe;
    // Where a fallback's operator alert goes; empty: the process-wide queue (`queue_alert`).
    std::function<void(Fault fault, std::string_view detail)> alert;
    // What the timings of the log lines are measured on; never null.
    const Clock* clock = &real_clock();

    [[nodiscard]] static TranscriptionClients real();
};

// One run of the route and its ladder over the recording. The answer is kept (a transcript
// with its spellings repaired) or discarded (with the reason); errors keep the fault and
// sentence their client gave them.
[[nodiscard]] Result<LadderAnswer> run_transcription_ladder(AppState& state,
                                                            std::string_view audio_b64,
                                                            std::string_view mime_type,
                                                            bool use_vocabulary,
                                                            const TranscriptionClients& clients);

// The entry point of every transcription of one recording: a first run with the vocabulary,
// a second without it when the first answer echoed the vocabulary or ended in sentences
// invented from it. A discarded answer is `Gemini`("empty_transcription").
[[nodiscard]] Result<Transcript> transcribe_recording(AppState& state, std::string_view audio_b64,
                                                      std::string_view mime_type,
                                                      const TranscriptionClients& clients);
[[nodiscard]] Result<Transcript> transcribe_recording(AppState& state, std::string_view audio_b64,
                                                      std::string_view mime_type);

}  // namespace quillan
