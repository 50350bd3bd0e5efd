// The worker session over TLS against the real Socket.IO 4.8 server of tests/peer/.

#include "work/worker/socketio_peer.h"
#include "work/worker/worker_session.h"
#include "work/worker/worker_test_support.h"


namespace pylo::testing {
namespace {

// Runs a worker session over a real TLS socket and checks both ends of it: the packets and events
// the peer recorded, and the startup report and final result the session produced. One peer serves
// the whole suite, so SetUp resets it before pointing the app's endpoints and CA at it. A test
// calls start(), which spawns the session on the runtime, then waits on startup_outcome() for the
// verdict on the connection, drives the peer, and takes the session's end from finished(). Jobs
// the session accepts land in the recorder and stay unfinished, so the slot remains taken until
// the session ends.
class WorkerSocketPeerTest : public WorkerTest {
  protected:
    static void SetUpTestSuite() {
        SocketIoPeer::Options options;
        options.ping_interval = std::chrono::milliseconds(1000);
        options.ping_timeout = std::chrono::milliseconds(3000);
        peer = new SocketIoPeer(options);
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }

    // The endpoints and the CA must be in state_options before the base SetUp runs, because that
    // call builds the app from them. Set afterwards, they would not reach the state.
    void SetUp() override {
        peer->reset();
        state_options.endpoints.api_base_url = peer->api_base();
        state_options.endpoints.web_base_url = peer->origin();
        state_options.extra_ca_pem = peer_certificates().ca_pem;
        WorkerTest::SetUp();
    }

    // A session still running is stopped and given up to 10 seconds to end while the app and the
    // recorder it refers to are alive; the base then stops the runtime. After finished() the
    // future is no longer valid, so the wait is skipped.
    void TearDown() override {
        if (stop) stop->fire();
        if (result.valid()) (void)result.wait_for(std::chrono::seconds(10));
        WorkerTest::TearDown();
    }

    // Can be called again once the previous session has ended: stop, startup and result are all
    // replaced. The promise is shared because the session task fulfils it long after this method
    // has returned.
    void start(std::string token = "tok-1", std::chrono::milliseconds idle = kWorkerIdleTimeout) {
        auto [signal, receiver] = StopSignal::create();
        stop.emplace(std::move(signal));
        auto [sender, report] = make_startup_report();
        startup.emplace(std::move(report));
        WorkerSessionOptions options;
        options.job_starter = jobs.starter();
        options.idle_timeout = idle;
        auto promise = std::make_shared<std::promise<SessionResult>>();
        result = promise->get_future();
        spawn(runtime->executor(), worker_session_task(*app, std::move(token), std::move(receiver),
                                                     std::move(sender), std::move(options), promise));
    }

    // The TLS handshake and the upgrade take seconds on a loaded machine.
    StartupOutcome startup_outcome() { return run(startup->wait_for(std::chrono::seconds(60))); }

    // get() takes the result out and leaves the future invalid, so this is called once per
    // start().
    SessionResult finished() {
        EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return result.get();
    }

