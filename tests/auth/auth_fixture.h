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
#include "support/https_server.h"
#include "support/recording_app.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pylo::testing {

// A compact JSON Web Token whose payload is `payload_json` (base64url without padding).
std::string jwt_with_payload(std::string_view payload_json);
// A token that expires `seconds_from_now` seconds from now (negative: already expired).
std::string jwt_expiring_in(std::int64_t seconds_from_now);

class AuthTest : public ::testing::Test {
  protected:
    void SetUp() override;

    template <typename T> T run(asio::awaitable<T> task) { return block_on(*runtime, std::move(task)); }

    std::string api_path(std::string_view path) const { return "/api/v1" + std::string(path); }

    std::optional<std::string> secret(SecretKind kind);
    void store_secret(SecretKind kind, std::string_view value);
    AppConfig config();
    void change_config(const std::function<void(AppConfig&)>& change);
    // A complete stored account, so that the profile check makes no request.
    void store_account(std::string id = "u-1", std::string name = "Alice", std::string role = "USER");

    // The messages of the in-memory log, without their time stamps, oldest first.
    std::vector<std::string> log_messages();
    bool logged(std::string_view message);
    // The whole of logs/latest.log.
    std::string log_file();
    std::size_t requests_to(std::string_view path) const;

    HttpsServer server;
    Sandbox box;
    std::unique_ptr<RecordingApp> app;
    std::unique_ptr<Runtime> runtime;
};

} // namespace pylo::testing
