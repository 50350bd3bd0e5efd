#include "shell/core/session_commands.h"

#include "auth/login_flow.h"
#include "auth/session.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "shell/core/settings_validation.h"
#include "shell/core/webhook_test.h"
#include "state/app_handle.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/secret_tasks.h"
#include "state/secrets.h"
#include "state/snapshot.h"
#include "state/worker_link.h"

namespace pylo::shell {

using boost::asio::awaitable;

awaitable<Status> login(AppHandle& app) {
    co_return co_await run_login_flow(app);
}

awaitable<Status> logout(AppHandle& app) {
    (void)co_await app.state().worker().disconnect_worker(app);
    co_return co_await clear_session(app, "Logged out");
}

awaitable<Result<json::Value>> get_app_state(AppHandle& app) {
    Status profile = co_await refresh_account_profile(app);
    if (!profile.ok()) {
        push_log(app, "Failed to refresh current user profile: " + profile.error().display());
    }
    // Loading the settings, secrets and history blocks: it runs on the blocking pool.
    Result<AppState> snapshot = co_await run_blocking([&] { return build_app_state(app); });
    if (!snapshot.ok()) co_return std::move(snapshot).error();
    co_return to_json(*snapshot);
}

awaitable<Result<bool>> test_discord_webhook(AppHandle& app) {
    Result<std::optional<std::string>> stored = co_await read_secret_async(app, SecretKind::DiscordWebhook);
    if (!stored.ok()) co_return std::move(stored).error();
    if (!*stored) co_return false;
    // A webhook stored before the address rules tightened is checked again, and the request goes
    // to the address as checked.
    PYLO_CO_TRY_ASSIGN(std::string address, checked_discord_webhook_url(**stored));
    co_return co_await post_webhook_test_message(*app.state().http_client, address, kWebhookTestTimeLimit);
}

} // namespace pylo::shell
