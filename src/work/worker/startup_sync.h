#pragma once
// The start-up synchronisation: once per start, after the tray icon exists, the account's
// session and this PC's renderer registration are brought up to date with the service and,
// when the user asked for it, the worker is connected again.

#include <boost/asio/awaitable.hpp>

namespace pylo {

class AppHandle;

// Runs once and never fails: in order, a fresh session (none: ends quietly), the renderer
// status refresh, the settings reloaded, and connect_worker when the service reports this PC
// registered, connectWorkerOnLaunch is on and registeredUserId equals userId byte for byte. The
// first failure is one log line ("Failed to refresh desktop session on startup: ",
// "Failed to refresh renderer registration on startup: ", "Failed to load desktop config after
// startup sync: ", "Failed to auto-connect renderer on startup: " and the error's display text)
// and ends the task.
boost::asio::awaitable<void> startup_sync(AppHandle& app);

} // namespace pylo
