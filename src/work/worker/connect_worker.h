#pragma once
// Bringing the worker session up and down: connect, its supervisor with the reconnect loop,
// disconnect, and the tray's two tasks.
//
// One worker-control lock per application state (held by its worker, worker_controller.h)
// serialises the parts of connect, disconnect and the supervisors that decide about the running
// session (the status check, the token, the stop handle, the start of a supervisor,
// serverAutoReconnect, and a session's end: whether it was superseded and what it writes), so
// that overlapping calls cannot tear down a freshly accepted session on a stale flag, nor an old
// session's end overwrite a newer one's status. Waits for the service (session refresh, status
// refresh) and the 12 s wait for the startup report run outside it. At most one reconnect loop
// runs per application state. Every function here needs a state made with a worker.

#include "base/error.h"
#include "state/stop_signal.h"
#include "work/worker/worker_channels.h"
#include "work/worker/worker_session.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace pylo {

class AppHandle;

inline constexpr std::chrono::seconds kWorkerStartupWait{12};
inline constexpr std::chrono::seconds kReconnectFirstDelay{10};
inline constexpr std::chrono::seconds kReconnectMaxDelay{300};
inline constexpr std::chrono::seconds kDisconnectRequestLimit{10};

// How long the worker waits, per application state (WorkerController::set_timings). Tests scale
// them; the log lines always name the unscaled delays.
struct WorkerTimings {
    std::chrono::milliseconds startup_wait = kWorkerStartupWait;
    std::chrono::milliseconds disconnect_request_limit = kDisconnectRequestLimit;
    // Sleeps one reconnect delay (10 s, 20 s, ... 300 s); tests shorten it.
    std::function<boost::asio::awaitable<void>(std::chrono::seconds)> reconnect_sleep;
    // Handed to every session (connector, idle time-out, job starter).
    WorkerSessionOptions session;
};

// The connect of the UI command, the tray, the start-up synchronisation and the reconnect loop.
// Errors, in the order of the steps: the session's; Auth "login required to connect worker";
// the settings'; the status refresh's; Auth "this account does not own an active renderer
// registration" (the worker token is deleted); Auth "worker token missing; register this PC
// first"; Config for a blank machine id; the token request's; the secret store's; Process with the service's rejection text;
// Process "worker socket startup failed" (also for an accepted session that has ended, or been
// stopped or replaced, before the connect could record it); Process "worker socket connection
// timeout"; the settings' save after acceptance.
boost::asio::awaitable<Status> connect_worker(AppHandle& app);

// Stops the session at once, then tells the service (PATCH /servers/me, at most 10 s, outcome
// ignored) when a user session exists, turns serverAutoReconnect off, clears activeJobId, sets
// `disconnected` and logs "Worker disconnected". Errors: the session's, the settings', Config
// for a blank machine id.
boost::asio::awaitable<Status> disconnect_worker(AppHandle& app);

// The tray's tasks: on failure the log line "Failed to connect Server Worker from tray: {error}"
// (or "Failed to disconnect ..."), then the tray menu is rebuilt either way.
boost::asio::awaitable<void> connect_worker_from_tray(AppHandle& app);
boost::asio::awaitable<void> disconnect_worker_from_tray(AppHandle& app);

// Runs one session and does the bookkeeping of its end: forgets its stop handle (only its own,
// at once), then, under the worker-control lock, clears activeJobId, logs and sets the status by
// the way it ended and, for an error or a close by the service, asks for the reconnect loop. A
// superseded supervisor (a newer session's stop handle is stored when it holds the lock) writes
// neither the status nor the active job and asks for no loop.
boost::asio::awaitable<void> run_socket_supervisor(AppHandle& app, std::string worker_token,
                                                   StopReceiver stop, StartupReportSender startup);

// Whether the reconnect loop may go on: serverAutoReconnect, connectWorkerOnLaunch and isServer
// on and registeredUserId equal to userId; false when the settings cannot be read.
bool worker_reconnect_allowed(AppHandle& app);

} // namespace pylo
