/*
 * Pins down what the .osu parser returns, from whole fixture files down to single lines. The file
 * tests go through parse_osu_file, which can fail, and compare with the manifest or with fixed
 * values. The line tests put a section header before a short text and go through parse(), which
 * calls parse_osu_bytes and has no error to report: bad values there fall back to defaults. The
 * last two tests cover line ends, broken UTF-8 and files cut at any byte.
 */
#include "osu/beatmap_info.h"

#include "osu_files.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

namespace pylo {
namespace {

using testing::osu_fixture;

// The path and digest are the same for each call, so two results can be compared as whole
// BeatmapInfo values and differ only through the text.
BeatmapInfo parse(std::string_view text) {
    return parse_osu_bytes(text, "/songs/map.osu", "md5");
}

TEST(BeatmapInfo, ReadsEveryFixtureBeatmapAsTheManifestDescribesIt) {
    std::ifstream in(osu_fixture("manifest.json"));
    // Declared as a value, so the array is kept after the temporary document it comes from is
    // gone.
    const auto maps = nlohmann::json::parse(in)["maps"];
    std::size_t checked = 0;
    for (const auto& m : maps) {
        const std::string file = m["file"];
        // The manifest also names files that are not .osu; the exact count after the loop shows
        // that the filter let through the expected number.
        if (!file.ends_with(".osu")) continue;
        SCOPED_TRACE(file);
        const auto info = parse_osu_file(osu_fixture(file), m["md5"].get<std::string>());
        ASSERT_TRUE(info.ok()) << info.error().display();
        EXPECT_EQ(info->md5, m["md5"]);
        EXPECT_EQ(info->osu_path, osu_fixture(file));
        // Null in the manifest: the file has no [Metadata] section.
        auto text = [&](const char* key) {
            return m[key].is_null() ? std::string() : m[key].get<std::string>();
        };
        EXPECT_EQ(info->artist, text("artist"));
        EXPECT_EQ(info->title, text("title"));
        EXPECT_EQ(info->version, text("version"));
        EXPECT_EQ(info->beatmap_id,
                  m["beatmap_id"].is_null() ? 0 : std::stoll(m["beatmap_id"].get<std::string>()));
        // The manifest stores these numbers as text. Converting them here allows an exact
        // comparison of doubles, with no tolerance.
        const double cs = std::stod(m["cs"].get<std::string>());
        EXPECT_EQ(info->cs, cs);
        EXPECT_EQ(info->od, std::stod(m["od"].get<std::string>()));
        if (!m["hp"].is_null()) {
            EXPECT_EQ(info->hp, std::stod(m["hp"].get<std::string>()));
        }
        // std::round takes halves away from zero. No limit is applied here, so this holds only
        // while the fixtures stay within the range of key counts the parser allows.
        EXPECT_EQ(info->key_count, static_cast<int>(std::round(cs)));
        EXPECT_EQ(info->long_note_count + info->normal_note_count, m["n_objects"]);
        EXPECT_EQ(info->long_note_count, m["n_holds"]);
        // Without holds the latest start time is the duration. A hold may end after the last
        // start, so with holds the start is only a lower bound.
        if (m["n_holds"] == 0)
            EXPECT_EQ(info->duration_ms, m["last_start_ms"].get<double>());
        else
            EXPECT_GE(info->duration_ms, m["last_start_ms"].get<double>());
        ++checked;
    }
    EXPECT_EQ(checked, 24u);
}

TEST(BeatmapInfo, FixtureBpmAndDuration) {
    struct Case {
        const char* file;
        double bpm;
        std::uint32_t duration_ms;
        std::int64_t set_id;
    };
    const Case cases[] = {
        {"maps/mania/pi_4k.osu", 65.432, 33027, 519251},
        {"maps/mania/rebirth_7k_ln_largest.osu", 280.0, 806314, 1086742},
        {"maps/mania/kamah_4k_ln.osu", 165.0, 266773, 1314013},
        {"maps/mania/luminal_4k_long.osu", 260.00026000026, 561844, 435144},
        {"maps/mania/synthetic/ppy_5K.osu", 120.0, 500, 0},
        {"maps/other/rosu_2785319_osu.osu", 170.0, 115398, 1344871},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto info = parse_osu_file(osu_fixture(c.file), "");
        ASSERT_TRUE(info.ok());
        // The tolerance is relative, as the BPM is 60000 divided by a beat length that may have
        // been rounded: 260.00026000026 comes from a length of 230.769 ms.
        EXPECT_NEAR(info->bpm, c.bpm, c.bpm * 1e-9);
        EXPECT_EQ(info->duration_ms, c.duration_ms);
        EXPECT_EQ(info->beatmap_set_id, c.set_id);
    }
}

TEST(BeatmapInfo, EmptyFileGivesTheDefaults) {
    testing::Sandbox sandbox;
    testing::write_file(sandbox.path("empty.osu"), "");
    const auto info = parse_osu_file(sandbox.path("empty.osu"), "ABCdef");
    ASSERT_TRUE(info.ok());
    // An empty file is valid: the result equals a default BeatmapInfo apart from the two values
    // passed in, and the digest is put into lower case on the way.
    BeatmapInfo expected;
    expected.md5 = "abcdef";
    expected.osu_path = sandbox.path("empty.osu");
    EXPECT_EQ(info.value(), expected);
}

TEST(BeatmapInfo, UnreadableFileIsTheOnlyError) {
    testing::Sandbox sandbox;
    // One path cannot be found and the other is a folder; both must come back as Io errors and not
    // as an empty beatmap.
    for (const auto& path : {sandbox.path("missing.osu"), sandbox.root()}) {
        const auto info = parse_osu_file(path, "");
        ASSERT_FALSE(info.ok());
        EXPECT_EQ(info.error().kind(), AppError::Kind::Io);
    }
}

TEST(BeatmapInfo, KeyCountFromCircleSize) {
    struct Case {
        const char* line;
        std::uint8_t keys;
        double cs;
    };
    // The value is rounded with halves going up, then held between 1 and 18: 3.5 gives 4, 18.49
    // gives 18, 25 and infinity give 18, and -3 gives 1. The stored cs keeps the unrounded and
    // unlimited number. Text that is not a number reads as 0.0, which still gives one key because
    // the line is there.
    const Case cases[] = {
        {"CircleSize:4", 4, 4.0},         {"CircleSize: 7.5", 8, 7.5},
        {"CircleSize:3.5", 4, 3.5},       {"CircleSize:0", 1, 0.0},
        {"CircleSize:25", 18, 25.0},      {"CircleSize:abc", 1, 0.0},
        {"CircleSize:-3", 1, -3.0},       {"CircleSize:1e1", 10, 10.0},
        {"CircleSize:inf", 18, INFINITY}, {"CircleSize:-Infinity", 1, -INFINITY},
        {"CircleSize:18.49", 18, 18.49},  {"CircleSize:.5", 1, 0.5},
        {"CircleSize:5.", 5, 5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto info = parse(std::string("[Difficulty]\n") + c.line + "\n");
        EXPECT_EQ(info.key_count, c.keys);
        EXPECT_EQ(info.cs, c.cs);
    }
    // NaN needs its own check because it is unequal to itself. It gives 0 keys, below the lower
    // limit of 1, the same count as a map with no CircleSize line.
    const auto nan = parse("[Difficulty]\nCircleSize:NaN\n");
    EXPECT_EQ(nan.key_count, 0);
    EXPECT_TRUE(std::isnan(nan.cs));
    EXPECT_EQ(parse("[Difficulty]\nHPDrainRate:5\n").key_count, 0);              // no CircleSize line
    EXPECT_EQ(parse("[Difficulty]\nCircleSize:4\nCircleSize:7\n").key_count, 7); // the last one counts
}

TEST(BeatmapInfo, MetadataAndDifficultyValues) {
    // Keys count only inside their own section, so the titles before [Metadata] and under
    // [Difficulty] are ignored. The lower-case [metadata] is no known section but still ends the
    // one before it. A line is split at its first colon, which keeps "Re:Zero" whole, and both
    // parts are trimmed. "Version:[4K] Hard" is no header, since the bracket does not start the
    // line.
    const auto info = parse("osu file format v14\n"
                            "Title:before any section\n"
                            "[Metadata]\n"
                            "Title:Re:Zero\n"
                            "  Artist  :  Someone  \n"
                            "Version:[4K] Hard\n"
                            "BeatmapID:-1\n"
                            "BeatmapSetID:\n"
                            "NoColon\n"
                            "Unknown:x\n"
                            "[metadata]\n"
                            "Title:ignored section\n"
                            "[Difficulty]\n"
                            "HPDrainRate:7.5\n"
                            "OverallDifficulty:8.1\n"
                            "Title:not metadata here\n"
                            "[General]\n"
                            "Mode: 1\n");
    EXPECT_EQ(info.title, "Re:Zero");
    EXPECT_EQ(info.artist, "Someone");
    EXPECT_EQ(info.version, "[4K] Hard");
    EXPECT_EQ(info.beatmap_id, -1);
    EXPECT_EQ(info.beatmap_set_id, 0);
    EXPECT_EQ(info.hp, 7.5);
    EXPECT_EQ(info.od, 8.1);
}

TEST(BeatmapInfo, IntegerIds) {
    struct Case {
        const char* value;
        std::int64_t id;
    };
    // The whole value must be an integer, so "12a" gives 0 and not 12. A value one above the
    // 64-bit maximum also gives 0 and is not held at the maximum, while both limits themselves are
    // read exactly.
    const Case cases[] = {
        {"123", 123},
        {"+5", 5},
        {"-1", -1},
        {"12a", 0},
        {"", 0},
        {"-", 0},
        {"+", 0},
        {"1 2", 0},
        {"0x10", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse(std::string("[Metadata]\nBeatmapID:") + c.value + "\n").beatmap_id, c.id);
    }
}

TEST(BeatmapInfo, TimingPointsGiveTheHighestUninheritedBpm) {
    struct Case {
        const char* lines;
        double bpm;
    };
    // A beat length in milliseconds becomes 60000 / length, so 500 gives 120 and 400 gives 150.
    // Lengths that are zero or no number add nothing. With 250 inherited and 500 uninherited the
    // result is 120, because the 240 of the first line never enters the maximum.
    const Case cases[] = {
        {"0,500,4,2,0,100,1,0", 120.0},
        {"0,-50,4,2,0,100,0,0", 0.0}, // inherited
        {"0,300", 200.0},             // fewer than seven fields: uninherited
        {"0,abc,4,2,0,100,1,0", 0.0}, // beat length not a number
        {"0,0,4,2,0,100,1,0", 0.0},   // beat length 0
        {"0,500,4,2,0,100,1,0\n0,250,4,2,0,100,1,0", 240.0},
        {"0,250,4,2,0,100,0,0\n0,500,4,2,0,100,1,0", 120.0},
        {"0, 400 ,4,2,0,100, 0 ,0", 0.0}, // fields are trimmed: inherited
        {"0, 400 ,4,2,0,100, 1 ,0", 150.0},
        {"0", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        EXPECT_DOUBLE_EQ(parse(std::string("[TimingPoints]\n") + c.lines + "\n").bpm, c.bpm);
    }
}

TEST(BeatmapInfo, HitObjectsGiveNoteCountsAndDuration) {
    struct Case {
        const char* lines;
        std::uint32_t normal, long_notes, duration;
    };
    // Each object adds one time to a maximum that starts at 0: the end time for holds, or the
    // start time if the end cannot be read, and the start time for other notes. A hold from 1000
    // to 500 therefore gives 500. Negative or overflowing times count as 0, but the object is
    // still counted. Times are trimmed while the type is not, so " 128" makes a normal note. In
    // the last case, 3000 from the note beats 2000 from the hold.
    const Case cases[] = {
        {"64,192,1000,128,0,1500:0:0:0:0:", 0, 1, 1500},
        {"64,192,1000,1,0,0:0:0:0:", 1, 0, 1000},
        {"word", 1, 0, 0},
        {"64,192,1000,128,0,abc:0:0:0:0:", 0, 1, 1000},   // end time not a number
        {"64,192,1000,128,0", 0, 1, 1000},                // no end time
        {"64,192,1000,128,0,:0:0", 0, 1, 1000},           // empty end time
        {"64,192,1000,128,0, 1700 :0:0", 0, 1, 1700},     // end time trimmed
        {"64,192,1000,128,0,500:0:0:0:0:", 0, 1, 500},    // only the end time enters the maximum
        {"64,192,1000, 128,0,1500:0:0:0:0:", 1, 0, 1000}, // type with a blank is not read
        {"64,192, 2000 ,1,0", 1, 0, 2000},                // start time trimmed
        {"64,192,-5,1,0", 1, 0, 0},
        {"64,192,+7,1,0", 1, 0, 7},
        {"64,192,4294967296,1,0", 1, 0, 0}, // overflow
        {"64,192,10,129,0,20:0", 0, 1, 20}, // any type with bit 128
        {"64,192,3000,1,0\n// comment\n\n64,192,100,128,0,2000:0", 1, 1, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const auto info = parse(std::string("[HitObjects]\n") + c.lines + "\n");
        EXPECT_EQ(info.normal_note_count, c.normal);
        EXPECT_EQ(info.long_note_count, c.long_notes);
        EXPECT_EQ(info.duration_ms, c.duration);
    }
}

TEST(BeatmapInfo, LineEndingsByteOrderMarkAndInvalidUtf8) {
    const std::string lf = testing::read_file(osu_fixture("maps/mania/synthetic/ppy_diffcalc-test_4k.osu"));
    std::string crlf;
    for (char c : lf) {
        // The carriage return goes in before the line feed is copied, which turns each LF into CR
        // LF.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    const auto a = parse(lf);
    EXPECT_EQ(parse(crlf), a);
    EXPECT_EQ(parse("\xEF\xBB\xBF" + crlf), a); // the BOM sits on the format line, which is not read
    // Fixes the count, so that the comparisons above cannot pass with two equally empty results.
    EXPECT_EQ(a.normal_note_count + a.long_note_count, 137u);

    // The byte E9 would need two continuation bytes but meets the line end, so it becomes one
    // U+FFFD, written EF BF BD in UTF-8. The line end itself is not swallowed, and Artist is still
    // read as its own line.
    const auto bad = parse("[Metadata]\r\nTitle:Caf\xE9\r\nArtist:\xE2\x82\r\n");
    EXPECT_EQ(bad.title, "Caf\xEF\xBF\xBD");
    EXPECT_EQ(bad.artist, "\xEF\xBF\xBD"); // one cut sequence, one replacement
}

TEST(BeatmapInfo, EveryCutOfARealBeatmapParses) {
    const std::string data = testing::read_file(osu_fixture("maps/mania/pi_4k.osu"));
    std::uint32_t last_objects = 0;
    for (std::size_t n = 0; n <= data.size(); ++n) {
        const auto info = parse(std::string_view(data).substr(0, n));
        // Only the sum is sure not to fall as the text grows. A line counts as a normal note from
        // its first characters and can turn into a hold once its type is complete, for example
        // when "12" becomes "128", which lowers the normal count by one and raises the other.
        const std::uint32_t objects = info.normal_note_count + info.long_note_count;
        ASSERT_GE(objects, last_objects) << n;
        last_objects = objects;
    }
    // The last pass parsed the complete map, so this is its full number of objects; it also rules
    // out a count that stayed at 0 throughout.
    EXPECT_EQ(last_objects, 61u);
}

} // namespace
} // namespace pylo
