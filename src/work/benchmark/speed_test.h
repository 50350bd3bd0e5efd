#pragma once
// The benchmark's network measurements: a timed download from the first configured source
// (which also gives the latency) and a timed upload to the configured endpoint.
//
// Rates are decimal megabits per second: bytes x 8 / max(seconds, 0.1) / 1,000,000. Elapsed
// times come from the injected monotonic clock, so tests decide what a run "took".

#include "base/error.h"
#include "records/benchmark_config.h"
#include "work/benchmark/benchmark_services.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

inline constexpr std::uint64_t kMinUploadBodyBytes = 1048576;
inline constexpr std::uint64_t kMaxUploadBodyBytes = 134217728;
inline constexpr std::string_view kUploadSkippedLog =
    "Upload benchmark endpoint is not available on this API version; skipping upload speed";

// What the tests read the time from; steady_clock unless a test injects its own. Called from
// the transfer's thread as well as the task's, so it must be thread-safe.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

struct SpeedTestOptions {
    MonotonicNow now = [] { return std::chrono::steady_clock::now(); };
    // The reading limit of the download. It is also a timer of its own, so a server that stops
    // sending ends the test on time rather than when (if ever) its next chunk comes.
    std::chrono::steady_clock::duration download_limit = std::chrono::seconds(20);
};

struct DownloadSpeedOutcome {
    std::string benchmark_source;
    double download_mbps = 0.0;
    std::uint64_t speed_test_bytes = 0;
    // Whole milliseconds to the first body chunk; none when the body was empty.
    std::optional<std::uint64_t> first_chunk_latency_ms;
    // When the test started, for the latency of an empty body.
    std::chrono::steady_clock::time_point started;
};

struct SpeedTestOutcome {
    std::string benchmark_source;
    double download_mbps = 0.0;
    double upload_mbps = 0.0;
    std::uint64_t latency_ms = 0;
    std::uint64_t speed_test_bytes = 0;
};

// Reads at most the first source's `bytes` for at most the download limit, counting and
// dropping the chunks. The token goes only to the service's own origin, whose statuses the
// session's check_api_response judges; another origin's 400-599 is the HTTP client's status
// error. Progress: speed / 5 + elapsed seconds (at most 15) / "Download {:.1} Mbps via {label}"
// for every chunk after the first half second. "benchmark missing download source" (invalid
// input) without a source.
boost::asio::awaitable<Result<DownloadSpeedOutcome>>
run_download_speed_test(BenchmarkServices services, const BenchmarkConfigPayload& config,
                        const std::string& access_token, const SpeedTestOptions& options);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline boost::asio::awaitable<Result<DownloadSpeedOutcome>>
run_download_speed_test(BenchmarkServices services, const BenchmarkConfigPayload& config,
                        const std::string& access_token) {
    // Read by reference once the coroutine runs: it must outlive this call.
    static const SpeedTestOptions options{};
    return run_download_speed_test(services, config, access_token, options);
}

// POSTs uploadBytes (held to 1 MiB..128 MiB) of 'B' as application/octet-stream, streamed from a
// temporary file that is removed afterwards. Skipped (0 Mbps, log line kUploadSkippedLog) when
// no upload address or size is configured or the endpoint answers 404. The token goes only to
// the service's own origin. Progress: speed / 16 / "Testing upload speed" before the request,
// speed / 20 / "Upload {:.1} Mbps" after it.
boost::asio::awaitable<Result<double>> run_upload_speed_test(BenchmarkServices services,
                                                             const BenchmarkConfigPayload& config,
                                                             const std::string& access_token,
                                                             const SpeedTestOptions& options);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline boost::asio::awaitable<Result<double>> run_upload_speed_test(BenchmarkServices services,
                                                                    const BenchmarkConfigPayload& config,
                                                                    const std::string& access_token) {
    // Read by reference once the coroutine runs: it must outlive this call.
    static const SpeedTestOptions options{};
    return run_upload_speed_test(services, config, access_token, options);
}

// Both tests, one after the other; an empty download's latency covers both.
boost::asio::awaitable<Result<SpeedTestOutcome>> run_speed_tests(BenchmarkServices services,
                                                                 const BenchmarkConfigPayload& config,
                                                                 const std::string& access_token,
                                                                 const SpeedTestOptions& options);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline boost::asio::awaitable<Result<SpeedTestOutcome>> run_speed_tests(BenchmarkServices services,
                                                                        const BenchmarkConfigPayload& config,
                                                                        const std::string& access_token) {
    // Read by reference once the coroutine runs: it must outlive this call.
    static const SpeedTestOptions options{};
    return run_speed_tests(services, config, access_token, options);
}

// Seconds as a 64-bit float, and the rate rule above.
double elapsed_seconds(std::chrono::steady_clock::duration d);
double rate_mbps(std::uint64_t bytes, double seconds);

} // namespace pylo
