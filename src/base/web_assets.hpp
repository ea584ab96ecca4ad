// The embedded web UI: every file of web/ packed into the executable, Brotli-compressed, with
// the security-policy hashes of the scripts computed at build time; and the rules by which the
// shell serves them under the program's own origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillan {

struct PackedAsset {
    std::string_view key;  // "/index.html", "/js/app.js", ...
    std::span<const std::uint8_t> compressed;
    std::size_t size;  // the length once decompressed; a stream that decodes to another is damaged
};

class AssetTable {
  public:
    AssetTable(std::span<const PackedAsset> entries,
               std::span<const std::string_view> script_hashes)
        : entries_(entries), script_hashes_(script_hashes) {}

    // The decompressed bytes of the entry with exactly this key, or none.
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
    // Every entry, in table order.
    [[nodiscard]] std::span<const PackedAsset> list() const { return entries_; }
    // The policy sources for a page: the script hashes ("'sha256-...'"), then the page's own
    // inline-script hashes (none: the pages load every script from files). Empty for a key
    // that is no page.
    [[nodiscard]] std::vector<std::string> page_hashes(std::string_view key) const;

  private:
    std::span<const PackedAsset> entries_;
    std::span<const std::string_view> script_hashes_;
};

// The program's own web UI.
[[nodiscard]] const AssetTable& embedded_web_assets();

// The application's default window icon (and the tray's image): the first image of the
// packaging icon "icon.ico", decoded when the program is built. 8-bit RGBA, rows from the top,
// width * height * 4 bytes, valid for the whole run.
struct WindowIcon {
    std::uint32_t width;
    std::uint32_t height;
    std::span<const std::uint8_t> rgba;
};
[[nodiscard]] WindowIcon window_icon();

// The program's 128 x 128 PNG icon that notifications show (config/icons/128x128.png, packed
// when the program is built), byte for byte as the file "notification-icon.png" holds it.
[[nodiscard]] std::span<const unsigned char> notification_icon_png();

struct ServedAsset {
    std::string key;
    std::string content_type;
    std::string body;
    std::optional<std::string> content_security_policy;  // pages only
};

// Serves one request path of the own origin: percent-decoded, a trailing "/" removed, the
// leading "/" dropped, empty meaning "index.html"; then the key, the key + ".html", the key +
// "/index.html", then "/index.html". None when nothing matches.
[[nodiscard]] std::optional<ServedAsset> serve_asset(const AssetTable& table,
                                                     std::string_view request_path,
                                                     std::string_view policy);

// The policy sent with a page: `policy` with a "script-src" directive holding 'self' and every
// page hash appended.
[[nodiscard]] std::string page_policy(std::string_view policy,
                                      const std::vector<std::string>& page_hashes);

// The policy source of a script: "'sha256-{Base64 of SHA-256}'" over the bytes with every
// CR LF and every lone CR turned into LF.
[[nodiscard]] std::string script_hash_source(std::string_view script);

}  // namespace quillan
