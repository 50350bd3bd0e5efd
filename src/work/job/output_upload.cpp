/*
 * Sends a finished render to the service as one coroutine. Progress is reported first, then the
 * address is resolved and the file measured, and only a file that is not empty and fits the job's
 * limit reaches the network. The request then races the cancel flag and a timer, and the winner
 * decides the result. An error in an early step returns at once, before a request is built.
 */
#include "work/job/output_upload.h"

#include "platform/http_client.h"
#include "work/job/job_download.h"
#include "work/transfer_url.h"
#include "work/worker/engine_io.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <system_error>

namespace pylo {

namespace asio = boost::asio;

asio::awaitable<Result<std::uint64_t>>
upload_render_output(TaskServices services, const JobAssignment& job, std::filesystem::path output,
                     std::string api_base, std::string worker_token, const WorkerSocketWriter& writer,
                     const JobCancelReceiver& cancel, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    PYLO_CO_TRY(emit_worker_progress(writer, job, 95, "Subiendo video...", "output_upload"));
    const std::string attempt_id = worker_attempt_id(job);
    PYLO_CO_TRY_ASSIGN(std::string url, resolve_transfer_url(job.output_upload_url, api_base));

    // The error_code form of file_size reports a missing or unreadable file here instead of
    // throwing out of the coroutine.
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(output, ec);
    if (ec)
        co_return AppError::io(
            fmt::format("failed to read {}: {} (os error {})", output.string(), ec.message(), ec.value()));
    if (size == 0) co_return AppError::invalid_input("rendered output is empty");
    if (size > job.max_output_size_bytes)
        co_return AppError::invalid_input(fmt::format("rendered output exceeds allowed size ({} > {} bytes)",
                                                      size, job.max_output_size_bytes));

    HttpRequest request = HttpRequest::put(url);
    request.with_file(output, "video/mp4");
    request.with_header("X-Pylo-Attempt-Id", attempt_id);
    // Signed addresses elsewhere carry their own authority; the token stays with the service.
    if (is_same_origin(url, api_base)) request.with_bearer(worker_token);

    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The variant index follows the order of the operands: 0 is the response, 1 the cancel, 2 the
    // timer. The first to succeed cancels the others, so a time-out also abandons the transfer.
    auto raced = co_await (services.http().async_send(std::move(request)) || wait_for_cancel(cancel) ||
                           timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return render_cancelled_error();
    if (raced.index() == 2) co_return AppError::process("upload timed out");
    Result<HttpResponse> response = std::move(std::get<0>(raced));
    if (!response.ok()) co_return response.error();
    PYLO_CO_TRY(check_status(*response));
    // This is the size measured before sending; nothing in the reply changes it.
    co_return static_cast<std::uint64_t>(size);
}

} // namespace pylo
