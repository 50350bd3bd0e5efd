// Packing a real-sized beatmap set (30 files, about 20 MB: audio-like and image-like bytes that
// barely compress, a few beatmap texts that do) into an .osz, against Info-ZIP's `zip -r -6` of
// the same folder on the same machine. Both report MB/s of input.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "state/paths.h"
#include "watch/mapset_pack.h"

namespace {

namespace stdfs = std::filesystem;

const char* const kMap = PYLO_FIXTURES_DIR "/osu/maps/mania/rosu_1638954_4k.osu";

// The Songs folder with one set, made once per process and removed at exit.
class GeneratedSet {
  public:
    GeneratedSet() {
        std::string tmpl = (stdfs::temp_directory_path() / "pylo-bench-mapset-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data()) ? stdfs::path(tmpl) : stdfs::path();
        set_ = root_ / "Songs" / "1638954 ARCIEN - Future Son";
        stdfs::create_directories(set_ / "sb");
        std::mt19937_64 rng(42);
        // Compressed media: random bytes with a little structure, as audio and images look to
        // a deflater.
        const auto media = [&](const stdfs::path& p, std::size_t bytes) {
            std::string data(bytes, '\0');
            for (std::size_t i = 0; i < bytes; i += 8) {
                const std::uint64_t v = rng();
                for (std::size_t k = 0; k < 8 && i + k < bytes; ++k)
                    data[i + k] = (k == 7 && (i / 8) % 16 == 0) ? '\0' : static_cast<char>(v >> (8 * k));
            }
            std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
            bytes_ += bytes;
        };
        media(set_ / "audio.mp3", 9'000'000);
        media(set_ / "bg.jpg", 1'500'000);
        for (int i = 0; i < 18; ++i)
            media(set_ / "sb" / ("sprite" + std::to_string(i) + ".png"), 420'000);
        for (int i = 0; i < 6; ++i)
            media(set_ / ("hit" + std::to_string(i) + ".wav"), 250'000);
        for (int i = 0; i < 4; ++i) {
            const stdfs::path osu = set_ / ("ARCIEN - Future Son [Diff " + std::to_string(i) + "].osu");
            stdfs::copy_file(kMap, osu);
            bytes_ += stdfs::file_size(osu);
        }
        paths_ = pylo::project_paths_under(root_ / "roaming", root_ / "local");
    }
    ~GeneratedSet() {
        std::error_code ec;
        if (!root_.empty()) stdfs::remove_all(root_, ec);
    }

    const stdfs::path& root() const { return root_; }
    const stdfs::path& set() const { return set_; }
    const pylo::ProjectPaths& paths() const { return paths_; }
    std::uint64_t bytes() const { return bytes_; }

  private:
    stdfs::path root_;
    stdfs::path set_;
    pylo::ProjectPaths paths_;
    std::uint64_t bytes_ = 0;
};

GeneratedSet& generated() {
    static GeneratedSet set;
    return set;
}

void BM_PackMapsetOsz(benchmark::State& state) {
    GeneratedSet& g = generated();
    pylo::BeatmapInfo beatmap;
    beatmap.md5 = "b750305d331c6801c494062e7843c487";
    beatmap.osu_path = g.set() / "ARCIEN - Future Son [Diff 0].osu";
    for (auto _ : state) {
        auto packed = pylo::package_local_mapset_osz(g.paths(), beatmap, g.root() / "Songs");
        if (!packed.ok()) {
            state.SkipWithError(packed.error().display().c_str());
            break;
        }
        std::error_code ec;
        stdfs::remove(*packed, ec);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.bytes()));
}
BENCHMARK(BM_PackMapsetOsz)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: Info-ZIP at its default level 6 over the same folder.
void BM_InfoZipSameFolder(benchmark::State& state) {
    GeneratedSet& g = generated();
    const std::string out = (g.root() / "infozip.zip").string();
    const std::string command = "cd '" + g.set().string() + "' && zip -q -r -6 '" + out + "' .";
    for (auto _ : state) {
        std::error_code ec;
        stdfs::remove(out, ec);
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("zip failed (is Info-ZIP installed?)");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.bytes()));
}
BENCHMARK(BM_InfoZipSameFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
