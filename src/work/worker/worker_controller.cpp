/*
 * Keeps the worker data of one application state behind a plain mutex and forwards disconnect and
 * status refresh to the free functions that do the work. The reconnect loop is tracked by a
 * running mark and a pending request: the caller that gets true starts the loop, later callers
 * leave a request, and the loop collects it when it ends.
 */
#include "work/worker/worker_controller.h"

#include "state/app_handle.h"
#include "state/managed_state.h"
#include "work/worker/worker_status.h"

#include <stdexcept>

namespace pylo {

WorkerController::WorkerController(WorkerJobStarter starter, std::shared_ptr<JobFolders> folders)
    : starter_(std::move(starter)), folders_(std::move(folders)) {}

boost::asio::awaitable<Status> WorkerController::disconnect_worker(AppHandle& app) {
    // The namespace must be spelled out: the bare name would find this member and recurse.
    return pylo::disconnect_worker(app);
}

boost::asio::awaitable<Status> WorkerController::refresh_renderer_status(AppHandle& app,
                                                                         const std::string& access_token) {
    return refresh_renderer_registration(app, access_token);
}

WorkerTimings WorkerController::timings() const {
    std::lock_guard lock(mutex_);
    return timings_;
}

void WorkerController::set_timings(WorkerTimings timings) {
    std::lock_guard lock(mutex_);
    timings_ = std::move(timings);
}

WorkerJobStarter WorkerController::job_starter() const {
    if (starter_) return starter_;
    return &refuse_worker_job;
}

bool WorkerController::mark_reconnect_loop(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (loop_running_) {
        restart_requested_ = true;
        restart_reason_ = reason;
        return false;
    }
    loop_running_ = true;
    return true;
}

void WorkerController::clear_reconnect_request() {
    std::lock_guard lock(mutex_);
    restart_requested_ = false;
}

std::optional<std::string> WorkerController::end_reconnect_loop() {
    std::lock_guard lock(mutex_);
    // Request and mark are handled under one lock, so a caller either leaves its request before
    // this check and the loop goes on, or finds the mark cleared and starts a loop itself.
    if (!restart_requested_) {
        loop_running_ = false;
        return std::nullopt;
    }
    restart_requested_ = false;
    return restart_reason_;
}

void WorkerController::drop_reconnect_loop() {
    std::lock_guard lock(mutex_);
    loop_running_ = false;
}

WorkerController& worker_controller(AppHandle& app) {
    auto* controller = dynamic_cast<WorkerController*>(&app.state().worker());
    if (!controller) throw std::logic_error("this application state was made without a server worker");
    return *controller;
}

} // namespace pylo
