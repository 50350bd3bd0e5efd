// The release lookup's pure rules: asset matching, the manifest's reading and validation, safe
// file names, version comparison and the update description.

#include "updates/client_release.h"
#include "updates/update_check.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

// Builds a release whose tag is v0.1.14 and whose assets keep the order of the names given. The
// error texts expected below quote that tag, so changing it here breaks them. An empty list gives
// a release with no assets, which is enough for the manifest validation.
ClientGitHubRelease release_with(std::vector<std::string> names) {
    ClientGitHubRelease r{.tag_name = "v0.1.14", .html_url = "https://example.test/r", .published_at = {}, .assets = {}};
    for (auto& n : names) r.assets.push_back({n, 10, "https://example.test/" + n});
    return r;
}

// A manifest that passes validation as it stands, so a test can spoil one field and know that this
// field caused the refusal. The version is the release tag without its v, and the digest is 64
// hexadecimal characters long.
ClientManifest good_manifest() {
    return {.version = "0.1.14",
            .client_commit = "abc123",
            .platform = "windows-x64",
            .asset_name = "Pylo Setup.exe",
            .size_bytes = 10,
            .sha256 = std::string(64, 'a')};
}

// Both names are normalised before they are compared: outer spaces go, ASCII letters are lowered,
// and spaces and dots become hyphens. So "manifest json", "manifest-json" and "manifest.json" are
// one name, while "manifest_json" is another because an underscore is left alone. When several
// assets match, the first in the list wins, even over an exact match later on.
TEST(ClientReleaseRules, FindsAssetsByCaseOrNormalisedName) {
    struct Case {
        std::vector<std::string> assets;
        std::string wanted;
        std::string found; // empty: none
    } cases[] = {
        {{"x.zip", "Manifest.JSON"}, "manifest.json", "Manifest.JSON"},
        {{"manifest json"}, "manifest.json", "manifest json"},
        {{"manifest-json"}, "manifest.json", "manifest-json"},
        {{"manifest-json", "manifest.json"}, "manifest.json", "manifest-json"},
        {{" CLIENT.SETUP.1.2.EXE "}, "Client Setup 1.2.exe", " CLIENT.SETUP.1.2.EXE "},
        {{"manifest.jso"}, "manifest.json", ""},
        {{"manifest_json"}, "manifest.json", ""},
    };
    for (const Case& c : cases) {
        Result<GitHubReleaseAsset> found = find_release_asset(release_with(c.assets), c.wanted);
        if (c.found.empty()) {
            ASSERT_FALSE(found.ok()) << c.wanted;
            // The message quotes the name as the caller asked for it, not its normalised form.
            EXPECT_EQ(found.error().display(), "binary error: Pylo Client release v0.1.14 is missing asset " + c.wanted);
        } else {
            ASSERT_TRUE(found.ok()) << c.wanted;
            // The asset comes back under its published name, with its own case and spaces.
            EXPECT_EQ(found->name, c.found);
        }
    }
    EXPECT_EQ(normalize_asset_name("Client Setup 1.2.exe"), "client-setup-1-2-exe");
    // The vertical tab is not turned into a hyphen, and the two bytes of a capital E with acute
    // accent stay as they are, since only ASCII letters are lowered.
    EXPECT_EQ(normalize_asset_name("a\vB\xC3\x89"), "a\vb\xC3\x89");
}

TEST(ClientReleaseRules, ReadsTheManifestWithOneByteOrderMark) {
    // The unknown key "extra" must not stop the reading. The digest "x" is accepted as well,
    // because reading checks the shape of the JSON and leaves the values to
    // validate_client_manifest.
    const std::string body =
        R"({"version":"0.1.14","clientCommit":"c","platform":"windows-x64","assetName":"a.exe","sizeBytes":5,"sha256":"x","extra":1})";
    EXPECT_TRUE(parse_client_manifest_json("\xEF\xBB\xBF" + body, "L").ok());
    EXPECT_TRUE(parse_client_manifest_json(body + " \r\n\t", "L").ok());
    // Only one byte order mark is skipped, so a second one is left in front of the brace and fails
    // the parse. An object without the required keys gets the same "is not valid JSON" message as
    // broken text. The last element is spelled as std::string because a braced list in a range-for
    // needs a single type.
    for (const std::string& bad : {"\xEF\xBB\xBF\xEF\xBB\xBF" + body, body + " x", std::string("{}")}) {
        Result<ClientManifest> m = parse_client_manifest_json(bad, "Pylo Client release manifest");
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error().kind(), AppError::Kind::Binary);
        EXPECT_TRUE(m.error().message().starts_with("Pylo Client release manifest is not valid JSON: "))
            << m.error().message();
    }
}

