/*
 * Checks a beatmap cache kept as one JSON object that maps an MD5 to an entry. The
 * BeatmapCacheFile tests save and load through real files in a sandbox and compare exact text,
 * rejected content and what a failed write leaves behind. Their broken inputs are mostly edits of
 * the valid text from sample_members(), so that a rejection can be traced to one change. The
 * BeatmapCacheMapOps tests touch no files: they cover how keys are normalised on insert and
 * lookup, how timestamps are written and how paths are compared.
 */
#include "osu/beatmap_cache.h"

#include "platform/fs.h"
#include "state/paths.h"

#include "osu_files.h"
#include "stable_install.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pylo {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono;
using testing::osu_fixture;

// The values put the writer to the test: a quote and a backslash that need escaping, a negative
// id, whole doubles that must keep their ".0" and a bpm large enough for an exponent.
CachedBeatmapEntry sample_entry() {
    CachedBeatmapEntry e;
    e.osu_path = "/osu!/Songs/1 A - B/A - B [Hard].osu";
    e.beatmap_id = -1;
    e.beatmap_set_id = 1234567;
    e.artist = "Art \"ist\"";
    e.title = "Ti\\tle";
    e.difficulty_name = "Hard";
    e.key_count = 7;
    e.long_note_count = 522;
    e.normal_note_count = 585;
    e.hp = 8.0;
    e.cs = 7.0;
    e.od = 7.5;
    e.bpm = 1e21;
    e.duration_ms = 116000;
    e.last_verified_at = "2024-05-01T12:00:00.250+00:00";
    return e;
}

// The full member list of sample_entry() as JSON text, to edit into broken variants.
std::string sample_members() {
    // The tests below cut and replace exact pieces of this text, so its spacing and member order
    // matter to them. cs, od and bpm are written as integers on purpose of the number check
    // further down.
    return R"("osuPath": "/a.osu", "beatmapId": 1, "beatmapSetId": 2, "artist": "A", "title": "T",)"
           R"( "difficultyName": "D", "keyCount": 4, "longNoteCount": 5, "normalNoteCount": 6,)"
           R"( "hp": 7.5, "cs": 4, "od": 8, "bpm": 180, "durationMs": 9, "lastVerifiedAt": "x")";
}

std::string one_entry_file(const std::string& members) {
    return "{\"570c730970513ca195c38f89e21d893f\": {" + members + "}}";
}

class BeatmapCacheFile : public ::testing::Test {
  protected:
    // Must be declared before paths_, whose initialiser uses it. Each test gets a fixture object
    // of its own.
    testing::Sandbox sandbox_;
    ProjectPaths paths_ = project_paths_under(sandbox_.path("roaming"), sandbox_.path("local"));

    void write_cache(std::string_view text) { testing::write_file(paths_.beatmap_cache_file, text); }
    BeatmapCacheMap load() {
        Result<LoadedBeatmapCache> r = load_beatmap_cache(paths_);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
        // A failed load returns one made-up entry, so a test that expects an empty cache cannot
        // mistake the failure for one. The damaged flag is dropped here; tests that need it call
        // load_beatmap_cache themselves.
        return r.ok() ? r->map : BeatmapCacheMap{{"load failed", {}}};
    }
};

TEST_F(BeatmapCacheFile, MissingFileLoadsEmptyAndEmptyMapSavesAsBracesCreatingTheFolder) {
    EXPECT_TRUE(load().empty());
    // Loading alone must not create the folder; the save below does.
    ASSERT_FALSE(stdfs::exists(paths_.data_dir));
    ASSERT_TRUE(save_beatmap_cache(paths_, {}).ok());
    EXPECT_EQ(testing::read_file(paths_.beatmap_cache_file), "{}");
    EXPECT_TRUE(load().empty());
}

