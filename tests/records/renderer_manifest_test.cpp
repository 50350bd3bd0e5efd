/*
 * Pins how renderer manifests are read from three kinds of JSON and how the local file is written,
 * down to the exact error texts. The local file, the release manifest and the service's reply have
 * their own types and their own rules on which members may be missing. A decoder returns either a
 * value or an error, and the tests compare whichever is due. The last test also follows a service
 * reply through its mapping into the type of the local file.
 */
#include "records/renderer_manifest.h"

#include "records/api_envelope.h"
#include "records/decode_support.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

using testing::decode;
using testing::decode_error;

const RendererManifest kManifest{
    .version = "1.4.2",
    .renderer_commit = "9c1e2f0",
    .platform = "windows-x64",
    .asset_name = "pylo.exe",
    .size_bytes = 48234496,
    .sha256 = "3F2A9C0B7D1E4F5A6B8C9D0E1F2A3B4C5D6E7F8091A2B3C4D5E6F708192A3B4C",
};

// The literal text fixes the key names, their order, the two-space indent and the absence of a
// closing newline. Decoding the encoder's own output would not notice a renamed key, since both
// directions could change together.
TEST(RendererManifest, LocalFileRoundTrip) {
    std::string text = encode_renderer_manifest(kManifest);
    EXPECT_EQ(text, "{\n"
                    "  \"version\": \"1.4.2\",\n"
                    "  \"rendererCommit\": \"9c1e2f0\",\n"
                    "  \"platform\": \"windows-x64\",\n"
                    "  \"assetName\": \"pylo.exe\",\n"
                    "  \"sizeBytes\": 48234496,\n"
                    "  \"sha256\": \"3F2A9C0B7D1E4F5A6B8C9D0E1F2A3B4C5D6E7F8091A2B3C4D5E6F708192A3B4C\"\n"
                    "}");
    auto back = decode_renderer_manifest(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, kManifest);
    // A quote, a backslash and a line feed may not stand bare inside a JSON string, so this
    // version comes back unchanged only if the encoder escapes them and the decoder undoes it.
    RendererManifest odd = kManifest;
    odd.version = "quote\" back\\slash\nline";
    auto odd_back = decode_renderer_manifest(encode_renderer_manifest(odd));
    ASSERT_TRUE(odd_back.ok());
    EXPECT_EQ(*odd_back, odd);
}

