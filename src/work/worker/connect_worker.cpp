#include "work/worker/connect_worker.h"

#include "auth/api.h"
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
#include "state/snapshot.h"
#include "tools/render_platform.h"
#include "work/worker/job_slot.h"
#include "work/worker/registration.h"
#include "work/worker/worker_controller.h"
#include "work/worker/worker_requests.h"
#include "work/worker/worker_status.h"

#include <boost/asio/this_coro.hpp>

namespace pylo {

namespace asio = boost::asio;

namespace {

WorkerTimings timings_of(AppHandle& app) {
    return worker_controller(app).timings();
}

asio::awaitable<void> set_status(AppHandle& app, WorkerConnectionStatus status) {
    co_await run_blocking([&] { set_worker_status(app, status); });
}

asio::awaitable<void> clear_active_job(AppHandle& app) {
    co_await run_blocking([&] { set_active_job_id(app, std::nullopt); });
}

asio::awaitable<Result<AppConfig>> load_settings(AppHandle& app) {
    co_return co_await run_blocking([&] { return load_config(app.state()); });
}

asio::awaitable<Status> set_auto_reconnect(AppHandle& app, bool on) {
    Result<AppConfig> saved = co_await run_blocking([&] {
        return modify_config(app.state(), [on](AppConfig& c) {
            c.server_auto_reconnect = on;
            return ok();
        });
    });
    if (!saved.ok()) co_return std::move(saved).error();
    co_return ok();
}

// The id of the stop handle stored in the runtime state, if any.
std::optional<std::uint64_t> stored_stop_id(AppHandle& app) {
    auto guard = app.state().runtime.lock();
    if (!guard->worker_stop) return std::nullopt;
    return guard->worker_stop->id();
}

void fire(std::optional<StopSignal> signal) {
    if (signal) signal->fire();
}

asio::awaitable<void> default_reconnect_sleep(std::chrono::seconds delay) {
    co_await sleep_for(delay);
}

asio::awaitable<void> run_reconnect_loop(AppHandle& app, std::string reason);

// Starts the reconnect loop, or, while one runs, leaves it a restart request that it checks
// before it ends, so that a session ending during the loop's own attempt is never lost.
void request_reconnect(AppHandle& app, const asio::any_io_executor& executor, std::string reason) {
    if (!worker_controller(app).mark_reconnect_loop(reason)) return;
    spawn(executor, run_reconnect_loop(app, std::move(reason)));
}

// Clears the loop's mark when the loop's frame goes without having ended normally (the runtime
// stopped while it slept).
struct LoopMark {
    WorkerController* controller;
    bool released = false;
    ~LoopMark() {
        if (!released) controller->drop_reconnect_loop();
    }
};

asio::awaitable<void> run_reconnect_loop(AppHandle& app, std::string reason) {
    LoopMark mark{&worker_controller(app)};
    for (;;) {
        std::chrono::seconds delay = kReconnectFirstDelay;
        for (;;) {
            if (!co_await run_blocking([&] { return worker_reconnect_allowed(app); })) break;
            push_log(app, fmt::format("Worker will reconnect in {}s after {}", delay.count(), reason));
            auto timings = timings_of(app);
            if (timings.reconnect_sleep)
                co_await timings.reconnect_sleep(delay);
            else
                co_await default_reconnect_sleep(delay);
            if (!co_await run_blocking([&] { return worker_reconnect_allowed(app); })) break;
            // Sessions that ended before this attempt are answered by it.
            mark.controller->clear_reconnect_request();
            Status connected = co_await connect_worker(app);
            if (connected.ok()) {
                push_log(app, "Worker reconnect attempt completed");
                break;
            }
            push_log(app, "Worker reconnect failed: " + connected.error().display());
            delay = std::min(delay * 2, std::chrono::seconds(kReconnectMaxDelay));
        }
        std::optional<std::string> restart = mark.controller->end_reconnect_loop();
        if (!restart) {
            mark.released = true;
            co_return;
        }
        reason = std::move(*restart);
    }
}

asio::awaitable<Result<std::string>> request_worker_token(AppHandle& app, const std::string& access_token) {
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await load_settings(app));
    PYLO_CO_TRY(require_machine_id(config));
    WorkerCall call{.method = HttpMethod::Post, .path = "/servers/me/token", .query = MachineIdQuery::Add};
    PYLO_CO_TRY_ASSIGN(HttpResponse response,
                       co_await send_worker_call(app, config, access_token, std::move(call)));
    PYLO_CO_TRY_ASSIGN(HttpResponse passed, co_await check_api_response(app, std::move(response)));
    PYLO_CO_TRY_ASSIGN(RequiredApiResponse<RegisterPayload> reply,
                       decode_reply<RequiredApiResponse<RegisterPayload>>(passed.body));
    co_return std::move(reply.data.token);
}

} // namespace

