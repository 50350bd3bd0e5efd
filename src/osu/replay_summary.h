#pragma once
// One replay joined with its beatmap, with the accuracy the replay file does not hold ready-made.

#include "osu/beatmap_info.h"
#include "osu/osr_replay.h"

#include <cstdint>
#include <string>

namespace pylo {

struct ReplaySummary {
    std::string beatmap_md5; // the beatmap's md5
    std::int64_t beatmap_id = 0;
    std::int64_t beatmap_set_id = 0;
    double accuracy = 0.0; // percent, score-v1 osu!mania accuracy (MAX counts like 300)

    bool operator==(const ReplaySummary&) const = default;
};

// Pure; cannot fail. The accuracy is percent of the six judgement counts, 0.0 when they add up
// to 0 or less.
ReplaySummary build_replay_summary(const OsrReplay& replay, const BeatmapInfo& beatmap);

} // namespace pylo
