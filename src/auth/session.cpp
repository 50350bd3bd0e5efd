/*
 * Keeps the signed-in session usable: it hands out an access token, renews the token pair when
 * that token is stale or was rejected, and ends the session when it can't be renewed. Callers
 * enter through ensure_fresh_session, which passes a fresh token on after a profile check and
 * otherwise goes through refresh_desktop_session to exchange_tokens_held. Functions ending in
 * _held expect the session-refresh lock to be held already and don't take it themselves. A token
 * pair lives either in the secret store or, after a failed save, in ManagedState::held_tokens, and
 * the held pair takes precedence.
 */
#include "auth/session.h"

#include "auth/profile.h"
#include "auth/token_expiry.h"
#include "auth/token_records.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "records/api_envelope.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "state/secret_tasks.h"
#include "state/secrets.h"
#include "state/service_url.h"
#include "state/snapshot.h"

#include <openssl/crypto.h>

namespace pylo {

using boost::asio::awaitable;

namespace {

using OptionalToken = std::optional<std::string>;

// Despite its name, token_expiry gives true for a token that is still usable, so the result is
// passed on without negation.
bool is_fresh(const std::string& token) {
    return token_expiry(token, unix_now_seconds(), kTokenFreshnessMargin);
}

// Only the account and registration fields are reset. The service addresses stay, because the next
// refresh or profile fetch reads api_url and frontend_url from this same config.
void forget_account(AppConfig& config) {
    config.user_id.clear();
    config.username.clear();
    config.user_avatar_url.clear();
    config.user_role.clear();
    config.user_plan.clear();
    config.registered_user_id.clear();
    config.server_client_id.clear();
    config.server_status.clear();
    config.discord_linked = false;
    config.is_server = false;
    config.server_auto_reconnect = false;
}

// Steps of clear_session that touch the stores; blocking.
Status clear_stored_session(AppHandle& app) {
    // The stop signal is taken out of the app state as it is fired, and this happens before the
    // first step that can fail, so a store error can't keep the worker from being told to stop.
    if (std::optional<StopSignal> stop = replace_worker_stop(app, std::nullopt)) stop->fire();
    ManagedState& state = app.state();
    // The held pair goes first: session_token_held prefers it to the store, so a pair left here
    // would bring the session back after the stored tokens are gone.
    state.held_tokens.clear();
    for (SecretKind kind : {SecretKind::ApiToken, SecretKind::RefreshToken, SecretKind::WorkerToken}) {
        PYLO_TRY(write_secret(state, kind, ""));
    }
    Result<AppConfig> saved = modify_config(state, [](AppConfig& config) {
        forget_account(config);
        return ok();
    });
    if (!saved.ok()) return std::move(saved).error();
    return ok();
}

// clear_session for a caller that already holds the session-refresh lock.
awaitable<Status> clear_session_held(AppHandle& app, std::string_view reason) {
    PYLO_CO_TRY(co_await run_blocking([&app] { return clear_stored_session(app); }));
    // Reached only once the stores are done. The state event comes last so that it is sent after
    // the job id and worker status have changed.
    set_active_job_id(app, std::nullopt);
    set_worker_status(app, WorkerConnectionStatus::Disconnected);
    push_log(app, reason);
    emit_app_state(app);
    co_return ok();
}

// Logs why the session ends and clears it; the lock is held by the caller.
awaitable<Result<OptionalToken>> end_session_held(AppHandle& app, std::string_view log_line) {
    push_log(app, log_line);
    PYLO_CO_TRY(co_await clear_session_held(app, kSessionExpiredReason));
    // An ended session is a success without a token, which callers treat as signed out. An error
    // from here means that the clearing itself failed.
    co_return OptionalToken{};
}

// A pair the store could not take, written again now that the session is used; the lock is
// held. Where it still cannot be written it stays held, and it is the session.
awaitable<void> save_held_tokens_held(AppHandle& app) {
    HeldTokens& held = app.state().held_tokens;
    // This is a working copy in the coroutine frame, so it stays valid across the write below. The
    // lock keeps another refresh from replacing the held pair between this copy and held.clear().
    std::optional<TokenPair> pair = held.get();
    if (!pair) co_return;
    Status saved = co_await write_secret_pair_async(app, SecretKind::ApiToken, pair->access,
                                                    SecretKind::RefreshToken, pair->refresh);
    // Wiped before the result is looked at, so the copy is erased whether or not the save worked.
    // It can't be done earlier, as the write reads these strings.
    OPENSSL_cleanse(pair->access.data(), pair->access.size());
    OPENSSL_cleanse(pair->refresh.data(), pair->refresh.size());
    if (!saved.ok()) co_return;
    held.clear();
    push_log(app, "Session tokens kept in memory since their save failed are saved now");
}

// A token of nothing but blanks counts as no token, so callers need to test only the optional.
OptionalToken unless_blank(const std::string& token) {
    return text::is_blank(token) ? OptionalToken{} : OptionalToken{token};
}

// The session's access token (or refresh token) as it stands: the held pair's while the store
// cannot take it, else the store's. The lock is held, and a held pair was tried first.
awaitable<Result<OptionalToken>> session_token_held(AppHandle& app, SecretKind kind) {
    if (std::optional<TokenPair> held = app.state().held_tokens.get())
        co_return unless_blank(kind == SecretKind::ApiToken ? held->access : held->refresh);
    co_return co_await read_secret_async(app, kind);
}

// Stores the pair a refresh gave; where the store cannot take it, it is held for the run (its
// refresh token is the only one the service still takes) and written again at the next use.
awaitable<void> store_tokens_held(AppHandle& app, const RefreshTokens& tokens) {
    HeldTokens& held = app.state().held_tokens;
    Status saved = co_await write_secret_pair_async(app, SecretKind::ApiToken, tokens.access_token,
                                                    SecretKind::RefreshToken, tokens.refresh_token);
    if (saved.ok()) {
        // An older pair may still be held from an earlier failed save. Left there, it would hide
        // the newer pair just stored, since reads look at the held pair first.
        held.clear();
        co_return;
    }
    held.hold(TokenPair{tokens.access_token, tokens.refresh_token});
    push_log(app, "Session tokens not saved: " + saved.error().display() +
                      "; they are kept in memory for this run and saved again at their next use");
}

// The exchange itself, with the lock held.
awaitable<Result<OptionalToken>> exchange_tokens_held(AppHandle& app, RefreshMode mode,
                                                      RefreshLimits limits) {
    ManagedState& state = app.state();
    // Comes before both token reads, so that they see the pair after its renewed save attempt,
    // wherever it ended up.
    co_await save_held_tokens_held(app);
    PYLO_CO_TRY_ASSIGN(OptionalToken access, co_await session_token_held(app, SecretKind::ApiToken));
    // A caller that waited for the lock behind another refresh usually leaves here with the token
    // that refresh obtained. Forced skips this test, since a token the service rejected can still
    // look fresh by its expiry time.
    if (access && mode == RefreshMode::IfStale && is_fresh(*access)) co_return access;

    PYLO_CO_TRY_ASSIGN(OptionalToken refresh, co_await session_token_held(app, SecretKind::RefreshToken));
    if (!refresh) {
        // With neither token there is nothing to clear, so no log line or state event is produced.
        // A lone access token can't be renewed, and that leftover session is ended below.
        if (!access) co_return OptionalToken{};
        co_return co_await end_session_held(
            app, "Desktop refresh token is missing; clearing cached local session");
    }

    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await run_blocking([&state] { return load_config(state); }));
    json::Value body = json::Value::object();
    body.add("refreshToken", *refresh);
    HttpRequest request = HttpRequest::post(
        service_url(checked_service_base(config.api_url, state.endpoints.api_base_url), "/auth/refresh"));
    request.with_json(json_request_body(body))
        .with_timeout(limits.whole)
        .with_connect_timeout(limits.connect);
    with_service_reply_limits(request);
    PYLO_CO_TRY_ASSIGN(HttpResponse response, co_await state.http_client->async_send(std::move(request)));

