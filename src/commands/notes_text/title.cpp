/*
 * Turns a note's text into a short title by asking one of three services, with a locally computed
 * title in hand before a request is made. `generate_title` prepares that fallback, copies the
 * model name and key out of the settings, and passes control to one function per route. The route
 * functions log their own failures and return the fallback as a plain string, so a network or
 * parse error does not reach the caller. Replies from the three routes go through
 * `clean_title_reply` before use. Storing a title is a separate command, which shares the
 * lock-change-save step `change_notes` with the other note writers.
 */
#include "commands/notes_text/title.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/http_retry.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "commands/notes_text/notes.hpp"
#include "commands/settings_windows/settings.hpp"
#include "domain/services/gemini_client.hpp"
#include "domain/services/openrouter.hpp"
#include "domain/services/relay_client.hpp"
#include "domain/transcription/answer_tests.hpp"
#include "domain/vocab/vocab_text.hpp"
#include "records/note_title.hpp"

namespace quillan {
namespace {

// The marks are views of string literals, so a pair owns nothing. Their lengths are in bytes and
// differ: in UTF-8 the plain quote takes one byte, the curly ones three and the angle ones two.
struct QuotePair {
    std::string_view open;
    std::string_view close;
};

// The pairs are tried once each in this order, so a plain quote around angle quotes comes off
// first and the angle quotes after it.
constexpr std::array<QuotePair, 3> TITLE_QUOTES = {{
    {"\"", "\""},
    {"\u201C", "\u201D"},
    {"\u00AB", "\u00BB"},
}};

// Written in lower case because they are compared with a lowered copy of the reply. The colon
// belongs to the label: a title that merely begins with the word "title" is left whole.
constexpr std::array<std::string_view, 4> TITLE_LABELS = {
    "title:", "заголовок:", "назва:", "название:"};

// Phrases of the instruction itself: a reply holding one repeated its orders, not a title.
constexpr std::array<std::string_view, 2> INSTRUCTION_ECHOES = {"you write very short titles",
                                                                "the user message is note"};

// Question and exclamation marks are not in the set, so "Why now?" keeps its mark.
bool is_end_punctuation(char c) {
    return c == '.' || c == ',' || c == ';' || c == ':';
}

// Without a line break `find` answers `npos` and `substr` then takes the whole text. The caller
// trims the reply beforehand, so leading blank lines do not make the first line empty.
std::string_view first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return trim_unicode(line);
}

std::string_view without_quotes(std::string_view text) {
    for (const QuotePair& quote : TITLE_QUOTES) {
        // The size test keeps one mark from serving as both ends: a lone plain quote is 1 byte
        // where the pair needs 2. It also keeps the subtraction below from wrapping around.
        if (code_point_count(text) > 1 && text.starts_with(quote.open) &&
            text.ends_with(quote.close) && text.size() >= quote.open.size() + quote.close.size()) {
            text = trim_unicode(text.substr(quote.open.size(),
                                            text.size() - quote.open.size() - quote.close.size()));
        }
    }
    return text;
}

std::string_view without_labels(std::string_view text) {
    for (const std::string_view label : TITLE_LABELS) {
        // The label is found in a lowered copy but cut from the original by code points, since
        // lowering can change a letter's byte length. "Назва: План" loses 6 code points, which are
        // 11 bytes, and the trim then takes the space.
        if (lower_case_full(text).starts_with(label))
            text =
                trim_unicode(text.substr(code_point_prefix_bytes(text, code_point_count(label))));
    }
    return text;
}

// The marks are single ASCII bytes, so removing them bytewise cannot split a multi-byte character.
// A reply of dots alone becomes empty here, and the caller refuses it.
std::string_view without_end_punctuation(std::string_view text) {
    while (!text.empty() && is_end_punctuation(text.back()))
        text.remove_suffix(1);
    return trim_unicode(text);
}

// Needed beside the length limits: "You write very short titles" has 5 words and 27 characters and
// would pass them.
bool echoes_instructions(std::string_view title) {
    const std::string lowered = lower_case_full(title);
    return std::ranges::any_of(INSTRUCTION_ECHOES, [&](std::string_view echo) {
        return lowered.find(echo) != std::string::npos;
    });
}

// What a failure is logged as: its technical detail when it has one, its display otherwise;
// never an address's query.
std::string failure_text(const AppError& error) {
    return redact_url_queries(error_detail(error).value_or(error.display()));
}

// Gives the route functions an answer for each failing step, even when the text yields no
// heuristic title.
std::string fallback_title(std::string_view text) {
    return heuristic_title(text).value_or(std::string(TITLE_FALLBACK));
}

// The model's title, or the fallback when the reply is unusable (not logged: the checks are
// the reason, and the reply may quote the note).
std::string title_or_fallback(std::string_view reply, const std::string& fallback) {
    return clean_title_reply(reply).value_or(fallback);
}

std::string gemini_title(std::string_view text, std::string_view api_key,
                         const std::string& fallback, const TextServices& services) {
    // A missing key ends here without a request and without a log line.
    if (api_key.empty())
        return fallback;
    // `Json::array` is spelled out because a braced list whose elements are all pairs led by a
    // string would become an object instead.
    const Json body = {
        {"systemInstruction", {{"parts", Json::array({{{"text", TITLE_PROMPT}}})}}},
        {"contents", Json::array({{{"role", "user"},
                                   {"parts", Json::array({{{"text", std::string(text)}}})}}})},
        {"generationConfig",
         {{"temperature", TITLE_TEMPERATURE}, {"maxOutputTokens", TITLE_GEMINI_MAX_OUTPUT_TOKENS}}},
    };
    auto serialised = dump_compact(body);
    if (!serialised) {
        log_fmt("[title] request failed, using fallback: {}", failure_text(serialised.error()));
        return fallback;
    }
    // The key travels in its header only: a URL reaches logs and error texts.
    const HttpRequest request{
        .method = "POST",
        .url = gemini_generate_content_url(services.gemini_base_url, GEMINI_TEXT_MODEL),
        .headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", std::string(api_key)}},
        .body = std::move(*serialised),
        .timeout = TITLE_TIMEOUT,
        .max_body_bytes = HTTP_SERVICE_ANSWER_MAX_BYTES,
    };
    const auto response = services.http->send(request);
    if (!response) {
        log_fmt("[title] request failed, using fallback: {}",
                error_chain_redacted(response.error()));
        return fallback;
    }
    // A rejected request still arrives as a response. Only its number is logged; the body stays
    // out of the log.
    if (!is_success_status(response->status)) {
        log_fmt("[title] request rejected ({}), using fallback", response->status);
        return fallback;
    }
    const auto reply = parse_strict_json(response->body);
    if (!reply) {
        log_fmt("[title] unparseable response: {}", error_chain_redacted(reply.error()));
        return fallback;
    }
    // Valid JSON can still carry no answer text, so this is a separate step with its own log line.
    const auto answer = parse_gemini_reply(*reply);
    if (!answer) {
        log_fmt("[title] no text in response: {}", failure_text(answer.error()));
        return fallback;
    }
    return title_or_fallback(*answer, fallback);
}

// Trims before cutting, so blanks in front do not use up the limit. The limit counts code points
// and is turned into bytes, so no character is split: of 5000 Cyrillic letters the first 4000 are
// sent, 8000 bytes.
Result<std::string> openrouter_answer(std::string_view text, const TextServices& services) {
    const std::string_view trimmed = trim_unicode(text);
    const Json body = {
        {"model", openrouter_model_id(TITLE_OPENROUTER_MODEL)},
        {"messages", Json::array({
                         {{"role", "system"}, {"content", TITLE_PROMPT}},
                         {{"role", "user"},
                          {"content", std::string(trimmed.substr(
                                          0, code_point_prefix_bytes(
                                                 trimmed, TITLE_OPENROUTER_INPUT_MAX_CHARS)))}},
                     })},
        {"temperature", TITLE_TEMPERATURE},
        {"max_tokens", TITLE_OPENROUTER_MAX_TOKENS},
    };
    const OpenRouterRequest request{
        .path = std::string(OPENROUTER_CHAT_PATH),
        .body = body,
        .timeout = TITLE_TIMEOUT,
        .max_attempts = TITLE_MAX_ATTEMPTS,
    };
    const Json reply =
        TRY(openrouter_post(*services.http, services.openrouter, request, *services.sleeper));
    const Json::json_pointer at("/choices/0/message/content");
    // Both tests come before the read: `at` throws on a missing path, such as an empty `choices`,
    // and `get_ref` throws when the value is not a string.
    if (!reply.contains(at) || !reply.at(at).is_string())
        return fail(AppError::other("Title service returned no text"));
    return std::string(trim_unicode(reply.at(at).get_ref<const std::string&>()));
}

std::string openrouter_title(std::string_view text, const std::string& fallback,
                             const TextServices& services) {
    const auto answer = openrouter_answer(text, services);
    if (!answer) {
        log_fmt("[title] openrouter title failed ({}) — keeping heuristic title",
                failure_text(answer.error()));
        return fallback;
    }
    return title_or_fallback(*answer, fallback);
}

std::string relay_title(std::string_view text, AppState& state, const std::string& fallback,
                        const TextServices& services) {
    // Without a usable sign-in there is nothing to ask and nothing worth a log line.
    const auto token = services.id_token(state);
    if (!token)
        return fallback;
    // The lambda gives `TRY` a function to return from, as `relay_title` itself answers a plain
    // string. A failed request and an unusable reply body thus meet in one log line.
    const auto answer = [&]() -> Result<std::string> {
        const Json reply = TRY(relay_post(
            *services.http, fmt::format("{}{}", services.relay_base_url, RELAY_TITLE_PATH), *token,
            Json{{"text", std::string(text)}}, TITLE_MAX_ATTEMPTS, *services.sleeper));
        return relay_reply_text(reply);
    }();
    if (!answer) {
        log_fmt("[title] proxy title unavailable ({}) — keeping heuristic title",
                failure_text(answer.error()));
        return fallback;
    }
    return title_or_fallback(*answer, fallback);
}

// The blank check runs before the notes lock is taken, so a refused title touches neither the list
// nor the file.
Status set_auto_title(AppState& state, const std::string& id, std::string_view title) {
    const std::string_view trimmed = trim_unicode(title);
    if (trimmed.empty())
        return fail(AppError::internal("empty auto title"));
    return change_notes(state, [&](NoteList& notes) {
        // The lookup happens under the notes lock, so the note cannot be removed between finding
        // and changing it. An unknown id asks for no save.
        Note* found = notes.edit(id);
        if (found == nullptr)
            return SaveNotes::No;
        found->auto_title = std::string(trimmed);
        return SaveNotes::Yes;
    });
}

}  // namespace

