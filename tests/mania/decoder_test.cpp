// The decoder: line ends and byte-order marks, files that go away, and the game's leniency with
// lines that do not parse.

#include <cmath>
#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mania/calculator.h"
#include "support/sandbox.h"

namespace pylo::mania {
namespace {

const std::string kMania = PYLO_FIXTURES_DIR "/osu/maps/mania/";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
        s.replace(at, from.size(), to);
    }
    return s;
}

std::string utf16(const std::string& ascii, bool little_endian) {
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (char c : ascii) {
        if (little_endian) {
            out += c;
            out += '\0';
        } else {
            out += '\0';
            out += c;
        }
    }
    return out;
}

void expect_same_map(const Beatmap& a, const Beatmap& b) {
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.cs, b.cs);
    EXPECT_EQ(a.od, b.od);
    EXPECT_EQ(a.hp, b.hp);
    ASSERT_EQ(a.hit_objects.size(), b.hit_objects.size());
    for (std::size_t i = 0; i < a.hit_objects.size(); ++i) {
        EXPECT_EQ(a.hit_objects[i].pos, b.hit_objects[i].pos) << i;
        EXPECT_EQ(a.hit_objects[i].start_time, b.hit_objects[i].start_time) << i;
        EXPECT_EQ(a.hit_objects[i].duration, b.hit_objects[i].duration) << i;
        EXPECT_EQ(a.hit_objects[i].kind, b.hit_objects[i].kind) << i;
    }
    ASSERT_EQ(a.timing_points.size(), b.timing_points.size());
}

// The same map in every encoding the game writes or accepts decodes to the same values, from
// memory and from a file (which is read in 8 KiB pieces, so lines cross piece boundaries).
TEST(ManiaDecoder, LineEndsAndByteOrderMarksDoNotMatter) {
    const std::string crlf = testing::read_file(kMania + "bluezenith_4k_ln.osu"); // CRLF, no BOM
    ASSERT_NE(crlf.find("\r\n"), std::string::npos);
    const std::string lf = replace_all(crlf, "\r\n", "\n");
    Result<Beatmap> original = decode_beatmap(crlf);
    ASSERT_TRUE(original.ok());
    ASSERT_EQ(original->hit_objects.size(), 3608u);
    EXPECT_EQ(original->mode, GameMode::Mania);
    EXPECT_EQ(original->od, 8.2f); // read as a 32-bit float, not rounded from a double

    const struct {
        const char* name;
        std::string bytes;
    } variants[] = {
        {"LF", lf},
        {"UTF-8 BOM + CRLF", "\xEF\xBB\xBF" + crlf},
        {"UTF-8 BOM + LF", "\xEF\xBB\xBF" + lf},
        {"last line ending in a lone CR", lf + "\r"},
        {"UTF-16 LE", utf16(crlf, true)},
        {"UTF-16 BE", utf16(lf, false)},
    };
    testing::Sandbox sandbox;
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        Result<Beatmap> from_memory = decode_beatmap(v.bytes);
        ASSERT_TRUE(from_memory.ok());
        expect_same_map(*from_memory, *original);

        std::filesystem::path file = sandbox.path("map.osu");
        testing::write_file(file, v.bytes);
        Result<Beatmap> from_file = decode_beatmap_file(file);
        ASSERT_TRUE(from_file.ok());
        expect_same_map(*from_file, *original);
    }
}

TEST(ManiaDecoder, FileDeletedAfterLookupIsAProcessError) {
    testing::Sandbox sandbox;
    std::filesystem::path file = sandbox.path("gone.osu");
    testing::write_file(file, testing::read_file(kMania + "pi_4k.osu"));
    ASSERT_TRUE(decode_beatmap_file(file).ok());
    std::filesystem::remove(file);

    Result<Beatmap> map = decode_beatmap_file(file);
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error().kind(), AppError::Kind::Process);
    EXPECT_NE(map.error().message().find(file.string()), std::string::npos) << map.error().message();
    EXPECT_NE(map.error().message().find("No such file"), std::string::npos) << map.error().message();
}

TEST(ManiaDecoder, DirectoryInsteadOfFileIsAProcessError) {
    testing::Sandbox sandbox;
    Result<Beatmap> map = decode_beatmap_file(sandbox.root());
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error().kind(), AppError::Kind::Process);
}

