#pragma once
// The upload of a job's finished video: one streamed PUT of `output.mp4` to the address the job
// names, bounded in time, raced against the job's cancel flag, never retried.
//
// The worker token goes only to an address on the service's own origin (the API base); an
// upload elsewhere (a signed storage address carries its own authority) is sent without it.

#include "base/error.h"
#include "records/job_assignment.h"
#include "work/task_services.h"
#include "work/worker/socket_writer.h"
#include "work/worker/worker_channels.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace pylo {

inline constexpr std::chrono::milliseconds kUploadTimeLimit{1800000};

// Reports 95 % ("Subiendo video...", "output_upload"), then sends the file with
// `Content-Type: video/mp4`, its `Content-Length` and `X-Pylo-Attempt-Id`; gives the size sent.
// Errors: the writer's; resolve_transfer_url's InvalidInput; Io for an unreadable file;
// InvalidInput "rendered output is empty" / "rendered output exceeds allowed size ({size} >
// {max} bytes)"; Process "upload timed out"; Process "Render cancelled"; Http for transport
// failures and statuses outside 200..299.
boost::asio::awaitable<Result<std::uint64_t>>
upload_render_output(TaskServices services, const JobAssignment& job, std::filesystem::path output,
                     std::string api_base, std::string worker_token, const WorkerSocketWriter& writer,
                     const JobCancelReceiver& cancel, std::chrono::milliseconds limit);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline boost::asio::awaitable<Result<std::uint64_t>>
upload_render_output(TaskServices services, const JobAssignment& job, std::filesystem::path output,
                     std::string api_base, std::string worker_token, const WorkerSocketWriter& writer,
                     const JobCancelReceiver& cancel) {
    std::chrono::milliseconds limit{kUploadTimeLimit};
    return upload_render_output(services, job, std::move(output), std::move(api_base),
                                std::move(worker_token), writer, cancel, std::move(limit));
}

} // namespace pylo
