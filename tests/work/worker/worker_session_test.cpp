// The worker session against a scripted in-memory connection: the handshake, the held-job
// slot, cancel matching and every way a session ends.

#include "platform/http_client.h"
#include "support/https_server.h"
#include "work/worker/engine_io.h"
#include "work/worker/worker_session.h"
#include "work/worker/worker_test_support.h"

#include <algorithm>

namespace pylo::testing {
namespace {

using namespace std::chrono_literals;

// Sends one request and counts its end in the shared counter, whether it succeeded, failed or was
// cancelled. The client and the counter are held by shared pointers in the coroutine, so they
// outlive the loop that spawned it.
asio::awaitable<void> slow_transfer(std::shared_ptr<HttpClient> client, HttpRequest request,
                                    std::shared_ptr<std::atomic<int>> ended) {
    (void)co_await client->async_send(std::move(request));
    ended->fetch_add(1);
}

// Drives one worker_session_task at a time from the test thread. start() spawns it on the runtime,
// the scripted connection feeds it frames and keeps what it wrote, the job starter records the
// jobs it was given, and the result arrives through a future. The usual order is start, accept,
// then events, then an ending and finished().
class WorkerSessionTest : public WorkerTest {
  protected:
    // Starts a session on the scripted connection.
    void start(std::chrono::milliseconds idle = std::chrono::seconds(90)) {
        // The test keeps the firing end and the session gets the receiving end. The startup report
        // below is split the same way, with the sender going to the session.
        auto [signal, receiver] = StopSignal::create();
        stop.emplace(std::move(signal));
        auto [sender, report] = make_startup_report();
        startup.emplace(std::move(report));
        WorkerSessionOptions options;
        options.idle_timeout = idle;
        options.job_starter = jobs->starter();
        // The pointer is captured by value, so a test that later puts a new connection in the
        // member does not change the one this session uses.
        auto connection = this->connection;
        options.connector =
            [connection](
                const std::string& url) -> asio::awaitable<Result<std::shared_ptr<WorkerConnection>>> {
            (void)url;
            co_return std::shared_ptr<WorkerConnection>(connection);
        };
        auto promise = std::make_shared<std::promise<SessionResult>>();
        // The future is taken before the task is spawned and replaces that of an earlier session,
        // so that session's result must have been read by then.
        result = promise->get_future();
        spawn(runtime->executor(), worker_session_task(*app, "secret-token", std::move(receiver), std::move(sender),
                                                std::move(options), promise));
    }

