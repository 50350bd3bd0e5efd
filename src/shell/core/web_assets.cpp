#include "shell/core/web_assets.h"

#include <array>

namespace pylo::shell {

namespace {

const WebAsset* find_exact(WebAssetTable table, std::string_view path) {
    for (const WebAsset& asset : table)
        if (asset.path == path) return &asset;
    return nullptr;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        char decoded = static_cast<char>(hi * 16 + lo);
        if (decoded == '\0') return std::nullopt;
        out += decoded;
        i += 2;
    }
    return out;
}

// The part of a URI of our origin after "pylo://app", or none.
std::optional<std::string_view> after_origin(std::string_view uri) {
    if (uri.size() < kAppOrigin.size()) return std::nullopt;
    // Scheme and host are case-insensitive.
    for (std::size_t i = 0; i < kAppOrigin.size(); ++i) {
        char c = uri[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kAppOrigin[i]) return std::nullopt;
    }
    std::string_view rest = uri.substr(kAppOrigin.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#')
        return std::nullopt;
    return rest;
}

} // namespace

const WebAsset* find_web_asset(WebAssetTable table, std::string_view path) {
    if (const WebAsset* hit = find_exact(table, path)) return hit;
    std::string with_html(path);
    with_html += ".html";
    if (const WebAsset* hit = find_exact(table, with_html)) return hit;
    return find_exact(table, "/index.html");
}

bool is_app_uri(std::string_view uri) {
    return after_origin(uri).has_value();
}

std::optional<std::string> asset_path_from_uri(std::string_view uri) {
    std::optional<std::string_view> rest = after_origin(uri);
    if (!rest) return std::nullopt;
    std::string_view path = *rest;
    if (std::size_t cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    if (path.empty()) path = "/";
    return percent_decode(path);
}

std::string_view mime_type_for(std::string_view path) {
    struct Entry {
        std::string_view extension;
        std::string_view mime;
    };
    static constexpr std::array<Entry, 14> kTypes = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
    }};
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string_view ext = name.substr(dot);
    for (const Entry& e : kTypes) {
        if (e.extension.size() != ext.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < ext.size() && same; ++i) {
            char c = ext[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == e.extension[i];
        }
        if (same) return e.mime;
    }
    return "application/octet-stream";
}

std::string content_security_policy(std::string_view service_base_url) {
    std::string scheme_source = std::string(kAppScheme) + ":";
    std::string policy;
    policy += "default-src 'self'; ";
    policy += "connect-src " + scheme_source + " " + std::string(service_base_url) +
              " https://api.github.com https://github.com https://objects.githubusercontent.com; ";
    policy += "img-src 'self' data: " + scheme_source + " https:; ";
    policy += "style-src 'self' 'unsafe-inline'; ";
    policy += "font-src 'self' data:; ";
    policy += "script-src 'self'";
    return policy;
}

} // namespace pylo::shell
