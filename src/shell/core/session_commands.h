#pragma once
// The commands that wrap the state snapshot and the webhook test. Both run as tasks of the
// runtime.

#include "records/json.h"
#include "state/error.h"

#include <boost/asio/awaitable.hpp>

namespace pylo {
class AppHandle;
}

namespace pylo::shell {

inline constexpr const char* kWebhookTestContent = "Pylo Desktop Client test notification";

// The snapshot as JSON. A failed account profile refresh is one log line and no failure.
boost::asio::awaitable<Result<json::Value>> get_app_state(AppHandle& app);

// Posts the test message to the stored webhook: false when none is stored, or when the webhook
// answers outside 200 to 299; a stored address that fails the webhook rule is that rule's error;
// no answer is an Http error. The address never appears in an error text or a log line.
boost::asio::awaitable<Result<bool>> test_discord_webhook(AppHandle& app);

} // namespace pylo::shell
