// A login item that is only a flag, for tests.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/platform/login_item.hpp"

namespace quillan::test {

// The login item as a flag; each operation can be made to fail; every call is recorded as
// "query", "enable" or "disable". Thread-safe: the commands run on runtime workers.
class FakeLoginItem final : public LoginItem {
  public:
    Result<bool> is_enabled() override {
        std::lock_guard lock(mutex_);
        calls_.emplace_back("query");
        if (query_failure)
            return fail(AppError::other(*query_failure));
        return registered;
    }
    Status enable() override { return change("enable", enable_failure, true); }
    Status disable() override { return change("disable", disable_failure, false); }

    [[nodiscard]] std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    bool registered = false;
    std::optional<std::string> query_failure;
    std::optional<std::string> enable_failure;
    std::optional<std::string> disable_failure;

  private:
    Status change(std::string operation, const std::optional<std::string>& failure, bool to) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(operation));
        if (failure)
            return fail(AppError::other(*failure));
        registered = to;
        return {};
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace quillan::test