    // Opens and accepts the namespace; the frames so far are the connect packet and worker:ready.
    void accept() {
        // This is the Engine.IO open packet; the 40 packet after it accepts the /workers
        // namespace. Both can be queued at once because the session reads them in order.
        connection->push_text(
            R"(0{"sid":"s1","pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
        connection->push_text(R"(40/workers,{"sid":"n1"})");
        // Later frame counts and indexes build on these two frames, so a test's first own frame is
        // number three, at index 2.
        ASSERT_TRUE(connection->wait_written(2));
    }

    void assign(std::string_view id, std::optional<std::string> attempt = std::nullopt) {
        json::Value event = json::Value::array();
        event.push("job:assigned").push(job_payload(id, std::move(attempt)));
        connection->push_text("42/workers," + json::to_compact(event));
    }

    // The id is pasted into the JSON text without escaping, so it must not hold quotes or
    // backslashes.
    void cancel(std::string_view id) {
        connection->push_text(std::string(R"(42/workers,["job:cancel",{"jobId":")") + std::string(id) +
                              "\"}]");
    }

    // Call this once per start(): get() empties the future. When the wait times out the
    // expectation fails, but get() still blocks until the session ends.
    SessionResult finished() {
        EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return result.get();
    }

    // The session handles frames one at a time: a ping answered means everything before it was handled.
    void sync() {
        auto pongs = [&] {
            auto frames = connection->written();
            return std::count(frames.begin(), frames.end(), std::string("3"));
        };
        // The count is compared with its value before the ping, since earlier pings may have left
        // pongs. No earlier ping may still be unanswered here, or its pong would be taken for this
        // one and sync would return too soon.
        const auto before = pongs();
        connection->push_text("2");
        // Frames go out in queue order: once the pong is written, so is everything before it.
        ASSERT_TRUE(eventually([&] { return pongs() > before; }));
    }

    std::shared_ptr<ScriptedConnection> connection = std::make_shared<ScriptedConnection>();
    std::unique_ptr<RecordingJobStarter> jobs = std::make_unique<RecordingJobStarter>();
    std::optional<StopSignal> stop;
    std::optional<StartupReportReceiver> startup;
    std::future<SessionResult> result;
};

TEST_F(WorkerSessionTest, AuthenticatesAnswersPingsAndReportsAcceptanceOnce) {
    start();
    accept();
    connection->push_text("2");
    connection->push_text("2probe");
    connection->push_text("3");
    // The binary frame, like the probe ping and the stray pong before it, gets no answer and does
    // not end the session.
    connection->push(InboundFrame{InboundFrame::Kind::Binary, "\x01"});
    connection->push_text(R"(40/workers,{"sid":"n2"})");
    // Four frames are the connect packet, worker:ready, the pong for the plain ping and a second
    // worker:ready for the repeated accept. Waiting for them first keeps sync() from counting the
    // earlier ping's pong as its own.
    ASSERT_TRUE(connection->wait_written(4));
    sync();
    EXPECT_EQ(
        connection->written(),
        (std::vector<std::string>{
            R"(40/workers,{"gpu":"Unknown","machineName":"Pylo Desktop","os":"Windows x86_64","protocolVersion":3,"token":"secret-token"})",
            R"(42/workers,["worker:ready"])", "3", R"(42/workers,["worker:ready"])", "3"}));
    EXPECT_EQ(worker_status(), WorkerConnectionStatus::Connected);
    // The report is kept until it is asked for, so it can be read long after the handshake.
    auto outcome = run(startup->wait_for(std::chrono::seconds(1)));
    EXPECT_TRUE(std::holds_alternative<startup::Accepted>(outcome));
    stop->fire();
    auto ended = finished();
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(*ended, WorkerSessionEnd::Stopped);
    // The session writes no log line of its own about its start or end.
    EXPECT_TRUE(log_messages().empty());
}

// Transfers run on the HTTP client's own thread: with sixteen slow ones going (more than the
// blocking pool has threads), the session's steps on the pool still run, so it authenticates,
// reports its acceptance and answers pings.
TEST_F(WorkerSessionTest, AuthenticatesAndAnswersPingsWhileSixteenTransfersRun) {
    // Two servers, eight transfers each, all served at once; about a minute each, so that none
    // ends by itself while a loaded machine starts the session.
    HttpsServer first, second;
    // 4 MiB in pieces of 16 KiB makes 256 pieces, and at 250 ms apiece a transfer lasts about 64
    // seconds.
    for (HttpsServer* server : {&first, &second})
        server->on("GET", "/slow", TestReply::streamed(StreamedBody::of(4u << 20).pieces_of(16 * 1024).paced(250ms)));
    HttpClientOptions options;
    // The two servers have a CA each, so the client must be given both to reach both.
    options.extra_ca_pem = first.ca_pem() + "\n" + second.ca_pem();
    std::shared_ptr<HttpClient> client = HttpClient::create(options).value();
    CancelToken cancel;
    auto ended = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 16; ++i) {
        HttpRequest request = HttpRequest::get((i % 2 ? second : first).url("/slow"));
        // All sixteen requests share this token, so a single cancel ends them together.
        request.cancel = cancel;
        spawn(runtime->executor(), slow_transfer(client, std::move(request), ended));
    }
    // The session must not start before all sixteen transfers are under way, or it could finish
    // its handshake while the client is still idle and prove nothing.
    ASSERT_TRUE(first.wait_for_requests(8, 60s)) << "eight transfers never all reached the first server";
    ASSERT_TRUE(second.wait_for_requests(8, 60s)) << "eight transfers never all reached the second server";

