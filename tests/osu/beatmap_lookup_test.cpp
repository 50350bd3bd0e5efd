/*
 * Drives the two lookups that turn a beatmap MD5 into a BeatmapInfo, one through the cache and the
 * osu!.db index, the other through the folder names in Songs. Each test puts maps on disk in a
 * sandboxed install, seeds the cache or an index where it needs them, runs a lookup and then
 * checks both the answer and the state of the cache. The lookups write their hits into the cache
 * they are given, so the order of calls within a test matters. A result has three outcomes kept
 * apart throughout: a map, an empty optional, and an error.
 */
#include "osu/beatmap_lookup.h"

#include "osu/md5_file.h"

#include "stable_install.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

namespace stdfs = std::filesystem;
using testing::DbEntrySpec;
using testing::kChemistry;
using testing::kFutureSon;
using testing::kPi;

using Found = Result<std::optional<BeatmapInfo>>;

// GoogleTest builds a new fixture object for each test, so neither cache entries nor installed
// maps carry over from one test to the next.
class BeatmapLookup : public ::testing::Test {
  protected:
    testing::Sandbox sandbox_;
    // Built from sandbox_, so it has to be declared after it; members are initialised in
    // declaration order.
    testing::StableInstall install_{sandbox_};
    BeatmapCacheMap cache_;

    // Uses EXPECT because ASSERT cannot return from a function with a value. On failure it hands
    // back a default BeatmapInfo, so the caller's field checks fail as well instead of
    // dereferencing an empty optional.
    static BeatmapInfo expect_found(const Found& r) {
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
        EXPECT_TRUE(r.ok() && r->has_value()) << "nothing found";
        return r.ok() && r->has_value() ? **r : BeatmapInfo{};
    }
    // "Nothing found" is a successful result holding an empty optional; a lookup that returns an
    // error fails both expectations.
    static void expect_nothing(const Found& r) {
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
        EXPECT_TRUE(r.ok() && !r->has_value());
    }

    OsuDbIndex index_of(std::string md5, std::string folder, std::string file) {
        OsuDbIndex index;
        // The map takes the file before the folder, the reverse of this helper's parameter order.
        // Both are strings, so a swap would still compile.
        index.beatmaps.insert_or_assign(md5, file, folder);
        return index;
    }

    // A cache entry for `path` whose title shows that a result came from the cache.
    void cache_at(const char* md5, const stdfs::path& path) {
        CachedBeatmapEntry entry;
        entry.osu_path = path.string();
        entry.title = "from the cache";
        // Overwrites an entry already stored under this MD5, which lets a test put a stale entry
        // back after a lookup has replaced it.
        cache_[md5] = entry;
    }
};

TEST_F(BeatmapLookup, ACacheHitIsVerifiedByItsHashAndLeavesTheCacheAlone) {
    const stdfs::path pi = install_.add_map(kPi, "1 Jinjin - pi", "pi.osu");
    cache_at(kPi.md5, pi);
    // Copied before the lookup so that the comparison below shows an entry that was added, dropped
    // or changed.
    const BeatmapCacheMap before = cache_;
    // An index that would lead elsewhere is not consulted.
    const OsuDbIndex index = index_of(kPi.md5, "nowhere", "pi.osu");

    const BeatmapInfo info = expect_found(find_beatmap_by_md5(install_.paths(), cache_, &index, kPi.md5));
    EXPECT_EQ(info.title, "from the cache");
    // cache_at() sets no MD5 in the entry itself, so this value cannot have been copied from one
    // of its fields.
    EXPECT_EQ(info.md5, kPi.md5);
    EXPECT_EQ(info.osu_path, pi);
    EXPECT_EQ(cache_, before);

    // Letter case of the request does not matter; the result carries the computed lower-case MD5.
    std::string upper = kPi.md5;
    // std::toupper is undefined for negative values other than EOF, hence the detour through
    // unsigned char.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(expect_found(find_beatmap_by_md5(install_.paths(), cache_, nullptr, upper)).md5, kPi.md5);
}

