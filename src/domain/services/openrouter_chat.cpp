#include "domain/services/openrouter_chat.hpp"

#include <string>

#include "base/log.hpp"

namespace quillan {

namespace {

// The first choice of a chat answer, or null when the answer has none.
const Json* first_choice(const Json& reply) {
    if (!reply.is_object())
        return nullptr;
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty() ||
        !choices->front().is_object())
        return nullptr;
    return &choices->front();
}

// The member's value when it is a string, or null.
const std::string* string_member(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>()
                                                       : nullptr;
}

}  // namespace

Json openrouter_chat_body(const ChatCleanupRequest& request) {
    Json body = Json::object();
    body["model"] = openrouter_model_id(OPENROUTER_CHAT_MODEL);
    body["messages"] = Json::array({
        Json{{"role", "system"}, {"content", std::string(request.system)}},
        Json{{"role", "user"}, {"content", std::string(request.user)}},
    });
    // The library writes a non-finite double as null, as the service expects of a missing value.
    body["temperature"] = static_cast<double>(request.temperature);
    body["max_tokens"] = request.max_tokens;
    return body;
}

Result<ChatCompletion> read_chat_completion(const Json& reply) {
    const Json* choice = first_choice(reply);
    if (choice == nullptr)
        return fail(AppError::other(std::string(CHAT_NO_TEXT_MESSAGE)));
    if (const std::string* finish = string_member(*choice, "finish_reason");
        finish != nullptr && *finish == "length") {
        // The partial answer is never used: half a rewritten text reads as if words were lost.
        log_message("[openrouter] reply truncated (finish_reason=length)");
        return ChatCompletion{.truncated = true};
    }
    const auto message = choice->find("message");
    if (message != choice->end() && message->is_object()) {
        if (const std::string* content = string_member(*message, "content"))
            return ChatCompletion{.text = *content};
    }
    return fail(AppError::other(std::string(CHAT_NO_TEXT_MESSAGE)));
}

Result<ChatCompletion> openrouter_cleanup(const HttpClient& client,
                                          const OpenRouterAccount& account, Sleeper& sleeper,
                                          const ChatCleanupRequest& request) {
    const OpenRouterRequest post{
        .path = std::string(OPENROUTER_CHAT_PATH),
        .body = openrouter_chat_body(request),
        .timeout = request.timeout,
        .max_attempts = OPENROUTER_CHAT_ATTEMPTS,
    };
    const Json reply = TRY(openrouter_post(client, account, post, sleeper));
    return read_chat_completion(reply);
}

Result<ChatCompletion> openrouter_cleanup(const ChatCleanupRequest& request) {
    return openrouter_cleanup(shared_http_client(), OpenRouterAccount::from_build_settings(),
                              real_sleeper(), request);
}

}  // namespace quillan
