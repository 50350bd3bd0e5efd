/*
 * Keeps one optional held job behind an asynchronous mutex and supplies a job starter that turns
 * work down. Cancelling only raises the held job's flag; release_job_slot_if empties the slot, and
 * the refusing task calls it between its error and its ready event.
 */
#include "work/worker/job_slot.h"

#include "state/app_handle.h"
#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "work/worker/engine_io.h"

namespace pylo {

namespace asio = boost::asio;

struct CurrentJobSlot::State {
    AsyncMutex mutex;
    std::optional<HeldJob> held; // guarded by mutex
};

CurrentJobSlot CurrentJobSlot::create() {
    return CurrentJobSlot(std::make_shared<State>());
}

asio::awaitable<CurrentJobSlot::Lock> CurrentJobSlot::lock() const {
    // This copy keeps the state alive while the coroutine waits, even if the handle goes away.
    auto state = state_;
    AsyncMutex::Guard guard = co_await state->mutex.lock();
    co_return Lock(std::move(guard), &state->held);
}

asio::awaitable<void> cancel_current_job(const CurrentJobSlot& slot) {
    auto lock = co_await slot.lock();
    if (lock.held()) lock.held()->cancel.cancel();
}

asio::awaitable<bool> release_job_slot_if(const CurrentJobSlot& slot, std::string_view job_id) {
    auto lock = co_await slot.lock();
    // A task that ends late therefore cannot empty a slot that by then holds another job.
    if (!lock.held() || lock.held()->job_id != job_id) co_return false;
    lock.held().reset();
    co_return true;
}

namespace {

constexpr std::string_view kNoRenderJobsText = "render jobs are not available in this client";

asio::awaitable<void> refuse_job_task(AppHandle& app, WorkerJobContext context) {
    (void)emit_worker_error(context.writer, context.job.id, worker_attempt_id(context.job),
                            kNoRenderJobsText);
    (void)co_await release_job_slot_if(context.slot, context.job.id);
    // Ready goes out last: sent before the release, it could bring a new job while the slot still
    // looks busy.
    set_active_job_id(app, std::nullopt);
    (void)emit_bare_worker_event(context.writer, "worker:ready");
}

} // namespace

void refuse_worker_job(AppHandle& app, WorkerJobContext context) {
    // Copied first because the next call moves the context away.
    auto executor = context.executor;
    spawn(executor, refuse_job_task(app, std::move(context)));
}

asio::any_io_executor io_executor_of(const asio::any_io_executor& ex) {
    if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
        return strand->get_inner_executor();
    return ex;
}

} // namespace pylo
