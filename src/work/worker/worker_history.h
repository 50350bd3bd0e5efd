#pragma once
// The service's record of the render jobs this PC handled as a worker (not the local activity
// history). Read only: nothing local changes, no event, no log line.

#include "base/error.h"
#include "records/worker_records.h"

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace pylo {

class AppHandle;

// The command `get_worker_history`: GET /servers/me/history?limit=80&machineId=... with the
// session's token (none: Auth "login required to load worker history", nothing sent). The
// entries come in the service's order. A 404 is an empty list, whatever its body. Errors: the
// session's and the settings' errors, Config for a blank machine id, InvalidInput "invalid URL:
// ..." for an address that does not parse, Http for a transport failure or an undecodable reply
// (no `data`, `data` null, an entry without id, status or title, a wrong type),
// check_api_response's errors.
boost::asio::awaitable<Result<std::vector<WorkerHistoryEntry>>> get_worker_history(AppHandle& app);

} // namespace pylo
