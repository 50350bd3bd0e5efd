#pragma once
// Browser sign-in: the only way the client obtains a session. The client registers a one-time
// login request with the service, opens the service's sign-in page in the browser, receives a
// one-time code on a loopback listener, exchanges it (with the request id and a challenge only
// the client and the service know) for the session tokens, loads the account, and stores tokens
// and account.
//
// The code, the challenge and the tokens are secrets: they never reach the log, an error text or
// an event. The request id travels to the browser and is no secret.

#include "auth/browser.h"
#include "auth/login_callback.h"
#include "base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace pylo {

class AppHandle;

inline constexpr std::chrono::seconds kLoginCallbackLimit{120};

struct LoginFlowOptions {
    // Opens the sign-in page; empty: the system's default browser (open_in_default_browser).
    BrowserLauncher open_browser;
    // How long the callback is waited for once the browser has been opened.
    std::chrono::milliseconds callback_limit{kLoginCallbackLimit};
    // How long each loopback connection may take to send its request head.
    std::chrono::milliseconds callback_read_limit{kCallbackReadLimit};
};

// A login request identifier: 64 lower-case hexadecimal characters, two random UUIDs of version
// 4 without hyphens, from the system's cryptographically secure source. Errors: Io when that
// source fails.
Result<std::string> new_login_identifier();

// The whole sign-in; stops at the first failure, with nothing stored before the account has been
// loaded. On success the access token (and the refresh token the exchange gave) are in the
// secret store, the account in the settings, "Authenticated successfully" is logged and app:state
// sent. A change of account first disconnects the worker and forgets this PC's registration and
// worker token. Storing the tokens and the account waits for the session-refresh lock, so that a
// refresh of the previous session cannot overwrite them; the two tokens are written as one, so
// that a store that fails leaves the earlier session's pair whole; the settings are read again for that
// step, so that what the user saved during the sign-in stays. Runs as the `login` command's task.
// Errors: the settings and secret stores'; Io (listener, callback connection); Http (transport,
// undecodable exchange reply); Process "failed to open browser: {e}"; Auth "failed to create
// desktop auth request: {status}", "authentication timed out" (also when connections came but
// none carried a code), "failed to exchange desktop login code: {status}", "missing token
// exchange payload", "failed to load desktop account profile: {e}".
boost::asio::awaitable<Status> run_login_flow(AppHandle& app, LoginFlowOptions options);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline boost::asio::awaitable<Status> run_login_flow(AppHandle& app) {
    LoginFlowOptions options{};
    return run_login_flow(app, std::move(options));
}

} // namespace pylo
