// Packing a beatmap set folder into a temporary .osz, checked with Info-ZIP's own tools.

#include "watch/mapset_pack.h"

#include "osu/md5_file.h"
#include "watch_fixture.h"

#include <gmock/gmock.h>

#include <fstream>
#include <unistd.h>

namespace pylo::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

class MapsetPackTest : public WatchTest {
  protected:
    void SetUp() override {
        WatchTest::SetUp();
        stable = make_install();
    }

    // Describes a beatmap by path and digest without looking at the disk, so tests can pass paths
    // that are missing, linked or outside Songs. The digest also starts the archive's file name.
    BeatmapInfo beatmap_at(const stdfs::path& osu) {
        BeatmapInfo b;
        b.md5 = kPiMd5;
        b.osu_path = osu;
        return b;
    }

    // The Songs folder passed here is the boundary that the set's folder must lie within.
    Result<stdfs::path> pack(const BeatmapInfo& b) {
        return package_local_mapset_osz(app->state().paths, b, stable.songs_dir);
    }

    OsuStablePaths stable;
};

TEST_F(MapsetPackTest, PacksSortedFilesWithFixedDateAndDeflateLeavingLinksOut) {
    const stdfs::path osu = add_map(kPiMap, "1 Jinjin - pi", "Jinjin - pi [4K Normal].osu");
    const stdfs::path set = osu.parent_path();
    write_file(set / "audio.mp3", std::string(100000, 'a'));
    write_file(set / "BG.jpg", "image");
    stdfs::create_directories(set / "SB" / "deep");
    write_file(set / "SB" / "deep" / "star.png", "star");
    write_file(set / "SB" / "a.png", "a");
    write_file(set / "it's \"quoted\".wav", "quote");
    write_file(set / "日本語.png", "unicode");
    write_file(box.path("outside.txt"), "secret outside the set");
    // Following this link would put a file from outside the set into an archive meant for upload.
    // The directory link below is the same risk for a whole folder.
    stdfs::create_symlink(box.path("outside.txt"), set / "linked.txt");
    stdfs::create_directories(box.path("elsewhere"));
    write_file(box.path("elsewhere/far.png"), "far");
    stdfs::create_directory_symlink(box.path("elsewhere"), set / "linkdir");
    ::mkfifo((set / "pipe").c_str(), 0600);

    // The folder now holds seven regular files, two links and a named pipe. Opening the pipe for
    // reading would block for lack of a writer, so it has to be recognised by its type and left
    // unopened.
    auto packed = pack(beatmap_at(osu));
    ASSERT_TRUE(packed.ok()) << packed.error().display();
    const stdfs::path archive = *packed;
    EXPECT_EQ(archive.parent_path(), app->state().paths.data_dir / "auto-render-local-mapsets");
    // The digest is followed by 36 characters of hexadecimal digits and hyphens, which differ from
    // one packing to the next.
    EXPECT_THAT(archive.filename().string(),
                ::testing::MatchesRegex(std::string(kPiMd5) + "-[0-9a-f-]{36}\\.osz"));

    const CommandOutput tested = run_command("unzip -t " + shell_quote(archive.string()));
    EXPECT_EQ(tested.status, 0) << tested.output;

    const CommandOutput names = run_command("zipinfo -1 " + shell_quote(archive.string()));
    ASSERT_EQ(names.status, 0) << names.output;
    // Entries are sorted by the bytes of their path: capitals come before small letters, and the
    // non-ASCII name comes last. Folders get no entries of their own.
    EXPECT_EQ(names.output, "BG.jpg\n"
                            "Jinjin - pi [4K Normal].osu\n"
                            "SB/a.png\n"
                            "SB/deep/star.png\n"
                            "audio.mp3\n"
                            "it's \"quoted\".wav\n"
                            "日本語.png\n");

    // The fixed time zone keeps the listed times the same on any machine.
    const CommandOutput listing = run_command("TZ=UTC zipinfo -l " + shell_quote(archive.string()));
    ASSERT_EQ(listing.status, 0) << listing.output;
    std::istringstream lines(listing.output);
    std::string line;
    int entries = 0;
    while (std::getline(lines, line)) {
        // Entry lines start with the file type, so this skips the listing's header and totals.
        if (line.empty() || (line[0] != '-' && line[0] != '?')) continue;
        ++entries;
        // Even files of a few bytes are deflated rather than stored.
        EXPECT_THAT(line, HasSubstr(" defN ")) << line;
        // 1 January 1980 is the earliest date the ZIP format can hold. Using it for each entry
        // keeps the files' own times out of the archive.
        EXPECT_THAT(line, HasSubstr(" 80-Jan-01 00:00 ")) << line;
    }
    // Without this count the loop would pass even if it had recognised no entry line.
    EXPECT_EQ(entries, 7) << listing.output;

    // The content comes back byte for byte.
    const CommandOutput osu_back = run_command("unzip -p " + shell_quote(archive.string()) +
                                               " 'Jinjin - pi \\[4K Normal\\].osu' | md5sum");
    // unzip reads member names as patterns, so the brackets are escaped in the command above.
    // Otherwise "[4K Normal]" would match a single character.
    EXPECT_THAT(osu_back.output, HasSubstr(kPiMd5));
}

