// The release document ("latest.json" on the release host): the newest version, its notes and
// publication date, and per platform the package's address and its minisign signature file
// (Base64 of the file, so the document stays one JSON text and the file byte for byte the
// signer's):
//
//   {"version": "0.2.42", "notes": "...", "pubDate": "2026-01-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "dW50cnVzdGVk..."}}}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace quillan {

struct ReleasePackage {
    std::string url;
    std::string signature;  // Base64 of the signature file

    bool operator==(const ReleasePackage&) const = default;
};

struct ReleaseDocument {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, ReleasePackage> platforms;

    bool operator==(const ReleaseDocument&) const = default;
};

// This build's platform key: "linux-x86_64", "linux-aarch64".
[[nodiscard]] std::string_view update_platform();

// The trusted comment the release tool signs with a package, so that the signature names the
// version and the platform it was made for: "timestamp:{}\tfile:{}\tversion:{}\tplatform:{}".
[[nodiscard]] std::string release_trusted_comment(std::int64_t timestamp, std::string_view file,
                                                  std::string_view version,
                                                  std::string_view platform);

// The platform a signature's trusted comment names: its "platform" field; for a package signed
// before that field existed, this build's platform when the signed file name ends with
// "-{platform}.tar.gz", as the release script names packages. None when it names none.
[[nodiscard]] std::optional<std::string> signed_platform(std::string_view trusted_comment);

// Reads the document strictly (unknown keys are skipped, a known one given twice is refused, as
// is a platform named twice). Errors carry the reason and position, never the document's bytes.
[[nodiscard]] Result<ReleaseDocument> parse_release_document(std::string_view text);

// The document as pretty JSON, keys in the order above; absent notes and date left out.
[[nodiscard]] Result<std::string> render_release_document(const ReleaseDocument& document);

}  // namespace quillan
