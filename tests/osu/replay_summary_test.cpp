/*
 * Checks that build_replay_summary takes the beatmap's identity from the BeatmapInfo and works out
 * the accuracy, in percent, from the replay's six counts.
 */
#include "osu/replay_summary.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

TEST(ReplaySummary, CarriesTheBeatmapAndTheAccuracy) {
    BeatmapInfo beatmap;
    beatmap.md5 = "570c730970513ca195c38f89e21d893f";
    beatmap.beatmap_id = 1103146;
    beatmap.beatmap_set_id = 519251;
    OsrReplay replay;
    // The same hash in upper case: the summary must show the beatmap's spelling, not the replay's.
    replay.beatmap_md5 = "570C730970513CA195C38F89E21D893F";
    replay.geki = 1000;
    const auto s = build_replay_summary(replay, beatmap);
    EXPECT_EQ(s.beatmap_md5, beatmap.md5);
    EXPECT_EQ(s.beatmap_id, 1103146);
    EXPECT_EQ(s.beatmap_set_id, 519251);
    EXPECT_EQ(s.accuracy, 100.0);
}

TEST(ReplaySummary, Accuracy) {
    struct Case {
        const char* name;
        std::int64_t n300, n100, n50, geki, katu, miss;
        double accuracy;
    };
    // Geki and n300 weigh 300, katu 200, n100 100, n50 50 and a miss 0, divided by 300 per
    // judgement. One of each gives 950 / 1800. Negative counts are not clamped, so 3 geki and -1
    // katu give 700 / 600, above 100 percent. A total of zero or less gives 0.0, which avoids the
    // division.
    const Case cases[] = {
        {"nothing", 0, 0, 0, 0, 0, 0, 0.0},
        {"all MAX", 0, 0, 0, 1000, 0, 0, 100.0},
        {"all 300", 1000, 0, 0, 0, 0, 0, 100.0},
        {"300 and 200", 500, 0, 0, 0, 500, 0, 250.0 / 3.0},
        {"one of each", 1, 1, 1, 1, 1, 1, 950.0 / 1800.0 * 100.0},
        {"only misses", 0, 0, 0, 0, 0, 7, 0.0},
        {"count read as -1 enters the sums", 0, 0, 0, 3, -1, 0, 700.0 / 600.0 * 100.0},
        {"total below zero", 0, 0, 0, 0, 0, -5, 0.0},
        {"total zero with negatives", 1, 0, 0, 0, 0, -1, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OsrReplay r;
        r.n300 = c.n300;
        r.n100 = c.n100;
        r.n50 = c.n50;
        r.geki = c.geki;
        r.katu = c.katu;
        r.miss = c.miss;
        EXPECT_DOUBLE_EQ(build_replay_summary(r, BeatmapInfo{}).accuracy, c.accuracy);
    }
}

} // namespace
} // namespace pylo
