/*
 * Checks the osu!.db index at two levels. The first tests give parse_osu_db bytes in memory, from
 * the fixtures or from build_osu_db, and look at keys, layout switches, count limits and cut
 * input. The OsuDbFiles tests put a database into a sandbox and go through file_fingerprint,
 * load_osu_db_index and refresh_osu_db_index. There the fingerprint decides whether the file
 * counts as present and whether it is read again.
 */
#include "osu/osu_db.h"

#include "osu_files.h"
#include "support/build_flavour.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <unistd.h>

namespace pylo {
namespace {

using testing::build_osu_db;
using testing::Bytes;
using testing::DbEntrySpec;
using testing::osu_fixture;

constexpr std::string_view kDbEnd = "unexpected end of osu!.db";
// An arbitrary value: the parser is given bytes and no file, and the tests only expect to find
// this same fingerprint in the index.
const FileFingerprint kPrint{.size = 1, .modified = 2};

// The ASSERT leaves this helper, not the calling test, and keeps error() from being asked of a
// successful result.
void expect_process_error(const Result<OsuDbIndex>& r, std::string_view message) {
    ASSERT_FALSE(r.ok()) << "expected: " << message;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Process);
    EXPECT_EQ(r.error().message(), message);
}

std::vector<DbEntrySpec> two_entries() {
    return {
        {.md5 = "0123456789abcdef0123456789abcdef", .osu_file = "a.osu", .folder = "1 A"},
        {.md5 = "fedcba9876543210fedcba9876543210", .osu_file = "b.osu", .folder = "2 B"},
    };
}

bool lower_hex_md5(std::string_view s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(OsuDb, ReadsEveryFixtureDatabaseToItsLastEntry) {
    std::ifstream in(osu_fixture("manifest.json"));
    const auto dbs = nlohmann::json::parse(in)["dbs"];
    // Without a fixed count, an empty list in the manifest would let the loop below pass without
    // checking a single database.
    ASSERT_EQ(dbs.size(), 5u);
    for (const auto& m : dbs) {
        SCOPED_TRACE(m["file"].get<std::string>());
        const std::string data = testing::read_file(osu_fixture(m["file"].get<std::string>()));
        ASSERT_EQ(data.size(), m["size"]);
        const auto index = parse_osu_db(data, kPrint);
        ASSERT_TRUE(index.ok()) << index.error().display();
        EXPECT_EQ(index->fingerprint, kPrint);
        EXPECT_GT(index->beatmaps.size(), 0u);
        // The index may hold fewer beatmaps than the file has entries, because entries with a
        // blank MD5 are left out and repeated ones share a key.
        EXPECT_LE(index->beatmaps.size(), m["n_beatmaps"].get<std::size_t>());
        for (const auto& [md5, ref] : index->beatmaps) {
            EXPECT_TRUE(lower_hex_md5(md5)) << md5;
            EXPECT_TRUE(ref.osu_file_name.ends_with(".osu")) << ref.osu_file_name;
            EXPECT_FALSE(ref.folder_name.empty());
        }
        // The entries end exactly before the 4-byte user permissions that close the file: a
        // misread layout would end elsewhere.
        EXPECT_TRUE(parse_osu_db(std::string_view(data).substr(0, data.size() - 4), kPrint).ok());
        // One byte less than the cut above takes away the final byte of the last entry, so the
        // parser has to notice the loss there.
        expect_process_error(parse_osu_db(std::string_view(data).substr(0, data.size() - 5), kPrint), kDbEnd);
    }
}

TEST(OsuDb, FixtureEntriesPointToTheirBeatmaps) {
    const std::string data = testing::read_file(osu_fixture("db/osu!.db__ctrl-dv_v20210130.db"));
    const auto index = parse_osu_db(data, kPrint);
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index->beatmaps.at("de4b9a01bf44a847b7cebb96da623ccf"),
              (OsuDbBeatmapRef{"antiPLUR - Runengon (Raveille) [Lenfried's Insane].osu",
                               "971561 antiPLUR - Runengon"}));
    EXPECT_EQ(index->beatmaps.at("5d2fe3e622f42958aa8eef90097e045a"),
              (OsuDbBeatmapRef{"James Landino - Reaction feat. Slyleaf (AncuL) [Chemistry].osu",
                               "994104 James Landino - Reaction feat Slyleaf"}));
}

// Two entries are needed: the second is found only if the first was stepped over with exactly the
// right width for that version.
TEST(OsuDb, VersionSwitchesOfTheEntryLayout) {
    // Each version on both sides of a layout switch: entry size field (20160408..20191105),
    // star ratings and the trailing short (20140609), single-precision star ratings (20250107).
    for (std::int32_t version : {20140608, 20140609, 20160403, 20160407, 20160408, 20191105, 20191106,
                                 20250106, 20250107, 20251231}) {
        SCOPED_TRACE(version);
        const auto index = parse_osu_db(build_osu_db(version, two_entries()).data(), kPrint);
        ASSERT_TRUE(index.ok()) << index.error().display();
        ASSERT_EQ(index->beatmaps.size(), 2u);
        EXPECT_EQ(index->beatmaps.at("0123456789abcdef0123456789abcdef"), (OsuDbBeatmapRef{"a.osu", "1 A"}));
        EXPECT_EQ(index->beatmaps.at("fedcba9876543210fedcba9876543210"), (OsuDbBeatmapRef{"b.osu", "2 B"}));
    }
}

// Five entries leave two keys. The first is trimmed and lowercased into the same key as the
// fourth, which then replaces it; the two blank ones are dropped; the invalid byte of the last
// becomes U+FFFD and its entry is kept.
TEST(OsuDb, KeysAreNormalisedAndLaterEntriesWin) {
    const auto index = parse_osu_db(
        build_osu_db(20210130,
                     {
                         {.md5 = "  ABCDEF0123456789ABCDEF0123456789\t", .osu_file = "up.osu", .folder = "U"},
                         {.md5 = "   ", .osu_file = "blank.osu", .folder = "B"},
                         {.md5 = "", .osu_file = "empty.osu", .folder = "E"},
                         {.md5 = "abcdef0123456789abcdef0123456789", .osu_file = "second.osu", .folder = "S"},
                         {.md5 = "\xff"
                                 "bad",
                          .osu_file = "x.osu",
                          .folder = "X"},
                     })
            .data(),
        kPrint);
    ASSERT_TRUE(index.ok()) << index.error().display();
    EXPECT_EQ(index->beatmaps.size(), 2u);
    EXPECT_EQ(index->beatmaps.at("abcdef0123456789abcdef0123456789").osu_file_name, "second.osu");
    // The literal is split because a hex escape takes as many hex digits as follow, and "bad"
    // consists of hex digits.
    EXPECT_EQ(index->beatmaps
                  .at("\xEF\xBF\xBD"
                      "bad")
                  .folder_name,
              "X");
}

TEST(OsuDb, CountsAreCheckedBeforeAnythingIsReadOrAllocated) {
    // A file that stops right after its beatmap count, with no entry behind it. An error about the
    // count therefore shows that the limit was checked before the first entry was read.
    auto header = [](std::int32_t count) {
        return Bytes().i32(20210130).i32(1).u8(1).i64(0).str("p").i32(count);
    };
    expect_process_error(parse_osu_db(header(500'001).data(), kPrint), "osu!.db beatmap count is invalid");
    expect_process_error(parse_osu_db(header(-1).data(), kPrint), "osu!.db beatmap count is invalid");
    // The limit itself is accepted, so the error now comes from the first entry, which is not
    // there.
    expect_process_error(parse_osu_db(header(500'000).data(), kPrint), kDbEnd);
    const auto empty = parse_osu_db(header(0).data(), kPrint);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->beatmaps.empty());

    // For 10'001 the builder writes that many pairs, while for -1 it writes the count and no
    // pairs. Read as unsigned, -1 is above the limit as well.
    for (std::int32_t bad : {10'001, -1}) {
        SCOPED_TRACE(bad);
        expect_process_error(
            parse_osu_db(
                build_osu_db(20210130,
                             {{.md5 = "m", .osu_file = "f", .folder = "d", .star_ratings_per_mode = bad}})
                    .data(),
                kPrint),
            "osu!.db star rating count is invalid");
    }
    for (std::int32_t bad : {100'001, -1}) {
        SCOPED_TRACE(bad);
        expect_process_error(
            parse_osu_db(
                build_osu_db(20210130, {{.md5 = "m", .osu_file = "f", .folder = "d", .timing_points = bad}})
                    .data(),
                kPrint),
            "osu!.db timing point count is invalid");
    }
    // The limits themselves pass.
    EXPECT_TRUE(parse_osu_db(build_osu_db(20210130, {{.md5 = "m",
                                                      .osu_file = "f",
                                                      .folder = "d",
                                                      .star_ratings_per_mode = 10'000,
                                                      .timing_points = 100'000}})
                                 .data(),
                             kPrint)
                    .ok());
}

TEST(OsuDb, StringErrors) {
    // The header stops where the player name belongs, so the bytes added below are read as that
    // string, starting with its marker.
    const std::string header = Bytes().i32(20210130).i32(1).u8(1).i64(0).data();
    // Neither 0x00 for an empty text nor 0x0b for a text with a length.
    expect_process_error(parse_osu_db(header + "\x05", kPrint), "osu!.db string marker is invalid");
    // The ninth length byte still announces another one, which is refused as too large before a
    // length is complete.
    expect_process_error(parse_osu_db(header + "\x0b\x80\x80\x80\x80\x80\x80\x80\x80\x80", kPrint),
                         "osu!.db string length is too large");
    // Here the ninth byte ends the length. Eight groups of 7 bits come before it, so it stands for
    // 1 << 56, a length that can be read but runs far past the end of the data.
    expect_process_error(parse_osu_db(header + "\x0b\x80\x80\x80\x80\x80\x80\x80\x80\x01", kPrint), kDbEnd);
    // The length says five bytes and four follow. The literal is split so that the escape does not
    // take "abcd" as further hex digits.
    expect_process_error(parse_osu_db(header + "\x0b\x05"
                                               "abcd",
                                      kPrint),
                         kDbEnd);
}

TEST(OsuDb, EveryCutFailsCleanly) {
    // Every cut is a parse of its own, and under the sanitizers a parse costs milliseconds however
    // short the cut: the sanitizer build takes every cut of the header and the first entries,
    // then a sample of the rest.
    const std::size_t dense = testing::kSanitizedBuild ? 512 : 4096;
    const auto cuts = [&](const std::string& data, std::size_t step) {
        // The loop stops before size - 4, since from there on the entries are complete and the
        // parse succeeds. With a dense part of 4096 and a step of 1009, the cuts are 0, 1, 2 and
        // so on to 4096, then 5105, 6114 and so on.
        for (std::size_t n = 0; n < data.size() - 4; n += (n < dense ? 1 : step)) {
            const auto r = parse_osu_db(std::string_view(data).substr(0, n), kPrint);
            ASSERT_FALSE(r.ok()) << n;
            ASSERT_EQ(r.error().message(), kDbEnd) << n;
        }
    };
    cuts(testing::read_file(osu_fixture("db/osu!.db__geardung_v20160403_noentrysize.db")),
         testing::kSanitizedBuild ? 61 : 1);
    // A dense sample of the largest database (a sparse one under the sanitizers).
    cuts(testing::read_file(osu_fixture("db/osu!.db__gosu_v20171227.db")), testing::kSanitizedBuild ? 200'003 : 1009);
}

// Gives each test its own osu! folder without a database in it. Only the root of the paths is
// filled in; the tests place a file, folder or link at db() themselves.
class OsuDbFiles : public ::testing::Test {
  protected:
    OsuDbFiles() {
        paths_.root = sandbox_.path("osu!");
        std::filesystem::create_directories(paths_.root);
    }
    std::filesystem::path db() const { return paths_.root / "osu!.db"; }
    void write_db(const std::vector<DbEntrySpec>& entries) {
        testing::write_file(db(), build_osu_db(20210130, entries).data());
    }

    testing::Sandbox sandbox_;
    OsuStablePaths paths_;
};

TEST_F(OsuDbFiles, FilesWithoutAFingerprintCountAsAbsent) {
    // Absent means a successful call without a value. An error is reported as a test failure and
    // gives false, so it cannot pass for a missing file.
    auto absent = [&] {
        const auto fp = file_fingerprint(db());
        EXPECT_TRUE(fp.ok());
        return fp.ok() && !fp->has_value();
    };
    EXPECT_TRUE(absent()); // missing

    testing::write_file(db(), "");
    EXPECT_TRUE(absent());

    // One byte above the limit turns the file into an absent one, though it exists and has a size.
    std::filesystem::resize_file(db(), kMaxOsuDbFileBytes + 1); // sparse, never read
    EXPECT_TRUE(absent());
    // Loading agrees with the fingerprint: a file that counts as absent gives success without an
    // index, not an error.
    auto load = load_osu_db_index(paths_);
    ASSERT_TRUE(load.ok());
    EXPECT_FALSE(load->has_value());

    std::filesystem::resize_file(db(), kMaxOsuDbFileBytes);
    const auto at_limit = file_fingerprint(db());
    ASSERT_TRUE(at_limit.ok() && at_limit->has_value());
    // The limit is inclusive, and such a file has a full fingerprint with size and last-write
    // time.
    EXPECT_EQ((*at_limit)->size, kMaxOsuDbFileBytes);
    EXPECT_TRUE((*at_limit)->modified.has_value());

    std::filesystem::remove(db());
    std::filesystem::create_directory(db());
    EXPECT_TRUE(absent());

    std::filesystem::remove(db());
    std::filesystem::create_symlink(paths_.root / "nowhere", db()); // a link that cannot be followed
    EXPECT_TRUE(absent());
}

TEST_F(OsuDbFiles, LinksAreFollowed) {
    testing::write_file(sandbox_.path("real.db"), build_osu_db(20210130, two_entries()).data());
    std::filesystem::create_symlink(sandbox_.path("real.db"), db());
    const auto index = load_osu_db_index(paths_);
    ASSERT_TRUE(index.ok()) << index.error().display();
    ASSERT_TRUE(index->has_value());
    EXPECT_EQ((*index)->beatmaps.size(), 2u);
    // The size in the fingerprint is that of the database behind the link, not of the link.
    EXPECT_EQ((*index)->fingerprint.size, std::filesystem::file_size(sandbox_.path("real.db")));
}

TEST_F(OsuDbFiles, RefreshFollowsTheFingerprint) {
    std::optional<OsuDbIndex> index;
    // Returns whether the refresh changed the index. A failed refresh is recorded as a test
    // failure and also gives false, so the expected failure further down calls the function
    // directly.
    auto refresh = [&] {
        const auto r = refresh_osu_db_index(paths_, index);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
        return r.ok() && r.value();
    };

    EXPECT_FALSE(refresh()); // no file, no index
    EXPECT_FALSE(index.has_value());

    write_db(two_entries());
    EXPECT_TRUE(refresh());
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->beatmaps.size(), 2u);
    EXPECT_FALSE(refresh()); // unchanged

    // Changed content restored to the same size and last-write time: not re-read.
    const auto mtime = std::filesystem::last_write_time(db());
    auto entries = two_entries();
    // "c.osu" is as long as "a.osu", so the file keeps its size and the last-write time alone
    // could give the change away.
    entries[0].osu_file = "c.osu";
    write_db(entries);
    std::filesystem::last_write_time(db(), mtime);
    EXPECT_FALSE(refresh());
    // The old name shows that the file was not parsed again, and not merely that the refresh
    // reported no change.
    EXPECT_EQ(index->beatmaps.at(entries[0].md5).osu_file_name, "a.osu");

    // A new last-write time is a change.
    std::filesystem::last_write_time(db(), mtime + std::chrono::seconds(5));
    // The content was already the new one before this step; the later time alone causes the second
    // read.
    EXPECT_TRUE(refresh());
    EXPECT_EQ(index->beatmaps.at(entries[0].md5).osu_file_name, "c.osu");

    // A damaged file keeps the previous index.
    std::string cut = build_osu_db(20210130, two_entries()).data();
    // Removes the 4 bytes of user permissions and the last 26 bytes of the second entry. The new
    // size also changes the fingerprint, so the refresh has to read the damaged file.
    cut.resize(cut.size() - 30);
    testing::write_file(db(), cut);
    const auto failed = refresh_osu_db_index(paths_, index);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), AppError::process(std::string(kDbEnd)));
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->beatmaps.at(entries[0].md5).osu_file_name, "c.osu");

    // The file is gone: the index is dropped once.
    std::filesystem::remove(db());
    EXPECT_TRUE(refresh());
    EXPECT_FALSE(index.has_value());
    // Nothing is left to drop, so a file that stays missing is reported as a change just once.
    EXPECT_FALSE(refresh());
}

TEST_F(OsuDbFiles, UnreadableFileIsAnIoError) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
    write_db(two_entries());
    // The owner can still ask for size and time of a file without permissions, so it does not
    // count as absent; opening it is what fails.
    std::filesystem::permissions(db(), std::filesystem::perms::none);
    const auto r = load_osu_db_index(paths_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
}

} // namespace
} // namespace pylo
