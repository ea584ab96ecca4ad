// Protection of secrets at rest (the tokens of a remembered session): a stored value can be
// told apart from a plain one and is readable only by this user on this machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace quillan {

class TokenProtector {
  public:
    virtual ~TokenProtector() = default;

    // The protected form of `plain`, or an error when no protection can be had; the caller
    // then stores nothing in the clear.
    [[nodiscard]] virtual Result<std::string> protect(std::string_view plain) = 0;

    // The plain value of a protected form; none when the key at hand does not open it (made by
    // another user or machine, or damaged). An error when no key can be had at all (its store
    // missing or unreadable): the value may still open once the key is back, so the caller must
    // not treat it as gone.
    [[nodiscard]] virtual Result<std::optional<std::string>> unprotect(std::string_view stored) = 0;

    // Removes what interrupted saves of the protector's own files left behind (a temporary copy
    // of a key). Called once at start-up, before anything is unprotected.
    virtual void remove_leftovers() {}

    // Whether a stored value is in the protected form (otherwise it is a plain token).
    [[nodiscard]] virtual bool is_protected(std::string_view stored) const = 0;
};

}  // namespace quillan
