// Speed of the osu!stable readers: the osu!.db reader on a generated database of 100,000
// beatmaps (the watcher re-reads it whenever it changes), the replay reader and the .osu parser
// on the largest fixture beatmap.
#include "osu/beatmap_info.h"
#include "osu/osr_replay.h"
#include "osu/osu_db.h"
#include "platform/fs.h"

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

class Writer {
  public:
    template <typename T> void put(T v) {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        out_.append(b, sizeof(T));
    }
    void str(const std::string& s) {
        if (s.empty()) return put<std::uint8_t>(0);
        put<std::uint8_t>(0x0b);
        std::size_t n = s.size();
        do {
            std::uint8_t b = n & 0x7F;
            n >>= 7;
            put<std::uint8_t>(n ? b | 0x80 : b);
        } while (n);
        out_ += s;
    }
    std::string& data() { return out_; }

  private:
    std::string out_;
};

// A database of the current layout (single-precision star ratings, no entry size) with
// entries shaped like real ones: a few star ratings per mode and a dozen timing points.
std::string generated_osu_db(int beatmaps) {
    Writer w;
    w.put<std::int32_t>(20250107);
    w.put<std::int32_t>(beatmaps / 4);
    w.put<std::uint8_t>(1);
    w.put<std::int64_t>(0);
    w.str("player");
    w.put<std::int32_t>(beatmaps);
    char md5[33];
    for (int i = 0; i < beatmaps; ++i) {
        std::snprintf(md5, sizeof md5, "%032x", i * 2654435761u);
        const std::string folder = std::to_string(100000 + i / 4) + " Some Artist - Some Song Title";
        w.str("Some Artist");
        w.str("");
        w.str("Some Song Title");
        w.str("");
        w.str("Mapper");
        w.str("Difficulty " + std::to_string(i % 4));
        w.str("audio.mp3");
        w.str(md5);
        w.str("Some Artist - Some Song Title (Mapper) [Difficulty " + std::to_string(i % 4) + "].osu");
        w.put<std::uint8_t>(4);
        w.put<std::int16_t>(1500);
        w.put<std::int16_t>(300);
        w.put<std::int16_t>(0);
        w.put<std::int64_t>(0);
        for (int k = 0; k < 4; ++k)
            w.put<float>(8.0f);
        w.put<double>(1.4);
        for (int mode = 0; mode < 4; ++mode) {
            w.put<std::int32_t>(mode == 3 ? 12 : 1);
            for (int k = 0; k < (mode == 3 ? 12 : 1); ++k) {
                w.put<std::uint8_t>(0x08);
                w.put<std::int32_t>(k * 64);
                w.put<std::uint8_t>(0x0c);
                w.put<float>(4.5f);
            }
        }
        w.put<std::int32_t>(180000);
        w.put<std::int32_t>(185000);
        w.put<std::int32_t>(60000);
        w.put<std::int32_t>(12);
        for (int k = 0; k < 12; ++k) {
            w.put<double>(400.0);
            w.put<double>(k * 10000.0);
            w.put<std::uint8_t>(1);
        }
        w.put<std::int32_t>(i);
        w.put<std::int32_t>(i / 4);
        w.put<std::int32_t>(0);
        w.put<std::uint32_t>(0x09090909);
        w.put<std::int16_t>(0);
        w.put<float>(0.7f);
        w.put<std::uint8_t>(3);
        w.str("");
        w.str("tag1 tag2 tag3 some longer tag list");
        w.put<std::int16_t>(0);
        w.str("");
        w.put<std::uint8_t>(1);
        w.put<std::int64_t>(0);
        w.put<std::uint8_t>(0);
        w.str(folder);
        w.put<std::int64_t>(0);
        for (int k = 0; k < 5; ++k)
            w.put<std::uint8_t>(0);
        w.put<std::int32_t>(0);
        w.put<std::uint8_t>(0);
    }
    w.put<std::int32_t>(4);
    return std::move(w.data());
}

const std::string& osu_db_bytes() {
    static const std::string data = generated_osu_db(100000);
    return data;
}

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
    const stdfs::path path =
        stdfs::temp_directory_path() / ("pylo-bench-osu-" + std::to_string(::getpid()) + ".db");
    { std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size())); }
    for (auto _ : state) {
        const auto fingerprint = pylo::file_fingerprint(path);
        auto index = pylo::read_osu_db(path, **fingerprint);
        if (!index.ok()) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(index);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    stdfs::remove(path);
}
BENCHMARK(BM_ReadOsuDbFile)->Unit(benchmark::kMillisecond);

void BM_ReadOsrReplay(benchmark::State& state) {
    const stdfs::path path = fixture("replays/mania/zenith__Jakads.osr");
    for (auto _ : state) {
        auto replay = pylo::read_osr_replay(path);
        if (!replay.ok()) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(replay);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stdfs::file_size(path)));
}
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
