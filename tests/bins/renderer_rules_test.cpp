/*
 * Checks the renderer's rules without a server: which manifests are valid, which release asset is
 * chosen, how the service's reply is read, how the local manifest is stored, and which setting
 * counts as a custom renderer. Most tests walk a table of inputs and compare exact errors, so
 * wording and order of checks are both fixed here. The tests that touch files make their own
 * sandbox and share nothing.
 */
#include "bins/renderer_files.h"
#include "bins/renderer_install.h"
#include "bins/renderer_source.h"
#include "state/paths.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace pylo {
namespace {

// Passes every rule as it stands, so a case that changes one field can blame its message on that
// field.
RendererManifest good_manifest() {
    return RendererManifest{"1.0.0", "abc", "windows-x64", "pylo.exe", 10, std::string(64, 'a')};
}

TEST(RendererManifestRules, ValidationTakesTheFirstFailingRule) {
    struct Case {
        std::function<void(RendererManifest&)> change;
        const char* message; // none: valid
    };
    // Platform, asset name and checksum ignore case but are not trimmed: "Windows-X64" passes and
    // "windows-x64 " fails. The asset name must be a bare file name, so "bin/pylo.exe" fails. A
    // checksum needs exactly 64 hexadecimal digits, hence the cases with 63, with 65, and with 63
    // plus a "g".
    const Case cases[] = {
        {[](RendererManifest&) {}, nullptr},
        {[](RendererManifest& m) { m.platform = "Windows-X64"; }, nullptr},
        {[](RendererManifest& m) { m.asset_name = "PYLO.EXE"; }, nullptr},
        {[](RendererManifest& m) { m.sha256 = std::string(64, 'F'); }, nullptr},
        {[](RendererManifest& m) { m.platform = "windows-x64 "; },
         "renderer asset platform windows-x64  is not supported by the Windows client"},
        {[](RendererManifest& m) { m.asset_name = " pylo.exe"; },
         "renderer asset must be pylo.exe for the Windows client"},
        {[](RendererManifest& m) { m.asset_name = "bin/pylo.exe"; },
         "renderer asset must be pylo.exe for the Windows client"},
        {[](RendererManifest& m) {
             // Two rules are broken at once, and the message about the size shows that it is
             // tested before the checksum.
             m.size_bytes = 0;
             m.sha256 = "nope";
         },
         "renderer manifest has an empty binary size"},
        {[](RendererManifest& m) { m.sha256 = std::string(63, 'a'); },
         "renderer manifest has an invalid SHA-256"},
        {[](RendererManifest& m) { m.sha256 = std::string(65, 'a'); },
         "renderer manifest has an invalid SHA-256"},
        {[](RendererManifest& m) { m.sha256 = std::string(63, 'a') + "g"; },
         "renderer manifest has an invalid SHA-256"},
        {[](RendererManifest& m) { m.renderer_commit = "   "; }, "renderer manifest has no source commit"},
    };
    for (const auto& c : cases) {
        RendererManifest m = good_manifest();
        c.change(m);
        SCOPED_TRACE(m.platform + "|" + m.asset_name + "|" + m.sha256);
        const Status s = validate_renderer_manifest(m);
        // The release variant must agree with the plain one in result and message; the label "v1"
        // does not appear in the error.
        const Status r = validate_renderer_release_manifest("v1", m);
        if (!c.message) {
            EXPECT_TRUE(s.ok() && r.ok());
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), AppError::binary(c.message));
            EXPECT_EQ(r.error(), s.error());
        }
    }
}

