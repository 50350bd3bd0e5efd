#pragma once
// The owner's three choices that the service keeps for this registered PC: its renderer name,
// whether the Discord renderer role is shown, whether the graphics card is shown in the status
// image. Sent from the settings; nothing local changes here.

#include "base/error.h"
#include "records/app_config.h"
#include "records/json.h"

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

} // namespace pylo