bool worker_reconnect_allowed(AppHandle& app) {
    Result<AppConfig> config = load_config(app.state());
    if (!config.ok()) return false;
    return config->server_auto_reconnect && config->connect_worker_on_launch && is_registered_here(*config);
}

// Whether the renderer this PC would run for a job can start here; a worker that could not
// render must not offer itself to the service. Through Wine, the prefix's first creation (several
// seconds) is started now, so that no job waits for it.
asio::awaitable<Status> check_renderer_for_jobs(AppHandle& app) {
    ManagedState& state = app.state();
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await load_settings(app));
    PYLO_CO_TRY(co_await run_blocking(
        [&] { return check_renderer_can_start(state.paths, std::string_view(config.renderer_override_path)); }));
    const RendererPlatform platform = co_await run_blocking(
        [&] { return renderer_platform_for_setting(state.paths, config.renderer_override_path); });
    if (platform != RendererPlatform::Windows) co_return ok();
    const bool prepare = co_await run_blocking([&] {
        std::optional<std::filesystem::path> renderer =
            custom_renderer_override(state.paths, config.renderer_override_path);
        if (!renderer) renderer = state.paths.bin_dir / "pylo.exe";
        return platform::is_windows_program(*renderer) && !state.wine().prefix_ready();
    });
    std::optional<platform::WineCommands> wine;
    if (prepare) wine = co_await run_blocking([] { return platform::find_wine(); });
    if (wine) spawn(io_executor_of(co_await asio::this_coro::executor), prepare_wine(app, std::move(*wine)));
    co_return ok();
}

namespace {

// Steps 2 to 7: the registration as the service sees it, owned by this account, with a worker
// token on hand. A name changed here that has not reached the service yet is sent by the status
// refresh, which keeps it meanwhile; otherwise the service's name (a rename on the website) is
// the one kept.
asio::awaitable<Result<WorkerStats>> check_registration(AppHandle& app, const std::string& access_token) {
    PYLO_CO_TRY_ASSIGN(WorkerStats stats, co_await refresh_renderer_status(app, access_token));
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await load_settings(app));

    // 5. Ownership.
    if (!stats.registered || config.registered_user_id != config.user_id) {
        PYLO_CO_TRY(co_await delete_secret_async(app, SecretKind::WorkerToken));
        co_return AppError::auth("this account does not own an active renderer registration");
    }
    // 6. A token from registration, unless the settings already show this PC as a server.
    if (!config.is_server) {
        PYLO_CO_TRY_ASSIGN(std::optional<std::string> stored,
                           co_await read_secret_async(app, SecretKind::WorkerToken));
        if (!stored) co_return AppError::auth("worker token missing; register this PC first");
    }
    co_return stats;
}

// A session started by this connect: its stop handle's id and where its first outcome arrives.
struct StartedSession {
    std::uint64_t own_id = 0;
    StartupReportReceiver report;
};

