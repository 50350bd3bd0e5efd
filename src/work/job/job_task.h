#pragma once
// The task of one accepted render job: the heartbeat beside the run, the report that ends it
// (`worker:complete` or `worker:error`, a history entry and a log line; a cancelled job is only
// logged), then the slot emptied, `activeJobId` cleared and `worker:ready` queued.

#include "records/job_assignment.h"
#include "work/job/render_job.h"
#include "work/worker/job_slot.h"
#include "work/worker/socket_writer.h"
#include "work/worker/worker_controller.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace pylo {

class AppHandle;

struct JobTaskTimings {
    std::chrono::milliseconds heartbeat_period{15000};
    RenderJobTimings run;
};

// Queues `worker:heartbeat` at once and then every period until `stop` is set; refused frames
// are dropped. Once stop() has returned no further heartbeat is queued.
class JobHeartbeat {
  public:
    JobHeartbeat();
    ~JobHeartbeat();
    void start(const boost::asio::any_io_executor& ex, WorkerSocketWriter writer, JobAssignment job,
               std::chrono::milliseconds period);
    void stop();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

boost::asio::awaitable<void> run_worker_job(AppHandle& app, WorkerJobContext context, JobTaskTimings timings);
// The default timings. No coroutine of ours takes a default argument: GCC 12 destroys a default
// argument with a destructor (a path, a string, a function) wrongly when the call stands in a
// co_await expression, and `co_await run_worker_job(app, ctx)` with `= {}` ended in "free():
// invalid pointer". A plain function like this one builds the default outside any coroutine.
inline boost::asio::awaitable<void> run_worker_job(AppHandle& app, WorkerJobContext context) {
    JobTaskTimings timings{};
    return run_worker_job(app, std::move(context), std::move(timings));
}

// The job starter that runs each accepted job as a detached run_worker_job.
WorkerJobStarter render_job_starter(JobTaskTimings timings = {});

// A server worker for an application state (ManagedStateOptions::worker), with a job folder set
// of its own. Its sessions hand accepted jobs to `starter`; an empty one refuses every job.
std::shared_ptr<WorkerController> make_worker_controller(WorkerJobStarter starter);
// This program's worker: every accepted job runs as a render job (render_job_starter()).
std::shared_ptr<WorkerController> make_render_worker_controller();

} // namespace pylo
