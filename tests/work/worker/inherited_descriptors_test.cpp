// What a program started by someone else inherits from us (a library's helper process, the web
// view's, which closes nothing it inherits), while the worker's socket, HTTP transfers and the
// sign-in's callback listener are open: nothing but its standard streams.

#include "auth/login_callback.h"
#include "platform/http_client.h"
#include "support/descriptor_census.h"
#include "support/https_server.h"
#include "work/worker/socketio_peer.h"
#include "work/worker/worker_session.h"
#include "work/worker/worker_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fcntl.h>

extern char** environ;

namespace pylo::testing {
namespace {

using namespace std::chrono_literals;

// The line of the system's socket tables (TCP, Unix) that names the socket "socket:[inode]", so
// that a failure says whose socket it is.
std::string socket_line(const std::string& target) {
    if (!target.starts_with("socket:[")) return {};
    const std::string inode = target.substr(8, target.size() - 9);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/unix"}) {
        std::ifstream in(table);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            for (std::string field; fields >> field;)
                if (field == inode) return std::string(" (") + table + ":" + line + ")";
        }
    }
    return {};
}

// The local port of a TCP socket's line of socket_line; 0 for any other.
unsigned local_port(const std::string& described) {
    const std::size_t table = described.find("/proc/net/tcp");
    if (table == std::string::npos) return 0;
    std::istringstream fields(described.substr(described.find(':', table) + 1));
    std::string slot, local;
    fields >> slot >> local;
    const std::size_t colon = local.find(':');
    return colon == std::string::npos
               ? 0
               : static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16));
}

class InheritedDescriptorsTest : public WorkerTest {
  protected:
    void SetUp() override {
        // What this test program got from whoever started it is no descriptor of ours.
        not_ours = inheritable_now();
        state_options.endpoints.api_base_url = peer.api_base();
        state_options.endpoints.web_base_url = peer.origin();
        state_options.extra_ca_pem = peer_certificates().ca_pem;
        WorkerTest::SetUp();
        peer.forward_to(server);
    }

    void TearDown() override {
        if (stop) stop->fire();
        if (result.valid()) (void)result.wait_for(10s);
        WorkerTest::TearDown();
    }

    std::set<int> not_ours;
    HttpsServer server;
    SocketIoPeer peer;
    std::optional<StopSignal> stop;
    std::future<SessionResult> result;
};

TEST_F(InheritedDescriptorsTest, AProgramStartedByAnotherLibraryHoldsOnlyItsStandardStreams) {
    // The worker, connected.
    auto [signal, receiver] = StopSignal::create();
    stop.emplace(std::move(signal));
    auto [sender, report] = make_startup_report();
    RecordingJobStarter jobs;
    WorkerSessionOptions options;
    options.job_starter = jobs.starter();
    auto promise = std::make_shared<std::promise<SessionResult>>();
    result = promise->get_future();
    std::string token = "tok-1"; // named: no temporary in a coroutine call (GCC 12)
    spawn(runtime->executor(), worker_session_task(*app, std::move(token), std::move(receiver),
                                                   std::move(sender), std::move(options), promise));
    ASSERT_TRUE(std::holds_alternative<startup::Accepted>(run(report.wait_for(std::chrono::seconds(60)))));

    // A finished transfer (its connection kept) and one under way.
    server.on("GET", "/quick", TestReply::text(200, "done"));
    server.on("GET", "/slow", TestReply::streamed(StreamedBody::of(1 << 20).stalling_after(1000)));
    auto quick = app->state().http_client->send(HttpRequest::get(peer.origin() + "/quick"));
    ASSERT_TRUE(quick.ok()) << quick.error().display();
    CancelToken cancel_slow;
    std::thread slow([&] {
        (void)app->state().http_client->send(
            HttpRequest::get(peer.origin() + "/slow").with_cancel(cancel_slow));
    });
    struct JoinSlow {
        CancelToken& cancel;
        std::thread& thread;
        ~JoinSlow() {
            cancel.cancel();
            thread.join();
        }
    } join_slow{cancel_slow, slow};
    ASSERT_TRUE(server.wait_for_requests(2, 60s));

    // The sign-in's callback listener, with a browser's connection taken but not yet answered.
    auto listener = bind_loopback_listener(runtime->executor());
    ASSERT_TRUE(listener.ok()) << listener.error().display();
    const std::uint16_t callback_port = listener->port;
    // Ends with the runtime.
    spawn(runtime->executor(),
          await_login_callback(std::move(listener->acceptor), std::chrono::steady_clock::duration(60s)));
    const int browser = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(browser, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(callback_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(browser, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::write(browser, "GET /callback", 13), 13); // a head still to come: the connection stays
    std::this_thread::sleep_for(200ms); // for the accept; an early census would only miss it

    // A program started the way a library starts one: no descriptor closed for it.
    std::map<int, std::string> held = descriptors_of_a_started_program();
    for (auto& [fd, target] : held)
        target += socket_line(target);
    ::close(browser);

    // Not ours either: the stand-in service's side of its connections (its HTTP library accepts
    // them without close-on-exec).
    const unsigned service_port =
        static_cast<unsigned>(std::stoul(server.origin().substr(server.origin().rfind(':') + 1)));
    std::vector<std::string> ours;
    for (const auto& [fd, target] : held)
        if (!not_ours.contains(fd) && local_port(target) != service_port)
            ours.push_back(std::to_string(fd) + " -> " + target);
    EXPECT_EQ(ours, std::vector<std::string>{});
}

} // namespace
} // namespace pylo::testing
