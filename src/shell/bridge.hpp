// The rules of the page bridge that need no toolkit: what counts as the program's own origin,
// who may call at all, the reply envelope a page's promise unwraps, the script that delivers an
// event, and which built-in commands the shell itself answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_call.hpp"
#include "base/strict_json.hpp"

namespace quillan::shell {

// The program's own scheme and origin: every page and file of the embedded assets is served
// under it, and nothing else is trusted.
inline constexpr std::string_view OWN_SCHEME = "quillan";
inline constexpr std::string_view OWN_ORIGIN = "quillan://localhost";

// The name of the script message handler the pages post their calls to.
inline constexpr std::string_view MESSAGE_HANDLER = "quillan";

// The token in the core script that is replaced by the window's label (as a JSON string).
inline constexpr std::string_view WINDOW_LABEL_TOKEN = "__QUILLAN_WINDOW_LABEL__";

// True when `uri` is the own origin itself or an address under it: "quillan://localhost"
// followed by nothing, "/", "?" or "#". Another host, a port, user info or another scheme is
// not the own origin.
[[nodiscard]] bool is_own_origin(std::string_view uri);

// The address of a page of the embedded assets given relative ("index.html", "/overlay.html").
[[nodiscard]] std::string own_page_url(std::string_view relative);

// Whether a page may call anything at all: only a page of the own origin in the window "main"
// or "overlay". Every call of any other page is refused before it is looked at.
[[nodiscard]] bool page_may_call(std::string_view window_label, bool own_origin_page);

// The sentence a refused call of a page that may not call at all is rejected with.
[[nodiscard]] std::string refused_page_sentence(std::string_view command);

// The JSON text the page's promise receives: {"ok":true,"value":…} or {"ok":false,"error":…};
// the core script resolves with the value or rejects with the error value itself.
[[nodiscard]] std::string reply_envelope(const CommandReply& reply);

// Event names are the ones a page may register for: letters, digits, '-', '/', ':' and '_',
// at least one.
[[nodiscard]] bool is_valid_event_name(std::string_view name);

// The script that hands one event to a page's listeners. The name and the payload are written
// as JSON with every non-ASCII character escaped, so no text of either can run as script.
[[nodiscard]] std::string event_delivery_script(std::string_view event, const Json& payload);

// `script` with the window-label token replaced by `label` as a JSON string.
[[nodiscard]] std::string script_for_window(std::string_view script, std::string_view label);

// The built-in commands the shell answers itself. Every other key the access rule allows is
// answered with "{key} is not available".
enum class Builtin : std::uint8_t {
    EventListen,
    EventUnlisten,
    EventEmit,
    EventEmitTo,
    WindowShow,
    WindowUnminimize,
    WindowSetFocus,
};

[[nodiscard]] std::optional<Builtin> implemented_builtin(std::string_view key);

}  // namespace quillan::shell
