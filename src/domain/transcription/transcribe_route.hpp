// How one transcription reaches a service: the route rule, the ladder of models a run falls back
// along, the decisions taken when a rung or a Gemini request fails, and the process-wide memory
// of a Gemini model that ran out of its daily quota. Pure decisions: the clients that send the
// requests and the run that strings them together live elsewhere.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/clock.hpp"
#include "base/service_settings.hpp"
#include "records/state.hpp"

namespace quillan {

// The numeric values are fixed; the names are the words of the log lines.
enum class TranscriptionRoute : std::uint8_t {
    GeminiDirect = 0,      // Google's Gemini service with the user's own key
    OpenRouterDirect = 1,  // OpenRouter with the shared key of the build
    Relay = 2,             // the maker's relay with the signed-in user's id token
};

// "gemini-direct", "openrouter-direct" or "relay".
[[nodiscard]] std::string_view route_name(TranscriptionRoute route);

// Base64 audio of at most this many characters (at most 1,023 bytes) is never sent.
inline constexpr std::size_t EMPTY_AUDIO_B64_MAX = 1364;

// The models a non-Gemini run falls back along, in order.
inline constexpr std::array<std::string_view, 4> TRANSCRIBE_FALLBACK_ORDER = {
    "gpt-4o-mini-transcribe", "gpt-transcribe", "gpt-4o-transcribe", "whisper-1"};

// DEFAULT_GEMINI_MODEL ("gemini-3.5-flash") comes with the settings.
inline constexpr std::string_view GEMINI_QUOTA_FALLBACK_MODEL = "gemini-3.5-flash-lite";

// How long a model found out of its daily quota is skipped.
inline constexpr std::chrono::seconds GEMINI_QUOTA_MEMORY_SPAN{3600};

// Attempts handed to a client: the first rung (and the first Gemini request) gets a few, every
// later rung and the Gemini fallback after a failure a single one.
inline constexpr int FIRST_RUNG_ATTEMPTS = 3;
inline constexpr int LATER_RUNG_ATTEMPTS = 1;
inline constexpr int GEMINI_FALLBACK_ATTEMPTS = 1;

// Build-time route settings, overridable through the environment and read at every call.
// The shared OpenRouter key, trimmed; empty unless OPENROUTER_SHARED_KEY is set. Never logged.
[[nodiscard]] std::string openrouter_shared_key();
// True when the trimmed shared key is not empty: OpenRouter then takes the relay's place.
[[nodiscard]] bool has_openrouter_shared_key();
// The relay's base address is `relay_base_url` (lib/service_settings).
// OpenRouter's API address (QUILLAN_OPENROUTER_URL), without a trailing slash.
[[nodiscard]] std::string openrouter_base_url();

// A Gemini model: longer than 6 bytes and starting with "gemini-", compared byte for byte.
[[nodiscard]] bool is_gemini_model(std::string_view model_name);

// The route rule: gemini-direct for a Gemini model, else openrouter-direct when the shared key
// is set, else relay. The model name is taken exactly as stored (no trimming, no default).
[[nodiscard]] TranscriptionRoute choose_route(std::string_view model_name);

// The route rule applied to the current settings; a poisoned settings lock counts as an empty
// model name. Holds the settings lock only while copying the name.
[[nodiscard]] TranscriptionRoute current_provider_mode(AppState& state);

// True when the recording is too short to be worth a request.
[[nodiscard]] bool is_audio_too_short(std::string_view audio_b64);

// The rungs of one non-Gemini run: the selected model, then each fallback model that differs
// from it, in order (four or five rungs).
[[nodiscard]] std::vector<std::string> ladder_rungs(std::string_view selected_model);

// The attempts handed to the client on rung `rung_index` (counted from 0).
[[nodiscard]] int rung_attempts(std::size_t rung_index);

// The faults after which a rung gives way to the next one.
[[nodiscard]] bool is_rung_fallback_fault(Fault fault);

enum class RungFailureAction : std::uint8_t {
    NextRung,  // try the following rung
    Stop,      // end the run with this error, unchanged
};

// What a run does when rung `rung_index` of `rung_count` failed with `fault`.
[[nodiscard]] RungFailureAction after_rung_failure(Fault fault, std::size_t rung_index,
                                                   std::size_t rung_count);

// "[transcribe] {model} failed ({fault code}), trying {next model}".
[[nodiscard]] std::string fallback_log_line(std::string_view model, Fault fault,
                                            std::string_view next_model);

// The operator alert text after a success on rung `rung_index` > 0: "transcription fell back:
// {selected} → {reported or "?"} (after {rung_index} attempt(s))".
[[nodiscard]] std::string ladder_fallback_alert(std::string_view selected_model,
                                                const std::optional<std::string>& reported_model,
                                                std::size_t rung_index);

// SipHash-1-3 with zero keys over the name's bytes followed by one 0xFF byte: the quick
// pre-check of the quota memory (the name itself is compared too).
[[nodiscard]] std::uint64_t model_name_hash(std::string_view model_name);

// Which Gemini model ran out of its daily quota, and when. Holds at most one model; a new mark
// replaces the old one. Thread-safe. The clock is injected so that tests move time by hand; it
// must outlive the memory.
class GeminiQuotaMemory {
  public:
    explicit GeminiQuotaMemory(const Clock& clock = real_clock());

    // Remembers `model_name` as out of quota from now on.
    void mark_exhausted(std::string_view model_name);
    // True when `model_name` was marked less than GEMINI_QUOTA_MEMORY_SPAN ago. A poisoned lock
    // reads as an empty memory.
    [[nodiscard]] bool is_exhausted(std::string_view model_name);
    // Forgets any mark.
    void clear();

  private:
    struct Record {
        std::string model;
        std::uint64_t hash = 0;
        Clock::SteadyTime marked_at;
    };

    const Clock* clock_;
    Mutex<std::optional<Record>> record_;
};

// The process-wide memory, on the monotonic clock; empty at start.
[[nodiscard]] GeminiQuotaMemory& exhausted_gemini_model();

// The first request of a gemini-direct run.
struct GeminiRequestPlan {
    std::string model;
    int attempts = FIRST_RUNG_ATTEMPTS;
    bool from_quota_memory = false;  // the default model is out of quota: go straight to lite
};

// The default model while remembered as out of quota is replaced by the lite model; any other
// selection is requested as chosen.
[[nodiscard]] GeminiRequestPlan plan_gemini_request(std::string_view selected_model,
                                                    GeminiQuotaMemory& memory);

// "[transcribe] {model} is out of daily quota today — using {lite model}".
[[nodiscard]] std::string quota_memory_log_line(std::string_view model);

// A `quota_exceeded` error whose technical detail says the limit is per day.
[[nodiscard]] bool is_daily_quota_fault(const AppError& error);

struct GeminiFailureDecision {
    bool fall_back = false;             // request the lite model once
    bool remember_daily_quota = false;  // mark the model in the quota memory first
};

// What a gemini-direct run does when its first request for `model_name` failed with `error`:
// only the default model falls back, and only for quota, rate, model or upstream faults.
[[nodiscard]] GeminiFailureDecision after_gemini_failure(std::string_view model_name,
                                                         const AppError& error);

// Applies the memory half of `after_gemini_failure` and returns the decision.
GeminiFailureDecision note_gemini_failure(std::string_view model_name, const AppError& error,
                                          GeminiQuotaMemory& memory);

// The operator alert text after the lite model saved a run: "gemini-direct fell back: {model}
// → {lite model} ({first fault code})".
[[nodiscard]] std::string gemini_fallback_alert(std::string_view model, Fault first_fault);

}  // namespace quillan