// Steps 8 to 14, under the worker-control lock: none when a session is up or on its way already;
// otherwise a fresh worker token, the older session stopped and the new one started.
asio::awaitable<Result<std::optional<StartedSession>>> start_session(AppHandle& app, const std::string& access_token,
                                                                    const WorkerStats& stats) {
    ManagedState& state = app.state();
    AsyncMutex::Guard held = co_await worker_controller(app).control_lock().lock();
    // 8. Already up, or on its way.
    const WorkerConnectionStatus status = state.runtime.lock()->worker_status;
    if (status == WorkerConnectionStatus::Connecting) co_return std::optional<StartedSession>();
    if (status == WorkerConnectionStatus::Connected) {
        if (stats.is_online) co_return std::optional<StartedSession>();
        push_log(app, "Worker looked connected locally but server marked it offline; reconnecting");
    }
    // 9.-11. A fresh worker token.
    PYLO_CO_TRY_ASSIGN(std::string worker_token, co_await request_worker_token(app, access_token));
    PYLO_CO_TRY(co_await write_secret_async(app, SecretKind::WorkerToken, worker_token));
    // 12.-14. Stop the older session, start the new one.
    auto [signal, receiver] = StopSignal::create();
    const std::uint64_t own_id = signal.id();
    fire(replace_worker_stop(app, std::move(signal)));
    co_await set_status(app, WorkerConnectionStatus::Connecting);
    auto [sender, receiving] = make_startup_report();
    spawn(io_executor_of(co_await asio::this_coro::executor),
          run_socket_supervisor(app, std::move(worker_token), std::move(receiver), std::move(sender)));
    co_return std::optional<StartedSession>(StartedSession{own_id, std::move(receiving)});
}

// Step 15: the first outcome of the session, awaited outside the lock.
asio::awaitable<Status> await_session_start(AppHandle& app, StartedSession session) {
    WorkerController& control = worker_controller(app);
    StartupOutcome outcome = co_await session.report.wait_for(control.timings().startup_wait);
    if (std::holds_alternative<startup::Accepted>(outcome)) {
        AsyncMutex::Guard held = co_await control.control_lock().lock();
        // The session's handle is gone when it has ended since its report (its supervisor takes
        // the handle at once), or a disconnect or a newer connect has stopped it: then this
        // connect brought up no session, and the flag is left to whoever decided.
        if (stored_stop_id(app) != session.own_id) co_return AppError::process("worker socket startup failed");
        PYLO_CO_TRY(co_await set_auto_reconnect(app, true));
        co_return ok();
    }
    if (auto* rejected = std::get_if<startup::Rejected>(&outcome))
        co_return AppError::process(rejected->message);
    if (std::holds_alternative<startup::Closed>(outcome))
        co_return AppError::process("worker socket startup failed");
    {
        AsyncMutex::Guard held = co_await control.control_lock().lock();
        std::optional<StopSignal> own = take_worker_stop_if(app, session.own_id);
        if (own) {
            // The status first: the session's supervisor, once it has seen the stop, sets the
            // status of its own ending after this one.
            co_await set_status(app, WorkerConnectionStatus::Error);
            own->fire();
        }
    }
    co_return AppError::process("worker socket connection timeout");
}

} // namespace

asio::awaitable<Status> connect_worker(AppHandle& app) {
    // The renderer this PC would use.
    PYLO_CO_TRY(co_await check_renderer_for_jobs(app));
    // 1. The user's session.
    PYLO_CO_TRY_ASSIGN(std::optional<std::string> access_token, co_await ensure_fresh_session(app));
    if (!access_token) co_return AppError::auth("login required to connect worker");
    PYLO_CO_TRY_ASSIGN(WorkerStats stats, co_await check_registration(app, *access_token));
    PYLO_CO_TRY_ASSIGN(std::optional<StartedSession> session, co_await start_session(app, *access_token, stats));
    if (!session) co_return ok();
    co_return co_await await_session_start(app, std::move(*session));
}

