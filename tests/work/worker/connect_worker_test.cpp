// Connecting, supervising, reconnecting and disconnecting the worker, the start-up
// synchronisation and the tray's tasks, against the real Socket.IO peer (which forwards the
// service's API to the local HTTPS server) with scaled timings.

#include "work/worker/connect_worker.h"

#include "state/preferences_mark.h"

#include "tools/ffmpeg_probe.h"
#include "platform/windows_programs.h"
#include "support/program_files.h"
#include "tools/render_platform.h"
#include "work/worker/socket_connection.h"
#include "work/worker/socketio_peer.h"
#include "work/worker/startup_sync.h"
#include "worker_service_fixture.h"

#include "state/worker_link.h"
#include "work/job/job_task.h"
#include "work/worker/worker_controller.h"
#include "state/ordered_writer.h"
#include "state/runtime_state.h"
#include "state/secrets.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

namespace pylo::testing {
namespace {

std::string status_body(bool registered, bool online, std::string_view status = "ACTIVE") {
    return std::string(R"({"success":true,"data":{"registered":)") + (registered ? "true" : "false") +
           R"(,"status":")" + std::string(status) +
           R"(","slots":{"slots":2,"total":5},"worker":{"clientId":"client-1","isOnline":)" +
           (online ? "true" : "false") + R"(,"jobsCompleted":0,"jobsFailed":0,"totalRenderTimeSeconds":0}}})";
}

bool eventually_true(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// One reconnect "second" lasts a millisecond here.
asio::awaitable<void> scaled_sleep(std::chrono::seconds delay) {
    co_await sleep_for(std::chrono::milliseconds(delay.count()));
}

class WorkerConnectTest : public WorkerServiceTest {
  protected:
    static void SetUpTestSuite() { peer = new SocketIoPeer(); }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }

    void SetUp() override {
        WorkerServiceTest::SetUp();
        peer->reset();
        peer->forward_to(server);
        use_endpoints(peer->origin());
        sign_in();
        store_registration();
        store_secret(SecretKind::WorkerToken, "registered-token");
        reply_status(status_body(true, false));
        std::atomic<int>* issued = &tokens_issued;
        server.on("POST", api_path("/servers/me/token"), [issued](const RecordedRequest&) {
            int n = ++*issued;
            return TestReply::json(200, R"({"success":true,"data":{"token":"wt-)" + std::to_string(n) +
                                            R"(","clientId":"client-1"}})");
        });
        server.on("PATCH", api_path("/servers/me"), TestReply::json(200, R"({"success":true,"data":{}})"));
    }

    void TearDown() override {
        // The session's stop reaches it through the runtime: fire it while the runtime is there.
        if (auto held = replace_worker_stop(*app, std::nullopt)) held->fire();
        runtime->stop();
        runtime->join();
        WorkerServiceTest::TearDown();
    }

    // Points the client at `origin` (the peer, or the HTTPS server itself), keeping the sandbox.
    void use_endpoints(const std::string& origin) {
        if (runtime) {
            runtime->stop();
            runtime->join();
        }
        ManagedStateOptions options;
        options.endpoints = ServiceEndpoints{origin, origin + "/api/v1"};
        options.extra_ca_pem = peer_certificates().ca_pem + server.ca_pem();
        options.worker = make_worker_controller({});
        app = std::make_unique<RecordingApp>(box, std::move(options));
        // A stored address that differs only in its port counts as the built-in one: set it.
        change_config([&](AppConfig& c) {
            c.api_url = origin + "/api/v1";
            c.frontend_url = origin;
        });
        auto made = Runtime::create(2, 4);
        ASSERT_TRUE(made.ok());
        runtime = std::move(made).value();
        WorkerTimings timings;
        // Far beyond any load: the TLS handshake and the upgrade of a busy machine take seconds, and
        // a test of another outcome must never see the time-out. The time-out's own test shortens it.
        timings.startup_wait = std::chrono::seconds(90);
        timings.disconnect_request_limit = std::chrono::milliseconds(300);
        timings.reconnect_sleep = &scaled_sleep;
        worker_controller(*app).set_timings(timings);
    }

    void reply_status(std::string body) {
        server.on("GET", api_path("/servers/me/status"), TestReply::json(200, std::move(body)));
    }

    WorkerConnectionStatus status() { return app->state().runtime.lock()->worker_status; }
    bool stop_held() { return app->state().runtime.lock()->worker_stop.has_value(); }

    Status connect() { return run(connect_worker(*app)); }
    Status disconnect() { return run(disconnect_worker(*app)); }

    std::size_t count_lines(std::string_view prefix) {
        auto lines = log_messages();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }

    // The worker statuses that app:state carried, in order, each run of one status counted once.
    std::vector<std::string> status_history() {
        // Snapshots still waiting for the writer reach the page first.
        app->state().writer().drain();
        std::vector<std::string> out;
        for (const RecordedEvent& e : app->events()) {
            if (e.name != "app:state") continue;
            const json::Value* runtime_part = e.payload.find("runtime");
            const json::Value* status = runtime_part ? runtime_part->find("workerStatus") : nullptr;
            if (!status) continue;
            if (out.empty() || out.back() != status->as_string()) out.push_back(status->as_string());
        }
        return out;
    }

    // The delays that the reconnect announcements named, in order.
    std::vector<int> announced_delays() {
        std::vector<int> out;
        static const std::regex announcement(R"(Worker will reconnect in (\d+)s after .*)");
        for (auto& line : log_messages()) {
            std::smatch m;
            if (std::regex_match(line, m, announcement)) out.push_back(std::stoi(m[1]));
        }
        return out;
    }

    static SocketIoPeer* peer;
    std::atomic<int> tokens_issued{0};
};

