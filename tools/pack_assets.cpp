// Build-time packer of a web folder: writes a C++ source that defines an `AssetTable` holding
// every file of the folder Brotli-compressed, with the policy hash of every script, behind a
// function whose name the command line gives. The program's own packing also decodes the
// window icon here, so that nothing is decoded or hashed at run time, and carries the
// notification icon, a PNG written out as it is.
//
//   pack_assets --input DIR --output FILE.cpp --function ns::name
//               [--icon ICON.ico] [--notification-icon ICON.png] [--exclude REL]...
//               [--require KEY]...
//
// --exclude leaves out a file or folder given relative to DIR ("tests"); --require fails the
// build when the table would lack a key ("/js/vendor/vue.esm-browser.prod.js").
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/web_assets.hpp"

namespace fs = std::filesystem;

namespace {

// Either a result or a finished message for the user. Each step hands its message up unchanged
// until main prints it; since the value types differ, callers wrap error() in a new
// std::unexpected.
template <typename T>
using Checked = std::expected<T, std::string>;

// The command line as given. Input, output and function are mandatory, and an empty value counts
// as missing; the two icons stay nullopt when their flags are absent.
struct Options {
    fs::path input;
    fs::path output;
    std::string function;
    std::optional<fs::path> icon;
    std::optional<fs::path> notification_icon;
    std::vector<std::string> excluded;  // relative paths with forward slashes
    std::vector<std::string> required_keys;
};

// A file found in the folder. The key is its path relative to the folder with a leading slash, and
// it is what --require is compared with.
struct SourceFile {
    std::string key;  // "/js/app.js"
    fs::path path;
};

// Pixels ready for use: four bytes each in the order red, green, blue, alpha, top row first, so
// rgba holds width * height * 4 bytes.
struct DecodedIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

constexpr std::string_view USAGE =
    "usage: pack_assets --input DIR --output FILE.cpp --function ns::name [--icon ICON.ico] "
    "[--notification-icon ICON.png] [--exclude REL]... [--require KEY]...";

// Reads the arguments as pairs of flag and value. A repeated --exclude or --require adds to its
// list, while for the other flags the last value wins.
Checked<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int index = 1; index < argc; ++index) {
        const std::string_view flag = argv[index];
        // Checked before the flag's name, so a lone unknown flag at the end is reported as needing
        // a value.
        if (index + 1 >= argc)
            return std::unexpected(std::string(flag) + " needs a value\n" + std::string(USAGE));
        // Steps over the value as well, so the loop's own increment lands on the next flag. The
        // value is taken as it stands, even if it begins with dashes.
        const std::string value = argv[++index];
        if (flag == "--input")
            options.input = value;
        else if (flag == "--output")
            options.output = value;
        else if (flag == "--function")
            options.function = value;
        else if (flag == "--icon")
            options.icon = value;
        else if (flag == "--notification-icon")
            options.notification_icon = value;
        else if (flag == "--exclude")
            options.excluded.push_back(value);
        else if (flag == "--require")
            options.required_keys.push_back(value);
        else
            return std::unexpected("unknown option " + std::string(flag) + "\n" +
                                   std::string(USAGE));
    }
    if (options.input.empty() || options.output.empty() || options.function.empty())
        return std::unexpected(std::string(USAGE));
    return options;
}

// Looks at ASCII characters only and does not depend on the locale. The empty test must come first
// because text[0] is read right after it.
bool is_identifier(std::string_view text) {
    if (text.empty() || (text[0] >= '0' && text[0] <= '9'))
        return false;
    return std::ranges::all_of(text, [](char c) {
        return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9');
    });
}

// "quillan::embedded_web_assets" -> namespace "quillan", name "embedded_web_assets".
struct QualifiedName {
    // May itself be nested, as in "a::b"; it is written into the generated namespace line
    // unchanged.
    std::string namespace_name;  // empty: the global namespace
    std::string name;
};

