/*
 * Runs the launch steps as one coroutine in which each step needs the one before: the session
 * feeds the status refresh, and its result together with the stored settings decides whether to
 * connect. Failures go to the app log and are not passed to the caller.
 */
#include "work/worker/startup_sync.h"

#include "auth/session.h"
#include "platform/runtime.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "work/worker/connect_worker.h"
#include "work/worker/worker_status.h"

namespace pylo {

namespace {

void log_startup_failure(AppHandle& app, std::string_view prefix, const AppError& error) {
    push_log(app, std::string(prefix) + error.display());
}

} // namespace

boost::asio::awaitable<void> startup_sync(AppHandle& app) {
    Result<std::optional<std::string>> session = co_await ensure_fresh_session(app);
    if (!session.ok()) {
        log_startup_failure(app, "Failed to refresh desktop session on startup: ", session.error());
        co_return;
    }
    // The Result holds an optional: success with nothing inside means there is no session, which
    // is no error and so is not logged.
    if (!*session) co_return;

    Result<WorkerStats> stats = co_await refresh_renderer_status(app, **session);
    if (!stats.ok()) {
        log_startup_failure(app, "Failed to refresh renderer registration on startup: ", stats.error());
        co_return;
    }

    // Loaded only after the refresh, so the check below uses the settings as they stand by then.
    // The lambda borrows app, which must outlive this coroutine.
    Result<AppConfig> config = co_await run_blocking([&] { return load_config(app.state()); });
    if (!config.ok()) {
        log_startup_failure(app, "Failed to load desktop config after startup sync: ", config.error());
        co_return;
    }

    if (!stats->registered || !config->connect_worker_on_launch ||
        config->registered_user_id != config->user_id)
        co_return;
    Status connected = co_await connect_worker(app);
    if (!connected.ok())
        log_startup_failure(app, "Failed to auto-connect renderer on startup: ", connected.error());
}

} // namespace pylo