// Each case spoils one field of a valid manifest. Two spaces as asset name give "no asset name"
// although is_safe_file_name would refuse them too, so the blank check comes first. The platform
// is compared exactly, with case and trailing space counting, while the .exe ending and the
// digest's digits may be in either case. The name with a NUL is built with an explicit length, as
// it would otherwise be an empty string.
TEST(ClientReleaseRules, ValidatesTheManifestInOrder) {
    struct Case {
        std::function<void(ClientManifest&)> change;
        std::string message; // empty: valid
    } cases[] = {
        {[](ClientManifest&) {}, ""},
        {[](ClientManifest& m) { m.platform = "Windows-x64"; },
         "client release v0.1.14 is for unsupported platform Windows-x64"},
        {[](ClientManifest& m) { m.platform = "windows-x64 "; },
         "client release v0.1.14 is for unsupported platform windows-x64 "},
        {[](ClientManifest& m) { m.asset_name = "  "; }, "client manifest has no asset name"},
        {[](ClientManifest& m) { m.asset_name = " setup.exe"; },
         "client manifest has an invalid installer asset name"},
        {[](ClientManifest& m) { m.asset_name = "a/b.exe"; },
         "client manifest has an invalid installer asset name"},
        {[](ClientManifest& m) { m.asset_name = "C:setup.exe"; },
         "client manifest has an invalid installer asset name"},
        {[](ClientManifest& m) { m.asset_name = std::string("\0.exe", 5); },
         "client manifest has an invalid installer asset name"},
        {[](ClientManifest& m) { m.asset_name = "Setup.EXE"; }, ""},
        {[](ClientManifest& m) { m.asset_name = "setup.msi"; },
         "client installer asset must be a Windows .exe"},
        {[](ClientManifest& m) { m.asset_name = ".exe"; }, ""},
        {[](ClientManifest& m) { m.asset_name = "exe"; }, "client installer asset must be a Windows .exe"},
        {[](ClientManifest& m) { m.size_bytes = 0; }, "client manifest has an empty installer size"},
        {[](ClientManifest& m) { m.sha256 = std::string(64, 'F'); }, ""},
        {[](ClientManifest& m) { m.sha256 = std::string(63, 'a'); },
         "client manifest has an invalid SHA-256"},
        {[](ClientManifest& m) { m.sha256 = std::string(65, 'a'); },
         "client manifest has an invalid SHA-256"},
        {[](ClientManifest& m) { m.sha256 = std::string(63, 'a') + "g"; },
         "client manifest has an invalid SHA-256"},
        {[](ClientManifest& m) { m.client_commit = " \t "; }, "client manifest has no source commit"},
    };
    for (const Case& c : cases) {
        // A new manifest for each case keeps one case's change from reaching the next.
        ClientManifest m = good_manifest();
        c.change(m);
        // The release has no assets, yet the valid cases pass: this check does not look the
        // installer up in the release. It takes the tag from it for the platform message.
        Status valid = validate_client_manifest(release_with({}), m);
        if (c.message.empty()) {
            EXPECT_TRUE(valid.ok()) << valid.error().display();
        } else {
            ASSERT_FALSE(valid.ok()) << c.message;
            EXPECT_EQ(valid.error().display(), "binary error: " + c.message);
        }
    }
}

TEST(ClientReleaseRules, SafeFileNames) {
    // Only the exact names "." and ".." are refused, so "a..b.exe" and "..." pass. A colon counts
    // as a drive prefix only after a letter, which is why "1:y.exe" passes and "C:setup.exe" does
    // not.
    for (std::string_view good : {"setup.exe", "Pylo Setup 1.2.exe", "a..b.exe", "...", "1:y.exe"})
        EXPECT_TRUE(is_safe_file_name(good)) << good;
    for (std::string_view bad : {"", " a.exe", "a.exe ", ".", "..", "a/b", "a\\b", "C:setup.exe", "z:"})
        EXPECT_FALSE(is_safe_file_name(bad)) << bad;
    // Control characters, NUL above all: the path would end there and name the folder itself.
    using namespace std::string_view_literals;
    // The sv suffix keeps the full length of each literal. Built from a plain character pointer,
    // "\0setup.exe" would be empty and "a\0.exe" would be just "a", so the NUL cases would test
    // nothing.
    for (std::string_view bad :
         {"\0setup.exe"sv, "a\0.exe"sv, "a\n.exe"sv, "a\t.exe"sv, "a\x1b.exe"sv, "a\x7f.exe"sv})
        EXPECT_FALSE(is_safe_file_name(bad)) << ::testing::PrintToString(bad);
}

