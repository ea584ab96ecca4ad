/*
 * Checks that window geometries survive the trip through the .window-state.json file of a data
 * folder. A WindowStateStore takes geometries by label with record, writes them with save and
 * reads them back with load, while saved answers from what the store holds at that moment. The
 * round trips read through a second store on the same folder, so the values can come only from
 * disk. Damaged files go through one parameterised test: load must give nothing, and the next save
 * must leave a file that reads well again. Every test makes its own TempDir, so they share no
 * files.
 */
#include "base/window_state.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/strict_json.hpp"
#include "support/temp_dir.hpp"

namespace quillan {

// GoogleTest finds this printer by argument-dependent lookup, so it stays in the namespace of
// WindowGeometry and outside the unnamed one below, where the lookup would miss it. The flags
// print as 1 or 0, since boolalpha is not set.
static void PrintTo(const WindowGeometry& geometry, std::ostream* out) {
    *out << "{x: " << geometry.x << ", y: " << geometry.y << ", " << geometry.width << "x"
         << geometry.height << ", maximized: " << geometry.maximized
         << ", fullscreen: " << geometry.fullscreen << ", decorations: " << geometry.decorations
         << "}";
}

namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// The values follow the order x, y, width, height, maximized, fullscreen, decorations. The two
// geometries differ in all seven, so an entry restored under the wrong label is caught. The
// negative x covers a window left of the origin.
const WindowGeometry MAIN_GEOMETRY{-1920, 48, 1100, 720, true, false, true};
const WindowGeometry SETTINGS_GEOMETRY{300, 200, 640, 480, false, true, false};

TEST(WindowStateTest, SavedGeometryIsRestoredFieldForField) {
    TempDir dir;
    WindowStateStore writer(dir.path());
    writer.record("main", MAIN_GEOMETRY);
    writer.record("settings", SETTINGS_GEOMETRY);
    // A failed save ends the test here, because the reader below has nothing to read without the
    // file.
    ASSERT_TRUE(writer.save().has_value());

    WindowStateStore reader(dir.path());
    const WindowStates& loaded = reader.load();
    // The whole map is compared, so an extra label in the file would fail as well as a missing
    // one.
    EXPECT_EQ(loaded, (WindowStates{{"main", MAIN_GEOMETRY}, {"settings", SETTINGS_GEOMETRY}}));
    EXPECT_EQ(reader.saved("main"), MAIN_GEOMETRY);
    EXPECT_EQ(reader.saved("settings"), SETTINGS_GEOMETRY);
    EXPECT_EQ(reader.saved("about"), std::nullopt);
}

TEST(WindowStateTest, FileLayoutIsOneObjectOfLabelsWithTwoSpaceIndent) {
    TempDir dir;
    WindowStateStore store(dir.path());
    // Recorded out of order: the file lists labels in byte order whatever the recording order.
    store.record("settings", SETTINGS_GEOMETRY);
    store.record("main", MAIN_GEOMETRY);
    ASSERT_TRUE(store.save().has_value());

    // The comparison is exact to the byte: members keep the order x to decorations, flags are
    // written even when they hold their defaults, and no newline follows the last brace.
    EXPECT_EQ(read_bytes(dir / ".window-state.json"),
              "{\n"
              "  \"main\": {\n"
              "    \"x\": -1920,\n"
              "    \"y\": 48,\n"
              "    \"width\": 1100,\n"
              "    \"height\": 720,\n"
              "    \"maximized\": true,\n"
              "    \"fullscreen\": false,\n"
              "    \"decorations\": true\n"
              "  },\n"
              "  \"settings\": {\n"
              "    \"x\": 300,\n"
              "    \"y\": 200,\n"
              "    \"width\": 640,\n"
              "    \"height\": 480,\n"
              "    \"maximized\": false,\n"
              "    \"fullscreen\": true,\n"
              "    \"decorations\": false\n"
              "  }\n"
              "}");
}

TEST(WindowStateTest, OverlayIsNeverStoredNorRestored) {
    TempDir dir;
    WindowStateStore store(dir.path());
    store.record("overlay", SETTINGS_GEOMETRY);
    store.record("main", MAIN_GEOMETRY);
    // The label is already refused by record, before any file exists, so callers may report the
    // overlay like any other window.
    EXPECT_EQ(store.saved("overlay"), std::nullopt);
    ASSERT_TRUE(store.save().has_value());
    // The raw bytes are searched, not a parsed map, because load filters the label too and would
    // hide one that had been written.
    EXPECT_EQ(read_bytes(dir / ".window-state.json").find("overlay"), std::string::npos);

    // A file that holds the overlay anyway (an older build, a hand edit) restores only the rest.
    write_bytes(dir / ".window-state.json",
                R"({"overlay": {"x": 1, "y": 2, "width": 30, "height": 40},)"
                R"( "main": {"x": 5, "y": 6, "width": 700, "height": 500}})");
    WindowStateStore reader(dir.path());
    const WindowStates& loaded = reader.load();
    EXPECT_FALSE(loaded.contains("overlay"));
    EXPECT_EQ(reader.saved("overlay"), std::nullopt);
    // The entry gives only its position and size, so the last three values are the defaults: not
    // maximized, not fullscreen, with decorations.
    EXPECT_EQ(reader.saved("main"), (WindowGeometry{5, 6, 700, 500, false, false, true}));
}

TEST(WindowStateTest, ExcludedLabelsAreTheCallersChoice) {
    TempDir dir;
    // A list passed here replaces the default exclusion and does not add to it: "splash" is now
    // refused, while "overlay" is kept like any ordinary label.
    WindowStateStore store(dir.path(), {"splash"});
    store.record("splash", MAIN_GEOMETRY);
    store.record("overlay", SETTINGS_GEOMETRY);
    EXPECT_EQ(store.saved("splash"), std::nullopt);
    EXPECT_EQ(store.saved("overlay"), SETTINGS_GEOMETRY);
}

TEST(WindowStateTest, UnknownMembersAreSkippedAndMissingFlagsTakeTheirDefaults) {
    TempDir dir;
    // The unknown members stand between the known ones, and one of them nests an object and an
    // array, so the reader has to skip a complete value and still find "y" after it.
    write_bytes(dir / ".window-state.json", R"({
  "main": {
    "visible": true,
    "x": 10,
    "monitor": {"name": "HDMI-1", "scale": [1.5]},
    "y": 20,
    "width": 800,
    "height": 600,
    "fullscreen": true
  }
})");
    WindowStateStore store(dir.path());
    store.load();
    EXPECT_EQ(store.saved("main"), (WindowGeometry{10, 20, 800, 600, false, true, true}));

