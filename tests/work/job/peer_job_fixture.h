#pragma once
// Whole render jobs against the real Socket.IO peer: the peer speaks for the service and forwards
// to the local HTTPS server, which serves the inputs and takes the upload; connect() starts a
// worker session whose job starter runs real render jobs with the fixture's timings.

#include "support/https_server.h"
#include "work/job/job_task.h"
#include "work/worker/socketio_peer.h"
#include "work/worker/worker_session.h"
#include "work/worker/worker_test_support.h"

#include <filesystem>
#include <future>
#include <optional>
#include <string_view>

namespace pylo::testing {

class PeerJobTest : public WorkerTest {
  protected:
    static void SetUpTestSuite() { peer = new SocketIoPeer(); }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }

    // The peer in front of `server`, trusted, then the worker test's state.
    void SetUp() override;
    void TearDown() override;

    // Starts the session and waits until the service has accepted it.
    void connect();

    std::filesystem::path job_folder(std::string_view id);

    static SocketIoPeer* peer;
    HttpsServer server;
    JobTaskTimings timings;
    std::optional<StopSignal> stop;
    std::optional<StartupReportReceiver> startup;
    std::future<SessionResult> session;
};

// The first argument of a recorded event.
const json::Value& first_arg(const json::Value& record);

} // namespace pylo::testing