TEST_F(BeatmapLookup, AStaleCacheEntryFallsThroughToTheIndexWhoseHitReplacesIt) {
    const stdfs::path edited = install_.add_map(kPi, "1 Jinjin - pi", "pi.osu");
    cache_at(kPi.md5, edited);
    // Appending after the entry was made changes the file's digest while its path stays valid,
    // which is what makes the entry stale.
    testing::write_file(edited, testing::read_file(edited) + "\r\n// edited in the editor\r\n");
    const stdfs::path original = install_.add_map(kPi, "2 Jinjin - pi", "pi.osu");
    const OsuDbIndex index = index_of(kPi.md5, "2 Jinjin - pi", "pi.osu");

    const BeatmapInfo info = expect_found(find_beatmap_by_md5(install_.paths(), cache_, &index, kPi.md5));
    EXPECT_EQ(info.osu_path, original);
    // "pi" is the title in the beatmap itself; the marker title would mean the stale entry had
    // been used.
    EXPECT_EQ(info.title, "pi");
    // The hit takes over the existing key, so the size stays 1.
    ASSERT_EQ(cache_.size(), 1u);
    EXPECT_EQ(cache_.at(kPi.md5).osu_path, original.string());
    EXPECT_EQ(cache_.at(kPi.md5).title, "pi");

    // Without an index hit the stale entry stays as it was.
    cache_at(kPi.md5, edited);
    const OsuDbIndex unrelated = index_of("other", "x", "y");
    // The folder "2 Jinjin - pi" still holds a file with this very MD5, yet it is not found: a
    // lookup by MD5 goes where the cache or the index points and does not search Songs.
    expect_nothing(find_beatmap_by_md5(install_.paths(), cache_, &unrelated, kPi.md5));
    EXPECT_EQ(cache_.at(kPi.md5).title, "from the cache");
}

TEST_F(BeatmapLookup, AnIndexHitIsInsertedIntoTheCacheSoTheNextLookupIsACacheHit) {
    const stdfs::path son = install_.add_map(kFutureSon, "1638954 ARCIEN - Future Son", "son.osu");
    const OsuDbIndex index = index_of(kFutureSon.md5, "1638954 ARCIEN - Future Son", "son.osu");

    const BeatmapInfo info =
        expect_found(find_beatmap_by_md5(install_.paths(), cache_, &index, kFutureSon.md5));
    EXPECT_EQ(info.osu_path, son);
    EXPECT_EQ(info.version, "Hard");
    ASSERT_TRUE(cache_.contains(kFutureSon.md5));
    EXPECT_TRUE(cache_.at(kFutureSon.md5).last_verified_at.ends_with("+00:00"));

    // With no index and no osu!.db in the install, the cache is the sole source left. Comparing
    // the whole BeatmapInfo shows that the entry kept what the first lookup returned.
    EXPECT_EQ(expect_found(find_beatmap_by_md5(install_.paths(), cache_, nullptr, kFutureSon.md5)), info);
}

TEST_F(BeatmapLookup, WithoutAnIndexTheRootsOsuDbIsReadForTheLookup) {
    install_.add_map(kChemistry, "994104 James Landino - Reaction", "chemistry.osu");
    // Has to run before write_osu_db(). The map is already on disk, so the empty result comes from
    // the absent database and not from an absent file.
    expect_nothing(find_beatmap_by_md5(install_.paths(), cache_, nullptr, kChemistry.md5)); // no osu!.db
    install_.write_osu_db({DbEntrySpec{
        .md5 = kChemistry.md5, .osu_file = "chemistry.osu", .folder = "994104 James Landino - Reaction"}});
    EXPECT_EQ(expect_found(find_beatmap_by_md5(install_.paths(), cache_, nullptr, kChemistry.md5)).key_count,
              7);
    EXPECT_TRUE(cache_.contains(kChemistry.md5));

    // A broken osu!.db only means nothing found.
    cache_.clear();
    testing::write_file(install_.paths().root / "osu!.db", "broken");
    expect_nothing(find_beatmap_by_md5(install_.paths(), cache_, nullptr, kChemistry.md5));
}

