#include <gtest/gtest.h>

#include "lib/app_config.hpp"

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

}  // namespace
}  // namespace quillan
