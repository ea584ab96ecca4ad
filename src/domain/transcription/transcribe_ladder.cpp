/*
 * Turns a base64 recording into a transcript by asking a model over one of three routes and
 * testing what comes back. transcribe_recording calls run_transcription_ladder, which copies the
 * settings, picks the route, gets a raw answer from run_gemini or run_rungs and hands it to
 * finish_answer for the tests and the spelling repair. That yields a transcript, a discard or an
 * error, from which transcribe_recording decides whether to ask once more without the vocabulary.
 * Service calls and the clock come from TranscriptionClients; the Gemini quota memory is shared
 * between runs.
 */
#include "domain/transcription/transcribe_ladder.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "domain/auth/id_token.hpp"
#include "domain/notices/alerts.hpp"
#include "domain/services/gemini_client.hpp"
#include "domain/services/openrouter.hpp"
#include "domain/services/relay_client.hpp"
#include "domain/transcription/transcribe_route.hpp"
#include "domain/vocab/vocab_text.hpp"
#include "records/settings.hpp"

namespace quillan {

namespace {

// Ends in a colon and a blank because gemini_instruction appends the terms directly.
// PROMPT_ECHO_PHRASES holds pieces of this wording ("reference spellings", "never output the
// list"), so a rewording here must be carried over there or an echoed instruction passes as
// speech.
constexpr std::string_view GEMINI_VOCABULARY_SENTENCE_START =
    "Reference spellings — use one only if you clearly hear that word in the audio. This list is "
    "not part of the recording: never output the list, and never use these words to build a "
    "sentence that was not spoken: ";

struct LanguageName {
    std::string_view code;
    std::string_view name;
};

// A language without an entry still works: gemini_language_sentence then names it by its code. The
// array size is written out and must grow with the list.
constexpr std::array<LanguageName, 7> LANGUAGE_NAMES = {{
    {"uk", "Ukrainian"},
    {"en", "English"},
    {"ru", "Russian"},
    {"pl", "Polish"},
    {"de", "German"},
    {"es", "Spanish"},
    {"fr", "French"},
}};

// Uses the steady clock of the clients, so a change of the system time cannot distort the logged
// durations.
long long elapsed_ms(const TranscriptionClients& clients, Clock::SteadyTime since) {
    const auto elapsed = clients.clock->steady_now() - since;
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// An alert function set in the clients takes the alert instead of the program's queue; it does not
// get it in addition.
void raise_alert(const TranscriptionClients& clients, Fault fault, std::string_view detail) {
    if (clients.alert)
        clients.alert(fault, detail);
    else
        queue_alert(fault, detail);
}

// The same error that test_answer gives for an empty answer, so callers see one outcome whether
// the recording was too short, the answer was empty or it was discarded.
AppError empty_transcription() {
    return AppError::gemini("empty_transcription");
}

// What a run reads of the settings, copied so that no lock is held while a request is out.
struct RunSettings {
    std::string model_name;
    std::string gemini_api_key;
    std::vector<std::string> terms;
    // When absent, Gemini's instruction has no language sentence, the log says "auto" and the
    // script test is skipped.
    std::optional<std::string> language;
};

// Runs once per ladder call, so a second call reads the settings afresh and may see a change made
// in between.
Result<RunSettings> snapshot_settings(AppState& state) {
    std::string vocabulary;
    std::string language;
    RunSettings snapshot;
    {
        // The guard lives until the end of this block. Only copying happens under it; the parsing
        // below works on the copies after the lock is released.
        auto settings = TRY(lock_mutex(state.settings));
        snapshot.model_name = settings->model_name;
        snapshot.gemini_api_key = settings->gemini_api_key;
        vocabulary = settings->custom_vocabulary;
        language = settings->transcription_language;
    }
    snapshot.terms = parse_vocabulary(vocabulary);
    snapshot.language = normalize_language_code(language);
    return snapshot;
}

// The text a service answered and the model it ran on, before the answer tests.
struct ServiceAnswer {
    std::string text;
    // Empty when the relay did not report a usable model; the other routes fill it in.
    std::optional<std::string> model;
};

// The view borrows from the optional passed in, which must outlive the use of the view; a
// temporary argument would leave it dangling.
std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    return std::string_view(*text);
}

// The reply's `model` when it is a string with something besides white space.
std::optional<std::string> reported_model(const Json& reply) {
    if (!reply.is_object())
        return std::nullopt;
    const auto found = reply.find("model");
    if (found == reply.end() || !found->is_string())
        return std::nullopt;
    std::string model = found->get<std::string>();
    // Trimming is only for the test; the name is returned as the service wrote it.
    if (trim_unicode(model).empty())
        return std::nullopt;
    return model;
}

struct RungRequest {
    // Points into the rung list held by run_rungs, so a request must not outlive that list.
    std::string_view model;
    std::uint32_t attempts;
};

// One rung of the relay or OpenRouter route.
Result<ServiceAnswer> ask_rung(TranscriptionRoute route, const RungRequest& rung,
                               std::string_view id_token, std::string_view audio_b64,
                               std::string_view mime_type,
                               const std::optional<std::string>& vocabulary_prompt,
                               const std::optional<std::string>& language,
                               const TranscriptionClients& clients) {
    // Only this branch uses id_token; for OpenRouter the caller passes an empty one.
    if (route == TranscriptionRoute::Relay) {
        const Json body = relay_transcription_body({.audio_b64 = audio_b64,
                                                    .mime_type = mime_type,
                                                    .model = rung.model,
                                                    .prompt = as_view(vocabulary_prompt),
                                                    .language = as_view(language)});
        const Json reply = TRY(clients.relay_transcribe(id_token, body, rung.attempts));
        std::string text = TRY(relay_reply_text(reply));
        return ServiceAnswer{std::move(text), reported_model(reply)};
    }

    const Json body = openrouter_transcription_body({.ladder_model = rung.model,
                                                     .audio_b64 = audio_b64,
                                                     .mime_type = mime_type,
                                                     .prompt = as_view(vocabulary_prompt),
                                                     .language = as_view(language)});
    const Json reply = TRY(clients.openrouter_transcribe(body, rung.attempts));
    OpenRouterTranscript transcript = TRY(read_openrouter_transcript(reply));
    ServiceAnswer answer{std::move(transcript.text), std::nullopt};
    // Without a reported name, the answer is credited to the model that was asked for. The relay
    // branch leaves the model empty in that case, and the log then shows "<unreported>".
    if (transcript.model && !trim_unicode(*transcript.model).empty())
        answer.model = std::move(transcript.model);
    else
        answer.model = std::string(openrouter_transcription_model(rung.model));
    // OpenRouter passes a model's refusal through as if it were speech; the answer tests then
    // see an empty answer.
    if (is_audio_refusal(answer.text)) {
        log_fmt("[openrouter] refusal filtered ({}ch)", code_point_count(answer.text));
        // The emptied answer still counts as this rung's success: run_rungs does not go on to the
        // next rung, and test_answer fails the run as an empty transcription.
        answer.text.clear();
    }
    return answer;
}

// The relay and OpenRouter routes: the rungs in order until one answers.
Result<ServiceAnswer> run_rungs(AppState& state, TranscriptionRoute route,
                                const RunSettings& settings, std::string_view audio_b64,
                                std::string_view mime_type,
                                const std::optional<std::string>& vocabulary_prompt,
                                Clock::SteadyTime run_start, const TranscriptionClients& clients) {
    std::string id_token;
    // One token serves all rungs. Without it no rung could be asked, so a failure here ends the
    // run.
    if (route == TranscriptionRoute::Relay)
        id_token = TRY(clients.id_token(state));
    // Measured from the start of the run, so it also includes the short-recording check and the
    // copying of the settings, even on the OpenRouter route, which fetches no token.
    const long long token_ms = elapsed_ms(clients, run_start);

    const std::vector<std::string> rungs = ladder_rungs(settings.model_name);
    for (std::size_t index = 0; index < rungs.size(); ++index) {
        const auto rung_start = clients.clock->steady_now();
        const RungRequest rung{rungs[index], static_cast<std::uint32_t>(rung_attempts(index))};
        auto answer = ask_rung(route, rung, id_token, audio_b64, mime_type, vocabulary_prompt,
                               settings.language, clients);
        if (!answer) {
            const Fault fault = fault_of(answer.error());
            // On the last rung this must decide to stop, because the log line below reads
            // rungs[index + 1].
            if (after_rung_failure(fault, index, rungs.size()) == RungFailureAction::Stop)
                return fail(std::move(answer).error());
            log_message(fallback_log_line(rungs[index], fault, rungs[index + 1]));
            continue;
        }
        // The index equals the number of rungs that failed before this one: an answer from the
        // third rung has index 2 and logs "after=2-fallback(s)".
        log_fmt(
            "[transcribe] requested={} ran={} via={} lang={} b64={}KB token={}ms "
            "provider={}ms{}",
            settings.model_name, answer->model ? *answer->model : "<unreported>", route_name(route),
            settings.language ? *settings.language : "auto", audio_b64.size() / 1024, token_ms,
            elapsed_ms(clients, rung_start),
            index > 0 ? fmt::format(" after={}-fallback(s)", index) : std::string());
        // The alert is raised once a lower rung has really answered; if all rungs fail, the caller
        // gets the error and no alert.
        if (index > 0) {
            raise_alert(clients, Fault::ModelUnavailable,
                        ladder_fallback_alert(settings.model_name, answer->model, index));
        }
        return answer;
    }
    // ladder_rungs never gives an empty list; this keeps the function total.
    return fail(AppError::internal("the transcription ladder has no rungs"));
}

// The gemini-direct route: the selected model, or the lite model when the default one is out
// of quota (remembered, or found out now).
Result<ServiceAnswer> run_gemini(const RunSettings& settings, std::string_view audio_b64,
                                 std::string_view mime_type, bool use_vocabulary,
                                 const TranscriptionClients& clients) {
    // Checked before the body is built, which copies the whole recording.
    if (settings.gemini_api_key.empty())
        return fail(AppError::no_api_key());

    // A named empty list lets the conditional below pick between two existing vectors without
    // copying the terms. With no terms the instruction leaves out the vocabulary sentence.
    static const std::vector<std::string> NO_TERMS;
    const std::string instruction =
        gemini_instruction(as_view(settings.language), use_vocabulary ? settings.terms : NO_TERMS);
    const Json body = gemini_transcription_body(instruction, mime_type, audio_b64);
    const auto provider_start = clients.clock->steady_now();

    const std::string& selected = settings.model_name;
    const std::string lite(GEMINI_QUOTA_FALLBACK_MODEL);
    // The same memory is read for the plan and passed to note_gemini_failure below, so a quota
    // failure met now can steer a later run.
    GeminiQuotaMemory& memory = exhausted_gemini_model();
    const GeminiRequestPlan plan = plan_gemini_request(selected, memory);

    ServiceAnswer answer;
    // The selected model is not tried here. No alert is raised on this path, and a failure is
    // returned as it is, with no further model to fall back to.
    if (plan.from_quota_memory) {
        log_message(quota_memory_log_line(selected));
        answer.text = TRY(clients.gemini_transcribe(settings.gemini_api_key, plan.model, body,
                                                    static_cast<std::uint32_t>(plan.attempts)));
        answer.model = plan.model;
    } else {
        auto first = clients.gemini_transcribe(settings.gemini_api_key, plan.model, body,
                                               static_cast<std::uint32_t>(plan.attempts));
        if (first) {
            answer.text = std::move(*first);
            answer.model = plan.model;
        } else {
            const Fault first_fault = fault_of(first.error());
            // Decides on the fallback from the error itself. The error must stay in first, not be
            // moved out, because it is what the user gets if the fallback fails as well.
            const auto decision = note_gemini_failure(selected, first.error(), memory);
            if (!decision.fall_back)
                return fail(std::move(first).error());
            log_message(fallback_log_line(selected, first_fault, lite));
            auto fallback =
                clients.gemini_transcribe(settings.gemini_api_key, lite, body,
                                          static_cast<std::uint32_t>(GEMINI_FALLBACK_ATTEMPTS));
            // The user hears about the model they chose, not about the stand-in.
            if (!fallback)
                return fail(std::move(first).error());
            // Comes after the check above, so the alert is raised only when the lite model did
            // answer.
            raise_alert(clients, Fault::ModelUnavailable,
                        gemini_fallback_alert(selected, first_fault));
            answer.text = std::move(*fallback);
            answer.model = lite;
        }
    }
    // Reading the model without a check is sound because both branches set it on the paths that
    // reach this line.
    log_fmt("[transcribe] requested={} ran={} via=gemini-direct b64={}KB provider={}ms", selected,
            *answer.model, audio_b64.size() / 1024, elapsed_ms(clients, provider_start));
    return answer;
}

// The answer tests, then the spelling repair with every term (the flag only decides what the
// service was told, not what the user wrote).
Result<LadderAnswer> finish_answer(ServiceAnswer answer, const RunSettings& settings,
                                   bool use_vocabulary, Clock::SteadyTime run_start,
                                   const TranscriptionClients& clients) {
    // The context keeps a reference to the terms and a view of the language, both owned by
    // settings, which outlives it here.
    const AnswerContext context{
        .use_vocabulary = use_vocabulary,
        .terms = settings.terms,
        .language = settings.language ? std::string_view(*settings.language) : std::string_view()};
    // An error from the tests ends the run, while a discard goes back as a value, so that
    // transcribe_recording can see the echo flag and ask again.
    const AnswerVerdict verdict = TRY(test_answer(answer.text, context));
    if (const auto* discarded = std::get_if<DiscardedAnswer>(&verdict))
        return DiscardedLadderAnswer{discarded->reason, discarded->echo};

    std::string text =
        apply_vocabulary_spellings(std::get<KeptAnswer>(verdict).text, settings.terms);
    log_fmt("[transcribe] total={}ms chars={}", elapsed_ms(clients, run_start),
            code_point_count(text));
    return Transcript{std::move(text), std::move(answer.model)};
}

// The part of a kept transcript that looks made up from the vocabulary: trailing sentences in
// the other script or made of terms only, naming at least two terms. The byte offset where it
// starts, or none.
std::optional<std::size_t> invented_tail_start(std::string_view text,
                                               const std::vector<std::string>& terms) {
    // The sentences must be views into text itself, as the offset at the end is computed from
    // their data pointers; copies would make it meaningless.
    const std::vector<std::string_view> sentences = split_sentences(text);
    if (sentences.size() < 2)
        return std::nullopt;

    // Gathers the sentences that name no term, since terms are often in another script and would
    // sway the verdict on the language spoken.
    std::string spoken;
    for (std::string_view sentence : sentences) {
        if (match_vocab_terms(sentence, terms).terms_found == 0)
            spoken.append(sentence);
    }
    // If every sentence names a term nothing is gathered, and the whole text has to decide. An
    // undecided script gives nothing to compare against, so no tail is reported.
    const TextScript base =
        trim_unicode(spoken).empty() ? dominant_script(text) : dominant_script(spoken);
    if (base == TextScript::Undecided)
        return std::nullopt;

    // A value of sentences.size() means that no tail was found. The loop walks back from the last
    // sentence and stops at the first that looks spoken, so the tail is one unbroken run up to the
    // end.
    std::size_t tail_first = sentences.size();
    bool other_script = false;
    // The first sentence is always spoken: a dictation cannot be all tail.
    for (std::size_t index = sentences.size() - 1; index >= 1; --index) {
        const std::string_view sentence = sentences[index];
        const TextScript script = dominant_script(sentence);
        // A sentence of undecided script, or of the base script, belongs to the tail only if it
        // consists of terms alone and names at least one.
        if (script != TextScript::Undecided && script != base) {
            other_script = true;
        } else {
            const VocabMatch match = match_vocab_terms(sentence, terms);
            if (!(match.only_terms && match.terms_found >= 1))
                break;
        }
        tail_first = index;
    }
    // At least one tail sentence must be in the other script: someone may well end a dictation by
    // naming terms in the language already spoken.
    if (tail_first == sentences.size() || !other_script)
        return std::nullopt;

    const auto start = static_cast<std::size_t>(sentences[tail_first].data() - text.data());
    // Terms are counted over the whole tail, so two sentences with one term each are enough. With
    // the terms Docker and Kubernetes, "Я запустив сервер. Docker, Kubernetes." has its tail at
    // "Docker", while the same text ending in "Docker." alone has none.
    if (match_vocab_terms(text.substr(start), terms).terms_found < 2)
        return std::nullopt;
    return start;
}

}  // namespace

// Two terms become "Docker, Kyiv."; an empty list gives no value, so the request carries no prompt
// instead of a lone full stop.
std::optional<std::string> join_terms(const std::vector<std::string>& terms) {
    if (terms.empty())
        return std::nullopt;
    return fmt::format("{}.", fmt::join(terms, ", "));
}

// Both sentences contain wording listed in PROMPT_ECHO_PHRASES ("the speaker is mainly using",
// "keep any words spoken in another language"), which lets test_answer recognise them when a model
// repeats them. Keep the two in step.
std::string gemini_language_sentence(std::string_view code) {
    for (const auto& language : LANGUAGE_NAMES) {
        if (language.code == code) {
            return fmt::format(
                "The speaker is mainly using {}. Keep any words spoken in another language "
                "(English technical terms, product names) exactly as spoken, in that language's "
                "own script — do not transliterate or translate them.",
                language.name);
        }
    }
    return fmt::format(
        "The speaker is mainly using the language with ISO 639-1 code '{}'. Keep any words spoken "
        "in another language exactly as spoken, in that language's own script — do not "
        "transliterate or translate them.",
        code);
}

// Builds the prompt in a fixed order: the base text, then the language sentence, then the
// vocabulary. An absent language or an empty term list leaves its part out, blank included.
std::string gemini_instruction(std::optional<std::string_view> language,
                               const std::vector<std::string>& terms) {
    std::string instruction(GEMINI_TRANSCRIBE_PROMPT);
    if (language) {
        instruction += ' ';
        instruction += gemini_language_sentence(*language);
    }
    if (!terms.empty()) {
        instruction += ' ';
        instruction += GEMINI_VOCABULARY_SENTENCE_START;
        instruction += fmt::format("{}.", fmt::join(terms, ", "));
    }
    return instruction;
}

// The instruction travels apart from the recording, as the system instruction; the one user turn
// holds the audio and then a short text. Temperature 0 asks for the least random wording.
Json gemini_transcription_body(std::string_view instruction, std::string_view mime_type,
                               std::string_view audio_b64) {
    Json body = Json::object();
    body["systemInstruction"] = {{"parts", Json::array({{{"text", std::string(instruction)}}})}};
    Json inline_data = {
        {"inline_data", {{"mime_type", std::string(mime_type)}, {"data", std::string(audio_b64)}}}};
    Json user_text = {{"text", std::string(GEMINI_USER_TEXT)}};
    Json user_turn = {{"role", "user"}, {"parts", Json::array({inline_data, user_text})}};
    body["contents"] = Json::array({user_turn});
    body["generationConfig"] = {{"temperature", 0}};
    return body;
}

// Sets the four service calls and leaves the other members at their defaults. The ladder
// dereferences the clock without a check, so its default must be usable.
TranscriptionClients TranscriptionClients::real() {
    TranscriptionClients clients;
    clients.id_token = [](AppState& state) { return refresh_id_token(state); };
    clients.relay_transcribe = [](std::string_view id_token, const Json& body,
                                  std::uint32_t attempts) {
        return relay_post(relay_url(RELAY_TRANSCRIBE_PATH), id_token, body, attempts);
    };
    clients.openrouter_transcribe = [](const Json& body, std::uint32_t attempts) {
        return openrouter_post(OpenRouterRequest{.path = std::string(OPENROUTER_TRANSCRIPTION_PATH),
                                                 .body = body,
                                                 .timeout = std::nullopt,
                                                 .max_attempts = attempts});
    };
    clients.gemini_transcribe = [](std::string_view api_key, std::string_view model,
                                   const Json& body, std::uint32_t attempts) {
        return gemini_transcribe_request(api_key, model, body, attempts);
    };
    return clients;
}

// One complete pass with no second asking. With use_vocabulary false, the terms are kept from the
// service and the vocabulary echo test is off, but finish_answer still repairs spellings with
// them.
Result<LadderAnswer> run_transcription_ladder(AppState& state, std::string_view audio_b64,
                                              std::string_view mime_type, bool use_vocabulary,
                                              const TranscriptionClients& clients) {
    const auto run_start = clients.clock->steady_now();
    // A recording this small holds no speech: it never leaves the machine.
    if (is_audio_too_short(audio_b64))
        return fail(empty_transcription());

    const RunSettings settings = TRY(snapshot_settings(state));
    const TranscriptionRoute route = choose_route(settings.model_name);
    // Used by the relay and OpenRouter routes; run_gemini ignores it and writes the terms into its
    // instruction.
    const std::optional<std::string> vocabulary_prompt =
        use_vocabulary ? join_terms(settings.terms) : std::nullopt;

    auto answer = route == TranscriptionRoute::GeminiDirect
                      ? run_gemini(settings, audio_b64, mime_type, use_vocabulary, clients)
                      : run_rungs(state, route, settings, audio_b64, mime_type, vocabulary_prompt,
                                  run_start, clients);
    // A service error skips the answer tests and goes to the caller unchanged.
    if (!answer)
        return fail(std::move(answer).error());
    return finish_answer(std::move(*answer), settings, use_vocabulary, run_start, clients);
}

// Makes at most two ladder calls: the second follows an echo or a tail that looks invented, and
// its own answer is not followed by a third.
Result<Transcript> transcribe_recording(AppState& state, std::string_view audio_b64,
                                        std::string_view mime_type,
                                        const TranscriptionClients& clients) {
    std::string vocabulary;
    {
        // The ladder copies the settings itself; the terms are read here only to decide on a
        // second call and to look for an invented tail.
        auto settings = TRY(lock_mutex(state.settings));
        vocabulary = settings->custom_vocabulary;
    }
    const std::vector<std::string> terms = parse_vocabulary(vocabulary);

    LadderAnswer first = TRY(run_transcription_ladder(state, audio_b64, mime_type, true, clients));

    if (const auto* discarded = std::get_if<DiscardedLadderAnswer>(&first)) {
        // Without terms the first request carried no vocabulary, so a second would send the same
        // thing again. A discard that is not an echo is final too.
        if (!discarded->echo || terms.empty())
            return fail(empty_transcription());
        log_message("[transcribe] asking again without the vocabulary");
        auto second = run_transcription_ladder(state, audio_b64, mime_type, false, clients);
        // Nothing usable was kept from the first call, so whatever goes wrong in the second, be it
        // a network error or another discard, is reported as an empty transcription.
        if (second) {
            if (auto* kept = std::get_if<Transcript>(&*second))
                return std::move(*kept);
        }
        return fail(empty_transcription());
    }

    Transcript transcript = std::get<Transcript>(std::move(first));
    if (terms.empty())
        return transcript;
    const auto tail_start = invented_tail_start(transcript.text, terms);
    if (!tail_start)
        return transcript;

    log_fmt(
        "[transcribe] the last {} chars look invented from the vocabulary — asking again "
        "without it",
        code_point_count(std::string_view(transcript.text).substr(*tail_start)));
    auto second = run_transcription_ladder(state, audio_b64, mime_type, false, clients);
    // Unlike after an echo, there is a real transcript to fall back on: a failed or discarded
    // second call costs the user nothing but the wait.
    if (!second) {
        log_fmt("[transcribe] second call failed ({}) — keeping the first answer",
                fault_code(fault_of(second.error())));
        return transcript;
    }
    if (const auto* discarded = std::get_if<DiscardedLadderAnswer>(&*second)) {
        log_fmt("[transcribe] second answer discarded ({}) — keeping the first",
                discard_reason_text(discarded->reason));
        return transcript;
    }
    // The second answer replaces the first as a whole; the tail is not cut off the first one, and
    // the new text is not searched for a tail again.
    return std::get<Transcript>(std::move(*second));
}

Result<Transcript> transcribe_recording(AppState& state, std::string_view audio_b64,
                                        std::string_view mime_type) {
    return transcribe_recording(state, audio_b64, mime_type, TranscriptionClients::real());
}

}  // namespace quillan
