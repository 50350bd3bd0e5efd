// The Auto Renderer waiting over a long-time player's replay folders: the scan loop's CPU time
// per rescan with 100,000 old replays in Data/r, beside the same loop over folders that hold
// nothing old, in one run. Each round starts a loop as the watcher's start does (the listing that
// notes the replays present and their keys), times it to the end of its first pass, then takes
// the process's CPU time over a number of passes. The loop rescans every 100 ms instead of every
// 2 s so that a round is short; a pass's CPU time over the program's 2 s is the share of one core
// that the waiting watcher takes. Each folder also holds one replay that waits for the beatmap
// cache: the loop tries it at every pass, which marks the passes.
//
// PYLO_BENCH_RESCAN_REPLAYS (default 100000), PYLO_BENCH_RESCAN_PASSES (per round, default 30)
// and PYLO_BENCH_RESCAN_ROUNDS (default 5; --rounds=N wins) make it smaller for a short pass.

#include "paired.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/runtime.h"
#include "state/managed_state.h"
#include "support/recording_app.h"
#include "support/sandbox.h"
#include "watch/scan_loop.h"

namespace {

namespace stdfs = std::filesystem;
using namespace pylo;
using namespace pylo::testing;
using Clock = std::chrono::steady_clock;

constexpr auto kBenchInterval = std::chrono::milliseconds(100);
constexpr double kProgramInterval = 2.0; // seconds
// Sorts after every name osu! gives a replay: the first pass reaches it last.
constexpr const char* kMarker = "~waits-for-the-cache.osr";

int from_env(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// An osu!stable root whose Data/r holds `count` replays named as osu! names them (empty files:
// the loop never opens an old one), the marker, and an empty Replays folder. Data/r's time is set
// an hour back, as a folder that has not changed for a while.
stdfs::path make_root(const stdfs::path& root, int count) {
    const stdfs::path data_r = root / "Data" / "r";
    stdfs::create_directories(data_r);
    stdfs::create_directories(root / "Replays");
    stdfs::create_directories(root / "Songs");
    std::string name;
    for (int i = 0; i < count; ++i) {
        name = fmt::format("{:032x}-{:018}.osr", static_cast<unsigned long long>(i) * 2654435761u,
                           637000000000000000ULL + static_cast<unsigned long long>(i) * 97);
        const int fd = ::open((data_r / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + (data_r / name).string());
        ::close(fd);
    }
    const int fd = ::open((data_r / kMarker).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create the marker replay");
    ::close(fd);
    stdfs::last_write_time(data_r, stdfs::file_time_type::clock::now() - std::chrono::hours(1));
    return root;
}

struct Bench {
    std::unique_ptr<Sandbox> box;
    std::unique_ptr<RecordingApp> app;
    std::unique_ptr<Runtime> runtime;
    stdfs::path large, empty;
    int replays = 100000;
    int passes = 30;
    std::vector<double> first_pass_ms[2]; // ours, peer

    // One round of one side: the first pass's time, then the CPU time per pass.
    void round(benchmark::State& state, const stdfs::path& root, std::vector<double>& first_pass) {
        for (auto _ : state) {
            std::mutex mutex;
            std::condition_variable cv;
            int calls = 0;
            Clock::time_point first_call;
            double cpu_from = 0, cpu_to = 0;
            std::atomic<bool> ended{false};

            const Clock::time_point started = Clock::now();
            OsuStablePaths paths{root, root / "Data" / "r", root / "Songs", root / "Replays"};
            ScanLoop loop;
            loop.app = app.get();
            Result<std::vector<stdfs::path>> existing = scan_replay_dirs(replay_watch_dirs(paths));
            if (!existing.ok()) {
                state.SkipWithError(existing.error().display().c_str());
                return;
            }
            for (const stdfs::path& p : *existing)
                if (p.filename() != kMarker) loop.processed.insert(replay_key(p));
            loop.context.paths = paths;
            loop.context.cache = std::make_shared<BeatmapCache>();
            loop.context.warming = std::make_shared<std::atomic<bool>>(true);
            loop.queue = std::make_shared<ReplayEventQueue>();
            auto [signal, receiver] = StopSignal::create();
            loop.stop = receiver;
            loop.options.rescan_interval = kBenchInterval;
            loop.options.process = [&, this](ScanLoop&, const stdfs::path&, bool) -> asio::awaitable<Status> {
                {
                    std::lock_guard lock(mutex);
                    ++calls;
                    if (calls == 1) first_call = Clock::now();
                    if (calls == 2) cpu_from = cpu_seconds();
                    if (calls == 2 + passes) cpu_to = cpu_seconds();
                }
                cv.notify_all();
                co_return cache_warming_error();
            };
            loop.options.on_end = [&] { ended = true; };
            spawn(runtime->executor(), run_replay_scan_loop(std::move(loop)));

            std::unique_lock lock(mutex);
            const bool done = cv.wait_for(lock, std::chrono::seconds(60) + passes * std::chrono::seconds(5),
                                          [&] { return calls >= 2 + passes; });
            lock.unlock();
            signal.fire();
            while (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!done) {
                state.SkipWithError("the loop did not make its passes");
                return;
            }
            const double per_pass = (cpu_to - cpu_from) / passes;
            first_pass.push_back(std::chrono::duration<double, std::milli>(first_call - started).count());
            state.counters["first_pass_ms"] = first_pass.back();
            state.counters["idle_core_pct"] = 100.0 * per_pass / kProgramInterval;
            state.SetIterationTime(per_pass);
        }
    }
};

double median_of(std::vector<double> v) { return pylo_bench::detail::median(std::move(v)); }

} // namespace

int main(int argc, char** argv) {
    static Bench bench;
    bench.replays = from_env("PYLO_BENCH_RESCAN_REPLAYS", 100000);
    bench.passes = from_env("PYLO_BENCH_RESCAN_PASSES", 30);
    std::vector<char*> args(argv, argv + argc);
    std::string rounds = fmt::format("--rounds={}", from_env("PYLO_BENCH_RESCAN_ROUNDS", 5));
    args.insert(args.begin() + 1, rounds.data()); // a --rounds given later wins

    pylo_bench::PairedBenchmark spec;
    spec.label = fmt::format("Scan loop CPU per rescan, {} old replays", bench.replays);
    spec.peer_name = "the same loop over folders with none";
    spec.target = "none: the goal is the idle share above, <= 2 %";
    spec.iterations = 1;
    spec.prepare = [] {
        bench.box = std::make_unique<Sandbox>();
        const auto made = Clock::now();
        bench.large = make_root(bench.box->path("large"), bench.replays);
        bench.empty = make_root(bench.box->path("empty"), 0);
        std::cout << fmt::format("made {} replays in {:.1f} s\n", bench.replays,
                                 std::chrono::duration<double>(Clock::now() - made).count());
        bench.app = std::make_unique<RecordingApp>(*bench.box);
        bench.runtime = Runtime::create(2, 4).value();
    };
    spec.ours = [](benchmark::State& state) { bench.round(state, bench.large, bench.first_pass_ms[0]); };
    spec.peer = [](benchmark::State& state) { bench.round(state, bench.empty, bench.first_pass_ms[1]); };
    spec.note = [](double ours, double peer) {
        return fmt::format("idle share of one core at one rescan every 2 s: {:.2f} % with {} old replays (goal <= 2 %), "
                           "{:.3f} % with none; first pass from the start's listing: {:.0f} ms with them, {:.1f} ms "
                           "without (medians)",
                           100.0 * ours / kProgramInterval, bench.replays, 100.0 * peer / kProgramInterval,
                           median_of(bench.first_pass_ms[0]), median_of(bench.first_pass_ms[1]));
    };
    const int code = pylo_bench::run_paired(static_cast<int>(args.size()), args.data(), spec, "ReplayRescanIdle");
    if (bench.runtime) {
        bench.runtime->stop();
        bench.runtime->join();
    }
    return code;
}
