#include "shell/core/worker_preference_sync.h"

#include "auth/session.h"
#include "work/worker/preferences.h"
#include "work/worker/worker_status.h"

namespace pylo::shell {

boost::asio::awaitable<Result<std::optional<std::string>>>
WorkerPreferenceSync::ensure_fresh_session(AppHandle& app) {
    co_return co_await pylo::ensure_fresh_session(app);
}

boost::asio::awaitable<Result<bool>>
WorkerPreferenceSync::refresh_renderer_registered(AppHandle& app, const std::string& token) {
    Result<WorkerStats> stats = co_await refresh_renderer_status(app, token);
    if (!stats.ok()) co_return std::move(stats).error();
    co_return stats->registered;
}

boost::asio::awaitable<Status> WorkerPreferenceSync::sync_server_preferences(AppHandle& app,
                                                                             const AppConfig& config,
                                                                             const std::string& token) {
    co_return co_await pylo::sync_server_preferences(app, token, config);
}

} // namespace pylo::shell
