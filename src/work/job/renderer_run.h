#pragma once
// Running the renderer for one job: the child with its command line and the managed FFmpeg
// first on PATH, two reader tasks that turn its output into progress reports and a bounded
// tail, the race of its exit against the job's time-out and cancel flag, and the replay
// integrity report it leaves behind.
//
// The renderer leads a process group of its own: a time-out, a cancel and a dropped run end the
// whole group (its encoders included). Output is read lossily (bytes that are not UTF-8 become
// U+FFFD) and always to its end, so the renderer never meets a broken or a full pipe.

#include "base/error.h"
#include "platform/process.h"
#include "records/job_assignment.h"
#include "work/job/job_checks.h"
#include "work/job/job_services.h"
#include "work/worker/socket_writer.h"
#include "work/worker/worker_channels.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

inline constexpr std::size_t kRenderTailLimit = 12288;
inline constexpr std::size_t kRenderTailLineLimit = 2048;
// Lines longer than this are cut by the pipe reader (the rest of such a line is skipped), so
// the percentage of a line is read from up to this many bytes.
inline constexpr std::size_t kRenderLineReadLimit = 65536;
inline constexpr std::uint64_t kReplayReportLimit = 524288;

// The output tail and progress mark that the two readers of one run share; each guarded for one
// short update at a time.
struct RenderOutputShared {
    std::mutex percent_mutex;
    std::uint32_t percent = 5;
    std::mutex tail_mutex;
    std::string tail;
};

// Handles one output line: appends "{label}: {line}" (the line cut at 2048 bytes) to the tail
// and returns the percentage when the line raises the shared mark (6 to 94). `report` is called
// with it while the mark is still held, so that the reports of both streams go out in rising
// order; it must not wait (queueing a frame or an event).
std::optional<std::uint32_t> record_renderer_line(RenderOutputShared& shared, std::string_view label,
                                                  std::string_view line,
                                                  const std::function<void(std::uint32_t)>& report = {});

// Reads one output stream to its end, reporting every raised percentage as `worker:progress`
// and the UI event `job:progress` (failures of either ignored). Ends by itself.
boost::asio::awaitable<void> read_renderer_progress(std::unique_ptr<platform::LineReader> stream,
                                                    std::string label,
                                                    std::shared_ptr<RenderOutputShared> shared,
                                                    WorkerSocketWriter writer, JobAssignment job,
                                                    JobServices services);

// 600000 when absent or 0, at least 1000 otherwise.
std::uint64_t render_timeout_ms(const JobAssignment& job);

// "exit code: 3", "exit code: 0xc0000005" (highest bit set), or "signal: 9".
std::string renderer_exit_status_text(const platform::ExitStatus& status);

struct RendererRunTimings {
    // How long each reader is waited for after the renderer exited.
    std::chrono::milliseconds reader_wait{2000};
};

// Runs the renderer and returns the whole milliseconds from the start of this call to the end
// of the reader waits. Process errors: "failed to start renderer: {}", "Render timed out after
// {} seconds", "Render cancelled", "renderer exited with {status}[: {tail}]"; Io when waiting
// for the child fails.
boost::asio::awaitable<Result<std::uint64_t>>
run_renderer_process(std::filesystem::path renderer, const JobAssignment& job, const JobInputPaths& paths,
                     std::filesystem::path output_path, std::filesystem::path job_dir,
                     std::optional<std::filesystem::path> report_path, JobServices services,
                     WorkerSocketWriter writer, const JobCancelReceiver& cancel, RendererRunTimings timings);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline boost::asio::awaitable<Result<std::uint64_t>>
run_renderer_process(std::filesystem::path renderer, const JobAssignment& job, const JobInputPaths& paths,
                     std::filesystem::path output_path, std::filesystem::path job_dir,
                     std::optional<std::filesystem::path> report_path, JobServices services,
                     WorkerSocketWriter writer, const JobCancelReceiver& cancel) {
    RendererRunTimings timings{};
    return run_renderer_process(std::move(renderer), job, paths, std::move(output_path), std::move(job_dir),
                                std::move(report_path), services, std::move(writer), cancel,
                                std::move(timings));
}

// The renderer's report of a REPLAY job; never fails. A missing or empty file gives none
// quietly; one that is unreadable, above 524288 bytes or not a report gives none and the log
// line "Replay integrity report unavailable for {id}: {error}".
boost::asio::awaitable<std::optional<ReplayIntegrityReport>>
read_replay_integrity_report(TaskServices services, const JobAssignment& job,
                             std::filesystem::path report_path);

} // namespace pylo
