#include <gtest/gtest.h>

#include <string>

#include "platform/linux/xdg_autostart.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

struct ExecCase {
    std::string argument;
    std::optional<std::string> written;
};

TEST(DesktopExecArgument, QuotesAndEscapesAsTheEntryFormatRequires) {
    const std::vector<ExecCase> cases = {
        {"/usr/bin/quillan-deruz", "/usr/bin/quillan-deruz"},
        {"/opt/My Apps/quillan", "\"/opt/My Apps/quillan\""},
        // Inside quotes `"`, `$`, `` ` `` and `\` get a backslash; the file's string level then
        // doubles every backslash.
        {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
        {"/opt/$HOME", "\"/opt/\\\\$HOME\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/100%", "/opt/100%%"},
        {"/opt/semi;colon", "\"/opt/semi;colon\""},
        {"", "\"\""},
        {"/opt/line\nbreak", std::nullopt},
    };
    for (const auto& [argument, written] : cases) {
        EXPECT_EQ(desktop_exec_argument(argument), written) << argument;
    }
}

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
    test::TempDir dir;
    const auto entry = dir / "autostart" / "com.vornik.quillan.desktop";
    XdgAutostartLoginItem item(entry, "/opt/Quillan Deruz/quillan-deruz", "Quillan-Deruz");

    EXPECT_EQ(item.is_enabled().value(), false);
    ASSERT_TRUE(item.enable().has_value());
    EXPECT_EQ(item.is_enabled().value(), true);
    EXPECT_EQ(read_login_item(item), LoginItemStatus::Registered);
    EXPECT_EQ(test::read_bytes(entry),
              "[Desktop Entry]\nType=Application\nName=Quillan-Deruz\n"
              "Exec=\"/opt/Quillan Deruz/quillan-deruz\" --autostart\nTerminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_FALSE(std::filesystem::exists(entry.string() + ".tmp"));

    ASSERT_TRUE(item.disable().has_value());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(read_login_item(item), LoginItemStatus::NotRegistered);
    EXPECT_TRUE(item.disable().has_value());  // already gone is success
}

TEST(XdgAutostart, HiddenEntryCountsAsNotRegistered) {
    test::TempDir dir;
    const auto entry = dir / "quillan.desktop";
    test::write_bytes(entry, "[Desktop Entry]\nType=Application\nHidden=true\n");
    XdgAutostartLoginItem item(entry, "/usr/bin/quillan-deruz", "Quillan-Deruz");
    EXPECT_EQ(read_login_item(item), LoginItemStatus::NotRegistered);
}

TEST(XdgAutostart, PathWithALineBreakIsRefusedAndNothingIsWritten) {
    test::TempDir dir;
    const auto entry = dir / "quillan.desktop";
    XdgAutostartLoginItem item(entry, "/opt/bad\npath", "Quillan-Deruz");
    EXPECT_FALSE(item.enable().has_value());
    EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace quillan
