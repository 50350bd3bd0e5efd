/*
 * Checks how a worker status refresh turns the service's answer into returned stats and into
 * changes to the stored settings and worker token. The fixtures start signed in with a stored
 * registration, script the reply of the status endpoint, run the refresh on the test runtime and
 * then compare the stats, config and secret. A decoded answer updates the settings, a failed or
 * undecodable one leaves them as they were, and a 404 makes the refresh build its stats from the
 * settings plus a separate slot count. Each scripted reply has to be in place before the refresh
 * that reads it.
 */
#include "work/worker/worker_status.h"

#include "state/worker_link.h"
#include "state/secrets.h"
#include "worker_service_fixture.h"

#include <algorithm>

namespace pylo::testing {
namespace {

// Wraps the data in the success envelope. The argument is pasted in as raw JSON, so it must
// already be valid.
std::string status_reply(std::string_view data) {
    return R"({"success":true,"data":)" + std::string(data) + "}";
}

constexpr const char* kWorker =
    R"({"clientId":"client-9","isOnline":true,"jobsCompleted":12,"jobsFailed":2,"totalRenderTimeSeconds":3600,"name":"Srv"})";

class WorkerStatusTest : public WorkerServiceTest {
  protected:
    // The base SetUp creates the app and so comes first. The session, registration and token
    // stored here give the tests something that a wrong refresh would visibly change or remove.
    void SetUp() override {
        WorkerServiceTest::SetUp();
        sign_in();
        store_registration();
        store_secret(SecretKind::WorkerToken, "worker-secret");
    }

    // The body is sent as given, without the envelope, so that tests can also script malformed and
    // non-JSON replies.
    void reply_status(int status, std::string body) {
        server.on("GET", api_path("/servers/me/status"), TestReply::json(status, std::move(body)));
    }

    Result<WorkerStats> refresh() { return run(refresh_renderer_status(*app, access_token())); }

