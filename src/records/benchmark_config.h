#pragma once
// The benchmark configuration the service hands out before a benchmark (the `data` of
// GET /servers/benchmark/config). Decoded only; the benchmark normalises it (built-in source,
// thresholds, limits, default addresses) before use.

#include "records/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pylo {

struct BenchmarkDownloadSource {
    std::string label;
    std::string url; // absolute, or a path under the API base
    std::uint64_t bytes = 0;
    bool operator==(const BenchmarkDownloadSource&) const = default;
};

struct BenchmarkConfigPayload {
    double min_download_mbps = 0.0;
    double min_upload_mbps = 0.0;
    std::uint64_t max_render_ms = 0;
    std::uint64_t upload_bytes = 0;
    std::vector<BenchmarkDownloadSource> download_sources;
    std::string upload_url;
    std::optional<std::string> replay_url;
    std::optional<std::string> mapset_url;
    std::optional<std::uint32_t> replay_seconds;
    bool operator==(const BenchmarkConfigPayload&) const = default;
};

Status read(const json::Value& v, BenchmarkDownloadSource& out);
Status read(const json::Value& v, BenchmarkConfigPayload& out);

} // namespace pylo