// The order matters: a quoted `Title: Plan.` must lose its quotes before the label stands in
// front, and the limits are measured on what is left, `Plan`. The steps pass views into `reply`;
// only the final return makes a copy.
std::optional<std::string> clean_title_reply(std::string_view reply) {
    std::string_view title = first_line(trim_unicode(reply));
    title = without_quotes(title);
    title = without_labels(title);
    title = without_end_punctuation(title);
    if (title.empty() || code_point_count(title) > TITLE_MAX_CHARS ||
        count_words_up_to(title, TITLE_MAX_WORDS) > TITLE_MAX_WORDS) {
        return std::nullopt;
    }
    // Checked on the cleaned title, because a quote or label in front would hide the opening words
    // of a refusal.
    if (echoes_instructions(title) || starts_like_refusal(title))
        return std::nullopt;
    return std::string(title);
}

Result<std::string> generate_title(std::string_view text, AppState& state,
                                   const TextServices& services) {
    std::string fallback = fallback_title(text);
    // A text of three words is answered here, before the settings lock, so even a poisoned lock is
    // no error for it.
    if (count_words_up_to(text, TITLE_MIN_WORDS) < TITLE_MIN_WORDS)
        return fallback;
    std::string model_name;
    std::string api_key;
    {
        // The block ends before the request is sent: a service may take many seconds, and the
        // settings must not stay locked meanwhile.
        auto settings = TRY(lock_mutex(state.settings));
        model_name = settings->model_name;
        api_key = settings->gemini_api_key;
    }
    switch (text_route(model_name, services)) {
        case TranscriptionRoute::GeminiDirect:
            return gemini_title(text, api_key, fallback, services);
        case TranscriptionRoute::OpenRouterDirect:
            return openrouter_title(text, fallback, services);
        case TranscriptionRoute::Relay:
            return relay_title(text, state, fallback, services);
    }
    // Reached only if `text_route` answers a value outside the three cases above.
    return fallback;
}

Result<std::string> generate_title(std::string_view text, AppState& state) {
    return generate_title(text, state, TextServices::from_build_settings());
}

// Both commands are tasks: one waits for a service, the other writes the notes file.
void add_title_commands(CommandTable& table) {
    table.add({
        .name = "generate_note_title",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string text = TRY(args.string("text"));
            AppState* state = TRY(settings_state(context.app));
            return Json(TRY(generate_title(text, *state)));
        },
    });
    table.add({
        .name = "set_auto_title",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string id = TRY(args.string("id"));
            const std::string title = TRY(args.string("title"));
            AppState* state = TRY(settings_state(context.app));
            TRY(set_auto_title(*state, id, title));
            return Json(nullptr);
        },
    });
}

}  // namespace quillan
