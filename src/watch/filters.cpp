/*
 * Decides whether one replay passes the configured rules. evaluate_replay_filters compares the
 * beatmap's attributes first and the play's values after them, and the first rule that fails ends
 * the evaluation. The numeric rules go through count_rule_matches, which works on doubles, so
 * integer counts are widened before the call. NeedsPp comes between the two groups, so a beatmap
 * that is already rejected never asks for pp.
 */
#include "watch/filters.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pylo {

namespace {

// The smaller (or larger) of two bounds, where a NaN operand yields the other one.
double nan_aware_min(double a, double b) {
    // std::min alone would depend on operand order here: comparisons with NaN are false, so
    // min(NaN, 5) gives NaN but min(5, NaN) gives 5.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}
double nan_aware_max(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

} // namespace

std::uint32_t saturating_note_total(std::uint32_t long_notes, std::uint32_t normal_notes) {
    // Added in 64 bits, since 4294967295 + 1 would wrap to 0 in 32 bits and slip under an upper
    // limit.
    const std::uint64_t sum = std::uint64_t{long_notes} + normal_notes;
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(sum);
}

bool count_rule_matches(const CountRule& rule, double x) {
    if (!rule.enabled) return true;
    switch (rule.op) {
    case CountRuleOp::Eq:
        return std::fabs(x - rule.value) < 0.001;
    case CountRuleOp::Gte:
        return x >= rule.value;
    case CountRuleOp::Lte:
        return x <= rule.value;
    case CountRuleOp::Between: {
        // Swapped bounds still form a range: value 7 with max_value 4 accepts 4 to 7.
        const double b = rule.max_value.value_or(rule.value);
        const double low = nan_aware_min(rule.value, b);
        const double high = nan_aware_max(rule.value, b);
        return x >= low && x <= high;
    }
    }
    return false;
}

FilterVerdict evaluate_replay_filters(const AutoRendererConfig& config, const BeatmapInfo& beatmap,
                                      const ScoreAttributes& score) {
    // An empty list accepts every key count.
    if (!config.key_counts.empty() && std::find(config.key_counts.begin(), config.key_counts.end(),
                                                beatmap.key_count) == config.key_counts.end())
        return FilterVerdict::Reject;

    const double beatmap_values[] = {
        static_cast<double>(beatmap.long_note_count),
        static_cast<double>(beatmap.normal_note_count),
        static_cast<double>(saturating_note_total(beatmap.long_note_count, beatmap.normal_note_count)),
        beatmap.bpm,
        beatmap.hp,
        beatmap.cs,
        beatmap.od,
        static_cast<double>(beatmap.duration_ms) / 1000.0,
    };
    // Paired with beatmap_values by index, so both arrays must keep the same order and length.
    const CountRule* beatmap_rules[] = {
        &config.long_note_rule, &config.normal_note_rule, &config.total_note_rule, &config.bpm_rule,
        &config.hp_rule,        &config.cs_rule,          &config.od_rule,         &config.duration_rule,
    };
    for (std::size_t i = 0; i < std::size(beatmap_rules); ++i)
        if (!count_rule_matches(*beatmap_rules[i], beatmap_values[i])) return FilterVerdict::Reject;

    // Must precede the pp comparison, where an absent pp would count as 0 and fail a rule such as
    // "at least 100" instead of being requested.
    if (config.pp_rule.enabled && !score.pp) return FilterVerdict::NeedsPp;

    if (!count_rule_matches(config.max_combo_rule, score.max_combo)) return FilterVerdict::Reject;
    if (!count_rule_matches(config.accuracy_rule, score.accuracy)) return FilterVerdict::Reject;
    // With the rule off nothing looks at pp; with it on pp is present here.
    if (!count_rule_matches(config.pp_rule, score.pp.value_or(0.0))) return FilterVerdict::Reject;

    const JudgmentRules& j = config.judgment_rules;
    const std::pair<const CountRule*, std::int64_t> judgements[] = {
        {&j.max, score.geki},  {&j.n300, score.n300}, {&j.n200, score.katu},
        {&j.n100, score.n100}, {&j.n50, score.n50},   {&j.miss, score.miss},
    };
    for (const auto& [rule, count] : judgements)
        if (!count_rule_matches(*rule, static_cast<double>(count))) return FilterVerdict::Reject;
    return FilterVerdict::Pass;
}

} // namespace pylo
