/*
 * Connects a worker session to a shared Socket.IO peer that passes other requests on to the test's
 * HTTPS server. SetUp resets the peer and fills in the state options before the base class uses
 * them. connect() then starts the session and waits until it is accepted, and TearDown stops it
 * before the base class clears up.
 */
#include "peer_job_fixture.h"

#include <unistd.h>

namespace pylo::testing {

using namespace std::chrono_literals;

// Shared by all tests of the class and null at first, so it must be set before SetUp runs.
SocketIoPeer* PeerJobTest::peer = nullptr;

void PeerJobTest::SetUp() {
    peer->reset();
    peer->forward_to(server);
    state_options.endpoints.api_base_url = peer->api_base();
    state_options.endpoints.web_base_url = peer->origin();
    state_options.extra_ca_pem = peer_certificates().ca_pem + "\n" + server.ca_pem();
    WorkerTest::SetUp();
}

void PeerJobTest::TearDown() {
    if (stop) stop->fire();
    // The wait is bounded, so a stuck session cannot hang the run.
    if (session.valid()) (void)session.wait_for(10s);
    WorkerTest::TearDown();
}

void PeerJobTest::connect() {
    auto [signal, receiver] = StopSignal::create();
    stop.emplace(std::move(signal));
    auto [sender, report] = make_startup_report();
    startup.emplace(std::move(report));
    WorkerSessionOptions options;
    options.job_starter = render_job_starter(timings);
    auto promise = std::make_shared<std::promise<SessionResult>>();
    session = promise->get_future();
    spawn(runtime->executor(), worker_session_task(*app, "tok-1", std::move(receiver), std::move(sender),
                                            std::move(options), promise));
    // The TLS handshake and the upgrade take seconds on a loaded machine.
    ASSERT_TRUE(std::holds_alternative<startup::Accepted>(run(startup->wait_for(60s))));
}

// Must match the folder name that job_base_dir builds.
std::filesystem::path PeerJobTest::job_folder(std::string_view id) {
    return box.path("tmp") / ("pylo-worker-" + std::to_string(::getuid())) / std::string(id);
}

// Refers into `record`, which must outlive the result and hold a non-empty "args" array.
const json::Value& first_arg(const json::Value& record) { return record.find("args")->as_array().front(); }

} // namespace pylo::testing
