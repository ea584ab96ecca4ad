/*
 * Checks compressed web assets from three sides: the program's own table is compared with the
 * source tree on disk, lookup and serving rules run over small tables built in memory, and the
 * packer runs as a child process whose generated source is read back as text. A request passes
 * through serve_asset, which finds a key, decompresses its bytes and, for a page, completes the
 * configured policy with the table's script hashes. The disk comparisons read the source tree at
 * run time, so it must still be where the build found it. Packer tests work in a temporary folder
 * of their own.
 */
#include "base/web_assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quillan {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// Comes from a macro that the build defines. WEB_DIR is derived from it and must stay below it,
// because globals of one file are initialised from top to bottom.
const fs::path SOURCE_DIR = QUILLAN_SOURCE_DIR;
const fs::path WEB_DIR = SOURCE_DIR / "web";

// The policy the program is configured with, as a literal: these tests are about how a page's
// policy is completed, not about which policy is configured.
constexpr std::string_view POLICY =
    "default-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
    "font-src 'self' data: https://fonts.gstatic.com; img-src 'self' "
    "https://*.googleusercontent.com";

// Holds eight bytes and no NUL, so building the string from a plain literal loses nothing. The
// same constant serves as expected prefix and as raw material for fixture files.
const std::string PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";

// Compresses in one call into a buffer of the worst-case size, then cuts the buffer to what was
// written. Empty input still gives a non-empty stream, which the empty-file test relies on.
std::vector<std::uint8_t> brotli(std::string_view bytes) {
    // Goes in as the buffer's capacity and comes back as the number of bytes written, so the
    // resize below must follow the call.
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    std::vector<std::uint8_t> compressed(size);
    const bool done = BrotliEncoderCompress(
        BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, compressed.data());
    EXPECT_TRUE(done);
    compressed.resize(size);
    return compressed;
}

// A small table built the way the packer builds one, over files given in the test.
class FixtureTable {
  public:
    struct File {
        std::string key;
        std::string bytes;
    };

    // Fills the owning vectors first and the entries and views last. The hash views point into the
    // strings of hashes_, so hashes_ must not grow once they are taken. Hashes follow the order of
    // the given files, which is the order the policy tests expect.
    explicit FixtureTable(std::vector<File> files) : files_(std::move(files)) {
        for (const File& file : files_) {
            compressed_.push_back(brotli(file.bytes));
            // Only scripts add a hash. A fixture with one page and two scripts therefore has three
            // entries and two hashes.
            if (file.key.ends_with(".js"))
                hashes_.push_back(script_hash_source(file.bytes));
        }
        for (std::size_t index = 0; index < files_.size(); ++index)
            entries_.push_back({files_[index].key, compressed_[index], files_[index].bytes.size()});
        hash_views_.assign(hashes_.begin(), hashes_.end());
    }

    // Builds a new AssetTable on each call from the vectors this fixture owns, so keep the fixture
    // alive while a table from it is in use.
    [[nodiscard]] AssetTable table() const { return AssetTable(entries_, hash_views_); }
    [[nodiscard]] const std::vector<std::string>& hashes() const { return hashes_; }

  private:
    std::vector<File> files_;
    std::vector<std::vector<std::uint8_t>> compressed_;
    std::vector<PackedAsset> entries_;
    std::vector<std::string> hashes_;
    // Views into hashes_, in the same order. A copied fixture would still have views into the
    // strings of the original.
    std::vector<std::string_view> hash_views_;
};

using Files = std::vector<FixtureTable::File>;

// Puts a space before each source, not between them, so the result can follow 'self' directly and
// is empty when there are no sources.
std::string joined(const std::vector<std::string>& sources) {
    std::string text;
    for (const std::string& source : sources)
        text += " " + source;
    return text;
}

// ---- the program's own table ----

TEST(EmbeddedWebAssets, OverlayScriptIsServedByteForByteAsJavaScript) {
    // The request has no leading slash while the key found has one, so this also covers the slash
    // being added.
    const auto served = serve_asset(embedded_web_assets(), "js/overlay.js", POLICY);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, "/js/overlay.js");
    EXPECT_EQ(served->content_type, "text/javascript");
    EXPECT_EQ(served->body, read_bytes(WEB_DIR / "js/overlay.js"));
    // The policy belongs to pages, so a script comes back with no policy at all rather than an
    // empty one.
    EXPECT_FALSE(served->content_security_policy.has_value());
}