TEST_F(BeatmapCacheFile, WritesTheDocumentedFormAndReadsItBack) {
    const BeatmapCacheMap cache{{"570c730970513ca195c38f89e21d893f", sample_entry()}};
    ASSERT_TRUE(save_beatmap_cache(paths_, cache).ok());
    // Compared as exact text, which fixes the member order, the two-space indent, the number forms
    // and the lack of a newline at the end.
    EXPECT_EQ(testing::read_file(paths_.beatmap_cache_file),
              "{\n"
              "  \"570c730970513ca195c38f89e21d893f\": {\n"
              "    \"osuPath\": \"/osu!/Songs/1 A - B/A - B [Hard].osu\",\n"
              "    \"beatmapId\": -1,\n"
              "    \"beatmapSetId\": 1234567,\n"
              "    \"artist\": \"Art \\\"ist\\\"\",\n"
              "    \"title\": \"Ti\\\\tle\",\n"
              "    \"difficultyName\": \"Hard\",\n"
              "    \"keyCount\": 7,\n"
              "    \"longNoteCount\": 522,\n"
              "    \"normalNoteCount\": 585,\n"
              "    \"hp\": 8.0,\n"
              "    \"cs\": 7.0,\n"
              "    \"od\": 7.5,\n"
              "    \"bpm\": 1e21,\n"
              "    \"durationMs\": 116000,\n"
              "    \"lastVerifiedAt\": \"2024-05-01T12:00:00.250+00:00\"\n"
              "  }\n"
              "}");
    EXPECT_EQ(load(), cache);
}

TEST_F(BeatmapCacheFile, RoundTripOfEntriesBuiltFromRealBeatmaps) {
    BeatmapCacheMap cache;
    for (const auto& map : {testing::kPi, testing::kChemistry, testing::kRebirth}) {
        Result<BeatmapInfo> info = parse_osu_file(osu_fixture(map.relative), map.md5);
        ASSERT_TRUE(info.ok());
        // The entry also gets its verification time here, so the comparison after loading covers a
        // freshly made timestamp too.
        insert_cached_beatmap(cache, *info);
    }
    ASSERT_EQ(cache.size(), 3u);
    ASSERT_TRUE(save_beatmap_cache(paths_, cache).ok());
    const BeatmapCacheMap loaded = load();
    EXPECT_EQ(loaded, cache);

    // And back to the BeatmapInfo the entry was built from.
    Result<BeatmapInfo> chemistry =
        parse_osu_file(osu_fixture(testing::kChemistry.relative), testing::kChemistry.md5);
    ASSERT_TRUE(chemistry.ok());
    ASSERT_TRUE(loaded.contains(testing::kChemistry.md5));
    // The MD5 is passed separately because the entry does not hold it; it exists only as the key.
    EXPECT_EQ(beatmap_info_from_cache_entry(testing::kChemistry.md5, loaded.at(testing::kChemistry.md5)),
              *chemistry);
}