SocketIoPeer* WorkerConnectTest::peer = nullptr;

TEST_F(WorkerConnectTest, AcceptedSessionIsConnectedAndTurnsAutoReconnectOn) {
    change_config([](AppConfig& c) { c.server_auto_reconnect = false; });
    Status connected = connect();
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    EXPECT_EQ(status(), WorkerConnectionStatus::Connected);
    EXPECT_NE(config_file_bytes().find(R"("serverAutoReconnect": true)"), std::string::npos);
    EXPECT_EQ(secret(SecretKind::WorkerToken), "wt-1");
    ASSERT_TRUE(peer->wait_for_type("connection"));
    EXPECT_EQ(peer->records_of("connection").front().find("auth")->find("token")->as_string(), "wt-1");
    auto token_request = server.requests();
    auto it = std::find_if(token_request.begin(), token_request.end(),
                           [](const RecordedRequest& r) { return r.path == "/api/v1/servers/me/token"; });
    ASSERT_NE(it, token_request.end());
    EXPECT_EQ(it->header("x-pylo-machine-id"), kTestMachineId);
    EXPECT_EQ(it->params.find("machineId")->second, kTestMachineId);

    // A second connect while connected and reported online does nothing more.
    reply_status(status_body(true, true));
    ASSERT_TRUE(connect().ok());
    EXPECT_EQ(tokens_issued.load(), 1);
}

