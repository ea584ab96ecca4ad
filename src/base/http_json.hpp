// The JSON body of a successful answer from an outside service.
#pragma once

#include <string_view>

#include "base/app_error.hpp"
#include "base/strict_json.hpp"

namespace quillan {

// The body parsed as JSON; a body that is not JSON is an unreadable answer (`Json` "error
// decoding response body for url ({url})" with the parser's reason as cause): the service was
// reached and answered, so it is never worded as a service that could not be reached.
[[nodiscard]] Result<Json> parse_http_json_body(std::string_view url, std::string_view body);

}  // namespace quillan