    start();
    accept();
    sync();
    auto outcome = run(startup->wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(std::holds_alternative<startup::Accepted>(outcome));
    EXPECT_EQ(worker_status(), WorkerConnectionStatus::Connected);
    // None has ended yet, so all sixteen were running throughout the handshake and the ping.
    EXPECT_EQ(ended->load(), 0);

    cancel.cancel();
    // The cancelled transfers are waited for, so that none is still running when the servers and
    // the client go away.
    EXPECT_TRUE(eventually([&] { return ended->load() == 16; }));
    stop->fire();
    auto end = finished();
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, WorkerSessionEnd::Stopped);
}

TEST_F(WorkerSessionTest, EachEndingAndItsEffectOnAHeldJob) {
    // A stop or an end by the service cancels the held job and drops the connection. A read error
    // does neither: the session fails, but the job runs on and keeps its writer.
    enum class How { Stop, CloseFrame, EndOfStream, NamespaceDisconnect, ReadError };
    struct Case {
        How how;
        std::optional<WorkerSessionEnd> end; // none: an error
        bool job_cancelled;
        bool connection_dropped;
    } cases[] = {
        {How::Stop, WorkerSessionEnd::Stopped, true, true},
        {How::CloseFrame, WorkerSessionEnd::ClosedByService, true, true},
        {How::EndOfStream, WorkerSessionEnd::ClosedByService, true, true},
        {How::NamespaceDisconnect, WorkerSessionEnd::ClosedByService, true, true},
        {How::ReadError, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.how));
        // A fresh connection and job starter keep frames and jobs of the previous round out of
        // this one's counts. They must be in place before start(), which hands them to the
        // session.
        connection = std::make_shared<ScriptedConnection>();
        jobs = std::make_unique<RecordingJobStarter>();
        start();
        accept();
        assign("j1");
        // The job must be held before the ending is triggered; otherwise a stop could overtake the
        // assignment and there would be no job to check.
        ASSERT_TRUE(eventually([&] { return jobs->count() == 1; }));
        switch (c.how) {
        case How::Stop:
            stop->fire();
            break;
        case How::CloseFrame:
            connection->push(InboundFrame{InboundFrame::Kind::Close, {}});
            break;
        case How::EndOfStream:
            connection->push(InboundFrame{InboundFrame::Kind::End, {}});
            break;
        case How::NamespaceDisconnect:
            connection->push_text("41/workers,");
            break;
        case How::ReadError:
            connection->push(InboundFrame{InboundFrame::Kind::Error, "connection reset"});
            break;
        }
        SessionResult ended = finished();
        if (c.end) {
            ASSERT_TRUE(ended.ok()) << ended.error().display();
            EXPECT_EQ(*ended, *c.end);
        } else {
            ASSERT_FALSE(ended.ok());
            EXPECT_EQ(ended.error(), AppError::websocket("connection reset"));
        }
        EXPECT_EQ(jobs->job(0).cancel.cancelled(), c.job_cancelled);
        EXPECT_EQ(connection->dropped(), c.connection_dropped);
        if (!c.connection_dropped) {
            // The job goes on reporting through the old connection.
            ASSERT_TRUE(emit_bare_worker_event(jobs->job(0).writer, "worker:probe").ok());
            // The probe is the third frame, after the connect packet and worker:ready, so the
            // writer still works though the session is over.
            EXPECT_TRUE(connection->wait_written(3));
        }
    }
}

TEST_F(WorkerSessionTest, HoldsOneJobAndRefusesAnotherWhileBusy) {
    start();
    accept();
    assign("j1", "a1");
    // A blank attempt counts as none, so the refusal below names the job id j2 as its attemptId.
    assign("j2", "  ");
    sync();
    ASSERT_EQ(jobs->count(), 1u);
    EXPECT_EQ(jobs->job(0).job.id, "j1");
    EXPECT_EQ(jobs->job(0).worker_token, "secret-token");
    EXPECT_EQ(active_job_id(), "j1");
    auto frames = connection->written();
    // The frames are the connect packet, worker:ready, the refusal of j2 and the pong of sync().
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(
        frames[2],
        R"(42/workers,["worker:error",{"attemptId":"j2","error":"Worker is already rendering another job","jobId":"j2"}])");
    // The refused job leaves no log line; it is reported to the service only.
    EXPECT_EQ(log_messages(), std::vector<std::string>{"Worker job assigned j1"});
    EXPECT_FALSE(jobs->job(0).cancel.cancelled());

    // Once the job task has emptied the slot the next job is taken.
    jobs->finish(*app, *runtime, 0);
    assign("j3");
    // The second job proves that the refusal of j2 did not end the session and that the slot can
    // be used again.
    ASSERT_TRUE(eventually([&] { return jobs->count() == 2; }));
    EXPECT_EQ(jobs->job(1).job.id, "j3");
    EXPECT_EQ(active_job_id(), "j3");
    stop->fire();
    (void)finished();
}

TEST_F(WorkerSessionTest, CancelMatchesTheHeldJobOnly) {
    start();
    accept();
    cancel("j1"); // nothing held
    assign("j1");
    cancel("j2");
    connection->push_text(R"(42/workers,["job:cancel"])"); // the empty id
    // Nothing visible follows from a cancel that matches no job, so the checks below mean
    // something only once the session has handled all of these frames.
    sync();
    ASSERT_EQ(jobs->count(), 1u);
    EXPECT_FALSE(jobs->job(0).cancel.cancelled());
    // A cancel that does not match is not logged either.
    EXPECT_EQ(log_messages(), std::vector<std::string>{"Worker job assigned j1"});
    cancel("j1");
    sync();
    EXPECT_TRUE(jobs->job(0).cancel.cancelled());
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{"Worker job assigned j1", "Worker job cancel requested j1"}));
    // Cancelling does not empty the slot.
    assign("j9");
    // Without this the count would still be 1 simply because j9 had not been read yet.
    sync();
    EXPECT_EQ(jobs->count(), 1u);
    stop->fire();
    (void)finished();
}