    // These two statuses mean that the refresh token itself is refused, so retrying is pointless.
    // Other failures, such as a 503, return an error below and leave the tokens alone, so a later
    // call can try again.
    if (response.status == 401 || response.status == 403) {
        co_return co_await end_session_held(
            app, "Desktop refresh token was rejected; clearing cached local session");
    }
    if (!response.is_success()) {
        co_return AppError::auth("failed to refresh desktop session: " + status_display(response.status));
    }
    PYLO_CO_TRY_ASSIGN(ApiResponse<RefreshTokens> reply,
                       decode_reply<ApiResponse<RefreshTokens>>(response.body));
    if (!reply.data) {
        co_return co_await end_session_held(
            app, "Desktop session refresh returned no CLI tokens; clearing cached local session");
    }

    RefreshTokens tokens = std::move(*reply.data);
    // The new pair is secured before the profile check: if that check returns an error, the next
    // call still finds the renewed tokens.
    co_await store_tokens_held(app, tokens);

    PYLO_CO_TRY_ASSIGN(bool synced, co_await sync_account_profile(app, tokens.access_token));
    if (!synced)
        push_log(app, "Desktop session refreshed but profile sync failed; keeping cached account profile");
    emit_app_state(app);
    co_return std::move(tokens.access_token);
}

// The access token to check for freshness: while a pair is held, under the lock, once the held
// pair was tried again.
awaitable<Result<OptionalToken>> current_access_token(AppHandle& app) {
    // The usual path reads the store without the lock, so callers with a fresh token don't wait
    // behind a running refresh. A stale result does no harm, because the exchange reads the token
    // again under the lock.
    if (!app.state().held_tokens.holding()) co_return co_await read_secret_async(app, SecretKind::ApiToken);
    // The guard ends with this coroutine. ensure_fresh_session may go on to
    // refresh_desktop_session, which takes the same non-re-entrant lock and would wait forever if
    // it were still held.
    AsyncMutex::Guard guard = co_await app.state().session_refresh_lock().lock();
    co_await save_held_tokens_held(app);
    co_return co_await session_token_held(app, SecretKind::ApiToken);
}

} // namespace

