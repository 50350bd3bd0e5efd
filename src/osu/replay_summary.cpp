/*
 * Joins a replay with its beatmap's identifiers and works out its accuracy as points earned over
 * points possible.
 */
#include "osu/replay_summary.h"

namespace pylo {

namespace {

// Replay counts are 16-bit values widened, but the record can be built by anyone: wrap instead
// of overflowing.
std::int64_t add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t mul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

double replay_accuracy(const OsrReplay& r) {
    const std::int64_t total = add(add(add(add(add(r.n300, r.n100), r.n50), r.geki), r.katu), r.miss);
    if (total <= 0) return 0.0;
    // MAX and 300 both earn 300 points. For 50 MAX, 40 300s, 5 200s, 3 100s and 2 misses, points
    // are 27,000 + 1,000 + 300 = 28,300 of 100 * 300 = 30,000, or about 94.33 percent.
    const std::int64_t points =
        add(add(add(mul(300, add(r.n300, r.geki)), mul(200, r.katu)), mul(100, r.n100)), mul(50, r.n50));
    return static_cast<double>(points) / (static_cast<double>(total) * 300.0) * 100.0;
}

} // namespace

ReplaySummary build_replay_summary(const OsrReplay& replay, const BeatmapInfo& beatmap) {
    return ReplaySummary{
        .beatmap_md5 = beatmap.md5,
        .beatmap_id = beatmap.beatmap_id,
        .beatmap_set_id = beatmap.beatmap_set_id,
        .accuracy = replay_accuracy(replay),
    };
}

} // namespace pylo
