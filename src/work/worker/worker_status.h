#pragma once
// Whether the service still counts this PC as the account's active renderer: the settings'
// registration fields and the worker token are brought in line with its answer, and the answer
// comes back as WorkerStats.

#include "base/error.h"
#include "work/worker/worker_stats.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace pylo {

class AppHandle;

inline constexpr std::string_view kStatusFallbackLog =
    "Renderer status endpoint is not available on this API version; using local status fallback";
// What the local fallback reports as the number of public slots in all.
inline constexpr std::int64_t kFallbackSlotsTotal = 5;

// Asks GET {API base}/servers/me/status?machineId=... with `access_token` (obtained by the
// caller from ensure_fresh_session; this never checks or refreshes the session itself, except
// through check_api_response after a 401).
//   - "registered" with status exactly "ACTIVE": with a worker object the settings record the
//     registration for the signed-in account (isServer, registeredUserId, serverClientId,
//     serverStatus, and serverName when the worker has one, unless a change of the preferences
//     stored here waits for the service, or was sent after this request went out: the local
//     name then stays, in the settings and in the result); without one nothing changes.
//   - anything else: the worker token is deleted first (its failure ends the call before any
//     save), then isServer and serverAutoReconnect are switched off, registeredUserId and
//     serverClientId emptied and serverStatus set to the service's text.
// The settings are then saved (also when nothing changed; the change is made on the settings
// as they are at that moment, so that another task's change meanwhile stays) and app:state is
// sent. A 404 gives the local fallback instead, which reads the settings and the public slot
// count (a failing count reads as 0), logs kStatusFallbackLog and changes nothing.
// A change of the preferences that waits is sent first, and once more after a reply (see
// send_waiting_preferences, preferences.h); neither send's failure is this call's.
// Errors: the settings' errors, kind Config for a blank machine id (no request), Http for a
// transport failure or an undecodable reply, check_api_response's errors, the secret store's.
boost::asio::awaitable<Result<WorkerStats>> refresh_renderer_status(AppHandle& app,
                                                                    const std::string& access_token);

// refresh_renderer_status with its result dropped: what sign-in calls after storing its tokens
// (the worker's WorkerLink::refresh_renderer_status, worker_controller.h).
boost::asio::awaitable<Status> refresh_renderer_registration(AppHandle& app, const std::string& access_token);

// The command `get_worker_stats`: ensure_fresh_session (no session: Auth "login required to
// load worker stats"), then refresh_renderer_status.
boost::asio::awaitable<Result<WorkerStats>> get_worker_stats(AppHandle& app);

} // namespace pylo
