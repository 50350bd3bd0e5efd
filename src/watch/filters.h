#pragma once
// The Auto Renderer's filter rules: which osu!mania replays are submitted, by the beatmap's
// attributes and by the play's values. Pure functions over caller-owned values; any thread.

#include "osu/beatmap_info.h"
#include "records/app_config.h"

#include <cstdint>
#include <optional>

namespace pylo {

// The play values of one replay that the filters look at.
struct ScoreAttributes {
    // Computed only while the PP rule is enabled; absent when off or when the calculation failed.
    std::optional<double> pp;
    double max_combo = 0.0;
    double accuracy = 0.0; // percent
    std::int64_t n300 = 0;
    std::int64_t n100 = 0;
    std::int64_t n50 = 0;
    std::int64_t geki = 0; // MAX
    std::int64_t katu = 0; // 200
    std::int64_t miss = 0;
};

enum class FilterVerdict : std::uint8_t { Pass, Reject, NeedsPp };

// Whether `rule` lets `x` through: always when disabled; `eq` within 0.001 (strictly); `gte`,
// `lte` inclusive; `between` from the smaller to the larger of `value` and `maxValue` (`value`
// alone, exactly, without `maxValue`; a NaN bound yields the other). A NaN `x` never passes an
// enabled rule.
bool count_rule_matches(const CountRule& rule, double x);

// All rules over one replay, in a fixed order: key count, the beatmap rules, then NeedsPp when
// the PP rule is on and `pp` is absent, then combo, accuracy, PP and the judgement rules.
FilterVerdict evaluate_replay_filters(const AutoRendererConfig& config, const BeatmapInfo& beatmap,
                                      const ScoreAttributes& score);

// Long plus normal notes as unsigned 32-bit numbers, stopping at 4294967295 instead of wrapping.
std::uint32_t saturating_note_total(std::uint32_t long_notes, std::uint32_t normal_notes);

} // namespace pylo