// Cuts at the last "::", so "a::b::c" gives namespace "a::b" and name "c". Without a "::" the
// function goes into the global namespace. The parts end up as code in the generated source, which
// is why their characters are checked here.
Checked<QualifiedName> split_function_name(std::string_view qualified) {
    const std::size_t last = qualified.rfind("::");
    QualifiedName result;
    if (last == std::string_view::npos) {
        result.name = qualified;
    } else {
        result.namespace_name = qualified.substr(0, last);
        result.name = qualified.substr(last + 2);
    }
    bool valid = is_identifier(result.name);
    std::string_view rest = result.namespace_name;
    // Takes one namespace part per round: "a::b" checks "a", leaves "b", checks that and ends with
    // nothing left. With no separator, substr(0, npos) is the whole remainder.
    while (valid && !rest.empty()) {
        const std::size_t separator = rest.find("::");
        valid = is_identifier(rest.substr(0, separator));
        rest = separator == std::string_view::npos ? "" : rest.substr(separator + 2);
    }
    if (!valid)
        return std::unexpected("not a C++ function name: " + std::string(qualified));
    return result;
}

// Matches whole path parts, not mere beginnings: "tests" leaves out "tests" and "tests/a.js" but
// keeps "tests2/a.js". The prefix is therefore written without a trailing slash.
bool is_excluded(std::string_view relative, const std::vector<std::string>& excluded) {
    return std::ranges::any_of(excluded, [&](const std::string& prefix) {
        return relative == prefix ||
               (relative.starts_with(prefix) && relative.size() > prefix.size() &&
                relative[prefix.size()] == '/');
    });
}

// Every regular file under the folder, sorted by key so that the table (and the generated
// source) is the same on every build.
Checked<std::vector<SourceFile>> collect_files(const Options& options) {
    // Passing an error_code keeps the filesystem calls from throwing, so failures come back as
    // messages like all others.
    std::error_code error;
    if (!fs::is_directory(options.input, error))
        return std::unexpected("not a folder: " + options.input.string());

    std::vector<SourceFile> files;
    fs::recursive_directory_iterator walker(options.input, error);
    // A failed step sets error and ends the loop; the check after it then discards the partial
    // list, so a table with files silently absent is never built.
    for (; !error && walker != fs::recursive_directory_iterator(); walker.increment(error)) {
        if (!walker->is_regular_file(error))
            continue;
        // The relative path is worked out from the text alone, and generic_string() gives forward
        // slashes on Windows too, so keys and exclusions look the same on each platform.
        const std::string relative =
            walker->path().lexically_relative(options.input).generic_string();
        if (is_excluded(relative, options.excluded))
            continue;
        files.push_back({"/" + relative, walker->path()});
    }
    if (error)
        return std::unexpected("cannot list " + options.input.string() + ": " + error.message());
    std::ranges::sort(files, {}, &SourceFile::key);
    return files;
}

// Binary mode matters: newline translation would change the bytes that are compressed and hashed.
Checked<std::string> read_file(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream.is_open())
        return std::unexpected("cannot open " + path.string());
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad())
        return std::unexpected("cannot read " + path.string());
    return bytes;
}

// Compresses the whole file in one call. The path serves only the error messages.
Checked<std::vector<std::uint8_t>> brotli_compress(std::string_view bytes, const fs::path& path) {
    // An upper bound for the output, used to size the buffer; Brotli returns 0 when the bound does
    // not fit in size_t.
    std::size_t compressed_size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (compressed_size == 0)
        return std::unexpected("too large to compress: " + path.string());
    std::vector<std::uint8_t> compressed(compressed_size);
    // compressed_size goes in as the buffer's capacity and comes out as the length written, hence
    // the resize below. An empty file still yields at least one byte, so its generated array is
    // never of length zero.
    const bool done = BrotliEncoderCompress(
        BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
        reinterpret_cast<const std::uint8_t*>(bytes.data()), &compressed_size, compressed.data());
    if (!done)
        return std::unexpected("Brotli could not compress " + path.string());
    compressed.resize(compressed_size);
    return compressed;
}

// Little-endian: the bytes 28 00 give 0x0028, that is 40. The casts to unsigned keep a byte of
// 0x80 or more from being sign-extended over the other one. Nothing is bounds-checked, so the
// caller must know that at + 1 lies inside.
std::uint32_t read_u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8;
}

// The low half comes first: 00 01 00 00 gives 256. The caller vouches for four bytes from at.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    return read_u16(bytes, at) | read_u16(bytes, at + 2) << 16;
}

