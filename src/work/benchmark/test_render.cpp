#include "work/benchmark/test_render.h"

#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "records/text.h"
#include "tools/ffmpeg_probe.h"
#include "tools/render_platform.h"
#include "work/benchmark/benchmark_readers.h"
#include "work/worker/job_slot.h"
#include "work/worker/worker_channels.h"

#include <boost/asio/this_coro.hpp>

#include <mutex>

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

// One output stream read to its end by a task of its own, so that a stream held open by
// another process (Wine's services, a child the renderer left behind) never holds the render.
struct StreamRead {
    std::mutex mutex;
    std::optional<std::string> value; // guarded by mutex: set at the stream's end
    detail::Wakeup wakeup;
};

boost::asio::awaitable<void> read_stream(boost::asio::awaitable<std::string> reader,
                                         std::shared_ptr<StreamRead> read) {
    std::string value = co_await std::move(reader);
    {
        std::lock_guard lock(read->mutex);
        read->value = std::move(value);
    }
    read->wakeup.notify();
}

std::shared_ptr<StreamRead> start_stream_read(const boost::asio::any_io_executor& ex,
                                              boost::asio::awaitable<std::string> reader) {
    auto read = std::make_shared<StreamRead>();
    spawn(io_executor_of(ex), read_stream(std::move(reader), read));
    return read;
}

// The stream's result once it has ended, waiting at most `limit`; none when it has not.
boost::asio::awaitable<std::optional<std::string>> stream_result(const std::shared_ptr<StreamRead>& read,
                                                                 std::chrono::milliseconds limit) {
    const std::function<bool()> ended = [read] {
        std::lock_guard lock(read->mutex);
        return read->value.has_value();
    };
    (void)co_await read->wakeup.wait_until(ended, Clock::now() + limit);
    std::lock_guard lock(read->mutex);
    co_return read->value;
}

boost::asio::awaitable<Result<platform::ExitStatus>> wait_for_exit(platform::ChildProcess& child) {
    Result<platform::ExitStatus> status = co_await child.wait();
    if (!status.ok()) co_return AppError::io(status.error().message());
    co_return status;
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

    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<StreamRead> out_read =
        start_stream_read(ex, read_benchmark_stdout(services, line_source(out)));
    std::shared_ptr<StreamRead> err_read = start_stream_read(ex, read_benchmark_stderr(line_source(err)));

    const Clock::duration limit = options.time_limit.value_or(test_render_time_limit(options.max_render_ms));
    const auto limit_seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
    Result<platform::ExitStatus> exited = co_await with_timeout(
        wait_for_exit(*child), limit,
        AppError::process(fmt::format("renderer timed out after {} seconds", limit_seconds)));
    // The render's time is the renderer's own, up to its exit.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (!exited.ok()) child->kill();
    // Through Wine, what the renderer started outside its group ends here too, and with it the
    // last holders of its output streams.
    co_await launch.finish();
    if (!exited.ok()) co_return std::move(exited).error();
    std::optional<std::string> gpu = co_await stream_result(out_read, options.reader_wait);
    std::optional<std::string> tail = co_await stream_result(err_read, options.reader_wait);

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

    if (!exited->success()) {
        const std::string_view trimmed = tail ? text::trim(*tail) : std::string_view();
        if (trimmed.empty()) co_return AppError::process("renderer exited with " + exited->display());
        co_return AppError::process(fmt::format("renderer exited with {}: {}", exited->display(), trimmed));
    }
    if (!produced) co_return AppError::process("renderer produced no output");
    co_return TestRenderOutcome{static_cast<std::uint64_t>(elapsed.count()),
                                gpu ? std::move(*gpu) : std::string(kUnknownGpu)};
}

} // namespace pylo
