// Serving the packed web UI: lookups are exact keys into the table, so no request path, however
// it decodes, can reach anything but a packed file.
#include "base/web_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/log.hpp"

namespace quillan {
namespace {

const PackedAsset* find_entry(std::span<const PackedAsset> entries, std::string_view key) {
    const auto found = std::ranges::find(entries, key, &PackedAsset::key);
    return found == entries.end() ? nullptr : &*found;
}

bool is_page(std::string_view key) {
    return key.ends_with(".html");
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A "%" without two hex digits after it stays as it is: such a path names no key either way.
std::string percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '%' && index + 2 < text.size()) {
            const int high = hex_digit_value(text[index + 1]);
            const int low = hex_digit_value(text[index + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                index += 2;
                continue;
            }
        }
        decoded.push_back(text[index]);
    }
    return decoded;
}

std::string_view content_type_of(std::string_view key, std::string_view body) {
    constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";
    if (body.starts_with(PNG_SIGNATURE))
        return "image/png";
    struct ExtensionType {
        std::string_view extension;
        std::string_view content_type;
    };
    static constexpr std::array<ExtensionType, 6> TYPES = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".json", "application/json"},
    }};
    for (const auto& [extension, content_type] : TYPES)
        if (key.ends_with(extension))
            return content_type;
    return "application/octet-stream";
}

constexpr std::string_view POLICY_SPACE = " \t\n\f\r";

bool is_policy_space(char c) {
    return POLICY_SPACE.find(c) != std::string_view::npos;
}

bool equals_ignoring_case(std::string_view left, std::string_view right) {
    return std::ranges::equal(left, right, [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

std::vector<std::string_view> split_sources(std::string_view directive) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    while (start < directive.size()) {
        while (start < directive.size() && is_policy_space(directive[start]))
            ++start;
        std::size_t end = start;
        while (end < directive.size() && !is_policy_space(directive[end]))
            ++end;
        if (end > start)
            tokens.push_back(directive.substr(start, end - start));
        start = end;
    }
    return tokens;
}

// The existing "script-src" directive, completed: 'self' and every hash it lacks appended.
// 'none' goes, since it may only stand alone and the directive now lists sources.
std::string completed_script_src(std::string_view directive,
                                 const std::vector<std::string>& page_hashes) {
    std::vector<std::string_view> tokens = split_sources(directive);
    std::erase_if(tokens,
                  [](std::string_view token) { return equals_ignoring_case(token, "'none'"); });
    const auto has = [&](std::string_view source, bool ignore_case) {
        return std::ranges::any_of(tokens, [&](std::string_view token) {
            return ignore_case ? equals_ignoring_case(token, source) : token == source;
        });
    };
    std::vector<std::string_view> additions;
    if (!has("'self'", true))
        additions.emplace_back("'self'");
    for (const std::string& hash : page_hashes)
        if (!has(hash, false))
            additions.emplace_back(hash);
    tokens.insert(tokens.end(), additions.begin(), additions.end());

    std::string completed;
    for (const std::string_view token : tokens) {
        if (!completed.empty())
            completed += ' ';
        completed += token;
    }
    return completed;
}

}  // namespace

std::optional<std::string> AssetTable::get(std::string_view key) const {
    const PackedAsset* entry = find_entry(entries_, key);
    if (entry == nullptr)
        return std::nullopt;

    // The stored size is exact, so a one-shot decode into a buffer of that size both fills it
    // and catches a stream that is damaged or decodes to another length.
    std::string bytes(entry->size, '\0');
    std::size_t decoded_size = bytes.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(entry->compressed.size(), entry->compressed.data(), &decoded_size,
                                reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != bytes.size()) {
        log_fmt("[assets] the packed file {} does not decompress", key);
        return std::nullopt;
    }
    return bytes;
}

std::vector<std::string> AssetTable::page_hashes(std::string_view key) const {
    if (!is_page(key) || find_entry(entries_, key) == nullptr)
        return {};
    // Both pages load every script from a file: they add no inline-script hashes of their own.
    return {script_hashes_.begin(), script_hashes_.end()};
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view policy) {
    std::string path = percent_decode(request_path);
    if (path.ends_with('/'))
        path.pop_back();
    if (path.starts_with('/'))
        path.erase(0, 1);
    if (path.empty())
        path = "index.html";

    const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html",
                                                   "/" + path + "/index.html", "/index.html"};
    for (const std::string& key : candidates) {
        std::optional<std::string> body = table.get(key);
        if (!body)
            continue;
        ServedAsset served{key, std::string(content_type_of(key, *body)), std::move(*body),
                           std::nullopt};
        if (is_page(key) && !policy.empty())
            served.content_security_policy = page_policy(policy, table.page_hashes(key));
        return served;
    }
    return std::nullopt;
}

std::string page_policy(std::string_view policy, const std::vector<std::string>& page_hashes) {
    // Directives are kept as they are written, separators included; only the first
    // "script-src" counts for a browser, so only that one is completed.
    std::vector<std::string_view> directives;
    for (std::size_t start = 0;;) {
        const std::size_t end = policy.find(';', start);
        directives.push_back(policy.substr(start, end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }

    std::string completed;
    bool completed_script_src_directive = false;
    for (std::size_t index = 0; index < directives.size(); ++index) {
        const std::string_view directive = directives[index];
        const std::vector<std::string_view> tokens = split_sources(directive);
        if (index > 0)
            completed += ';';
        if (!completed_script_src_directive && !tokens.empty() &&
            equals_ignoring_case(tokens.front(), "script-src")) {
            completed += directive.substr(0, directive.find_first_not_of(POLICY_SPACE));
            completed += completed_script_src(directive, page_hashes);
            completed_script_src_directive = true;
            continue;
        }
        completed += directive;
    }
    if (completed_script_src_directive)
        return completed;

    // No directive of its own: one is added at the end, after any trailing separators.
    std::string_view kept = policy;
    while (!kept.empty() && (kept.back() == ';' || is_policy_space(kept.back())))
        kept.remove_suffix(1);
    std::string added = kept.empty() ? "" : std::string(kept) + "; ";
    added += completed_script_src("script-src", page_hashes);
    return added;
}

}  // namespace quillan
