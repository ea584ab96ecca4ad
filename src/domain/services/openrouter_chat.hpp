// One chat completion through OpenRouter: a system instruction and one user text sent to a chat
// model, its answer back with whether the token ceiling cut it off. The OpenRouter route of the
// text features that rewrite or split a transcript (speaker separation, enhancement); the
// transport, retries and failure table are `openrouter_post`'s.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "base/clock.hpp"
#include "base/http_client.hpp"
#include "base/strict_json.hpp"
#include "domain/services/openrouter.hpp"

namespace quillan {

// The chat model asked for, before `openrouter_model_id` puts its vendor in front.
inline constexpr std::string_view OPENROUTER_CHAT_MODEL = "gpt-4o-mini";
inline constexpr std::uint32_t OPENROUTER_CHAT_ATTEMPTS = 3;
inline constexpr std::string_view CHAT_NO_TEXT_MESSAGE = "Cleanup service returned no text";

struct ChatCleanupRequest {
    std::string_view system;
    std::string_view user;
    std::uint64_t max_tokens = 0;
    float temperature = 0.0F;
    // Bounds each attempt, from connecting to the last byte of the answer, in place of the
    // client's own limit; none keeps that limit.
    std::optional<std::chrono::milliseconds> timeout;
};

struct ChatCompletion {
    std::string text;        // as the model wrote it, not trimmed; empty when truncated
    bool truncated = false;  // the answer hit the token ceiling and was thrown away
};

// {"model", "messages": [system, user], "temperature", "max_tokens"}. The temperature is the
// single-precision value widened, so 0.1 goes out as 0.10000000149011612; a value that is not
// finite is written as null.
[[nodiscard]] Json openrouter_chat_body(const ChatCleanupRequest& request);

// Reads a chat-completion answer: "finish_reason" "length" is a truncated, empty completion
// (logged "[openrouter] reply truncated (finish_reason=length)"), whatever content it carries;
// otherwise a string "/choices/0/message/content" is the text, the empty one included; anything
// else is `Other` "Cleanup service returned no text".
[[nodiscard]] Result<ChatCompletion> read_chat_completion(const Json& reply);

// POSTs the body to "/chat/completions" with at most OPENROUTER_CHAT_ATTEMPTS attempts and reads
// the answer. Every failure of `openrouter_post` comes back unchanged. Blocking.
[[nodiscard]] Result<ChatCompletion> openrouter_cleanup(const HttpClient& client,
                                                        const OpenRouterAccount& account,
                                                        Sleeper& sleeper,
                                                        const ChatCleanupRequest& request);

// The same through the shared client, the build's account and the real sleeper.
[[nodiscard]] Result<ChatCompletion> openrouter_cleanup(const ChatCleanupRequest& request);

}  // namespace quillan
