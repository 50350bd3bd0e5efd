// The Server Worker page connects the real program's worker to the real Socket.IO peer (which
// forwards the service's API to the local HTTPS server), and disconnects it again.

#include "e2e_support.h"

#include "records/app_config.h"
#include "state/config_store.h"
#include "state/paths.h"
#include "state/secrets.h"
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

std::string access_token_for_an_hour() {
    const auto exp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        3600;
    const std::string payload = R"({"exp":)" + std::to_string(exp) + "}";
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string encoded;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : payload) {
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            encoded.push_back(kAlphabet[(buffer >> bits) & 63]);
        }
    }
    if (bits > 0) encoded.push_back(kAlphabet[(buffer << (6 - bits)) & 63]);
    return "eyJhbGciOiJIUzI1NiJ9." + encoded + ".c2ln";
}

class WorkerConnectEndToEnd : public ShellEndToEnd {
  protected:
    void SetUp() override {
        ShellEndToEnd::SetUp();
        peer.forward_to(server);
        fs::path ca = home_ / "peer-ca.pem";
        std::ofstream(ca) << peer_certificates().ca_pem;
        setenv("PYLO_TEST_SERVICE_ORIGIN", peer.origin().c_str(), 1);
        setenv("PYLO_TEST_SERVICE_CA_FILE", ca.c_str(), 1);

        ProjectPaths paths = project_paths_under(home_ / ".config", home_ / ".local/share");
        ASSERT_TRUE(create_project_dirs(paths).ok());
        ServiceEndpoints endpoints{peer.origin(), peer.api_base()};
        ASSERT_TRUE(modify_config(paths, endpoints, [](AppConfig& c) {
                        c.machine_id = "desktop:e2e-worker";
                        c.user_id = "u-1";
                        c.username = "Alice";
                        c.user_role = "USER";
                        c.is_server = true;
                        c.registered_user_id = "u-1";
                        c.server_client_id = "client-1";
                        c.server_status = "ACTIVE";
                        c.server_name = "Desk PC";
                        // The page connects; the start-up synchronisation must not.
                        c.connect_worker_on_launch = false;
                        return ok();
                    }).ok());
        ASSERT_TRUE(write_secret(paths, SecretKind::ApiToken, access_token_for_an_hour()).ok());
    }
    void TearDown() override {
        unsetenv("PYLO_TEST_SERVICE_ORIGIN");
        unsetenv("PYLO_TEST_SERVICE_CA_FILE");
        ShellEndToEnd::TearDown();
    }

    HttpsServer server;
    SocketIoPeer peer;
};

TEST_F(WorkerConnectEndToEnd, ConnectsFromTheServerWorkerPageAndDisconnects) {
    server.on("GET", "/api/v1/servers/me/status",
              TestReply::json(200,
                              R"({"data":{"registered":true,"status":"ACTIVE","slots":{"slots":2,"total":9},)"
                              R"("worker":{"clientId":"client-1","isOnline":false,"jobsCompleted":0,)"
                              R"("jobsFailed":0,"totalRenderTimeSeconds":0,"name":"Desk PC"}}})"));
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

    auto connections = peer.records_of("connection");
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(at(at(connections.front(), "auth"), "token"), json::Value("e2e-worker-token"));
    EXPECT_EQ(at(at(connections.front(), "auth"), "machineName"), json::Value("Desk PC"));
    EXPECT_TRUE(peer.wait_for_event("worker:ready"));
    EXPECT_TRUE(
        wait_until([&] { return program.log().find("Worker disconnected") != std::string::npos; }, 10s));
}

} // namespace
} // namespace pylo::testing
