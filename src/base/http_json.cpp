/*
 * Runs the strict parser over an answer body and, on failure, rewraps the reason under the
 * request's address.
 */
#include "base/http_json.hpp"

#include <fmt/format.h>

#include <utility>

namespace quillan {

Result<Json> parse_http_json_body(std::string_view url, std::string_view body) {
    auto parsed = parse_strict_json(body);
    if (parsed)
        return std::move(*parsed);
    // The parser error's source when it has one, otherwise its own text.
    const WrappedError* cause = parsed.error().source();
    WrappedError error;
    error.chain.push_back({fmt::format("error decoding response body for url ({})", url), false});
    error.chain.push_back({cause != nullptr ? cause->text() : parsed.error().text(), false});
    return fail(AppError::json(std::move(error)));
}

}  // namespace quillan
