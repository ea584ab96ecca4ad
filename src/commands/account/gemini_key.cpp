#include "commands/account/gemini_key.hpp"

#include <cstdlib>
#include <utility>

#include "base/log.hpp"
#include "base/service_settings.hpp"
#include "base/text.hpp"
#include "commands/settings_windows/settings.hpp"

namespace quillan {
namespace {

constexpr std::string_view MODEL_LIST_PATH = "/v1beta/models?pageSize=1";

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// A control character (a line break above all) would end the header early and let the rest of
// the key be read as headers of its own, so such a key is never sent.
bool fits_in_header(std::string_view value) {
    for (const char byte : value) {
        const auto code = static_cast<unsigned char>(byte);
        if ((code < 0x20 && code != '\t') || code == 0x7F)
            return false;
    }
    return true;
}

GeminiKeyCheck invalid(std::string_view message) {
    return {GeminiKeyStatus::Invalid, std::string(message)};
}

}  // namespace

std::string_view gemini_key_status_word(GeminiKeyStatus status) {
    switch (status) {
        case GeminiKeyStatus::Valid:
            return "valid";
        case GeminiKeyStatus::Invalid:
            return "invalid";
        case GeminiKeyStatus::Unverified:
            return "unverified";
    }
    return "unverified";
}

Json gemini_key_check_json(const GeminiKeyCheck& check) {
    return Json{{"status", gemini_key_status_word(check.status)},
                {"message", check.message ? Json(*check.message) : Json(nullptr)}};
}

GeminiKeyCheck classify_gemini_key_answer(long status, std::string_view body) {
    // Rate limiting means Google accepted the key and only refused the pace.
    if ((status >= 200 && status <= 299) || status == 429)
        return {GeminiKeyStatus::Valid, std::nullopt};
    const std::string lowered = lower_case_for_ascii_words(body);
    if (status == 400) {
        if (contains(lowered, "api_key_invalid") || contains(lowered, "api key not valid"))
            return invalid(GEMINI_KEY_REJECTED_MESSAGE);
        return {};
    }
    if (status == 401)
        return invalid(GEMINI_KEY_REJECTED_MESSAGE);
    if (status == 403) {
        // A complaint about the key itself outranks one about the project's permissions.
        if (contains(lowered, "api key") || contains(lowered, "api_key"))
            return invalid(GEMINI_KEY_REJECTED_MESSAGE);
        if (contains(lowered, "permission_denied") || contains(lowered, "service_disabled"))
            return invalid(GEMINI_API_NOT_ALLOWED_MESSAGE);
        return {};
    }
    return {};
}

GeminiKeyCheck verify_gemini_key(std::string_view api_key, const HttpClient& client,
                                 std::string_view base_url, std::chrono::milliseconds timeout) {
    const std::string_view key = trim_unicode(api_key);
    if (key.empty())
        return {};
    if (!fits_in_header(key)) {
        log_message(
            "[settings] Gemini key check could not run: the key holds a character that cannot "
            "be sent in a request header");
        return {};
    }
    HttpRequest request{
        .method = "GET",
        .url = std::string(base_url) + std::string(MODEL_LIST_PATH),
        .headers = {{"x-goog-api-key", std::string(key)}},
        .timeout = timeout,
        .max_body_bytes = GEMINI_KEY_CHECK_MAX_BODY_BYTES,
        // A 401 rejects the key whatever its body says, so a body that cannot be read must
        // not hide the status.
        .unread_body = UnreadBody::KeepStatus,
    };
    auto response = client.send(request);
    if (!response) {
        // The chain names the address (its query redacted) and the cause, never the key,
        // which travelled only in a header.
        log_fmt("[settings] Gemini key check could not run: {}",
                error_chain_redacted(response.error()));
        return {};
    }
    GeminiKeyCheck check = classify_gemini_key_answer(response->status, response->body);
    log_fmt("[settings] Gemini key check: {} (HTTP {})", gemini_key_status_word(check.status),
            response->status);
    return check;
}

void add_gemini_key_commands(CommandTable& table) {
    table.add({
        .name = "verify_gemini_key",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext&) -> Result<Json> {
            const std::string key = TRY(args.string("apiKey"));
            return gemini_key_check_json(
                verify_gemini_key(key, shared_http_client(), gemini_base_url()));
        },
    });
}

}  // namespace quillan
