#include "work/worker/worker_status.h"

#include "auth/session.h"
#include "platform/runtime.h"
#include "records/api_envelope.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/preferences_mark.h"
#include "state/secret_tasks.h"
#include "state/secrets.h"
#include "state/snapshot.h"
#include "work/worker/preferences.h"
#include "work/worker/server_slots.h"
#include "work/worker/worker_requests.h"

namespace pylo {

namespace {

bool reports_active(const ServerStatusResponse& reply) {
    return reply.registered && reply.status == "ACTIVE";
}

// The settings' registration brought in line with the service's answer. The service's name is
// taken unless `keep_name`: a change of it stored here has not reached the service yet.
void reconcile_registration(AppConfig& config, const ServerStatusResponse& reply, bool keep_name) {
    if (reports_active(reply)) {
        if (!reply.worker) return;
        config.is_server = true;
        config.registered_user_id = config.user_id;
        config.server_client_id = reply.worker->client_id;
        config.server_status = reply.status;
        if (reply.worker->name && !keep_name) config.server_name = *reply.worker->name;
        return;
    }
    config.is_server = false;
    config.registered_user_id.clear();
    config.server_client_id.clear();
    config.server_status = reply.status;
    config.server_auto_reconnect = false;
}

WorkerStats stats_from_reply(const ServerStatusResponse& reply, const AppConfig& saved, bool keep_name) {
    WorkerStats stats;
    stats.registered = reports_active(reply);
    stats.status = reply.status;
    stats.name = saved.server_name;
    if (reply.worker) {
        stats.is_online = reply.worker->is_online;
        stats.client_id = reply.worker->client_id;
        stats.jobs_completed = reply.worker->jobs_completed;
        stats.jobs_failed = reply.worker->jobs_failed;
        stats.total_render_time_seconds = reply.worker->total_render_time_seconds;
        if (reply.worker->name && !keep_name) stats.name = *reply.worker->name;
    }
    stats.slots_available = reply.slots.slots;
    stats.slots_total = reply.slots.total;
    stats.compliance = reply.compliance;
    return stats;
}

boost::asio::awaitable<Result<WorkerStats>> local_status_fallback(AppHandle& app) {
    ManagedState& state = app.state();
    push_log(app, kStatusFallbackLog);
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await run_blocking([&] { return load_config(state); }));
    Result<std::int64_t> slots = co_await fetch_server_slots(app);

    const bool active = is_registered_here(config);
    WorkerStats stats;
    stats.registered = active;
    stats.status = active ? "ACTIVE" : "UNKNOWN";
    stats.name = config.server_name;
    if (!text::is_blank(config.server_client_id)) stats.client_id = config.server_client_id;
    stats.slots_available = slots.ok() ? *slots : 0;
    stats.slots_total = kFallbackSlotsTotal;
    co_return stats;
}

} // namespace

boost::asio::awaitable<Result<WorkerStats>> refresh_renderer_status(AppHandle& app,
                                                                    const std::string& access_token) {
    ManagedState& state = app.state();
    // A change stored here goes first, so that the reply shows it.
    co_await send_waiting_preferences(app, access_token, ServiceAnswered::No);
    PreferencesSender& sender = preferences_sender(app);
    const std::uint64_t sends_before = sender.sends();
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await run_blocking([&] { return load_config(state); }));
    // Named before the co_await: GCC 12 destroys a temporary argument of an awaited call twice.
    WorkerCall call{.method = HttpMethod::Get, .path = "/servers/me/status"};
    PYLO_CO_TRY_ASSIGN(HttpResponse response,
                       co_await send_worker_call(app, config, access_token, std::move(call)));
    if (response.status == 404) co_return co_await local_status_fallback(app);
    PYLO_CO_TRY_ASSIGN(HttpResponse passed, co_await check_api_response(app, std::move(response)));
    PYLO_CO_TRY_ASSIGN(RequiredApiResponse<ServerStatusResponse> reply,
                       decode_reply<RequiredApiResponse<ServerStatusResponse>>(passed.body));
    const ServerStatusResponse& status = reply.data;

    if (!reports_active(status)) {
        // The worker token goes before the settings say so: a failure here leaves both as they were.
        PYLO_CO_TRY(co_await delete_secret_async(app, SecretKind::WorkerToken));
    }
    // The local name wins while its change waits, and also when a send went out after this
    // request did: the reply may predate it. Both are read under the settings lock, under which
    // a save marks its change and a send clears it.
    bool keep_name = false;
    PYLO_CO_TRY_ASSIGN(AppConfig saved, co_await run_blocking([&] {
                           return modify_config(state, [&](AppConfig& fresh) {
                               keep_name = preferences_pending(state.paths) ||
                                           sender.sends() != sends_before;
                               reconcile_registration(fresh, status, keep_name);
                               return ok();
                           });
                       }));
    co_await run_blocking([&] { emit_app_state(app); });
    // The service answered: a change that could not reach it before goes now.
    co_await send_waiting_preferences(app, access_token, ServiceAnswered::Yes);
    co_return stats_from_reply(status, saved, keep_name);
}

boost::asio::awaitable<Status> refresh_renderer_registration(AppHandle& app,
                                                             const std::string& access_token) {
    Result<WorkerStats> stats = co_await refresh_renderer_status(app, access_token);
    if (!stats.ok()) co_return std::move(stats).error();
    co_return ok();
}

boost::asio::awaitable<Result<WorkerStats>> get_worker_stats(AppHandle& app) {
    PYLO_CO_TRY_ASSIGN(std::optional<std::string> token, co_await ensure_fresh_session(app));
    if (!token) co_return AppError::auth("login required to load worker stats");
    co_return co_await refresh_renderer_status(app, *token);
}

} // namespace pylo
