#pragma once
// The built web user interface, stored in the executable and served to the web view under our
// own scheme, and the content security policy every page of it is served with.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pylo::shell {

// The page origin: pylo://app. The web view may show nothing else, and the command bridge
// answers only pages of it.
inline constexpr std::string_view kAppScheme = "pylo";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "pylo://app";
inline constexpr std::string_view kAppStartUri = "pylo://app/index.html";

struct WebAsset {
    std::string_view path; // absolute, "/index.html"
    std::string_view bytes;
};

using WebAssetTable = std::span<const WebAsset>;

// The entry for `path`; else the entry for `path` followed by ".html"; else "/index.html"; null
// only when the table has no index page.
const WebAsset* find_web_asset(WebAssetTable table, std::string_view path);

// The asset path named by a request URI of our origin ("pylo://app/a/b.js?x#y" gives "/a/b.js",
// with %XX escapes decoded); none for a URI of any other origin or a path that does not decode.
std::optional<std::string> asset_path_from_uri(std::string_view uri);

// True for a URI of our origin.
bool is_app_uri(std::string_view uri);

// The MIME type served for a path, by its extension; application/octet-stream when unknown.
std::string_view mime_type_for(std::string_view path);

// The policy source that allows each inline script of a page ("'sha256-<base64 digest>'" of its
// text, as the browser hashes it), in page order. Scripts with a `src` attribute are not inline.
std::vector<std::string> inline_script_sources(std::string_view html);

// The page's policy: default-src, connect-src (our scheme, the service, the GitHub API, GitHub
// and its release downloads), img-src (also data:, our scheme and every HTTPS address, for the
// account avatar), style-src, font-src, script-src (our own files and the given inline scripts),
// in this order, joined by "; ".
std::string content_security_policy(std::string_view service_base_url,
                                    std::span<const std::string> inline_scripts = {});

} // namespace pylo::shell
