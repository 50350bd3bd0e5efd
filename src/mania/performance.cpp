// osu!mania performance points: a power curve of the star rating, scaled by accuracy above 80%
// and by a length bonus that is full at 1,500 notes.

#include <algorithm>
#include <cmath>

#include "mania/calculator.h"
#include "mania/mods.h"

namespace pylo::mania {

namespace {

// osu!stable's scoring: a hold note is one judgement. Misses are capped at the note count, every
// other count at the notes left after the misses, and what the counts leave open is MAX.
JudgementCounts fill_counts(JudgementCounts given, std::uint32_t n_objects) {
    JudgementCounts c;
    c.misses = std::min(given.misses, n_objects);
    std::uint32_t n_remaining = n_objects - c.misses;
    c.n320 = std::min(given.n320, n_remaining);
    c.n300 = std::min(given.n300, n_remaining);
    c.n200 = std::min(given.n200, n_remaining);
    c.n100 = std::min(given.n100, n_remaining);
    c.n50 = std::min(given.n50, n_remaining);
    std::uint64_t hits = std::uint64_t{c.n320} + c.n300 + c.n200 + c.n100 + c.n50;
    if (hits < n_remaining) c.n320 += static_cast<std::uint32_t>(n_remaining - hits);
    return c;
}

std::uint64_t total_hits(const JudgementCounts& c) {
    return std::uint64_t{c.n320} + c.n300 + c.n200 + c.n100 + c.n50 + c.misses;
}

// MAX counts a little more than 300 here (32 against 30), unlike osu!stable's own accuracy.
double custom_accuracy(const JudgementCounts& c) {
    std::uint64_t total = total_hits(c);
    if (total == 0) return 0.0;
    std::uint64_t numerator = std::uint64_t{c.n320} * 32 + std::uint64_t{c.n300} * 30 +
                              std::uint64_t{c.n200} * 20 + std::uint64_t{c.n100} * 10 +
                              std::uint64_t{c.n50} * 5;
    return static_cast<double>(numerator) / static_cast<double>(total * 32);
}

} // namespace

PerformanceAttributes calculate_performance(const DifficultyAttributes& difficulty, std::uint32_t mods,
                                            JudgementCounts counts) {
    PerformanceAttributes perf;
    perf.difficulty = difficulty;
    perf.counts = fill_counts(counts, perf.difficulty.n_objects);

    double multiplier = 1.0;
    if ((mods & detail::kNoFail) != 0) multiplier *= 0.75;
    if ((mods & detail::kEasy) != 0) multiplier *= 0.5;

    double hits = static_cast<double>(total_hits(perf.counts));
    perf.pp_difficulty = 8.0 * std::pow(std::fmax(perf.difficulty.stars - 0.15, 0.05), 2.2) *
                         std::fmax(0.0, 5.0 * custom_accuracy(perf.counts) - 4.0) *
                         (1.0 + 0.1 * std::fmin(1.0, hits / 1500.0));
    perf.pp = perf.pp_difficulty * multiplier;
    return perf;
}

Result<PerformanceAttributes> calculate_performance(const Beatmap& map, std::uint32_t mods,
                                                    JudgementCounts counts) {
    PYLO_TRY_ASSIGN(const DifficultyAttributes difficulty, calculate_difficulty(map, mods));
    return calculate_performance(difficulty, mods, counts);
}

} // namespace pylo::mania
