/*
 * Finds the speaker turns of a stored note by asking a language model where the speaker changes,
 * and serves the commands that use the result. run_diarization copies the note, asks for its
 * windows one after another, places all the answers on the whole transcript in one step and then
 * stores the turns. The guards on notes and settings live only inside small helpers, so none is
 * held here while a request is out. The note can therefore change meanwhile, and store_turns
 * compares it with the copy before writing. A window that fails ends the run before anything is
 * stored.
 */
#include "commands/transcription/diarize.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "commands/settings_windows/settings.hpp"
#include "domain/services/gemini_client.hpp"
#include "domain/services/openrouter_chat.hpp"
#include "domain/services/relay_client.hpp"
#include "domain/speakers/placement.hpp"
#include "domain/speakers/turn_text.hpp"

namespace quillan {

namespace {

// The copy taken at the start of a run. It is used twice: its text is sent and placed on, and
// store_turns later compares both fields with the note to see whether it is still the same.
struct NoteText {
    std::string transcription;
    std::vector<TimelineSpan> timeline;
};

// Copied out so that the settings lock is released before the request starts.
struct RouteSettings {
    std::string model_name;
    std::string gemini_api_key;
};

AppError unknown_note(std::string_view id) {
    return AppError::internal(fmt::format("unknown note {}", id));
}

// A note without a timeline gives an empty list. store_turns maps a missing timeline the same way,
// so the two compare equal there.
Result<NoteText> read_note_text(AppState& state, std::string_view id) {
    auto notes = TRY(lock_mutex(state.notes));
    const Note* note = notes->find(id);
    if (note == nullptr)
        return fail(unknown_note(id));
    return NoteText{.transcription = note->transcription,
                    .timeline = note->timeline.value_or(std::vector<TimelineSpan>{})};
}

// Read afresh for every window: a model or key changed meanwhile applies to the next request.
Result<RouteSettings> read_route_settings(AppState& state) {
    const auto settings = TRY(lock_mutex(state.settings));
    return RouteSettings{.model_name = settings->model_name,
                         .gemini_api_key = settings->gemini_api_key};
}

// How one window is asked: what the route needs besides the window.
struct WindowRequest {
    // Sent as the output limit on the Gemini and OpenRouter routes; the relay's body carries no
    // budget.
    std::uint64_t budget = 0;
    std::chrono::milliseconds timeout{0};
};

// An empty key is refused before any request is built. The prompt travels as the system
// instruction and the window as user content, which keeps the transcript apart from the rules.
Result<std::string> ask_gemini(const TextServices& services, std::string_view api_key,
                               std::string_view window, const WindowRequest& request) {
    if (api_key.empty())
        return fail(AppError::no_api_key());
    const Json body = {
        {"systemInstruction", {{"parts", Json::array({{{"text", DIARIZE_PROMPT}}})}}},
        {"contents",
         Json::array({{{"role", "user"}, {"parts", Json::array({{{"text", window}}})}}})},
        {"generationConfig", {{"temperature", 0}, {"maxOutputTokens", request.budget}}},
    };
    // A single attempt keeps the wait for one window within `timeout`; retries would multiply it.
    const Json reply = TRY(gemini_text_post(services, {.api_key = api_key,
                                                       .body = body,
                                                       .timeout = request.timeout,
                                                       .max_attempts = 1,
                                                       .log_tag = "[diarize] gemini"}));
    return parse_gemini_reply(reply);
}

// Uses the same prompt, budget and zero temperature as the Gemini route, but a cut-off answer is
// an error of its own here.
Result<std::string> ask_openrouter(const TextServices& services, std::string_view window,
                                   const WindowRequest& request) {
    const ChatCompletion answer =
        TRY(openrouter_cleanup(*services.http, services.openrouter, *services.sleeper,
                               {.system = DIARIZE_PROMPT,
                                .user = window,
                                .max_tokens = request.budget,
                                .temperature = 0.0F,
                                .timeout = request.timeout}));
    // An answer that stopped at the token limit may lack its last turns, so it is refused instead
    // of being parsed as a complete list.
    if (answer.truncated)
        return fail(AppError::diarization(std::string(DIARIZE_OUT_OF_ROOM_MESSAGE)));
    return answer.text;
}

// A relay that has no speaker route yet answers 404; anything else is the transport's own error.
bool names_missing_route(const AppError& error) {
    const std::string detail = error_detail(error).value_or(error.display());
    // The status is recognised by its text, and a parenthesis must touch the number: "(404 Not
    // Found)" and "(status 404)" match, while "error 404" does not. A change in how the transport
    // words its errors would change what is recognised here.
    return detail.find("(404") != std::string::npos || detail.find("404)") != std::string::npos;
}

// Only a missing route gets the sentence about the server; other transport errors are passed on
// unchanged.
Result<std::string> ask_relay(const TextServices& services, AppState& state,
                              std::string_view window, const WindowRequest& request) {
    const Json body = {{"text", window}, {"system", DIARIZE_PROMPT}};
    auto reply = relay_text_post(services, state, RELAY_DIARIZE_PATH, body, request.timeout);
    if (!reply) {
        if (names_missing_route(reply.error()))
            return fail(AppError::diarization(std::string(DIARIZE_NOT_ON_SERVER_MESSAGE)));
        return fail(std::move(reply).error());
    }
    return relay_reply_text(*reply);
}

// Chooses the route anew for each window, so one run may use different routes if the settings
// change between windows.
Result<std::string> ask_model(const TextServices& services, AppState& state,
                              std::string_view window, std::chrono::milliseconds timeout) {
    const RouteSettings settings = TRY(read_route_settings(state));
    // The budget is counted in code points, not bytes, so text in a non-Latin script does not get
    // a larger one for its longer encoding.
    const WindowRequest request{.budget = diarize_token_budget(code_point_count(window)),
                                .timeout = timeout};
    switch (text_route(settings.model_name, services)) {
        case TranscriptionRoute::GeminiDirect:
            return ask_gemini(services, settings.gemini_api_key, window, request);
        case TranscriptionRoute::OpenRouterDirect:
            return ask_openrouter(services, window, request);
        case TranscriptionRoute::Relay:
            break;
    }
    return ask_relay(services, state, window, request);
}

// Asks for one window and prepares its turns for the common list. An answer that cannot be parsed
// becomes a `Diarization` error carrying the parser's reason.
Result<std::vector<ParsedTurn>> window_turns(const TextServices& services, AppState& state,
                                             std::string_view transcription,
                                             const DiarizeWindow& window, std::size_t number,
                                             std::chrono::milliseconds timeout) {
    const std::string answer = TRY(ask_model(services, state, window.text, timeout));
    auto turns = parse_diarize_reply(answer);
    if (!turns) {
        return fail(AppError::diarization(
            fmt::format("Speaker detection returned an unusable answer ({}).", turns.error())));
    }
    // Worked out once and written on each turn, because placement receives the turns of all
    // windows in one list and needs to know where each window began. The second window (`number`
    // 1) turns "Speaker 1" into "w1:Speaker 1"; the first keeps its labels bare.
    const std::size_t offset = normalized_offset(transcription, window.first_char);
    for (ParsedTurn& turn : *turns) {
        turn.window_offset = offset;
        // Each window numbers its own speakers: a prefix keeps them from merging across windows.
        if (number > 0)
            turn.label = fmt::format("w{}:{}", number, turn.label);
    }
    return std::move(*turns);
}

// Stores the turns made from `source` on the note. Turns are cut out of the text they were
// placed on, so a note whose text was edited or grew meanwhile would show words it no longer
// holds, or lose the new ones: such turns are dropped with `Diarization` and nothing is written.
Status store_turns(AppState& state, std::string_view id, const NoteText& source,
                   const std::vector<SpeakerTurn>& turns) {
    // The guard is held from the comparison to the end of the save, so no edit can come between
    // the check and the write.
    auto notes = TRY(lock_mutex(state.notes));
    // The note may have gone meanwhile; the list is saved all the same.
    if (const Note* note = notes->find(id)) {
        // The timeline counts as well as the text, since the turns were placed with both.
        const bool same_text =
            note->transcription == source.transcription &&
            note->timeline.value_or(std::vector<TimelineSpan>{}) == source.timeline;
        if (!same_text)
            return fail(AppError::diarization(std::string(DIARIZE_NOTE_CHANGED_MESSAGE)));
        notes->edit(id)->speakers = turns;
    }
    return notes->save(state.data_dir);
}

// A turn without a start time still has the `startMs` key, with null as its value.
Json turn_json(const SpeakerTurn& turn) {
    return Json{{"speaker", turn.speaker},
                {"text", turn.text},
                {"startMs", turn.start_ms ? Json(*turn.start_ms) : Json(nullptr)}};
}

// An id that matches no note is not an error: nothing is reset, and the list is saved as it
// stands.
Status clear_note_speakers(AppState& state, std::string_view id) {
    auto notes = TRY(lock_mutex(state.notes));
    if (Note* note = notes->edit(id))
        note->speakers.reset();
    return notes->save(state.data_dir);
}

// An unknown note is an error, while a note with no turns, whether never separated or left with an
// empty list, answers null.
Result<Json> note_speaker_transcript(AppState& state, std::string_view id) {
    auto notes = TRY(lock_mutex(state.notes));
    const Note* note = notes->find(id);
    if (note == nullptr)
        return fail(unknown_note(id));
    if (!note->speakers || note->speakers->empty())
        return Json(nullptr);
    return Json(format_speaker_transcript(*note->speakers));
}

}  // namespace

Json diarize_result_json(const DiarizeResult& result) {
    // Made as an array from the start, so that a result without turns gives [] and not null.
    Json turns = Json::array();
    for (const SpeakerTurn& turn : result.turns)
        turns.push_back(turn_json(turn));
    return Json{{"turns", std::move(turns)},
                {"speakerCount", result.speaker_count},
                {"windowed", result.windowed},
                {"hasTimestamps", result.has_timestamps}};
}

// The division drops the remainder before the multiplication, so the budget grows in steps of 40.
// For 5,000 characters it is 25 × 40 = 1,000; for 2,599 it is 12 × 40 = 480, raised to 512; for
// 41,000 it is 205 × 40 = 8,200, lowered to 8,192.
std::uint64_t diarize_token_budget(std::size_t chars) {
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(chars / 200) * 40, 512, 8192);
}

