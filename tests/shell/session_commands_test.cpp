/*
 * Runs the commands that read the app state and log out against a local HTTPS server in place of
 * the real service. The fixture points the app's endpoints at that server, and signing in is
 * imitated by writing the tokens and account fields straight to storage. The server's request
 * count then shows whether a command used the network, while the secrets, config and log show what
 * it left locally.
 */
#include "shell/core/session_commands.h"

#include "shell_test_support.h"
#include "state/config_store.h"
#include "state/managed_state.h"
#include "state/secrets.h"
#include "support/https_server.h"
#include "support/recording_app.h"

#include <gtest/gtest.h>

namespace pylo::shell {
namespace {

class SessionCommandsTest : public ::testing::Test {
  protected:
    SessionCommandsTest() : app(box, options()) {}

    // Called while `app` is being constructed, so it may use just the members declared before it;
    // here that is `server`.
    ManagedStateOptions options() {
        ManagedStateOptions o;
        // The client has to trust the test server's own certificate authority, or its TLS
        // connections would fail.
        o.extra_ca_pem = server.ca_pem();
        o.endpoints.web_base_url = server.origin();
        o.endpoints.api_base_url = server.url("/api/v1");
        return o;
    }
    // Tokens and account fields are written together, because a logout has to clear both.
    void sign_in() {
        ASSERT_TRUE(write_secret(app.state(), SecretKind::ApiToken, "access").ok());
        ASSERT_TRUE(write_secret(app.state(), SecretKind::RefreshToken, "refresh").ok());
        ASSERT_TRUE(modify_config(app.state(), [](AppConfig& c) {
                        c.user_id = "u1";
                        c.username = "player";
                        c.user_role = "USER";
                        return ok();
                    }).ok());
    }

    std::vector<std::string> log() { return app.log_messages(); }

    // Has to be declared ahead of `app`, whose options read its address and certificate.
    testing::HttpsServer server;
    testing::Sandbox box;
    testing::RecordingApp app;
    test::RuntimeTasks tasks;
};

TEST_F(SessionCommandsTest, GetAppStateSignedOutAsksNothing) {
    Result<json::Value> state = block_on(tasks.runtime(), get_app_state(app));
    ASSERT_TRUE(state.ok()) << state.error().display();
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(state->find("runtime")->find("isAuthenticated")->as_bool(), false);
    EXPECT_TRUE(state->find("config")->is_object());
    EXPECT_TRUE(log().empty());
}

TEST_F(SessionCommandsTest, GetAppStateLogsAFailedProfileRefresh) {
    sign_in();
    // A refused profile request must not fail the command: the state is still returned, with the
    // stored username.
    server.enqueue(testing::TestReply::json(500, R"({"error":"down"})"));
    Result<json::Value> state = block_on(tasks.runtime(), get_app_state(app));
    ASSERT_TRUE(state.ok()) << state.error().display();
    // A lower bound, since the session code may send further requests, such as a token refresh.
    EXPECT_GE(server.request_count(), 1u);
    EXPECT_EQ(state->find("config")->find("username")->as_string(), "player");
    std::vector<std::string> lines = log();
    ASSERT_FALSE(lines.empty());
    // Whatever the session code met on the way (here the token refresh is refused), one line.
    EXPECT_TRUE(lines.back().starts_with("Failed to refresh current user profile: ")) << lines.back();
}

TEST_F(SessionCommandsTest, LogoutEndsTheSessionLocally) {
    sign_in();
    Status out = block_on(tasks.runtime(), logout(app));
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_FALSE(read_secret(app.state(), SecretKind::ApiToken).value());
    EXPECT_FALSE(read_secret(app.state(), SecretKind::RefreshToken).value());
    AppConfig c = load_config(app.state()).value();
    EXPECT_EQ(c.user_id, "");
    EXPECT_EQ(c.username, "");
    EXPECT_EQ(log(), (std::vector<std::string>{"Logged out"}));
    // Logging out needs no answer from the service, so it works offline too.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SessionCommandsTest, LogoutReportsAFailedClear) {
    sign_in();
    // The settings cannot be saved: a folder where config.json should be replaced.
    std::filesystem::remove(app.state().paths.config_file);
    // The inner folder keeps the directory from being empty, so a file cannot be moved over it and
    // the save has to fail.
    std::filesystem::create_directories(app.state().paths.config_file / "blocked");
    Status out = block_on(tasks.runtime(), logout(app));
    EXPECT_FALSE(out.ok());
}

} // namespace
} // namespace pylo::shell
