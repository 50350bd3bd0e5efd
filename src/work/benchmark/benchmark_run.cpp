/*
 * Drives one benchmark from the login check to the stored verdict, with the session, slot and
 * renderer checks placed ahead of downloads and rendering. The speed figures and the fetched
 * limits are held in locals until the render is timed, then combined into one result that is
 * judged, saved and announced. An awaited step that fails ends the run at once, so later steps may
 * rely on the earlier ones. The downloaded files change owner on the way: the run guards them
 * until the test render takes over their removal.
 */
#include "work/benchmark/benchmark_run.h"

#include "platform/runtime.h"
#include "records/text.h"
#include "state/history.h"
#include "tools/render_platform.h"
#include "work/benchmark/asset_download.h"
#include "work/benchmark/benchmark_config.h"
#include "work/benchmark/test_render.h"

#include <boost/asio/this_coro.hpp>

namespace pylo {

namespace {

void set_progress(const BenchmarkServices& services, std::string phase, double percent, std::string message) {
    services.set_progress(BenchmarkProgress{std::move(phase), percent, std::move(message)});
}

} // namespace

bool benchmark_eligible(const BenchmarkResult& r) {
    return r.render_time_ms <= r.max_render_ms && r.download_mbps >= r.min_mbps &&
           r.upload_mbps >= r.min_upload_mbps;
}

boost::asio::awaitable<Result<BenchmarkResult>> perform_benchmark(AppHandle& app,
                                                                  const BenchmarkSteps& steps) {
    // The provisioning steps install tools for other subsystems too and take the whole handle;
    // everything else the run touches goes through these services.
    const BenchmarkServices services(app);
    PYLO_CO_TRY_ASSIGN(std::optional<std::string> session, co_await services.fresh_session());
    if (!session) co_return AppError::auth("login required to run benchmark");
    // One token serves the configuration request, the speed tests and both asset downloads; it is
    // not renewed between them here.
    const std::string token = std::move(*session);

    PYLO_CO_TRY_ASSIGN(std::int64_t slots, co_await services.server_slots());
    if (slots <= 0) co_return AppError::process("No public renderer slots are available right now");

    // What the renderer needs to start here, before anything is downloaded for it.
    PYLO_CO_TRY_ASSIGN(AppConfig settings, co_await services.load_settings());
    // Capturing by reference holds because the coroutine waits for this work, which keeps the
    // settings and services alive meanwhile.
    PYLO_CO_TRY(co_await run_blocking([&] {
        return check_renderer_can_start(services.paths(), std::string_view(settings.renderer_override_path));
    }));
    PYLO_CO_TRY(co_await steps.ensure_ffmpeg(app));
    set_progress(services, "speed", 5.0, "Testing real connection speed");
    PYLO_CO_TRY_ASSIGN(BenchmarkConfigPayload config, co_await fetch_benchmark_config(services, token));
    PYLO_CO_TRY_ASSIGN(SpeedTestOutcome speed,
                       co_await run_speed_tests(services, config, token, steps.speed));

    std::string summary =
        fmt::format("{:.1f} Mbps down / {:.1f} Mbps up", speed.download_mbps, speed.upload_mbps);
    // Slow rates only shorten the message; the render still runs, and the verdict falls at the
    // end.
    if (speed.download_mbps >= config.min_download_mbps && speed.upload_mbps >= config.min_upload_mbps)
        summary += "; continuing render test";
    set_progress(services, "download", 20.0, std::move(summary));

    PYLO_CO_TRY_ASSIGN(std::filesystem::path renderer, co_await steps.ensure_renderer(app));
    const std::string replay_url = config.replay_url.value_or(std::string(kDefaultBenchmarkReplayUrl));
    // fetch_benchmark_config already puts the default path in place of a blank address; this test
    // keeps the dereference further down valid whatever the configuration holds.
    if (!config.mapset_url || text::is_blank(*config.mapset_url))
        co_return AppError::invalid_input("benchmark mapset URL is missing");

    // The downloaded assets are removed on the blocking pool if the benchmark stops before the
    // test render takes them over.
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    RemovedFiles assets(detail::blocking_executor_for(ex));
    set_progress(services, "download", 23.0, "Downloading benchmark replay");
    PYLO_CO_TRY_ASSIGN(
        std::filesystem::path replay_path,
        co_await download_benchmark_asset(services, token, replay_url, "osr", kBenchmarkReplayMaxBytes));
    // Registered before the next wait, so that a failed mapset download still removes the replay.
    assets.add(replay_path);
    set_progress(services, "download", 29.0, "Downloading benchmark mapset");
    PYLO_CO_TRY_ASSIGN(std::filesystem::path mapset_path,
                       co_await download_benchmark_asset(services, token, *config.mapset_url, "osz",
                                                         kBenchmarkMapsetMaxBytes));
    assets.add(mapset_path);

    set_progress(services, "render", 35.0, "Running render benchmark");
    TestRenderOptions render_options;
    render_options.max_render_ms = config.max_render_ms;
    render_options.time_limit = steps.render_time_limit;
    (void)assets.take(); // the test render removes them now, whatever its outcome
    PYLO_CO_TRY_ASSIGN(TestRenderOutcome render,
                       co_await run_test_render(services, renderer, replay_path, mapset_path,
                                                test_render_seconds(config.replay_seconds), render_options));

    BenchmarkResult result;
    result.render_time_ms = render.render_time_ms;
    result.download_mbps = speed.download_mbps;
    result.upload_mbps = speed.upload_mbps;
    result.latency_ms = speed.latency_ms;
    result.speed_test_bytes = speed.speed_test_bytes;
    result.benchmark_source = speed.benchmark_source;
    // The limits are copied in beside the figures, before the verdict: benchmark_eligible reads
    // both from the result, and a stored result keeps the limits it was judged by.
    result.max_render_ms = config.max_render_ms;
    result.min_mbps = config.min_download_mbps;
    result.min_upload_mbps = config.min_upload_mbps;
    result.gpu_name = render.gpu_name;
    const bool eligible = benchmark_eligible(result);

    // Saved ahead of the last result: if the settings cannot be written, the run ends with neither
    // a stored result nor a history entry.
    PYLO_CO_TRY(co_await services.save_server_gpu(result.gpu_name));
    services.set_last_result(result);

    // The detail text reads like 12500ms | 80.0/25.5 Mbps | followed by the card name.
    HistoryEntry entry =
        new_history_entry("benchmark", eligible ? "Benchmark passed" : "Benchmark completed but not eligible",
                          fmt::format("{}ms | {:.1f}/{:.1f} Mbps | {}", result.render_time_ms,
                                      result.download_mbps, result.upload_mbps, result.gpu_name),
                          eligible ? "passed" : "failed");
    PYLO_CO_TRY(co_await services.add_history(std::move(entry)));

    // Sent only once the history entry is stored, so 100 percent means the run was recorded,
    // eligible or not.
    set_progress(services, "done", 100.0,
                 eligible ? "Benchmark passed" : "Benchmark complete; requirements not met");
    services.log(eligible ? "Benchmark passed" : "Benchmark completed but requirements were not met");
    co_return result;
}

} // namespace pylo
