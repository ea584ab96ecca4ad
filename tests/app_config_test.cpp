#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "base/app_config.hpp"
#include "support/scoped_env.hpp"

namespace quillan {
namespace {

TEST(AppConfig, CarriesTheIdentity) {
    const auto config = build_app_config();
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->product_name, "Quillan-Deruz");
    EXPECT_EQ(config->version, "0.2.41");
    EXPECT_EQ(config->version, QUILLAN_VERSION);
    EXPECT_EQ(config->identifier, "com.vornik.quillan");
}

TEST(AppConfig, PolicyHasTheFourDirectivesInOrder) {
    EXPECT_EQ(build_app_config()->content_security_policy,
              "default-src 'self'; "
              "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
              "font-src 'self' data: https://fonts.gstatic.com; "
              "img-src 'self' https://*.googleusercontent.com");
}

TEST(AppConfig, OnlyTheMainWindowIsCreatedHiddenAndCentred) {
    const auto config = build_app_config();
    ASSERT_EQ(config->windows.size(), 1u);
    const WindowOptions& main = config->windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Quillan-Deruz");
    EXPECT_EQ(main.width, 1100);
    EXPECT_EQ(main.height, 720);
    EXPECT_EQ(main.min_width, 600);
    EXPECT_EQ(main.min_height, 400);
    EXPECT_TRUE(main.center);
    EXPECT_FALSE(main.visible);
    // Everything else stays at the shell's defaults.
    EXPECT_TRUE(main.focus);
    EXPECT_TRUE(main.resizable);
    EXPECT_TRUE(main.decorations);
    EXPECT_FALSE(main.transparent);
    EXPECT_FALSE(main.always_on_top);
    EXPECT_FALSE(main.skip_taskbar);
    EXPECT_FALSE(main.popup);
}

TEST(AppConfig, UpdaterAsksOneReleaseManifestAndInstallsPassively) {
    const auto config = build_app_config();
    ASSERT_TRUE(config.has_value()) << config.error().display();
    const UpdaterConfig& updater = config->updater;
    ASSERT_EQ(updater.endpoints.size(), 1u);
    EXPECT_TRUE(updater.endpoints[0].starts_with("https://")) << updater.endpoints[0];
    EXPECT_TRUE(updater.endpoints[0].ends_with("/releases/latest/download/latest.json"))
        << updater.endpoints[0];
    EXPECT_EQ(updater.install_mode, "passive");
}

// Whatever key the build sets (the placeholder by default), it is Base64 of a minisign
// public-key file: a comment line and the key line.
TEST(AppConfig, UpdaterPublicKeyIsAMinisignKeyFileInBase64) {
    const std::string pubkey = build_app_config()->updater.pubkey;
    ASSERT_EQ(pubkey.size(), 152u) << pubkey;
    ASSERT_GE(sodium_init(), 0);
    std::string file(pubkey.size(), '\0');
    std::size_t length = 0;
    ASSERT_EQ(
        sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), pubkey.data(),
                          pubkey.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    file.resize(length);
    const auto first_end = file.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    EXPECT_TRUE(file.starts_with("untrusted comment: ")) << file;
    const std::string key_line = file.substr(first_end + 1);
    EXPECT_TRUE(key_line.starts_with("RWQ")) << key_line;  // "Ed", the signature algorithm
    EXPECT_EQ(key_line.size(), 57u) << key_line;           // 56 Base64 characters and "\n"
}

struct UpdateUrlCase {
    const char* configured;  // null: not set
    bool used;
};

TEST(AppConfig, UpdateManifestAddressIsOverriddenOnlyByAnAcceptableAddress) {
    const UpdaterConfig updater = build_app_config()->updater;
    const std::vector<UpdateUrlCase> cases{
        {nullptr, false},
        {"", false},
        {"https://mirror.example.test/releases/latest/download/latest.json", true},
        {"http://127.0.0.1:8123/latest.json", true},
        {"http://mirror.example.test/latest.json", false},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& row : cases) {
        const test::ScopedEnv configured(UPDATE_URL_VARIABLE, row.configured);
        EXPECT_EQ(update_manifest_url(updater), row.used ? row.configured : updater.endpoints[0])
            << (row.configured ? row.configured : "<unset>");
    }
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_STREQ(UPDATE_URL_VARIABLE, "QUILLAN_UPDATE_URL");
}

}  // namespace
}  // namespace quillan
