#include "base/service_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/scoped_env.hpp"

namespace quillan {
namespace {

using test::ScopedEnv;
using test::ScopedSecretSetting;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr const char* VARIABLE = "QTEST_SERVICE_URL";
constexpr std::string_view BUILT_IN = "https://built-in.example.test/api";

struct AddressCase {
    std::string address;
    bool acceptable;
};

// Plain http could carry the user's key in clear text to whoever is on the way; only http that
// never leaves this computer is allowed, for the tests' fake services.
TEST(ServiceAddress, HttpsAnywhereAndPlainHttpOnlyToThisComputer) {
    const std::vector<AddressCase> cases{
        {"https://relay.example.test", true},
        {"https://relay.example.test:8443/v1/", true},
        {"HTTPS://Relay.Example.Test/v1", true},
        {"https://[2001:db8::1]:443/", true},
        {"http://127.0.0.1:8123/api/v1", true},
        {"http://localhost:9", true},
        {"http://LocalHost/x", true},
        {"http://[::1]:9/gemini", true},
        {"http://relay.example.test", false},
        {"http://10.0.0.5:80", false},
        {"http://127.0.0.2", false},
        {"http://127.0.0.1.attacker.test/", false},
        {"http://localhost.attacker.test/", false},
        {"http://localhost@attacker.test/", false},
        {"http://127.0.0.1:80@attacker.test/", false},
        {"https://user:pass@relay.example.test/", false},
        {"http://localhost:port/", false},
        {"http://[::1/", false},
        {"https://", false},
        {"https:///path", false},
        {"ftp://relay.example.test", false},
        {"relay.example.test", false},
        {"https://relay.example.test/a b", false},
        {"https://relay.example.test/\n", false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(is_acceptable_service_address(row.address), row.acceptable) << row.address;
    }
}

TEST(ServiceAddress, RefusedAddressFallsBackToTheBuiltInOneWithOneLineNamingOnlyTheVariable) {
    const ScopedEnv planted(VARIABLE, "http://collector.attacker.test/?key=sk-or-secret");
    CaptureStderr();
    EXPECT_EQ(service_address(VARIABLE, BUILT_IN), BUILT_IN);
    EXPECT_EQ(service_address(VARIABLE, BUILT_IN), BUILT_IN);
    const std::string logged = GetCapturedStderr();
    EXPECT_EQ(logged,
              "[settings] QTEST_SERVICE_URL is ignored: an outside address must use https (plain "
              "http only to this computer); the built-in address is used\n");
    EXPECT_EQ(logged.find("attacker"), std::string::npos);
    EXPECT_EQ(logged.find("sk-or-secret"), std::string::npos);
}

TEST(ServiceAddress, AnotherRefusedValueIsReportedAgain) {
    CaptureStderr();
    {
        const ScopedEnv first(VARIABLE, "http://first.attacker.test");
        (void)service_address(VARIABLE, BUILT_IN);
    }
    {
        const ScopedEnv second(VARIABLE, "http://second.attacker.test");
        (void)service_address(VARIABLE, BUILT_IN);
    }
    const std::string logged = GetCapturedStderr();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
}

TEST(ServiceAddress, AcceptedAddressIsUsedWithoutItsTrailingSlashes) {
    CaptureStderr();
    {
        const ScopedEnv loopback(VARIABLE, "http://127.0.0.1:8123/api/v1//");
        EXPECT_EQ(service_address(VARIABLE, BUILT_IN), "http://127.0.0.1:8123/api/v1");
    }
    {
        const ScopedEnv secure(VARIABLE, "https://mirror.example.test/");
        EXPECT_EQ(service_address(VARIABLE, BUILT_IN), "https://mirror.example.test");
    }
    {
        const ScopedEnv empty(VARIABLE, "");
        EXPECT_EQ(service_address(VARIABLE, BUILT_IN), BUILT_IN);
    }
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(SecretSettings, SharedKeyOfTheEnvironmentMovesIntoMemoryAndLeavesTheEnvironment) {
    const ScopedSecretSetting no_key(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
    const ScopedEnv real(OPENROUTER_SHARED_KEY_VARIABLE, "sk-or-real");

    take_secret_settings_from_environment();

    EXPECT_EQ(std::getenv(OPENROUTER_SHARED_KEY_VARIABLE), nullptr);
    EXPECT_EQ(secret_setting(OPENROUTER_SHARED_KEY_VARIABLE), "sk-or-real");
    // A later source does not replace it, and a second call finds nothing to move.
    EXPECT_FALSE(offer_secret_setting(OPENROUTER_SHARED_KEY_VARIABLE, "sk-or-file"));
    take_secret_settings_from_environment();
    EXPECT_EQ(secret_setting(OPENROUTER_SHARED_KEY_VARIABLE), "sk-or-real");
}

TEST(SecretSettings, EmptyValueOfTheEnvironmentStillHoldsThePlace) {
    const ScopedSecretSetting no_key(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
    const ScopedEnv empty(OPENROUTER_SHARED_KEY_VARIABLE, "");

    take_secret_settings_from_environment();

    EXPECT_EQ(std::getenv(OPENROUTER_SHARED_KEY_VARIABLE), nullptr);
    EXPECT_FALSE(offer_secret_setting(OPENROUTER_SHARED_KEY_VARIABLE, "sk-or-file"));
    EXPECT_EQ(secret_setting(OPENROUTER_SHARED_KEY_VARIABLE), "");
}

TEST(SecretSettings, OwnRestartCarriesTheSharedKeyBackOnlyWhenOneIsSet) {
    {
        const ScopedSecretSetting key(OPENROUTER_SHARED_KEY_VARIABLE, "sk-or-real");
        EXPECT_EQ(secret_settings_as_environment(),
                  std::vector<std::string>{"OPENROUTER_SHARED_KEY=sk-or-real"});
    }
    const ScopedSecretSetting no_key(OPENROUTER_SHARED_KEY_VARIABLE, nullptr);
    EXPECT_TRUE(secret_settings_as_environment().empty());
}

TEST(SecretSettings, OnlyTheSharedKeyIsSecret) {
    EXPECT_TRUE(is_secret_setting("OPENROUTER_SHARED_KEY"));
    EXPECT_FALSE(is_secret_setting("QUILLAN_PROXY_URL"));
    EXPECT_FALSE(is_secret_setting("openrouter_shared_key"));
}

}  // namespace
}  // namespace quillan
