/*
 * Turns benchmark progress, benchmark results and the last Auto Renderer event into JSON objects,
 * and reads the two benchmark records back. Writers and read tables use the same keys in the same
 * order, so a change to a member must be made on both sides. The functions keep no state.
 */
#include "records/runtime_records.h"

namespace pylo {

json::Value to_json(const BenchmarkProgress& p) {
    return json::Value::object().add("phase", p.phase).add("percent", p.percent).add("message", p.message);
}

// Writes all ten members, zeros and empty strings included, because the read table below requires
// every one of them.
json::Value to_json(const BenchmarkResult& r) {
    return json::Value::object()
        .add("renderTimeMs", r.render_time_ms)
        .add("downloadMbps", r.download_mbps)
        .add("uploadMbps", r.upload_mbps)
        .add("latencyMs", r.latency_ms)
        .add("speedTestBytes", r.speed_test_bytes)
        .add("benchmarkSource", r.benchmark_source)
        .add("maxRenderMs", r.max_render_ms)
        .add("minMbps", r.min_mbps)
        .add("minUploadMbps", r.min_upload_mbps)
        .add("gpuName", r.gpu_name);
}

// An event is only written here; it has no read function, so its keys have no table to keep in
// step with.
json::Value to_json(const LastAutoRendererEvent& e) {
    return json::Value::object()
        .add("replayName", e.replay_name)
        .add("title", e.title)
        .add("detail", e.detail)
        .add("status", e.status);
}

Status read(const json::Value& v, BenchmarkProgress& out) {
    // The table sets no range for percent, so a caller that relies on 0 to 100 has to check it.
    static constexpr std::array fields{
        json::field<&BenchmarkProgress::phase>("phase", json::Presence::Required),
        json::field<&BenchmarkProgress::percent>("percent", json::Presence::Required),
        json::field<&BenchmarkProgress::message>("message", json::Presence::Required),
    };
    return json::read_record(v, "BenchmarkProgress", fields, out);
}

Status read(const json::Value& v, BenchmarkResult& out) {
    using R = BenchmarkResult;
    // All ten keys are required, so a result lacking one fails instead of showing a misleading
    // zero. Adding another required entry makes JSON written without it unreadable.
    static constexpr std::array fields{
        json::field<&R::render_time_ms>("renderTimeMs", json::Presence::Required),
        json::field<&R::download_mbps>("downloadMbps", json::Presence::Required),
        json::field<&R::upload_mbps>("uploadMbps", json::Presence::Required),
        json::field<&R::latency_ms>("latencyMs", json::Presence::Required),
        json::field<&R::speed_test_bytes>("speedTestBytes", json::Presence::Required),
        json::field<&R::benchmark_source>("benchmarkSource", json::Presence::Required),
        json::field<&R::max_render_ms>("maxRenderMs", json::Presence::Required),
        json::field<&R::min_mbps>("minMbps", json::Presence::Required),
        json::field<&R::min_upload_mbps>("minUploadMbps", json::Presence::Required),
        json::field<&R::gpu_name>("gpuName", json::Presence::Required),
    };
    return json::read_record(v, "BenchmarkResult", fields, out);
}

} // namespace pylo