    // What the reader skipped is not carried into the next file: visibility is never stored.
    ASSERT_TRUE(store.save().has_value());
    const std::string saved = read_bytes(dir / ".window-state.json");
    EXPECT_EQ(saved.find("visible"), std::string::npos);
    EXPECT_EQ(saved.find("monitor"), std::string::npos);
}

// One damaged file. The name becomes the suffix of the test's name, so it may hold only letters,
// digits and underscores and must be unique within the table.
struct UnreadableCase {
    std::string name;
    std::string bytes;
};

class UnreadableWindowStateTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableWindowStateTest, RestoresNothingAndTheNextSaveWritesAGoodFile) {
    TempDir dir;
    const auto file = dir / ".window-state.json";
    write_bytes(file, GetParam().bytes);

    WindowStateStore store(dir.path());
    // A file that cannot be used is not reported as an error: load answers with an empty map, and
    // the program starts as if nothing had been saved.
    EXPECT_TRUE(store.load().empty());
    EXPECT_EQ(store.saved("main"), std::nullopt);
    EXPECT_EQ(store.saved("settings"), std::nullopt);

    store.record("main", MAIN_GEOMETRY);
    ASSERT_TRUE(store.save().has_value());
    // The strict parser confirms that save replaced the damaged bytes completely; leftovers of the
    // old content after the new object would make it fail.
    EXPECT_TRUE(parse_strict_json(read_bytes(file)).has_value());
    WindowStateStore reader(dir.path());
    reader.load();
    EXPECT_EQ(reader.saved("main"), MAIN_GEOMETRY);
}

// A valid entry without the outer braces, so that a case can join it to a bad one. Its flags are
// left out, which is allowed, and 3 by 4 is an accepted size.
const std::string GOOD_SETTINGS_ENTRY = R"("settings": {"x": 1, "y": 2, "width": 3, "height": 4})";

