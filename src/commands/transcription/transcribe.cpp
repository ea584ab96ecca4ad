/*
 * Turns one whole recorded take into text, and serves the commands that warm the connection and
 * report on the relay. transcribe_audio waits at the gate, journals the start, sends the audio
 * unless the window marked it silent, and hands the outcome to on_success or on_failure. A valid
 * recording id ties these steps to one journal record; without one the take is still transcribed,
 * but the journal and parking steps are skipped. The text enters the record before the note is
 * saved, and the record is closed only after that save, so a failed save does not lose the text.
 */
#include "commands/transcription/transcribe.hpp"

#include <fmt/format.h>

#include <future>
#include <thread>
#include <utility>

#include "base/http_json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "commands/takes/recording_lock.hpp"
#include "domain/auth/id_token.hpp"
#include "domain/notices/alerts.hpp"
#include "domain/notices/notices.hpp"
#include "domain/services/openrouter.hpp"
#include "domain/transcription/transcribe_route.hpp"
#include "records/pipeline_stages.hpp"
#include "records/pipeline_store.hpp"

namespace quillan {

namespace {

// Marks the record as being transcribed before any audio is sent. The attempt is counted here and
// not at the end, so one that never gets an answer counts too.
void journal_start(const AppState& state, std::string_view id,
                   std::optional<std::uint64_t> duration_ms) {
    // Normally `pipeline_begin` opened the record when the microphone did; whether this works
    // or not, the take goes on.
    (void)ensure_pipeline_record(state.data_dir, id, PIPELINE_SOURCE_WEBVIEW, duration_ms);
    update_pipeline_record_or_log(state.data_dir, id, [&](PipelineRecord& record) {
        record.stage = PipelineStage::Transcribing;
        record.attempts += 1;
        // A duration already in the record wins: with 4,000 stored and 4,200 passed in, it stays
        // 4,000.
        if (!record.duration_ms.has_value())
            record.duration_ms = duration_ms;
    });
}

Result<Json> on_success(AppHandle& app, AppState& state, const TranscribeArgs& args,
                        const std::optional<std::string>& id, Transcript transcript) {
    if (id) {
        // Written before the note is made. Clearing the fault keeps a failure of an earlier try
        // from staying on a take that now has its text.
        update_pipeline_record_or_log(state.data_dir, *id, [&](PipelineRecord& record) {
            record.stage = PipelineStage::Transcribed;
            // Copied, not moved, because the text is still needed for the note below.
            record.pending_text = transcript.text;
            record.model_used = transcript.model;
            record.last_fault.reset();
        });
    }
    if (!args.save) {
        // The record stays "transcribed" with the text: the paste or the recovery takes it on.
        return note_to_json_value(note_from_text(std::move(transcript.text)));
    }
    // Must come before the note is created: the text is moved away there, and the character count
    // needs it whole.
    auto timeline = take_timeline(transcript.text, args.duration_ms);
    // A failed note save answers its error; the transcript survives in the record.
    Note note =
        TRY(create_note_for_recording(state, std::move(transcript.text), std::move(timeline), id));
    // Reached only once the note is stored, so a closed record has a real note id.
    if (id)
        mark_pipeline_done(app, state, *id, note.id);
    return note_to_json_value(note);
}

// Keeps the audio of a failed take, marks its record and gives back the same error for the caller
// to answer.
AppError on_failure(AppHandle& app, AppState& state, const TranscribeArgs& args,
                    const std::optional<std::string>& id, AppError error) {
    const Fault fault = fault_of(error);
    // A take without speech has nothing worth trying again, so its audio is not parked; its record
    // is still marked failed below.
    if (id && fault != Fault::EmptyTranscription) {
        // The take must survive the failure: park exactly what the window sent.
        const auto parked = park_audio(state.data_dir, *id, args.audio_b64);
        // The record names the file only after parking succeeded, so it does not point at audio
        // that was not written. A failed parking is logged, and the transcription's own error is
        // still the one answered.
        if (parked) {
            update_pipeline_record_or_log(state.data_dir, *id, [&](PipelineRecord& record) {
                record.audio_file = *parked;
                record.mime_type = args.mime_type;
            });
        } else {
            log_fmt("[transcribe] could not park audio for {}: {}", *id, parked.error().display());
        }
    }
    // Runs after the parking, so by the time the record is marked failed it already names the kept
    // audio.
    if (id)
        mark_pipeline_failed(app, state, *id, error);
    alert_fault(error);
    if (!id) {
        // Takes with an id are held as pending by their window, which tells the user itself.
        if (const auto notice = notices::for_fault(fault))
            post_notice(app, *notice);
    }
    return error;
}

}  // namespace

// One gate for the whole process, made on the first call; the language makes that first call safe
// from several threads. The turn lasts as long as the returned permit, so a caller has to keep it
// in a named variable.
FairGate& transcribe_gate() {
    static FairGate gate;
    return gate;
}

Result<TranscribeArgs> read_transcribe_args(const ArgReader& args) {
    TranscribeArgs decoded;
    decoded.audio_b64 = TRY(args.string("audioB64"));
    decoded.mime_type = TRY(args.string("mimeType"));
    decoded.save = TRY(args.boolean("save"));
    decoded.duration_ms = TRY(args.optional_u64("durationMs"));
    decoded.recording_id = TRY(args.optional_string("recordingId"));
    // A window that does not send `silent` gets its audio transcribed.
    decoded.silent = TRY(args.optional_boolean("silent")).value_or(false);
    return decoded;
}

// Describes the whole take as one span, counted in code points: "héllo" over 2,000 ms gives 5
// characters, though it takes 6 bytes in UTF-8. A missing or zero duration gives no timeline,
// since positions in the text could not be turned into times.
std::optional<std::vector<TimelineSpan>> take_timeline(std::string_view text,
                                                       std::optional<std::uint64_t> duration_ms) {
    if (!duration_ms.has_value() || *duration_ms == 0)
        return std::nullopt;
    return std::vector<TimelineSpan>{
        TimelineSpan{.chars = code_point_count(text), .duration_ms = *duration_ms}};
}

Result<Json> transcribe_audio(AppHandle& app, AppState& state, const TranscribeArgs& args,
                              const TranscriptionClients& clients) {
    // Held until the answer is ready, on every path: one whole take at a time, in arrival order.
    const FairGate::Permit permit = transcribe_gate().acquire();

    // Stays empty for a missing or malformed id, and the later steps test this value, not the
    // argument. Only an id that passed the check is used with the data folder.
    std::optional<std::string> id;
    if (args.recording_id.has_value()) {
        if (is_valid_recording_id(*args.recording_id))
            id = *args.recording_id;
        else
            log_message("[transcribe] ignoring a malformed recording id");
    }
    if (id)
        journal_start(state, *id, args.duration_ms);

    // Starts as the empty-transcription error. A silent take keeps it and so ends in on_failure
    // like any other failed take, with no audio sent.
    Result<Transcript> transcript = fail(AppError::gemini(std::string(EMPTY_TRANSCRIPTION)));
    if (args.silent) {
        log_message("[transcribe] no sound above the noise floor — not sent to the provider");
    } else {
        transcript = transcribe_recording(state, args.audio_b64, args.mime_type, clients);
    }
    if (!transcript)
        return fail(on_failure(app, state, args, id, std::move(transcript).error()));
    return on_success(app, state, args, id, std::move(*transcript));
}

Json proxy_status() {
    Json status = Json::object();
    status["enabled"] = true;
    status["baseUrl"] = relay_base_url();
    // Tells only whether a shared key exists; the key itself is not part of the answer.
    status["direct"] = has_openrouter_shared_key();
    return status;
}

Result<Json> list_proxy_models(const HttpClient& client, std::string_view relay_base) {
    HttpRequest request;
    request.method = "GET";
    request.url = fmt::format("{}/v1/models", relay_base);
    request.timeout = PROXY_MODELS_TIMEOUT;
    const HttpResponse response = TRY(client.send(request));
    // An HTTP error status arrives as an ordinary response, so it has to be turned into an error
    // here, before its body is read as the model list.
    if (response.status < 200 || response.status > 299) {
        return fail(AppError::internal(
            fmt::format("Proxy /v1/models returned {}", http_status_text(response.status))));
    }
    return parse_http_json_body(request.url, response.body);
}

// Prepares the login token and a connection ahead of a take. Failures of either are logged and not
// returned, since a take can go on without the head start.
void prewarm_transcription(AppState& state, const HttpClient& client,
                           const std::function<Result<std::string>(AppState&)>& id_token) {
    // Neither the token nor the two addresses below serve the direct Gemini route, so there is
    // nothing to warm.
    if (current_provider_mode(state) == TranscriptionRoute::GeminiDirect)
        return;
    // The token job runs beside the connection job; both end before the command answers.
    auto token_job = std::async(std::launch::async, [&state, &id_token] {
        // The job holds references to the caller's `state` and `id_token`, so it must end before
        // this function returns. The wait at the end sees to that, and on an early exit the
        // destructor of the std::async future waits as well.
        const auto token = id_token(state);
        if (!token)
            log_fmt("[prewarm] token refresh skipped: {}", token.error().display());
    });

    HttpRequest request;
    request.method = "GET";
    request.timeout = PREWARM_TIMEOUT;
    // Read once, so the address requested and the wording of a logged failure agree.
    const bool direct = has_openrouter_shared_key();
    if (direct) {
        request.url = fmt::format("{}/key", openrouter_base_url());
        request.headers.emplace_back("Authorization",
                                     fmt::format("Bearer {}", openrouter_shared_key()));
    } else {
        request.url = fmt::format("{}/healthz", relay_base_url());
    }
    // Any answer will do: the point is the pooled connection it leaves behind.
    const auto answer = client.send(request);
    // Only a request that got no response lands here; an error status counts as an answer and is
    // not logged.
    if (!answer) {
        const std::string reason = error_chain_redacted(answer.error());
        if (direct)
            log_fmt("[prewarm] openrouter connection warm-up skipped: {}", reason);
        else
            log_fmt("[prewarm] connection warm-up skipped: {}", reason);
    }
    token_job.wait();
}

// The commands that use the network run as tasks; `proxy_status` only reads local values and is
// answered at once.
void add_transcribe_commands(CommandTable& table) {
    table.add({
        .name = "transcribe_audio",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const TranscribeArgs decoded = TRY(read_transcribe_args(args));
            AppState* state = TRY(require_app_state(context.app, "transcribe_audio"));
            return transcribe_audio(context.app, *state, decoded, TranscriptionClients::real());
        },
    });
    table.add({
        .name = "prewarm_transcription",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext& context) -> Result<Json> {
            AppState* state = TRY(require_app_state(context.app, "prewarm_transcription"));
            prewarm_transcription(*state, shared_http_client(),
                                  [](AppState& s) { return refresh_id_token(s); });
            // Null is answered even when the token or the connection failed, so the window cannot
            // tell from it whether the warm-up worked.
            return Json(nullptr);
        },
    });
    table.add({
        .name = "list_proxy_models",
        .mode = CommandMode::Task,
        .body = [](const ArgReader&, CommandContext&) -> Result<Json> {
            return list_proxy_models(shared_http_client(), relay_base_url());
        },
    });
    table.add({
        .name = "proxy_status",
        .mode = CommandMode::Now,
        .body = [](const ArgReader&, CommandContext&) -> Result<Json> { return proxy_status(); },
    });
}

}  // namespace quillan
