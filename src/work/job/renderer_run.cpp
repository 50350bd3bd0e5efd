/*
 * Starts the renderer, follows its output while it runs and turns its end into a duration or an
 * error. Two reader tasks, one for each output stream, feed a shared tail of recent lines and a
 * shared percentage; the tail explains a failed exit and the percentage drives progress reports.
 * The main coroutine meanwhile races the exit against the time limit and the cancel flag, then
 * gives the readers a bounded time to drain. The launch is prepared before all this and finished
 * after it. Reading the integrity report is a separate later step whose failures are logged and do
 * not fail the job.
 */
#include "work/job/renderer_run.h"

#include "platform/fs.h"
#include "platform/runtime.h"
#include "records/text.h"
#include "tools/ffmpeg_probe.h"
#include "tools/render_platform.h"
#include "work/job/job_download.h"
#include "work/job/renderer_args.h"
#include "work/renderer_output.h"
#include "work/worker/job_slot.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <sstream>
#include <system_error>

namespace pylo {

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using asio::awaitable;

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut moves back until it
    // stands before a first byte. With a limit of 4, "abcé" (5 bytes, the last two being é) is cut
    // to "abc", since byte 4 is a continuation and byte 3 starts the character.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// Set when a reader has reached the end of its stream.
struct ReaderEnd {
    // `done` holds the fact and `wakeup` only prompts a look at it, so a waiter that arrives after
    // the end still sees it. Both are shared by the reader task and the coroutine that waits for
    // it.
    std::atomic<bool> done{false};
    detail::Wakeup wakeup;
};

// Takes its arguments by value because the task may outlive the run that started it, for example
// when the wait for the reader runs out.
awaitable<void> read_and_signal(std::unique_ptr<platform::LineReader> stream, std::string label,
                                std::shared_ptr<RenderOutputShared> shared, WorkerSocketWriter writer,
                                JobAssignment job, JobServices services, std::shared_ptr<ReaderEnd> end) {
    // The destructor signals the end however the coroutine is left, including by an exception, so
    // wait_for_reader need not sit out its limit. `done` is set before the notification, so a
    // woken waiter finds it true.
    struct Signal {
        std::shared_ptr<ReaderEnd> end;
        ~Signal() {
            end->done.store(true);
            end->wakeup.notify();
        }
    } signal{std::move(end)};
    co_await read_renderer_progress(std::move(stream), std::move(label), std::move(shared), std::move(writer),
                                    std::move(job), services);
}

std::shared_ptr<ReaderEnd> start_reader(const asio::any_io_executor& ex,
                                        std::unique_ptr<platform::LineReader> stream, std::string label,
                                        const std::shared_ptr<RenderOutputShared>& shared,
                                        const WorkerSocketWriter& writer, const JobAssignment& job,
                                        JobServices services) {
    auto end = std::make_shared<ReaderEnd>();
    // Without a stream there is nothing to read, so the end is marked at once and a later wait
    // returns without delay.
    if (!stream) {
        end->done.store(true);
        return end;
    }
    awaitable<void> task =
        read_and_signal(std::move(stream), std::move(label), shared, writer, job, services, end);
    // Nothing awaits this task directly; its end can be seen only through the returned ReaderEnd.
    spawn(io_executor_of(ex), std::move(task));
    return end;
}

// The limit is needed because a process started by the renderer can hold the pipe open after the
// renderer has exited. A wait that runs out is not an error: the caller goes on with the output
// gathered so far.
awaitable<void> wait_for_reader(const std::shared_ptr<ReaderEnd>& end, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::function<bool()> ready = [end] { return end->done.load(); };
    (void)co_await end->wakeup.wait_until(ready, deadline);
}

AppError report_error(std::string text) {
    return AppError::process(std::move(text));
}

} // namespace

