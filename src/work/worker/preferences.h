#pragma once
// The owner's three choices that the service keeps for this registered PC: its renderer name,
// whether the Discord renderer role is shown, whether the graphics card is shown in the status
// image; and the task that brings the service's copy up to date with the settings.
//
// The settings save stores a change and marks it as waiting (state/preferences_mark.h); the
// task sends it when the service next answers: right after a save, before and after every
// renderer status refresh (get_worker_stats, the start's synchronisation, a connect, sign-in),
// and once after each failure's back-off. One attempt runs at a time; a failure holds the next
// attempt off for the back-off (2 min, doubled up to 15 min), except that a failure to reach
// the service is tried again as soon as the service has answered another request. A success
// clears the mark unless the settings changed meanwhile. Without a session, or on a PC the
// settings do not show registered for the account, the change simply waits.

#include "base/error.h"
#include "records/app_config.h"
#include "records/json.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace pylo {

class AppHandle;

// The name sent for a PC whose `serverName` is blank.
inline constexpr std::string_view kDefaultServerName = "Pylo PC";

// The PATCH body: machineId, name, showDiscordRendererRole, showGpuInStatusImage in this
// order. Fails like normalize_server_name for a non-blank name that does not fit. Pure.
Result<json::Value> server_preferences_body(const AppConfig& config, std::string_view machine_id);

// Sends the preferences of `config` (the caller's copy; the settings are not loaded here) with
// PATCH /servers/me and the account's `access_token`. Saves nothing, sends no event, logs
// nothing. Errors, nothing sent: Config for a blank machine id (checked before the name),
// InvalidInput for a name of more than 18 characters. Then Http for a transport failure and
// check_api_response's errors; a 2xx reply is success whatever its body.
boost::asio::awaitable<Status> sync_server_preferences(AppHandle& app, const std::string& access_token,
                                                       const AppConfig& config);

// Logged once while a change waits for a session.
inline constexpr std::string_view kPreferencesWaitForLogin =
    "Server worker settings saved locally; log in to sync Discord/status preferences";
// Logged once while a change waits after a failed attempt, followed by the error's display text.
inline constexpr std::string_view kPreferencesWaitPrefix =
    "Server worker preferences saved locally; the service's copy will be updated when it answers: ";
// Logged when the service took the waiting change.
inline constexpr std::string_view kPreferencesSentLog = "Server worker preferences sent to the service";

// Whether the service answered a request just before: a failure to reach it is then tried again
// at once, whatever its back-off.
enum class ServiceAnswered : bool { No, Yes };

// Sends the stored preferences with `access_token` when a change waits, the settings show this
// PC registered for the account, no attempt is under way and no back-off holds. Never fails:
// the outcome is the mark's (cleared, or its reason), the log's and a snapshot's.
boost::asio::awaitable<void> send_waiting_preferences(AppHandle& app, const std::string& access_token,
                                                      ServiceAnswered answered);

// What a save starts when a change waits (a task of its own on `executor`; returns at once):
// a fresh session (none: the change waits, said once in the log), then the send on a PC
// registered here, or, when `changed` on a PC the settings do not show registered, the renderer
// status refresh, which sends once the service counts the PC as registered.
void start_preferences_sync(AppHandle& app, const boost::asio::any_io_executor& executor, bool changed);

} // namespace pylo
