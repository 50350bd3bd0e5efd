#pragma once
// The held-job slot of one worker session and the seam through which the session starts a
// render job.
//
// CurrentJobSlot is a shared handle (copies share one slot) to an asynchronous mutex over the
// optional held job: its id and the sending side of its JobCancelSignal. The slot alone decides
// whether the worker is busy: a job is held from the moment the session fills the slot until
// the job task empties it. Holders keep the lock only for a check and an update, never across
// a network wait or a timer. Each session makes its own slot; a later session never sees an
// earlier one's.

#include "platform/runtime.h"
#include "records/job_assignment.h"
#include "work/worker/socket_writer.h"
#include "work/worker/worker_channels.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

class AppHandle;

struct HeldJob {
    std::string job_id;
    JobCancelSender cancel;
};

class CurrentJobSlot {
  public:
    // Access to the slot while its lock is held; the lock goes with this object.
    class Lock {
      public:
        std::optional<HeldJob>& held() { return *held_; }
        // Releases the lock early.
        void unlock() { guard_.unlock(); }

      private:
        friend class CurrentJobSlot;
        Lock(AsyncMutex::Guard guard, std::optional<HeldJob>* held) : guard_(std::move(guard)), held_(held) {}
        AsyncMutex::Guard guard_;
        std::optional<HeldJob>* held_;
    };

    // A new, empty slot.
    static CurrentJobSlot create();

    // Waits for the slot's lock (in arrival order). A wait that loses a race throws the
    // operation_aborted system_error, as AsyncMutex does.
    boost::asio::awaitable<Lock> lock() const;

  private:
    struct State;
    explicit CurrentJobSlot(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// Waits for the lock; when a job is held, sets its cancel flag. Does not empty the slot and
// writes no log line.
boost::asio::awaitable<void> cancel_current_job(const CurrentJobSlot& slot);

// The job task's release: empties the slot only when it still holds `job_id` (same bytes),
// which also releases the job's cancel sender. Gives whether it did.
boost::asio::awaitable<bool> release_job_slot_if(const CurrentJobSlot& slot, std::string_view job_id);

// ---- Starting a render job -------------------------------------------------------------------

// What the session hands to the job task of one accepted `job:assigned`.
struct WorkerJobContext {
    // The runtime's io executor: spawn the job task on it (spawn() gives it a strand of its own).
    boost::asio::any_io_executor executor;
    JobAssignment job;
    WorkerSocketWriter writer; // a clone of the session's writer
    std::string worker_token;  // a secret: never logged
    JobCancelReceiver cancel;  // set when the service cancels the job or the session ends
    CurrentJobSlot slot;       // the session's slot; the job task empties it when it ends
};

// Starts the job task detached and returns at once; the session never waits for it nor keeps a
// handle. Called on the session's strand, with the slot's lock released, after the slot holds
// the job and `activeJobId` shows it. The job task must, whatever its outcome, empty the slot
// with release_job_slot_if, clear `activeJobId` and queue `worker:ready`.
using WorkerJobStarter = std::function<void(AppHandle& app, WorkerJobContext context)>;

// The job starter of a worker without render jobs: the job is refused with `worker:error`
// "render jobs are not available in this client" and the worker is ready again at once.
void refuse_worker_job(AppHandle& app, WorkerJobContext context);

// The executor under a strand (the io executor that spawn() wants), or `ex` itself.
boost::asio::any_io_executor io_executor_of(const boost::asio::any_io_executor& ex);

} // namespace pylo
