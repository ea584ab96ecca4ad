// The program's desktop entry, read back the way launchers read it: GLib's key-file reader for
// the values, then the Exec rules (a doubled "%" is one, then the line is split as a shell would).
#include "base/desktop_entry.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/settings_windows/notify.hpp"
#include "commands/settings_windows/window.hpp"
#include "domain/notices/notifications.hpp"

namespace quillan {
namespace {

// One desktop entry parsed by GLib.
class ParsedEntry {
  public:
    explicit ParsedEntry(const std::string& text) : file_(g_key_file_new()) {
        GError* error = nullptr;
        loaded_ = g_key_file_load_from_data(file_, text.data(), text.size(), G_KEY_FILE_NONE,
                                            &error) != FALSE;
        g_clear_error(&error);
    }
    ~ParsedEntry() { g_key_file_free(file_); }
    ParsedEntry(const ParsedEntry&) = delete;
    ParsedEntry& operator=(const ParsedEntry&) = delete;

    [[nodiscard]] bool loaded() const { return loaded_; }

    [[nodiscard]] std::optional<std::string> value(const char* group, const char* key) const {
        gchar* read = g_key_file_get_string(file_, group, key, nullptr);
        if (read == nullptr)
            return std::nullopt;
        std::string text = read;
        g_free(read);
        return text;
    }

    [[nodiscard]] std::vector<std::string> list(const char* group, const char* key) const {
        std::vector<std::string> items;
        gsize count = 0;
        gchar** read = g_key_file_get_string_list(file_, group, key, &count, nullptr);
        for (gsize index = 0; index < count; ++index)
            items.emplace_back(read[index]);
        g_strfreev(read);
        return items;
    }

    // The command an Exec key starts, as a launcher builds it; none when it cannot be split.
    [[nodiscard]] std::optional<std::vector<std::string>> command(const char* group) const {
        auto line = value(group, "Exec");
        if (!line)
            return std::nullopt;
        std::string expanded;
        for (std::size_t index = 0; index < line->size(); ++index) {
            expanded += (*line)[index];
            if ((*line)[index] == '%' && index + 1 < line->size() && (*line)[index + 1] == '%')
                ++index;
        }
        gint argc = 0;
        gchar** argv = nullptr;
        if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr))
            return std::nullopt;
        std::vector<std::string> words(argv, argv + argc);
        g_strfreev(argv);
        return words;
    }

  private:
    GKeyFile* file_;
    bool loaded_ = false;
};

TEST(ProgramDesktopEntry, ListsTheIconsActionsInTheTablesOrder) {
    const std::string text =
        program_desktop_entry("Quillan-Deruz", std::filesystem::path("/data/notification-icon.png"),
                              std::filesystem::path("/usr/bin/quillan-deruz"));
    EXPECT_EQ(text,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Quillan-Deruz\n"
              "Icon=/data/notification-icon.png\n"
              "Exec=/usr/bin/quillan-deruz\n"
              "Terminal=false\n"
              "Categories=Utility;\n"
              "StartupWMClass=com.vornik.quillan\n"
              "X-GNOME-UsesNotifications=true\n"
              "Actions=show;recovery;quit;\n"
              "\n"
              "[Desktop Action show]\n"
              "Name=Show\n"
              "Exec=/usr/bin/quillan-deruz --show\n"
              "\n"
              "[Desktop Action recovery]\n"
              "Name=Recovery Center\n"
              "Exec=/usr/bin/quillan-deruz --recovery-center\n"
              "\n"
              "[Desktop Action quit]\n"
              "Name=Quit\n"
              "Exec=/usr/bin/quillan-deruz --quit\n");
}

// Whatever the program's path holds, each Exec line starts exactly that file with exactly the
// action's argument.
TEST(ProgramDesktopEntry, ExecLinesStartTheProgramWithTheActionsArgument) {
    const std::vector<std::string> paths = {
        "/usr/bin/quillan-deruz",  "/opt/My Apps/quillan deruz",  "/opt/it's \"quoted\"/quillan",
        "/opt/$HOME/`id`/quillan", "/opt/back\\slash/quillan",    "/opt/100%/quillan%u",
        "/opt/100% sure/quillan",  "/opt/semi;colon/a#b/quillan", "/opt/naïve/quillan",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const ParsedEntry entry(program_desktop_entry("Quillan-Deruz", std::nullopt, path));
        ASSERT_TRUE(entry.loaded());
        EXPECT_EQ(entry.command("Desktop Entry"), std::vector<std::string>{path});
        std::vector<std::string> ids;
        for (const LaunchAction& action : LAUNCH_ACTIONS) {
            ids.emplace_back(action.id);
            const std::string group = fmt::format("Desktop Action {}", action.id);
            EXPECT_EQ(entry.value(group.c_str(), "Name"), std::string(action.name));
            EXPECT_EQ(entry.command(group.c_str()),
                      (std::vector<std::string>{path, std::string(action.argument)}));
        }
        EXPECT_EQ(entry.list("Desktop Entry", "Actions"), ids);
    }
}

TEST(ProgramDesktopEntry, AProgramThatCannotBeStartedFromTheEntryGetsNoActions) {
    const std::vector<std::optional<std::filesystem::path>> executables = {
        std::nullopt,
        std::filesystem::path("/opt/line\nbreak/quillan"),
        std::filesystem::path("/opt/tab\there/quillan"),
    };
    for (const auto& executable : executables) {
        const std::string text = program_desktop_entry("Quillan-Deruz", std::nullopt, executable);
        SCOPED_TRACE(text);
        const ParsedEntry entry(text);
        ASSERT_TRUE(entry.loaded());
        EXPECT_FALSE(entry.value("Desktop Entry", "Exec").has_value());
        EXPECT_FALSE(entry.value("Desktop Entry", "Actions").has_value());
        EXPECT_EQ(text.find("[Desktop Action"), std::string::npos);
        EXPECT_EQ(entry.value("Desktop Entry", "Name"), "Quillan-Deruz");
    }
}

TEST(ProgramDesktopEntry, ANameCannotAddKeysOrGroups) {
    const std::string name = "Evil\nExec=rm -rf /\n[Desktop Action show]\\";
    const ParsedEntry entry(
        program_desktop_entry(name, std::nullopt, std::filesystem::path("/usr/bin/quillan")));
    ASSERT_TRUE(entry.loaded());
    EXPECT_EQ(entry.value("Desktop Entry", "Name"), name);
    EXPECT_EQ(entry.command("Desktop Entry"), std::vector<std::string>{"/usr/bin/quillan"});
    EXPECT_EQ(entry.value("Desktop Action show", "Name"), "Show");
}

}  // namespace
}  // namespace quillan
