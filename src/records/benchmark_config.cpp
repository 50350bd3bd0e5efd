/*
 * Decodes the benchmark configuration from parsed JSON. Each reader hands read_record a
 * compile-time table tying JSON keys to struct members, and the payload's downloadSources list is
 * built from records that the first reader decodes. Nothing here judges the values.
 */
#include "records/benchmark_config.h"

namespace pylo {

namespace {
using json::kRequired;
using json::kNullable;
} // namespace

Status read(const json::Value& v, BenchmarkDownloadSource& out) {
    using S = BenchmarkDownloadSource;
    static constexpr std::array fields{
        json::field<&S::label>("label", kRequired),
        json::field<&S::url>("url", kRequired),
        json::field<&S::bytes>("bytes", kRequired),
    };
    return json::read_record(v, "BenchmarkDownloadSource", fields, out);
}

Status read(const json::Value& v, BenchmarkConfigPayload& out) {
    using B = BenchmarkConfigPayload;
    // The last three entries are nullable because their members are optionals. A null there leaves
    // the member empty, while the six entries above them must carry a value.
    static constexpr std::array fields{
        json::field<&B::min_download_mbps>("minDownloadMbps", kRequired),
        json::field<&B::min_upload_mbps>("minUploadMbps", kRequired),
        json::field<&B::max_render_ms>("maxRenderMs", kRequired),
        json::field<&B::upload_bytes>("uploadBytes", kRequired),
        json::field<&B::download_sources>("downloadSources", kRequired),
        json::field<&B::upload_url>("uploadUrl", kRequired),
        json::field<&B::replay_url>("replayUrl", kNullable),
        json::field<&B::mapset_url>("mapsetUrl", kNullable),
        json::field<&B::replay_seconds>("replaySeconds", kNullable),
    };
    return json::read_record(v, "BenchmarkConfigPayload", fields, out);
}

} // namespace pylo
