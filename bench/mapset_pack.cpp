// Packing a real-sized beatmap set (30 files, about 20 MB: audio-like and image-like bytes that
// barely compress, a few beatmap texts that do) into an .osz, against Info-ZIP's `zip -q -r -6`
// of the same folder (the whole process, started through /bin/sh). Ours packs on one thread of a
// runtime's blocking pool, as the program does: the packing streams every file on the thread
// that runs it, one entry after the other. The summary states what the largest entry alone
// takes, the bound that deflating entries side by side could not go below.

#include "paired.h"

#include "platform/runtime.h"
#include "state/paths.h"
#include "watch/mapset_pack.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>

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

std::unique_ptr<GeneratedSet> g_set;
std::unique_ptr<pylo::Runtime> g_runtime;
std::uint64_t g_largest = 0;
double g_one_thread_seconds = 0;

pylo::BeatmapInfo beatmap() {
    pylo::BeatmapInfo b;
    b.md5 = "b750305d331c6801c494062e7843c487";
    b.osu_path = g_set->set() / "ARCIEN - Future Son [Diff 0].osu";
    return b;
}

// One packing on a blocking thread. Returns the seconds taken, or a negative value on failure.
double pack_once() {
    std::packaged_task<double()> task([] {
        const auto start = std::chrono::steady_clock::now();
        auto packed = pylo::package_local_mapset_osz(g_set->paths(), beatmap(), g_set->root() / "Songs");
        const auto stop = std::chrono::steady_clock::now();
        if (!packed.ok()) return -1.0;
        std::error_code ec;
        stdfs::remove(*packed, ec);
        return std::chrono::duration<double>(stop - start).count();
    });
    std::future<double> done = task.get_future();
    auto shared = std::make_shared<std::packaged_task<double()>>(std::move(task));
    boost::asio::post(g_runtime->blocking_executor(), [shared] { (*shared)(); });
    return done.get();
}

std::string peer_command() {
    const std::string out = (g_set->root() / "infozip.zip").string();
    return "rm -f '" + out + "' && cd '" + g_set->set().string() + "' && zip -q -r -6 '" + out + "' .";
}

void ours(benchmark::State& state) {
    for (auto _ : state) {
        const double seconds = pack_once();
        if (seconds < 0) {
            state.SkipWithError("packing failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_set->bytes()));
}

void peer(benchmark::State& state) {
    pylo_bench::time_shell_peer(state, peer_command(), "zip failed (is Info-ZIP installed?)", g_set->bytes());
}

} // namespace

int main(int argc, char** argv) {
    pylo_bench::PairedBenchmark spec;
    spec.label = "Packing a 30-file, 20 MB set into an .osz";
    spec.peer_name = "zip -q -r -6";
    spec.kind = pylo_bench::RatioKind::OurTimeOverPeerTime;
    spec.target = "<= 0.5x on 8 cores; packing streams every file on the thread that runs it, one after the other";
    spec.prepare = [] {
        g_set = std::make_unique<GeneratedSet>();
        auto runtime = pylo::Runtime::create();
        if (!runtime.ok()) throw std::runtime_error(runtime.error().display());
        g_runtime = std::move(*runtime);
        for (const auto& e : stdfs::recursive_directory_iterator(g_set->set()))
            if (e.is_regular_file()) g_largest = std::max<std::uint64_t>(g_largest, e.file_size());
        // Warm up both sides once (page cache, allocator, the peer's program), then one packing
        // for the bound.
        if (pack_once() < 0 || pylo_bench::run_shell(peer_command()) != 0)
            throw std::runtime_error("a side failed to pack");
        g_one_thread_seconds = pack_once();
    };
    spec.note = [](double ours_seconds, double peer_seconds) {
        const double share = static_cast<double>(g_largest) / static_cast<double>(g_set->bytes());
        const double bound = g_one_thread_seconds * share;
        return fmt::format("largest entry {:.1f} of {:.1f} MB ({:.0f} %): one packing takes {:.1f} ms, so the "
                           "largest entry alone takes about {:.1f} ms = {:.2f}x the peer's time (ours {:.2f}x "
                           "that bound)",
                           g_largest / 1e6, g_set->bytes() / 1e6, share * 100, g_one_thread_seconds * 1e3,
                           bound * 1e3, bound / peer_seconds, ours_seconds / bound);
    };
    spec.ours = ours;
    spec.peer = peer;
    const int rc = pylo_bench::run_paired(argc, argv, spec, "MapsetPack");
    g_runtime.reset();
    g_set.reset();
    return rc;
}
