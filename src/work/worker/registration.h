#pragma once
// Registering this PC as a public renderer of the signed-in account, and removing that
// registration again. Neither starts a worker session; removal stops a running one first.

#include "base/error.h"
#include "records/app_config.h"
#include "records/json.h"
#include "records/runtime_records.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace pylo {

class AppHandle;

inline constexpr std::size_t kMaxServerNameChars = 18;

// The renderer name without surrounding white space, when it then holds 1 to 18 characters
// (Unicode scalar values, not bytes). Otherwise InvalidInput "server name must be 1-18
// characters". Pure.
Result<std::string> normalize_server_name(std::string_view name);

// Whether the last benchmark meets its own pass marks: upload and download at least their
// minimum (a NaN on either side fails), render time at most its maximum. Pure.
bool meets_benchmark_requirements(const BenchmarkResult& benchmark);

// The registration request's body: the nine keys in ascending order, non-finite speeds as null.
json::Value register_request_body(const BenchmarkResult& benchmark, std::string_view machine_id,
                                  std::string_view name);

// The command `register_server`. In order, each failure ending it with nothing written: the
// name; the session (none: Auth "login required to register server"); the settings; the
// account id (blank: Auth "current account id missing; log in again before registering"); the
// public slot count (asked always; its failure is returned, and a count of 0 or less refuses a
// PC that is not yet a server with Process "No public renderer slots are available right now");
// the last benchmark (none since start: InvalidInput "run a benchmark before registering this
// PC"; missed marks: InvalidInput "benchmark requirements were not met; this PC cannot be added
// as a renderer"); the machine id; POST /servers/register and its reply. Then the issued worker
// token is stored and the registration recorded in the settings (isServer, registeredUserId,
// serverClientId, serverStatus, defaulting to "ACTIVE", serverName, serverGpu; nothing else
// changes), and "Registered server client {id}" is logged.
boost::asio::awaitable<Status> register_server(AppHandle& app, RegisterServerInput input);

// The command `remove_server`: fires the running worker session's stop signal first (whatever
// follows), then with a session (none: Auth "login required to remove server") sends
// DELETE /servers/me?machineId=...; once the service agrees, deletes the worker token, switches
// isServer and serverAutoReconnect off, empties registeredUserId, serverClientId and
// serverStatus (serverName, serverGpu and every other setting stay), clears the active job id,
// shows the worker disconnected and logs "Server registration removed". A refusal (404
// included) leaves the token and the settings as they were.
boost::asio::awaitable<Status> remove_server(AppHandle& app);

} // namespace pylo
