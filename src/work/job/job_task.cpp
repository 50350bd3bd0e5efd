/*
 * Runs one assigned render job and reports how it ended to the service, the history and the log.
 * run_worker_job queues a first heartbeat, awaits run_render_job with a heartbeat loop beside it,
 * stops the loop and then reports. Success, cancel and failure all end in the same steps: release
 * the slot, clear the active id, announce readiness. The functions at the end wrap this into the
 * starter that a WorkerController is built with.
 */
#include "work/job/job_task.h"

#include "platform/runtime.h"
#include "state/app_handle.h"
#include "state/history.h"
#include "state/log.h"
#include "state/redact.h"
#include "state/runtime_state.h"
#include "work/job/folder_claim.h"
#include "work/worker/engine_io.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <mutex>

namespace pylo {

namespace asio = boost::asio;

// Owned jointly by JobHeartbeat and its loop, which may still be finishing after the object is
// gone. `stopped` is read under the mutex, `stop_flag` by the wait without it.
struct JobHeartbeat::State {
    std::mutex mutex; // held while a heartbeat is queued and while stopping
    bool stopped = false;
    std::atomic<bool> stop_flag{false};
    detail::Wakeup wakeup;
};

namespace {

// Takes its arguments by value because the spawned loop is not awaited by the job and may outlast
// it.
asio::awaitable<void> heartbeat_loop(std::shared_ptr<JobHeartbeat::State> state, WorkerSocketWriter writer,
                                     JobAssignment job, std::chrono::milliseconds period) {
    std::function<bool()> stopped = [state] { return state->stop_flag.load(); };
    // The first heartbeat was queued by start().
    while (true) {
        if (co_await state->wakeup.wait_until(stopped, std::chrono::steady_clock::now() + period)) co_return;
        // Checked again under the lock, as stop() may have run since the wait timed out. stop()
        // also waits here while a heartbeat is being queued, so none can follow once it has
        // returned.
        std::lock_guard lock(state->mutex);
        if (state->stopped) co_return;
        (void)emit_worker_heartbeat(writer, job);
    }
}

} // namespace

JobHeartbeat::JobHeartbeat() : state_(std::make_shared<State>()) {}
// Covers leaving the job by an exception; a second stop() does no harm.
JobHeartbeat::~JobHeartbeat() {
    stop();
}

void JobHeartbeat::start(const asio::any_io_executor& ex, WorkerSocketWriter writer, JobAssignment job,
                         std::chrono::milliseconds period) {
    (void)emit_worker_heartbeat(writer, job); // at once, before the run queues anything
    asio::awaitable<void> loop = heartbeat_loop(state_, std::move(writer), std::move(job), period);
    spawn(io_executor_of(ex), std::move(loop));
}

void JobHeartbeat::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
    }
    // Set before the notification, or the woken loop could find it false and go back to waiting.
    state_->stop_flag.store(true);
    state_->wakeup.notify();
}

asio::awaitable<void> run_worker_job(AppHandle& app, WorkerJobContext context, JobTaskTimings timings) {
    // Points into `context`, which lives in this coroutine's frame and so stays valid across the
    // suspensions.
    const JobAssignment& job = context.job;
    const std::string attempt_id = worker_attempt_id(job);

    JobHeartbeat heartbeat;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    heartbeat.start(ex, context.writer, job, timings.heartbeat_period);
    Result<RenderJobOutcome> outcome =
        co_await run_render_job(app, job, context.writer, context.worker_token, context.cancel, timings.run);
    // Must come before the outcome is sent, so that no heartbeat is queued behind the job's final
    // message.
    heartbeat.stop();

    std::optional<AppError> handler_error;
    // Keeps the error and tells the caller whether to go on: if sending the result fails, the
    // history entry and its log line are skipped, but the slot is still released below.
    auto step = [&](Status status) {
        if (!status.ok()) handler_error = status.error();
        return status.ok();
    };
    // The history file is written on the blocking pool. Kept out of the co_await expressions:
    // GCC 12 mishandles temporaries with destructors there.
    auto add_history = [&app](HistoryEntry entry) { return add_history_entry_async(app, std::move(entry)); };
    if (outcome.ok()) {
        const RenderJobOutcome& done = *outcome;
        if (step(emit_worker_complete(context.writer, job.id, attempt_id, job.output_storage_key,
                                      done.render_ms, done.output_bytes, done.replay_integrity))) {
            // For 12500 ms and 5242880 bytes the entry reads "12500ms | 5.0 MB".
            auto adding = add_history(new_history_entry(
                "worker", "Worker job completed",
                fmt::format("{}ms | {:.1f} MB", done.render_ms, static_cast<double>(done.output_bytes) / 1048576.0),
                "completed"));
            const Status added = co_await std::move(adding);
            if (step(added)) push_log(app, fmt::format("Worker job completed {}", job.id));
        }
    } else if (is_render_cancelled(outcome.error())) {
        // A cancel sends neither a complete nor an error message and adds no history entry.
        push_log(app, fmt::format("Worker job cancelled {}", job.id));
    } else {
        // Masked once, so the service, the history and the log all get the same text.
        const std::string masked = redact_secrets(outcome.error().display());
        if (step(emit_worker_error(context.writer, job.id, attempt_id, masked))) {
            auto adding = add_history(new_history_entry("worker", "Worker job failed", masked, "failed"));
            const Status added = co_await std::move(adding);
            if (step(added)) push_log(app, fmt::format("Worker job failed {}: {}", job.id, masked));
        }
    }

    (void)co_await release_job_slot_if(context.slot, job.id);
    // A job of a newer session may show in activeJobId by now: leave it.
    clear_active_job_id_if(app, job.id);
    (void)emit_bare_worker_event(context.writer, "worker:ready");
    if (handler_error) push_log(app, fmt::format("Worker job handler error: {}", handler_error->display()));
}

WorkerJobStarter render_job_starter(JobTaskTimings timings) {
    return [timings](AppHandle& app, WorkerJobContext context) {
        // Copied out first, because `context` is moved into the coroutine on the next line.
        const asio::any_io_executor ex = context.executor;
        asio::awaitable<void> task = run_worker_job(app, std::move(context), timings);
        spawn(ex, std::move(task));
    };
}

std::shared_ptr<WorkerController> make_worker_controller(WorkerJobStarter starter) {
    return std::make_shared<WorkerController>(std::move(starter), std::make_shared<JobFolders>());
}

std::shared_ptr<WorkerController> make_render_worker_controller() {
    return make_worker_controller(render_job_starter());
}

} // namespace pylo
