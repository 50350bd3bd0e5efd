/*
 * Serves the embedded web interface: turns request URIs into table entries and MIME types, and
 * builds the content security policy for its pages. after_origin decides what counts as our
 * origin, for both is_app_uri and asset_path_from_uri; the latter's decoded path is meant for
 * find_web_asset. The policy half scans a page's HTML for inline scripts with
 * inline_script_sources, whose digests content_security_policy appends to script-src. The
 * functions keep no state, and the pointers and views they return borrow from the table, the
 * arguments or static text.
 */
#include "shell/core/web_assets.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace pylo::shell {

namespace {

// A linear scan in which the first match wins; the pointer refers into the table, so it lives only
// as long as the table's storage.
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
        // An escape cut off by the end fails the whole path: in "/a%4" the '%' is at 2 and the
        // size is 4, so 2 + 2 >= 4 gives none.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        char decoded = static_cast<char>(hi * 16 + lo);
        // An escaped NUL is refused, so "%00" cannot put a terminator in the middle of a path.
        if (decoded == '\0') return std::nullopt;
        out += decoded;
        // Skips the two digits just used, so decoding happens once: "%2541" gives "%41", not "A".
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
    // The exact entry goes first, so a stored "/about" wins over "/about.html"; an unknown path of
    // any kind ends at the index page.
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
    // Cut before decoding, so that an escaped '?' or '#' stays in the path: "/a%3Fb?x" is cut to
    // "/a%3Fb" and then decoded to "/a?b".
    if (std::size_t cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    if (path.empty()) path = "/";
    return percent_decode(path);
}

std::string_view mime_type_for(std::string_view path) {
    struct Entry {
        std::string_view extension;
        std::string_view mime;
    };
    // The extensions must be lower case with their dot, because the comparison below lowers only
    // the path's side.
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
    // The dot is looked for in the last segment only: "/v1.2/LICENSE" has the name "LICENSE", thus
    // no extension, rather than ".2/LICENSE".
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

namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Where `needle` (lower case) next occurs in `text` from `from`, without regard to ASCII case.
std::size_t find_ascii_nocase(std::string_view text, std::string_view needle, std::size_t from) {
    // Adding on the left avoids the unsigned wrap that text.size() - needle.size() would have for
    // a text shorter than the needle.
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && ascii_lower(text[i + k]) == needle[k])
            ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

bool is_html_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Whether a start tag's attribute text has a `src` attribute.
bool has_src_attribute(std::string_view attributes) {
    for (std::size_t s = find_ascii_nocase(attributes, "src", 0); s != std::string_view::npos;
         s = find_ascii_nocase(attributes, "src", s + 3)) {
        // Requires a space before the name, so "data-src=" does not count; the '=' may follow
        // after spaces, as in "src = x".
        if (s > 0 && !is_html_space(attributes[s - 1])) continue;
        std::size_t after = s + 3;
        while (after < attributes.size() && is_html_space(attributes[after]))
            ++after;
        if (after < attributes.size() && attributes[after] == '=') return true;
    }
    return false;
}

// The source that allows `script` by its digest: 'sha256-<base64 of its SHA-256>'.
std::string script_hash_source(std::string_view script) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
    // Base64 of 32 bytes takes 4 * 11 = 44 characters; the extra byte is for the NUL that
    // EVP_EncodeBlock writes but leaves out of its returned length.
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length)) + "'";
}

} // namespace

std::vector<std::string> inline_script_sources(std::string_view html) {
    std::vector<std::string> sources;
    std::size_t at = 0;
    while ((at = find_ascii_nocase(html, "<script", at)) != std::string_view::npos) {
        std::size_t name_end = at + 7;
        if (name_end >= html.size()) break;
        char next = html[name_end];
        // The tag name must end here, so "<scripts>" is passed over.
        if (next != '>' && next != '/' && !is_html_space(next)) {
            at = name_end;
            continue;
        }
        std::size_t open_end = html.find('>', name_end);
        if (open_end == std::string_view::npos) break;
        std::size_t body = open_end + 1;
        std::size_t close = find_ascii_nocase(html, "</script", body);
        // A script that is never closed gets no source, and the scan ends with what was found
        // before it.
        if (close == std::string_view::npos) break;
        if (!has_src_attribute(html.substr(name_end, open_end - name_end)))
            sources.push_back(script_hash_source(html.substr(body, close - body)));
        // Goes on behind the closing tag's name, so a "<script" inside a body is not taken for a
        // tag. For "<script>a()</script>" the body starts at 8, close is 11 and the scan resumes
        // at 19.
        at = close + 8;
    }
    return sources;
}

std::string content_security_policy(std::string_view service_base_url, std::span<const std::string> inline_scripts) {
    std::string scheme_source = std::string(kAppScheme) + ":";
    std::string policy;
    policy += "default-src 'self'; ";
    policy += "connect-src " + scheme_source + " " + std::string(service_base_url) +
              " https://api.github.com https://github.com https://objects.githubusercontent.com; ";
    policy += "img-src 'self' data: " + scheme_source + " https:; ";
    policy += "style-src 'self' 'unsafe-inline'; ";
    policy += "font-src 'self' data:; ";
    // Last and without a "; ", so that the digests appended below still belong to script-src.
    policy += "script-src 'self'";
    for (const std::string& source : inline_scripts)
        policy += " " + source;
    return policy;
}

} // namespace pylo::shell
