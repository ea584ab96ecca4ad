// Loopback fakes of the three services the note text features talk to (Gemini, the relay,
// OpenRouter), the services that point at them, and the answers each one gives a model's text
// in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/strict_json.hpp"
#include "domain/transcription/text_route.hpp"
#include "records/state.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"

namespace quillan::test {

enum class TextRoute { Gemini, OpenRouter, Relay };

inline std::string text_route_name(TextRoute route) {
    switch (route) {
        case TextRoute::Gemini:
            return "Gemini";
        case TextRoute::OpenRouter:
            return "OpenRouter";
        case TextRoute::Relay:
            break;
    }
    return "Relay";
}

inline FakeAnswer json_answer(const Json& body) {
    return {.body = body.dump(), .headers = {{"Content-Type", "application/json"}}};
}

// A generateContent answer whose first candidate holds `text`.
inline FakeAnswer gemini_text_answer(std::string_view text, std::string_view finish = "STOP") {
    return json_answer(
        {{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", text}}})}}},
                                      {"finishReason", finish}}})}});
}

// A chat-completion answer whose first choice holds `text`.
inline FakeAnswer chat_answer(std::string_view text, std::string_view finish = "stop") {
    return json_answer({{"choices", Json::array({{{"finish_reason", finish},
                                                  {"message", {{"content", text}}}}})}});
}

inline FakeAnswer relay_text_answer(std::string_view text) {
    return json_answer({{"text", text}});
}

// The route's answer carrying `text` as the model's words.
inline FakeAnswer text_answer(TextRoute route, std::string_view text) {
    switch (route) {
        case TextRoute::Gemini:
            return gemini_text_answer(text);
        case TextRoute::OpenRouter:
            return chat_answer(text);
        case TextRoute::Relay:
            break;
    }
    return relay_text_answer(text);
}

class FakeTextServices {
  public:
    static constexpr std::string_view API_KEY = "AIza-test-key-31";
    static constexpr std::string_view SHARED_KEY = "sk-or-shared";
    static constexpr std::string_view ID_TOKEN = "relay-id-token";

    // Makes `state` take the route: a Gemini model with the key for Gemini, another model for
    // the others, and the shared OpenRouter key only for OpenRouter.
    void use_route(AppState& state, TextRoute route) {
        route_ = route;
        auto settings = state.settings.lock_unchecked();
        settings->model_name = route == TextRoute::Gemini ? "gemini-3.5-flash" : "whisper-1";
        settings->gemini_api_key = std::string(API_KEY);
    }

    [[nodiscard]] TextServices services() {
        return {.http = client.get(),
                .sleeper = &sleeper,
                .gemini_base_url = gemini.base_url(),
                .relay_base_url = relay.base_url(),
                .openrouter = {.base_url = openrouter.base_url() + "/api/v1",
                               .key = route_ == TextRoute::OpenRouter ? std::string(SHARED_KEY)
                                                                      : std::string(),
                               .referer = "https://app.example.test/"},
                .id_token = id_token};
    }

    [[nodiscard]] FakeService& service(TextRoute route) {
        switch (route) {
            case TextRoute::Gemini:
                return gemini;
            case TextRoute::OpenRouter:
                return openrouter;
            case TextRoute::Relay:
                break;
        }
        return relay;
    }

    // Declared before the client, so the client (and its connections) goes first.
    FakeService gemini;
    FakeService relay;
    FakeService openrouter;
    std::shared_ptr<HttpClient> client = make_test_client();
    FakeSleeper sleeper;
    std::function<Result<std::string>(AppState&)> id_token = [](AppState&) -> Result<std::string> {
        return std::string(ID_TOKEN);
    };

  private:
    TextRoute route_ = TextRoute::Gemini;
};

}  // namespace quillan::test
