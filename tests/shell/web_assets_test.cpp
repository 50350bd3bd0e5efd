/*
 * Checks how requests of the built-in web page are answered: from URI to path, from path to asset,
 * and the MIME type and content security policy that go with it. The steps feed each other:
 * asset_path_from_uri yields the decoded path that find_web_asset looks up, and
 * inline_script_sources yields entries in the form content_security_policy adds to its script-src.
 * All inputs are small literals, so no window or server is involved.
 */
#include "shell/core/web_assets.h"

#include <gtest/gtest.h>

#include <array>

namespace pylo::shell {
namespace {

// The index page has to be present for the fallback cases, and `/about.html` for the one that
// leaves out the extension.
constexpr std::array<WebAsset, 4> kTable = {{
    {"/index.html", "<!doctype html>"},
    {"/about.html", "about page"},
    {"/assets/index-abc.js", "js"},
    {"/logo.png", "png"},
}};

TEST(WebAssets, FallbackRule) {
    struct Case {
        const char* requested;
        const char* served;
    };
    // The lookup tries the path itself, then the path with `.html`, then the index page. `/about`
    // hits at the second step; `/readme-logo.png` merely ends like `/logo.png`, so it falls
    // through to the third.
    const Case cases[] = {
        {"/index.html", "/index.html"},
        {"/assets/index-abc.js", "/assets/index-abc.js"},
        {"/about", "/about.html"}, // the path followed by .html
        {"/about.html", "/about.html"},
        {"/missing.js", "/index.html"}, // anything else: the index page
        {"/", "/index.html"},
        {"/assets/", "/index.html"},
        {"/readme-logo.png", "/index.html"},
        {"/LOGO.PNG", "/index.html"}, // exact, case-sensitive
    };
    for (const Case& c : cases) {
        const WebAsset* hit = find_web_asset(kTable, c.requested);
        ASSERT_NE(hit, nullptr) << c.requested;
        EXPECT_EQ(hit->path, c.served) << c.requested;
    }
}

TEST(WebAssets, NoIndexPageMeansNothingToServe) {
    // The fallback is itself an entry of the table, so without `/index.html` a miss gives null.
    constexpr std::array<WebAsset, 1> table = {{{"/logo.png", "png"}}};
    EXPECT_EQ(find_web_asset(table, "/missing"), nullptr);
    EXPECT_EQ(find_web_asset({}, "/index.html"), nullptr);
}

TEST(WebAssets, RequestUrisOfOurOriginOnly) {
    EXPECT_EQ(asset_path_from_uri("pylo://app/index.html"), "/index.html");
    // The query and the fragment are cut off before the lookup.
    EXPECT_EQ(asset_path_from_uri("pylo://app/assets/a.js?v=1#top"), "/assets/a.js");
    EXPECT_EQ(asset_path_from_uri("pylo://app"), "/");
    // Scheme and host are compared without regard to case.
    EXPECT_EQ(asset_path_from_uri("PYLO://APP/x"), "/x");
    EXPECT_EQ(asset_path_from_uri("pylo://app/a%20b.png"), "/a b.png");
    // An escape that is not hexadecimal, or that decodes to a null character, refuses the whole
    // URI instead of being passed on as written.
    EXPECT_EQ(asset_path_from_uri("pylo://app/bad%zz"), std::nullopt);
    EXPECT_EQ(asset_path_from_uri("pylo://app/nul%00"), std::nullopt);
    // The host has to match as a whole: `apple` merely begins with `app`.
    EXPECT_EQ(asset_path_from_uri("pylo://apple/index.html"), std::nullopt);
    EXPECT_EQ(asset_path_from_uri("https://app/index.html"), std::nullopt);

    EXPECT_TRUE(is_app_uri("pylo://app/index.html"));
    EXPECT_FALSE(is_app_uri("pylo://app.evil.example/"));
    EXPECT_FALSE(is_app_uri("https://pylo.app/"));
    EXPECT_FALSE(is_app_uri("file:///etc/passwd"));
    EXPECT_FALSE(is_app_uri("about:blank"));
}

TEST(WebAssets, MimeTypes) {
    EXPECT_EQ(mime_type_for("/index.html"), "text/html");
    EXPECT_EQ(mime_type_for("/assets/index-abc.js"), "text/javascript");
    EXPECT_EQ(mime_type_for("/assets/index-abc.css"), "text/css");
    // The extension is matched without regard to case, unlike the path in the asset lookup.
    EXPECT_EQ(mime_type_for("/logo.PNG"), "image/png");
    EXPECT_EQ(mime_type_for("/fonts/a.woff2"), "font/woff2");
    EXPECT_EQ(mime_type_for("/LICENSE"), "application/octet-stream");
    // Only a dot in the last segment starts an extension, so the one in `dir.d` does not count.
    EXPECT_EQ(mime_type_for("/dir.d/file"), "application/octet-stream");
}

TEST(WebAssets, ContentSecurityPolicy) {
    EXPECT_EQ(content_security_policy("https://pylo.app"),
              "default-src 'self'; "
              "connect-src pylo: https://pylo.app https://api.github.com https://github.com "
              "https://objects.githubusercontent.com; "
              "img-src 'self' data: pylo: https:; "
              "style-src 'self' 'unsafe-inline'; "
              "font-src 'self' data:; "
              "script-src 'self'");
    std::vector<std::string> inline_scripts = {"'sha256-ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs='"};
    // script-src is the last directive, so the added sources must close the policy.
    EXPECT_TRUE(content_security_policy("https://pylo.app", inline_scripts)
                    .ends_with("; script-src 'self' 'sha256-ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs='"));
}

TEST(WebAssets, InlineScriptSources) {
    // The digest is of the element's text exactly as written, white space included.
    const std::string one = "'sha256-qqiIhY1d8ppfg3y9ks7YLRAr2MAgjsE5jMqRnDhK/Q4='";
    const std::string a = "'sha256-ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs='";
    const std::string empty = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
    // A script counts only when it has no src attribute, however that is spaced; `data-source` is
    // not src. The element name has to match whole, so `scripts` and `noscript` give nothing, and
    // neither does a script that is never closed. An empty script still gets a digest.
    struct Case {
        const char* html;
        std::vector<std::string> sources;
    } cases[] = {
        {"<html><head><title>x</title></head><body></body></html>", {}},
        {"<head><script>\n  console.log(1);\n</script></head>", {one}},
        {"<SCRIPT type=\"text/javascript\">a</Script ><script></script>", {a, empty}},
        {"<script type=\"module\" crossorigin src=\"/assets/index.js\"></script><script>a</script>", {a}},
        {"<script\nsrc = '/x.js'></script>", {}},
        {"<script data-source=\"x\" data-src-note=\"y\">a</script>", {a}},
        {"<scripts>a</scripts><noscript>a</noscript>", {}},
        {"<script>a", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(inline_script_sources(c.html), c.sources) << c.html;
}

} // namespace
} // namespace pylo::shell