    bool sent_app_state() {
        auto names = app->event_names();
        return std::find(names.begin(), names.end(), "app:state") != names.end();
    }
};

TEST_F(WorkerStatusTest, ReconcilesTheSettingsWithTheAnswer) {
    // The first three fields describe the input and the expected stats; the rest is what the
    // settings and the token must look like afterwards.
    struct Case {
        std::string name;
        std::string data;
        bool token_stored;
        bool registered;
        bool is_server;
        std::string registered_user_id;
        std::string client_id;
        std::string server_status;
        std::string server_name;
        bool auto_reconnect;
        bool token_after;
    };
    const std::string slots = R"("slots":{"slots":1,"total":5})";
    // Registration holds when the answer says registered and the status is exactly ACTIVE.
    // Lower-case "active" therefore clears is_server, the client id and the token just as
    // registered:false does, and a worker object sent along with registered:false does not change
    // that. The status text is stored as received in each case, and the worker's name and client
    // id are taken over only while the registration holds.
    const Case cases[] = {
        {"active with worker",
         R"({"registered":true,"status":"ACTIVE",)" + slots + R"(,"worker":)" + kWorker + "}", true, true,
         true, "u-1", "client-9", "ACTIVE", "Srv", true, true},
        {"active without worker", R"({"registered":true,"status":"ACTIVE",)" + slots + "}", true, true, true,
         "u-1", "client-1", "ACTIVE", "Desk PC", true, true},
        {"lower-case active", R"({"registered":true,"status":"active",)" + slots + "}", true, false, false,
         "", "", "active", "Desk PC", false, false},
        {"not registered, worker sent",
         R"({"registered":false,"status":"REMOVED",)" + slots + R"(,"worker":)" + kWorker + "}", true, false,
         false, "", "", "REMOVED", "Desk PC", false, false},
        {"not registered, no token file", R"({"registered":false,"status":"PENDING",)" + slots + "}", false,
         false, false, "", "", "PENDING", "Desk PC", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store_registration();
        // Another account's id is planted to show whether the refresh writes this field: it
        // becomes "u-1" when an active worker is sent, empty when the registration is dropped, and
        // stays put otherwise.
        change_config([](AppConfig& cfg) { cfg.registered_user_id = "someone-else"; });
        store_secret(SecretKind::WorkerToken, c.token_stored ? "worker-secret" : "");
        reply_status(200, status_reply(c.data));
        // Storing the registration and settings above may leave events behind, and the last check
        // is about an app:state sent by this refresh.
        app->clear();

        auto stats = refresh();
        ASSERT_TRUE(stats.ok()) << stats.error().display();
        EXPECT_EQ(stats->registered, c.registered);
        AppConfig after = config();
        EXPECT_EQ(after.is_server, c.is_server);
        // "active without worker" changes nothing, so the other account's id stays.
        EXPECT_EQ(after.registered_user_id,
                  c.name == "active without worker" ? "someone-else" : c.registered_user_id);
        EXPECT_EQ(after.server_client_id, c.client_id);
        EXPECT_EQ(after.server_status, c.server_status);
        EXPECT_EQ(after.server_name, c.server_name);
        EXPECT_EQ(after.server_auto_reconnect, c.auto_reconnect);
        // The reply carries no GPU, so the stored name has to survive all the cases, including
        // those that drop the registration.
        EXPECT_EQ(after.server_gpu, "GPU X");
        EXPECT_EQ(secret(SecretKind::WorkerToken).has_value(), c.token_after);
        EXPECT_TRUE(sent_app_state());
    }
}

TEST_F(WorkerStatusTest, RequestCarriesTokenAndMachineId) {
    reply_status(200, status_reply(R"({"registered":true,"status":"ACTIVE","slots":{"slots":1,"total":5}})"));
    ASSERT_TRUE(refresh().ok());
    RecordedRequest r = server.last_request();
    // The colon in the machine id must be percent-encoded as %3A in the query. The header is
    // compared with the plain constant.
    EXPECT_EQ(r.query, "machineId=desktop%3A7d3f0a52-1c2b-4e8f-9a61-0b5c2d3e4f50");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + access_token());
    EXPECT_EQ(r.header("x-pylo-machine-id"), kTestMachineId);
}

TEST_F(WorkerStatusTest, StatsJsonIsExactWithAndWithoutTheOptionalParts) {
    reply_status(
        200,
        status_reply(
            R"({"registered":false,"status":"REMOVED","slots":{"slots":-1,"total":5},"worker":)" +
            std::string(kWorker) +
            R"(,"compliance":{"status":"OK","activeSecondsThisWeek":10,"requiredSecondsPerWeek":20,"graceEndsAt":null}})"));
    auto full = refresh();
    ASSERT_TRUE(full.ok()) << full.error().display();
    // The returned stats keep the worker's figures although this same answer drops the
    // registration from the settings. The slot count of -1 passes through without clamping, and
    // windowStartedAt, which the reply leaves out, is written as null and not omitted.
    EXPECT_EQ(
        json::to_compact(to_json(*full)),
        R"({"registered":false,"status":"REMOVED","isOnline":true,"name":"Srv","clientId":"client-9",)"
        R"("jobsCompleted":12,"jobsFailed":2,"totalRenderTimeSeconds":3600,"slotsAvailable":-1,"slotsTotal":5,)"
        R"("compliance":{"activeSecondsThisWeek":10,"requiredSecondsPerWeek":20,"status":"OK",)"
        R"("graceEndsAt":null,"windowStartedAt":null}})");

    // The first answer removed the registration, so it is stored again before the second one is
    // tried.
    store_registration();
    reply_status(200, status_reply(R"({"registered":true,"status":"ACTIVE","slots":{"slots":2,"total":4}})"));
    auto bare = refresh();
    ASSERT_TRUE(bare.ok()) << bare.error().display();
    // Without a worker object the counters are zero and the name comes from the settings, but
    // clientId is null even though the settings hold one.
    EXPECT_EQ(
        json::to_compact(to_json(*bare)),
        R"({"registered":true,"status":"ACTIVE","isOnline":false,"name":"Desk PC","clientId":null,)"
        R"("jobsCompleted":0,"jobsFailed":0,"totalRenderTimeSeconds":0,"slotsAvailable":2,"slotsTotal":4,)"
        R"("compliance":null})");
}

TEST_F(WorkerStatusTest, UndecodableRepliesChangeNothing) {
    const std::string before = config_file_bytes();
    // The bodies lack data, hold null data, or carry a fractional jobsCompleted. The last also
    // says registered:false, so if it were applied before decoding had finished, the registration
    // and token would be gone and the checks after the loop would fail.
    const std::string bodies[] = {
        R"({"success":true})",
        R"({"data":null})",
        status_reply(
            R"({"registered":false,"status":"X","slots":{"slots":1,"total":5},"worker":{"clientId":"c","isOnline":true,"jobsCompleted":1.5,"jobsFailed":0,"totalRenderTimeSeconds":0}})"),
    };
    for (const std::string& body : bodies) {
        reply_status(200, body);
        auto stats = refresh();
        ASSERT_FALSE(stats.ok()) << body;
        EXPECT_EQ(stats.error().kind(), AppError::Kind::Http) << body;
    }
    EXPECT_EQ(config_file_bytes(), before);
    EXPECT_EQ(secret(SecretKind::WorkerToken), "worker-secret");
}

TEST_F(WorkerStatusTest, RefusedRepliesChangeNothing) {
    const std::string before = config_file_bytes();
    reply_status(500, R"({"error":{"code":"BOOM","message":"down"}})");
    auto refused = refresh();
    ASSERT_FALSE(refused.ok());
    // The error text joins the HTTP status line, the service's code and its message, in that
    // order.
    EXPECT_EQ(refused.error(), AppError::api("500 Internal Server Error: BOOM: down"));
    EXPECT_EQ(config_file_bytes(), before);
    EXPECT_EQ(secret(SecretKind::WorkerToken), "worker-secret");
}

// Here the status endpoint answers 404 with plain text, which the refresh treats as a reason to
// fall back and not as a failure.
class WorkerStatusFallbackTest : public WorkerStatusTest {
  protected:
    void SetUp() override {
        WorkerStatusTest::SetUp();
        reply_status(404, "Not Found");
    }
};

TEST_F(WorkerStatusFallbackTest, BuildsStatsFromTheSettingsAndTouchesNothing) {
    server.on("GET", api_path("/servers/slots"), TestReply::json(200, R"({"slots":3})"));
    const std::string before = config_file_bytes();
    auto stats = refresh();
    ASSERT_TRUE(stats.ok()) << stats.error().display();
    // The 3 available slots come from the slots endpoint, whose reply has no total, yet the stats
    // report 5. Unlike the bare 200 answer, the fallback does report the stored client id.
    EXPECT_EQ(
        json::to_compact(to_json(*stats)),
        R"({"registered":true,"status":"ACTIVE","isOnline":false,"name":"Desk PC","clientId":"client-1",)"
        R"("jobsCompleted":0,"jobsFailed":0,"totalRenderTimeSeconds":0,"slotsAvailable":3,"slotsTotal":5,)"
        R"("compliance":null})");
    EXPECT_EQ(config_file_bytes(), before);
    EXPECT_EQ(secret(SecretKind::WorkerToken), "worker-secret");
    EXPECT_TRUE(logged(kStatusFallbackLog));
}

TEST_F(WorkerStatusFallbackTest, StatusRuleAndFailingSlotCount) {
    struct Case {
        std::string user_id;
        std::string registered_user_id;
        bool is_server;
        std::string client_id;
        const char* status;
        const char* client_json;
    };
    // ACTIVE needs is_server and a user id that equals the registered one after trimming, so "abc
    // " matches "abc". Case matters, so "ABC" does not match, and two blank ids do not count as a
    // match. The client id is reported independently of the status: the last case is UNKNOWN but
    // still shows "c-1", while a blank id becomes null.
    const Case cases[] = {
        {"abc", "abc", true, "c-1", "ACTIVE", R"("c-1")"},
        {"abc", "abc ", true, "c-1", "ACTIVE", R"("c-1")"}, // ids compared trimmed
        {"   ", "   ", true, " ", "UNKNOWN", "null"},
        {"abc", "abc", false, "", "UNKNOWN", "null"},
        {"abc", "ABC", true, "c-1", "UNKNOWN", R"("c-1")"},
    };
    server.on("GET", api_path("/servers/slots"), TestReply::json(503, "busy"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registered_user_id);
        change_config([&](AppConfig& cfg) {
            cfg.user_id = c.user_id;
            cfg.registered_user_id = c.registered_user_id;
            cfg.is_server = c.is_server;
            cfg.server_client_id = c.client_id;
        });
        auto stats = refresh();
        ASSERT_TRUE(stats.ok()) << stats.error().display();
        EXPECT_EQ(stats->status, c.status);
        EXPECT_EQ(stats->registered, std::string(c.status) == "ACTIVE");
        // The 503 from the slots endpoint does not fail the refresh; the count falls back to 0.
        EXPECT_EQ(stats->slots_available, 0);
        json::Value written = to_json(*stats);
        EXPECT_EQ(json::to_compact(*written.find("clientId")), c.client_json);
    }
}

TEST_F(WorkerStatusTest, A401ForcesOneRefreshAndIsNotRetried) {
    reply_status(401, R"({"error":{"code":"UNAUTHORIZED","message":"expired"}})");
    // The session refresh is refused too, so there is no new token to repeat the status request
    // with. Each endpoint must therefore be asked exactly once.
    server.on("POST", api_path("/auth/refresh"), TestReply::json(401, "{}"));
    auto stats = refresh();
    ASSERT_FALSE(stats.ok());
    EXPECT_EQ(stats.error().kind(), AppError::Kind::Auth);
    EXPECT_EQ(requests_to(api_path("/servers/me/status")), 1u);
    EXPECT_EQ(requests_to(api_path("/auth/refresh")), 1u);
    EXPECT_TRUE(logged("Desktop API rejected the current session; refreshing desktop session"));
    // The dead session is cleared by the session code; the worker's fields are not this call's.
    EXPECT_EQ(secret(SecretKind::ApiToken), std::nullopt);
}

TEST_F(WorkerStatusTest, SignInsHookRefreshesTheRegistration) {
    reply_status(200,
                 status_reply(R"({"registered":false,"status":"REMOVED","slots":{"slots":1,"total":5}})"));
    // Goes through the worker object held in the state and yields a bare Status, so the effect is
    // checked in the settings: the REMOVED answer must have cleared is_server.
    Status refreshed = run(app->state().worker().refresh_renderer_status(*app, access_token()));
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().display();
    EXPECT_EQ(requests_to(api_path("/servers/me/status")), 1u);
    EXPECT_FALSE(config().is_server);
}

// Uses the base fixture because WorkerStatusTest signs in during SetUp. The zero request count
// shows that the missing session is noticed before anything is sent.
TEST_F(WorkerServiceTest, GetWorkerStatsNeedsASession) {
    auto stats = run(get_worker_stats(*app));
    ASSERT_FALSE(stats.ok());
    EXPECT_EQ(stats.error(), AppError::auth("login required to load worker stats"));
    EXPECT_EQ(server.request_count(), 0u);
}

} // namespace
} // namespace pylo::testing
