/*
 * Sets up the client the worker tests share, in layers: SetUp starts it with a worker controller
 * and a machine id, sign_in adds a session and its account, and store_registration marks the PC as
 * registered for that same account, u-1.
 */
#include "worker_service_fixture.h"

#include "records/text.h"
#include "work/job/job_task.h"

#include <algorithm>
#include <chrono>

namespace pylo::testing {

namespace {

std::string token_valid_for_an_hour() {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The expiry is in Unix seconds and 3600 ahead, so a test never meets an expired token.
    return jwt_with_payload(R"({"sub":"u-1","exp":)" + std::to_string(now + 3600) + "}");
}

} // namespace

void WorkerServiceTest::SetUp() {
    ManagedStateOptions options = client_options();
    options.worker = make_worker_controller({});
    start_client(std::move(options));
    // A fatal assertion in start_client returns from that function only, so without this check the
    // next line would run on a client that failed to start.
    if (HasFatalFailure()) return;
    change_config([](AppConfig& c) { c.machine_id = kTestMachineId; });
}

void WorkerServiceTest::sign_in() {
    access_token_ = token_valid_for_an_hour();
    store_secret(SecretKind::ApiToken, access_token_);
    store_secret(SecretKind::RefreshToken, "refresh-1");
    change_config([](AppConfig& c) {
        c.user_id = "u-1";
        c.username = "Alice";
        c.user_role = "USER";
    });
}

std::string WorkerServiceTest::config_file_bytes() {
    return read_file(app->state().paths.config_file);
}

void WorkerServiceTest::store_registration() {
    change_config([](AppConfig& c) {
        c.is_server = true;
        c.registered_user_id = "u-1";
        c.server_client_id = "client-1";
        c.server_status = "ACTIVE";
        c.server_name = "Desk PC";
        c.server_gpu = "GPU X";
        c.server_auto_reconnect = true;
    });
}

} // namespace pylo::testing