TEST_F(BeatmapCacheFile, ContentThatIsNotAValidCacheLoadsEmptyAndIsLeftUntilTheNextSave) {
    const std::string members = sample_members();
    // Erases from the member's name through the next comma, so it suits only a member that has one
    // after it. The last member, lastVerifiedAt, is therefore removed with replaced(), together
    // with the comma before it.
    auto without = [&](std::string_view member) {
        std::string m = members;
        const auto at = m.find(member);
        m.erase(at, m.find(',', at) + 1 - at);
        return m;
    };
    // If the text is not found, std::string::replace throws, so a case that no longer matches
    // sample_members() fails instead of testing the unedited text.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string m = members;
        m.replace(m.find(from), from.size(), to);
        return m;
    };
    const std::string good = one_entry_file(members);
    // Shows that the unedited text is accepted; otherwise the cases below could all be rejected
    // for a reason they share.
    ASSERT_EQ(parse_beatmap_cache(good).value_or(BeatmapCacheMap{}).size(), 1u);

    // One bad entry empties the whole cache, not just itself. 9223372036854775808 is one above the
    // largest signed 64-bit value. A member given twice is rejected, while a top-level key given
    // twice is accepted, as the next test shows.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF" + good},
        {"text after the object", good + " x"},
        {"a second document", good + "{}"},
        {"cut short", good.substr(0, good.size() - 1)},
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"not an object", "[]"},
        {"an entry that is a number", R"({"a": 1})"},
        {"title missing", one_entry_file(without("\"title\""))},
        {"lastVerifiedAt missing", one_entry_file(replaced(", \"lastVerifiedAt\": \"x\"", ""))},
        {"keyCount 300", one_entry_file(replaced("\"keyCount\": 4", "\"keyCount\": 300"))},
        {"negative count", one_entry_file(replaced("\"longNoteCount\": 5", "\"longNoteCount\": -5"))},
        {"hp null", one_entry_file(replaced("\"hp\": 7.5", "\"hp\": null"))},
        {"beatmapId as a float", one_entry_file(replaced("\"beatmapId\": 1", "\"beatmapId\": 1.0"))},
        {"beatmapId beyond i64",
         one_entry_file(replaced("\"beatmapId\": 1", "\"beatmapId\": 9223372036854775808"))},
        {"title as a number", one_entry_file(replaced("\"title\": \"T\"", "\"title\": 5"))},
        {"a member given twice", one_entry_file(members + ", \"artist\": \"B\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_cache(c.text);
        EXPECT_TRUE(load().empty());
        // Loading must not rewrite or delete what it could not use.
        EXPECT_EQ(testing::read_file(paths_.beatmap_cache_file), c.text);
    }

    // The next save replaces the broken file.
    ASSERT_TRUE(save_beatmap_cache(paths_, {{"k", sample_entry()}}).ok());
    EXPECT_EQ(load().size(), 1u);
}

TEST_F(BeatmapCacheFile, LenientMembersKeysAsTheyStandAndTheLaterOfTwoKeys) {
    std::string optional_missing = sample_members();
    const auto hp_at = optional_missing.find(" \"hp\"");
    // Removes hp, cs, od, bpm and durationMs in one cut. The comma after normalNoteCount stays, so
    // the text is still valid JSON.
    optional_missing.erase(hp_at, optional_missing.find(" \"lastVerifiedAt\"") - hp_at);
    std::string later = sample_members();
    later.replace(later.find("\"T\""), 3, "\"later\"");
    write_cache(R"({"UPPER": {)" + optional_missing + R"(}, "k": {"extra": [1, {"x": null}], )" +
                sample_members() + R"(}, "k": {)" + later + "}}");

    const BeatmapCacheMap cache = load();
    // Three entries are in the file, but the second "k" replaces the first.
    ASSERT_EQ(cache.size(), 2u);
    const CachedBeatmapEntry& upper = cache.at("UPPER");
    EXPECT_EQ(upper.hp, 0.0);
    EXPECT_EQ(upper.cs, 0.0);
    EXPECT_EQ(upper.od, 0.0);
    EXPECT_EQ(upper.bpm, 0.0);
    EXPECT_EQ(upper.duration_ms, 0u);
    EXPECT_EQ(upper.key_count, 4);
    EXPECT_EQ(cache.at("k").title, "later");
    EXPECT_EQ(cache.at("k").cs, 4.0); // an integer is a number too

    // Keys are kept as stored: the upper-case one is never found by a lookup.
    EXPECT_FALSE(lookup_cached_beatmap(cache, "UPPER").has_value());
    EXPECT_FALSE(lookup_cached_beatmap(cache, "upper").has_value());

    // Unknown members are dropped by the next save.
    ASSERT_TRUE(save_beatmap_cache(paths_, cache).ok());
    EXPECT_EQ(testing::read_file(paths_.beatmap_cache_file).find("extra"), std::string::npos);
}