// The first image of an ICO file, which must be stored as a 32-bit BMP (a DIB whose height
// counts the colour rows and the AND mask together, rows from the bottom, BGRA); the alpha
// channel carries the transparency, so the AND mask is not read.
Checked<DecodedIcon> decode_first_icon_image(std::string_view ico, const fs::path& path) {
    // Puts the file's name before each reason, as the caller passes the message on without adding
    // it.
    const auto fail = [&](std::string reason) {
        return std::unexpected(path.string() + ": " + std::move(reason));
    };
    constexpr std::size_t DIRECTORY_HEADER = 6;
    constexpr std::size_t DIRECTORY_ENTRY = 16;
    constexpr std::size_t INFO_HEADER = 40;
    // The size test comes first so that the header reads, and those of the first directory entry
    // below, stay inside the file. The type field must be 1, an icon; 2 would be a cursor.
    if (ico.size() < DIRECTORY_HEADER + DIRECTORY_ENTRY || read_u16(ico, 0) != 0 ||
        read_u16(ico, 2) != 1 || read_u16(ico, 4) == 0)
        return fail("not an ICO file with an image");

    const std::size_t entry = DIRECTORY_HEADER;
    // One byte cannot hold 256, so the directory stores that size as 0.
    const std::uint32_t listed_width =
        static_cast<std::uint8_t>(ico[entry]) == 0 ? 256 : static_cast<std::uint8_t>(ico[entry]);
    const std::uint32_t listed_height = static_cast<std::uint8_t>(ico[entry + 1]) == 0
                                            ? 256
                                            : static_cast<std::uint8_t>(ico[entry + 1]);
    // Both are widened to 64 bits so that their sum cannot wrap round and slip past the bounds
    // check below.
    const std::uint64_t image_size = read_u32(ico, entry + 8);
    const std::uint64_t image_offset = read_u32(ico, entry + 12);
    if (image_offset + image_size > ico.size() || image_size < INFO_HEADER)
        return fail("the first image lies outside the file");
    // From here on offsets count from the image's start. It has at least 40 bytes, which covers
    // the header fields read below.
    const std::string_view image = ico.substr(image_offset, image_size);
    if (image.starts_with("\x89PNG"))
        return fail("the first image is a PNG; it must be a 32-bit BMP entry");

    const std::uint32_t header_size = read_u32(image, 0);
    // The header stores signed sizes; a negative height would mean rows from the top, which the
    // check below refuses.
    const auto width = static_cast<std::int32_t>(read_u32(image, 4));
    const auto stacked_height = static_cast<std::int32_t>(read_u32(image, 8));
    const std::uint32_t bits_per_pixel = read_u16(image, 14);
    const std::uint32_t compression = read_u32(image, 16);
    constexpr std::uint32_t UNCOMPRESSED_RGB = 0;
    if (header_size < INFO_HEADER || bits_per_pixel != 32 || compression != UNCOMPRESSED_RGB)
        return fail("the first image is not an uncompressed 32-bit BMP");
    // The sign tests come before the casts to unsigned. For a 32 by 32 icon the header must say
    // width 32 and height 64, as the mask's rows are counted in.
    if (width <= 0 || stacked_height <= 0 || stacked_height % 2 != 0 ||
        static_cast<std::uint32_t>(width) != listed_width ||
        static_cast<std::uint32_t>(stacked_height / 2) != listed_height)
        return fail("the first image's size disagrees with the icon directory");

    DecodedIcon icon{listed_width, listed_height, {}};
    // At four bytes a pixel a row is already a multiple of four, so the BMP row padding is never
    // needed.
    const std::size_t row_bytes = std::size_t{icon.width} * 4;
    // Only the colour rows have to be present, as the mask after them is not used. The pixels
    // start right behind the header, whose own size field is used because it may exceed 40.
    if (header_size + row_bytes * icon.height > image.size())
        return fail("the first image's pixels are cut short");
    icon.rgba.reserve(row_bytes * icon.height);
    for (std::uint32_t row = 0; row < icon.height; ++row) {
        // Turns the picture the right way up: with 32 rows, output row 0 comes from stored row 31
        // and row 31 from stored row 0.
        const std::size_t stored_row = icon.height - 1 - row;
        const std::string_view pixels =
            image.substr(header_size + stored_row * row_bytes, row_bytes);
        // Swaps blue and red while copying, from BGRA to RGBA; green and alpha keep their places.
        for (std::size_t at = 0; at < row_bytes; at += 4) {
            icon.rgba.push_back(static_cast<std::uint8_t>(pixels[at + 2]));
            icon.rgba.push_back(static_cast<std::uint8_t>(pixels[at + 1]));
            icon.rgba.push_back(static_cast<std::uint8_t>(pixels[at]));
            icon.rgba.push_back(static_cast<std::uint8_t>(pixels[at + 3]));
        }
    }
    return icon;
}

