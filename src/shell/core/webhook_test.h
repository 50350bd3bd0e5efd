#pragma once
// The Discord webhook test message.

#include "base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace pylo {
class HttpClient;
}

namespace pylo::shell {

inline constexpr std::chrono::seconds kWebhookTestTimeLimit{20};

// POSTs {"content":"Pylo Desktop Client test notification"} as JSON to `address`, exactly as
// given: true for an answer from 200 to 299, false for any other status (the body is not read).
// No answer within `limit`, or none at all, is an Http error. The address carries the webhook's
// token in its path, so it never appears in an error text: wherever the client's text names the
// address, its path or its last path segment, that is replaced by "[webhook]".
boost::asio::awaitable<Result<bool>> post_webhook_test_message(const HttpClient& client,
                                                               const std::string& address,
                                                               std::chrono::milliseconds limit);

} // namespace pylo::shell
