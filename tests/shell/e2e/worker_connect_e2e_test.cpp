// The Server Worker page connects the real program's worker to the real Socket.IO peer (which
// forwards the service's API to the local HTTPS server), and disconnects it again.

#include "worker_e2e_support.h"

#include "support/https_server.h"
#include "work/worker/socketio_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bridge takes and returns JSON as text, hence the stringify and parse around each call. The
// status is read straight after connect_worker answers, with no polling, so the test also requires
// that the command replies once the worker counts as connected. The same holds for the disconnect.
constexpr const char* kConnectPageScript = R"JS(
const call = async (cmd, args) =>
  JSON.parse(await window.webkit.messageHandlers.pylo.postMessage(JSON.stringify({ cmd, args: args ?? {} })));
const out = {};
out.connect = await call('connect_worker');
out.connected = (await call('get_app_state')).value.runtime.workerStatus;
out.disconnect = await call('disconnect_worker');
out.after = (await call('get_app_state')).value.runtime.workerStatus;
return out;
)JS";

// The peer is declared after the server it forwards to, so it is destroyed first and does not
// outlive the server.
class WorkerConnectEndToEnd : public WorkerShellEndToEnd {
  protected:
    void SetUp() override {
        WorkerShellEndToEnd::SetUp();
        peer.forward_to(server);
        // The program gets the peer's origin and CA, not the server's: its API calls reach the
        // server through the peer.
        use_service(peer.origin(), peer_certificates().ca_pem, "peer-ca.pem");
        ProjectPaths paths;
        store_registered_pc(ServiceEndpoints{peer.origin(), peer.api_base()}, "desktop:e2e-worker", paths);
    }

    HttpsServer server;
    SocketIoPeer peer;
};

TEST_F(WorkerConnectEndToEnd, ConnectsFromTheServerWorkerPageAndDisconnects) {
    // The replies are set before the program starts, so requests made during its start-up find
    // them too.
    server.on("GET", "/api/v1/servers/me/status",
              TestReply::json(200,
                              R"({"data":{"registered":true,"status":"ACTIVE","slots":{"slots":2,"total":9},)"
                              R"("worker":{"clientId":"client-1","isOnline":false,"jobsCompleted":0,)"
                              R"("jobsFailed":0,"totalRenderTimeSeconds":0,"name":"Desk PC"}}})"));
    // The token handed out here must come back in the auth data of the Socket.IO connection
    // checked below.
    server.on("POST", "/api/v1/servers/me/token",
              TestReply::json(200, R"({"data":{"token":"e2e-worker-token","clientId":"client-1"}})"));
    server.on("PATCH", "/api/v1/servers/me", TestReply::json(200, "{}"));

    Program program(home_, {}, kConnectPageScript);
    std::optional<std::string> result = program.line_starting("PYLO_TEST_RESULT ", 90s);
    ASSERT_TRUE(result) << "no result from the page; log:\n" << program.log();
    Result<json::Value> parsed = json::parse(*result);
    ASSERT_TRUE(parsed.ok()) << *result;
    const json::Value& r = *parsed;

    EXPECT_TRUE(same_json(at(r, "connect"), R"({"ok":true,"value":null})")) << program.log();
    EXPECT_EQ(at(r, "connected"), json::Value("connected"));
    EXPECT_TRUE(same_json(at(r, "disconnect"), R"({"ok":true,"value":null})"));
    EXPECT_EQ(at(r, "after"), json::Value("disconnected"));

    // The peer reports the connection after it has answered it: the program may be connected first.
    EXPECT_TRUE(peer.wait_for_type("connection"));
    auto connections = peer.records_of("connection");
    // Exactly one connection: a second would mean that the worker reconnected, and none would
    // leave front() without an element.
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(at(at(connections.front(), "auth"), "token"), json::Value("e2e-worker-token"));
    EXPECT_EQ(at(at(connections.front(), "auth"), "machineName"), json::Value("Desk PC"));
    EXPECT_TRUE(peer.wait_for_event("worker:ready"));
    // The log is written by another process, so its line is waited for, not expected at once.
    EXPECT_TRUE(
        wait_until([&] { return program.log().find("Worker disconnected") != std::string::npos; }, 10s));
}

} // namespace
} // namespace pylo::testing
