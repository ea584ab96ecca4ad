// How the text features that work on a note's transcript (speaker separation, enhancement) reach
// a language model: the route rule they share with transcription, the services of each route,
// and the generateContent call of the Gemini route. What each feature sends and how it reads the
// answer is the feature's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "base/clock.hpp"
#include "base/http_client.hpp"
#include "base/strict_json.hpp"
#include "domain/services/openrouter.hpp"
#include "domain/transcription/transcribe_route.hpp"
#include "records/state.hpp"

namespace quillan {

// The model of every text request on the Gemini route, whichever Gemini model transcribes.
inline constexpr std::string_view GEMINI_TEXT_MODEL = "gemini-3.5-flash-lite";
// Attempts of a relay text request.
inline constexpr std::uint32_t RELAY_TEXT_ATTEMPTS = 3;

// The services of the three routes. `from_build_settings()` gives the running program's; tests
// point the addresses at loopback fakes and swap the client, the sleeper and the token source.
struct TextServices {
    const HttpClient* http = nullptr;  // never null once built
    Sleeper* sleeper = nullptr;        // never null once built
    std::string gemini_base_url;
    std::string relay_base_url;
    // With an empty key the OpenRouter route is never taken.
    OpenRouterAccount openrouter;
    // The relay's bearer (`refresh_id_token` in the program).
    std::function<Result<std::string>(AppState&)> id_token;

    // The shared client, the real sleeper, the addresses and shared key of now, and
    // `refresh_id_token`.
    [[nodiscard]] static TextServices from_build_settings();
};

// Gemini for a Gemini model (`is_gemini_model`), else OpenRouter when the services carry a shared
// key, else the relay.
[[nodiscard]] TranscriptionRoute text_route(std::string_view model_name,
                                            const TextServices& services);

struct GeminiTextCall {
    std::string_view api_key;
    const Json& body;
    std::chrono::milliseconds timeout;  // bounds each attempt
    // 1 sends once; with 2, a first attempt that got no answer for a reason other than a
    // time-out, or a 5xx answer, is sent again at once.
    std::uint32_t max_attempts = 1;
    std::string_view log_tag;  // "[enhance]", "[diarize]"
};

// POSTs the body to generateContent of GEMINI_TEXT_MODEL (the model percent-encoded as one path
// segment, the key in the "x-goog-api-key" header and nowhere else) and returns the JSON of a
// 2xx answer. A time-out is `ProcessingTimedOut`, another failure to get an answer `Http`, a 2xx
// body that is not JSON `Json`, any other answer `classify_gemini_failure`. Blocking.
[[nodiscard]] Result<Json> gemini_text_post(const TextServices& services,
                                            const GeminiTextCall& call);

// The relay's bearer, then `relay_post` of the body to "{relay}{path}" with RELAY_TEXT_ATTEMPTS
// attempts; a `timeout` bounds each attempt in place of the client's limit. Blocking.
[[nodiscard]] Result<Json> relay_text_post(
    const TextServices& services, AppState& state, std::string_view path, const Json& body,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace quillan
