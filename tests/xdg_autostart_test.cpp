/*
 * Tests how a program path is written into a desktop entry's Exec line and how the login item
 * built on that entry is switched on, switched off and read back. The first test feeds paths
 * straight to the escaping function. The others point an XdgAutostartLoginItem at a file inside a
 * temporary folder, so the user's real autostart folder is not involved. Some let enable() write
 * that file, others write its text themselves to play the part of the desktop, and the state is
 * then judged through read_login_item().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linux/xdg_autostart.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

// One path and the text expected for it; nullopt means the path cannot be written at all and must
// be refused.
struct ExecCase {
    std::string argument;
    std::optional<std::string> written;
};

// The two escaping levels are easiest to follow on one backslash: quoting turns it into two, and
// the string level doubles both, so four reach the file. A percent sign is doubled because Exec
// uses it for field codes, yet it needs no quotes. An empty argument becomes a pair of quotes,
// since otherwise it would vanish from the command line.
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
    // The autostart folder is not created here, so enable() has to cope with its absence.
    const auto entry = dir / "autostart" / "com.vornik.quillan.desktop";
    XdgAutostartLoginItem item(entry, "/opt/Quillan Deruz/quillan-deruz", "Quillan-Deruz");

    // A missing file is a plain "no", not an error; value() would throw if the query had failed.
    EXPECT_EQ(item.is_enabled().value(), false);
    ASSERT_TRUE(item.enable().has_value());
    EXPECT_EQ(item.is_enabled().value(), true);
    EXPECT_EQ(read_login_item(item), LoginItemStatus::Registered);
    // Compared byte for byte: the path has a space and so is quoted, while --autostart stays
    // outside the quotes as an argument of its own.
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

// The file exists here, so its presence alone must not count as registered.
TEST(XdgAutostart, HiddenEntryCountsAsNotRegistered) {
    test::TempDir dir;
    const auto entry = dir / "quillan.desktop";
    test::write_bytes(entry, "[Desktop Entry]\nType=Application\nHidden=true\n");
    XdgAutostartLoginItem item(entry, "/usr/bin/quillan-deruz", "Quillan-Deruz");
    EXPECT_EQ(read_login_item(item), LoginItemStatus::NotRegistered);
}

struct EntryCase {
    std::string name;
    std::string text;
    LoginItemStatus status;
};

TEST(XdgAutostart, EntrySwitchedOffOrHiddenCountsAsNotRegistered) {
    // Ends with a line break, so what a case appends starts a new line in the same group.
    const std::string head = "[Desktop Entry]\nType=Application\nExec=quillan-deruz --autostart\n";
    const std::vector<EntryCase> cases = {
        {"as written", head + "X-GNOME-Autostart-enabled=true\n", LoginItemStatus::Registered},
        {"without the switch", head, LoginItemStatus::Registered},
        // What GNOME's start-up applications write when the user turns the item off.
        {"switched off", head + "X-GNOME-Autostart-enabled=false\n",
         LoginItemStatus::NotRegistered},
        {"switched off, spaced", head + "X-GNOME-Autostart-enabled = false\n",
         LoginItemStatus::NotRegistered},
        {"switched off, last line unended", head + "X-GNOME-Autostart-enabled=false",
         LoginItemStatus::NotRegistered},
        {"switched off, CRLF lines",
         "[Desktop Entry]\r\nType=Application\r\nX-GNOME-Autostart-enabled=false\r\n",
         LoginItemStatus::NotRegistered},
        {"hidden", head + "Hidden=true\n", LoginItemStatus::NotRegistered},
        {"hidden, spaced", head + "Hidden= true\n", LoginItemStatus::NotRegistered},
        {"hidden false", head + "Hidden=false\n", LoginItemStatus::Registered},
        {"switch in a comment", head + "# X-GNOME-Autostart-enabled=false\n",
         LoginItemStatus::Registered},
        // Only the entry's own group speaks for it.
        {"switch of another group",
         head + "X-GNOME-Autostart-enabled=true\n[Desktop Action quit]\nHidden=true\n"
                "X-GNOME-Autostart-enabled=false\n",
         LoginItemStatus::Registered},
    };
    test::TempDir dir;
    const auto entry = dir / "quillan.desktop";
    XdgAutostartLoginItem item(entry, "/usr/bin/quillan-deruz", "Quillan-Deruz");
    // One item serves every case while the file changes beneath it, so the state has to be read
    // from disk on each call.
    for (const auto& [name, text, status] : cases) {
        SCOPED_TRACE(name);
        test::write_bytes(entry, text);
        EXPECT_EQ(read_login_item(item), status);
    }
}

TEST(XdgAutostart, EnablingAnEntryTheDesktopSwitchedOffSwitchesItBackOn) {
    test::TempDir dir;
    const auto entry = dir / "quillan.desktop";
    test::write_bytes(entry,
                      "[Desktop Entry]\nType=Application\nX-GNOME-Autostart-enabled=false\n");
    XdgAutostartLoginItem item(entry, "/usr/bin/quillan-deruz", "Quillan-Deruz");
    // Proves the starting state; without it the last check could pass although enable() had
    // changed nothing.
    ASSERT_EQ(read_login_item(item), LoginItemStatus::NotRegistered);
    ASSERT_TRUE(item.enable().has_value());
    EXPECT_EQ(read_login_item(item), LoginItemStatus::Registered);
}

// A line break would end the Exec line early and turn the rest of the path into a line of its own.
TEST(XdgAutostart, PathWithALineBreakIsRefusedAndNothingIsWritten) {
    test::TempDir dir;
    const auto entry = dir / "quillan.desktop";
    XdgAutostartLoginItem item(entry, "/opt/bad\npath", "Quillan-Deruz");
    EXPECT_FALSE(item.enable().has_value());
    EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace quillan
