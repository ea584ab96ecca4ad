// The transcription commands: `transcribe_audio`, through which a window hands one finished
// take to the back end (one at a time behind a fair gate, journalled, its audio parked when it
// fails), and the three small commands that prepare for and describe the routes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"
#include "base/fair_gate.hpp"
#include "base/http_client.hpp"
#include "base/strict_json.hpp"
#include "commands/dispatch.hpp"
#include "domain/transcription/transcribe_ladder.hpp"
#include "records/note.hpp"
#include "records/state.hpp"

namespace quillan {

// The text of the error of a take in which no speech was found.
inline constexpr std::string_view EMPTY_TRANSCRIPTION = "empty_transcription";

inline constexpr std::chrono::seconds PREWARM_TIMEOUT{5};
inline constexpr std::chrono::seconds PROXY_MODELS_TIMEOUT{10};

// The one gate of whole-take transcriptions in the process; the long-take assembly takes it
// around each segment too.
[[nodiscard]] FairGate& transcribe_gate();

// The decoded arguments of `transcribe_audio`.
struct TranscribeArgs {
    std::string audio_b64;
    std::string mime_type;
    bool save = false;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> recording_id;
    bool silent = false;  // only a JSON true counts
};

// audioB64, mimeType and save are required; durationMs, recordingId and silent may be missing
// or null.
[[nodiscard]] Result<TranscribeArgs> read_transcribe_args(const ArgReader& args);

// A one-span timeline (the transcript's code points over the take's duration) when the duration
// is known and not 0; otherwise none.
[[nodiscard]] std::optional<std::vector<TimelineSpan>> take_timeline(
    std::string_view text, std::optional<std::uint64_t> duration_ms);

// One whole take, after decoding: waits for the gate, journals, transcribes, and answers the
// note (stored with `save`, else unsaved) as JSON, or the error.
[[nodiscard]] Result<Json> transcribe_audio(AppHandle& app, AppState& state,
                                            const TranscribeArgs& args,
                                            const TranscriptionClients& clients);

// {enabled: true, baseUrl: the relay base, direct: whether a shared OpenRouter key is set}.
[[nodiscard]] Json proxy_status();

// GET "{relay}/v1/models" with a 10 s limit: the relay's JSON answer unchanged, `Http` for a
// send failure, `Json` for a body that is not JSON, `Internal` "Proxy /v1/models returned {status}"
// for a status outside 2xx.
[[nodiscard]] Result<Json> list_proxy_models(const HttpClient& client, std::string_view relay_base);

// Freshens the relay token and opens a connection to the service the next take will use, both
// at once; failures are only logged. Nothing is done on the Gemini route.
void prewarm_transcription(AppState& state, const HttpClient& client,
                           const std::function<Result<std::string>(AppState&)>& id_token);

// transcribe_audio (task), prewarm_transcription (task), list_proxy_models (task), proxy_status
// (now).
void add_transcribe_commands(CommandTable& table);

}  // namespace quillan