TEST_F(MapsetPackTest, TwoPackingsMakeTwoArchives) {
    const stdfs::path osu = add_map(kPiMap, "1 pi", "pi.osu");
    auto first = pack(beatmap_at(osu));
    auto second = pack(beatmap_at(osu));
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(*first, *second);
    EXPECT_EQ(archives_left().size(), 2u);
}

TEST_F(MapsetPackTest, FileCountLimitIsInclusive) {
    const stdfs::path osu = add_map(kPiMap, "1 many", "pi.osu");
    // Adds 4095 files to the .osu, which makes exactly 4096.
    for (int i = 1; i < 4096; ++i)
        write_file(osu.parent_path() / ("f" + std::to_string(i)), "");
    auto packed = pack(beatmap_at(osu));
    ASSERT_TRUE(packed.ok()) << packed.error().display();
    // Removes the accepted archive so that the last check sees only what the refused packing
    // leaves behind.
    stdfs::remove(*packed);

    write_file(osu.parent_path() / "one-more", "");
    auto refused = pack(beatmap_at(osu));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AppError::process("local mapset has more than 4096 files"));
    EXPECT_TRUE(archives_left().empty());
}

TEST_F(MapsetPackTest, ContentOverTheLimitLeavesNoArchive) {
    const stdfs::path osu = add_map(kPiMap, "1 huge", "pi.osu");
    { std::ofstream sparse(osu.parent_path() / "huge.mp3", std::ios::binary); }
    // 512 MiB of holes with the .osu beside it: over the limit without using the disk.
    stdfs::resize_file(osu.parent_path() / "huge.mp3", kMaxMapsetContentBytes);
    auto refused = pack(beatmap_at(osu));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AppError::process("local mapset exceeds 512 MiB upload safety limit"));
    EXPECT_TRUE(archives_left().empty());
}

TEST_F(MapsetPackTest, RefusesFoldersThatAreNotOneSetInsideSongs) {
    // A stale cache entry that points outside Songs.
    stdfs::create_directories(box.path("Documents/private"));
    stdfs::copy_file(fixture(kPiMap), box.path("Documents/private/pi.osu"));
    // A .osu lying directly in Songs, whose parent would be all of Songs.
    stdfs::copy_file(fixture(kPiMap), stable.songs_dir / "loose.osu");
    // A set folder that is a link to a folder elsewhere.
    stdfs::create_directory_symlink(box.path("Documents/private"), stable.songs_dir / "2 linked set");

    // The set's folder must lie below Songs once links are resolved. The loose file's parent is
    // Songs itself, and the linked set looks right by its path but leads elsewhere, so comparing
    // the path text alone would accept it.
    for (const stdfs::path& osu : {box.path("Documents/private/pi.osu"), stable.songs_dir / "loose.osu",
                                   stable.songs_dir / "2 linked set" / "pi.osu"}) {
        auto refused = pack(beatmap_at(osu));
        ASSERT_FALSE(refused.ok()) << osu;
        EXPECT_EQ(refused.error(), AppError::process("resolved mapset directory is outside the Songs folder"))
            << osu;
    }
    EXPECT_TRUE(archives_left().empty());
}