// A job that cannot be decoded ends the session the way a read error does: the job already held is
// not cancelled and its connection stays up for its reports.
TEST_F(WorkerSessionTest, AnUndecodableJobEndsTheSessionWithAJsonErrorLeavingTheHeldJob) {
    start();
    accept();
    assign("j1");
    connection->push_text(R"(42/workers,["job:assigned",{"renderMode":"REPLAY"}])");
    SessionResult ended = finished();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), AppError::json("missing field `id`"));
    EXPECT_FALSE(jobs->job(0).cancel.cancelled());
    EXPECT_FALSE(connection->dropped());

    // The first session is over, so a second one needs its own connection. Here the event has no
    // payload at all, which gives the same kind of error as a payload without an id.
    connection = std::make_shared<ScriptedConnection>();
    start();
    accept();
    connection->push_text(R"(42/workers,["job:assigned"])");
    ended = finished();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().kind(), AppError::Kind::Json);
}

TEST_F(WorkerSessionTest, RejectionReachesTheWaitingConnectAndEndsTheSession) {
    start();
    // An open packet without its JSON is enough to go on: the session ends on the rejection that
    // follows, not on this frame.
    connection->push_text("0");
    connection->push_text(R"(44/workers,{"message":"invalid worker token"})");
    SessionResult ended = finished();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), AppError::process("invalid worker token"));
    // The rejection text goes two ways, as the error of the session and as the outcome for whoever
    // waits for the startup.
    auto outcome = run(startup->wait_for(std::chrono::seconds(1)));
    ASSERT_TRUE(std::holds_alternative<startup::Rejected>(outcome));
    EXPECT_EQ(std::get<startup::Rejected>(outcome).message, "invalid worker token");
}

