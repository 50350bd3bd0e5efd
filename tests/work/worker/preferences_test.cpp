/*
 * Checks the call that sends this PC's display settings to the service, against a local test
 * server. The fixture signs in and scripts an empty 200 answer; each test then edits a copy of the
 * config, passes it to sync() and inspects the error or the recorded request. Bad settings must be
 * refused before a request leaves.
 */
#include "work/worker/preferences.h"

#include "auth/api.h"
#include "worker_service_fixture.h"

namespace pylo::testing {
namespace {

class PreferencesTest : public WorkerServiceTest {
  protected:
    void SetUp() override {
        WorkerServiceTest::SetUp();
        sign_in();
        server.on("PATCH", api_path("/servers/me"), TestReply::json(200, ""));
    }
    Status sync(const AppConfig& c) { return run(sync_server_preferences(*app, access_token(), c)); }
};

// A blank name is replaced by a default, others are trimmed. The limit counts characters: the 18
// umlauts take 36 bytes and still pass.
TEST_F(PreferencesTest, SendsTheFourKeysInOrder) {
    struct Case {
        std::string server_name;
        bool role;
        bool gpu;
        std::string sent_name;
    };
    const Case cases[] = {
        {" \t ", true, true, "Pylo PC"},
        {"  Desk  ", false, true, "Desk"},
        {std::string(18, 'x'), true, false, std::string(18, 'x')},
        {"ÄÖÜäöüÄÖÜäöüÄÖÜäöü", false, false, "ÄÖÜäöüÄÖÜäöüÄÖÜäöü"},
    };
    for (const Case& c : cases) {
        AppConfig settings = config();
        // The padding must be gone from both the header and the body.
        settings.machine_id = std::string(" ") + kTestMachineId + " ";
        settings.server_name = c.server_name;
        settings.show_discord_renderer_role = c.role;
        settings.show_gpu_in_status_image = c.gpu;
        Status sent = sync(settings);
        ASSERT_TRUE(sent.ok()) << sent.error().display();
        RecordedRequest r = server.last_request();
        EXPECT_EQ(r.query, "");
        EXPECT_EQ(r.header("x-pylo-machine-id"), kTestMachineId);
        EXPECT_EQ(r.header("Authorization"), "Bearer " + access_token());
        EXPECT_EQ(r.body, std::string(R"({"machineId":")") + kTestMachineId + R"(","name":")" + c.sent_name +
                              R"(","showDiscordRendererRole":)" + (c.role ? "true" : "false") +
                              R"(,"showGpuInStatusImage":)" + (c.gpu ? "true" : "false") + "}");
    }
}

TEST_F(PreferencesTest, RefusalsBeforeSendingAndServiceErrors) {
    AppConfig settings = config();
    settings.server_name = std::string(19, 'x');
    Status long_name = sync(settings);
    ASSERT_FALSE(long_name.ok());
    EXPECT_EQ(long_name.error(), AppError::invalid_input("server name must be 1-18 characters"));

    // The 19-character name is still in place, so the Config error shows that the machine id is
    // checked before the name.
    settings.machine_id = "  ";
    Status both_wrong = sync(settings);
    ASSERT_FALSE(both_wrong.ok());
    EXPECT_EQ(both_wrong.error().kind(), AppError::Kind::Config);
    EXPECT_EQ(server.request_count(), 0u);

    // An empty message leaves only the code after the status text.
    server.on("PATCH", api_path("/servers/me"),
              TestReply::json(409, R"({"error":{"code":"TAKEN","message":""}})"));
    Status refused = sync(config());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AppError::api("409 Conflict: TAKEN"));
}

} // namespace
} // namespace pylo::testing