TEST_F(MapsetPackTest, BeatmapFileMissingOrNotInTheSet) {
    const stdfs::path osu = add_map(kPiMap, "1 pi", "pi.osu");
    // The folder and another file remain, so what fails is reading the beatmap file itself,
    // reported as an I/O error.
    stdfs::remove(osu);
    write_file(osu.parent_path() / "audio.mp3", "a");
    auto gone = pack(beatmap_at(osu));
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind(), AppError::Kind::Io);

    // The .osu is a link: links are left out, so the set does not hold the beatmap file.
    stdfs::copy_file(fixture(kPiMap), box.path("real.osu"));
    stdfs::create_symlink(box.path("real.osu"), osu);
    auto linked = pack(beatmap_at(osu));
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error(),
              AppError::process("local mapset folder does not contain the replay beatmap file"));

    // A bare file name has an empty parent path. It gets its own message and is not taken to mean
    // the working directory.
    auto no_parent = pack(beatmap_at("pi.osu"));
    ASSERT_FALSE(no_parent.ok());
    EXPECT_EQ(no_parent.error(), AppError::process("resolved beatmap path has no parent mapset directory"));
    EXPECT_TRUE(archives_left().empty());
}

TEST_F(MapsetPackTest, StaleArchivesAreRemoved) {
    const stdfs::path dir = local_mapset_dir(app->state().paths);
    stdfs::create_directories(dir);
    write_file(dir / "old.osz", "x");
    // A name that goes on after .osz counts as a stale archive too, not just one that ends there.
    write_file(dir / "old.osz.Ab12Cd", "x");
    write_file(dir / "notes.txt", "kept");
    remove_stale_mapset_archives(app->state().paths);
    // The helper lists the text file as well, so where other tests expect an empty result, no file
    // of any kind was left.
    EXPECT_EQ(archives_left(), std::vector<stdfs::path>{dir / "notes.txt"});
}

// Characters outside the allowed set become underscores, and dots, underscores and hyphens are
// trimmed from the ends; if nothing is left the name is "mapset". A character of several bytes
// gives one underscore. The limit of 96 applies before the last trim: 95 x and "[abc" become 95 x
// and "_abc", are cut after the underscore, and then lose it.
TEST(SanitizeMapsetName, TableOfCases) {
    const std::pair<std::string, std::string> cases[] = {
        {"Jinjin - pi [4K Normal]", "Jinjin - pi _4K Normal"},
        {"[]**[]", "mapset"},
        {"", "mapset"},
        {"..hidden_-", "hidden"},
        {"日本 語", "mapset"},
        {"a日b", "a_b"},
        {"a/b\\c:d", "a_b_c_d"},
        {"570c730970513ca195c38f89e21d893f", "570c730970513ca195c38f89e21d893f"},
        {std::string(200, 'x'), std::string(96, 'x')},
        {std::string(95, 'x') + "[abc", std::string(95, 'x')},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(sanitize_mapset_name(in), out) << in;
}

TEST(ValidateMapsetRelativePath, TableOfCases) {
    const stdfs::path set = "/songs/1 set";
    EXPECT_EQ(*validate_mapset_relative_path(set, set / "SB" / "a.png"), "SB/a.png");
    // Spaces around a name are kept, because the entry must match the file on disk. Only a name
    // made of nothing but spaces is refused.
    EXPECT_EQ(*validate_mapset_relative_path(set, set / "  padded "), "  padded ");
    // A backslash is an ordinary character in a Linux file name but a separator on Windows, so it
    // is refused. The path with ".." still begins with the set's folder, so a prefix check would
    // not catch it and each component has to be looked at.
    const std::pair<stdfs::path, std::string> failures[] = {
        {"/songs/2 other/a.png", "local mapset file escaped the selected mapset directory"},
        {set / "back\\slash.png", "local mapset contains an invalid file name"},
        {set / "   ", "local mapset contains an invalid file name"},
        {set / ".." / "x", "local mapset contains an invalid relative path"},
        {set, "local mapset file has an empty relative path"},
    };
    for (const auto& [path, message] : failures) {
        auto r = validate_mapset_relative_path(set, path);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error(), AppError::process(message)) << path;
    }
}

} // namespace
} // namespace pylo::testing
