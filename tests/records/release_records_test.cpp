/*
 * Decodes a GitHub release reply in its client and renderer forms, and the manifest of a client
 * build, from text to record or error text. Both release forms read the same sample body; they
 * differ in published_at, which the client form reads and the renderer form skips. Two helpers
 * edit that body to make variants, and error_of turns a result into a string so that success and
 * failure fit in one table. The sample's layout matters as well as its content, since one expected
 * error gives a position counted in its lines.
 */
#include "records/release_records.h"

#include "records/decode_support.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

// Trimmed from a real reply of GET /repos/{owner}/{repo}/releases/latest.
constexpr std::string_view kReleaseBody = R"({
  "url": "https://api.github.com/repos/kobar/Pylo-Client/releases/182736451",
  "html_url": "https://github.com/kobar/Pylo-Client/releases/tag/v0.1.14",
  "id": 182736451,
  "author": {"login": "kobar", "id": 1234, "type": "User", "site_admin": false},
  "tag_name": "v0.1.14",
  "name": "Pylo Desktop Client 0.1.14",
  "draft": false,
  "prerelease": false,
  "created_at": "2026-11-30T18:02:11Z",
  "published_at": "2026-11-30T18:20:45Z",
  "assets": [
    {"id": 1, "name": "manifest.json", "label": null, "uploader": {"login": "kobar"},
     "content_type": "application/json", "state": "uploaded", "size": 412, "download_count": 77,
     "browser_download_url": "https://github.com/kobar/Pylo-Client/releases/download/v0.1.14/manifest.json"},
    {"id": 2, "name": "PyloSetup-0.1.14.exe", "size": 73400320,
     "browser_download_url": "https://github.com/kobar/Pylo-Client/releases/download/v0.1.14/PyloSetup-0.1.14.exe"}
  ],
  "body": "## Changes\n- faster uploads"
})";

// The member goes in right after the opening brace, so it comes before the sample's own members.
// Given a second tag_name, the reader meets the inserted one first and reports the sample's as the
// duplicate.
std::string with_member(std::string_view member) {
    std::string body(kReleaseBody);
    body.insert(1, std::string(member) + ",");
    return body;
}

std::string with_published_at(std::string_view json_value) {
    // Replace the sample's published_at value with the given JSON text.
    std::string body(kReleaseBody);
    // This must match the sample byte for byte, including the space after the colon. If it did
    // not, find would return npos and replace would throw std::out_of_range. The new value goes in
    // as raw JSON, so a string has to bring its own quotes.
    const std::string old = R"("published_at": "2026-11-30T18:20:45Z")";
    body.replace(body.find(old), old.size(), std::string(R"("published_at": )") + std::string(json_value));
    return body;
}

template <typename R>
std::string error_of(const Result<R>& r) {
    // The marker stands for success, so a row can expect "<decoded>" in the same column as an
    // error text.
    return r.ok() ? "<decoded>" : r.error().message();
}

TEST(ReleaseRecords, BothFormsReadTheirKeys) {
    auto client = decode_client_github_release(kReleaseBody);
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ(client->tag_name, "v0.1.14");
    EXPECT_EQ(client->html_url, "https://github.com/kobar/Pylo-Client/releases/tag/v0.1.14");
    EXPECT_EQ(client->published_at, "2026-11-30T18:20:45Z");
    ASSERT_EQ(client->assets.size(), 2u);
    // Equality covers name, size and download address; other asset keys in the sample, such as
    // state and label, are skipped.
    EXPECT_EQ(client->assets[1], (GitHubReleaseAsset{"PyloSetup-0.1.14.exe", 73400320,
                                                     "https://github.com/kobar/Pylo-Client/releases/download/"
                                                     "v0.1.14/PyloSetup-0.1.14.exe"}));
    auto renderer = decode_renderer_github_release(kReleaseBody);
    ASSERT_TRUE(renderer.ok()) << renderer.error().message();
    EXPECT_EQ(renderer->tag_name, "v0.1.14");
    EXPECT_EQ(renderer->assets, client->assets);
}

