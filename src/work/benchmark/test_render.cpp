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

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include <sys/stat.h>

namespace pylo {

namespace {

using Clock = std::chrono::steady_clock;

// The end of the render, for its output readers: from then on they read no further line, so a
// stream held open by another process (Wine's services, a child the renderer left behind) can
// no longer change the progress, and its reader ends.
struct ReadersEnd {
    std::atomic<bool> ended{false};
    detail::Wakeup wakeup;
    const std::function<bool()> has_ended = [this] { return ended.load(); };

    void end() {
        ended.store(true);
        wakeup.notify();
    }
};

// The stream's next line, or none at its end or once the render has ended.
boost::asio::awaitable<std::optional<std::string>>
next_line_until_end(std::shared_ptr<platform::LineReader> reader, std::shared_ptr<ReadersEnd> end) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (end->ended.load()) co_return std::nullopt;
    auto next = co_await (reader->next_line() || end->wakeup.wait_until(end->has_ended, std::nullopt));
    if (next.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(next));
}

OutputLineSource line_source(std::shared_ptr<platform::LineReader> reader, std::shared_ptr<ReadersEnd> end) {
    return [reader = std::move(reader), end = std::move(end)]() { return next_line_until_end(reader, end); };
}

// One output stream read by a task of its own, so that a stream held open by another process
// never holds the render.
struct StreamRead {
    std::mutex mutex;
    std::optional<std::string> value; // guarded by mutex: set when the reader has ended
    detail::Wakeup wakeup;
    const std::function<bool()> has_value = [this] {
        std::lock_guard lock(mutex);
        return value.has_value();
    };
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

// Waits until the stream has reached its end, at most until `deadline` (none: until the reader
// has ended).
boost::asio::awaitable<void> wait_for_stream(const std::shared_ptr<StreamRead>& read,
                                             std::optional<Clock::time_point> deadline) {
    (void)co_await read->wakeup.wait_until(read->has_value, deadline);
}

std::string stream_value(StreamRead& read) {
    std::lock_guard lock(read.mutex);
    return read.value.value_or(std::string());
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

namespace {

// The render in its work folder; the folder is added to `files` once made.
boost::asio::awaitable<Result<TestRenderOutcome>>
render_in_work_folder(BenchmarkServices services, const std::filesystem::path& renderer,
                      const std::filesystem::path& replay, const std::filesystem::path& mapset,
                      std::uint32_t seconds, const TestRenderOptions& options, RemovedFiles& files) {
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
    files.add(work);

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

    // The readers own their pipes: once they end, the renderer's side sees them closed.
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    auto readers_end = std::make_shared<ReadersEnd>();
    std::shared_ptr<StreamRead> out_read =
        start_stream_read(ex, read_benchmark_stdout(services, line_source(std::move(out), readers_end)));
    std::shared_ptr<StreamRead> err_read =
        start_stream_read(ex, read_benchmark_stderr(line_source(std::move(err), readers_end)));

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
    if (exited.ok()) {
        const Clock::time_point deadline = Clock::now() + options.reader_wait;
        co_await wait_for_stream(out_read, deadline);
        co_await wait_for_stream(err_read, deadline);
    }
    // The readers end with the render, each with what it read by now.
    readers_end->end();
    co_await wait_for_stream(out_read, std::nullopt);
    co_await wait_for_stream(err_read, std::nullopt);
    if (!exited.ok()) co_return std::move(exited).error();
    std::string gpu = stream_value(*out_read);
    const std::string tail = stream_value(*err_read);

    const bool produced = co_await run_blocking([&] {
        std::error_code ec;
        return std::filesystem::is_regular_file(output, ec);
    });
    if (!exited->success()) {
        const std::string_view trimmed = text::trim(tail);
        if (trimmed.empty()) co_return AppError::process("renderer exited with " + exited->display());
        co_return AppError::process(fmt::format("renderer exited with {}: {}", exited->display(), trimmed));
    }
    if (!produced) co_return AppError::process("renderer produced no output");
    co_return TestRenderOutcome{static_cast<std::uint64_t>(elapsed.count()),
                                gpu.empty() ? std::string(kUnknownGpu) : std::move(gpu)};
}

} // namespace

boost::asio::awaitable<Result<TestRenderOutcome>>
run_test_render(BenchmarkServices services, const std::filesystem::path& renderer,
                const std::filesystem::path& replay, const std::filesystem::path& mapset,
                std::uint32_t seconds, const TestRenderOptions& options) {
    // The downloaded assets go on every way out, the work folder once it exists.
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    RemovedFiles files(detail::blocking_executor_for(ex), {replay, mapset});
    Result<TestRenderOutcome> outcome =
        co_await render_in_work_folder(services, renderer, replay, mapset, seconds, options, files);
    const std::vector<std::filesystem::path> paths = files.take();
    co_await run_blocking([&paths] { remove_paths(paths); });
    co_return outcome;
}

void remove_paths(const std::vector<std::filesystem::path>& paths) {
    for (const auto& p : paths) {
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ec)))
            std::filesystem::remove_all(p, ec);
        else
            std::filesystem::remove(p, ec);
    }
}

RemovedFiles::~RemovedFiles() {
    if (paths_.empty()) return;
    // Off the io threads the removal may block where it is. That is also where the frames go that
    // a Runtime destroys as it ends, when its pool no longer runs or is gone already.
    if (!Runtime::on_io_thread()) {
        remove_paths(paths_);
        return;
    }
    boost::asio::post(pool_, [paths = std::move(paths_)] { remove_paths(paths); });
}

} // namespace pylo
