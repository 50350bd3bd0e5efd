// The Songs scan beside the plain hashing of the same files: a generated Songs folder of 5,000
// `.osu` files in 1,000 sets (copies of eight real beatmaps of 3 to 49 KB, each made unique), warm
// in the page cache, scanned into an empty cache on all hardware threads, against
// `find . -type f -print0 | xargs -0 -P$(nproc) md5sum`, which only hashes.

#include "paired.h"

#include "osu/songs_scan.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace stdfs = std::filesystem;

constexpr int kSets = 1000;
constexpr int kDifficultiesPerSet = 5;
constexpr int kFiles = kSets * kDifficultiesPerSet;

std::string read_all(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class GeneratedSongs {
  public:
    GeneratedSongs() {
        std::string tmpl = (stdfs::temp_directory_path() / "pylo-bench-songs-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
        root_ = tmpl;
        const stdfs::path fixtures = stdfs::path(PYLO_FIXTURES_DIR) / "osu" / "maps";
        const char* const names[] = {
            "mania/pi_4k.osu",
            "mania/rosu_1638954_4k.osu",
            "mania/chemistry_7k_ln_in_osudb.osu",
            "other/ppy_1450162_osu.osu",
            "other/rosu_2785319_osu.osu",
            "other/rosu_2118524_catch.osu",
            "other/rosu_1028484_taiko.osu",
            "mania/magicvlgirl_4k.osu",
        };
        std::vector<std::string> maps;
        for (const char* name : names)
            maps.push_back(read_all(fixtures / name));
        for (int i = 0; i < kFiles; ++i) {
            const int set = i / kDifficultiesPerSet;
            const stdfs::path folder =
                root_ / fmt::format("{} Artist {} - Song Title {}", 100000 + set * 7, set % 97, set);
            if (i % kDifficultiesPerSet == 0) stdfs::create_directories(folder);
            const stdfs::path file =
                folder / fmt::format("Artist {} - Song Title {} (Mapper) [Difficulty {}].osu", set % 97, set,
                                     i % kDifficultiesPerSet);
            std::ofstream out(file, std::ios::binary);
            out << maps[static_cast<std::size_t>(i) % maps.size()] << "\r\n// copy " << i << "\r\n";
            bytes_ += maps[static_cast<std::size_t>(i) % maps.size()].size();
        }
    }
    ~GeneratedSongs() {
        std::error_code ec;
        stdfs::remove_all(root_, ec);
    }
    const stdfs::path& root() const { return root_; }
    std::size_t bytes() const { return bytes_; }

  private:
    stdfs::path root_;
    std::size_t bytes_ = 0;
};

std::unique_ptr<GeneratedSongs> g_songs;

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string peer_command() {
    return "cd " + shell_quote(g_songs->root().string()) +
           " && find . -type f -print0 | xargs -0 -P\"$(nproc)\" md5sum >/dev/null";
}

void ours(benchmark::State& state) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (auto _ : state) {
        pylo::BeatmapCacheMap cache;
        const auto start = std::chrono::steady_clock::now();
        const std::size_t added = pylo::update_songs_beatmap_cache(g_songs->root(), cache, threads);
        const auto stop = std::chrono::steady_clock::now();
        if (added != kFiles) {
            state.SkipWithError("the scan did not add every generated file");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_songs->bytes()));
}

void peer(benchmark::State& state) {
    const std::string command = peer_command();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = pylo_bench::run_shell(command);
        const auto stop = std::chrono::steady_clock::now();
        if (rc != 0) {
            state.SkipWithError("the peer command failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_songs->bytes()));
}

} // namespace

int main(int argc, char** argv) {
    pylo_bench::PairedBenchmark spec;
    spec.label = fmt::format("Songs scan, {} .osu in {} sets, warm cache, {} threads", kFiles, kSets,
                             std::max(1u, std::thread::hardware_concurrency()));
    spec.peer_name = "find | xargs -0 -P$(nproc) md5sum";
    spec.kind = pylo_bench::RatioKind::OurTimeOverPeerTime;
    spec.target = "<= 1.0x";
    spec.prepare = [] {
        g_songs = std::make_unique<GeneratedSongs>();
        // Warm up both sides once: the page cache, the peer's programs, our allocator.
        pylo::BeatmapCacheMap cache;
        pylo::update_songs_beatmap_cache(g_songs->root(), cache);
        if (pylo_bench::run_shell(peer_command()) != 0) throw std::runtime_error("the peer command failed");
    };
    spec.ours = ours;
    spec.peer = peer;
    const int rc = pylo_bench::run_paired(argc, argv, spec, "SongsScan");
    g_songs.reset();
    return rc;
}