TEST(EmbeddedWebAssets, EveryPackedFileDecompressesToItsSourceFile) {
    const AssetTable& table = embedded_web_assets();
    // Without this check an empty table would pass, since the loop would have nothing to compare.
    ASSERT_FALSE(table.list().empty());
    for (const PackedAsset& entry : table.list()) {
        SCOPED_TRACE(entry.key);
        const auto bytes = table.get(entry.key);
        ASSERT_TRUE(bytes.has_value());
        // Keys start with a slash, and joining a path with an absolute one drops the left side.
        // relative_path removes the slash, so "/js/overlay.js" is looked up below the web folder
        // and not at the root of the disk.
        EXPECT_EQ(*bytes, read_bytes(WEB_DIR / fs::path(entry.key).relative_path()));
    }
}

// Compares both directions at once: a file missing from the table and a packed key with no file
// behind it each make the sets differ. Adding a file to the web folder without packing it fails
// here.
TEST(EmbeddedWebAssets, EveryFileOfTheWebFolderIsPackedButTheTests) {
    std::set<std::string> expected;
    for (const auto& file : fs::recursive_directory_iterator(WEB_DIR)) {
        const std::string relative = file.path().lexically_relative(WEB_DIR).generic_string();
        // Directories are skipped because only files have keys. Only the tests folder directly
        // under the web folder is left out; a folder of that name deeper down is still expected in
        // the table.
        if (file.is_regular_file() && !relative.starts_with("tests/"))
            expected.insert("/" + relative);
    }
    std::set<std::string> packed;
    for (const PackedAsset& entry : embedded_web_assets().list())
        packed.emplace(entry.key);
    EXPECT_EQ(packed, expected);
}

TEST(EmbeddedWebAssets, TheVendoredVueIsTheReleaseTheLockFilePins) {
    const auto lock = nlohmann::json::parse(read_bytes(SOURCE_DIR / "package-lock.json"));
    const std::string pinned = lock["packages"]["node_modules/vue"]["version"];

    const auto served =
        serve_asset(embedded_web_assets(), "js/vendor/vue.esm-browser.prod.js", POLICY);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->content_type, "text/javascript");
    // The line feed after the version makes the match exact: without it a pinned 1.2 would also
    // accept a banner that says 1.20.
    EXPECT_TRUE(served->body.starts_with("/**\n* vue v" + pinned + "\n")) << pinned;
}

TEST(EmbeddedWebAssets, RootServesTheMainPage) {
    const auto served = serve_asset(embedded_web_assets(), "/", POLICY);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->content_type, "text/html");
    EXPECT_EQ(served->body, read_bytes(WEB_DIR / "index.html"));
}

TEST(EmbeddedWebAssets, UnknownRouteFallsBackToTheMainPage) {
    const AssetTable& table = embedded_web_assets();
    // These three checks establish that neither the route itself nor its two page forms is a key.
    // The main page served below can then only come from the fallback.
    ASSERT_FALSE(table.get("/settings").has_value());
    ASSERT_FALSE(table.get("/settings.html").has_value());
    ASSERT_FALSE(table.get("/settings/index.html").has_value());

    const auto served = serve_asset(table, "settings", POLICY);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, "/index.html");
}