TEST(RendererManifestRules, ReleaseManifestSelection) {
    RendererReleaseManifest release;
    release.version = "2.0.0";
    release.renderer_commit = "c0ffee";
    // Two entries fit Windows. The first one wins although its platform is in capitals, and that
    // spelling is carried into the result.
    release.assets = {{"linux-x64", "pylo", 5, "aa"},
                      {"WINDOWS-X64", "pylo.exe", 7, "bb"},
                      {"windows-x64", "second.exe", 8, "cc"}};
    auto picked = select_windows_renderer_asset("v2", release);
    ASSERT_TRUE(picked.ok());
    EXPECT_EQ(*picked, (RendererManifest{"2.0.0", "c0ffee", "WINDOWS-X64", "pylo.exe", 7, "bb"}));

    // Leaves only the Linux entry.
    release.assets.erase(release.assets.begin() + 1, release.assets.end());
    release.platform = "windows-x64"; // flat fields never count while assets exist
    EXPECT_EQ(select_windows_renderer_asset("v2", release).error(),
              AppError::binary("Pylo renderer release v2 has no Windows renderer asset"));

    release.assets.clear();
    release.platform.reset();
    EXPECT_EQ(select_windows_renderer_asset("v2", release).error(),
              AppError::binary("Pylo renderer release v2 manifest has no platform assets"));

    // With no assets, the flat fields are used as soon as a platform is given. Fields that are
    // absent become an empty name, size 0 and an empty checksum; choosing does not judge them, and
    // validation then stops at the name.
    release.platform = "windows-x64";
    auto flat = select_windows_renderer_asset("v2", release);
    ASSERT_TRUE(flat.ok());
    EXPECT_EQ(*flat, (RendererManifest{"2.0.0", "c0ffee", "windows-x64", "", 0, ""}));
    EXPECT_EQ(validate_renderer_release_manifest("v2", *flat).error(),
              AppError::binary("renderer asset must be pylo.exe for the Windows client"));

    // manifest.json with a byte-order mark reads; something else names the label.
    auto bom = parse_release_manifest_json("\xEF\xBB\xBF{\"version\":\"1\",\"rendererCommit\":\"c\"}",
                                           kRendererReleaseManifestLabel);
    ASSERT_TRUE(bom.ok());
    EXPECT_TRUE(bom->assets.empty());
    // The JSON parser's own message follows the label, so only the beginning of the text is
    // compared.
    auto bad = parse_release_manifest_json("<html>", kRendererReleaseManifestLabel);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), AppError::Kind::Binary);
    EXPECT_TRUE(bad.error().message().starts_with("Pylo renderer release manifest is not valid JSON: "));

    RendererGitHubRelease gh{"v3", "https://example.invalid/r", {{"Manifest.JSON", 3, "https://x/m"}}};
    // The search ignores case and returns the asset with the spelling GitHub gave it.
    EXPECT_EQ(find_renderer_release_asset(gh, "manifest.json")->name, "Manifest.JSON");
    EXPECT_EQ(find_renderer_release_asset(gh, "pylo.exe").error(),
              AppError::binary("Pylo renderer release v3 is missing asset pylo.exe"));
}

TEST(RendererManifestRules, ServiceReplyReader) {
    struct Case {
        const char* body;
        std::optional<AppError> error;
    };
    // Decoding comes before the success flag: a failed reply with incomplete data is a decoding
    // error, while one with null data is an API error. The service's own message is used if it
    // sent one. Success without data is also an API error, and a reply lacking the flag cannot be
    // decoded.
    const Case cases[] = {
        {R"({"success":true,"data":{"version":"1","fileName":"pylo.exe","sizeBytes":3,"sha256":"x"}})",
         std::nullopt},
        {R"({"success":false,"data":null})", AppError::api("renderer manifest request failed")},
        {R"({"success":false,"data":{"version":"1"}})", AppError::http("error decoding response body")},
        {R"({"success":false,"error":{"message":"maintenance"}})", AppError::api("maintenance")},
        {R"({"success":true})", AppError::api("renderer manifest response had no data")},
        {R"({"success":true,"data":null})", AppError::api("renderer manifest response had no data")},
        {R"({"data":{}})", AppError::http("error decoding response body")},
        {"not json", AppError::http("error decoding response body")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = read_renderer_manifest_reply(c.body);
        if (!c.error) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            // The service's reply names no commit, so a fixed text takes its place; an empty one
            // would break the rule on the source commit.
            EXPECT_EQ(renderer_manifest_from_service(*r).renderer_commit, "pylo-api-renderer-binary");
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.error);
        }
    }
}