// Beside the good entry, each bad "main" breaks one rule: sizes must be above zero, coordinates
// must be whole numbers within 32 bits (2147483648 is one past the largest), flags must be
// booleans, and a repeated name is an error even when, as in DuplicateLabel, both values agree.
INSTANTIATE_TEST_SUITE_P(
    , UnreadableWindowStateTest,
    ::testing::Values(
        UnreadableCase{"Empty", ""}, UnreadableCase{"NotJson", "window state"},
        UnreadableCase{"Truncated", R"({"main": {"x": 1, "y": 2, "width": 3)"},
        UnreadableCase{"ByteOrderMark", "\xEF\xBB\xBF{}"},
        UnreadableCase{"TrailingComma", "{" + GOOD_SETTINGS_ENTRY + ",}"},
        UnreadableCase{"InvalidUtf8Label", "{\"ma\xFFin\": {}}"},
        UnreadableCase{"TopLevelArray", R"([{"x": 1, "y": 2, "width": 3, "height": 4}])"},
        // One bad window spoils the file: the good "settings" entry beside it is not restored.
        UnreadableCase{"EntryNotAnObject", "{" + GOOD_SETTINGS_ENTRY + R"(, "main": [1, 2]})"},
        UnreadableCase{"WidthAsText", "{" + GOOD_SETTINGS_ENTRY +
                                          R"(, "main": {"x": 1, "y": 2, "width": "800",)"
                                          R"( "height": 600}})"},
        UnreadableCase{"ZeroHeight", "{" + GOOD_SETTINGS_ENTRY +
                                         R"(, "main": {"x": 1, "y": 2, "width": 800,)"
                                         R"( "height": 0}})"},
        UnreadableCase{"NegativeWidth", "{" + GOOD_SETTINGS_ENTRY +
                                            R"(, "main": {"x": 1, "y": 2, "width": -800,)"
                                            R"( "height": 600}})"},
        UnreadableCase{"CoordinatePastInt32", "{" + GOOD_SETTINGS_ENTRY +
                                                  R"(, "main": {"x": 2147483648, "y": 2,)"
                                                  R"( "width": 800, "height": 600}})"},
        UnreadableCase{"FractionalCoordinate", "{" + GOOD_SETTINGS_ENTRY +
                                                   R"(, "main": {"x": 1.5, "y": 2,)"
                                                   R"( "width": 800, "height": 600}})"},
        UnreadableCase{"MissingHeight",
                       "{" + GOOD_SETTINGS_ENTRY + R"(, "main": {"x": 1, "y": 2, "width": 800}})"},
        UnreadableCase{"FlagAsNumber", "{" + GOOD_SETTINGS_ENTRY +
                                           R"(, "main": {"x": 1, "y": 2, "width": 800,)"
                                           R"( "height": 600, "maximized": 1}})"},
        UnreadableCase{"DuplicateMember", "{" + GOOD_SETTINGS_ENTRY +
                                              R"(, "main": {"x": 1, "x": 9, "y": 2,)"
                                              R"( "width": 800, "height": 600}})"},
        UnreadableCase{"DuplicateLabel",
                       "{" + GOOD_SETTINGS_ENTRY + ", " + GOOD_SETTINGS_ENTRY + "}"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

TEST(WindowStateTest, MissingFileRestoresNothing) {
    TempDir dir;
    WindowStateStore store(dir.path());
    // The first start of an installation looks like this: no file gives the same empty answer as
    // an unreadable one.
    EXPECT_TRUE(store.load().empty());
    EXPECT_EQ(store.saved("main"), std::nullopt);
}

TEST(WindowStateTest, LoadReplacesWhatWasRecordedBefore) {
    TempDir dir;
    WindowStateStore writer(dir.path());
    writer.record("main", MAIN_GEOMETRY);
    ASSERT_TRUE(writer.save().has_value());

    WindowStateStore store(dir.path());
    store.record("settings", SETTINGS_GEOMETRY);
    // The map is replaced, not merged, so "settings" is lost although the file says nothing about
    // it. A caller has to load before it starts recording.
    store.load();
    EXPECT_EQ(store.saved("settings"), std::nullopt);
    EXPECT_EQ(store.saved("main"), MAIN_GEOMETRY);
}

TEST(WindowStateTest, SaveIntoAMissingFolderFailsAsIo) {
    TempDir dir;
    // Neither the constructor nor record needs the folder to exist. The store does not create it
    // either, so the problem first shows in the status of save.
    WindowStateStore store(dir / "absent");
    store.record("main", MAIN_GEOMETRY);
    const Status saved = store.save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Io);
}

}  // namespace
}  // namespace quillan