TEST(EmbeddedWebAssets, BothPagesGetTheConfiguredPolicyWithOneHashPerScript) {
    const AssetTable& table = embedded_web_assets();
    // The hashes come from the files on disk, hashed here, not from the packed list.
    std::multiset<std::string> expected_hashes;
    // A multiset keeps repeats, so a hash listed twice in the policy is noticed, while the order
    // of the hashes does not matter.
    for (const PackedAsset& entry : table.list())
        if (entry.key.ends_with(".js"))
            expected_hashes.insert(
                script_hash_source(read_bytes(WEB_DIR / fs::path(entry.key).relative_path())));
    ASSERT_FALSE(expected_hashes.empty());

    for (const std::string_view page : {"index.html", "overlay.html"}) {
        SCOPED_TRACE(page);
        const auto served = serve_asset(table, page, POLICY);
        ASSERT_TRUE(served.has_value());
        ASSERT_TRUE(served->content_security_policy.has_value());
        const std::string& policy = *served->content_security_policy;

        // The configured policy has no script-src, so the completed one must keep it unchanged and
        // add the directive at the end. Whatever follows this prefix is the list of hashes. A
        // script-src added to POLICY would break this assumption.
        const std::string prefix = std::string(POLICY) + "; script-src 'self' ";
        ASSERT_TRUE(policy.starts_with(prefix)) << policy;
        std::multiset<std::string> listed;
        std::string_view rest = std::string_view(policy).substr(prefix.size());
        // Takes one source per turn up to the next space. At the last source find returns npos,
        // substr then takes the whole rest, and the empty view ends the loop. A doubled space
        // would give an empty source and fail the comparison.
        while (!rest.empty()) {
            const std::size_t space = rest.find(' ');
            listed.emplace(rest.substr(0, space));
            rest = space == std::string_view::npos ? "" : rest.substr(space + 1);
        }
        EXPECT_EQ(listed, expected_hashes);
    }
}

TEST(EmbeddedWebAssets, ProductPictureIsServedAsPng) {
    const auto served = serve_asset(embedded_web_assets(), "assets/quillan-voice.png", POLICY);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->content_type, "image/png");
    EXPECT_TRUE(served->body.starts_with(PNG_SIGNATURE));
    EXPECT_FALSE(served->content_security_policy.has_value());
}

// ---- the window icon ----

std::uint32_t little_endian(const std::string& bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int index = count - 1; index >= 0; --index)
        value = value << 8 | static_cast<std::uint8_t>(bytes.at(at + index));
    return value;
}

TEST(WindowIcon, IsTheFirstImageOfTheIconFilePixelForPixel) {
    const WindowIcon icon = window_icon();
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    // 32 x 32 pixels of four bytes each. The size is asserted before the loops because they index
    // the vector without a bounds check.
    ASSERT_EQ(icon.rgba.size(), 4096u);

    // The icon file's first entry: a 32-bit BMP, rows from the bottom, BGRA.
    const std::string ico = read_bytes(SOURCE_DIR / "config/icons/icon.ico");
    // The directory header takes six bytes, so byte 6 is the width of the first entry, and the
    // offset of its image sits twelve bytes into that entry, at 18. The bit depth is at byte 14 of
    // the BMP header.
    ASSERT_EQ(static_cast<std::uint8_t>(ico.at(6)), 32);
    const std::size_t image = little_endian(ico, 18, 4);
    ASSERT_EQ(little_endian(ico, image + 14, 2), 32u);
    // The BMP header starts with its own size, and with 32-bit colour the pixels are read from
    // right behind it.
    const std::size_t pixels = image + little_endian(ico, image, 4);
    for (std::size_t y = 0; y < 32; ++y) {
        for (std::size_t x = 0; x < 32; ++x) {
            // Flips the rows: for x = 0, y = 0 the stored pixel is (31 * 32 + 0) * 4 = 3968 bytes
            // into the pixel data, while the decoded one is at 0.
            const std::size_t stored = pixels + ((31 - y) * 32 + x) * 4;
            const std::size_t decoded = (y * 32 + x) * 4;
            // Stored order is blue, green, red, alpha, so red comes from offset 2 and blue from
            // offset 0; green and alpha keep their places.
            ASSERT_EQ(icon.rgba[decoded + 0], static_cast<std::uint8_t>(ico.at(stored + 2)));
            ASSERT_EQ(icon.rgba[decoded + 1], static_cast<std::uint8_t>(ico.at(stored + 1)));
            ASSERT_EQ(icon.rgba[decoded + 2], static_cast<std::uint8_t>(ico.at(stored + 0)));
            ASSERT_EQ(icon.rgba[decoded + 3], static_cast<std::uint8_t>(ico.at(stored + 3)))
                << x << "," << y;
        }
    }
}

