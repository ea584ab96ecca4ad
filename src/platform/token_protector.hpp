// Protection of secrets at rest (the tokens of a remembered session): a stored value can be
// told apart from a plain one and is readable only by this user on this machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quillan {

class TokenProtector {
  public:
    virtual ~TokenProtector() = default;

    // The protected form of `plain`, or an error when no protection can be had; the caller
    // then stores nothing in the clear.
    [[nodiscard]] virtual Result<std::string> protect(std::string_view plain) = 0;

    // The plain value of a protected form; none when it cannot be unprotected (made by another
    // user or machine, or damaged).
    [[nodiscard]] virtual std::optional<std::string> unprotect(std::string_view stored) = 0;

    // Whether a stored value is in the protected form (otherwise it is a plain token).
    [[nodiscard]] virtual bool is_protected(std::string_view stored) const = 0;
};

}  // namespace quillan
