/*
 * Fetches the worker's job history in one pass: refresh the session, load the settings, send the
 * request, judge the status, decode the envelope. A step that fails ends the command with its own
 * error, so nothing is sent without a token or settings.
 */
#include "work/worker/worker_history.h"

#include "auth/session.h"
#include "platform/runtime.h"
#include "records/api_envelope.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/managed_state.h"
#include "work/worker/worker_requests.h"

namespace pylo {

boost::asio::awaitable<Result<std::vector<WorkerHistoryEntry>>> get_worker_history(AppHandle& app) {
    ManagedState& state = app.state();
    PYLO_CO_TRY_ASSIGN(std::optional<std::string> token, co_await ensure_fresh_session(app));
    if (!token) co_return AppError::auth("login required to load worker history");
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await run_blocking([&] { return load_config(state); }));
    WorkerCall call{.method = HttpMethod::Get, .path = "/servers/me/history?limit=80"};
    PYLO_CO_TRY_ASSIGN(HttpResponse response,
                       co_await send_worker_call(app, config, *token, std::move(call)));
    // Tested before check_api_response, so a 404 ends here as an empty list and its body is not
    // decoded.
    if (response.status == 404) co_return std::vector<WorkerHistoryEntry>{};
    PYLO_CO_TRY_ASSIGN(HttpResponse passed, co_await check_api_response(app, std::move(response)));
    PYLO_CO_TRY_ASSIGN(RequiredApiResponse<std::vector<WorkerHistoryEntry>> reply,
                       decode_reply<RequiredApiResponse<std::vector<WorkerHistoryEntry>>>(passed.body));
    co_return std::move(reply.data);
}

} // namespace pylo