TEST(NotificationIcon, IsTheProgramIconFileByteForByte) {
    const std::span<const unsigned char> packed = notification_icon_png();
    const std::string file = read_bytes(SOURCE_DIR / "config/icons/128x128.png");
    // Makes sure the file on disk really holds a PNG, so that two empty byte strings cannot count
    // as a match.
    ASSERT_TRUE(file.starts_with(PNG_SIGNATURE));
    EXPECT_EQ(std::string(packed.begin(), packed.end()), file);
}

// Uses fixed colours instead of the icon file, so it does not depend on the file-reading
// arithmetic of the pixel-for-pixel test. Redrawing the icon means updating these values.
TEST(WindowIcon, RowsRunFromTheTopInRgbaOrder) {
    struct Pixel {
        std::size_t x, y;
        std::uint8_t red, green, blue, alpha;
    };
    // Points of the drawing: a transparent rounded corner, the white microphone, the square's
    // indigo top and violet bottom (blue dominates both; red grows downwards).
    const Pixel pixels[] = {
        {0, 0, 0, 0, 0, 0},         {31, 31, 0, 0, 0, 0},        {16, 10, 254, 254, 255, 255},
        {16, 3, 102, 97, 241, 255}, {26, 26, 120, 66, 238, 255},
    };
    const WindowIcon icon = window_icon();
    for (const Pixel& pixel : pixels) {
        // Rows are packed without padding, four bytes per pixel: (16, 10) starts at (10 * 32 + 16)
        // * 4 = 1344.
        const std::size_t at = (pixel.y * icon.width + pixel.x) * 4;
        ASSERT_LT(at + 3, icon.rgba.size());
        EXPECT_EQ(icon.rgba[at + 0], pixel.red) << pixel.x << "," << pixel.y;
        EXPECT_EQ(icon.rgba[at + 1], pixel.green) << pixel.x << "," << pixel.y;
        EXPECT_EQ(icon.rgba[at + 2], pixel.blue) << pixel.x << "," << pixel.y;
        EXPECT_EQ(icon.rgba[at + 3], pixel.alpha) << pixel.x << "," << pixel.y;
    }
}

// ---- serving rules, on a fixture table ----

FixtureTable routing_fixture() {
    // The object is built directly in the caller's variable, not copied, so its internal views
    // stay valid. The notes and docs entries differ on purpose: notes exists both as a page and as
    // a folder, docs only as a folder.
    return FixtureTable({
        {"/index.html", "<main>"},
        {"/notes.html", "<notes>"},
        {"/notes/index.html", "<notes folder>"},
        {"/docs/index.html", "<docs>"},
        {"/js/app.js", "app();"},
        {"/a b.css", "body{}"},
        {"/100%.css", "literal percent"},
    });
}

struct RouteCase {
    std::string_view request;
    std::string_view key;
};

class ServeRoute : public testing::TestWithParam<RouteCase> {};

TEST_P(ServeRoute, RequestResolvesToKey) {
    const FixtureTable fixture = routing_fixture();
    const auto served = serve_asset(fixture.table(), GetParam().request, POLICY);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, GetParam().key);
    // Compares with the table's own bytes for the expected key, so a right key with the wrong body
    // fails. Each expected key must exist in the fixture, because the result of get is
    // dereferenced unchecked.
    EXPECT_EQ(served->body, *fixture.table().get(GetParam().key));
}

// Escapes are decoded once, before lookup: "%6as/%61pp.js" becomes "js/app.js", and "100%25.css"
// becomes "100%.css", whose remaining percent sign is kept. A trailing slash is dropped even when
// it was written as "%2F". Parent segments are not resolved: "js/%2e%2e/js/app.js" would otherwise
// reach the script instead of the main page.
INSTANTIATE_TEST_SUITE_P(
    Routes, ServeRoute,
    testing::Values(RouteCase{"", "/index.html"}, RouteCase{"/", "/index.html"},
                    RouteCase{"js/app.js", "/js/app.js"}, RouteCase{"/js/app.js", "/js/app.js"},
                    RouteCase{"js/app.js/", "/js/app.js"},
                    // A name without its page extension: ".html" is tried before "/index.html".
                    RouteCase{"notes", "/notes.html"}, RouteCase{"docs", "/docs/index.html"},
                    RouteCase{"docs/", "/docs/index.html"}, RouteCase{"settings", "/index.html"},
                    RouteCase{"%6as/%61pp.js", "/js/app.js"},
                    RouteCase{"js%2Fapp.js", "/js/app.js"}, RouteCase{"a%20b.css", "/a b.css"},
                    RouteCase{"js/app.js%2F", "/js/app.js"},
                    // A "%" that starts no escape stays as it is.
                    RouteCase{"100%.css", "/100%.css"}, RouteCase{"100%25.css", "/100%.css"},
                    // Paths that decode to parent segments or a NUL name no key: the main page is
                    // served from the table, nothing from the disk.
                    RouteCase{"../../../etc/passwd", "/index.html"},
                    RouteCase{"%2e%2e/%2E%2E/etc/passwd", "/index.html"},
                    RouteCase{"js/%2e%2e/js/app.js", "/index.html"},
                    RouteCase{"js/app.js%00", "/index.html"},
                    RouteCase{"js/app.js%00.png", "/index.html"}));

