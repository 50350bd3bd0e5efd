#pragma once
// A client of the local HTTPS service for the server worker's requests: the application handle
// in a sandbox pointed at the server, a runtime, a stored session that needs no refresh and a
// stored account, and helpers for the settings, the secrets and the log.

#include "platform/runtime.h"
#include "records/app_config.h"
#include "state/config_store.h"
#include "state/managed_state.h"
#include "state/secrets.h"
#include "support/service_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace pylo {
// Readable failures of EXPECT_EQ on errors.
inline void PrintTo(const AppError& error, std::ostream* os) {
    *os << error.debug();
}
} // namespace pylo

namespace pylo::testing {

// The machine id the fixture stores (trimmed on every request).
inline constexpr const char* kTestMachineId = "desktop:7d3f0a52-1c2b-4e8f-9a61-0b5c2d3e4f50";

class WorkerServiceTest : public ServiceClientTest {
  protected:
    // The client, with the machine id kTestMachineId stored.
    void SetUp() override;

    // Stores an access token valid for an hour and a complete account "u-1", so that
    // ensure_fresh_session hands the token out without any request.
    void sign_in();
    // The access token sign_in stored.
    const std::string& access_token() const { return access_token_; }

    std::string config_file_bytes();
    // Registration fields of a PC registered for account "u-1".
    void store_registration();

  private:
    std::string access_token_;
};

} // namespace pylo::testing
