// The osu!.db reader against its first form (osu_db_reference.h): the same index or the same
// error on every fixture database, on cuts and random edits of them, and on generated databases
// whose entries and texts are larger than the pieces the file is read in.
#include "osu/osu_db.h"

#include "osu_db_reference.h"
#include "osu_files.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>

namespace pylo {
namespace {

using testing::build_osu_db;
using testing::DbEntrySpec;
using testing::osu_fixture;

const FileFingerprint kPrint{.size = 1, .modified = 2};

void expect_same(const Result<OsuDbIndex>& ours, const Result<testing::reference::OsuDbMap>& reference) {
    ASSERT_EQ(ours.ok(), reference.ok()) << (ours.ok() ? reference.error().display() : ours.error().display());
    if (!reference.ok()) {
        EXPECT_EQ(ours.error(), reference.error());
        return;
    }
    EXPECT_EQ(ours->fingerprint, kPrint);
    ASSERT_EQ(ours->beatmaps.size(), reference->size());
    for (const auto& [key, texts] : *reference) {
        const auto it = ours->beatmaps.find(key);
        ASSERT_NE(it, ours->beatmaps.end()) << key;
        EXPECT_EQ(it->first, key);
        EXPECT_EQ(it->second.osu_file_name, texts.first) << key;
        EXPECT_EQ(it->second.folder_name, texts.second) << key;
    }
}

class OsuDbEquivalence : public ::testing::Test {
  protected:
    // Both readers on the bytes in memory and, unless `memory_only`, on them written to a file.
    void compare(const std::string& data, bool memory_only = false) {
        expect_same(parse_osu_db(data, kPrint), testing::reference::parse_osu_db(data));
        if (memory_only) return;
        testing::write_file(file_, data);
        expect_same(read_osu_db(file_, kPrint), testing::reference::read_osu_db(file_));
    }

    static std::vector<std::string> fixture_databases() {
        std::ifstream in(osu_fixture("manifest.json"));
        const nlohmann::json manifest = nlohmann::json::parse(in);
        std::vector<std::string> out;
        for (const auto& m : manifest["dbs"])
            out.push_back(testing::read_file(osu_fixture(m["file"].get<std::string>())));
        return out;
    }

    testing::Sandbox sandbox_;
    std::filesystem::path file_ = sandbox_.path("osu!.db");
};

TEST_F(OsuDbEquivalence, EveryFixtureWholeAndCut) {
    const auto dbs = fixture_databases();
    ASSERT_EQ(dbs.size(), 5u);
    for (const std::string& data : dbs) {
        SCOPED_TRACE(data.size());
        compare(data);
        // Cuts everywhere in memory; from files, cuts around the first pieces the file is read in.
        for (std::size_t n = 0; n < data.size(); n += 1 + n / 16)
            compare(data.substr(0, n), true);
        for (const std::size_t piece : {std::size_t{256} << 10, std::size_t{512} << 10, std::size_t{1} << 20})
            for (std::size_t n = piece - 40; n < piece + 40 && n < data.size(); n += 7)
                compare(data.substr(0, n));
    }
}

TEST_F(OsuDbEquivalence, RandomEditsOfFixtures) {
    const auto dbs = fixture_databases();
    std::mt19937 rng(37);
    for (int round = 0; round < 240; ++round) {
        std::string data = dbs[static_cast<std::size_t>(round) % dbs.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e)
            data[rng() % data.size()] = static_cast<char>(rng() % 4 == 0 ? 0x0b : rng());
        SCOPED_TRACE(round);
        // Files for the smaller databases, whose reads still cross a piece's end.
        compare(data, data.size() > 1'000'000);
    }
}

TEST_F(OsuDbEquivalence, GeneratedDatabasesOfEveryLayout) {
    std::vector<DbEntrySpec> entries;
    std::mt19937 rng(7);
    for (int i = 0; i < 6000; ++i) {
        char md5[33];
        std::snprintf(md5, sizeof md5, "%032x", static_cast<unsigned>(i % 5000) * 2654435761u);
        DbEntrySpec e{.md5 = md5,
                      .osu_file = "Artist - Title (Mapper) [Diff " + std::to_string(i) + "].osu",
                      .folder = std::to_string(100000 + i / 4) + " Artist - Title",
                      .star_ratings_per_mode = static_cast<std::int32_t>(rng() % 20),
                      .timing_points = static_cast<std::int32_t>(rng() % 60)};
        if (i % 97 == 0) e.md5 = " " + std::string(md5).substr(0, 20) + "ABCDEF" + std::string(md5).substr(26) + "\n";
        if (i % 89 == 0) e.folder += "\xff\xfe \xe6\x97\xa5\xe6\x9c\xac";
        if (i % 83 == 0) e.md5 = i % 2 ? "" : "\xe3\x80\x80";
        entries.push_back(std::move(e));
    }
    // Larger than a piece of the file: one entry of the most timing points, one of a long text.
    entries[2000].timing_points = 100'000;
    entries[4000].folder = std::string(300'000, 'f');
    entries[4001].osu_file = std::string(700'000, 'o') + ".osu";
    for (std::int32_t version : {20140608, 20160403, 20160408, 20191105, 20191106, 20250106, 20250107}) {
        SCOPED_TRACE(version);
        const std::string data = build_osu_db(version, entries).data();
        compare(data);
        compare(data.substr(0, data.size() / 2));
    }
}

TEST(OsuDbBeatmaps, CopiesAndMovesKeepTheirTexts) {
    OsuDbBeatmaps original;
    for (int i = 0; i < 3000; ++i)
        original.insert_or_assign("key" + std::to_string(i), std::string(i % 700, 'a') + std::to_string(i),
                                  "folder " + std::to_string(i));
    original.insert_or_assign("key7", "again.osu", "folder again");
    ASSERT_EQ(original.size(), 3000u);
    OsuDbBeatmaps copy = original;
    OsuDbBeatmaps moved = std::move(original);
    original = OsuDbBeatmaps(); // the moved-from map is usable again
    original.insert_or_assign("other", "x.osu", "y");
    EXPECT_EQ(original.size(), 1u);
    EXPECT_FALSE(original.contains("key1"));
    for (const OsuDbBeatmaps* map : {&copy, &moved}) {
        ASSERT_EQ(map->size(), 3000u);
        EXPECT_EQ(map->at("key7"), (OsuDbBeatmapRef{"again.osu", "folder again"}));
        for (int i : {0, 1, 699, 1400, 2999})
            EXPECT_EQ(map->at("key" + std::to_string(i)),
                      (OsuDbBeatmapRef{std::string(i % 700, 'a') + std::to_string(i), "folder " + std::to_string(i)}));
        EXPECT_FALSE(map->contains("key3000"));
        EXPECT_THROW((void)map->at("other"), std::out_of_range);
    }
}

} // namespace
} // namespace pylo