TEST(ServeAsset, NothingIsServedWhenNoKeyMatchesAndNoMainPageExists) {
    // With no main page in the table the fallback has nothing to return, so an unknown route and
    // the root both give an empty optional.
    const FixtureTable fixture(Files{{"/js/app.js", "app();"}});
    EXPECT_FALSE(serve_asset(fixture.table(), "settings", POLICY).has_value());
    EXPECT_FALSE(serve_asset(fixture.table(), "/", POLICY).has_value());
}

struct TypeCase {
    std::string_view key;
    // An owning string, unlike its neighbours, because the PNG bodies are put together at run time
    // and a view of them would dangle.
    std::string body;
    std::string_view content_type;
};

TEST(ServeAsset, ContentTypeComesFromPngContentOrElseTheExtension) {
    // The ".dat" case shows that PNG content wins over the extension; the ".png" case alone could
    // not tell the two apart. An unlisted extension and a missing one both give the generic binary
    // type. There is no main page here, so a failed lookup cannot hide behind the fallback.
    const std::vector<TypeCase> cases = {
        {"/page.html", "<p>", "text/html"},
        {"/module.js", "export {};", "text/javascript"},
        {"/style.css", "p{}", "text/css"},
        {"/icon.svg", "<svg/>", "image/svg+xml"},
        {"/picture.png", PNG_SIGNATURE + "rest", "image/png"},
        {"/picture.dat", PNG_SIGNATURE + "rest", "image/png"},
        {"/data.json", "{}", "application/json"},
        {"/notes.txt", "text", "application/octet-stream"},
        {"/no-extension", "", "application/octet-stream"},
    };
    std::vector<FixtureTable::File> files;
    for (const TypeCase& each : cases)
        files.push_back({std::string(each.key), each.body});
    const FixtureTable fixture(files);
    for (const TypeCase& each : cases) {
        SCOPED_TRACE(each.key);
        const auto served = serve_asset(fixture.table(), each.key, POLICY);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->key, each.key);
        EXPECT_EQ(served->content_type, each.content_type);
        EXPECT_EQ(served->body, each.body);
    }
}

TEST(ServeAsset, OnlyPagesCarryThePolicyAndOnlyWhenOneIsConfigured) {
    const FixtureTable fixture(
        {{"/index.html", "<main>"}, {"/js/app.js", "app();"}, {"/js/lib.js", "lib();"}});
    const auto page = serve_asset(fixture.table(), "index.html", POLICY);
    ASSERT_TRUE(page.has_value());
    // The left side is an optional, so a missing policy also fails this comparison. The hashes
    // must appear in table order.
    EXPECT_EQ(page->content_security_policy,
              std::string(POLICY) + "; script-src 'self'" + joined(fixture.hashes()));

    const auto script = serve_asset(fixture.table(), "js/app.js", POLICY);
    ASSERT_TRUE(script.has_value());
    EXPECT_FALSE(script->content_security_policy.has_value());

    // An empty configured policy means no policy on the page, even though page_policy itself would
    // turn an empty string into a script-src directive.
    const auto unprotected = serve_asset(fixture.table(), "index.html", "");
    ASSERT_TRUE(unprotected.has_value());
    EXPECT_FALSE(unprotected->content_security_policy.has_value());
}

