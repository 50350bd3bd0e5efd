#include "work/worker/preferences.h"

#include "auth/session.h"
#include "platform/runtime.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/preferences_mark.h"
#include "state/snapshot.h"
#include "work/worker/job_slot.h"
#include "work/worker/registration.h"
#include "work/worker/worker_requests.h"
#include "work/worker/worker_status.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>

namespace pylo {

Result<json::Value> server_preferences_body(const AppConfig& config, std::string_view machine_id) {
    std::string name(kDefaultServerName);
    if (!text::is_blank(config.server_name)) {
        PYLO_TRY_ASSIGN(name, normalize_server_name(config.server_name));
    }
    json::Value body = json::Value::object();
    body.add("machineId", machine_id)
        .add("name", name)
        .add("showDiscordRendererRole", config.show_discord_renderer_role)
        .add("showGpuInStatusImage", config.show_gpu_in_status_image);
    return body;
}

boost::asio::awaitable<Status> sync_server_preferences(AppHandle& app, const std::string& access_token,
                                                       const AppConfig& config) {
    PYLO_CO_TRY_ASSIGN(std::string machine_id, require_machine_id(config));
    PYLO_CO_TRY_ASSIGN(json::Value body, server_preferences_body(config, machine_id));
    WorkerCall call{.method = HttpMethod::Patch,
                    .path = "/servers/me",
                    .query = MachineIdQuery::Omit,
                    .body = std::move(body)};
    PYLO_CO_TRY_ASSIGN(HttpResponse response,
                       co_await send_worker_call(app, config, access_token, std::move(call)));
    PYLO_CO_TRY(co_await check_api_response(app, std::move(response)));
    co_return ok();
}

} // namespace pylo

namespace pylo {

namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

bool registered_here(const AppConfig& c) {
    return c.is_server && c.registered_user_id == c.user_id;
}

// What the service keeps of the settings: the body without the machine id. A name that does
// not fit gives none (it is never sent).
std::optional<json::Value> sent_values(const AppConfig& c) {
    Result<json::Value> body = server_preferences_body(c, "");
    if (!body.ok()) return std::nullopt;
    return std::move(body).value();
}

void tell_waiting_once(AppHandle& app, std::string line) {
    bool first = false;
    {
        auto runtime = app.state().runtime.lock();
        first = !runtime->preferences_sync.told_waiting;
        runtime->preferences_sync.told_waiting = true;
    }
    if (first) push_log(app, line);
}

asio::awaitable<void> retry_after_back_off(AppHandle& app, std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    app.state().runtime.lock()->preferences_sync.retry_scheduled = false;
    Result<std::optional<std::string>> token = co_await ensure_fresh_session(app);
    if (!token.ok() || !*token) co_return;
    co_await send_waiting_preferences(app, **token, ServiceAnswered::No);
}

// After a successful send: the mark is cleared when the settings still hold what was sent;
// gives whether it was.
bool record_sent(ManagedState& state, const AppConfig& sent) {
    bool cleared = false;
    (void)inspect_config(state, [&](const AppConfig& now) -> Status {
        ++state.runtime.lock()->preferences_sync.sends;
        cleared = sent_values(now) == sent_values(sent);
        return write_preferences_mark(state.paths, PreferencesMark{.pending = !cleared, .reason = std::nullopt});
    });
    return cleared;
}

void record_failure(ManagedState& state, const std::string& reason) {
    (void)inspect_config(state, [&](const AppConfig&) -> Status {
        if (!preferences_pending(state.paths)) return ok();
        return write_preferences_mark(state.paths, PreferencesMark{.pending = true, .reason = reason});
    });
}

} // namespace

asio::awaitable<void> send_waiting_preferences(AppHandle& app, const std::string& access_token,
                                               ServiceAnswered answered) {
    ManagedState& state = app.state();
    for (;;) {
        Result<AppConfig> config = co_await run_blocking([&] { return load_config(state); });
        if (!config.ok() || !registered_here(*config)) co_return;
        if (!co_await run_blocking([&] { return preferences_pending(state.paths); })) co_return;
        {
            auto runtime = state.runtime.lock();
            PreferencesSyncProgress& p = runtime->preferences_sync;
            if (p.in_flight) co_return;
            const bool held = steady_clock::now() < p.next_attempt &&
                              !(answered == ServiceAnswered::Yes && p.unreachable);
            if (held) co_return;
            p.in_flight = true;
        }

        Status sent = co_await sync_server_preferences(app, access_token, *config);
        if (sent.ok()) {
            const bool cleared = co_await run_blocking([&] { return record_sent(state, *config); });
            {
                auto runtime = state.runtime.lock();
                PreferencesSyncProgress& p = runtime->preferences_sync;
                p.in_flight = false;
                p.delay = std::chrono::milliseconds(0);
                p.next_attempt = {};
                p.unreachable = false;
                if (cleared) p.told_waiting = false;
            }
            co_await run_blocking([&] {
                if (cleared) push_log(app, kPreferencesSentLog);
                emit_app_state(app);
            });
            if (cleared) co_return;
            // The settings changed while the request was out: the newer values go now, the
            // service having just answered.
            answered = ServiceAnswered::Yes;
            continue;
        }

        const AppError& error = sent.error();
        co_await run_blocking([&] { record_failure(state, error.message()); });
        std::chrono::milliseconds delay{0};
        bool schedule = false;
        {
            auto runtime = state.runtime.lock();
            PreferencesSyncProgress& p = runtime->preferences_sync;
            p.in_flight = false;
            p.delay = p.delay.count() == 0 ? p.first_delay : std::min(p.delay * 2, p.max_delay);
            p.next_attempt = steady_clock::now() + p.delay;
            p.unreachable = error.kind() == AppError::Kind::Http;
            delay = p.delay;
            schedule = !p.retry_scheduled;
            p.retry_scheduled = true;
        }
        co_await run_blocking([&] {
            tell_waiting_once(app, std::string(kPreferencesWaitPrefix) + error.display());
            emit_app_state(app);
        });
        if (schedule)
            spawn(io_executor_of(co_await asio::this_coro::executor), retry_after_back_off(app, delay));
        co_return;
    }
}

namespace {

asio::awaitable<void> sync_saved_preferences(AppHandle& app, bool changed) {
    ManagedState& state = app.state();
    Result<AppConfig> config = co_await run_blocking([&] { return load_config(state); });
    if (!config.ok()) co_return;
    const bool here = registered_here(*config);
    if (!here && !changed) co_return;
    Result<std::optional<std::string>> token = co_await ensure_fresh_session(app);
    if (!token.ok() || !*token) {
        if (here)
            co_await run_blocking([&] {
                tell_waiting_once(app, token.ok() ? std::string(kPreferencesWaitForLogin)
                                                  : std::string(kPreferencesWaitPrefix) + token.error().display());
            });
        co_return;
    }
    if (here) {
        co_await send_waiting_preferences(app, **token, ServiceAnswered::No);
    } else {
        // Sends once the service counts this PC as registered; its failure is the status's own.
        (void)co_await refresh_renderer_status(app, **token);
    }
}

} // namespace

void start_preferences_sync(AppHandle& app, const asio::any_io_executor& executor, bool changed) {
    spawn(io_executor_of(executor), sync_saved_preferences(app, changed));
}

} // namespace pylo
