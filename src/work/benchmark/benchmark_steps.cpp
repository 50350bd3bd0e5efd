/*
 * Binds the benchmark's two provisioning steps to the installers and gives the entry that runs the
 * benchmark with them; it awaits the run, so its local steps outlive it.
 */
#include "bins/renderer_install.h"
#include "tools/ffmpeg_install.h"
#include "work/benchmark/benchmark_run.h"

namespace pylo {

BenchmarkSteps default_benchmark_steps() {
    BenchmarkSteps steps;
    steps.ensure_ffmpeg = [](AppHandle& app) { return ensure_ffmpeg_tools(app); };
    steps.ensure_renderer = [](AppHandle& app) { return ensure_renderer_binary(app); };
    return steps;
}

boost::asio::awaitable<Result<BenchmarkResult>> perform_benchmark(AppHandle& app) {
    const BenchmarkSteps steps = default_benchmark_steps();
    co_return co_await perform_benchmark(app, steps);
}

} // namespace pylo