// Adds the line to the tail in every case, then looks for a percentage in it. Gives the new
// percentage only when it is higher than the highest so far, and calls `report` for that case
// alone. Both readers call this on the same `shared`, hence the locks.
std::optional<std::uint32_t> record_renderer_line(RenderOutputShared& shared, std::string_view label,
                                                  std::string_view line,
                                                  const std::function<void(std::uint32_t)>& report) {
    {
        // The entry is built before the lock is taken, so the other reader is held up only for the
        // append. The label, "stdout" or "stderr", tells in an error message where a line came
        // from.
        std::string entry;
        entry.reserve(label.size() + 2 + std::min(line.size(), kRenderTailLineLimit));
        entry.append(label).append(": ").append(cut_at_char_boundary(line, kRenderTailLineLimit));
        std::lock_guard lock(shared.tail_mutex);
        append_bounded_tail(shared.tail, entry, kRenderTailLimit);
    }
    const std::optional<double> parsed = parse_progress_percent(line);
    if (!parsed) return std::nullopt;
    std::uint32_t percent = 0;
    // Progress stays within 5..94, between the 5 sent before the render and the 95 sent by the
    // upload. So 2.4 becomes 5, 42.5 becomes 43 and 99.6 becomes 94. NaN must not reach the
    // integer cast; it leaves 0, which can never exceed the stored value and so is not reported.
    if (!std::isnan(*parsed))
        percent = static_cast<std::uint32_t>(std::clamp(std::round(*parsed), 5.0, 94.0));
    std::lock_guard lock(shared.percent_mutex);
    // Equal and lower values are dropped, so a percentage repeated on the other stream or going
    // backwards is not sent again.
    if (percent <= shared.percent) return std::nullopt;
    shared.percent = percent;
    // Called with the lock still held, which keeps reports from the two readers in rising order.
    // The callback must therefore not call back into this function.
    if (report) report(percent);
    return percent;
}

awaitable<void> read_renderer_progress(std::unique_ptr<platform::LineReader> stream, std::string label,
                                       std::shared_ptr<RenderOutputShared> shared, WorkerSocketWriter writer,
                                       JobAssignment job, JobServices services) {
    // Both calls only queue; failures (a closed session, a closed window) are ignored.
    const std::function<void(std::uint32_t)> report = [&](std::uint32_t percent) {
        // The same step text goes to the server session and to the application's own
        // `job:progress` event, so both show one wording.
        const std::string step = fmt::format("Renderizando: {}%", percent);
        (void)emit_worker_progress(writer, job, percent, step, "cli_render");
        json::Value payload = json::Value::object();
        payload.add("currentStep", step)
            .add("jobId", job.id)
            .add("phase", "cli_render")
            .add("progress", percent);
        (void)services.emit("job:progress", payload);
    };
    while (true) {
        // An empty optional marks the end of the stream and ends the reader; a blank line is still
        // a line and is recorded.
        std::optional<std::string> line = co_await stream->next_line();
        if (!line) co_return;
        (void)record_renderer_line(*shared, label, *line, report);
    }
}

// Unset and 0 both mean the default of 600000 ms, or ten minutes. Other values are raised to at
// least one second: 250 gives 1000, while 90000 stays as it is.
std::uint64_t render_timeout_ms(const JobAssignment& job) {
    const std::uint64_t value = job.max_render_duration_ms.value_or(0);
    if (value == 0) return 600000;
    return std::max<std::uint64_t>(value, 1000);
}

std::string renderer_exit_status_text(const platform::ExitStatus& status) {
    // Without an exit code, for example after a signal, the platform's own description is used.
    if (!status.code) return status.display();
    // The cast keeps the bit pattern, so a negative code shows its top bit. Windows-style failure
    // codes are then written in hexadecimal: -1073741819 becomes "exit code: 0xc0000005", while 3
    // stays "exit code: 3".
    const auto bits = static_cast<std::uint32_t>(*status.code);
    if (bits & 0x80000000u) return fmt::format("exit code: 0x{:08x}", bits);
    return fmt::format("exit code: {}", *status.code);
}

