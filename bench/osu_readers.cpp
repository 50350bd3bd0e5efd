// Speed of the osu!stable readers: the osu!.db reader on a generated database of 100,000
// beatmaps (the watcher re-reads it whenever it changes), the replay reader and the .osu parser
// on the largest fixture beatmap.
#include "osu/beatmap_info.h"
#include "osu/osr_replay.h"
#include "osu/osu_db.h"
#include "platform/fs.h"

#include "osu_db_generated.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;

stdfs::path fixture(const char* relative) {
    return stdfs::path(PYLO_FIXTURES_DIR) / "osu" / relative;
}

// Generated on first use and shared by both database benchmarks, so its cost falls outside their
// timed loops. It uses the generator's compact default, about 600 bytes an entry, and so is much
// smaller than a long-kept installation's database.
const std::string& osu_db_bytes() {
    static const std::string data = pylo_bench::generated_osu_db(100000);
    return data;
}

// Parses from memory, so no file access is timed; the difference from BM_ReadOsuDbFile shows what
// fingerprinting and reading add. Checking the entry count keeps an index that is cut short from
// passing as a fast parse. Dropping the index is part of each iteration.
void BM_ParseOsuDb(benchmark::State& state) {
    const std::string& data = osu_db_bytes();
    for (auto _ : state) {
        auto index = pylo::parse_osu_db(data, {});
        if (!index.ok() || index->beatmaps.size() != 100000) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(index);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ParseOsuDb)->Unit(benchmark::kMillisecond);

// The whole path the watcher takes: fingerprint, read from the (cached) file, parse.
void BM_ReadOsuDbFile(benchmark::State& state) {
    const std::string& data = osu_db_bytes();
    // The process id keeps runs at the same time from sharing a file. The stream below is closed
    // at the end of its statement, so the file is complete before the first read.
    const stdfs::path path =
        stdfs::temp_directory_path() / ("pylo-bench-osu-" + std::to_string(::getpid()) + ".db");
    { std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size())); }
    for (auto _ : state) {
        // Taken again in each iteration because it is part of the cost being measured, and the
        // read needs it.
        const auto fingerprint = pylo::file_fingerprint(path);
        auto index = pylo::read_osu_db(path, **fingerprint);
        if (!index.ok()) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(index);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    // Removed after the loop, since every iteration reads the same file.
    stdfs::remove(path);
}
BENCHMARK(BM_ReadOsuDbFile)->Unit(benchmark::kMillisecond);

// Starts from the path each time, so opening and reading the file count along with decoding. The
// file size for the throughput is looked up after timing ends.
void BM_ReadOsrReplay(benchmark::State& state) {
    const stdfs::path path = fixture("replays/mania/zenith__Jakads.osr");
    for (auto _ : state) {
        auto replay = pylo::read_osr_replay(path);
        if (!replay.ok()) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(replay);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stdfs::file_size(path)));
}
// No unit is set, so the time is reported in the library's default, nanoseconds.
BENCHMARK(BM_ReadOsrReplay);

void BM_ParseOsuFile(benchmark::State& state) {
    const stdfs::path path = fixture("maps/mania/rebirth_7k_ln_largest.osu");
    for (auto _ : state) {
        auto info = pylo::parse_osu_file(path, "8d4f00ad9aafa0b76b113b64a81ab202");
        if (!info.ok()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(info);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stdfs::file_size(path)));
}
BENCHMARK(BM_ParseOsuFile)->Unit(benchmark::kMicrosecond);

} // namespace