TEST(ReleaseRecords, PublishedAt) {
    // A null and an empty string decode to different results: null leaves published_at without a
    // value, while "" gives it an empty string. The published column is compared only when the
    // client form decodes, so it has no effect in the failing rows.
    struct Case {
        const char* value;
        const char* client_error; // nullptr: decodes
        std::optional<std::string> published;
    } cases[] = {
        {"null", nullptr, std::nullopt},
        {R"("")", nullptr, ""},
        {"1701360045", "invalid type: integer `1701360045`, expected a string", std::nullopt},
        {R"({"at":1})", "invalid type: map, expected a string", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string body = with_published_at(c.value);
        auto client = decode_client_github_release(body);
        EXPECT_EQ(error_of(client), c.client_error ? c.client_error : "<decoded>") << c.value;
        if (client.ok()) {
            EXPECT_EQ(client->published_at, c.published) << c.value;
        }
        // The renderer's form skips the key whatever it holds.
        EXPECT_TRUE(decode_renderer_github_release(body).ok()) << c.value;
    }
    // Leaving the key out has the same result as null, and an empty asset list is accepted.
    auto absent = decode_client_github_release(R"({"tag_name":"v1","html_url":"h","assets":[]})");
    ASSERT_TRUE(absent.ok()) << absent.error().message();
    EXPECT_FALSE(absent->published_at.has_value());
    EXPECT_TRUE(absent->assets.empty());
}

TEST(ReleaseRecords, Failures) {
    // The body is a std::string because some rows build their text at run time; a plain pointer
    // into such a temporary would dangle once the table is set up.
    struct Case {
        std::string body;
        const char* error;
    } cases[] = {
        {R"({"tag_name":"v1","html_url":"h","assets":null})", "invalid type: null, expected a sequence"},
        {R"({"tag_name":"v1","html_url":"h"})", "missing field `assets`"},
        {R"({"tag_name":"v1","html_url":"h","assets":[{"name":"a","size":-1,"browser_download_url":"u"}]})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"tag_name":"v1","html_url":"h","assets":[{"name":"a","size":1.5,"browser_download_url":"u"}]})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"tag_name":"v1","html_url":"h","assets":[{"name":"a","size":1e3,"browser_download_url":"u"}]})",
         "invalid type: floating point `1000.0`, expected u64"},
        {R"({"tag_name":"v1","html_url":"h","assets":[{"name":"a","size":"1","browser_download_url":"u"}]})",
         "invalid type: string \"1\", expected u64"},
        {R"({"tag_name":"v1","html_url":"h","assets":[{"name":"a","size":1}]})",
         "missing field `browser_download_url`"},
        {R"({"tag_name":null,"html_url":"h","assets":[]})", "invalid type: null, expected a string"},
        {with_member(R"("tag_name":"dup")"), "duplicate field `tag_name`"},
        {R"("release")", "invalid type: string \"release\", expected struct GitHubRelease"},
        {std::string(kReleaseBody) + " []", "trailing characters at line 20 column 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(decode_client_github_release(c.body)), c.error) << c.body;
        EXPECT_EQ(error_of(decode_renderer_github_release(c.body)), c.error) << c.body;
    }
}

// The two forms differ in length and order: the renderer takes tag, page and assets, while the
// client has published_at in third place, before the assets. The client therefore reads the
// renderer's three-element array as a sequence where a string belongs, and the renderer finds a
// fourth element too many.
TEST(ReleaseRecords, ArrayForms) {
    auto renderer = decode_renderer_github_release(R"(["v2","https://h",[["pylo.exe",0,"https://d"]]])");
    ASSERT_TRUE(renderer.ok()) << renderer.error().message();
    EXPECT_EQ(renderer->assets.at(0), (GitHubReleaseAsset{"pylo.exe", 0, "https://d"}));
    auto client = decode_client_github_release(R"(["v2","https://h",null,[]])");
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_FALSE(client->published_at.has_value());
    EXPECT_EQ(error_of(decode_client_github_release(R"(["v2","https://h",[]])")),
              "invalid type: sequence, expected a string");
    // In an object published_at may be left out, but in an array its place must be filled, with
    // null if need be. Two elements are therefore too few.
    EXPECT_EQ(error_of(decode_client_github_release(R"(["v2","https://h"])")),
              "invalid length 2, expected struct GitHubRelease with 4 elements");
    EXPECT_EQ(error_of(decode_renderer_github_release(R"(["v2","https://h",[],null])")),
              "invalid length 4, expected fewer elements in array");
}

// The key builtAt has no counterpart among the six fields compared below, so the sample also
// covers the skipping of an unknown key.
constexpr std::string_view kClientManifest = R"({
  "version": "v0.1.14",
  "clientCommit": "4be1d2c0a9f",
  "platform": "windows-x64",
  "assetName": "PyloSetup-0.1.14.exe",
  "sizeBytes": 73400320,
  "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
  "builtAt": "2026-11-30T18:00:00Z"
})";

TEST(ReleaseRecords, ClientManifest) {
    auto plain = decode_client_manifest(kClientManifest);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(*plain, (ClientManifest{"v0.1.14", "4be1d2c0a9f", "windows-x64", "PyloSetup-0.1.14.exe", 73400320,
                                      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}));
    // One leading UTF-8 byte order mark, the bytes EF BB BF, is accepted here, although
    // json::parse refuses it. The record must equal the one read without the mark.
    auto bom = decode_client_manifest("\xEF\xBB\xBF" + std::string(kClientManifest));
    ASSERT_TRUE(bom.ok()) << bom.error().message();
    EXPECT_EQ(*bom, *plain);

    // Error positions are counted after the mark is removed: a mark alone gives column 0, as empty
    // text does. Only one mark is removed, so a second is an unexpected character at column 1. The
    // largest 64-bit size, 18446744073709551615, decodes; one more is read as a double, which the
    // error prints in its shortest form, ending in 2000.0. When sizeBytes and sha256 are both
    // missing, the earlier field is named.
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"\xEF\xBB\xBF", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(kClientManifest), "expected value at line 1 column 1"},
        {R"({"version":"v","clientCommit":"c","platform":"p","assetName":"a"})", "missing field `sizeBytes`"},
        {R"({"version":"v","clientCommit":"c","platform":"p","assetName":"a","sizeBytes":18446744073709551615,"sha256":"s"})",
         "<decoded>"},
        {R"({"version":"v","clientCommit":"c","platform":"p","assetName":"a","sizeBytes":18446744073709551616,"sha256":"s"})",
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {R"(["v","c","p","a",1])", "invalid length 5, expected struct ClientManifest with 6 elements"},
        {R"(["v","c","p","a",1,"s"])", "<decoded>"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(decode_client_manifest(c.text)), c.error) << c.text;
}

} // namespace
} // namespace pylo
