/*
 * Gets the benchmark's settings from the service and makes them complete before a run uses them. A
 * decoded answer passes through the normalizing step, which edits it in place; the built-in
 * fallback for a 404 skips that step because it already sets the sources, limits and addresses
 * itself.
 */
#include "work/benchmark/benchmark_config.h"

#include "auth/api.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "records/api_envelope.h"
#include "records/text.h"

namespace pylo {

BenchmarkConfigPayload legacy_benchmark_config() {
    BenchmarkConfigPayload c;
    c.download_sources.push_back(
        {"Pylo API legacy", "/api/v1/servers/benchmark/speed-test?duration=12", kDefaultSpeedTestBytes});
    c.upload_url = "";
    c.upload_bytes = 0;
    c.replay_url = std::string(kDefaultBenchmarkReplayUrl);
    c.mapset_url = std::string(kDefaultBenchmarkMapsetUrl);
    c.replay_seconds = 30;
    c.min_download_mbps = kMinDownloadMbps;
    c.min_upload_mbps = kMinUploadMbps;
    c.max_render_ms = kDefaultMaxRenderMs;
    return c;
}

void normalize_benchmark_config(BenchmarkConfigPayload& c) {
    if (c.download_sources.empty()) {
        // The byte count goes into both the query and the record, so the amount asked for and the
        // amount stated agree: 33554432.
        c.download_sources.push_back(
            {"Pylo API", "/servers/benchmark/speed-test?bytes=" + std::to_string(kDefaultSpeedTestBytes),
             kDefaultSpeedTestBytes});
    }
    c.min_download_mbps = kMinDownloadMbps;
    c.min_upload_mbps = kMinUploadMbps;
    // A limit of 0 would let only a render of 0 ms pass benchmark_eligible.
    if (c.max_render_ms == 0) c.max_render_ms = kDefaultMaxRenderMs;
    if (!c.replay_url || text::is_blank(*c.replay_url))
        c.replay_url = std::string(kDefaultBenchmarkReplayUrl);
    if (!c.mapset_url || text::is_blank(*c.mapset_url))
        c.mapset_url = std::string(kDefaultBenchmarkMapsetUrl);
}

boost::asio::awaitable<Result<BenchmarkConfigPayload>>
fetch_benchmark_config(BenchmarkServices services, const std::string& access_token) {
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await services.load_settings());
    const std::string api_base = trim_trailing_slashes(config.api_url);

    HttpRequest request = HttpRequest::get(service_url(api_base, kBenchmarkConfigPath));
    request.with_bearer(access_token);
    PYLO_CO_TRY_ASSIGN(HttpResponse response, co_await services.http().async_send(std::move(request)));
    // Tested before the response is moved into check_api_response, so that a missing endpoint
    // gives a usable configuration instead of going through the session's status check.
    if (response.status == 404) {
        services.log(kLegacyBenchmarkConfigLog);
        co_return legacy_benchmark_config();
    }
    PYLO_CO_TRY_ASSIGN(HttpResponse passed, co_await services.check_api_response(std::move(response)));
    PYLO_CO_TRY_ASSIGN(auto reply, decode_reply<RequiredApiResponse<BenchmarkConfigPayload>>(passed.body));
    normalize_benchmark_config(reply.data);
    co_return std::move(reply.data);
}

} // namespace pylo
