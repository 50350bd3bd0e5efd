/*
 * Checks the hashing of files, the recursive search for .osu files and the loosening of names for
 * matching. The hashing tests compare results with a manifest, fixed digests and the system's
 * error texts. The search tests build a folder tree in a fresh sandbox and pass it to listed(),
 * which runs list_osu_files on one thread and then repeatedly on eight, so each of them also
 * checks that the thread count does not change the result. Expected lists are in path order,
 * because the comparison is sensitive to order.
 */
#include "osu/beatmap_files.h"
#include "osu/md5_file.h"

#include "osu_files.h"
#include "stable_install.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace pylo {
namespace {

namespace stdfs = std::filesystem;
using testing::osu_fixture;

TEST(Md5File, MatchesTheDigestOfEveryFixtureBeatmap) {
    std::ifstream in(osu_fixture("manifest.json"));
    const auto manifest = nlohmann::json::parse(in);
    std::size_t checked = 0;
    for (const auto& map : manifest["maps"]) {
        // Entries without a digest have nothing to compare with. The count at the end keeps a
        // manifest that lost its digests from passing with nothing checked.
        if (!map.contains("md5")) continue;
        const std::string file = map["file"].get<std::string>();
        SCOPED_TRACE(file);
        Result<std::string> md5 = md5_file_hex(osu_fixture(file));
        ASSERT_TRUE(md5.ok()) << md5.error().display();
        EXPECT_EQ(*md5, map["md5"].get<std::string>());
        ++checked;
    }
    EXPECT_GE(checked, 20u);
}

TEST(Md5File, EmptyAndChunkSizedFiles) {
    testing::Sandbox sandbox;
    testing::write_file(sandbox.path("empty"), "");
    EXPECT_EQ(*md5_file_hex(sandbox.path("empty")), "d41d8cd98f00b204e9800998ecf8427e");
    // Exactly one read chunk, and one byte more: the digest covers every byte once.
    testing::write_file(sandbox.path("chunk"), std::string(64 * 1024, 'a'));
    testing::write_file(sandbox.path("chunk+1"), std::string(64 * 1024 + 1, 'a'));
    EXPECT_EQ(*md5_file_hex(sandbox.path("chunk")), "2d61aa54b58c2e94403fb092c3dbc027");
    EXPECT_EQ(*md5_file_hex(sandbox.path("chunk+1")), "b3c6fc238e908636e53aabd5ad830cf7");
}

TEST(Md5File, FilesThatCannotBeReadAreIoErrors) {
    testing::Sandbox sandbox;
    Result<std::string> missing = md5_file_hex(sandbox.path("absent.osu"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    // On Linux a folder can be opened for reading and only the read fails, with error 21. This
    // covers a failure after the open, while the absent file covers the open itself.
    Result<std::string> folder = md5_file_hex(sandbox.root());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");
}

TEST(Md5File, MatchIgnoresAsciiCaseButNotLength) {
    EXPECT_TRUE(md5_matches("570c730970513ca195c38f89e21d893f", "578BF1CE1B675E3BC6D73CC81F44D1E1"));
    // The leading blank makes 33 characters, so the texts differ in length although the digest is
    // in there; neither side is trimmed. The next pair differs only in the last digit, f against
    // e.
    EXPECT_FALSE(md5_matches("570c730970513ca195c38f89e21d893f", " 570c730970513ca195c38f89e21d893f"));
    EXPECT_FALSE(md5_matches("570c730970513ca195c38f89e21d893f", "5772a8fb44a4cfc2f1f4c98477d9fd97"));
    EXPECT_FALSE(md5_matches("570c730970513ca195c38f89e21d893f", ""));
}

// The listing on one thread, checked to be the same on several (the folders are then listed in
// an order that changes from run to run).
std::vector<stdfs::path> listed(const stdfs::path& dir) {
    // The single-threaded run is the reference. Five runs on eight threads give a result that
    // depends on timing several chances to show up.
    const std::vector<stdfs::path> one = list_osu_files(dir, 1);
    for (int run = 0; run < 5; ++run)
        EXPECT_EQ(list_osu_files(dir, 8), one) << "run " << run;
    return one;
}

TEST(ListOsuFiles, CollectsOsuFilesAtAnyDepthSortedSegmentBySegment) {
    testing::Sandbox sandbox;
    const stdfs::path songs = sandbox.path("Songs");
    for (const char* name :
         {"Set 2/b.osu", "Set/map.OSU", "Set/map.osu", "Set/map.osu.bak", "Set/osu", "Set/.osu",
          "Set/sub/deep/x.Osu", "a/z.osu", "A/z.osu", "top.osu", "Set/notes.txt"}) {
        testing::write_file(songs / name, "x");
    }
    stdfs::create_directories(songs / "Set" / "folder.osu");
    testing::write_file(songs / "Set" / "folder.osu" / "inner.osu", "x");

    // Segments are compared one at a time, so "Set" comes before "Set 2". As plain strings the
    // order would be reversed, since a blank (0x20) is below the slash (0x2F). Upper case sorts
    // before lower case, hence "A" first and map.OSU before map.osu. "Set/.osu" is left out
    // because a name that is only a dot and letters has no extension, and folder.osu is searched
    // as a folder, not listed.
    std::vector<stdfs::path> expected;
    for (const char* name : {"A/z.osu", "Set/folder.osu/inner.osu", "Set/map.OSU", "Set/map.osu",
                             "Set/sub/deep/x.Osu", "Set 2/b.osu", "a/z.osu", "top.osu"}) {
        expected.push_back(songs / name);
    }
    EXPECT_EQ(listed(songs), expected);
    // A root that does not exist gives an empty list, not a failure.
    EXPECT_TRUE(listed(sandbox.path("absent")).empty());
}

// Names with the bytes just below and above the separator, spaces, dots, letters of both cases
// and bytes above 0x7F, at several depths: the listing's order is path's own.
TEST(ListOsuFiles, OrderIsPathOrderForNamesAroundTheSeparatorByte) {
    testing::Sandbox sandbox;
    const stdfs::path songs = sandbox.path("Songs");
    const std::string pieces[] = {"a", "A", "a.", "a-", "a.b", "a b", "a0", "a~", "a\xc3\xa9", "ab", "a!", "a\x7f"};
    std::vector<stdfs::path> expected;
    std::uint32_t seed = 12345;
    // A small linear congruential generator: unsigned arithmetic wraps by definition, and the
    // comma operator returns bits 16 to 30 of the new seed, a value from 0 to 32767. The fixed
    // seed gives the same tree on every run.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int i = 0; i < 160; ++i) {
        stdfs::path file = songs;
        const int depth = 1 + static_cast<int>(next() % 3);
        for (int d = 0; d < depth; ++d)
            file /= pieces[next() % std::size(pieces)];
        // Unlike /=, this appends to the last segment without a separator, so the piece "a."
        // becomes the file "a..osu".
        file += ".osu";
        // Without this check a repeated draw would stand twice in the expected list but once on
        // disk.
        if (stdfs::exists(file)) continue; // drawn twice (folder names never end in ".osu")
        testing::write_file(file, "x");
        expected.push_back(file);
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_GT(expected.size(), 100u);
    EXPECT_EQ(listed(songs), expected);
}

TEST(ListOsuFiles, FollowsFolderLinksAndEndsOnLinkCycles) {
    testing::Sandbox sandbox;
    const stdfs::path songs = sandbox.path("Songs");
    testing::write_file(songs / "Set" / "a.osu", "x");
    testing::write_file(sandbox.path("elsewhere/Linked Set/b.osu"), "x");
    stdfs::create_directory_symlink(sandbox.path("elsewhere/Linked Set"), songs / "Linked");
    // These two links lead back to a folder the search is already inside, one to the root and one
    // to its own parent. A search that followed them without remembering visited folders would not
    // end by itself.
    stdfs::create_directory_symlink(songs, songs / "Set" / "back to Songs");
    stdfs::create_directory_symlink(songs / "Set", songs / "Set" / "itself");

    // A second way into a folder lists it once, under the route that sorts first.
    stdfs::create_directory_symlink(sandbox.path("elsewhere/Linked Set"), songs / "Set" / "also linked");

    // "Linked" sorts before "Set", so b.osu appears under Linked and not under "Set/also linked",
    // whichever route a thread reaches first.
    const std::vector<stdfs::path> files = listed(songs);
    EXPECT_EQ(files, (std::vector<stdfs::path>{songs / "Linked" / "b.osu", songs / "Set" / "a.osu"}));
}

TEST(ListOsuFiles, EveryFolderIsListedOnceHoweverManyLinksLeadToIt) {
    // Twenty-one folders, each with two links to the next: followed blindly, 2^20 paths.
    testing::Sandbox sandbox;
    const stdfs::path songs = sandbox.path("Songs");
    constexpr int kDepth = 21;
    for (int i = 0; i < kDepth; ++i) {
        const stdfs::path level = sandbox.path("levels/" + std::to_string(i));
        stdfs::create_directories(level);
        testing::write_file(level / "map.osu", "x");
        if (i > 0) {
            const stdfs::path previous = sandbox.path("levels/" + std::to_string(i - 1));
            stdfs::create_directory_symlink(level, previous / "a");
            stdfs::create_directory_symlink(level, previous / "b");
        }
    }
    // The root is itself a link, so the search must follow it too and still report paths that
    // begin with Songs.
    stdfs::create_directory_symlink(sandbox.path("levels/0"), songs);
    const std::vector<stdfs::path> files = listed(songs);
    ASSERT_EQ(files.size(), static_cast<std::size_t>(kDepth));
    // At each level "a" sorts before both "b" and "map.osu", so the first entry is the deepest
    // file, reached through 20 steps named "a" from level 0 to level 20.
    EXPECT_EQ(files.front(), songs / "a" / "a" / "a" / "a" / "a" / "a" / "a" / "a" / "a" / "a" / "a" / "a" /
                                 "a" / "a" / "a" / "a" / "a" / "a" / "a" / "a" / "map.osu");
}

TEST(ListOsuFiles, OnlyRegularFilesAreListed) {
    testing::Sandbox sandbox;
    const stdfs::path songs = sandbox.path("Songs");
    testing::write_file(songs / "Set" / "real.osu", "x");
    testing::write_file(sandbox.path("outside.osu"), "x");
    // Opening a FIFO for reading blocks until a writer appears, and /dev/zero never reaches an
    // end, so a caller that read either one would hang. The name alone must not be enough to list
    // an entry.
    ASSERT_EQ(::mkfifo((songs / "Set" / "fifo.osu").c_str(), 0600), 0);
    stdfs::create_symlink("/dev/zero", songs / "Set" / "zero.osu");
    // The type is that of the link's target: a link to a regular file is listed under the link's
    // own path, and one with no target is dropped.
    stdfs::create_symlink(sandbox.path("outside.osu"), songs / "Set" / "linked.osu");
    stdfs::create_symlink(sandbox.path("missing.osu"), songs / "Set" / "dangling.osu");
    EXPECT_EQ(listed(songs),
              (std::vector<stdfs::path>{songs / "Set" / "linked.osu", songs / "Set" / "real.osu"}));
}

TEST(NormalizeMatchText, LooseFormOfNames) {
    // Each run of separators becomes one blank, with none at either end, and the file extension
    // stays as a word: "abc.osr" gives "abc osr". Lower-casing may lengthen the text, as U+0130
    // becomes "i" plus U+0307, and that added mark is kept. The last sigma of a word becomes
    // U+03C3, not the final form U+03C2, so the mapping does not look at neighbouring letters.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {" Player - Artist - Title [Hard] (2024-01-01) OsuMania.osr",
         "player artist title hard 2024 01 01 osumania osr"},
        {"", ""},
        {" - [] ()", ""},
        {"abc.osr", "abc osr"},
        {"a.osr", "a osr"},
        {"__x__", "x"},
        {"Ab\t\tCd!!", "ab cd"},
        // Unicode letters and numbers, in their full lower-case mapping.
        {"\u00C9T\u00C9 \u00C0 PARIS", "\u00E9t\u00E9 \u00E0 paris"},
        {"\u0130stanbul", "i\u0307stanbul"},
        {"\u03A3\u039F\u03A3", "\u03C3\u03BF\u03C3"},
        {"\u30E9\u30D6\u30E9\u30A4\u30D6\uFF01\u30B5\u30F3\u30B7\u30E3\u30A4\u30F3",
         "\u30E9\u30D6\u30E9\u30A4\u30D6 \u30B5\u30F3\u30B7\u30E3\u30A4\u30F3"},
        {"\uFF21\uFF11 \u2160\u00B2\u00BD", "\uFF41\uFF11 \u2170\u00B2\u00BD"},
        // Symbols and marks are not alphanumeric; a combining mark of an alphabetic script is.
        {"a\u2605b\u266Ac", "a b c"},
        {"\u0915\u093F", "\u0915\u093F"},
        // Bytes that are not UTF-8 separate like punctuation.
        {"ab\xFF\xFE"
         "cd",
         "ab cd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_match_text(c.text), c.expected) << c.text;
    }
}

} // namespace
} // namespace pylo
