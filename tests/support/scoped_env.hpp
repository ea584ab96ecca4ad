// Sets (or, with a null value, removes) one environment variable for the life of the guard and
// puts the old value back. ScopedSecretSetting does the same for a secret setting, which the
// program keeps in memory instead of the environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "base/service_settings.hpp"

namespace quillan::test {

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class ScopedSecretSetting {
  public:
    ScopedSecretSetting(const char* name, const char* value)
        : name_(name),
          old_(replace_secret_setting(name,
                                      value ? std::optional<std::string>(value) : std::nullopt)) {}
    ~ScopedSecretSetting() { (void)replace_secret_setting(name_, std::move(old_)); }
    ScopedSecretSetting(const ScopedSecretSetting&) = delete;
    ScopedSecretSetting& operator=(const ScopedSecretSetting&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace quillan::test
