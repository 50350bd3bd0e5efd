// Cost of the osu!mania calculator on the largest fixture map (16,974 notes, 11,036 holds):
// decoding the file, the star rating alone, the star rating with performance points (what a
// PP filter rule pays per replay after decoding), and both results for one caller.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "mania/calculator.h"

namespace {

const char* const kLargest = PYLO_FIXTURES_DIR "/osu/maps/mania/rebirth_7k_ln_largest.osu";

const pylo::mania::Beatmap& largest_map() {
    static const pylo::mania::Beatmap map = [] {
        auto decoded = pylo::mania::decode_beatmap_file(kLargest);
        if (!decoded.ok()) {
            std::fprintf(stderr, "%s\n", decoded.error().display().c_str());
            std::abort();
        }
        return std::move(decoded).value();
    }();
    return map;
}

void BM_DecodeFile(benchmark::State& state) {
    for (auto _ : state) {
        auto map = pylo::mania::decode_beatmap_file(kLargest);
        benchmark::DoNotOptimize(map);
    }
}
BENCHMARK(BM_DecodeFile)->Unit(benchmark::kMicrosecond);

void BM_StarRating(benchmark::State& state) {
    const auto& map = largest_map();
    auto mods = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        auto attrs = pylo::mania::calculate_difficulty(map, mods);
        benchmark::DoNotOptimize(attrs);
    }
}
BENCHMARK(BM_StarRating)->Arg(0)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_Performance(benchmark::State& state) {
    const auto& map = largest_map();
    const pylo::mania::JudgementCounts counts{10867, 5092, 678, 169, 84, 84};
    for (auto _ : state) {
        auto perf = pylo::mania::calculate_performance(map, 0, counts);
        benchmark::DoNotOptimize(perf);
    }
}
BENCHMARK(BM_Performance)->Unit(benchmark::kMicrosecond);

// A caller that needs the star rating and the PP: two calculations from the map (range 0), or
// the PP from the rating already calculated (range 1), which pays for the rating once.
void BM_StarRatingAndPerformance(benchmark::State& state) {
    const auto& map = largest_map();
    const pylo::mania::JudgementCounts counts{10867, 5092, 678, 169, 84, 84};
    const bool once = state.range(0) == 1;
    for (auto _ : state) {
        auto attrs = pylo::mania::calculate_difficulty(map, 0);
        if (once) {
            auto perf = pylo::mania::calculate_performance(*attrs, 0, counts);
            benchmark::DoNotOptimize(perf);
        } else {
            auto perf = pylo::mania::calculate_performance(map, 0, counts);
            benchmark::DoNotOptimize(perf);
        }
        benchmark::DoNotOptimize(attrs);
    }
    state.SetLabel(once ? "rating once" : "rating twice");
}
BENCHMARK(BM_StarRatingAndPerformance)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
