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
#include "work/worker/worker_controller.h"
#include "work/worker/registration.h"
#include "work/worker/worker_requests.h"
#include "work/worker/worker_status.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <utility>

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

// What the service keeps of the settings: the body without the machine id. A name that does
// not fit gives none (it is never sent).
std::optional<json::Value> sent_values(const AppConfig& c) {
    Result<json::Value> body = server_preferences_body(c, "");
    if (!body.ok()) return std::nullopt;
    return std::move(body).value();
}

// The mark's reason becomes `reason` while a change waits.
void record_failure(ManagedState& state, const std::string& reason) {
    (void)inspect_config(state, [&](const AppConfig&) -> Status {
        if (!preferences_pending(state.paths)) return ok();
        return write_preferences_mark(state.paths, PreferencesMark{.pending = true, .reason = reason});
    });
}

} // namespace

void PreferencesSender::set_back_off(BackOff back_off) {
    std::lock_guard lock(mutex_);
    back_off_ = back_off;
}

std::uint64_t PreferencesSender::sends() const {
    std::lock_guard lock(mutex_);
    return sends_;
}

void PreferencesSender::tell_waiting_once(AppHandle& app, std::string line) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = !told_waiting_;
        told_waiting_ = true;
    }
    if (first) push_log(app, line);
}

// After a successful send: the mark is cleared when the settings still hold what was sent;
// gives whether it was.
bool PreferencesSender::record_sent(AppHandle& app, const AppConfig& sent) {
    ManagedState& state = app.state();
    bool cleared = false;
    (void)inspect_config(state, [&](const AppConfig& now) -> Status {
        {
            std::lock_guard lock(mutex_);
            ++sends_;
        }
        cleared = sent_values(now) == sent_values(sent);
        return write_preferences_mark(state.paths, PreferencesMark{.pending = !cleared, .reason = std::nullopt});
    });
    return cleared;
}

asio::awaitable<void> PreferencesSender::send_waiting(AppHandle& app, const std::string& access_token,
                                                      ServiceAnswered answered) {
    ManagedState& state = app.state();
    for (;;) {
        Result<AppConfig> config = co_await run_blocking([&] { return load_config(state); });
        if (!config.ok() || !is_registered_here(*config)) co_return;
        if (!co_await run_blocking([&] { return preferences_pending(state.paths); })) co_return;
        {
            std::lock_guard lock(mutex_);
            if (in_flight_) co_return;
            const bool held = Clock::now() < next_attempt_ && !(answered == ServiceAnswered::Yes && unreachable_);
            if (held) co_return;
            in_flight_ = true;
        }

        Status sent = co_await sync_server_preferences(app, access_token, *config);
        if (!sent.ok()) {
            co_await failed(app, sent.error(), Failed::Send);
            co_return;
        }
        const bool cleared = co_await run_blocking([&] { return record_sent(app, *config); });
        {
            std::lock_guard lock(mutex_);
            in_flight_ = false;
            delay_ = std::chrono::milliseconds(0);
            next_attempt_ = {};
            unreachable_ = false;
            if (cleared) {
                told_waiting_ = false;
                retry_at_.reset(); // a waker that wakes finds nothing to do
            }
        }
        co_await run_blocking([&] {
            if (cleared) push_log(app, kPreferencesSentLog);
            emit_app_state(app);
        });
        if (cleared) co_return;
        // The settings changed while the request was out: the newer values go now, the
        // service having just answered.
        answered = ServiceAnswered::Yes;
    }
}

asio::awaitable<void> PreferencesSender::session_failed(AppHandle& app, const AppError& error) {
    co_await failed(app, error, Failed::Session);
}

asio::awaitable<void> PreferencesSender::failed(AppHandle& app, const AppError& error, Failed step) {
    ManagedState& state = app.state();
    const std::string reason = error.message();
    co_await run_blocking([&] { record_failure(state, reason); });
    const asio::any_io_executor executor = io_executor_of(co_await asio::this_coro::executor);
    Clock::time_point at;
    std::optional<std::uint64_t> waker;
    {
        std::lock_guard lock(mutex_);
        delay_ = delay_.count() == 0 ? back_off_.first : std::min(delay_ * 2, back_off_.max);
        at = Clock::now() + delay_;
        if (step == Failed::Send) {
            // A failed session step says nothing of the service: it holds no other attempt off.
            in_flight_ = false;
            next_attempt_ = at;
            unreachable_ = error.kind() == AppError::Kind::Http;
        }
        waker = arm_locked(at);
    }
    if (waker) spawn(executor, wake_at(app, *waker, at));
    const std::string line = std::string(kPreferencesWaitPrefix) + error.display();
    co_await run_blocking([&] {
        tell_waiting_once(app, line);
        emit_app_state(app);
    });
}

std::optional<std::uint64_t> PreferencesSender::arm_locked(Clock::time_point at) {
    retry_at_ = at;
    // A waker that sleeps until then or before wakes for it; otherwise a new one sleeps until
    // `at` and the older one, finding another number, ends when it wakes.
    if (waking_at_ && *waking_at_ <= at) return std::nullopt;
    waking_at_ = at;
    return ++waker_;
}

asio::awaitable<void> PreferencesSender::wake_at(AppHandle& app, std::uint64_t waker, Clock::time_point at) {
    for (;;) {
        co_await sleep_for(at - Clock::now());
        std::lock_guard lock(mutex_);
        if (waker != waker_) co_return;
        if (!retry_at_) {
            waking_at_.reset();
            co_return;
        }
        if (Clock::now() < *retry_at_) {
            // A later failure moved the retry: sleep on until then.
            at = *retry_at_;
            waking_at_ = at;
            continue;
        }
        retry_at_.reset();
        waking_at_.reset();
        break;
    }
    Result<std::optional<std::string>> token = co_await ensure_fresh_session(app);
    if (!token.ok()) {
        co_await failed(app, token.error(), Failed::Session);
        co_return;
    }
    // Signed out: the change waits for the sign-in, whose status refresh sends it.
    if (!*token) co_return;
    co_await send_waiting(app, **token, ServiceAnswered::No);
}

PreferencesSender& preferences_sender(AppHandle& app) {
    return worker_controller(app).preferences();
}

asio::awaitable<void> send_waiting_preferences(AppHandle& app, const std::string& access_token,
                                               ServiceAnswered answered) {
    co_await preferences_sender(app).send_waiting(app, access_token, answered);
}

namespace {

asio::awaitable<void> sync_saved_preferences(AppHandle& app, bool changed) {
    ManagedState& state = app.state();
    Result<AppConfig> config = co_await run_blocking([&] { return load_config(state); });
    if (!config.ok()) co_return;
    const bool here = is_registered_here(*config);
    if (!here && !changed) co_return;
    PreferencesSender& sender = preferences_sender(app);
    Result<std::optional<std::string>> token = co_await ensure_fresh_session(app);
    if (!token.ok()) {
        // The keyring (or the refresh) holds the change now: its reason, and a retry.
        if (here) co_await sender.session_failed(app, token.error());
        co_return;
    }
    if (!*token) {
        if (here) co_await run_blocking([&] { sender.tell_waiting_once(app, std::string(kPreferencesWaitForLogin)); });
        co_return;
    }
    if (here) {
        co_await sender.send_waiting(app, **token, ServiceAnswered::No);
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
