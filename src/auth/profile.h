#pragma once
// The signed-in account's profile: fetched from the service (GET /users/me) and copied into the
// settings, where the UI reads it without a request and keeps showing it while offline.
//
// Nothing here takes the session-refresh lock, so every operation may run while a refresh holds
// it (the refresh calls sync_account_profile itself). A 401 on the profile request is reported
// as a value, never turned into another refresh.

#include "auth/current_user.h"
#include "records/app_config.h"
#include "records/json.h"
#include "base/error.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace pylo {

class AppHandle;

// The text of the Auth error that a profile request answered 401 ends with.
inline constexpr std::string_view kSessionExpiredText = "session expired; log in again";

// Asks the service for the account that `access_token` belongs to. `api_base` is `apiUrl`
// without trailing '/'. Reads and writes no settings.
// Errors: Http (transport, a status of 400 to 599 other than 401, a body that does not decode),
// Auth kSessionExpiredText (401), Auth "missing current user payload" (`data` absent or null).
boost::asio::awaitable<Result<CurrentUser>> fetch_current_user(AppHandle& app, std::string_view api_base,
                                                               const std::string& access_token);

// Copies the account into `config` (in memory): userId, username, userAvatarUrl, userRole,
// userPlan and discordLinked, nothing else. The bases are `apiUrl` and `frontendUrl` without
// trailing '/'; they turn relative avatar addresses into absolute ones. A placeholder or empty
// name from the service never replaces an ordinary stored name; plain-http avatars are dropped.
void apply_user_profile(AppConfig& config, std::string_view api_base, std::string_view frontend_base,
                        CurrentUser user);

// The service's stand-in name: "pylo user" in any ASCII case, trimmed of Unicode white space.
bool is_placeholder_username(std::string_view name);

// A role or plan as stored: a string trimmed and upper-cased (ASCII letters only); an object by
// its first non-empty member among plan, role, name, tier, slug, id (in that order, each
// normalised by these rules); anything else the empty string.
std::string normalize_profile_label(const json::Value& value);

// The profile check run whenever a session check hands out a token. True when the stored account
// was complete (userId, username and userRole not blank: no request) or has been fetched, applied
// and saved (then app:state is sent). False when the service answered 401: the log line "Desktop
// profile request was rejected; keeping cached local account" is written and the settings stay.
// Other failures pass unchanged.
boost::asio::awaitable<Result<bool>> sync_account_profile(AppHandle& app, const std::string& access_token);

} // namespace pylo