// A C++ string literal for any bytes. Octal escapes always take three digits, so a following
// digit can never join them.
std::string string_literal(std::string_view text) {
    std::string literal = "\"";
    for (const char c : text) {
        // Without the unsigned type a byte above 0x7f could be negative, and the octal form would
        // run to far more than three digits.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            // A backslash, three digits and the terminator fill the five bytes exactly. A line
            // break, 0x0a, becomes \012.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            literal += escaped;
        } else {
            literal += c;
        }
    }
    return literal + "\"";
}

// Writes the bytes as a static array, sixteen to a line. A C++ array cannot be empty, so bytes
// must hold at least one; compressed files, decoded icons and checked PNGs all do.
void write_byte_array(std::ostream& out, std::string_view name,
                      const std::vector<std::uint8_t>& bytes) {
    out << "static constexpr std::uint8_t " << name << "[] = {";
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        out << (index % 16 == 0 ? "\n    " : " ");
        // Room for "0x1f," and the terminator.
        char hex[6];
        std::snprintf(hex, sizeof hex, "0x%02x,", bytes[index]);
        out << hex;
    }
    out << "\n};\n\n";
}

// One row of the table to be generated. size is the length before compression, which the
// compressed bytes alone do not tell; script_hash is set for keys ending in ".js".
struct PackedFile {
    std::string key;
    std::vector<std::uint8_t> compressed;
    std::size_t size = 0;
    std::optional<std::string> script_hash;
};

// Builds the whole source in memory, arrays first, because the table entries and the icon
// functions refer to them by name. The text depends only on the arguments, so equal input gives
// equal output.
std::string generate_source(const Options& options, const QualifiedName& function,
                            const std::vector<PackedFile>& files,
                            const std::optional<DecodedIcon>& icon,
                            const std::optional<std::vector<std::uint8_t>>& notification_png) {
    std::ostringstream out;
    out << "// Generated by pack_assets from " << options.input.generic_string()
        << " when the program is built; edit the folder, not this file.\n"
        << "#include <array>\n#include <cstdint>\n#include <string_view>\n\n"
        << "#include \"base/web_assets.hpp\"\n\nnamespace {\n\n";

    // Arrays are numbered by position in files, and the entries below use the same numbers; both
    // loops must keep the same order or keys would point at other files' bytes.
    for (std::size_t index = 0; index < files.size(); ++index)
        write_byte_array(out, "asset_" + std::to_string(index), files[index].compressed);

    out << "constexpr std::array<quillan::PackedAsset, " << files.size() << "> entries = {{\n";
    for (std::size_t index = 0; index < files.size(); ++index)
        out << "    {" << string_literal(files[index].key) << ", asset_" << index << ", "
            << files[index].size << "},\n";
    out << "}};\n\n";

    // The array's length has to be known before its elements are written. A count too high would
    // leave empty hashes at the end, and one too low would not compile.
    const auto scripts = std::ranges::count_if(
        files, [](const PackedFile& file) { return file.script_hash.has_value(); });
    out << "constexpr std::array<std::string_view, " << scripts << "> script_hashes = {{\n";
    for (const PackedFile& file : files)
        if (file.script_hash)
            out << "    " << string_literal(*file.script_hash) << ",\n";
    out << "}};\n\n";

    if (icon)
        write_byte_array(out, "window_icon_rgba", icon->rgba);
    if (notification_png)
        write_byte_array(out, "notification_icon_bytes", *notification_png);
    out << "}  // namespace\n\n";

    const bool namespaced = !function.namespace_name.empty();
    if (namespaced)
        out << "namespace " << function.namespace_name << " {\n\n";
    // The table is a local static, built on the first call and shared by later ones. It is given
    // the two arrays above.
    out << "const quillan::AssetTable& " << function.name << "();\n"
        << "const quillan::AssetTable& " << function.name << "() {\n"
        << "    static const quillan::AssetTable table(entries, script_hashes);\n"
        << "    return table;\n}\n";
    if (namespaced)
        out << "\n}  // namespace " << function.namespace_name << "\n";

    // Written after the chosen namespace is closed, since the qualified name must be defined from
    // the global scope. Such a definition also needs an earlier declaration, which the included
    // header has to supply. Without the option no definition is written.
    if (icon)
        out << "\nquillan::WindowIcon quillan::window_icon() {\n"
            << "    return {" << icon->width << ", " << icon->height << ", window_icon_rgba};\n}\n";
    if (notification_png)
        out << "\nstd::span<const unsigned char> quillan::notification_icon_png() {\n"
            << "    return notification_icon_bytes;\n}\n";
    return out.str();
}