// Lines that do not parse are skipped one by one, as the game does; the rest of the map stays.
TEST(ManiaDecoder, UnparsableLinesAreSkipped) {
    const std::string text = "osu file format v14\n"
                             "\n"
                             "[General]\n"
                             "Mode: 3 // osu!mania\n"
                             "[Difficulty]\n"
                             "CircleSize:4\n"
                             "OverallDifficulty: 7.5 // trailing comment\n"
                             "HPDrainRate:not a number\n"
                             "[TimingPoints]\n"
                             "0,500,4,2,0,50,1,0\n"
                             "100,abc,4,2,0,50,1,0\n"
                             "[HitObjects]\n"
                             "64,192,1000,1,0,0:0:0:0:\n"         // circle, column 0
                             "192,192,1100,128,0,1600:0:0:0:0:\n" // hold 500 ms, column 1
                             "320,192,1200,128,0,900:0:0:0:0:\n"  // hold ending before its start: length 0
                             "448,192,x,1,0,0:0:0:0:\n"           // bad time
                             "64,192,1300\n"                      // too few fields
                             "64,192,1400,1,999,0:0:0:0:\n"       // hit sound beyond a byte
                             "64, 192,1500,1,0,0:0:0:0:\n"        // blank inside a number
                             "64,192,1600,4,0,0:0:0:0:\n"         // no object type bit
                             "448,192,1700,1,0\n";                // circle without sample fields, column 3
    Result<Beatmap> map = decode_beatmap(text);
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(map->mode, GameMode::Mania);
    EXPECT_EQ(map->od, 7.5f);
    EXPECT_EQ(map->hp, 5.0f); // the default stays
    ASSERT_EQ(map->timing_points.size(), 1u);
    EXPECT_EQ(map->timing_points[0].beat_len, 500.0);

    ASSERT_EQ(map->hit_objects.size(), 4u);
    EXPECT_EQ(map->hit_objects[0].start_time, 1000.0);
    EXPECT_EQ(map->hit_objects[1].kind, HitObjectKind::Hold);
    EXPECT_EQ(map->hit_objects[1].duration, 500.0);
    EXPECT_EQ(map->hit_objects[2].duration, 0.0);
    EXPECT_EQ(map->hit_objects[3].start_time, 1700.0);
}

// A file without the version line is still read; anything before the first section is ignored;
// an empty file is an empty osu!standard map.
TEST(ManiaDecoder, MissingHeaderAndEmptyInput) {
    Result<Beatmap> headless = decode_beatmap("[General]\r\nMode: 3\r\n[HitObjects]\r\n64,192,0,1,0\r\n");
    ASSERT_TRUE(headless.ok());
    EXPECT_EQ(headless->mode, GameMode::Mania);
    EXPECT_EQ(headless->version, 14);
    EXPECT_EQ(headless->hit_objects.size(), 1u);

    Result<Beatmap> old = decode_beatmap("osu file format v7\nMode: 3\n[HitObjects]\n64,192,0,1,0\n");
    ASSERT_TRUE(old.ok());
    EXPECT_EQ(old->version, 7);
    EXPECT_EQ(old->mode, GameMode::Osu); // the Mode line was outside any section

    Result<Beatmap> empty = decode_beatmap("");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->mode, GameMode::Osu);
    EXPECT_TRUE(empty->hit_objects.empty());
}

// Notes at the same time keep the order the game itself plays them in; it is not the file order
// (the game's sort is not stable), and the star rating depends on it.
TEST(ManiaDecoder, SimultaneousNotesTakeTheGamesOrder) {
    std::string text = "osu file format v14\n[General]\nMode: 3\n[Difficulty]\nCircleSize:4\n[HitObjects]\n";
    for (int column = 0; column < 4; ++column) {
        text += std::to_string(64 + 128 * column) + ",192,1000,1,0\n";
    }
    Result<Beatmap> map = decode_beatmap(text);
    ASSERT_TRUE(map.ok());
    ASSERT_EQ(map->hit_objects.size(), 4u);
    // File order 64, 192, 320, 448: the quicksort's partition swaps the outer pairs, then each
    // half is swapped again.
    const float expected[] = {320.0f, 448.0f, 64.0f, 192.0f};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(map->hit_objects[i].pos.x, expected[i]) << i;
}

// A file cut anywhere (as when read while the game still writes it) decodes to what it holds and
// calculates without failing: every prefix of a native map, and of a converted one.
TEST(ManiaDecoder, EveryPrefixDecodesAndCalculates) {
    const struct {
        std::string path;
        std::size_t step;
    } files[] = {{kMania + "pi_4k.osu", 1}, {PYLO_FIXTURES_DIR "/osu/maps/other/ppy_1450162_osu.osu", 7}};
    for (const auto& f : files) {
        const std::string bytes = testing::read_file(f.path);
        for (std::size_t len = 0; len <= bytes.size(); len += f.step) {
            Result<Beatmap> map = decode_beatmap(std::string_view(bytes).substr(0, len));
            ASSERT_TRUE(map.ok()) << f.path << " cut at " << len;
            (void)check_suspicion(*map);
            Result<PerformanceAttributes> perf = calculate_performance(*map, 64, JudgementCounts{});
            ASSERT_TRUE(perf.ok()) << f.path << " cut at " << len;
            ASSERT_TRUE(std::isfinite(perf->pp)) << f.path << " cut at " << len;
        }
    }
}

} // namespace
} // namespace pylo::mania
