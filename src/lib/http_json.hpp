// The JSON body of a successful answer from an outside service.
#pragma once

#include <string_view>

#include "error/app_error.hpp"
#include "storage/strict_json.hpp"

namespace quillan {

// The body parsed as JSON; a body that is not JSON is the HTTP client's decoding failure
// (`Http` "error decoding response body for url ({url})" with the parser's reason as cause),
// like any other unusable answer.
[[nodiscard]] Result<Json> parse_http_json_body(std::string_view url, std::string_view body);

}  // namespace quillan
