#include "work/benchmark/test_render.h"

#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "records/text.h"
#include "tools/ffmpeg_probe.h"
#include "tools/render_platform.h"
#include "work/benchmark/benchmark_readers.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/stat.h>

namespace pylo {

namespace {

using Clock = std::chrono::steady_clock;

// Removes the listed paths (folders with their contents) when it goes, ignoring failures.
class RenderCleanup {
  public:
    explicit RenderCleanup(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {}
    ~RenderCleanup() {
        for (const auto& p : paths_) {
            std::error_code ec;
            if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ec)))
                std::filesystem::remove_all(p, ec);
            else
                std::filesystem::remove(p, ec);
        }
    }
    RenderCleanup(const RenderCleanup&) = delete;
    RenderCleanup& operator=(const RenderCleanup&) = delete;

  private:
    std::vector<std::filesystem::path> paths_;
};

OutputLineSource line_source(std::shared_ptr<platform::LineReader> reader) {
    return [reader]() { return reader->next_line(); };
}

struct RenderWait {
    std::optional<platform::ExitStatus> status;
    std::optional<AppError> error;
};

boost::asio::awaitable<RenderWait> wait_for_renderer(platform::ChildProcess& child) {
    Result<platform::ExitStatus> status = co_await child.wait();
    RenderWait out;
    if (status.ok())
        out.status = *status;
    else
        out.error = std::move(status).error();
    co_return out;
}

struct RenderCollected {
    std::string gpu;
    std::string tail;
    RenderWait wait;
};

boost::asio::awaitable<Result<RenderCollected>> collect_render(BenchmarkServices services,
                                                               platform::ChildProcess& child,
                                                               OutputLineSource out, OutputLineSource err) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [gpu, tail, wait] = co_await (read_benchmark_stdout(services, std::move(out)) &&
                                       read_benchmark_stderr(std::move(err)) && wait_for_renderer(child));
    co_return RenderCollected{std::move(gpu), std::move(tail), std::move(wait)};
}

} // namespace

Clock::duration test_render_time_limit(std::uint64_t max_render_ms) {
    const auto limit = std::chrono::milliseconds(max_render_ms) + std::chrono::seconds(30);
    return std::max<Clock::duration>(limit, std::chrono::seconds(60));
}

std::uint32_t test_render_seconds(std::optional<std::uint32_t> replay_seconds) {
    if (!replay_seconds) return 30;
    return std::clamp<std::uint32_t>(*replay_seconds, 1, 30);
}

std::vector<std::string> test_render_arguments(const std::filesystem::path& replay,
                                               const std::filesystem::path& mapset,
                                               const std::filesystem::path& output, Resolution resolution,
                                               const std::filesystem::path& songs_dir,
                                               std::uint32_t seconds) {
    const bool full_hd = resolution == Resolution::P1080;
    return {"--replay",    replay.string(),          "--mapset", mapset.string(),
            "--out",       output.string(),          "--width",  full_hd ? "1920" : "1280",
            "--height",    full_hd ? "1080" : "720", "--fps",    "60",
            "--songs-dir", songs_dir.string(),       "--end",    std::to_string(seconds)};
}

boost::asio::awaitable<Result<TestRenderOutcome>>
run_test_render(BenchmarkServices services, const std::filesystem::path& renderer,
                const std::filesystem::path& replay, const std::filesystem::path& mapset,
                std::uint32_t seconds, const TestRenderOptions& options) {
    // The downloaded assets go on every way out, the work folder once it exists.
    RenderCleanup assets({replay, mapset});
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await services.load_settings());

    const std::filesystem::path work =
        platform::temp_dir() / ("pylo-benchmark-render-" + text::new_uuid_v4());
    const std::filesystem::path output = work / "output.mp4";
    const std::filesystem::path songs = work / "songs";
    PYLO_CO_TRY(co_await run_blocking([&]() -> Status {
        std::error_code ec;
        if (!std::filesystem::create_directory(work, ec))
            return ec ? fs::io_error(ec) : fs::io_error_errno(EEXIST);
        ::chmod(work.c_str(), 0700);
        return fs::create_dir_all(songs);
    }));
    RenderCleanup work_folder({output, work});

    // Through Wine the prefix is made ready before the clock starts: its first creation is not
    // part of the render's time.
    PYLO_CO_TRY_ASSIGN(RendererLaunch launch, co_await services.prepare_renderer_launch(renderer));
    const auto text = [&launch](const std::filesystem::path& p) { return launch.path_text(p); };
    const Clock::time_point start = Clock::now();
    platform::ProcessSpec spec = launch.spec(test_render_arguments(
        std::filesystem::path(text(replay)), std::filesystem::path(text(mapset)), std::filesystem::path(text(output)),
        config.resolution, std::filesystem::path(text(songs)), seconds));
    spec.stdout_mode = platform::OutputMode::Pipe;
    spec.stderr_mode = platform::OutputMode::Pipe;
    spec.max_line_bytes = kBenchmarkStderrTailBytes;

    Result<std::unique_ptr<platform::ChildProcess>> started =
        co_await run_blocking([&spec] { return platform::ChildProcess::start(spec); });
    if (!started.ok()) co_return AppError::process("failed to start renderer: " + started.error().message());
    std::unique_ptr<platform::ChildProcess> child = std::move(started).value();
    // Dropping `child` on any early way out below ends the renderer's process group.
    PYLO_CO_TRY_ASSIGN(std::shared_ptr<platform::LineReader> out,
                       missing_renderer_stdout(std::shared_ptr<platform::LineReader>(child->take_stdout())));
    PYLO_CO_TRY_ASSIGN(std::shared_ptr<platform::LineReader> err,
                       missing_renderer_stderr(std::shared_ptr<platform::LineReader>(child->take_stderr())));

    const Clock::duration limit = options.time_limit.value_or(test_render_time_limit(options.max_render_ms));
    const auto limit_seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
    Result<RenderCollected> collected = co_await with_timeout(
        collect_render(services, *child, line_source(out), line_source(err)), limit,
        AppError::process(fmt::format("renderer timed out after {} seconds", limit_seconds)));
    if (!collected.ok()) child->kill();
    // Through Wine, what the renderer started outside its group ends here too.
    co_await launch.finish();
    if (!collected.ok()) co_return std::move(collected).error();
    RenderWait& wait = collected->wait;
    if (wait.error) co_return std::move(*wait.error);

    const bool produced = co_await run_blocking([&] {
        std::error_code ec;
        return std::filesystem::is_regular_file(output, ec);
    });
    co_await run_blocking([&] {
        std::error_code ec;
        std::filesystem::remove(replay, ec);
        std::filesystem::remove(mapset, ec);
        std::filesystem::remove(output, ec);
    });

    if (!wait.status->success()) {
        const std::string_view tail = text::trim(collected->tail);
        if (tail.empty()) co_return AppError::process("renderer exited with " + wait.status->display());
        co_return AppError::process(fmt::format("renderer exited with {}: {}", wait.status->display(), tail));
    }
    if (!produced) co_return AppError::process("renderer produced no output");
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    co_return TestRenderOutcome{static_cast<std::uint64_t>(elapsed.count()), std::move(collected->gpu)};
}

} // namespace pylo
