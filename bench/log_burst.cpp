// A burst of log lines: four threads push 5,000 lines each (a failure that repeats, a flood of
// watcher events) while the page's snapshots are built and sent. Reports the lines per second
// until the last one is in latest.log, and how much the process's peak memory grew.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "state/app_handle.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/ordered_writer.h"
#include "support/memory_use.h"
#include "support/recording_app.h"
#include "support/sandbox.h"

namespace {

using namespace pylo;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 4;
constexpr int kLinesPerThread = 5000;

// The page: counts what it is sent and keeps nothing.
class CountingApp : public AppHandle {
  public:
    explicit CountingApp(testing::Sandbox& box) : app_(box) {}
    ~CountingApp() override { app_.state().writer().close(); } // its work calls this handle
    ManagedState& state() override { return app_.state(); }
    Status emit(std::string_view event, const json::Value&) override {
        (event == "log" ? logs : snapshots).fetch_add(1, std::memory_order_relaxed);
        return ok();
    }
    Status refresh_tray_menu() override { return ok(); }

    std::atomic<long> logs{0};
    std::atomic<long> snapshots{0};

  private:
    testing::RecordingApp app_;
};

void BM_LogBurst(benchmark::State& state) {
    double peak_growth_mib = 0;
    long snapshots = 0;
    for (auto _ : state) {
        testing::Sandbox box;
        CountingApp app(box);
        testing::reset_peak_memory();
        const long rss_before = testing::resident_kib();
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&app, t] {
                for (int i = 0; i < kLinesPerThread; ++i)
                    push_log(
                        app,
                        fmt::format("thread {} line {}: the download failed again: connection reset", t, i));
            });
        for (auto& t : threads)
            t.join();
        app.state().writer().drain();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        peak_growth_mib = std::max(peak_growth_mib, (testing::peak_resident_kib() - rss_before) / 1024.0);
        snapshots = app.snapshots.load();
        if (app.logs.load() != kThreads * kLinesPerThread) state.SkipWithError("log events were lost");
    }
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kThreads * kLinesPerThread),
                                                       benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_growth_MiB"] = peak_growth_mib;
    state.counters["snapshots_sent"] = static_cast<double>(snapshots);
}

} // namespace

BENCHMARK(BM_LogBurst)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
