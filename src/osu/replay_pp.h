#pragma once
// Performance points of an osu!mania replay on its beatmap, through our osu!mania calculator.

#include "mania/calculator.h"
#include "osu/beatmap_info.h"
#include "osu/osr_replay.h"
#include "base/error.h"

namespace pylo {

// The replay's six judgement counts as the calculator takes them, each clamped into 0 to
// 4,294,967,295 (a count stored as 65535 reads as -1 and becomes 0).
mania::JudgementCounts replay_judgement_counts(const OsrReplay& replay);

// Decodes the beatmap file at `beatmap.osu_path` afresh, rejects an implausible map before the
// calculation, and computes the PP for the replay's raw mod bits and counts. Process errors whose
// text begins "PP unavailable: ". Blocks on the file system and for the calculation (which grows
// with the map); safe on any thread.
Result<double> compute_replay_pp(const OsrReplay& replay, const BeatmapInfo& beatmap);

} // namespace pylo