asio::awaitable<Status> disconnect_worker(AppHandle& app) {
    // 1. Stop first, before anything can wait or fail.
    fire(replace_worker_stop(app, std::nullopt));
    WorkerController& control = worker_controller(app);
    const WorkerTimings timings = control.timings();
    AsyncMutex::Guard held = co_await control.control_lock().lock();
    // A connect that was past its status check has started a session meanwhile: stop it too.
    fire(replace_worker_stop(app, std::nullopt));

    // 2.-4. Tell the service while the account's tokens are still there.
    PYLO_CO_TRY_ASSIGN(std::optional<std::string> access_token, co_await ensure_fresh_session(app));
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await load_settings(app));
    if (access_token) {
        PYLO_CO_TRY_ASSIGN(std::string machine_id, require_machine_id(config));
        WorkerCall call{.method = HttpMethod::Patch,
                        .path = "/servers/me",
                        .query = MachineIdQuery::Omit,
                        .body = json::Value::object().add("connected", false).add("machineId", machine_id)};
        // Whatever the service answers, or none within the limit, the disconnect goes on.
        (void)co_await with_timeout(send_worker_call(app, config, *access_token, std::move(call)),
                                    timings.disconnect_request_limit,
                                    AppError::http("worker disconnect request timed out"));
    }
    // 5.-8.
    PYLO_CO_TRY(co_await set_auto_reconnect(app, false));
    co_await clear_active_job(app);
    co_await set_status(app, WorkerConnectionStatus::Disconnected);
    push_log(app, "Worker disconnected");
    co_return ok();
}

asio::awaitable<void> connect_worker_from_tray(AppHandle& app) {
    Status connected = co_await connect_worker(app);
    if (!connected.ok())
        push_log(app, "Failed to connect Server Worker from tray: " + connected.error().display());
    (void)co_await run_blocking([&] { return app.refresh_tray_menu(); });
}

asio::awaitable<void> disconnect_worker_from_tray(AppHandle& app) {
    Status disconnected = co_await disconnect_worker(app);
    if (!disconnected.ok())
        push_log(app, "Failed to disconnect Server Worker from tray: " + disconnected.error().display());
    (void)co_await run_blocking([&] { return app.refresh_tray_menu(); });
}

asio::awaitable<void> run_socket_supervisor(AppHandle& app, std::string worker_token, StopReceiver stop,
                                            StartupReportSender startup) {
    const std::uint64_t own_id = stop.id();
    const asio::any_io_executor executor = io_executor_of(co_await asio::this_coro::executor);
    WorkerController& control = worker_controller(app);
    const WorkerTimings timings = control.timings();
    Result<WorkerSessionEnd> ended = co_await run_worker_socket(app, std::move(worker_token), std::move(stop),
                                                                std::move(startup), timings.session);

    // Our own handle goes at once (dropping it fires a signal whose session has ended: no
    // effect), so that a connect waiting to record this session finds it ended.
    fire(take_worker_stop_if(app, own_id));
    // A newer session's handle stays, and so do its status and active job. Whether one is there
    // is decided, and this end written, under the worker-control lock: a connect holds it from
    // its status check to the start of its session, so it either comes first (its handle is
    // then stored and this supervisor writes nothing) or after this supervisor's writes.
    AsyncMutex::Guard held = co_await control.control_lock().lock();
    const bool superseded = stored_stop_id(app).has_value();
    if (!superseded) co_await clear_active_job(app);

    if (!ended.ok()) {
        push_log(app, "Worker socket error: " + ended.error().display());
        if (superseded) co_return;
        co_await set_status(app, WorkerConnectionStatus::Error);
        request_reconnect(app, executor, "socket error");
    } else if (*ended == WorkerSessionEnd::ClosedByService) {
        push_log(app, "Worker socket closed by remote");
        if (superseded) co_return;
        co_await set_status(app, WorkerConnectionStatus::Disconnected);
        request_reconnect(app, executor, "socket closed");
    } else if (!superseded) {
        co_await set_status(app, WorkerConnectionStatus::Disconnected);
    }
}

} // namespace pylo
