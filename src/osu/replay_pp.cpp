/*
 * Computes the PP of a replay in stages, each of which can end the work with an error: decode the
 * beatmap, screen it for suspicious content, rate its difficulty, then turn that rating and the
 * replay's clamped judgement counts into PP.
 */
#include "osu/replay_pp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace pylo {

namespace {

std::uint32_t clamp_count(std::int64_t count) {
    // Clamping happens in 64 bits before the cast; a direct cast would turn -1 into 4,294,967,295
    // instead of 0.
    constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(count, 0, kMax));
}

} // namespace

mania::JudgementCounts replay_judgement_counts(const OsrReplay& replay) {
    mania::JudgementCounts counts;
    // In osu!mania replays the geki field holds the MAX (320) judgements and katu the 200s.
    counts.n320 = clamp_count(replay.geki);
    counts.n300 = clamp_count(replay.n300);
    counts.n200 = clamp_count(replay.katu);
    counts.n100 = clamp_count(replay.n100);
    counts.n50 = clamp_count(replay.n50);
    counts.misses = clamp_count(replay.miss);
    return counts;
}

Result<double> compute_replay_pp(const OsrReplay& replay, const BeatmapInfo& beatmap) {
    Result<mania::Beatmap> map = mania::decode_beatmap_file(beatmap.osu_path);
    if (!map.ok()) {
        return AppError::process(fmt::format("PP unavailable: failed to parse beatmap for {} ({})",
                                             mania::kCalculatorName, map.error().message()));
    }
    // Has to precede the difficulty calculation, whose cost grows with the map.
    if (const auto finding = mania::check_suspicion(*map)) {
        return AppError::process(fmt::format("PP unavailable: beatmap is too suspicious for {} ({})",
                                             mania::kCalculatorName, mania::suspicion_text(*finding)));
    }
    // The star rating is the calculation's one expensive step and its only failure; the PP is
    // then calculated from it.
    Result<mania::DifficultyAttributes> difficulty = mania::calculate_difficulty(*map, replay.mods);
    if (!difficulty.ok())
        return AppError::process(fmt::format("PP unavailable: {}", difficulty.error().message()));
    // Takes the same mod bits as the difficulty above, so that rating and PP describe the same
    // play.
    return mania::calculate_performance(*difficulty, replay.mods, replay_judgement_counts(replay)).pp;
}

} // namespace pylo