TEST(AssetTable, PageHashesAreTheScriptHashesForPagesOnly) {
    const FixtureTable fixture(
        {{"/index.html", "<main>"}, {"/js/app.js", "app();"}, {"/js/lib.js", "lib();"}});
    const AssetTable table = fixture.table();
    // The key must both be a page and exist in the table: the script below has no hashes, and
    // neither does a missing name that ends in ".html".
    EXPECT_EQ(table.page_hashes("/index.html"), fixture.hashes());
    EXPECT_EQ(fixture.hashes().size(), 2u);
    EXPECT_TRUE(table.page_hashes("/js/app.js").empty());
    EXPECT_TRUE(table.page_hashes("/missing.html").empty());
}

TEST(AssetTable, LookupIsExactAndCaseSensitive) {
    const FixtureTable fixture(Files{{"/js/app.js", "app();"}});
    const AssetTable table = fixture.table();
    EXPECT_EQ(table.get("/js/app.js"), "app();");
    // Lookup takes the key as it stands. Adding the leading slash and dropping a trailing one is
    // done by serve_asset, so none of these forms may match here.
    for (const std::string_view key : {"js/app.js", "/JS/app.js", "/js/app.js/", "/js/app"})
        EXPECT_FALSE(table.get(key).has_value()) << key;
}

TEST(AssetTable, EmptyFileDecompressesToNothing) {
    const FixtureTable fixture(Files{{"/empty.css", ""}});
    // The comparison holds only if the optional has a value, which keeps an empty file apart from
    // a missing one.
    EXPECT_EQ(fixture.table().get("/empty.css"), "");
}

TEST(AssetTable, DamagedEntryIsNotServed) {
    const std::string text = "export const answer = 42;\n";
    const std::vector<std::uint8_t> compressed = brotli(text);
    // Without its last two bytes the stream never reaches its end, so decompression cannot finish.
    const std::vector<std::uint8_t> truncated(compressed.begin(), compressed.end() - 2);
    // The last two entries hold an intact stream but list a wrong size. The text has 26 bytes and
    // is listed as 25 and 27, so output that is too long and output that is too short must both be
    // refused.
    const PackedAsset entries[] = {
        {"/truncated.js", truncated, text.size()},
        {"/longer-than-listed.js", compressed, text.size() - 1},
        {"/shorter-than-listed.js", compressed, text.size() + 1},
    };
    const AssetTable table(entries, {});
    for (const PackedAsset& entry : entries)
        EXPECT_FALSE(table.get(entry.key).has_value()) << entry.key;
}

// ---- the policy of a page ----

struct PolicyCase {
    std::string_view name;
    std::string_view policy;
    // Given with their quotes, as script_hash_source returns them, and expected in this order in
    // the completed policy.
    std::vector<std::string> hashes;
    std::string_view completed;
};

TEST(PagePolicy, ScriptSrcHoldsSelfAndEveryHash) {
    const std::vector<PolicyCase> cases = {
        {"added at the end",
         "default-src 'self'; img-src 'self'",
         {"'sha256-A'", "'sha256-B'"},
         "default-src 'self'; img-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'"},
        {"added without hashes", "default-src 'self'", {}, "default-src 'self'; script-src 'self'"},
        {"empty policy", "", {"'sha256-A'"}, "script-src 'self' 'sha256-A'"},
        {"trailing separator",
         "default-src 'self'; ",
         {"'sha256-A'"},
         "default-src 'self'; script-src 'self' 'sha256-A'"},
        {"existing with self, in place",
         "default-src 'self'; script-src 'self' https://cdn.test; img-src 'self'",
         {"'sha256-A'"},
         "default-src 'self'; script-src 'self' https://cdn.test 'sha256-A'; img-src 'self'"},
        {"existing without self",
         "script-src https://cdn.test",
         {"'sha256-A'"},
         "script-src https://cdn.test 'self' 'sha256-A'"},
        {"names and keywords ignore case",
         "Script-Src 'SELF'",
         {"'sha256-A'"},
         "Script-Src 'SELF' 'sha256-A'"},
        {"'none' gives way",
         "default-src 'self'; script-src 'none'",
         {"'sha256-A'"},
         "default-src 'self'; script-src 'self' 'sha256-A'"},
        {"hash already listed",
         "script-src 'self' 'sha256-A'",
         {"'sha256-A'", "'sha256-B'"},
         "script-src 'self' 'sha256-A' 'sha256-B'"},
        {"only the first of two counts",
         "script-src 'self'; script-src https://other.test",
         {"'sha256-A'"},
         "script-src 'self' 'sha256-A'; script-src https://other.test"},
    };
    for (const PolicyCase& each : cases)
        EXPECT_EQ(page_policy(each.policy, each.hashes), each.completed) << each.name;
}

