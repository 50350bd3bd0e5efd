#pragma once
// The benchmark configuration: what the speed tests read and send, where the benchmark replay
// and mapset come from, how long the test render runs and the eligibility thresholds. Asked
// from the service before every benchmark run and download plan; never cached.

#include "base/error.h"
#include "records/benchmark_config.h"
#include "work/benchmark/benchmark_services.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace pylo {

inline constexpr std::string_view kBenchmarkConfigPath = "/servers/benchmark/config";
inline constexpr std::string_view kDefaultBenchmarkReplayUrl = "/api/v1/servers/benchmark/replay";
inline constexpr std::string_view kDefaultBenchmarkMapsetUrl = "/api/v1/servers/benchmark/mapset";
inline constexpr std::uint64_t kDefaultSpeedTestBytes = 33554432;
inline constexpr double kMinDownloadMbps = 20.0;
inline constexpr double kMinUploadMbps = 15.0;
inline constexpr std::uint64_t kDefaultMaxRenderMs = 30000;

inline constexpr std::string_view kLegacyBenchmarkConfigLog =
    "Benchmark config endpoint is not available on this API version; using legacy speed-test fallback";

// The built-in configuration for a service that does not offer the endpoint (upload test off).
BenchmarkConfigPayload legacy_benchmark_config();

// Fills the gaps of the service's answer: the built-in source when the list is empty, the fixed
// thresholds (20 and 15 Mbps, whatever the service sent), 30000 ms for a maxRenderMs of 0, the
// default replay and mapset paths for absent or blank addresses (others stay as sent).
void normalize_benchmark_config(BenchmarkConfigPayload& config);

// GET {apiUrl}/servers/benchmark/config with the access token. A 404 is the log line
// kLegacyBenchmarkConfigLog and the legacy configuration; other statuses go through the
// session's check_api_response (a 401 refreshes the session and fails); an undecodable body
// is kind Http. Errors of load_config pass unchanged. Runs on the caller's task (a strand).
boost::asio::awaitable<Result<BenchmarkConfigPayload>>
fetch_benchmark_config(BenchmarkServices services, const std::string& access_token);

} // namespace pylo