TEST(RendererFiles, LocalManifestRoundTripAndDamagedFiles) {
    testing::Sandbox box;
    ProjectPaths paths = project_paths_under(box.path("roaming"), box.path("local"));
    EXPECT_FALSE(read_local_renderer_manifest(paths));
    // The quote must be escaped in the file. The size is the largest 64-bit value, which would
    // come back changed if it passed through a double.
    RendererManifest m{
        "1.2.3", "c\"ommit", "windows-x64", "PYLO.EXE", 18446744073709551615ull, std::string(64, 'b')};
    ASSERT_TRUE(write_local_renderer_manifest(paths, m).ok()); // creates bin
    const auto file = local_renderer_manifest_path(paths);
    EXPECT_EQ(file.filename(), "pylo-renderer-manifest.json");
    const std::string bytes = testing::read_file(file);
    // Fixes the exact bytes: two spaces of indentation, this key order and no newline at the end.
    EXPECT_EQ(bytes,
              "{\n  \"version\": \"1.2.3\",\n  \"rendererCommit\": \"c\\\"ommit\",\n  \"platform\": "
              "\"windows-x64\",\n"
              "  \"assetName\": \"PYLO.EXE\",\n  \"sizeBytes\": 18446744073709551615,\n  \"sha256\": \"" +
                  std::string(64, 'b') + "\"\n}");
    EXPECT_EQ(read_local_renderer_manifest(paths), m);
    EXPECT_EQ(renderer_exe_path(paths, m), paths.bin_dir / "PYLO.EXE");
    // A blank name, or one with control characters, cannot serve as a file name, so pylo.exe is
    // used in its place.
    m.asset_name = "  ";
    EXPECT_EQ(renderer_exe_path(paths, m), paths.bin_dir / "pylo.exe");
    // The length of 9 is needed because the text begins with a null character; without it the
    // string would be empty.
    for (const std::string& bad : {std::string("\0pylo.exe", 9), std::string("pylo\n.exe")}) {
        m.asset_name = bad;
        EXPECT_EQ(renderer_exe_path(paths, m), paths.bin_dir / "pylo.exe");
    }

    // Unlike the release manifest, the local one may not start with a byte-order mark. Trailing
    // text and a missing checksum also make it count as absent, and no error is raised.
    for (const std::string& damaged :
         {"\xEF\xBB\xBF" + bytes, bytes + "x",
          std::string(
              R"({"version":"1","rendererCommit":"c","platform":"p","assetName":"a","sizeBytes":1})")}) {
        testing::write_file(file, damaged);
        EXPECT_FALSE(read_local_renderer_manifest(paths));
    }
    // Trailing whitespace is the one addition that is tolerated.
    testing::write_file(file, bytes + " \r\n\t");
    EXPECT_TRUE(read_local_renderer_manifest(paths));
    EXPECT_EQ(normalize_path_text("C:/Tools/Render/pylo.exe"), "C:\\Tools\\Render\\pylo.exe");
}

TEST(RendererFiles, CustomOverrideIsAnythingExistingOutsideBin) {
    testing::Sandbox box;
    ProjectPaths paths = project_paths_under(box.path("roaming"), box.path("local"));
    // Prepares one file for each place a setting can point to: directly in bin, in a folder below
    // it, and outside.
    std::filesystem::create_directories(paths.bin_dir / "ffmpeg");
    testing::write_file(paths.bin_dir / "pylo.exe", "x");
    testing::write_file(paths.bin_dir / "other.exe", "x");
    testing::write_file(paths.bin_dir / "ffmpeg" / "ffmpeg.exe", "x");
    testing::write_file(box.path("mine.exe"), "x");
    const std::string bin = paths.bin_dir.string();
    struct Case {
        std::string setting;
        std::optional<std::string> result;
    };
    // What decides is whether the path exists and whether its parent folder is bin itself. The
    // parent of bin/ffmpeg/ffmpeg.exe is the ffmpeg folder, so that path is custom, whereas
    // bin/./pylo.exe is still recognised as lying in bin.
    const Case cases[] = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"  " + box.path("mine.exe").string() + " ", box.path("mine.exe").string()},
        {box.path("missing.exe").string(), std::nullopt},
        {box.root().string(), box.root().string()}, // a folder counts
        {bin + "/pylo.exe", std::nullopt},
        {bin + "/other.exe", std::nullopt},                       // any file directly in bin
        {bin + "/ffmpeg/ffmpeg.exe", bin + "/ffmpeg/ffmpeg.exe"}, // a subfolder of bin is not bin
        {bin + "/./pylo.exe", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        auto r = custom_renderer_override(paths, c.setting);
        if (c.result) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->string(), *c.result);
        } else {
            EXPECT_FALSE(r);
        }
    }
}

} // namespace
} // namespace pylo
