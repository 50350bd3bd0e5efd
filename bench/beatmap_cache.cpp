// Cost of the beatmap steps of one replay and of a Songs scan: the performance points of the
// largest fixture map through the replay step (decode, plausibility check, star rating and PP),
// and the scan of a generated Songs folder of 5,000 beatmaps with 1 to all hardware threads.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "osu/replay_pp.h"
#include "osu/songs_scan.h"

namespace {

namespace stdfs = std::filesystem;

const char* const kLargest = PYLO_FIXTURES_DIR "/osu/maps/mania/rebirth_7k_ln_largest.osu";
constexpr int kScanFiles = 5000;
constexpr int kDifficultiesPerSet = 10;

void BM_ReplayPpLargestMap(benchmark::State& state) {
    pylo::BeatmapInfo beatmap;
    beatmap.osu_path = kLargest;
    pylo::OsrReplay replay;
    replay.geki = 10867;
    replay.n300 = 5092;
    replay.katu = 678;
    replay.n100 = 169;
    replay.n50 = 84;
    replay.miss = 84;
    for (auto _ : state) {
        auto pp = pylo::compute_replay_pp(replay, beatmap);
        if (!pp.ok()) {
            state.SkipWithError(pp.error().display().c_str());
            break;
        }
        benchmark::DoNotOptimize(pp);
    }
}
BENCHMARK(BM_ReplayPpLargestMap)->Unit(benchmark::kMicrosecond);

std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A Songs folder of 500 sets of 10 difficulties, copies of two small real maps (2.8 KB and
// 19 KB) each made unique by a trailing comment, so that every file is hashed and parsed.
// Made once per process and removed at exit.
class GeneratedSongs {
  public:
    GeneratedSongs() {
        std::string tmpl = (stdfs::temp_directory_path() / "pylo-bench-songs-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        root_ = tmpl;
        const std::string maps[] = {read_all(PYLO_FIXTURES_DIR "/osu/maps/mania/pi_4k.osu"),
                                    read_all(PYLO_FIXTURES_DIR "/osu/maps/mania/rosu_1638954_4k.osu")};
        for (int i = 0; i < kScanFiles; ++i) {
            const stdfs::path set = root_ / ("set " + std::to_string(100000 + i / kDifficultiesPerSet));
            if (i % kDifficultiesPerSet == 0) stdfs::create_directories(set);
            std::ofstream out(set / ("difficulty " + std::to_string(i % kDifficultiesPerSet) + ".osu"),
                              std::ios::binary);
            out << maps[i % 2] << "\r\n// copy " << i << "\r\n";
        }
    }
    ~GeneratedSongs() {
        std::error_code ec;
        stdfs::remove_all(root_, ec);
    }
    const stdfs::path& root() const { return root_; }

  private:
    stdfs::path root_;
};

const stdfs::path& generated_songs() {
    static const GeneratedSongs songs;
    return songs.root();
}

void BM_SongsScan(benchmark::State& state) {
    const stdfs::path& songs = generated_songs();
    const auto threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        pylo::BeatmapCacheMap cache;
        const std::size_t added = pylo::update_songs_beatmap_cache(songs, cache, threads);
        if (added != kScanFiles) {
            state.SkipWithError("the scan did not add every generated file");
            break;
        }
        benchmark::DoNotOptimize(cache);
    }
    state.SetItemsProcessed(state.iterations() * kScanFiles);
    state.counters["threads"] = threads;
    state.SetLabel("threads=" + std::to_string(threads));
}

void scan_thread_counts(benchmark::internal::Benchmark* b) {
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 1; t < hardware; t *= 2)
        b->Arg(t);
    b->Arg(hardware);
}
BENCHMARK(BM_SongsScan)->Apply(scan_thread_counts)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