// An object may list its keys in any order and an array is read by position, but both need the six
// members. Keys match by exact case and unknown ones are skipped, so AssetName shows up as a
// missing assetName. The size is an unsigned 64-bit number: 18446744073709551615 still fits, while
// one more is read as floating point and refused. A leading byte order mark is refused here,
// unlike in the release manifest.
TEST(RendererManifest, LocalFileFailures) {
    struct Case {
        const char* text;
        const char* error; // nullptr: decodes
    } cases[] = {
        {R"({"sha256":"ab","sizeBytes":1,"assetName":"pylo.exe","platform":"p","rendererCommit":"c","version":"v"})",
         nullptr},
        {R"(["v","c","p","pylo.exe",0,"ab"])", nullptr},
        {R"({"version":"v","rendererCommit":"c","platform":"p","assetName":"a","sizeBytes":18446744073709551615,"sha256":""})",
         nullptr},
        {R"({"version":"v","rendererCommit":"c","platform":"p","assetName":"a","sizeBytes":1})",
         "missing field `sha256`"},
        {R"({"version":"v","rendererCommit":"c","platform":"p","assetName":"a","sizeBytes":"1","sha256":"ab"})",
         "invalid type: string \"1\", expected u64"},
        {R"({"version":"v","rendererCommit":"c","platform":"p","asset_name":"a","sizeBytes":1,"sha256":"ab"})",
         "missing field `assetName`"},
        {R"({"version":"v","rendererCommit":"c","platform":"p","AssetName":"a","sizeBytes":1,"sha256":"ab"})",
         "missing field `assetName`"},
        {R"({"version":"v","rendererCommit":"c","platform":"p","assetName":"a","sizeBytes":18446744073709551616,"sha256":"ab"})",
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {R"(["v","c","p","pylo.exe",1])", "invalid length 5, expected struct RendererManifest with 6 elements"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = decode_renderer_manifest(c.text);
        std::string got = r.ok() ? "<decoded>" : r.error().message();
        EXPECT_EQ(got, c.error ? c.error : "<decoded>") << c.text;
    }
}

TEST(RendererManifest, ReleaseManifestDefaultsAndForms) {
    auto only_two = decode_renderer_release_manifest(R"({"version":"1.4.2","rendererCommit":"9c1e2f0"})");
    ASSERT_TRUE(only_two.ok()) << only_two.error().message();
    // Left at its defaults apart from the two required members, so the equality also covers what
    // the decoder puts in place of the absent ones.
    RendererReleaseManifest expected;
    expected.version = "1.4.2";
    expected.renderer_commit = "9c1e2f0";
    EXPECT_EQ(*only_two, expected);

    // The mark stands in a literal of its own because a raw string takes no escapes. One mark is
    // skipped, the unknown "signed" is ignored, the third asset is read by position, and the null
    // members end up without a value. The platform's spelling is kept as it came.
    auto listed = decode_renderer_release_manifest("\xEF\xBB\xBF" R"({
        "version": "1.4.2", "rendererCommit": "9c1e2f0",
        "assets": [
            {"platform": "linux-x64", "assetName": "pylo", "sizeBytes": 1, "sha256": "aa"},
            {"platform": "windows-x64", "assetName": "pylo.exe", "sizeBytes": 48234496, "sha256": "bb", "signed": true},
            ["WINDOWS-X64", "pylo.exe", 2, "cc"]
        ],
        "platform": null, "assetName": null, "sizeBytes": null, "sha256": null
    })");
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    ASSERT_EQ(listed->assets.size(), 3u);
    EXPECT_EQ(listed->assets[1], (RendererManifestAsset{"windows-x64", "pylo.exe", 48234496, "bb"}));
    EXPECT_EQ(listed->assets[2].platform, "WINDOWS-X64");
    EXPECT_FALSE(listed->platform || listed->asset_name || listed->size_bytes || listed->sha256);

    // Six of the seven elements: the last may be left off and then has no value.
    auto flat = decode_renderer_release_manifest(R"(["1.0","abc",[],"windows-x64","pylo.exe",5])");
    ASSERT_TRUE(flat.ok()) << flat.error().message();
    EXPECT_EQ(flat->platform, "windows-x64");
    EXPECT_EQ(flat->size_bytes, 5u);
    EXPECT_FALSE(flat->sha256.has_value());

    // The asset list may be left out, as in the first case above, but may not be null. After two
    // marks the second is left at the start of the text, and the reported column is counted from
    // there.
    struct Case {
        const char* text;
        const char* error;
    } failures[] = {
        {R"(["1.0"])", "invalid length 1, expected struct RendererReleaseManifest with 7 elements"},
        {R"(["1.0","c",[],null,null,null,null,"x"])", "invalid length 8, expected fewer elements in array"},
        {R"({"version":"1","rendererCommit":"c","assets":null})", "invalid type: null, expected a sequence"},
        {R"({"version":"1","rendererCommit":"c","assets":[{"platform":"p","assetName":"a","sizeBytes":1}]})",
         "missing field `sha256`"},
        {R"({"version":"1","rendererCommit":"c","assets":[["p","a",1]]})",
         "invalid length 3, expected struct RendererManifestAsset with 4 elements"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    };
    for (const auto& c : failures) {
        auto r = decode_renderer_release_manifest(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

using ManifestReply = ApiStatusResponse<PyloRendererManifestResponse>;

// The service's reply has no platform and no commit: the mapping fills in windows-x64 and takes
// updatedAt as the commit.
TEST(RendererManifest, ServiceManifestAndItsMapping) {
    auto r = decode<ManifestReply>(R"({"success":true,"data":{"version":"1.4.2","fileName":"pylo.exe",
        "sizeBytes":48234496,"sha256":"bb","updatedAt":"2026-11-02T10:00:00Z","url":"/x"},"error":null})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->data.has_value());
    EXPECT_EQ(renderer_manifest_from_service(*r->data),
              (RendererManifest{"1.4.2", "2026-11-02T10:00:00Z", "windows-x64", "pylo.exe", 48234496, "bb"}));

    // A missing and a null updatedAt both give the fixed fallback name, while an empty string
    // counts as a value and is kept.
    struct Case {
        const char* updated_at; // JSON text of the member, or nullptr to leave it out
        const char* commit;
    } commits[] = {{nullptr, "pylo-api-renderer-binary"}, {"null", "pylo-api-renderer-binary"}, {R"("")", ""}};
    for (const auto& c : commits) {
        std::string text = R"({"version":"1","fileName":"pylo.exe","sizeBytes":1,"sha256":"aa")";
        if (c.updated_at) text += std::string(R"(,"updatedAt":)") + c.updated_at;
        text += "}";
        auto payload = decode<PyloRendererManifestResponse>(text);
        ASSERT_TRUE(payload.ok()) << text;
        EXPECT_EQ(renderer_manifest_from_service(*payload).renderer_commit, c.commit) << text;
    }
    // Read by position, four elements are too few even though updatedAt is optional: it stands
    // fourth, ahead of the hash, so leaving it out would put the hash in its place. An explicit
    // null holds the position.
    EXPECT_EQ(decode_error<PyloRendererManifestResponse>(R"(["1","pylo.exe",1,"aa"])"),
              "invalid length 4, expected struct PyloRendererManifestResponse with 5 elements");
    auto five = decode<PyloRendererManifestResponse>(R"(["1","pylo.exe",1,null,"aa"])");
    ASSERT_TRUE(five.ok()) << five.error().message();
    EXPECT_EQ(five->sha256, "aa");
}

} // namespace
} // namespace pylo
