#pragma once
// A signed-in (or signed-out) client against a local HTTPS service: the application handle in a
// sandbox, pointed at the server, a runtime to run the session code on, and small helpers for
// the stores and the log.

#include "auth/token_expiry.h"
#include "platform/runtime.h"
#include "records/app_config.h"
#include "state/config_store.h"
#include "state/managed_state.h"
#include "state/secrets.h"
#include "support/service_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pylo::testing {

// A token that expires `seconds_from_now` seconds from now (negative: already expired).
std::string jwt_expiring_in(std::int64_t seconds_from_now);

class AuthTest : public ServiceClientTest {
  protected:
    // A complete stored account, so that the profile check makes no request.
    void store_account(std::string id = "u-1", std::string name = "Alice", std::string role = "USER");

    // The whole of logs/latest.log.
    std::string log_file();
};

} // namespace pylo::testing