// Damage of any kind reads as an empty, damaged cache that the next save replaces; only a file
// that cannot be read at all fails the load.
TEST_F(BeatmapCacheFile, DamagedContentLoadsEmptyAndMarkedSoThatItIsRebuilt) {
    // Offset 20 lies inside the key, which spans offsets 2 to 33, and 0xFF cannot occur in UTF-8.
    // The cut at 60 ends just after the opening quote of "beatmapId".
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"one byte not UTF-8", one_entry_file(sample_members()).insert(20, "\xFF")},
        {"cut", one_entry_file(sample_members()).substr(0, 60)},
        {"empty", ""},
        {"an entry of a wrong type", one_entry_file(R"("osuPath": 1)")},
    };
    for (const auto& c : cases) {
        write_cache(c.bytes);
        Result<LoadedBeatmapCache> r = load_beatmap_cache(paths_);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_TRUE(r->damaged) << c.name;
        EXPECT_TRUE(r->map.empty()) << c.name;
    }
    // The same text undamaged, to show that the flag is not simply set on every load.
    write_cache(one_entry_file(sample_members()));
    Result<LoadedBeatmapCache> whole = load_beatmap_cache(paths_);
    ASSERT_TRUE(whole.ok());
    EXPECT_FALSE(whole->damaged);
    EXPECT_EQ(whole->map.size(), 1u);

    stdfs::remove(paths_.beatmap_cache_file);
    // A folder under the file's name exists but cannot be read as a file, so this is an error and
    // not damage.
    stdfs::create_directory(paths_.beatmap_cache_file);
    Result<LoadedBeatmapCache> folder = load_beatmap_cache(paths_);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().kind(), AppError::Kind::Io);
}

TEST_F(BeatmapCacheFile, AFailedWriteLeavesTheOldFileWhole) {
    const BeatmapCacheMap old{{"570c730970513ca195c38f89e21d893f", sample_entry()}};
    ASSERT_TRUE(save_beatmap_cache(paths_, old).ok());
    BeatmapCacheMap bigger = old;
    for (int i = 0; i < 50; ++i)
        bigger.emplace("key" + std::to_string(i), sample_entry());

    // The 51 entries take far more than 100 bytes, so the write breaks off partway.
    fs::inject_write_failure_after(100);
    const Status cut = save_beatmap_cache(paths_, bigger);
    // Switched off before the assertion, which would leave the test on failure with the limit
    // still in force for later saves.
    fs::inject_write_failure_after(-1);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind(), AppError::Kind::Io);
    // Had the save written straight over the old file, 100 bytes of cut JSON would remain and load
    // as empty.
    EXPECT_EQ(load(), old);
    // No temporary file is left beside it.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(paths_.data_dir))
        ++files;
    // The one file is the cache itself.
    EXPECT_EQ(files, 1u);
}

TEST_F(BeatmapCacheFile, SavingWhereTheDataFolderCannotBeMadeIsAnIoError) {
    // A folder cannot be created below a plain file, so the save fails before there is anywhere to
    // write.
    testing::write_file(paths_.data_dir.parent_path(), "a file where the folder's parent should be");
    const Status s = save_beatmap_cache(paths_, {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), AppError::Kind::Io);
}

TEST_F(BeatmapCacheFile, ValuesThatAreNotFiniteAreStoredAsZeroSoTheFileStillLoads) {
    CachedBeatmapEntry e = sample_entry();
    // JSON has no form for infinity or NaN, and a null in hp makes the whole cache load empty, as
    // tested above. Storing 0 costs one value instead of every entry.
    e.hp = std::numeric_limits<double>::infinity();
    e.cs = -std::numeric_limits<double>::infinity();
    e.od = std::numeric_limits<double>::quiet_NaN();
    e.bpm = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(save_beatmap_cache(paths_, {{"k", e}}).ok());
    const BeatmapCacheMap cache = load();
    ASSERT_EQ(cache.size(), 1u);
    const CachedBeatmapEntry& back = cache.at("k");
    EXPECT_EQ(back.hp, 0.0);
    EXPECT_EQ(back.cs, 0.0);
    EXPECT_EQ(back.od, 0.0);
    EXPECT_EQ(back.bpm, 0.0);
    EXPECT_EQ(back.title, e.title);
}