// Written beside the target and renamed over it, so that a failed run never leaves a half
// source that the next build would compile.
Checked<void> write_output(const fs::path& output, const std::string& source) {
    std::error_code error;
    // A bare file name has no parent, and there is then no folder to create.
    if (output.has_parent_path())
        fs::create_directories(output.parent_path(), error);
    // The suffix keeps the temporary file in the target's own folder, so the rename does not have
    // to cross file systems.
    const fs::path temporary = output.string() + ".tmp";
    {
        std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
        stream << source;
        // Closing flushes the last bytes, so a full disk shows up in the stream's state before the
        // rename; the destructor would swallow that error. A failed open is caught by the same
        // test.
        stream.close();
        if (!stream)
            return std::unexpected("cannot write " + temporary.string());
    }
    fs::rename(temporary, output, error);
    if (error)
        return std::unexpected("cannot rename " + temporary.string() + ": " + error.message());
    return {};
}

// Goes from the cheap checks to the costly work: function name, file list and required keys first,
// then compression and icons. The output is written last, so a failure in an earlier step leaves
// the previous output as it was.
Checked<void> run(const Options& options) {
    const auto function = split_function_name(options.function);
    if (!function)
        return std::unexpected(function.error());
    const auto sources = collect_files(options);
    if (!sources)
        return std::unexpected(sources.error());

    // Looks in the list after exclusion, so a key that --exclude removed counts as lacking. Keys
    // must match exactly, leading slash included.
    for (const std::string& key : options.required_keys)
        if (std::ranges::find(*sources, key, &SourceFile::key) == sources->end())
            return std::unexpected("the folder has no " + key + " (" + options.input.string() +
                                   ")");

    std::vector<PackedFile> files;
    for (const SourceFile& source : *sources) {
        const auto bytes = read_file(source.path);
        if (!bytes)
            return std::unexpected(bytes.error());
        auto compressed = brotli_compress(*bytes, source.path);
        if (!compressed)
            return std::unexpected(compressed.error());
        PackedFile file{source.key, std::move(*compressed), bytes->size(), std::nullopt};
        // The hash is taken from the original bytes, not the compressed ones, because a browser
        // checks a script's hash after decoding it.
        if (source.key.ends_with(".js"))
            file.script_hash = quillan::script_hash_source(*bytes);
        files.push_back(std::move(file));
    }

    std::optional<DecodedIcon> icon;
    if (options.icon) {
        const auto ico = read_file(*options.icon);
        if (!ico)
            return std::unexpected(ico.error());
        auto decoded = decode_first_icon_image(*ico, *options.icon);
        if (!decoded)
            return std::unexpected(decoded.error());
        icon = std::move(*decoded);
    }

    std::optional<std::vector<std::uint8_t>> notification_png;
    if (options.notification_icon) {
        const auto png = read_file(*options.notification_icon);
        if (!png)
            return std::unexpected(png.error());
        // The full eight-byte signature is compared; nothing beyond it is examined. This also
        // ensures that the array generated from the file is not empty.
        if (!png->starts_with("\x89PNG\r\n\x1a\n"))
            return std::unexpected(options.notification_icon->string() + ": not a PNG file");
        notification_png.emplace(png->begin(), png->end());
    }

    return write_output(options.output,
                        generate_source(options, *function, files, icon, notification_png));
}

}  // namespace

// Exits with 2 for a bad command line and 1 when packing fails, so that the build stops in both
// cases; messages go to stderr.
int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "pack_assets: %s\n", options.error().c_str());
        return 2;
    }
    if (const auto done = run(*options); !done) {
        std::fprintf(stderr, "pack_assets: %s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
