#pragma once
// The desktop session: the access and refresh tokens in the secret store, kept fresh, renewed
// one refresh at a time, and ended locally.
//
// Every authenticated call of every subsystem follows one pattern: ensure_fresh_session first
// (none means nobody is signed in; each caller words its own refusal), the token as the request's
// bearer token, check_api_response on the reply before its body is read. A 401 forces one
// refresh and ends the action with an error asking the user to retry; the request is never
// sent again.
//
// The session-refresh lock of the ManagedState serialises everything that writes the tokens:
// a refresh (from the second read of the access token to its result, across the refresh request,
// the profile check and the state event), the sign-in's storing of its tokens, and
// clear_session. The lock is not re-entrant: nothing here calls back into a refresh while
// holding it. Tokens are secrets: they never reach the log, an error text or an event.
//
// All operations are coroutines for the runtime (they need a strand, as every task has); file
// and secret work runs on the blocking pool.

#include "auth/api.h"
#include "platform/http_message.h"
#include "base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

class AppHandle;

// Bounds of the refresh request, so that one stalled connection cannot keep every caller
// waiting behind the lock. Tests pass short ones.
struct RefreshLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(15)};
    std::chrono::milliseconds whole{std::chrono::seconds(60)};
};

enum class RefreshMode : std::uint8_t {
    IfStale, // exchange only when the stored access token is missing or stale
    Forced,  // exchange whatever the access token says (the service rejected it)
};

// The reason clear_session logs when the session cannot be renewed.
inline constexpr std::string_view kSessionExpiredReason = "Desktop session expired; log in again";

// The access token to present, or none when there is no usable session (never signed in,
// signed out, or just cleared). A token that stays valid for more than another minute is handed
// out after the profile check (sync_account_profile; a 401 there is one log line and the token is
// handed out all the same); otherwise the pair is renewed first (refresh_desktop_session,
// IfStale). While a pair is held in memory (see refresh_desktop_session), it is written again
// here first, under the session-refresh lock. Errors: the stores', the refresh's, the profile
// check's.
boost::asio::awaitable<Result<std::optional<std::string>>> ensure_fresh_session(AppHandle& app,
                                                                                RefreshLimits limits);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline boost::asio::awaitable<Result<std::optional<std::string>>> ensure_fresh_session(AppHandle& app) {
    RefreshLimits limits{};
    return ensure_fresh_session(app, std::move(limits));
}

// Renews the token pair under the session-refresh lock and gives the access token to use:
// - IfStale and the stored token is fresh (another caller renewed it meanwhile): that token,
//   without a request;
// - no refresh token: none; when an access token was stored the session is cleared first;
// - the service answers 401 or 403, or sends no tokens: the session is cleared, none;
// - another failure status: Auth "failed to refresh desktop session: {code} {reason}";
//   a transport failure, a time-out (`limits`) or an undecodable reply: kind Http. In these
//   cases the session is kept.
// After a successful exchange the new pair is stored as one (both files or neither), the profile
// checked and app:state sent. A pair the store cannot take (a folder that cannot be written, a
// full disk, a locked keyring) is no error: it is logged ("Session tokens not saved: ..."), kept
// in memory for the run (ManagedState::held_tokens) and is the session from then on: every later
// use writes it again first, and a refresh sends its refresh token, never the used one the store
// still holds.
// The lock is released on every way out, also when the awaiting task is abandoned.
boost::asio::awaitable<Result<std::optional<std::string>>>
refresh_desktop_session(AppHandle& app, RefreshMode mode, RefreshLimits limits);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline boost::asio::awaitable<Result<std::optional<std::string>>> refresh_desktop_session(AppHandle& app,
                                                                                          RefreshMode mode) {
    RefreshLimits limits{};
    return refresh_desktop_session(app, std::move(mode), std::move(limits));
}

// The forced refresh that check_api_response runs after a 401: logs "Desktop API rejected the
// current session; refreshing desktop session" and renews with RefreshMode::Forced.
ForcedSessionRefresh forced_session_refresh(AppHandle& app);

// check_api_response of the service conventions with this session's forced refresh: a 2xx reply
// comes back untouched; 401 forces one refresh and ends with "session refreshed; retry the
// action" or, once the session is gone, the service's text ("session expired; log in again"
// without one); any other status is kind Api.
boost::asio::awaitable<Result<HttpResponse>> check_api_response(AppHandle& app, HttpResponse response);

// Ends the session locally, under the session-refresh lock, so that a refresh already under way
// finishes first and cannot store tokens again afterwards: fires the worker session's stop
// signal (the service is not told), deletes the access, refresh and worker tokens, blanks the
// account and this PC's registration in the settings (every other setting stays), clears the
// active job id, sets the worker disconnected, logs `reason` and sends app:state. The first store
// error ends it, leaving the later steps undone. Sign-out stops the worker first (its disconnect
// may itself need the lock), then calls this with "Logged out".
boost::asio::awaitable<Status> clear_session(AppHandle& app, std::string reason);

// Fetches the account profile again (whenever a session exists) and stores it; a changed role,
// plan or Discord link is logged as "Account profile refreshed: role=..., plan=...,
// discordLinked=...". Without a session: success, nothing done. A 401 on the profile request is
// the log line "Desktop profile sync was rejected; keeping cached local account" and success.
boost::asio::awaitable<Status> refresh_account_profile(AppHandle& app);

} // namespace pylo
