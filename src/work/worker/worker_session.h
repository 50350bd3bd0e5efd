#pragma once
// The worker session: one live connection of the worker socket from its opening to its end.
// It authenticates on /workers, answers pings, watches for silence, hands each assigned job to
// the job starter with at most one job held at a time, and tells the waiting connect once
// whether the service accepted it.

#include "base/error.h"
#include "state/stop_signal.h"
#include "work/worker/job_slot.h"
#include "work/worker/socket_connection.h"
#include "work/worker/socket_writer.h"
#include "work/worker/worker_channels.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace pylo {

class AppHandle;

inline constexpr std::chrono::seconds kWorkerIdleTimeout{90};

struct WorkerSessionOptions {
    // Silence (no inbound WebSocket message) that ends the session; measured from the opening
    // of the connection and from every inbound message. The error text names it in seconds.
    std::chrono::milliseconds idle_timeout = kWorkerIdleTimeout;
    // Opens the connection; empty: open_worker_connection with the HTTP client's extra CA.
    WorkerConnector connector;
    // Starts the job task of an accepted job; empty: the state's worker's (worker_controller.h).
    WorkerJobStarter job_starter;
};

// How a session ended, when it did not fail.
enum class WorkerSessionEnd : unsigned char {
    Stopped,         // the stop signal fired (or was dropped)
    ClosedByService, // close frame, end of the stream or the service leaving the namespace
};

// Runs one session to its end; never retries. Must run on a strand (every spawned task does);
// the connection and the writer task share that strand. The stop is watched from the opening of
// the connection on: a stop while it opens cancels the open and ends the session as stopped.
//
// Endings that cancel the held job first and drop the connection with its queued frames: stop,
// idle time-out, close frame, end of the stream, the service leaving the namespace. Every other
// ending (read error, rejection, undecodable job, refused frame) returns at once and leaves a
// held job running on the old connection. The stop receiver and the report sender are released
// when it returns; a connect still waiting then sees the report channel closed.
//
// Errors: load_config's; build_worker_socket_url's (InvalidInput); WebSocket (connection or
// read); Process "worker socket idle timeout after {n}s"; Process with the service's rejection
// text; Json for a `job:assigned` that does not decode; Process "worker socket writer is closed".
boost::asio::awaitable<Result<WorkerSessionEnd>> run_worker_socket(AppHandle& app, std::string worker_token,
                                                                   StopReceiver stop,
                                                                   StartupReportSender startup,
                                                                   WorkerSessionOptions options);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline boost::asio::awaitable<Result<WorkerSessionEnd>>
run_worker_socket(AppHandle& app, std::string worker_token, StopReceiver stop, StartupReportSender startup) {
    WorkerSessionOptions options{};
    return run_worker_socket(app, std::move(worker_token), std::move(stop), std::move(startup),
                             std::move(options));
}

// The writer task: sends the queued frames one by one, each written whole before the next is
// taken. Ends when a write fails (the queue then closes) or when the queue is closed, or empty
// with every writer handle released. Runs on the connection's strand.
boost::asio::awaitable<void> run_socket_writer(std::shared_ptr<WorkerConnection> connection,
                                               FrameQueueReader queue);

} // namespace pylo