// ---- script hashes ----

TEST(ScriptHashSource, IsTheBase64Sha256OfTheScriptWithPadding) {
    // The result includes the single quotes a policy needs. A SHA-256 digest has 32 bytes, which
    // makes 43 base64 characters and one "=" of padding. An empty script has a hash as well.
    EXPECT_EQ(script_hash_source("alert('Hello, world.');"),
              "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
    EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(ScriptHashSource, LineEndsAreNormalisedToLineFeeds) {
    struct Case {
        std::string_view script;
        std::string_view with_line_feeds;
    };
    // A CR LF pair counts as one line end and a lone CR as another. In "\r\r\n" the first CR
    // stands alone and the pair follows, which gives two line feeds. "\n\r" is no pair, so it also
    // gives two.
    const Case cases[] = {
        {"a();\r\nb();\r\n", "a();\nb();\n"},
        {"a();\rb();\r", "a();\nb();\n"},
        {"a();\r\r\nb();", "a();\n\nb();"},
        {"a();\n\rb();", "a();\n\nb();"},
        {"\r", "\n"},
    };
    for (const Case& each : cases)
        EXPECT_EQ(script_hash_source(each.script), script_hash_source(each.with_line_feeds))
            << testing::PrintToString(std::string(each.script));
    // Guards against folding too much: an empty line is part of the script and must change the
    // hash.
    EXPECT_NE(script_hash_source("a();\nb();\n"), script_hash_source("a();\n\nb();\n"));
}

// ---- the packer ----

class Packer : public testing::Test {
  protected:
    // Runs the packer; its exit status (messages go to a file, not the test output).
    int pack(const std::string& arguments) {
        // The command goes through the shell. Single quotes keep spaces and double quotes in paths
        // literal, so the paths themselves must not contain a single quote, and callers quote
        // their own arguments the same way.
        const std::string command = std::string("'") + QUILLAN_PACK_ASSETS + "' " + arguments +
                                    " 2>'" + (folder_ / "stderr.txt").string() + "'";
        const int status = std::system(command.c_str());
        // system returns a wait status, not the exit status, so it has to be unpacked. A process
        // ended by a signal gives -1 and is not mistaken for success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    [[nodiscard]] std::string arguments_for(const fs::path& input) const {
        return "--input '" + input.string() + "' --output '" + output_.string() +
               "' --function quillan::test::packed_fixture";
    }

    // Must be declared before output_, whose initialiser uses it. The "out" folder is not created
    // by the tests, so the packer has to create it when it succeeds.
    TempDir folder_;
    fs::path output_ = folder_ / "out/table.cpp";
};

TEST_F(Packer, WritesEverySortedKeyAndEveryScriptHashButTheExcludedFolder) {
    const fs::path web = folder_ / "web";
    fs::create_directories(web / "tests");
    fs::create_directories(web / "js");
    // Written before the stylesheet although its key sorts after it. The CR LF end makes the
    // stored size differ from the size of the text that is hashed.
    write_bytes(web / "js/b.js", "b();\r\n");
    write_bytes(web / "a \"quoted\".css", "p{}");
    write_bytes(web / "tests/a.test.js", "test();");

    ASSERT_EQ(pack(arguments_for(web) + " --exclude tests --require /js/b.js"), 0)
        << read_bytes(folder_ / "stderr.txt");
    const std::string source = read_bytes(output_);
    // Size and hash come from different forms of the file: the entry for b.js lists the 6 original
    // bytes, while the hash expected below is that of "b();\n" with 5. The quotes in the
    // stylesheet's name must be escaped to be valid in the generated source.
    const std::size_t css = source.find(R"({"/a \"quoted\".css", asset_0, 3})");
    const std::size_t script = source.find(R"({"/js/b.js", asset_1, 6})");
    EXPECT_NE(css, std::string::npos) << source;
    EXPECT_NE(script, std::string::npos);
    // Both positions were checked against npos above, so this compares real offsets and shows that
    // the keys are sorted.
    EXPECT_LT(css, script);
    EXPECT_NE(source.find("\"" + script_hash_source("b();\n") + "\""), std::string::npos);
    EXPECT_EQ(source.find("a.test.js"), std::string::npos);
    EXPECT_NE(source.find("namespace quillan::test {"), std::string::npos);
    // Without an icon argument the generated source must not define the icon function.
    EXPECT_EQ(source.find("window_icon"), std::string::npos);
}

TEST_F(Packer, MissingRequiredFileFailsAndWritesNothing) {
    const fs::path web = folder_ / "web";
    fs::create_directories(web);
    write_bytes(web / "index.html", "<main>");
    EXPECT_NE(pack(arguments_for(web) + " --require /js/vendor/vue.esm-browser.prod.js"), 0);
    EXPECT_FALSE(fs::exists(output_));
}

TEST_F(Packer, IconWhoseFirstImageIsNoBmpFailsAndWritesNothing) {
    const fs::path web = folder_ / "web";
    fs::create_directories(web);
    write_bytes(web / "index.html", "<main>");

    // A directory of one 32 x 32 entry whose image is PNG data.
    std::string ico("\0\0\1\0\1\0", 6);
    ico += std::string("\x20\x20\0\0\1\0\x20\0", 8);
    const std::string png = PNG_SIGNATURE + std::string(40, '\0');
    // Image size and offset as four-byte little-endian numbers. The size is 8 + 40 = 48, and the
    // offset is 22, a six-byte header plus one sixteen-byte entry. The directory is thus
    // consistent, and only the image data is of the wrong kind.
    ico += std::string({static_cast<char>(png.size()), 0, 0, 0, 22, 0, 0, 0});
    ico += png;
    write_bytes(folder_ / "icon.ico", ico);
    // Ten bytes end inside the first entry, four bytes after the header, before the image's size
    // and offset.
    write_bytes(folder_ / "truncated.ico", ico.substr(0, 10));

    for (const std::string_view icon : {"icon.ico", "truncated.ico"}) {
        EXPECT_NE(pack(arguments_for(web) + " --icon '" + (folder_ / icon).string() + "'"), 0)
            << icon;
        EXPECT_FALSE(fs::exists(output_)) << icon;
    }
}

TEST_F(Packer, NotificationIconIsCarriedAsItIsAndAnythingButAPngFails) {
    const fs::path web = folder_ / "web";
    fs::create_directories(web);
    write_bytes(web / "index.html", "<main>");
    // The eight bytes of the signature and three more, written out one by one.
    write_bytes(folder_ / "icon.png", PNG_SIGNATURE + "\x01\xfe\x7f");
    // Named like a PNG but starting like an icon file, so the packer has to judge by content.
    write_bytes(folder_ / "icon.ico.png", std::string("\0\0\1\0\1\0", 6));

    ASSERT_EQ(
        pack(arguments_for(web) + " --notification-icon '" + (folder_ / "icon.png").string() + "'"),
        0)
        << read_bytes(folder_ / "stderr.txt");
    const std::string source = read_bytes(output_);
    // Bytes are written as two hex digits in lower case. The byte 0xfe would show up wrongly if it
    // were treated as a signed char.
    EXPECT_NE(source.find("0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x01, 0xfe, 0x7f,\n"),
              std::string::npos)
        << source;
    EXPECT_NE(source.find("std::span<const unsigned char> quillan::notification_icon_png() {"),
              std::string::npos);
    EXPECT_EQ(source.find("window_icon"), std::string::npos);

    // The successful run left its output behind. It has to go first, or the check that the failing
    // run writes nothing would find the old file.
    fs::remove(output_);
    EXPECT_NE(pack(arguments_for(web) + " --notification-icon '" +
                   (folder_ / "icon.ico.png").string() + "'"),
              0);
    EXPECT_FALSE(fs::exists(output_));
}

}  // namespace
}  // namespace quillan
