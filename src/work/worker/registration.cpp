/*
 * Turns a benchmarked PC into a renderer of the signed-in account and undoes that. Registering
 * passes a chain of checks, each ending the coroutine at its first failure, then sends the name
 * and the benchmark figures to the service. What the service issues goes to two places: the token
 * to the secret store, the rest to the settings. Removing runs the other way: the worker is
 * stopped, the service is asked, and local traces are cleared once it has agreed.
 */
#include "work/worker/registration.h"

#include "auth/session.h"
#include "platform/runtime.h"
#include "records/api_envelope.h"
#include "records/text.h"
#include "records/worker_records.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "state/secret_tasks.h"
#include "state/secrets.h"
#include "work/worker/server_slots.h"
#include "work/worker/worker_requests.h"

#include <cmath>

namespace pylo {

// Trimming comes before counting, so a name of blanks counts 0 and is refused. Code points are
// counted, not bytes: 18 letters of two bytes each (36 bytes) pass, a 19th fails. The result is a
// copy because `trimmed` only views the caller's text.
Result<std::string> normalize_server_name(std::string_view name) {
    std::string_view trimmed = text::trim(name);
    const std::size_t chars = text::count_code_points(trimmed);
    if (chars < 1 || chars > kMaxServerNameChars)
        return AppError::invalid_input(
            fmt::format("server name must be 1-{} characters", kMaxServerNameChars));
    return std::string(trimmed);
}

// Each limit is inclusive: against a minimum download of 50 and a maximum render time of 900,
// exactly 50 and 900 pass, while 901 ms fails.
bool meets_benchmark_requirements(const BenchmarkResult& b) {
    // Comparisons with NaN are false, so a NaN on either side fails its mark.
    return b.upload_mbps >= b.min_upload_mbps && b.download_mbps >= b.min_mbps &&
           b.render_time_ms <= b.max_render_ms;
}

json::Value register_request_body(const BenchmarkResult& b, std::string_view machine_id,
                                  std::string_view name) {
    // JSON has no number for NaN or infinity, so such a speed becomes null.
    auto speed = [](double mbps) { return std::isfinite(mbps) ? json::Value(mbps) : json::Value(); };
    json::Value body = json::Value::object();
    // The render time goes out twice, as the score and under its own key. The calls to add set the
    // key order, so a new key belongs at its alphabetical place.
    body.add("benchmarkScore", b.render_time_ms)
        .add("benchmarkSource", b.benchmark_source)
        .add("downloadMbps", speed(b.download_mbps))
        .add("gpuName", b.gpu_name)
        .add("latencyMs", b.latency_ms)
        .add("machineId", machine_id)
        .add("name", name)
        .add("renderTimeMs", b.render_time_ms)
        .add("uploadMbps", speed(b.upload_mbps));
    return body;
}

boost::asio::awaitable<Status> register_server(AppHandle& app, RegisterServerInput input) {
    ManagedState& state = app.state();
    // The name is checked before anything is awaited, so a bad one costs no request. From here on
    // the trimmed form is used, both in the request and in the settings.
    PYLO_CO_TRY_ASSIGN(std::string name, normalize_server_name(input.name));
    PYLO_CO_TRY_ASSIGN(std::optional<std::string> token, co_await ensure_fresh_session(app));
    if (!token) co_return AppError::auth("login required to register server");
    // This copy serves the checks and the requests. It grows stale while they run, so it must not
    // be saved back whole.
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await run_blocking([&] { return load_config(state); }));
    if (text::is_blank(config.user_id))
        co_return AppError::auth("current account id missing; log in again before registering");

    // A PC already marked as a server may register again when nothing is free: a count of 0 stops
    // a new PC but lets this one go on.
    PYLO_CO_TRY_ASSIGN(std::int64_t slots, co_await fetch_server_slots(app));
    if (slots <= 0 && !config.is_server)
        co_return AppError::process("No public renderer slots are available right now");

    // Copied out in one statement, so the runtime lock is released before the next co_await, and
    // the figures checked, sent and saved are the same even if another benchmark ends meanwhile.
    std::optional<BenchmarkResult> benchmark = state.runtime.lock()->last_benchmark;
    if (!benchmark) co_return AppError::invalid_input("run a benchmark before registering this PC");
    if (!meets_benchmark_requirements(*benchmark))
        co_return AppError::invalid_input(
            "benchmark requirements were not met; this PC cannot be added as a renderer");