Result<DiarizeResult> run_diarization(AppState& state, std::string_view id,
                                      const TextServices& services,
                                      std::chrono::milliseconds request_timeout) {
    const NoteText note = TRY(read_note_text(state, id));
    // Trimming serves only this length check. The windows are cut from the untrimmed text, so
    // positions keep referring to the transcript as stored.
    if (code_point_count(trim_unicode(note.transcription)) < DIARIZE_MIN_CHARS)
        return fail(AppError::diarization(std::string(DIARIZE_TOO_SHORT_MESSAGE)));

    const std::vector<DiarizeWindow> windows = diarize_windows(note.transcription);
    std::vector<ParsedTurn> collected;
    // One request at a time, in window order. An error leaves the loop at once and the turns
    // collected so far are discarded, so a note never gets turns for only part of its text.
    for (std::size_t number = 0; number < windows.size(); ++number) {
        std::vector<ParsedTurn> turns = TRY(window_turns(services, state, note.transcription,
                                                         windows[number], number, request_timeout));
        std::ranges::move(turns, std::back_inserter(collected));
    }

    DiarizeResult result;
    // Placed on the full transcript and not window by window; the copied timeline goes along for
    // the start times.
    result.turns = place_speaker_turns(note.transcription, collected, note.timeline);
    // Stored before the reply is filled in, so a changed note or a failed save answers an error
    // and not turns that were not kept.
    TRY(store_turns(state, id, note, result.turns));

    // Counts the labels of the placed turns, not of the raw answers. The views point into
    // `result.turns`, which must not change while the set is in use.
    std::set<std::string_view> labels;
    for (const SpeakerTurn& turn : result.turns)
        labels.insert(turn.speaker);
    result.speaker_count = labels.size();
    // Judged by the length of the untrimmed text against the window limit, not by the number of
    // requests made.
    result.windowed = code_point_count(note.transcription) > DIARIZE_WINDOW_CHARS;
    result.has_timestamps = std::ranges::any_of(
        result.turns, [](const SpeakerTurn& turn) { return turn.start_ms.has_value(); });
    return result;
}

// The three commands that need the note store run as tasks; the fixed explanation needs no state
// and is answered at once.
void add_diarize_commands(CommandTable& table) {
    table.add({
        .name = "diarize_note",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string id = TRY(args.string("id"));
            AppState* state = TRY(settings_state(context.app));
            const DiarizeResult result =
                TRY(run_diarization(*state, id, TextServices::from_build_settings()));
            return diarize_result_json(result);
        },
    });
    table.add({
        .name = "clear_speakers",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string id = TRY(args.string("id"));
            AppState* state = TRY(settings_state(context.app));
            TRY(clear_note_speakers(*state, id));
            return Json(nullptr);
        },
    });
    table.add({
        .name = "speaker_transcript",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string id = TRY(args.string("id"));
            AppState* state = TRY(settings_state(context.app));
            return note_speaker_transcript(*state, id);
        },
    });
    table.add({
        .name = "diarization_limitations",
        .mode = CommandMode::Now,
        .body = [](const ArgReader&, CommandContext&) -> Result<Json> {
            return Json(DIARIZATION_LIMITATIONS);
        },
    });
}

}  // namespace quillan
