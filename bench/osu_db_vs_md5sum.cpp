// The watcher's osu!.db read beside the plain hashing of the same file: a generated database of
// 100,000 entries of a long-kept installation's layout (about 165 MB, warm in the page cache),
// fingerprinted, read and parsed into the index and the index dropped, as the watcher does on
// every change, against `md5sum` of the same file (the whole process, started through /bin/sh).

#include "paired.h"

#include "osu/osu_db.h"

#include "osu_db_generated.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

namespace stdfs = std::filesystem;

constexpr int kBeatmaps = 100'000;

struct GeneratedDb {
    stdfs::path path;
    std::size_t bytes = 0;
    GeneratedDb() {
        path = stdfs::temp_directory_path() / fmt::format("pylo-bench-osudb-{}.db", ::getpid());
        const std::string data = pylo_bench::generated_osu_db(kBeatmaps, false);
        std::ofstream out(path, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
        bytes = data.size();
    }
    ~GeneratedDb() {
        std::error_code ec;
        stdfs::remove(path, ec);
    }
};

std::unique_ptr<GeneratedDb> g_db;

std::string peer_command() {
    return "md5sum '" + g_db->path.string() + "' >/dev/null";
}

// Fingerprint, read, parse, drop: what the watcher's refresh costs when osu!.db has changed.
bool read_once() {
    const auto fingerprint = pylo::file_fingerprint(g_db->path);
    if (!fingerprint.ok() || !fingerprint->has_value()) return false;
    auto index = pylo::read_osu_db(g_db->path, **fingerprint);
    return index.ok() && index->beatmaps.size() == kBeatmaps;
}

void ours(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = read_once();
        const auto stop = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("the generated osu!.db did not read into a full index");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_db->bytes));
}

void peer(benchmark::State& state) {
    pylo_bench::time_shell_peer(state, peer_command(), "md5sum failed", g_db->bytes);
}

} // namespace

int main(int argc, char** argv) {
    pylo_bench::PairedBenchmark spec;
    spec.label = fmt::format("osu!.db of {} entries: fingerprint, read, index", kBeatmaps);
    spec.peer_name = "md5sum";
    spec.kind = pylo_bench::RatioKind::OurSpeedOverPeerSpeed;
    spec.target = ">= 1.0x, aim 2x";
    spec.prepare = [] {
        g_db = std::make_unique<GeneratedDb>();
        // Warm up both sides once: the page cache, the peer's program, our allocator.
        if (!read_once()) throw std::runtime_error("the generated osu!.db did not read");
        if (pylo_bench::run_shell(peer_command()) != 0) throw std::runtime_error("md5sum failed");
    };
    spec.ours = ours;
    spec.peer = peer;
    const int rc = pylo_bench::run_paired(argc, argv, spec, "OsuDb");
    g_db.reset();
    return rc;
}
