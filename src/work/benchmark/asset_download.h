#pragma once
// The benchmark's replay and mapset: downloaded from the configuration's addresses into fresh
// files in the system temporary folder, under a size cap, for the test render.

#include "base/error.h"
#include "work/benchmark/benchmark_services.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pylo {

inline constexpr std::uint64_t kBenchmarkReplayMaxBytes = 67108864;  // 64 MiB
inline constexpr std::uint64_t kBenchmarkMapsetMaxBytes = 536870912; // 512 MiB

// "pylo-benchmark-{uuid}.{extension without leading dots}" in the temporary folder.
std::filesystem::path benchmark_asset_path(std::string_view extension);

// Resolves `address` against the settings' API base (resolve_transfer_url), sends the access
// token only to the service's own origin, and streams the body into a new file (mode 0600),
// never holding it whole. The file returned holds 1 to `max_bytes` bytes; the caller owns it.
// Statuses: same origin through the session's check_api_response, another origin 400-599 is
// the HTTP client's status error. Errors (kind Process): "benchmark asset is too large: {n}
// bytes" for an announced length above the cap (before any file exists), "benchmark asset
// exceeded {max} bytes" once the received total passes the cap, "benchmark asset download was
// empty". On every failure no file is left behind. Runs on the caller's task.
boost::asio::awaitable<Result<std::filesystem::path>>
download_benchmark_asset(BenchmarkServices services, const std::string& access_token,
                         std::string_view address, std::string_view extension, std::uint64_t max_bytes);

} // namespace pylo