TEST_F(WorkerSessionTest, SilenceEndsTheSessionWhilePingsKeepItAlive) {
    start(std::chrono::milliseconds(2000));
    accept();
    assign("j1");
    // Pings closer than the idle time keep the session up well past it.
    for (int i = 0; i < 10; ++i) {
        // Ten pings 250 ms apart take at least 2.5 seconds, longer than the 2 second idle limit.
        // The session can last that long only if a received frame restarts the limit, and each gap
        // leaves ample room for a slow machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        connection->push_text("2");
    }
    // A wait of zero only asks whether the session has ended. From here no more frames come, so
    // the idle limit runs out within the 10 seconds finished() allows.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    SessionResult ended = finished();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), AppError::process("worker socket idle timeout after 2s"));
    // Unlike a read error, silence cancels the held job and drops the connection.
    EXPECT_TRUE(jobs->job(0).cancel.cancelled());
    EXPECT_TRUE(connection->dropped());
}

// Spawns the task by hand because start() always supplies a connector that succeeds. The session
// ends without sending a report, and the waiting side must then see Closed at once instead of
// waiting out its second.
TEST_F(WorkerSessionTest, AFailedConnectionClosesTheReportWithoutOne) {
    auto [signal, receiver] = StopSignal::create();
    auto [sender, report] = make_startup_report();
    WorkerSessionOptions options;
    options.connector = [](const std::string&) -> asio::awaitable<Result<std::shared_ptr<WorkerConnection>>> {
        co_return AppError::websocket("connect: Connection refused");
    };
    auto promise = std::make_shared<std::promise<SessionResult>>();
    result = promise->get_future();
    spawn(runtime->executor(),
          worker_session_task(*app, "t", std::move(receiver), std::move(sender), std::move(options), promise));
    SessionResult ended = finished();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), AppError::websocket("connect: Connection refused"));
    auto outcome = run(report.wait_for(std::chrono::seconds(1)));
    EXPECT_TRUE(std::holds_alternative<startup::Closed>(outcome));
}

TEST_F(WorkerSessionTest, ABadApiBaseFailsBeforeAnyConnection) {
    // The settings pin apiUrl to the endpoints: point the endpoints at a plain address instead.
    state_options.endpoints.api_base_url = "http://plain.example/api/v1";
    // The app is rebuilt so that it takes up the changed endpoints, and this must come before
    // start(), which passes the app to the session.
    app = std::make_unique<RecordingApp>(box, state_options);
    start();
    SessionResult ended = finished();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), AppError::invalid_input("worker socket URL must use HTTPS"));
}

TEST_F(WorkerSessionTest, AWriterThatFailedClosesTheQueueAndTheNextFrameEndsTheSession) {
    start();
    accept();
    // Writes fail only from here on, after accept() has seen both handshake frames go out.
    connection->fail_writes();
    connection->push_text("2"); // its pong fails to be written: the writer task ends
    // A single further ping might be handled before the writer task has ended and closed the
    // queue, and its pong would then be queued without an error. So a new ping is pushed on each
    // try until one meets the closed queue.
    ASSERT_TRUE(eventually([&] {
        connection->push_text("2");
        return result.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
    }));
    // The loop has already seen the result ready, so get() returns without blocking.
    SessionResult ended = result.get();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), AppError::process("worker socket writer is closed"));
}

// The signal has two ways to end a wait: the flag is set, or the sender is destroyed. A caller
// must therefore ask cancelled() after the wait to learn which it was.
TEST(WorkerJobSlot, CancelSignalIsLevelTriggeredAndEndsWithItsSender) {
    auto runtime = Runtime::create(1, 1);
    auto [sender, receiver] = make_job_cancel_signal();
    EXPECT_FALSE(receiver.cancelled());
    sender.cancel();
    // A wait that starts after the flag was set completes at once.
    block_on(**runtime, receiver.wait());
    EXPECT_TRUE(receiver.cancelled());

    auto [sender2, receiver2] = make_job_cancel_signal();
    { JobCancelSender gone = std::move(sender2); }
    // The sender was destroyed in the block above without cancelling, so this wait ends with the
    // flag still unset.
    block_on(**runtime, receiver2.wait());
    EXPECT_TRUE(receiver2.sender_gone());
    EXPECT_FALSE(receiver2.cancelled());
}

} // namespace
} // namespace pylo::testing
