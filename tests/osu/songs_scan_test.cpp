/*
 * Checks update_songs_beatmap_cache, which searches a Songs folder and its subfolders, adds
 * beatmaps the cache lacks under their MD5, and returns how many it added. Each test lays out
 * files in a fake installation, starts from an empty or prepared cache, and then compares the
 * count and the entries. The main rules are that existing entries stay as they are and that the
 * outcome does not depend on thread timing.
 */
#include "osu/songs_scan.h"

#include "osu/beatmap_info.h"

#include "stable_install.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

namespace stdfs = std::filesystem;
using testing::kChemistry;
using testing::kFutureSon;
using testing::kPi;

// sandbox_ must be declared before install_: members are constructed in that order, and install_
// takes its folder from the sandbox. Each test gets a new fixture object and so a new pair.
class SongsScan : public ::testing::Test {
  protected:
    testing::Sandbox sandbox_;
    testing::StableInstall install_{sandbox_};
};

TEST_F(SongsScan, AddsEveryNewBeatmapOnceAndTheFirstListedOfEqualFiles) {
    const stdfs::path pi = install_.add_map(kPi, "1 Jinjin - pi", "Jinjin - pi [4K Normal].osu");
    // The same bytes give the same MD5, so this copy must neither add a second entry nor replace
    // the path of the one in folder "1".
    install_.add_map(kPi, "2 Jinjin - pi (copy)", "pi.OSU");
    const stdfs::path son = install_.add_map(kFutureSon, "3 ARCIEN/deep/er", "son.osu");
    install_.add_map(kChemistry, "4 Chemistry", "chemistry.osu.bak");
    testing::write_file(install_.songs() / "4 Chemistry" / "notes.txt", "not a beatmap");
    // The link's name ends in .osu but its target does not exist, so the scan must get past a file
    // it cannot open.
    stdfs::create_symlink(install_.songs() / "missing.osu",
                          install_.songs() / "4 Chemistry" / "dangling.osu");

    BeatmapCacheMap cache;
    EXPECT_EQ(update_songs_beatmap_cache(install_.songs(), cache), 2u);
    ASSERT_EQ(cache.size(), 2u);
    ASSERT_TRUE(cache.contains(kPi.md5));
    ASSERT_TRUE(cache.contains(kFutureSon.md5));
    EXPECT_EQ(cache.at(kPi.md5).osu_path, pi.string());
    EXPECT_EQ(cache.at(kPi.md5).difficulty_name, "4K Normal");
    EXPECT_EQ(cache.at(kFutureSon.md5).osu_path, son.string());
    EXPECT_EQ(cache.at(kFutureSon.md5).key_count, 4);

    // Everything is cached now: a second scan reads nothing, not even a file that changed since
    // (the scan never re-verifies; lookups do).
    testing::write_file(pi, "osu file format v14\n\n[Metadata]\nTitle:changed\n");
    // Comparing with a full copy also catches a changed field inside an entry, which the returned
    // 0 would not show.
    const BeatmapCacheMap before = cache;
    EXPECT_EQ(update_songs_beatmap_cache(install_.songs(), cache), 0u);
    EXPECT_EQ(cache, before);
}

TEST_F(SongsScan, AFileTheCacheAlreadyPointsToUnderAnotherSpellingIsSkipped) {
    const stdfs::path pi = install_.add_map(kPi, "1 Jinjin - pi", "pi.osu");
    CachedBeatmapEntry entry;
    std::string spelled = pi.string();
    // Turns "/a/pi.osu" into "\A\PI.OSU", so the path matches only if separators and ASCII case
    // are ignored.
    for (char& c : spelled) {
        if (c == '/')
            c = '\\';
        else if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    entry.osu_path = spelled;
    // The key is not the file's MD5, so only the path can make the scan skip the file.
    BeatmapCacheMap cache{{"some other key", entry}};
    EXPECT_EQ(update_songs_beatmap_cache(install_.songs(), cache), 0u);
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(SongsScan, ContentAlreadyCachedUnderAnotherPathKeepsItsEntry) {
    install_.add_map(kPi, "1 Jinjin - pi", "pi.osu");
    CachedBeatmapEntry elsewhere;
    elsewhere.osu_path = "/elsewhere/pi.osu";
    // A marker the real map would not supply: it would be lost if the scan rebuilt the entry.
    elsewhere.title = "kept";
    BeatmapCacheMap cache{{kPi.md5, elsewhere}};
    EXPECT_EQ(update_songs_beatmap_cache(install_.songs(), cache), 0u);
    EXPECT_EQ(cache.at(kPi.md5), elsewhere);
}

TEST_F(SongsScan, AnyNumberOfThreadsGivesTheSameCache) {
    // Many copies of a few contents in many folders: which copy wins must not depend on timing.
    for (int i = 0; i < 40; ++i) {
        // Folder names run from "set 100" down to "set 61". Index 0 and index 39 both pick kPi, so
        // its copies include the first and the last folder created.
        const auto& map = i % 3 == 0 ? kPi : i % 3 == 1 ? kFutureSon : kChemistry;
        install_.add_map(map, "set " + std::to_string(100 - i), "map.osu");
    }
    BeatmapCacheMap one_thread;
    EXPECT_EQ(update_songs_beatmap_cache(install_.songs(), one_thread, 1), 3u);
    // The single-threaded cache is the reference. A thread count of 0 must be accepted and give
    // the same winners.
    for (unsigned threads : {0u, 2u, 8u, 64u}) {
        SCOPED_TRACE(threads);
        BeatmapCacheMap cache;
        EXPECT_EQ(update_songs_beatmap_cache(install_.songs(), cache, threads), 3u);
        ASSERT_EQ(cache.size(), one_thread.size());
        for (const auto& [md5, entry] : one_thread)
            EXPECT_EQ(cache.at(md5).osu_path, entry.osu_path);
    }
    // "set 100" sorts before "set 61" byte by byte.
    EXPECT_EQ(one_thread.at(kPi.md5).osu_path, (install_.songs() / "set 100" / "map.osu").string());
}

TEST_F(SongsScan, AFolderNameThatIsNotUtf8NeverReachesTheCache) {
    // A cached path must name the file: the lossy display text of this one would not.
    install_.add_map(kPi, "Jinjin \xE9 pi", "pi.osu");
    // A map with a valid path next to the bad one: skipping one folder must not cost the other its
    // entry.
    install_.add_map(kFutureSon, "ARCIEN", "son.osu");
    BeatmapCacheMap cache;
    EXPECT_EQ(update_songs_beatmap_cache(install_.songs(), cache), 1u);
    EXPECT_FALSE(cache.contains(kPi.md5));
    EXPECT_TRUE(cache.contains(kFutureSon.md5));
    for (const auto& [md5, entry] : cache)
        EXPECT_TRUE(stdfs::exists(stdfs::path(entry.osu_path))) << entry.osu_path;
}

TEST_F(SongsScan, AMissingSongsFolderAddsNothing) {
    BeatmapCacheMap cache;
    // A folder that does not exist counts as nothing to add; the call still returns normally.
    EXPECT_EQ(update_songs_beatmap_cache(install_.songs() / "absent", cache), 0u);
    EXPECT_TRUE(cache.empty());
}

} // namespace
} // namespace pylo
