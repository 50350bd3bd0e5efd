#pragma once
// The common ground of the tests that run the client against the local HTTPS service: the
// application handle in a sandbox, its endpoints pointed at the server and its CA trusted, a
// runtime for the coroutines, and helpers for the stores, the log and the recorded requests.

#include "platform/runtime.h"
#include "records/app_config.h"
#include "state/managed_state.h"
#include "state/secrets.h"
#include "support/https_server.h"
#include "support/recording_app.h"
#include "support/sandbox.h"
#include "support/test_jwt.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylo::testing {

class ServiceClientTest : public ::testing::Test {
  protected:
    // start_client(client_options()).
    void SetUp() override;

    // Options with the web origin and the API base ("/api/v1") on the server and its CA trusted.
    ManagedStateOptions client_options() const;
    // Makes the application handle in the sandbox and a runtime of 2 to 4 threads.
    void start_client(ManagedStateOptions options);

    template <typename T> T run(asio::awaitable<T> task) { return block_on(*runtime, std::move(task)); }

    // "/api/v1" + path: where the client's API base points on the server.
    static std::string api_path(std::string_view path) { return "/api/v1" + std::string(path); }

    std::optional<std::string> secret(SecretKind kind);
    void store_secret(SecretKind kind, std::string_view value);
    AppConfig config();
    void change_config(const std::function<void(AppConfig&)>& change);

    // The messages of the in-memory log, without their time stamps, oldest first.
    std::vector<std::string> log_messages() { return app->log_messages(); }
    bool logged(std::string_view message);
    std::size_t requests_to(std::string_view path) const;

    HttpsServer server;
    Sandbox box;
    std::unique_ptr<RecordingApp> app;
    std::unique_ptr<Runtime> runtime;
};

} // namespace pylo::testing
