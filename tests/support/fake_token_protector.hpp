// A token protector for tests whose protected form is readable by eye: "sealed:" followed by
// the token spelled backwards, so a file shows that a token went through protection and never
// holds the token itself. Switches make protection fail, make sealed values unreadable as if
// they came from another machine, or make the key unavailable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/app_error.hpp"
#include "base/platform/token_protector.hpp"

namespace quillan::test {

class FakeTokenProtector final : public TokenProtector {
  public:
    static constexpr std::string_view PREFIX = "sealed:";

    // The stored form this fake gives `plain`.
    [[nodiscard]] static std::string sealed(std::string_view plain) {
        return std::string(PREFIX) + std::string(plain.rbegin(), plain.rend());
    }

    [[nodiscard]] Result<std::string> protect(std::string_view plain) override {
        ++protect_calls;
        if (fail_protect) {
            return fail(AppError::io(std::make_error_code(std::errc::permission_denied)));
        }
        return sealed(plain);
    }

    [[nodiscard]] Result<std::optional<std::string>> unprotect(std::string_view stored) override {
        if (!is_protected(stored)) {
            return std::nullopt;
        }
        if (key_unavailable) {
            return fail(AppError::io(std::make_error_code(std::errc::no_such_file_or_directory)));
        }
        if (fail_unprotect) {
            return std::nullopt;
        }
        const std::string_view body = stored.substr(PREFIX.size());
        return std::string(body.rbegin(), body.rend());
    }

    void remove_leftovers() override { ++remove_leftovers_calls; }

    [[nodiscard]] bool is_protected(std::string_view stored) const override {
        return stored.starts_with(PREFIX);
    }

    bool fail_protect = false;     // protect answers an `Io` error
    bool fail_unprotect = false;   // every sealed value is unreadable
    bool key_unavailable = false;  // no key can be had: unprotect answers an `Io` error
    int protect_calls = 0;
    int remove_leftovers_calls = 0;
};

}  // namespace quillan::test