namespace {

awaitable<Result<std::uint64_t>>
run_launched_renderer(const RendererLaunch& launch, const JobAssignment& job, const JobInputPaths& paths,
                      const stdfs::path& output_path, const stdfs::path& job_dir,
                      const std::optional<stdfs::path>& report_path, JobServices services,
                      WorkerSocketWriter writer, const JobCancelReceiver& cancel,
                      RendererRunTimings timings) {
    using namespace asio::experimental::awaitable_operators;
    // The clock starts before the process does, so the reported duration includes its start and
    // the wait for the readers.
    const auto started = std::chrono::steady_clock::now();
    const std::uint64_t timeout_ms = render_timeout_ms(job);

    // A renderer running through Wine needs its path arguments in Windows form, so the launch
    // decides the form before the arguments are built.
    const RendererPathForm form = launch.through_wine() ? RendererPathForm::Windows : RendererPathForm::Native;
    platform::ProcessSpec spec =
        launch.spec(build_renderer_args(job, paths, output_path, job_dir, report_path, form));
    // Both streams are piped and both get a reader. A pipe that nobody drains would fill up and
    // block the renderer in the middle of its work.
    spec.stdout_mode = platform::OutputMode::Pipe;
    spec.stderr_mode = platform::OutputMode::Pipe;
    spec.max_line_bytes = kRenderLineReadLimit;

    // Starting a process can block, so it runs off the coroutine's thread. `spec` is captured by
    // reference and outlives the call, which is awaited here.
    Result<std::unique_ptr<platform::ChildProcess>> started_child =
        co_await run_blocking([&spec] { return platform::ChildProcess::start(spec); });
    if (!started_child.ok())
        co_return AppError::process(
            fmt::format("failed to start renderer: {}", started_child.error().message()));
    std::unique_ptr<platform::ChildProcess> child = std::move(*started_child);

    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto shared = std::make_shared<RenderOutputShared>();
    std::shared_ptr<ReaderEnd> out_end =
        start_reader(ex, child->take_stdout(), "stdout", shared, writer, job, services);
    std::shared_ptr<ReaderEnd> err_end =
        start_reader(ex, child->take_stderr(), "stderr", shared, writer, job, services);

    asio::steady_timer timer(ex, std::chrono::milliseconds(timeout_ms));
    // Index 0 is the exit, 1 the time limit and 2 the cancel. The losing operations are cancelled,
    // which is why the branch below has to wait for the child again.
    auto raced = co_await (child->wait() || timer.async_wait(asio::use_awaitable) || wait_for_cancel(cancel));
    if (raced.index() != 0) {
        // Time-out or cancel: end the whole group and collect the child; failures of either
        // change nothing about the outcome. The readers end when the pipes close.
        child->kill();
        (void)co_await child->wait();
        // By now the child has been collected, so it is no longer writing when run_render_job
        // removes the job folder. The message uses whole seconds, rounded down: 90500 ms reads as
        // 90.
        if (raced.index() == 1)
            co_return AppError::process(fmt::format("Render timed out after {} seconds", timeout_ms / 1000));
        co_return render_cancelled_error();
    }
    Result<platform::ExitStatus> exited = std::move(std::get<0>(raced));
    // This is a failure of the wait itself; a renderer that ran and failed is handled by the exit
    // status below.
    if (!exited.ok()) co_return AppError::io(exited.error().message());

    // The last lines, often the ones that explain a failure, may still be in the pipes when the
    // exit is seen. The two waits follow each other, so together they can take up to twice
    // `reader_wait`.
    co_await wait_for_reader(out_end, timings.reader_wait);
    co_await wait_for_reader(err_end, timings.reader_wait);

    if (!exited->success()) {
        std::string tail;
        {
            // The lock is still needed here, because a reader whose wait ran out may be adding
            // lines.
            std::lock_guard lock(shared->tail_mutex);
            tail = std::string(text::trimmed(shared->tail));
        }
        const std::string status = renderer_exit_status_text(*exited);
        if (tail.empty()) co_return AppError::process(fmt::format("renderer exited with {}", status));
        co_return AppError::process(fmt::format("renderer exited with {}: {}", status, tail));
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    co_return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

} // namespace

// Wraps the run between preparing and finishing the launch. The inner coroutine borrows `*launch`,
// so the launch stays in this frame until the run is over.
awaitable<Result<std::uint64_t>>
run_renderer_process(stdfs::path renderer, const JobAssignment& job, const JobInputPaths& paths,
                     stdfs::path output_path, stdfs::path job_dir, std::optional<stdfs::path> report_path,
                     JobServices services, WorkerSocketWriter writer, const JobCancelReceiver& cancel,
                     RendererRunTimings timings) {
    Result<RendererLaunch> launch = co_await services.prepare_renderer_launch(std::move(renderer));
    // A launch that could not be prepared has nothing to finish, so its error is returned
    // directly.
    if (!launch.ok()) co_return launch.error();
    // The outcome is stored rather than returned, so that finish() follows a failed, cancelled or
    // timed-out render as well as a good one.
    Result<std::uint64_t> outcome = co_await run_launched_renderer(
        *launch, job, paths, output_path, job_dir, report_path, services, std::move(writer), cancel, timings);
    // Through Wine, the renderer's children that Wine started outside its group end here too.
    co_await launch->finish();
    co_return outcome;
}

// A job does not fail over its report: errors are logged with the job's id and give nullopt. A
// report that is absent or empty gives nullopt without a log line.
awaitable<std::optional<ReplayIntegrityReport>>
read_replay_integrity_report(TaskServices services, const JobAssignment& job, stdfs::path report_path) {
    auto read = [&]() -> Result<std::optional<ReplayIntegrityReport>> {
        std::error_code ec;
        const stdfs::file_status status = stdfs::status(report_path, ec);
        // status() may set the error code for a missing file too, so that one code is let through
        // and handled by the exists() test.
        if (ec && ec != std::errc::no_such_file_or_directory)
            return report_error(
                fmt::format("failed to read replay integrity report metadata: {} (os error {})", ec.message(),
                            ec.value()));
        if (!stdfs::exists(status)) return std::optional<ReplayIntegrityReport>{};
        const std::uintmax_t size = stdfs::file_size(report_path, ec);
        if (ec)
            return report_error(
                fmt::format("failed to read replay integrity report metadata: {} (os error {})", ec.message(),
                            ec.value()));
        if (size == 0) return std::optional<ReplayIntegrityReport>{};
        // The size is checked before the read, so an oversized report is not loaded into memory.
        if (size > kReplayReportLimit)
            return report_error(fmt::format("replay integrity report exceeded {} bytes", kReplayReportLimit));
        Result<std::string> bytes = fs::read_file(report_path);
        if (!bytes.ok())
            return report_error("failed to read replay integrity report: the file could not be read");
        const std::string text = std::move(bytes).value();
        // Checked ahead of the parser, so text in another encoding gets an error of its own
        // instead of a parse error.
        if (!text::is_valid_utf8(text))
            return report_error("failed to read replay integrity report: stream did not contain valid UTF-8");
        Result<ReplayIntegrityReport> parsed = parse_replay_integrity_report(text);
        if (!parsed.ok())
            return report_error(
                fmt::format("failed to parse replay integrity report: {}", parsed.error().message()));
        return std::optional<ReplayIntegrityReport>(*parsed);
    };
    // The lambda captures the path by reference, which holds because the blocking call is awaited
    // before this frame ends.
    Result<std::optional<ReplayIntegrityReport>> outcome = co_await run_blocking(read);
    if (outcome.ok()) co_return *outcome;
    services.log(
        fmt::format("Replay integrity report unavailable for {}: {}", job.id, outcome.error().display()));
    co_return std::nullopt;
}

} // namespace pylo