TEST(BeatmapCacheMapOps, LookupAndInsertNormaliseTheMd5) {
    BeatmapInfo info;
    // The space, the tab and the ideographic space U+3000 must all go, so trimming is not limited
    // to ASCII blanks.
    info.md5 = " \t570C730970513CA195C38F89E21D893F\u3000";
    info.title = "pi";
    info.version = "4K Normal";
    info.osu_path = "/Songs/1 Jinjin - pi/Jinjin - pi [4K Normal].osu";
    BeatmapCacheMap cache;
    insert_cached_beatmap(cache, info);
    ASSERT_TRUE(cache.contains("570c730970513ca195c38f89e21d893f"));
    const auto found = lookup_cached_beatmap(cache, "  570C730970513ca195c38f89e21d893f ");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->difficulty_name, "4K Normal");
    EXPECT_EQ(found->osu_path, "/Songs/1 Jinjin - pi/Jinjin - pi [4K Normal].osu");
    // The info carries no time; the insert stamps the entry itself.
    EXPECT_TRUE(found->last_verified_at.ends_with("+00:00"));
    // One digit short: a lookup needs the whole key, not a prefix.
    EXPECT_FALSE(lookup_cached_beatmap(cache, "570c730970513ca195c38f89e21d893").has_value());

    // Inserting again replaces the entry.
    info.title = "pi (edited)";
    insert_cached_beatmap(cache, info);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.begin()->second.title, "pi (edited)");
}

TEST(BeatmapCacheMapOps, PathsThatAreNotUtf8AreNotStored) {
    // Their display text ("caf\uFFFD.osu") would name a file that does not exist.
    BeatmapInfo info;
    // Not a real MD5, yet it works as a key: the insert does not check the length.
    info.md5 = "abc";
    // A lone 0xE9 announces a three-byte UTF-8 sequence that the "." breaks off. The path below
    // spells the same letter correctly as 0xC3 0xA9. The skipped insert reports nothing; the map
    // just stays as it was.
    info.osu_path = std::string("/Songs/caf\xE9.osu");
    BeatmapCacheMap cache;
    insert_cached_beatmap(cache, info);
    EXPECT_TRUE(cache.empty());
    info.osu_path = std::string("/Songs/caf\xC3\xA9.osu");
    insert_cached_beatmap(cache, info);
    EXPECT_EQ(cache.at("abc").osu_path, "/Songs/caf\xC3\xA9.osu");
}

TEST(BeatmapCacheMapOps, VerifiedAtShowsAsManyFractionDigitsAsItNeeds) {
    // The fraction has 0, 3, 6 or 9 digits, the shortest that loses nothing: 1500 us needs six and
    // becomes .001500, not .0015.
    const sys_time<seconds> base = sys_days{2024y / May / 1} + 12h + 34min + 56s;
    EXPECT_EQ(rfc3339_utc_offset(base), "2024-05-01T12:34:56+00:00");
    EXPECT_EQ(rfc3339_utc_offset(base + 250ms), "2024-05-01T12:34:56.250+00:00");
    EXPECT_EQ(rfc3339_utc_offset(base + 1500us), "2024-05-01T12:34:56.001500+00:00");
    EXPECT_EQ(rfc3339_utc_offset(base + 7ns), "2024-05-01T12:34:56.000000007+00:00");
    // Half a second before 1970 is -0.5 s. The seconds must round down to -1 with .500 left over;
    // rounding towards zero would show 1970 and a negative fraction.
    EXPECT_EQ(rfc3339_utc_offset(sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms),
              "1969-12-31T23:59:59.500+00:00");
}

TEST(BeatmapCacheMapOps, PathKeyIgnoresAsciiCaseAndSeparatorKind) {
    // Both spellings give one key, in lower case and with backslashes. The key serves for
    // comparing and need not be the path as stored on disk.
    EXPECT_EQ(beatmap_path_key("/Songs/1 Set/Map [Hard].osu"),
              beatmap_path_key("\\songs\\1 set\\MAP [hard].OSU"));
    EXPECT_EQ(beatmap_path_key("/Songs/A.osu"), "\\songs\\a.osu");
    // Only ASCII letters fold.
    EXPECT_NE(beatmap_path_key("/Songs/\u00C9.osu"), beatmap_path_key("/Songs/\u00E9.osu"));
}

} // namespace
} // namespace pylo