awaitable<Result<OptionalToken>> ensure_fresh_session(AppHandle& app, RefreshLimits limits) {
    PYLO_CO_TRY_ASSIGN(OptionalToken access, co_await current_access_token(app));
    // IfStale lets the exchange decide again under the lock, so several callers that find the same
    // stale token cause one request rather than one each.
    if (!access || !is_fresh(*access))
        co_return co_await refresh_desktop_session(app, RefreshMode::IfStale, limits);

    PYLO_CO_TRY_ASSIGN(bool synced, co_await sync_account_profile(app, *access));
    if (!synced) push_log(app, "Could not refresh desktop account profile; keeping cached local session");
    co_return access;
}

awaitable<Result<OptionalToken>> refresh_desktop_session(AppHandle& app, RefreshMode mode,
                                                         RefreshLimits limits) {
    // The guard lives in this frame: it is released when the result is ready, on every error
    // path, and when the frame is destroyed because the awaiting task was abandoned.
    AsyncMutex::Guard guard = co_await app.state().session_refresh_lock().lock();
    co_return co_await exchange_tokens_held(app, mode, limits);
}

ForcedSessionRefresh forced_session_refresh(AppHandle& app) {
    // The lambda is itself a coroutine and reaches app through its closure, so both the callable
    // and the AppHandle must outlive the awaitable it returns.
    return [&app]() -> awaitable<Result<SessionRefreshOutcome>> {
        push_log(app, "Desktop API rejected the current session; refreshing desktop session");
        PYLO_CO_TRY_ASSIGN(OptionalToken token, co_await refresh_desktop_session(app, RefreshMode::Forced));
        co_return token ? SessionRefreshOutcome::Renewed : SessionRefreshOutcome::Cleared;
    };
}

awaitable<Result<HttpResponse>> check_api_response(AppHandle& app, HttpResponse response) {
    // This calls the overload that takes a refresh callable, not itself.
    co_return co_await check_api_response(std::move(response), forced_session_refresh(app));
}

// The reason is taken by value so that the text lives in this frame while the lock is awaited;
// clear_session_held receives only a view of it.
awaitable<Status> clear_session(AppHandle& app, std::string reason) {
    AsyncMutex::Guard guard = co_await app.state().session_refresh_lock().lock();
    co_return co_await clear_session_held(app, reason);
}

awaitable<Status> refresh_account_profile(AppHandle& app) {
    PYLO_CO_TRY_ASSIGN(OptionalToken token, co_await ensure_fresh_session(app));
    if (!token) co_return ok();

    ManagedState& state = app.state();
    PYLO_CO_TRY_ASSIGN(AppConfig stored, co_await run_blocking([&state] { return load_config(state); }));
    const std::string api_base = checked_service_base(stored.api_url, state.endpoints.api_base_url);
    const std::string frontend_base = checked_service_base(stored.frontend_url, state.endpoints.web_base_url);
    Result<CurrentUser> user = co_await fetch_current_user(app, api_base, *token);
    if (!user.ok()) {
        // AppError equality compares kind and message, so this match depends on the exact
        // kSessionExpiredText. An error with other wording is returned to the caller.
        if (user.error() == AppError::auth(std::string(kSessionExpiredText))) {
            push_log(app, "Desktop profile sync was rejected; keeping cached local account");
            co_return ok();
        }
        co_return std::move(user).error();
    }

    bool changed = false;
    Result<AppConfig> saved = co_await run_blocking([&] {
        return modify_config(state, [&](AppConfig& config) {
            // The old values are copied before apply_user_profile overwrites the config, or the
            // comparison would find no change.
            const std::string role = config.user_role;
            const std::string plan = config.user_plan;
            const bool discord = config.discord_linked;
            // The fetched user is moved from, so this closure can do its work only once.
            apply_user_profile(config, api_base, frontend_base, std::move(*user));
            changed =
                config.user_role != role || config.user_plan != plan || config.discord_linked != discord;
            return ok();
        });
    });
    if (!saved.ok()) co_return std::move(saved).error();
    if (changed) {
        // Blank labels are logged as UNKNOWN, so a role of two spaces gives "role=UNKNOWN".
        auto shown = [](std::string_view label) {
            std::string trimmed = text::trimmed(label);
            return trimmed.empty() ? std::string("UNKNOWN") : trimmed;
        };
        push_log(app, "Account profile refreshed: role=" + shown(saved->user_role) +
                          ", plan=" + shown(saved->user_plan) +
                          ", discordLinked=" + (saved->discord_linked ? "true" : "false"));
    }
    emit_app_state(app);
    co_return ok();
}

} // namespace pylo
