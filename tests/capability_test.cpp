// The access rule for the shell's built-in commands.
#include "base/capability.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quillan {
namespace {

// A builtin command passes when its whole key is in the allow table, the window is "main" or
// "overlay" and the last argument, which says the page is local, is true; the refusal tests vary
// these conditions. allowed_builtin_keys gives the table, builtin_command_allowed the verdict, and
// is_builtin_command looks at the prefix alone. module_of sorts keys by the part before the bar:
// "plugin:window|show" gives "window". It strips seven characters unchecked, so the key must begin
// with "plugin:", and a key without a bar comes back whole after the prefix.
std::string_view module_of(std::string_view key) {
    key.remove_prefix(std::string_view("plugin:").size());
    return key.substr(0, key.find('|'));
}

TEST(AllowTable, HoldsTheHundredKeysByModuleInKeyOrder) {
    const auto keys = allowed_builtin_keys();
    ASSERT_EQ(keys.size(), 100U);
    // Looks for a neighbouring pair whose left key is not less than its right; reaching end()
    // rules out duplicates as well as disorder.
    EXPECT_TRUE(std::ranges::adjacent_find(keys, std::ranges::greater_equal{}) == keys.end())
        << "keys must be strictly ascending";

    std::map<std::string, int, std::less<>> per_module;
    for (const std::string_view key : keys) {
        // Both assertions come before module_of, which relies on the prefix and the bar to find
        // the module name.
        ASSERT_TRUE(is_builtin_command(key)) << key;
        ASSERT_NE(key.find('|'), std::string_view::npos) << key;
        ++per_module[std::string(module_of(key))];
    }
    // The counts add up to the 100 checked above. Comparing whole maps also catches a module that
    // is missing or new.
    const std::map<std::string, int, std::less<>> expected = {
        {"app", 7},     {"event", 4},   {"global-shortcut", 2}, {"image", 5},
        {"menu", 22},   {"path", 8},    {"resources", 1},       {"tray", 11},
        {"webview", 4}, {"window", 34}, {"window-state", 2},
    };
    EXPECT_EQ(per_module, expected);
}

TEST(AllowTable, MainWindowMayShowUnminimizeAndFocusItself) {
    // Named here because a loop over the table would not notice if these keys were dropped from
    // it.
    for (const std::string_view key :
         {"plugin:window|show", "plugin:window|unminimize", "plugin:window|set_focus"}) {
        EXPECT_TRUE(builtin_command_allowed(key, "main", true)) << key;
    }
}

TEST(AllowTable, BothWindowsMayUseTheEventCommands) {
    for (const std::string_view window : {"main", "overlay"}) {
        for (const std::string_view key : {"plugin:event|emit", "plugin:event|emit_to",
                                           "plugin:event|listen", "plugin:event|unlisten"}) {
            EXPECT_TRUE(builtin_command_allowed(key, window, true)) << window << ' ' << key;
        }
    }
}

TEST(AllowTable, EveryAllowedKeyPassesFromBothWindows) {
    for (const std::string_view key : allowed_builtin_keys()) {
        EXPECT_TRUE(builtin_command_allowed(key, "main", true)) << key;
        EXPECT_TRUE(builtin_command_allowed(key, "overlay", true)) << key;
    }
}

TEST(AllowTable, NotificationUpdaterAndAutostartAddOnsAreRefused) {
    for (const std::string_view key : allowed_builtin_keys()) {
        const std::string_view module = module_of(key);
        EXPECT_NE(module, "notification") << key;
        EXPECT_NE(module, "updater") << key;
        EXPECT_NE(module, "autostart") << key;
    }
    // The commands the pages' script functions of those add-ons would call.
    for (const std::string_view key :
         {"plugin:notification|notify", "plugin:notification|is_permission_granted",
          "plugin:notification|request_permission", "plugin:notification|show",
          "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
          "plugin:updater|download_and_install", "plugin:autostart|enable",
          "plugin:autostart|disable", "plugin:autostart|is_enabled"}) {
        for (const std::string_view window : {"main", "overlay"}) {
            EXPECT_FALSE(builtin_command_allowed(key, window, true)) << window << ' ' << key;
        }
    }
}

TEST(AllowTable, CommandsOutsideTheGrantsAreRefused) {
    // The keys above the near misses belong to modules that are in the table, so a module is not
    // granted as a whole; the near misses show that the match is exact.
    for (const std::string_view key :
         {"plugin:window-state|filename", "plugin:window|set_size",
          "plugin:global-shortcut|unregister_all", "plugin:global-shortcut|is_registered",
          "plugin:window|set_title", "plugin:window|destroy",
          // Near misses of allowed keys: a prefix, another case, a trailing blank.
          "plugin:window|sho", "plugin:window|Show", "plugin:window|show ", "plugin:window|",
          "plugin:", "window|show", ""}) {
        EXPECT_FALSE(builtin_command_allowed(key, "main", true)) << '"' << key << '"';
        EXPECT_FALSE(builtin_command_allowed(key, "overlay", true)) << '"' << key << '"';
    }
}

TEST(AllowTable, AWindowWithAnotherLabelMayCallNothing) {
    for (const std::string_view window : {"settings", "Main", "main ", "overlay2", "", "*"}) {
        // Both keys pass from the granted windows, so only the label can cause the refusal. It is
        // matched exactly, and "*" is no wildcard.
        for (const std::string_view key : {"plugin:event|emit", "plugin:window|show"}) {
            EXPECT_FALSE(builtin_command_allowed(key, window, true))
                << '"' << window << "\" " << key;
        }
    }
}

TEST(AllowTable, ARemotePageMayCallNothingEvenInTheGrantedWindows) {
    for (const std::string_view window : {"main", "overlay"}) {
        for (const std::string_view key : allowed_builtin_keys()) {
            EXPECT_FALSE(builtin_command_allowed(key, window, false)) << window << ' ' << key;
        }
    }
}

TEST(BuiltinCommands, OnlyThePluginPrefixMarksABuiltinCommand) {
    EXPECT_TRUE(is_builtin_command("plugin:window|show"));
    // Counts as builtin although it is refused above: the prefix says what kind of command it is,
    // not whether it is allowed.
    EXPECT_TRUE(is_builtin_command("plugin:notification|notify"));
    for (const std::string_view name : {"get_notes", "transcribe_audio", "Plugin:window|show",
                                        " plugin:window|show", "plugin", ""}) {
        EXPECT_FALSE(is_builtin_command(name)) << '"' << name << '"';
    }
}

}  // namespace
}  // namespace quillan
