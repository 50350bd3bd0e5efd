// Opening the TLS worker connection: one deadline over every step, and a stop that ends the open
// in whatever step it is.

#include "support/https_server.h"
#include "work/worker/socket_connection.h"
#include "work/worker/worker_test_support.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <future>
#include <mutex>

namespace pylo::testing {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;
using OpenResult = Result<std::shared_ptr<WorkerConnection>>;

tcp::endpoint loopback(std::uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

// A lookup that answers only once the test lets it go and, like the system's on its own thread,
// does not react to cancellation meanwhile.
struct HeldLookup {
    std::atomic<int> calls{0};
    std::promise<void> gate;
    std::shared_future<void> released = gate.get_future().share();
    std::once_flag once;
    void release() {
        std::call_once(once, [this] { gate.set_value(); });
    }
};

asio::awaitable<Result<Endpoints>> held_lookup(std::shared_ptr<HeldLookup> held, Endpoints answer) {
    held->calls.fetch_add(1);
    HeldLookup* h = held.get(); // a plain capture: see the GCC 12 note in worker_channels.h
    co_await run_blocking([h] { h->released.wait(); });
    co_return answer;
}

asio::awaitable<Result<Endpoints>> slow_lookup(std::chrono::milliseconds delay, Endpoints answer) {
    co_await sleep_for(delay);
    co_return answer;
}

asio::awaitable<void> open_into(std::string url, WorkerTlsOptions tls,
                                std::shared_ptr<std::promise<OpenResult>> done) {
    OpenResult opened = co_await open_worker_connection(std::move(url), std::move(tls));
    done->set_value(std::move(opened));
}

// Where the open stalls: in the lookup, in TLS (a listener that never accepts, so the kernel
// completes the TCP connect and nobody answers the client hello) or in the upgrade (the HTTPS
// server holds its answer to the upgrade request).
enum class Stall { Resolve, Tls, Upgrade };

class SocketConnectionTest : public WorkerTest {
  protected:
    void TearDown() override {
        held->release();
        https.stop();
        WorkerTest::TearDown();
    }

    // Options and address for an open that stalls at `where`; `resolver` replaces the lookup
    // (empty: the held one for Stall::Resolve, the system's otherwise).
    std::pair<std::string, WorkerTlsOptions> stalling(Stall where, std::chrono::milliseconds limit,
                                                      WorkerResolver resolver = {}) {
        WorkerTlsOptions tls;
        tls.extra_ca_pem = https.ca_pem();
        tls.open_limit = limit;
        tls.resolver = std::move(resolver);
        switch (where) {
        case Stall::Resolve:
            if (!tls.resolver) {
                tls.resolver = [held = held, port = https.port()](std::string, std::string) {
                    return held_lookup(held, {loopback(port)});
                };
            }
            return {https.url("/ws").replace(0, 5, "wss"), tls};
        case Stall::Tls:
            return {"wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws", tls};
        case Stall::Upgrade:
            https.on("GET", "/ws", TestReply::text(200, "").with_delay(60s));
            return {https.url("/ws").replace(0, 5, "wss"), tls};
        }
        return {};
    }

    // The event that shows the open has reached the step that stalls.
    bool reached(Stall where) {
        if (where == Stall::Resolve) return eventually([&] { return held->calls.load() == 1; });
        return https.wait_for_requests(1, 10s);
    }

    std::future<OpenResult> start_open(std::pair<std::string, WorkerTlsOptions> to) {
        auto done = std::make_shared<std::promise<OpenResult>>();
        auto future = done->get_future();
        spawn(runtime->executor(), open_into(std::move(to.first), std::move(to.second), done));
        return future;
    }

    std::shared_ptr<HeldLookup> held = std::make_shared<HeldLookup>();
    HttpsServer https;
    boost::asio::io_context listener_context;
    tcp::acceptor silent{listener_context, loopback(0)};
};

TEST_F(SocketConnectionTest, TheOpenEndsAtItsLimitWhicheverStepStalls) {
    // Each limit leaves the steps before the stall far more time than a loaded machine needs (the
    // held lookup needs none, TLS a TCP connect, the upgrade a TLS handshake), and each stall lasts
    // far longer than its limit (the held lookup and the silent listener until the test ends, the
    // upgrade's answer a minute). The three opens run side by side.
    const struct {
        Stall where;
        std::chrono::milliseconds limit;
        const char* error;
    } cases[] = {
        {Stall::Resolve, 2s, "resolve: The socket was closed due to a timeout"},
        {Stall::Tls, 10s, "TLS handshake: The socket was closed due to a timeout"},
        {Stall::Upgrade, 20s, "WebSocket handshake: The socket was closed due to a timeout"},
    };
    std::vector<std::future<OpenResult>> opens;
    for (const auto& c : cases) opens.push_back(start_open(stalling(c.where, c.limit)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].error);
        ASSERT_EQ(opens[i].wait_for(60s), std::future_status::ready);
        OpenResult result = opens[i].get();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), AppError::websocket(cases[i].error));
    }
}

TEST_F(SocketConnectionTest, ResolutionAndUpgradeShareOneLimit) {
    // The lookup takes 6 of the 20 seconds; the upgrade then stalls. One deadline ends the open
    // at 20 seconds; a fresh limit for the upgrade would end it at 26 or later. The 14 seconds
    // left are far more than the TCP connect, TLS and the upgrade request take on a loaded machine.
    WorkerResolver six_seconds = [port = https.port()](std::string, std::string) {
        return slow_lookup(6s, {loopback(port)});
    };
    const auto started = std::chrono::steady_clock::now();
    auto opened = start_open(stalling(Stall::Upgrade, 20s, six_seconds));
    ASSERT_EQ(opened.wait_for(60s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - started;
    OpenResult result = opened.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              AppError::websocket("WebSocket handshake: The socket was closed due to a timeout"));
    EXPECT_LT(took, 25s);
}

TEST_F(SocketConnectionTest, AStopWhileTheConnectionOpensEndsTheSessionAsStopped) {
    for (Stall where : {Stall::Resolve, Stall::Upgrade}) {
        SCOPED_TRACE(static_cast<int>(where));
        auto [signal, receiver] = StopSignal::create();
        auto [sender, report] = make_startup_report();
        WorkerSessionOptions options;
        options.connector = [to = stalling(where, 60s)](const std::string&) {
            return open_worker_connection(to.first, to.second);
        };
        auto done = std::make_shared<std::promise<SessionResult>>();
        auto ended = done->get_future();
        spawn(runtime->executor(), worker_session_task(*app, "t", std::move(receiver), std::move(sender),
                                                       std::move(options), done));
        ASSERT_TRUE(reached(where));
        signal.fire();
        // Well within the 60-second limit, and with the lookup still held.
        ASSERT_EQ(ended.wait_for(15s), std::future_status::ready);
        SessionResult result = ended.get();
        ASSERT_TRUE(result.ok()) << result.error().display();
        EXPECT_EQ(*result, WorkerSessionEnd::Stopped);
        EXPECT_TRUE(std::holds_alternative<startup::Closed>(run(report.wait_for(1s))));
    }
}

} // namespace
} // namespace pylo::testing
