// The Server Worker page's commands through the real program's bridge against the local HTTPS
// service: the public slot count, registration, statistics, history and removal.

#include "worker_e2e_support.h"

#include "support/https_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs every worker command once through the bridge and hands back their replies.
constexpr const char* kWorkerPageScript = R"JS(
const call = async (cmd, args) =>
  JSON.parse(await window.webkit.messageHandlers.pylo.postMessage(JSON.stringify({ cmd, args: args ?? {} })));
// The program's start-up synchronisation refreshes the registration from the service; it is let
// finish first (it sets the status the test seeded apart), or a late refresh could undo the removal.
for (let i = 0; i < 400; ++i) {
  if ((await call('get_app_state')).value.config.serverStatus === 'ACTIVE') break;
  await new Promise((r) => setTimeout(r, 50));
}
const out = {};
out.slots = await call('get_server_slots');
out.register = await call('register_server', { input: { name: '  Desk PC  ' } });
out.stats = await call('get_worker_stats');
out.history = await call('get_worker_history');
out.remove = await call('remove_server');
out.after = (await call('get_app_state')).value.config;
return out;
)JS";

// Unlike the connecting test, the program talks to the HTTPS server directly here. The account and
// PC are seeded into the program's folders before the program starts.
class WorkerEndToEnd : public WorkerShellEndToEnd {
  protected:
    void SetUp() override {
        WorkerShellEndToEnd::SetUp();
        use_service(server.origin(), server.ca_pem(), "service-ca.pem");
        // A signed-in account and a registered PC, in the program's own folders.
        store_registered_pc(ServiceEndpoints{server.origin(), server.url("/api/v1")}, "desktop:e2e-machine",
                            paths_);
        // A failed ASSERT inside the helper leaves only the helper. Without this check the set-up
        // would go on with folders or a config that were not written.
        if (HasFatalFailure()) return;
        // Seeded so that the end of the test can tell that the removal deleted it.
        ASSERT_TRUE(write_secret(paths_, SecretKind::WorkerToken, "worker-secret").ok());
        // Until the start-up synchronisation has read the service's "ACTIVE".
        ASSERT_TRUE(modify_config(paths_, ServiceEndpoints{server.origin(), server.url("/api/v1")}, [](AppConfig& c) {
                        // Overwrites the "ACTIVE" that store_registered_pc wrote. The page script
                        // polls for the change back, up to 400 times 50 ms apart (about 20 s), and
                        // then goes on whether or not it came.
                        c.server_status = "PENDING";
                        return ok();
                    }).ok());
    }

    HttpsServer server;
    // Kept for the test body, which reads the worker token from the same folders after the
    // removal.
    ProjectPaths paths_;
};

TEST_F(WorkerEndToEnd, SlotsRegisterStatsHistoryAndRemoveThroughTheBridge) {
    server.on("GET", "/api/v1/servers/slots", TestReply::json(200, R"({"data":{"slots":2}})"));
    server.on("GET", "/api/v1/servers/me/status",
              TestReply::json(200,
                              R"({"data":{"registered":true,"status":"ACTIVE","slots":{"slots":2,"total":9},)"
                              R"("worker":{"clientId":"client-1","isOnline":false,"jobsCompleted":4,)"
                              R"("jobsFailed":1,"totalRenderTimeSeconds":120,"name":"Desk PC"}}})"));
    // The entry carries four fields; the others that the page receives must be filled in as null.
    server.on(
        "GET", "/api/v1/servers/me/history",
        TestReply::json(
            200, R"({"data":[{"id":"j-1","status":"COMPLETED","title":"Song [Hard]","durationMs":61000}]})"));
    // No reply is set for a registration, since the program is expected to refuse that command for
    // want of a benchmark.
    server.on("DELETE", "/api/v1/servers/me", TestReply::json(200, "{}"));

    Program program(home_, {}, kWorkerPageScript);
    std::optional<std::string> result = program.line_starting("PYLO_TEST_RESULT ", 90s);
    // Checked before the optional is dereferenced: it is empty when no result line came within the
    // 90 s.
    ASSERT_TRUE(result) << "no result from the page; log:\n" << program.log();
    Result<json::Value> parsed = json::parse(*result);
    ASSERT_TRUE(parsed.ok()) << *result;
    const json::Value& r = *parsed;

    // The service's {"data":{"slots":2}} reaches the page as the bare number 2.
    EXPECT_TRUE(same_json(at(r, "slots"), R"({"ok":true,"value":2})"));
    // The program has run no benchmark since it started.
    EXPECT_TRUE(
        same_json(at(r, "register"),
                  R"({"ok":false,"error":"invalid input: run a benchmark before registering this PC","kind":"InvalidInput","message":"run a benchmark before registering this PC"})"));
    // The nested reply arrives flattened: slots.slots 2 becomes slotsAvailable, slots.total 9
    // becomes slotsTotal, and the worker's fields move up beside them. The reply has no
    // compliance, so the page gets null.
    EXPECT_TRUE(same_json(
        at(r, "stats"),
        R"({"ok":true,"value":{"registered":true,"status":"ACTIVE","isOnline":false,"name":"Desk PC",)"
        R"("clientId":"client-1","jobsCompleted":4,"jobsFailed":1,"totalRenderTimeSeconds":120,)"
        R"("slotsAvailable":2,"slotsTotal":9,"compliance":null}})"));
    EXPECT_TRUE(same_json(
        at(r, "history"),
        R"({"ok":true,"value":[{"id":"j-1","status":"COMPLETED","replayName":null,"title":"Song [Hard]",)"
        R"("difficulty":null,"outputSizeBytes":null,"queuedAt":null,"startedAt":null,)"
        R"("completedAt":null,"durationMs":61000,"errorCode":null,"errorMessage":null}]})"));
    EXPECT_TRUE(same_json(at(r, "remove"), R"({"ok":true,"value":null})"));
    const json::Value& after = at(r, "after");
    // The removal clears the registration but keeps the PC's name in the config.
    EXPECT_EQ(at(after, "isServer"), json::Value(false));
    EXPECT_EQ(at(after, "registeredUserId"), json::Value(""));
    EXPECT_EQ(at(after, "serverName"), json::Value("Desk PC"));

    // Without this flag the loop would pass without checking anything if no DELETE had been sent.
    bool deleted = false;
    for (const RecordedRequest& req : server.requests()) {
        if (req.method != "DELETE") continue;
        deleted = true;
        // The colon of "desktop:e2e-machine" is percent-encoded as %3A in the query, while the
        // header carries the id as it is.
        EXPECT_EQ(req.query, "machineId=desktop%3Ae2e-machine");
        EXPECT_EQ(req.header("x-pylo-machine-id"), "desktop:e2e-machine");
    }
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(wait_until(
        [&] { return program.log().find("Server registration removed") != std::string::npos; }, 10s));
    Result<std::optional<std::string>> token = read_secret(paths_, SecretKind::WorkerToken);
    // A failed read and an absent secret are different results: the read must succeed and find
    // nothing.
    ASSERT_TRUE(token.ok());
    EXPECT_FALSE(token->has_value());
}

} // namespace
} // namespace pylo::testing