// The status reply names the PC "Web Name" (renamed on the website): a connect takes it unless a
// change of the name made here waits, which the service gets first and which stays.
TEST_F(WorkerConnectTest, TheNameAConnectKeepsIsTheNewerChange) {
    struct Case {
        const char* what;
        bool waiting;
        std::string kept;
        std::size_t patches;
    };
    const Case cases[] = {
        {"renamed on the website", false, "Web Name", 0},
        {"renamed here, not yet sent", true, "Desk PC", 1},
    };
    // The service's name, which a PATCH naming the PC replaces.
    auto name = std::make_shared<std::string>();
    auto mutex = std::make_shared<std::mutex>();
    server.on("GET", api_path("/servers/me/status"), [name, mutex](const RecordedRequest&) {
        std::lock_guard lock(*mutex);
        std::string body = status_body(true, false);
        body.replace(body.find(R"("totalRenderTimeSeconds":0)"), 26,
                     R"("totalRenderTimeSeconds":0,"name":)" + json::to_compact(json::Value(*name)));
        return TestReply::json(200, body);
    });
    server.on("PATCH", api_path("/servers/me"), [name, mutex](const RecordedRequest& r) {
        std::lock_guard lock(*mutex);
        if (auto parsed = json::parse(r.body); parsed.ok())
            if (const json::Value* sent = parsed->find("name")) *name = sent->as_string();
        return TestReply::json(200, R"({"success":true,"data":{}})");
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (auto held = replace_worker_stop(*app, std::nullopt)) held->fire();
        ASSERT_TRUE(eventually_true([&] { return status() != WorkerConnectionStatus::Connected; }));
        change_config([](AppConfig& s) { s.server_name = "Desk PC"; });
        {
            std::lock_guard lock(*mutex);
            *name = "Web Name";
        }
        ASSERT_TRUE(write_preferences_mark(app->state().paths, {.pending = c.waiting, .reason = std::nullopt}).ok());
        const std::size_t before = server.requests().size();
        Status connected = connect();
        ASSERT_TRUE(connected.ok()) << connected.error().display();
        auto requests = server.requests();
        std::vector<RecordedRequest> patches;
        for (std::size_t i = before; i < requests.size(); ++i)
            if (requests[i].method == "PATCH") patches.push_back(requests[i]);
        ASSERT_EQ(patches.size(), c.patches);
        if (c.waiting) {
            EXPECT_NE(patches[0].body.find(R"("name":"Desk PC")"), std::string::npos) << patches[0].body;
            EXPECT_EQ(requests[before].method, "PATCH") << "sent before the status is asked for";
        }
        EXPECT_EQ(config().server_name, c.kept);
        EXPECT_FALSE(read_preferences_mark(app->state().paths).value()->pending)
            << read_preferences_mark(app->state().paths).value()->reason.value_or("");
    }
}

TEST_F(WorkerConnectTest, RefusalsBeforeAnySession) {
    change_config([](AppConfig& c) { c.registered_user_id = "someone-else"; });
    reply_status(
        R"({"success":true,"data":{"registered":true,"status":"ACTIVE","slots":{"slots":2,"total":5}}})");
    EXPECT_EQ(connect().error(), AppError::auth("this account does not own an active renderer registration"));
    EXPECT_EQ(secret(SecretKind::WorkerToken), std::nullopt);
    EXPECT_EQ(tokens_issued.load(), 0);
    EXPECT_FALSE(stop_held());

    store_secret(SecretKind::ApiToken, "");
    store_secret(SecretKind::RefreshToken, "");
    EXPECT_EQ(connect().error(), AppError::auth("login required to connect worker"));
}

// A PC that could not render offers itself to nobody: without Wine for the published (Windows)
// renderer, or without the system's FFmpeg for a Linux one, the connect fails before any request.
TEST_F(WorkerConnectTest, APcThatCannotRenderDoesNotConnect) {
    box.set_env("PATH", box.path("empty").string());
    EXPECT_EQ(connect().error(), AppError::process(std::string(kRendererNeedsWine)));

    // A chosen renderer must be a program first; then it needs what its kind needs.
    for (const testing::ProgramCase& c : testing::write_program_cases(box)) {
        change_config([&](AppConfig& cfg) { cfg.renderer_override_path = c.file.string(); });
        const std::string_view expected = !c.program ? kRendererNotAProgram
                                          : platform::is_windows_program(c.file) ? kRendererNeedsWine
                                                                                 : kSystemFfmpegMissing;
        EXPECT_EQ(connect().error(), AppError::process(std::string(expected))) << c.name;
    }

    EXPECT_EQ(tokens_issued.load(), 0);
    EXPECT_FALSE(stop_held());
    EXPECT_EQ(status(), WorkerConnectionStatus::Disconnected);
    EXPECT_TRUE(peer->records_of("connection").empty());
    EXPECT_TRUE(peer->records_of("event").empty());
}

// The session opens its connection to a listener that never answers (the kernel completes the
// TCP connect, nobody answers the client hello), so the time-out is the only outcome however
// slow the machine is.
TEST_F(WorkerConnectTest, APeerThatNeverAnswersTimesOut) {
    boost::asio::io_context listener_context;
    boost::asio::ip::tcp::acceptor silent(listener_context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    WorkerTimings timings = worker_controller(*app).timings();
    timings.startup_wait = std::chrono::seconds(2);
    WorkerTlsOptions tls;
    tls.extra_ca_pem = peer_certificates().ca_pem;
    timings.session.connector = [tls, url = "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) +
                                            "/socket.io/?EIO=4&transport=websocket"](const std::string&) {
        return open_worker_connection(url, tls);
    };
    worker_controller(*app).set_timings(timings);

    Status connected = connect();
    EXPECT_EQ(connected.error(), AppError::process("worker socket connection timeout"));
    EXPECT_FALSE(stop_held());
    // The session saw its stop: the supervisor leaves no loop behind, and the listener loses the
    // connection (when the open had got as far as the TCP connect).
    ASSERT_TRUE(eventually_true([&] { return status() == WorkerConnectionStatus::Disconnected; }));
    EXPECT_TRUE(announced_delays().empty());
    silent.non_blocking(true);
    boost::system::error_code error;
    boost::asio::ip::tcp::socket accepted = silent.accept(error);
    if (!error) {
        accepted.non_blocking(false);
        const timeval limit{30, 0};
        ASSERT_EQ(::setsockopt(accepted.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
        char buffer[4096];
        ssize_t got = 0;
        // The client hello, then the end of the stream (or a reset).
        while ((got = ::recv(accepted.native_handle(), buffer, sizeof buffer, 0)) > 0) {
        }
        EXPECT_TRUE(got == 0 || errno == ECONNRESET) << "the connection stayed open: " << std::strerror(errno);
    } else {
        EXPECT_EQ(error, boost::asio::error::would_block) << error.message();
    }
}

TEST_F(WorkerConnectTest, ARejectionTextPassesThrough) {
    change_config([](AppConfig& c) { c.server_auto_reconnect = false; });
    peer->reject_workers("worker token revoked");
    EXPECT_EQ(connect().error(), AppError::process("worker token revoked"));
    ASSERT_TRUE(
        eventually_true([&] { return logged("Worker socket error: process error: worker token revoked"); }));
    EXPECT_TRUE(eventually_true([&] { return status() == WorkerConnectionStatus::Error; }));
}

TEST_F(WorkerConnectTest, ARefusedConnectionIsAStartupFailure) {
    change_config([](AppConfig& c) { c.server_auto_reconnect = false; });
    // The HTTPS server answers the API but is no WebSocket server.
    use_endpoints(server.origin());
    EXPECT_EQ(connect().error(), AppError::process("worker socket startup failed"));
    ASSERT_TRUE(eventually_true([&] { return status() == WorkerConnectionStatus::Error; }));
}

TEST_F(WorkerConnectTest, TheServiceClosingTheSessionBringsAReconnect) {
    ASSERT_TRUE(connect().ok());
    ASSERT_TRUE(peer->wait_for_type("connection", 1));
    peer->disconnect_namespace();
    ASSERT_TRUE(peer->wait_for_type("connection", 2));
    ASSERT_TRUE(eventually_true([&] { return logged("Worker reconnect attempt completed"); }));
    auto lines = log_messages();
    auto closed = std::find(lines.begin(), lines.end(), "Worker socket closed by remote");
    ASSERT_NE(closed, lines.end());
    ASSERT_NE(closed + 1, lines.end());
    EXPECT_EQ(*(closed + 1), "Worker will reconnect in 10s after socket closed");
    EXPECT_EQ(status(), WorkerConnectionStatus::Connected);
    EXPECT_EQ(tokens_issued.load(), 2);
}

TEST_F(WorkerConnectTest, AFailingPeerGivesTheDelaySequenceFromOneLoop) {
    ASSERT_TRUE(connect().ok());
    peer->reject_workers("try later");
    peer->close_connections();
    // Eight failed connects, each a round of requests: a minute for a loaded machine under the sanitizers.
    ASSERT_TRUE(eventually_true([&] { return announced_delays().size() >= 8; }, std::chrono::seconds(60)));
    ASSERT_TRUE(disconnect().ok());
    std::vector<int> delays = announced_delays();
    ASSERT_GE(delays.size(), 8u);
    EXPECT_EQ(std::vector<int>(delays.begin(), delays.begin() + 8),
              (std::vector<int>{10, 20, 40, 80, 160, 300, 300, 300}));
    // One loop: every announcement after the first follows a failed attempt.
    auto lines = log_messages();
    std::size_t announcements = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with("Worker will reconnect in")) continue;
        if (announcements++ == 0) continue;
        bool after_failure = false;
        for (std::size_t j = i; j-- > 0;) {
            if (lines[j].starts_with("Worker will reconnect in")) break;
            if (lines[j].starts_with("Worker reconnect failed: process error: try later"))
                after_failure = true;
        }
        EXPECT_TRUE(after_failure) << lines[i];
    }
    EXPECT_EQ(count_lines("Worker reconnect attempt completed"), 0u);
}

TEST_F(WorkerConnectTest, AHungDisconnectRequestDoesNotHoldDisconnect) {
    ASSERT_TRUE(connect().ok());
    // A limit long enough for the request to reach the server on a loaded machine; the reply is
    // held until the server stops, far beyond it.
    WorkerTimings timings = worker_controller(*app).timings();
    timings.disconnect_request_limit = std::chrono::seconds(8);
    worker_controller(*app).set_timings(timings);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    server.on("PATCH", api_path("/servers/me"), [this, answered](const RecordedRequest&) {
        server.sleep_unless_stopped(std::chrono::minutes(5));
        answered->store(true);
        return TestReply::json(200, "{}");
    });
    Status disconnected = disconnect();
    ASSERT_TRUE(disconnected.ok()) << disconnected.error().display();
    EXPECT_FALSE(answered->load()) << "disconnect waited for the reply";
    EXPECT_EQ(status(), WorkerConnectionStatus::Disconnected);
    EXPECT_NE(config_file_bytes().find(R"("serverAutoReconnect": false)"), std::string::npos);
    EXPECT_TRUE(logged("Worker disconnected"));
    auto patch = server.requests();
    auto it = std::find_if(patch.begin(), patch.end(),
                           [](const RecordedRequest& r) { return r.method == "PATCH"; });
    ASSERT_NE(it, patch.end()) << "the disconnect request never reached the server";
    EXPECT_EQ(it->body, std::string(R"({"connected":false,"machineId":")") + kTestMachineId + "\"}");
    // The stopped session brings no reconnect.
    ASSERT_TRUE(peer->wait_for_type("disconnect"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(announced_delays().empty());
    EXPECT_EQ(status(), WorkerConnectionStatus::Disconnected);
}

TEST_F(WorkerConnectTest, AnOlderSessionEndingAfterANewerConnectLeavesTheNewerOne) {
    ASSERT_TRUE(connect().ok());
    // Connected locally while the service reports the PC offline: a new session replaces it.
    Status again = connect();
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_TRUE(logged("Worker looked connected locally but server marked it offline; reconnecting"));
    ASSERT_TRUE(peer->wait_for_type("disconnect", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(status(), WorkerConnectionStatus::Connected);
    EXPECT_TRUE(stop_held());
    EXPECT_TRUE(announced_delays().empty());
    // The newer session is still the one a disconnect stops.
    ASSERT_TRUE(disconnect().ok());
    ASSERT_TRUE(peer->wait_for_type("disconnect", 2));
}

// A session that ends while a newer connect is between its status check and the start of its
// own session leaves that connect alone: no status over its `connecting`, no reconnect loop.
TEST_F(WorkerConnectTest, AnOldSessionEndingDuringANewerConnectWritesNothing) {
    ASSERT_TRUE(connect().ok());
    // The second connect's token request is held until the first session has ended.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int>* issued = &tokens_issued;
    server.on("POST", api_path("/servers/me/token"), [issued, &entered, released](const RecordedRequest&) {
        const int n = ++*issued;
        if (n == 2) {
            entered.set_value();
            released.wait();
        }
        return TestReply::json(200, R"({"success":true,"data":{"token":"wt-)" + std::to_string(n) +
                                        R"(","clientId":"client-1"}})");
    });
    std::future<Status> second = std::async(std::launch::async, [this] { return connect(); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // The service closes the first session; its supervisor forgets its handle.
    peer->disconnect_namespace();
    ASSERT_TRUE(eventually_true([&] { return !stop_held(); }));
    release.set_value();
    Status again = second.get();
    ASSERT_TRUE(again.ok()) << again.error().display();
    ASSERT_TRUE(eventually_true([&] { return logged("Worker socket closed by remote"); }));
    // A disconnect now waits for every earlier holder of the worker-control lock.
    ASSERT_TRUE(disconnect().ok());

    EXPECT_EQ(status_history(),
              (std::vector<std::string>{"disconnected", "connecting", "connected", "connecting", "connected",
                                        "disconnected"}));
    EXPECT_TRUE(announced_delays().empty());
    EXPECT_EQ(tokens_issued.load(), 2);
}

// A session accepted and ended before its connect could record it is not reported as connected,
// and turns no automatic reconnection on.
TEST_F(WorkerConnectTest, ASessionEndedBeforeItsConnectRecordsItIsNoSuccess) {
    change_config([](AppConfig& c) { c.server_auto_reconnect = false; });
    peer->ignore_workers();
    std::future<Status> connecting = std::async(std::launch::async, [this] { return connect(); });
    // The session has asked for the namespace: its connect waits for the report.
    ASSERT_TRUE(peer->wait_for_type("packet"));
    // Held as a slower connect would hold it, so that the first cannot record its session yet.
    AsyncMutex::Guard held = run(worker_controller(*app).control_lock().lock());
    // The service accepts the session and leaves the namespace at once.
    peer->emit_raw(R"(0/workers,{"sid":"s-1"})");
    peer->emit_raw("1/workers,");
    ASSERT_TRUE(eventually_true([&] { return !stop_held(); }));
    held.unlock();

    Status connected = connecting.get();
    ASSERT_FALSE(connected.ok()) << "an ended session reported as connected";
    EXPECT_EQ(connected.error(), AppError::process("worker socket startup failed"));
    ASSERT_TRUE(eventually_true([&] { return logged("Worker socket closed by remote"); }));
    EXPECT_TRUE(eventually_true([&] { return status() == WorkerConnectionStatus::Disconnected; }));
    EXPECT_NE(config_file_bytes().find(R"("serverAutoReconnect": false)"), std::string::npos);
}

TEST_F(WorkerConnectTest, ThePeerRestartedMidSessionTheWorkerComesBack) {
    ASSERT_TRUE(connect().ok());
    const std::uint16_t port = peer->port();
    peer->kill();
    delete peer;
    peer = nullptr;
    ASSERT_TRUE(eventually_true(
        [&] { return logged("Worker socket closed by remote") || count_lines("Worker socket error:") > 0; }));
    SocketIoPeer::Options options;
    options.port = port;
    peer = new SocketIoPeer(options);
    peer->forward_to(server);
    ASSERT_TRUE(peer->wait_for_type("connection", 1, std::chrono::seconds(20)));
    ASSERT_TRUE(eventually_true([&] { return status() == WorkerConnectionStatus::Connected; }));
    EXPECT_TRUE(eventually_true([&] { return logged("Worker reconnect attempt completed"); }));
}

TEST_F(WorkerConnectTest, StartupSyncConnectsOnlyWhenAsked) {
    run(startup_sync(*app));
    EXPECT_EQ(status(), WorkerConnectionStatus::Connected);
    ASSERT_TRUE(disconnect().ok());

    change_config([](AppConfig& c) { c.connect_worker_on_launch = false; });
    const std::size_t before = requests_to(api_path("/servers/me/status"));
    run(startup_sync(*app));
    EXPECT_EQ(requests_to(api_path("/servers/me/status")), before + 1);
    EXPECT_EQ(status(), WorkerConnectionStatus::Disconnected);

    // A trailing blank makes the ids differ.
    change_config([](AppConfig& c) {
        c.connect_worker_on_launch = true;
        c.registered_user_id = "u-1 ";
    });
    reply_status(
        R"({"success":true,"data":{"registered":true,"status":"ACTIVE","slots":{"slots":2,"total":5}}})");
    run(startup_sync(*app));
    EXPECT_EQ(status(), WorkerConnectionStatus::Disconnected);
}

TEST_F(WorkerConnectTest, StartupSyncSignedOutDoesNothingAndAFailureIsOneLine) {
    store_secret(SecretKind::ApiToken, "");
    store_secret(SecretKind::RefreshToken, "");
    const std::size_t requests = server.request_count();
    run(startup_sync(*app));
    EXPECT_EQ(server.request_count(), requests);
    EXPECT_TRUE(log_messages().empty());

    sign_in();
    server.on("GET", api_path("/servers/me/status"), TestReply::json(500, "{}"));
    run(startup_sync(*app));
    EXPECT_EQ(
        log_messages(),
        std::vector<std::string>{
            "Failed to refresh renderer registration on startup: API error: 500 Internal Server Error"});
    EXPECT_EQ(status(), WorkerConnectionStatus::Disconnected);

    app->clear();
    reply_status(status_body(true, false));
    peer->reject_workers("no capacity");
    change_config([](AppConfig& c) { c.server_auto_reconnect = false; });
    run(startup_sync(*app));
    EXPECT_TRUE(logged("Failed to auto-connect renderer on startup: process error: no capacity"));
}

TEST_F(WorkerConnectTest, TrayTasksLogTheirFailuresAndRebuildTheMenu) {
    store_secret(SecretKind::ApiToken, "");
    store_secret(SecretKind::RefreshToken, "");
    int refreshes = app->tray_refreshes();
    run(connect_worker_from_tray(*app));
    EXPECT_TRUE(logged(
        "Failed to connect Server Worker from tray: authentication error: login required to connect worker"));
    EXPECT_GT(app->tray_refreshes(), refreshes);

    write_file(app->state().paths.config_file, "{ not json");
    refreshes = app->tray_refreshes();
    run(disconnect_worker_from_tray(*app));
    EXPECT_EQ(count_lines("Failed to disconnect Server Worker from tray: JSON error: "), 1u);
    EXPECT_GT(app->tray_refreshes(), refreshes);
}

TEST_F(WorkerConnectTest, SignOutReachesTheDisconnectThroughItsLink) {
    ASSERT_TRUE(connect().ok());
    Status done = run(app->state().worker().disconnect_worker(*app));
    ASSERT_TRUE(done.ok()) << done.error().display();
    EXPECT_TRUE(logged("Worker disconnected"));
    EXPECT_EQ(status(), WorkerConnectionStatus::Disconnected);
    EXPECT_FALSE(stop_held());
}

} // namespace
} // namespace pylo::testing