TEST_F(BeatmapLookup, RequestsThatDoNotMatchTheComputedDigest) {
    const stdfs::path pi = install_.add_map(kPi, "1 Jinjin - pi", "pi.osu");
    cache_at(kPi.md5, pi);
    const OsuDbIndex index = index_of(kPi.md5, "1 Jinjin - pi", "pi.osu");
    // Blanks around the MD5 still find the entry and the index key, but never match the digest.
    const std::string padded = std::string(" ") + kPi.md5 + " ";
    // Cache and index both lead to pi.osu, whose digest has no blanks, so comparing it with the
    // request as given fails on both routes.
    expect_nothing(find_beatmap_by_md5(install_.paths(), cache_, &index, padded));
    // An index entry whose file has other content.
    const OsuDbIndex wrong = index_of(kFutureSon.md5, "1 Jinjin - pi", "pi.osu");
    expect_nothing(find_beatmap_by_md5(install_.paths(), cache_, &wrong, kFutureSon.md5));
    // Neither failed lookup added an entry or removed the existing one.
    EXPECT_EQ(cache_.size(), 1u);
}

TEST_F(BeatmapLookup, IndexEntriesThatLeadOutOfSongsAreNeverRead) {
    // A real beatmap right beside Songs, and a link inside Songs that leads to it.
    const stdfs::path outside = install_.paths().root / "outside" / "pi.osu";
    stdfs::create_directories(outside.parent_path());
    // A true copy with the requested MD5, so its content gives no reason to refuse it; its
    // location does.
    stdfs::copy_file(testing::osu_fixture(kPi.relative), outside);
    stdfs::create_directory_symlink(outside.parent_path(), install_.songs() / "linked");

    const struct {
        const char* name;
        // Owns its text because path::string() returns a temporary, which a const char* would
        // outlive.
        std::string folder;
    } cases[] = {
        {"parent segments", "../outside"},
        {"absolute folder", outside.parent_path().string()},
        {"link out of Songs", "linked"},
        {"missing folder", "absent"},
    };
    // An absolute folder matters because joining it to a path with operator/ discards the left
    // side, so Songs would drop out. The missing folder would lie inside Songs and shows that a
    // path that does not exist gives an empty result, not an error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OsuDbIndex index = index_of(kPi.md5, c.folder, "pi.osu");
        expect_nothing(find_beatmap_by_md5(install_.paths(), cache_, &index, kPi.md5));
        EXPECT_TRUE(cache_.empty());
    }
}

TEST_F(BeatmapLookup, CachedPathsOutsideSongsAreNotFollowed) {
    const stdfs::path outside = install_.paths().root / "outside" / "pi.osu";
    stdfs::create_directories(outside.parent_path());
    stdfs::copy_file(testing::osu_fixture(kPi.relative), outside);
    const stdfs::path inside = install_.add_map(kPi, "1 Jinjin - pi", "pi.osu");
    const OsuDbIndex unrelated = index_of("x", "y", "z");
    // The second path begins with the Songs folder and leaves it through "..", so comparing
    // prefixes of the unresolved text would let it through.
    for (const stdfs::path& path : {outside, install_.songs() / ".." / "outside" / "pi.osu"}) {
        SCOPED_TRACE(path.string());
        cache_at(kPi.md5, path);
        expect_nothing(find_beatmap_by_md5(install_.paths(), cache_, &unrelated, kPi.md5));
    }
    // The index still finds the copy inside Songs, which then replaces the entry.
    const OsuDbIndex index = index_of(kPi.md5, "1 Jinjin - pi", "pi.osu");
    EXPECT_EQ(expect_found(find_beatmap_by_md5(install_.paths(), cache_, &index, kPi.md5)).osu_path, inside);
    EXPECT_EQ(cache_.at(kPi.md5).osu_path, inside.string());
}

