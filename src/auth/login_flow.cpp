/*
 * Takes a user from no session to a stored one in a single coroutine, each step needing what the
 * one before it produced. The loopback port is bound first because both the registration request
 * and the browser address carry it; the request id and challenge made at the start are sent again
 * with the code at the exchange. The profile is then loaded with the new access token, and only
 * after that are the stores written. The token and settings writes share one hold of the
 * session-refresh lock, which is released before the worker status is refreshed.
 */
#include "auth/login_flow.h"

#include "auth/api.h"
#include "auth/login_callback.h"
#include "auth/profile.h"
#include "auth/token_records.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "records/api_envelope.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/secret_tasks.h"
#include "state/secrets.h"
#include "state/service_url.h"
#include "state/snapshot.h"
#include "state/worker_link.h"

#include <openssl/rand.h>

#include <array>

namespace pylo {

using boost::asio::awaitable;

namespace {

// Edits only the config it is given; the caller's modify_config callback decides when that is
// saved. The account fields are left alone because apply_user_profile overwrites them in the same
// callback.
void forget_registration(AppConfig& config) {
    config.is_server = false;
    config.server_auto_reconnect = false;
    config.registered_user_id.clear();
    config.server_client_id.clear();
    config.server_status.clear();
}

// POST {api_base}{path} with a JSON body and no credentials.
awaitable<Result<HttpResponse>> post_json(AppHandle& app, std::string_view api_base, std::string_view path,
                                          const json::Value& body) {
    // A refused request comes back as an ordinary response, so each caller tests is_success
    // itself; the error side of the Result is for a send that failed. The parameters are
    // references, which hold because the callers await the call at once.
    HttpRequest request = HttpRequest::post(service_url(api_base, path));
    request.with_json(json_request_body(body));
    with_service_reply_limits(request);
    co_return co_await app.state().http_client->async_send(std::move(request));
}

// What the sign-in stores once the account is known.
struct SignedIn {
    CliTokenExchange tokens;
    CurrentUser user;
};

} // namespace

Result<std::string> new_login_identifier() {
    std::array<unsigned char, 32> bytes{};
    // RAND_bytes reports success as exactly 1. On any other result the buffer must not be used as
    // an identifier.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return AppError::io("the system's secure random source failed");
    }
    // Each half is one UUID of version 4, variant 1.
    for (std::size_t half : {0u, 16u}) {
        // The high four bits become the version: 0xAB turns into 0x0B, then 0x4B.
        bytes[half + 6] = static_cast<unsigned char>((bytes[half + 6] & 0x0F) | 0x40);
        // The top two bits become 10, so the byte lands in 0x80 to 0xBF: 0xFF turns into 0x3F,
        // then 0xBF. With the version bits, six bits of each half are fixed and 122 stay random.
        bytes[half + 8] = static_cast<unsigned char>((bytes[half + 8] & 0x3F) | 0x80);
    }
    return text::to_hex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

awaitable<Status> run_login_flow(AppHandle& app, LoginFlowOptions options) {
    ManagedState& state = app.state();
    PYLO_CO_TRY_ASSIGN(AppConfig initial, co_await run_blocking([&state] { return load_config(state); }));
    // Kept from before the sign-in, since the test for a changed account further down compares
    // against the user who was stored when it began.
    const std::string previous_user_id = initial.user_id;
    const std::string previous_username = initial.username;
    const std::string api_base = checked_service_base(initial.api_url, state.endpoints.api_base_url);
    const std::string frontend_base =
        checked_service_base(initial.frontend_url, state.endpoints.web_base_url);

    PYLO_CO_TRY_ASSIGN(const std::string request_id, new_login_identifier());
    PYLO_CO_TRY_ASSIGN(const std::string challenge, new_login_identifier());

    // Must come before the registration: the system picks the port here, and the service is told
    // of it in the request below.
    PYLO_CO_TRY_ASSIGN(LoopbackListener listener,
                       bind_loopback_listener(co_await boost::asio::this_coro::executor));
    const std::string port = std::to_string(listener.port);

    json::Value login_request = json::Value::object();
    login_request.add("challenge", challenge).add("port", listener.port).add("requestId", request_id);
    PYLO_CO_TRY_ASSIGN(HttpResponse created,
                       co_await post_json(app, api_base, "/auth/cli-token/request", login_request));
    if (!created.is_success()) {
        co_return AppError::auth("failed to create desktop auth request: " + status_display(created.status));
    }

    // Only the port and the request id go into the address. The challenge stays out of it, because
    // the browser must not see that secret.
    const std::string browser_url = frontend_base + "/cli-auth?port=" + port + "&request=" + request_id;
    push_log(app, "Opening browser auth flow on local callback port " + port);
    // Two statements rather than one conditional expression: g++ 12 miscompiles co_await inside ?:.
    Status launched;
    if (options.open_browser)
        launched = co_await options.open_browser(browser_url);
    else
        launched = co_await open_in_default_browser(browser_url);
    // A launch failure ends the flow here, before the wait, and the listener closes with this
    // frame.
    PYLO_CO_TRY(map_open_browser_error(std::move(launched)));

    // The limit starts counting here, after the launcher has returned. The wait takes ownership of
    // the acceptor, so running out of time also closes the port.
    PYLO_CO_TRY_ASSIGN(
        std::string code,
        co_await with_timeout(await_login_callback(std::move(listener.acceptor), options.callback_read_limit),
                              options.callback_limit, AppError::auth("authentication timed out")));

    json::Value exchange_request = json::Value::object();
    exchange_request.add("challenge", challenge).add("code", std::move(code)).add("requestId", request_id);
    PYLO_CO_TRY_ASSIGN(HttpResponse exchanged,
                       co_await post_json(app, api_base, "/auth/cli-token/exchange", exchange_request));
    if (!exchanged.is_success()) {
        co_return AppError::auth("failed to exchange desktop login code: " +
                                 status_display(exchanged.status));
    }
    PYLO_CO_TRY_ASSIGN(ApiResponse<CliTokenExchange> reply,
                       decode_reply<ApiResponse<CliTokenExchange>>(exchanged.body));
    // A success status alone is not enough; a reply that decodes but has no data still ends the
    // sign-in.
    if (!reply.data) co_return AppError::auth("missing token exchange payload");
    SignedIn signed_in{std::move(*reply.data), {}};

    // Loading the account before any write means that a token which cannot fetch its profile
    // leaves the previous session as it was.
    Result<CurrentUser> user = co_await fetch_current_user(app, api_base, signed_in.tokens.token);
    if (!user.ok())
        co_return AppError::auth("failed to load desktop account profile: " + user.error().display());
    signed_in.user = std::move(user).value();

    const bool known_before = !text::is_blank(previous_user_id);
    // With "u1" stored and "u2" signed in, the account has changed. With a blank stored id both
    // flags are false: there is no earlier account to disconnect, but an old refresh token is
    // still not trusted below.
    const bool account_changed = known_before && previous_user_id != signed_in.user.id;
    if (account_changed) {
        const std::string& old_name =
            text::is_blank(previous_username) ? previous_user_id : previous_username;
        push_log(app, "Account changed from " + old_name + " to " + signed_in.user.username +
                          "; disconnecting previous renderer session");
        (void)co_await state.worker().disconnect_worker(app);
        // The result of the disconnect is discarded, so the sign-in goes on either way. A failure
        // to blank the worker token does end it, before the new tokens are stored.
        PYLO_CO_TRY(co_await write_secret_async(app, SecretKind::WorkerToken, ""));
    }

    {
        // Held while the tokens and the account are stored: a refresh of the previous session
        // finishes first (and then finds the new token fresh), and a sign-out waits for the
        // whole new session to be in place before it clears it.
        AsyncMutex::Guard guard = co_await state.session_refresh_lock().lock();
        // The pair is written as one: a failure leaves the earlier session's pair whole.
        std::optional<std::string> refresh = signed_in.tokens.refresh_token;
        // Without a new refresh token, one stored for an earlier session of another (or an
        // unknown) account must not renew this account's session; the same account's is kept
        // (the one held in memory where the store could not take it).
        if (!refresh && (!known_before || account_changed)) refresh = std::string();
        // Still unset only when the same account signed in again and the exchange gave no refresh
        // token.
        if (!refresh) {
            if (std::optional<TokenPair> held = state.held_tokens.get()) refresh = std::move(held->refresh);
        }
        // Tests presence, not content: the empty string set above counts as a value and overwrites
        // the stored refresh token. When nothing is set, the other branch writes the access token
        // alone and leaves the stored refresh token in place.
        if (refresh) {
            PYLO_CO_TRY(co_await write_secret_pair_async(app, SecretKind::ApiToken, signed_in.tokens.token,
                                                         SecretKind::RefreshToken, *refresh));
        } else {
            PYLO_CO_TRY(co_await write_secret_async(app, SecretKind::ApiToken, signed_in.tokens.token));
        }
        // Reached only after the store took the new tokens; a failed write returns earlier and
        // keeps the pair held in memory.
        state.held_tokens.clear();
        Result<AppConfig> saved = co_await run_blocking([&] {
            return modify_config(state, [&](AppConfig& config) {
                if (account_changed) forget_registration(config);
                apply_user_profile(config, api_base, frontend_base, signed_in.user);
                return ok();
            });
        });
        if (!saved.ok()) co_return std::move(saved).error();
    }

    (void)co_await state.worker().refresh_renderer_status(app, signed_in.tokens.token);
    // The status result above is discarded, so by this point the sign-in stands whatever the
    // worker answered.
    push_log(app, "Authenticated successfully");
    emit_app_state(app);
    co_return ok();
}

} // namespace pylo
