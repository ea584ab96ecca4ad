/*
 * Decides by plain text rules whether a page may call, and builds the JSON and script text that
 * goes back to it. An incoming call passes the origin and window checks before its key is looked
 * up in the table of built-ins. Event names, payloads and window labels are encoded as JSON before
 * they enter a script. Nothing here keeps state between calls.
 */
#include "shell/bridge.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace quillan::shell {
namespace {

using namespace std::string_view_literals;

// Keys match whole and case-sensitively. A new built-in needs an entry here as well as its case in
// `run_builtin`, or it is answered as not available.
constexpr std::array<std::pair<std::string_view, Builtin>, 7> IMPLEMENTED_BUILTINS = {{
    {"plugin:event|listen"sv, Builtin::EventListen},
    {"plugin:event|unlisten"sv, Builtin::EventUnlisten},
    {"plugin:event|emit"sv, Builtin::EventEmit},
    {"plugin:event|emit_to"sv, Builtin::EventEmitTo},
    {"plugin:window|show"sv, Builtin::WindowShow},
    {"plugin:window|unminimize"sv, Builtin::WindowUnminimize},
    {"plugin:window|set_focus"sv, Builtin::WindowSetFocus},
}};

// ASCII-only JSON: a payload with U+2028 or "</script>" in it stays inert inside a script, and
// text that is not UTF-8 is replaced instead of ending the delivery.
std::string script_json(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

bool is_own_origin(std::string_view uri) {
    if (!uri.starts_with(OWN_ORIGIN))
        return false;
    const std::string_view rest = uri.substr(OWN_ORIGIN.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string own_page_url(std::string_view relative) {
    // Strips every leading slash, so "overlay.html", "/overlay.html" and "//overlay.html" give the
    // same address.
    while (relative.starts_with('/'))
        relative.remove_prefix(1);
    return fmt::format("{}/{}", OWN_ORIGIN, relative);
}

bool page_may_call(std::string_view window_label, bool own_origin_page) {
    return own_origin_page && (window_label == "main" || window_label == "overlay");
}

std::string refused_page_sentence(std::string_view command) {
    return fmt::format("{} is not allowed from this page", command);
}

std::string reply_envelope(const CommandReply& reply) {
    // `reply.json` is already JSON text (a value, or a JSON string for a rejection).
    if (reply.ok)
        return fmt::format(R"({{"ok":true,"value":{}}})", reply.json);
    return fmt::format(R"({{"ok":false,"error":{}}})", reply.json);
}

bool is_valid_event_name(std::string_view name) {
    if (name.empty())
        return false;
    for (const char c : name) {
        const bool letter_or_digit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && c != '-' && c != '/' && c != ':' && c != '_')
            return false;
    }
    return true;
}

std::string event_delivery_script(std::string_view event, const Json& payload) {
    // The `typeof` test makes the script do nothing in a page that has not defined the delivery
    // function yet, where a bare call would throw.
    return fmt::format(
        "typeof window.__QUILLAN_DELIVER__ === 'function' && window.__QUILLAN_DELIVER__({}, {});",
        script_json(Json(event)), script_json(payload));
}

std::string script_for_window(std::string_view script, std::string_view label) {
    std::string text(script);
    const std::string label_json = script_json(Json(label));
    // The search resumes behind the inserted label, so a label that itself contained the token
    // could not be replaced again without end.
    for (std::size_t at = text.find(WINDOW_LABEL_TOKEN); at != std::string::npos;
         at = text.find(WINDOW_LABEL_TOKEN, at + label_json.size())) {
        text.replace(at, WINDOW_LABEL_TOKEN.size(), label_json);
    }
    return text;
}

std::optional<Builtin> implemented_builtin(std::string_view key) {
    for (const auto& [name, builtin] : IMPLEMENTED_BUILTINS) {
        if (name == key)
            return builtin;
    }
    return std::nullopt;
}

}  // namespace quillan::shell
