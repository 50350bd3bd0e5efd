#pragma once
// The commands that wrap the session, the state snapshot and the webhook test. All run as tasks
// of the runtime.

#include "records/json.h"
#include "base/error.h"

#include <boost/asio/awaitable.hpp>

namespace pylo {
class AppHandle;
}

namespace pylo::shell {

inline constexpr const char* kWebhookTestContent = "Pylo Desktop Client test notification";

// Refreshes the account profile, then gives the snapshot as JSON. A failed refresh is the log
// line "Failed to refresh current user profile: {error}" and no failure.
boost::asio::awaitable<Result<json::Value>> get_app_state(AppHandle& app);

// Browser sign-in, handed over unchanged.
boost::asio::awaitable<Status> login(AppHandle& app);

// Disconnects the worker (its outcome is ignored, so that a service out of reach still lets the
// user sign out locally), then ends the session with "Logged out"; that step's error, if any.
boost::asio::awaitable<Status> logout(AppHandle& app);

// Posts the test message to the stored webhook: false when none is stored, or when the webhook
// answers outside 200 to 299; a stored address that fails the webhook rule is that rule's error;
// no answer is an Http error. The address never appears in an error text or a log line.
boost::asio::awaitable<Result<bool>> test_discord_webhook(AppHandle& app);

} // namespace pylo::shell
