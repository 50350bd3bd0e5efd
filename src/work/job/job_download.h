#pragma once
// Fetching a render job's input files: `data:` URLs carrying the file, or files on a server
// (absolute addresses or paths under the service's API), each under a per-file limit and the
// job's total budget, retried on transient failures and stopped by the job's cancel flag.

#include "base/error.h"
#include "work/task_services.h"
#include "work/worker/worker_channels.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

struct JobAssignment;

inline constexpr std::uint64_t kJobTransferLimitBytes = 805306368; // 768 MiB

inline constexpr std::uint64_t kReplayInputLimit = 67108864;   // 64 MiB
inline constexpr std::uint64_t kBeatmapInputLimit = 16777216;  // 16 MiB
inline constexpr std::uint64_t kMapsetInputLimit = 536870912;  // 512 MiB
inline constexpr std::uint64_t kSkinInputLimit = 134217728;    // 128 MiB
inline constexpr std::uint64_t kIntroImageLimit = 16777216;    // 16 MiB
inline constexpr std::uint64_t kHudImageLimit = 67108864;      // 64 MiB
inline constexpr std::uint64_t kHudFontLimit = 16777216;       // 16 MiB

inline constexpr std::string_view kRenderCancelledText = "Render cancelled";

// The bytes one job has fetched so far; only whole files are charged. One per job, used by its
// downloads one after another (no lock).
struct TransferBudget {
    std::uint64_t used_bytes = 0;
    std::uint64_t limit_bytes = kJobTransferLimitBytes;
};

// The waits of the HTTP path; tests shorten them.
struct JobDownloadTimings {
    int max_attempts = 4;
    std::chrono::milliseconds first_retry_delay{2000};
    std::chrono::milliseconds max_retry_delay{15000};
    std::chrono::milliseconds head_limit{600000};
};

AppError render_cancelled_error();
bool is_render_cancelled(const AppError& error);

// Completes when the job's flag is set or its sending side is gone.
boost::asio::awaitable<void> wait_for_cancel(const JobCancelReceiver& cancel);

// None for a text that is not a `data:` URL; the decoded bytes of a base64 one; kind
// InvalidInput for a malformed one.
Result<std::optional<std::string>> decode_data_url_asset(std::string_view url);

// The job total a file of `size` bytes would make; kind InvalidInput when it exceeds `limit` or
// the budget. Changes nothing.
Result<std::uint64_t> charge_transfer_budget(std::uint64_t size, std::uint64_t limit, const TransferBudget& budget);

// Whether a failed attempt is worth repeating: time-outs, connection, sending and body-reading
// failures, 429 and 5xx statuses, an empty body.
bool is_retryable_download_error(const AppError& error);

// Writes the file at `url` to `path` and returns its size; the budget grows by it. A failed or
// cancelled download leaves no file behind. Retry lines go to the log with secrets masked.
boost::asio::awaitable<Result<std::uint64_t>>
download_job_input(TaskServices services, std::string url, std::filesystem::path path, std::string api_base,
                   std::uint64_t limit, TransferBudget& budget, const JobCancelReceiver& cancel,
                   JobDownloadTimings timings);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline boost::asio::awaitable<Result<std::uint64_t>>
download_job_input(TaskServices services, std::string url, std::filesystem::path path, std::string api_base,
                   std::uint64_t limit, TransferBudget& budget, const JobCancelReceiver& cancel) {
    JobDownloadTimings timings{};
    return download_job_input(services, std::move(url), std::move(path), std::move(api_base),
                              std::move(limit), budget, cancel, std::move(timings));
}

// An intro card image: none without an address; any failure but a cancel is logged and skipped
// (none). Returns the written file's name.
boost::asio::awaitable<Result<std::optional<std::string>>>
download_intro_asset(TaskServices services, const JobAssignment& job, std::optional<std::string> url,
                     std::filesystem::path path, std::string api_base, TransferBudget& budget,
                     const JobCancelReceiver& cancel, JobDownloadTimings timings);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline boost::asio::awaitable<Result<std::optional<std::string>>>
download_intro_asset(TaskServices services, const JobAssignment& job, std::optional<std::string> url,
                     std::filesystem::path path, std::string api_base, TransferBudget& budget,
                     const JobCancelReceiver& cancel) {
    JobDownloadTimings timings{};
    return download_intro_asset(services, job, std::move(url), std::move(path), std::move(api_base), budget,
                                cancel, std::move(timings));
}

} // namespace pylo