TEST_F(BeatmapLookup, ACachedFileThatCannotBeHashedEndsTheLookupWithItsError) {
    const stdfs::path pi = install_.add_map(kPi, "1 Jinjin - pi", "pi.osu");
    stdfs::permissions(pi, stdfs::perms::none);
    // A privileged user such as root can read the file despite its permissions, and then there is
    // no failure to test.
    if (md5_file_hex(pi).ok()) GTEST_SKIP() << "permissions do not stop this user from reading";
    cache_at(kPi.md5, pi);
    const OsuDbIndex index = index_of(kPi.md5, "1 Jinjin - pi", "pi.osu");
    // Unlike a stale entry, which falls through to the index, a cached file that cannot be read
    // makes the lookup return an Io error.
    const Found r = find_beatmap_by_md5(install_.paths(), cache_, &index, kPi.md5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
}

TEST_F(BeatmapLookup, AReplayIsFoundByItsFileName) {
    const stdfs::path pi =
        install_.add_map(kPi, "123456 Jinjin - pi", "Jinjin - pi (Mapper) [4K Normal].osu");
    // Shares the matching folder but has another MD5, so the folder name alone does not settle
    // which file is meant.
    install_.add_map(kFutureSon, "123456 Jinjin - pi", "another difficulty.osu");
    // Has the requested content, but its folder name does not occur in the replay name.
    install_.add_map(kPi, "7 Someone Else - Song", "pi.osu");
    const char* replay = "lxLucasxl - Jinjin - pi [4K Normal] (2021-05-12) OsuMania.osr";

    const BeatmapInfo info =
        expect_found(find_beatmap_by_replay_name(install_.paths(), cache_, kPi.md5, replay));
    EXPECT_EQ(info.osu_path, pi);
    EXPECT_EQ(info.md5, kPi.md5);
    ASSERT_TRUE(cache_.contains(kPi.md5));
    EXPECT_EQ(cache_.at(kPi.md5).osu_path, pi.string());

    // The MD5 must match a file of a matching folder.
    cache_.clear();
    // The replay name still leads to the "Jinjin - pi" folder, but neither file there has this
    // MD5.
    expect_nothing(find_beatmap_by_replay_name(install_.paths(), cache_, kChemistry.md5, replay));
    EXPECT_TRUE(cache_.empty());
}

TEST_F(BeatmapLookup, OfTwoMatchingFoldersTheOneThatSortsFirstIsUsed) {
    const stdfs::path first = install_.add_map(kPi, "1 Some Artist - Some Song", "a.osu");
    // Same content and same name after the number, so both folders qualify and the order "1 ..."
    // before "2 ..." decides.
    install_.add_map(kPi, "2 Some Artist - Some Song", "a.osu");
    const BeatmapInfo info = expect_found(
        find_beatmap_by_replay_name(install_.paths(), cache_, kPi.md5,
                                    "Player - Some Artist - Some Song [4K Hard] (2024-05-01) OsuMania.osr"));
    EXPECT_EQ(info.osu_path, first);
}

TEST_F(BeatmapLookup, ShortNamesAreNeverMatched) {
    install_.add_map(kPi, "1234 AB", "pi.osu");
    // Both folders hold the MD5 requested from them below, so it is the length of their names that
    // keeps them from being found.
    install_.add_map(kFutureSon, "99 abc", "son.osu");
    // The folder "1234 AB" normalises to "ab", too short to be a candidate.
    expect_nothing(find_beatmap_by_replay_name(install_.paths(), cache_, kPi.md5, "player - ab [x].osr"));
    // "abc.osr" gives "abc osr" (7 bytes) and is searched: "abc" (3 bytes) is no candidate either.
    expect_nothing(find_beatmap_by_replay_name(install_.paths(), cache_, kFutureSon.md5, "abc.osr"));
    // Without its number this folder gives "abc osr", equal to the searched name and long enough
    // to be a candidate, so the same request now succeeds.
    install_.add_map(kFutureSon, "5 abc osr", "son.osu");
    EXPECT_TRUE(
        find_beatmap_by_replay_name(install_.paths(), cache_, kFutureSon.md5, "abc.osr")->has_value());
}

TEST_F(BeatmapLookup, NoSongsFolderMeansNothingFound) {
    OsuStablePaths paths = install_.paths();
    // Changes a copy of the paths, leaving the install alone. A Songs folder that does not exist
    // counts as an empty one, not as an Io error.
    paths.songs_dir /= "absent";
    expect_nothing(find_beatmap_by_replay_name(paths, cache_, kPi.md5, "Player - Jinjin - pi.osr"));
}

} // namespace
} // namespace pylo