    PYLO_CO_TRY_ASSIGN(std::string machine_id, require_machine_id(config));
    // The machine id travels in the body here, so the query leaves it out.
    WorkerCall call{.method = HttpMethod::Post,
                    .path = "/servers/register",
                    .query = MachineIdQuery::Omit,
                    .body = register_request_body(*benchmark, machine_id, name)};
    PYLO_CO_TRY_ASSIGN(HttpResponse response,
                       co_await send_worker_call(app, config, *token, std::move(call)));
    PYLO_CO_TRY_ASSIGN(HttpResponse passed, co_await check_api_response(app, std::move(response)));
    PYLO_CO_TRY_ASSIGN(RequiredApiResponse<RegisterPayload> reply,
                       decode_reply<RequiredApiResponse<RegisterPayload>>(passed.body));
    const RegisterPayload& issued = reply.data;

    // The token is stored before the settings say that this PC is a server: if the write fails,
    // the coroutine ends here and the settings stay unchanged.
    PYLO_CO_TRY(co_await write_secret_async(app, SecretKind::WorkerToken, issued.token));
    // Only the registration's own fields change, on the settings as they are now, so that what
    // another task saved while the requests were under way stays.
    const std::string account = config.user_id;
    PYLO_CO_TRY(co_await run_blocking([&]() -> Status {
        Result<AppConfig> saved = modify_config(state, [&](AppConfig& fresh) {
            fresh.is_server = true;
            // The account read before the request, not the one in `fresh`, which may have changed
            // while the request was under way.
            fresh.registered_user_id = account;
            fresh.server_client_id = issued.client_id;
            fresh.server_status = issued.status.value_or("ACTIVE");
            fresh.server_name = name;
            fresh.server_gpu = benchmark->gpu_name;
            return ok();
        });
        if (!saved.ok()) return std::move(saved).error();
        return ok();
    }));
    push_log(app, fmt::format("Registered server client {}", issued.client_id));
    co_return ok();
}

boost::asio::awaitable<Status> remove_server(AppHandle& app) {
    ManagedState& state = app.state();
    // The worker stops first, before the sign-in check, so that it is stopped even when the
    // removal itself fails.
    if (std::optional<StopSignal> stop = replace_worker_stop(app, std::nullopt)) stop->fire();

    PYLO_CO_TRY_ASSIGN(std::optional<std::string> token, co_await ensure_fresh_session(app));
    if (!token) co_return AppError::auth("login required to remove server");
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await run_blocking([&] { return load_config(state); }));
    // Without a body, this request names the PC by the machine id in its query.
    WorkerCall call{.method = HttpMethod::Delete, .path = "/servers/me"};
    PYLO_CO_TRY_ASSIGN(HttpResponse response,
                       co_await send_worker_call(app, config, *token, std::move(call)));
    // A second send (the first one's answer was lost with its connection) that finds nothing to
    // delete means the first one deleted it. A 404 to the first send stays a refusal.
    if (!(response.resent && response.status == 404))
        PYLO_CO_TRY(co_await check_api_response(app, std::move(response)));

    PYLO_CO_TRY(co_await delete_secret_async(app, SecretKind::WorkerToken));
    PYLO_CO_TRY(co_await run_blocking([&]() -> Status {
        Result<AppConfig> saved = modify_config(state, [](AppConfig& fresh) {
            fresh.is_server = false;
            fresh.server_auto_reconnect = false;
            fresh.registered_user_id.clear();
            fresh.server_client_id.clear();
            fresh.server_status.clear();
            return ok();
        });
        if (!saved.ok()) return std::move(saved).error();
        return ok();
    }));
    // Reached only after the token and the settings are cleared, so a failed removal returns
    // earlier, without this log line or these status changes.
    co_await run_blocking([&] {
        set_active_job_id(app, std::nullopt);
        set_worker_status(app, WorkerConnectionStatus::Disconnected);
        push_log(app, "Server registration removed");
    });
    co_return ok();
}

} // namespace pylo