TEST(UpdateCheckRules, VersionPrefixesAndParsing) {
    // Outer spaces go first, then each leading lower-case v. A capital V stays, so "V1.2.3" fails
    // to parse further down.
    EXPECT_EQ(strip_version_prefix("  vv1.2.0 "), "1.2.0");
    EXPECT_EQ(strip_version_prefix("V1.2.0"), "V1.2.0");
    // Leading zeros are allowed in build metadata ("+007") but not in a numeric pre-release
    // identifier ("-01") or in the version core ("01.2.3").
    for (std::string_view good : {"1.2.3", "v1.2.3", "1.2.3-beta.1", "1.2.3+007", "0.0.0-0.a-b+x.y"})
        EXPECT_TRUE(parse_release_version(good).has_value()) << good;
    for (std::string_view bad : {"1.2", "1.2.3.4", "01.2.3", "", "V1.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b"})
        EXPECT_FALSE(parse_release_version(bad).has_value()) << bad;
}

TEST(UpdateCheckRules, ComparesVersionsThenCommits) {
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    std::string upper = commit;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string latest;
        std::string latest_commit;
        std::string build_commit;
        // True when the latest release should be offered over build 0.1.13. A higher version is
        // enough and a lower one is refused whatever the commits say. At equal versions the
        // commits decide, trimmed and without regard to case, but in full: a seven-digit prefix of
        // the same commit counts as different. A blank build commit never triggers an update, and
        // an unparseable version such as "release-7" does even with equal commits.
        bool expected;
    } cases[] = {
        {"v0.1.14", commit, commit, true},
        {"0.1.12", "other", commit, false},
        {"0.1.13", upper, commit, false},
        {"0.1.13", "ffff", commit, true},
        {"0.1.13", commit.substr(0, 7), commit, true},
        {"0.1.13", "  " + commit + " ", commit, false},
        {"0.1.13", "other", "", false},
        {"0.1.13", "other", "   ", false},
        {"0.1.13+2", commit, commit, true},
        {"0.1.14-beta.1", commit, commit, true},
        {"0.1.13-beta.1", "other", commit, false},
        {"release-7", commit, commit, true},
        {" v0.1.13 ", commit, commit, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compare_versions("0.1.13", c.latest, c.latest_commit, c.build_commit), c.expected)
            << c.latest << " / " << c.latest_commit << " / " << c.build_commit;
    // Build metadata ranks above none; digits rank below other identifiers; leading zeros rank higher.
    EXPECT_TRUE(compare_versions("1.0.0+1", "1.0.0+a", "", ""));
    EXPECT_TRUE(compare_versions("1.0.0+1", "1.0.0+01", "", ""));
    // Digits compare as numbers: as text, "10" would sort before "9" and the update would be
    // missed.
    EXPECT_TRUE(compare_versions("1.0.0+9", "1.0.0+10", "", ""));
    // When all shared identifiers are equal, the longer list ranks higher.
    EXPECT_TRUE(compare_versions("1.0.0-alpha", "1.0.0-alpha.1", "", ""));
    EXPECT_TRUE(compare_versions("1.0.0-2", "1.0.0-10", "", ""));
    EXPECT_TRUE(compare_versions("1.0.0-10", "1.0.0-a", "", ""));
}

TEST(UpdateCheckRules, DescribesTheReleaseWithEveryKey) {
    ClientRelease release{.release_url = "https://example.test/r",
                          .installer_asset = {"PYLO.SETUP.exe", 10, "https://example.test/d"},
                          .manifest = good_manifest(),
                          .published_at = std::nullopt};
    // The padding and the v must be gone from the JSON, as must the spaces around the commit.
    release.manifest.version = " v0.1.14";
    release.manifest.client_commit = " abc ";
    ClientUpdateInfo info = describe_client_update(release, "0.1.13", "");
    // Comparing the whole text fixes the key order and shows that absent values are written as
    // null rather than dropped. The empty build commit becomes a null currentCommit, and assetName
    // is the published asset's name, not the one in the manifest.
    EXPECT_EQ(json::to_compact(to_json(info)),
              R"({"currentVersion":"0.1.13","latestVersion":"0.1.14","updateAvailable":true,)"
              R"("releaseUrl":"https://example.test/r","downloadUrl":"https://example.test/d",)"
              R"("assetName":"PYLO.SETUP.exe","sizeBytes":10,"sha256":")" + std::string(64, 'a') +
                  R"(","publishedAt":null,"currentCommit":null,"latestCommit":"abc"})");
    // This literal has to change together with the client's version.
    EXPECT_EQ(current_client_version(), "0.1.13");
    const std::string_view commit = build_source_commit();
    // A build may carry no commit at all, but a shortened one is refused.
    EXPECT_TRUE(commit.empty() || commit.size() == 40) << commit;
}

} // namespace
} // namespace pylo
