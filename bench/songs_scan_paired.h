#pragma once
// The Songs scan beside the plain hashing of the same files: a generated Songs folder of `.osu`
// files in sets (copies of real beatmaps, each made unique), warm in the page cache, scanned
// into an empty cache on all hardware threads, against
// `find . -type f -print0 | xargs -0 -P$(nproc) -n N md5sum`, which only hashes. N gives every
// core four batches of files: without it xargs packs as many names as a command line takes into
// one md5sum, which for a few hundred files is one process on one core.

#include "paired.h"

#include "osu/songs_scan.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/resource.h>

namespace songs_bench {

namespace stdfs = std::filesystem;

// What a generated Songs folder holds.
struct SongsShape {
    int sets = 0;
    int difficulties_per_set = 0;
    std::vector<const char*> maps; // below the fixtures' maps folder, used in turn
    int files() const { return sets * difficulties_per_set; }
};

inline SongsShape g_shape;

inline std::string read_all(const stdfs::path& path) {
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
        std::vector<std::string> maps;
        for (const char* name : g_shape.maps)
            maps.push_back(read_all(fixtures / name));
        const int per_set = g_shape.difficulties_per_set;
        for (int i = 0; i < g_shape.files(); ++i) {
            const int set = i / per_set;
            const stdfs::path folder =
                root_ / fmt::format("{} Artist {} - Song Title {}", 100000 + set * 7, set % 97, set);
            if (i % per_set == 0) stdfs::create_directories(folder);
            const stdfs::path file =
                folder / fmt::format("Artist {} - Song Title {} (Mapper) [Difficulty {}].osu", set % 97, set,
                                     i % per_set);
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

inline std::unique_ptr<GeneratedSongs> g_songs;

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

inline int files_per_md5sum() {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(1, (g_shape.files() + 4 * cores - 1) / (4 * cores));
}

inline std::string peer_command() {
    return "cd " + shell_quote(g_songs->root().string()) +
           " && find . -type f -print0 | xargs -0 -P\"$(nproc)\" -n " + std::to_string(files_per_md5sum()) +
           " md5sum >/dev/null";
}

// User and system time of this process (its threads) or of its ended children, in seconds.
inline double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processor time of each round, both sides.
inline std::vector<double> g_ours_cpu, g_peer_cpu;

inline void ours(benchmark::State& state) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (auto _ : state) {
        pylo::BeatmapCacheMap cache;
        const double cpu_start = cpu_seconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        const std::size_t added = pylo::update_songs_beatmap_cache(g_songs->root(), cache, threads);
        const auto stop = std::chrono::steady_clock::now();
        g_ours_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu_start);
        if (added != static_cast<std::size_t>(g_shape.files())) {
            state.SkipWithError("the scan did not add every generated file");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_songs->bytes()));
}

inline void peer(benchmark::State& state) {
    const std::string command = peer_command();
    for (auto _ : state) {
        const double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        const int rc = pylo_bench::run_shell(command);
        const auto stop = std::chrono::steady_clock::now();
        g_peer_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu_start);
        if (rc != 0) {
            state.SkipWithError("the peer command failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_songs->bytes()));
}

// Runs the pair on `shape`; `name` names the rounds.
inline int run(int argc, char** argv, SongsShape shape, const std::string& name) {
    g_shape = std::move(shape);
    pylo_bench::PairedBenchmark spec;
    spec.label = fmt::format("Songs scan, {} .osu in {} sets, warm cache, {} threads", g_shape.files(), g_shape.sets,
                             std::max(1u, std::thread::hardware_concurrency()));
    spec.peer_name = fmt::format("find | xargs -0 -P$(nproc) -n {} md5sum", files_per_md5sum());
    spec.kind = pylo_bench::RatioKind::OurTimeOverPeerTime;
    spec.target = "<= 0.8x";
    spec.prepare = [] {
        g_songs = std::make_unique<GeneratedSongs>();
        // Warm up both sides once: the page cache, the peer's programs, our allocator.
        pylo::BeatmapCacheMap cache;
        pylo::update_songs_beatmap_cache(g_songs->root(), cache);
        if (pylo_bench::run_shell(peer_command()) != 0) throw std::runtime_error("the peer command failed");
    };
    spec.note = [](double, double) {
        return fmt::format("processor time per scan (all threads, medians): ours {:.0f} ms, peer {:.0f} ms",
                           pylo_bench::detail::median(g_ours_cpu) * 1e3, pylo_bench::detail::median(g_peer_cpu) * 1e3);
    };
    spec.ours = ours;
    spec.peer = peer;
    const int rc = pylo_bench::run_paired(argc, argv, spec, name);
    g_songs.reset();
    return rc;
}

} // namespace songs_bench
