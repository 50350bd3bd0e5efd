#pragma once
// Records that the runtime state holds and the snapshot shows: benchmark progress and result,
// and the outcome of the last replay the Auto Renderer handled.

#include "records/json.h"

#include <cstdint>
#include <string>

namespace pylo {

struct BenchmarkProgress {
    std::string phase;
    double percent = 0.0;
    std::string message;
    bool operator==(const BenchmarkProgress&) const = default;
};

struct BenchmarkResult {
    std::uint64_t render_time_ms = 0;
    double download_mbps = 0.0;
    double upload_mbps = 0.0;
    std::uint64_t latency_ms = 0;
    std::uint64_t speed_test_bytes = 0;
    std::string benchmark_source;
    std::uint64_t max_render_ms = 0;
    double min_mbps = 0.0;
    double min_upload_mbps = 0.0;
    std::string gpu_name;
    bool operator==(const BenchmarkResult&) const = default;
};

struct LastAutoRendererEvent {
    std::string replay_name;
    std::string title;
    std::string detail;
    std::string status;
    bool operator==(const LastAutoRendererEvent&) const = default;
};

json::Value to_json(const BenchmarkProgress& p);
json::Value to_json(const BenchmarkResult& r);
json::Value to_json(const LastAutoRendererEvent& e);

Status read(const json::Value& v, BenchmarkProgress& out);
Status read(const json::Value& v, BenchmarkResult& out);

} // namespace pylo
