#pragma once
// The whole benchmark: session and free slots checked, FFmpeg and the renderer made sure of,
// download, upload and latency measured, a short test render timed, the figures judged against
// the configured minimums, and the result stored (lastBenchmark, serverGpu, one history entry)
// with its progress reported all the way. Server registration later relies on the stored result.

#include "base/error.h"
#include "records/runtime_records.h"
#include "work/benchmark/speed_test.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace pylo {

class AppHandle;

// The steps the run takes from the renderer and tool provisioning, and the time rules; tests
// put stand-ins in their place.
struct BenchmarkSteps {
    // Installs FFmpeg and FFprobe when one is missing (setting the download / 25 record).
    std::function<boost::asio::awaitable<Status>(AppHandle&)> ensure_ffmpeg;
    // The renderer's path, installed and verified.
    std::function<boost::asio::awaitable<Result<std::filesystem::path>>(AppHandle&)> ensure_renderer;
    SpeedTestOptions speed;
    // Replaces the test render's time limit (tests).
    std::optional<std::chrono::steady_clock::duration> render_time_limit;
};

// The provisioning's own steps.
BenchmarkSteps default_benchmark_steps();

// Eligible when the render took at most maxRenderMs and both rates reach their minimums (a NaN
// rate never does).
bool benchmark_eligible(const BenchmarkResult& result);

// Runs every step in order; the first failure ends the run with its error and leaves the last
// progress record in place (nothing else is written then). A run that is not eligible still
// succeeds: only the history entry, the last progress record and the log line differ.
// The handle goes to the provisioning steps only; everything else the run touches goes through
// the BenchmarkServices built from it here.
boost::asio::awaitable<Result<BenchmarkResult>> perform_benchmark(AppHandle& app,
                                                                  const BenchmarkSteps& steps);
boost::asio::awaitable<Result<BenchmarkResult>> perform_benchmark(AppHandle& app);

} // namespace pylo
