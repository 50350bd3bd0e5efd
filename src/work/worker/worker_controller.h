#pragma once
// The server worker of one application state: everything the worker keeps per state beyond the
// runtime state (which holds the worker status, the active job id and the latest session's stop
// handle). The state owns it from its creation (ManagedStateOptions::worker) and every worker
// task reaches it through the handle it is given, with worker_controller(app):
//   - the worker-control lock that connect, disconnect and the sessions' supervisors share
//     (connect_worker.h says what it guards);
//   - the timings of connect, disconnect, the reconnect loop and the sessions;
//   - the mark of the one running reconnect loop and the restart request left for it;
//   - the job starter that every session hands its accepted jobs to;
//   - the job folders claimed by this state's render jobs (work/job/folder_claim.h);
//   - the sender of the renderer preferences that wait for the service (preferences.h).
// It is what sign-in and sign-out reach as the state's WorkerLink.
//
// Made by make_worker_controller (work/job/job_task.h), which also makes the job side's parts.
// Every member may be called from any thread.

#include "platform/runtime.h"
#include "state/worker_link.h"
#include "work/worker/connect_worker.h"
#include "work/worker/job_slot.h"
#include "work/worker/preferences.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pylo {

class AppHandle;
class JobFolders;

class WorkerController final : public WorkerLink {
  public:
    // `starter` starts the job task of every accepted job (empty: each is refused with
    // `worker:error`, see refuse_worker_job); `folders` is the set the render jobs claim in.
    WorkerController(WorkerJobStarter starter, std::shared_ptr<JobFolders> folders);

    // disconnect_worker (connect_worker.h).
    boost::asio::awaitable<Status> disconnect_worker(AppHandle& app) override;
    // refresh_renderer_registration (worker_status.h).
    boost::asio::awaitable<Status> refresh_renderer_status(AppHandle& app,
                                                           const std::string& access_token) override;

    // The worker-control lock.
    AsyncMutex& control_lock() { return control_lock_; }

    // The timings in use; a replacement takes effect for the next connect, sleep or session.
    WorkerTimings timings() const;
    void set_timings(WorkerTimings timings);

    // The job starter of this state's sessions.
    WorkerJobStarter job_starter() const;
    const std::shared_ptr<JobFolders>& job_folders() const { return folders_; }

    // The reconnect loop's mark. Gives true when no loop runs (the caller starts one, which now
    // counts as running); while one runs, leaves it a restart request with `reason` and gives
    // false.
    bool mark_reconnect_loop(const std::string& reason);
    // Drops the restart request: the loop's next attempt answers it.
    void clear_reconnect_request();
    // The loop's normal end: the reason of a restart request left meanwhile (the loop goes on,
    // still marked), or none (the mark is cleared).
    std::optional<std::string> end_reconnect_loop();
    // Clears the mark of a loop that went without ending normally (the runtime stopped).
    void drop_reconnect_loop();

    // The one sender of the waiting renderer preferences.
    PreferencesSender& preferences() { return preferences_; }

  private:
    AsyncMutex control_lock_;
    const WorkerJobStarter starter_;
    const std::shared_ptr<JobFolders> folders_;
    PreferencesSender preferences_;
    mutable std::mutex mutex_; // guards the members below
    WorkerTimings timings_;
    bool loop_running_ = false;
    bool restart_requested_ = false;
    std::string restart_reason_;
};

// The worker of the state behind `app`. The state must have been made with one
// (ManagedStateOptions::worker): for a state without one this throws std::logic_error.
WorkerController& worker_controller(AppHandle& app);

} // namespace pylo