    static SocketIoPeer* peer;
    RecordingJobStarter jobs;
    std::optional<StopSignal> stop;
    std::optional<StartupReportReceiver> startup;
    std::future<SessionResult> result;
};

SocketIoPeer* WorkerSocketPeerTest::peer = nullptr;

TEST_F(WorkerSocketPeerTest, SendsTheExactAuthObjectAndIsAccepted) {
    change_config([](AppConfig& c) {
        c.server_gpu = " RTX 3060 ";
        c.server_name = " Rig ";
    });
    start();
    ASSERT_TRUE(std::holds_alternative<startup::Accepted>(startup_outcome()));
    ASSERT_TRUE(peer->wait_for_event("worker:ready"));
    auto packets = peer->records_of("packet");
    ASSERT_FALSE(packets.empty());
    // The leading 0 is the Socket.IO CONNECT type, followed by the namespace and the auth object.
    // The GPU name is sent trimmed, while the machine name keeps the spaces it has in the
    // settings: " Rig " stays " Rig ".
    EXPECT_EQ(
        packets.front().find("data")->as_string(),
        R"(0/workers,{"gpu":"RTX 3060","machineName":" Rig ","os":"Windows x86_64","protocolVersion":3,"token":"tok-1"})");
    auto connections = peer->records_of("connection");
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections.front().find("auth")->find("token")->as_string(), "tok-1");
    EXPECT_EQ(worker_status(), WorkerConnectionStatus::Connected);
    EXPECT_EQ(peer->event_names(), std::vector<std::string>{"worker:ready"});
}

TEST_F(WorkerSocketPeerTest, AssignedJobsReachTheJobStarterAndRefusalsReachThePeer) {
    start();
    ASSERT_TRUE(std::holds_alternative<startup::Accepted>(startup_outcome()));
    peer->emit("job:assigned", job_payload("j1", "a1"));
    ASSERT_TRUE(eventually([&] { return jobs.count() == 1; }));
    EXPECT_EQ(jobs.job(0).job.id, "j1");
    EXPECT_EQ(jobs.job(0).job.attempt_id, "a1");
    // j1 still holds the slot because the recorder does not finish jobs, so j2 has to be refused
    // with an error that names j2 and leaves j1 running.
    peer->emit("job:assigned", job_payload("j2"));
    ASSERT_TRUE(peer->wait_for_event("worker:error"));
    auto errors = peer->records_of("event");
    const json::Value& refusal = errors.back().find("args")->as_array().front();
    EXPECT_EQ(refusal.find("jobId")->as_string(), "j2");
    EXPECT_EQ(refusal.find("error")->as_string(), "Worker is already rendering another job");
    peer->emit("job:cancel", json::Value::object().add("jobId", "j1"));
    ASSERT_TRUE(eventually([&] { return jobs.job(0).cancel.cancelled(); }));
    // A job task's reports reach the peer through the writer it was given.
    ASSERT_TRUE(emit_worker_heartbeat(jobs.job(0).writer, jobs.job(0).job).ok());
    ASSERT_TRUE(peer->wait_for_event("worker:heartbeat"));
}

TEST_F(WorkerSocketPeerTest, TheServiceEndingTheConnectionOrTheNamespaceClosesTheSession) {
    enum class How { Close, NamespaceDisconnect, Drop };
    for (How how : {How::Close, How::NamespaceDisconnect, How::Drop}) {
        SCOPED_TRACE(static_cast<int>(how));
        // The recorder keeps the jobs of earlier passes, so the new job is recognised by the count
        // going up by one, and the last entry is the one this pass must see cancelled.
        const std::size_t before = jobs.count();
        start();
        ASSERT_TRUE(std::holds_alternative<startup::Accepted>(startup_outcome()));
        peer->emit("job:assigned", job_payload("held"));
        ASSERT_TRUE(eventually([&] { return jobs.count() == before + 1; }));
        switch (how) {
        case How::Close:
            peer->close_connections();
            break;
        case How::NamespaceDisconnect:
            peer->disconnect_namespace();
            break;
        case How::Drop:
            peer->drop_connections();
            break;
        }
        SessionResult ended = finished();
        // All three endings, even the dropped connection, count as an orderly end by the service
        // and not as an error.
        ASSERT_TRUE(ended.ok()) << ended.error().display();
        EXPECT_EQ(*ended, WorkerSessionEnd::ClosedByService);
        EXPECT_TRUE(jobs.job(jobs.count() - 1).cancel.cancelled());
        stop.reset();
        peer->reset();
    }
}

TEST_F(WorkerSocketPeerTest, AnswersPingsAtOneSecondAndTimesOutWhenThePeerFallsSilent) {
    start("tok-1", std::chrono::seconds(3));
    ASSERT_TRUE(std::holds_alternative<startup::Accepted>(startup_outcome()));
    // Two pongs at a ping interval of one second show that the session replies repeatedly. The
    // zero-length wait below then returns timeout, which means that the session has not ended.
    ASSERT_TRUE(peer->wait_for_type("pong", 2, std::chrono::seconds(10)));
    EXPECT_TRUE(peer->records_of("disconnect").empty());
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    peer->silence();
    SessionResult ended = finished();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), AppError::process("worker socket idle timeout after 3s"));
}

TEST_F(WorkerSocketPeerTest, WebSocketPingFramesCountAsTraffic) {
    start("tok-1", std::chrono::seconds(2));
    ASSERT_TRUE(std::holds_alternative<startup::Accepted>(startup_outcome()));
    peer->silence();
    // Eight rounds of 400 ms make 3.2 seconds, longer than the 2 second idle limit. With the
    // peer's own pings silenced, the session outlives the loop only if WebSocket ping frames
    // restart the idle clock. Once they stop, the same limit ends it.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        peer->ws_ping();
    }
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    SessionResult ended = finished();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), AppError::process("worker socket idle timeout after 2s"));
}

TEST_F(WorkerSocketPeerTest, ARejectionCarriesTheServiceText) {
    peer->reject_workers("worker token revoked");
    start();
    auto outcome = startup_outcome();
    ASSERT_TRUE(std::holds_alternative<startup::Rejected>(outcome));
    EXPECT_EQ(std::get<startup::Rejected>(outcome).message, "worker token revoked");
    // The same text is delivered twice: in the startup report for whoever waits for the
    // connection, and as the error the session ends with.
    SessionResult ended = finished();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), AppError::process("worker token revoked"));
}

TEST_F(WorkerSocketPeerTest, AnUntrustedCertificateIsRefusedBeforeTheTokenIsSent) {
    SocketIoPeer::Options options;
    options.trusted = false;
    SocketIoPeer impostor(options);
    state_options.endpoints.api_base_url = impostor.api_base();
    // The app from SetUp was built with the shared peer's address, so it is built again after the
    // endpoint changes. The CA in state_options stays the same, and the impostor's certificate
    // does not chain to it.
    app = std::make_unique<RecordingApp>(box, state_options);
    start("never-sent");
    SessionResult ended = finished();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().kind(), AppError::Kind::WebSocket);
    EXPECT_NE(ended.error().message().find("TLS handshake"), std::string::npos) << ended.error().message();
    // The session ended without a verdict from the service, so the report is Closed and not
    // Rejected. The empty records below show that no packet, and so no token, got through.
    EXPECT_TRUE(std::holds_alternative<startup::Closed>(startup_outcome()));
    EXPECT_TRUE(impostor.records_of("packet").empty());
    EXPECT_TRUE(impostor.records_of("connection").empty());
}

} // namespace
} // namespace pylo::testing
