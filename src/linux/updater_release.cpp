/*
 * Reads and writes the release document and works out which platform a signature was made for.
 * Parsing runs strict JSON, then the record, then one package per platform, and the first failure
 * ends it; failures from either stage leave through one wrapped error. Rendering goes the other
 * way and writes what the parser accepts. Nothing here keeps state between calls.
 */
#include "linux/updater_release.hpp"

#include <fmt/format.h>

#include "base/strict_json.hpp"
#include "linux/updater_minisign.hpp"

namespace quillan {

namespace {

// `path` places the record inside the document, as in "platforms.linux-x86_64", so that an error
// can say which package it concerns.
Result<ReleasePackage> package_from_json(const Json& value, const std::string& path) {
    const auto fields =
        TRY(RecordFields::read(value, "struct ReleasePackage", {"url", "signature"}, path));
    ReleasePackage package;
    package.url = TRY(fields.required_string("url"));
    package.signature = TRY(fields.required_string("signature"));
    return package;
}

Result<ReleaseDocument> document_from_json(const Json& root) {
    const auto fields = TRY(RecordFields::read(root, "struct ReleaseDocument",
                                               {"version", "notes", "pubDate", "platforms"}, ""));
    ReleaseDocument document;
    document.version = TRY(fields.required_string("version"));
    document.notes = TRY(fields.optional_string("notes"));
    document.pub_date = TRY(fields.optional_string("pubDate"));
    const Json* platforms = TRY(fields.require("platforms"));
    if (!platforms->is_object())
        return fail(json_type_error(*platforms, "a map", "platforms"));
    for (const auto& [name, entry] : platforms->items()) {
        const std::string path = "platforms." + name;
        // Checked before the insert because emplace keeps the first entry and drops a second
        // without an error.
        if (document.platforms.contains(name))
            return fail(AppError::json(fmt::format("duplicate field `{}`", path)));
        document.platforms.emplace(name, TRY(package_from_json(entry, path)));
    }
    return document;
}

}  // namespace

std::string_view update_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

std::string release_trusted_comment(std::int64_t timestamp, std::string_view file,
                                    std::string_view version, std::string_view platform) {
    return fmt::format("timestamp:{}\tfile:{}\tversion:{}\tplatform:{}", timestamp, file, version,
                       platform);
}

std::optional<std::string> signed_platform(std::string_view trusted_comment) {
    if (auto platform = trusted_comment_field(trusted_comment, "platform"))
        return platform;
    // Reached only when there is no "platform" field; a field that is there wins, even if it names
    // another platform. On an x86_64 build, a file ending in "-linux-x86_64.tar.gz" gives
    // "linux-x86_64", while one ending in "-linux-aarch64.tar.gz" gives none.
    const auto file = trusted_comment_field(trusted_comment, "file");
    if (file && file->ends_with(fmt::format("-{}.tar.gz", update_platform())))
        return std::string(update_platform());
    return std::nullopt;
}

Result<ReleaseDocument> parse_release_document(std::string_view text) {
    const auto root = parse_strict_json(text);
    auto parsed = root ? document_from_json(*root) : Result<ReleaseDocument>(fail(root.error()));
    if (!parsed) {
        return fail(AppError::other(
            fmt::format("the release document cannot be read: {}", parsed.error().display())));
    }
    return parsed;
}

Result<std::string> render_release_document(const ReleaseDocument& document) {
    Json root = Json::object();
    root["version"] = document.version;
    if (document.notes)
        root["notes"] = *document.notes;
    if (document.pub_date)
        root["pubDate"] = *document.pub_date;
    // Set even when there are no platforms, since the parser requires the key and would refuse a
    // document without it.
    root["platforms"] = Json::object();
    for (const auto& [name, package] : document.platforms)
        root["platforms"][name] = Json{{"url", package.url}, {"signature", package.signature}};
    return dump_pretty(root);
}

}  // namespace quillan
