#pragma once
// One render job from its checks to the uploaded video: the renderer and FFmpeg made sure of,
// the job folder recreated, the inputs and side files fetched and written, the renderer run,
// the integrity report read (REPLAY), `output.mp4` uploaded, and the job folder removed
// whatever the outcome.
//
// Two runs whose jobs share a folder (the same id assigned again while its first run still
// goes, for example after the session was replaced) never touch each other's files: the later
// run waits until the earlier one has ended and cleaned up, or until its own cancel flag is set.

#include "base/error.h"
#include "records/job_assignment.h"
#include "work/job/job_download.h"
#include "work/job/job_services.h"
#include "work/job/renderer_run.h"
#include "work/worker/socket_writer.h"
#include "work/worker/worker_channels.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pylo {

struct RenderJobOutcome {
    std::uint64_t render_ms = 0;
    std::uint64_t output_bytes = 0;
    std::optional<ReplayIntegrityReport> replay_integrity;
};

// The waits of one run; tests shorten them.
struct RenderJobTimings {
    JobDownloadTimings downloads;
    RendererRunTimings renderer;
    std::chrono::milliseconds upload_limit{1800000};
    // Where the per-user base of job folders goes; empty: the system's temporary folder.
    std::filesystem::path temp_dir;
};

boost::asio::awaitable<Result<RenderJobOutcome>>
run_render_job(JobServices services, const JobAssignment& job, const WorkerSocketWriter& writer,
               std::string worker_token, const JobCancelReceiver& cancel, RenderJobTimings timings);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline boost::asio::awaitable<Result<RenderJobOutcome>>
run_render_job(JobServices services, const JobAssignment& job, const WorkerSocketWriter& writer,
               std::string worker_token, const JobCancelReceiver& cancel) {
    RenderJobTimings timings{};
    return run_render_job(services, job, writer, std::move(worker_token), cancel, std::move(timings));
}

} // namespace pylo
