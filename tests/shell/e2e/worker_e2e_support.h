#pragma once
// What the server worker's end-to-end tests share: the program pointed at a stand-in service
// whose CA it trusts, and a signed-in account with a registered PC in the program's own folders.

#include "e2e_support.h"

#include "records/app_config.h"
#include "records/endpoints.h"
#include "state/config_store.h"
#include "state/paths.h"
#include "state/secrets.h"
#include "support/test_jwt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pylo::testing {

// A JSON Web Token valid for another hour: the session hands it out without a request.
inline std::string access_token_for_an_hour() {
    const auto exp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        3600;
    return jwt_with_payload(R"({"exp":)" + std::to_string(exp) + "}");
}

class WorkerShellEndToEnd : public ShellEndToEnd {
  protected:
    void TearDown() override {
        unsetenv("PYLO_TEST_SERVICE_ORIGIN");
        unsetenv("PYLO_TEST_SERVICE_CA_FILE");
        ShellEndToEnd::TearDown();
    }

    // Points the program at the service at `origin`, trusting `ca_pem` (written to
    // <home>/<ca_file_name>).
    void use_service(const std::string& origin, const std::string& ca_pem, const std::string& ca_file_name) {
        const std::filesystem::path ca = home_ / ca_file_name;
        std::ofstream(ca) << ca_pem;
        setenv("PYLO_TEST_SERVICE_ORIGIN", origin.c_str(), 1);
        setenv("PYLO_TEST_SERVICE_CA_FILE", ca.c_str(), 1);
    }

    // Stores account "u-1" signed in (an access token valid for an hour) and PC "client-1"
    // registered as `machine_id`, not connecting on launch; fills `paths`.
    void store_registered_pc(const ServiceEndpoints& endpoints, const std::string& machine_id,
                             ProjectPaths& paths) {
        paths = project_paths_under(home_ / ".config", home_ / ".local/share");
        ASSERT_TRUE(create_project_dirs(paths).ok());
        ASSERT_TRUE(modify_config(paths, endpoints, [&](AppConfig& c) {
                        c.machine_id = machine_id;
                        c.user_id = "u-1";
                        c.username = "Alice";
                        c.user_role = "USER";
                        c.is_server = true;
                        c.registered_user_id = "u-1";
                        c.server_client_id = "client-1";
                        c.server_status = "ACTIVE";
                        c.server_name = "Desk PC";
                        // The page connects when a test wants it; the start-up synchronisation must not.
                        c.connect_worker_on_launch = false;
                        return ok();
                    }).ok());
        ASSERT_TRUE(write_secret(paths, SecretKind::ApiToken, access_token_for_an_hour()).ok());
    }
};

} // namespace pylo::testing
