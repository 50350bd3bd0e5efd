/*
 * Sends real requests through HttpClient to servers on the loopback interface and checks both
 * ends: the result the caller gets and the request the server recorded. A test sets up its replies
 * first, then sends, and reads the server's record afterwards. The client trusts a test server
 * through the PEM text it is created with, so tests with two servers build a client from both.
 * HTTP error statuses arrive as responses that check_status turns into errors, while transport
 * failures, refusals and limits are errors at once. The last group uses a server that drops
 * answers and counts how often a request was processed.
 */
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "support/https_server.h"
#include "support/lossy_http_server.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace pylo {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::RecordedRequest;
using testing::StreamedBody;
using testing::TestReply;
using testing::pattern_bytes;

// A failed creation is recorded with EXPECT and gives null, because the ASSERT macros cannot be
// used in a function that returns a value. The default stall limit of 120 s is longer than the 60
// s delays used here, so a test about stalls has to pass its own.
std::shared_ptr<HttpClient> make_client(const std::string& ca_pem, std::chrono::milliseconds stall = 120s) {
    HttpClientOptions options;
    options.extra_ca_pem = ca_pem;
    options.stall_timeout = stall;
    auto client = HttpClient::create(options);
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().display());
    return client.ok() ? std::move(client).value() : nullptr;
}

// Later matches overwrite earlier ones, so the newest request for the path is returned, or an
// empty record if there was none. Redirect tests need this because last_request() would give the
// hop that landed, not the one that started.
RecordedRequest last_with_path(const HttpsServer& server, std::string_view path) {
    RecordedRequest found;
    for (const auto& r : server.requests()) {
        if (r.path == path) found = r;
    }
    return found;
}

class HttpClientTest : public ::testing::Test {
protected:
    testing::Sandbox sandbox;
    HttpsServer server;
    // Built from the server's certificate, so the server has to be declared first. Destruction
    // runs the other way: the client goes while the server still exists.
    std::shared_ptr<HttpClient> client = make_client(server.ca_pem());

    std::filesystem::path file(const std::string& name) const { return sandbox.path(name); }
};

TEST_F(HttpClientTest, JsonRequestArrivesAsSentAndTheReplyReadsBack) {
    // The handler wraps the body it received, so the reply read back below also proves that the
    // JSON reached the server unchanged.
    server.on("POST", "/api/v1/echo", [](const RecordedRequest& r) {
        return TestReply::json(201, R"({"got":)" + r.body + "}").with_header("X-Reply", "yes");
    });
    auto response = client->send(HttpRequest::post(server.url("/api/v1/echo?limit=80"))
                                     .with_json(R"({"a":1,"b":"two"})")
                                     .with_bearer("tok-123")
                                     .with_header("x-pylo-machine-id", "machine-1"));
    ASSERT_TRUE(response.ok()) << response.error().display();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->reason, "Created");
    EXPECT_EQ(response->body, R"({"got":{"a":1,"b":"two"}})");
    EXPECT_EQ(response->headers.get("content-type"), "application/json");
    // Sent as "X-Reply" and looked up as "X-REPLY": response headers are found whatever their
    // letter case.
    EXPECT_EQ(response->headers.get("X-REPLY"), "yes");
    EXPECT_EQ(response->url, server.url("/api/v1/echo?limit=80"));

    const RecordedRequest got = server.last_request();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/api/v1/echo");
    EXPECT_EQ(got.query, "limit=80");
    EXPECT_EQ(got.body, R"({"a":1,"b":"two"})");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    // {"a":1,"b":"two"} is 17 bytes long, so the length is that of the body exactly as given, with
    // no reformatting.
    EXPECT_EQ(got.header("Content-Length"), "17");
    EXPECT_EQ(got.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(got.header("x-pylo-machine-id"), "machine-1");
    EXPECT_EQ(got.header("User-Agent"), "PyloDesktopClient/0.1.13");
    // libcurl may add "Expect: 100-continue" to uploads on its own and then wait for an interim
    // reply. This request must go out without it.
    EXPECT_FALSE(got.header("Expect").has_value());
}

TEST_F(HttpClientTest, ARequestsOwnUserAgentReplacesTheDefault) {
    server.on("GET", "/ua", TestReply::text(200, "ok"));
    ASSERT_TRUE(client->send(HttpRequest::get(server.url("/ua")).with_header("User-Agent", "Pylo Desktop Client")).ok());
    const RecordedRequest got = server.last_request();
    int user_agents = 0;
    // Counts the raw header list, since a lookup by name would not reveal a default User-Agent
    // sent next to the request's own.
    for (const auto& [name, value] : got.headers) user_agents += name == "User-Agent";
    EXPECT_EQ(user_agents, 1);
    EXPECT_EQ(got.header("User-Agent"), "Pylo Desktop Client");
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesThatTheStatusCheckRefuses) {
    struct Case {
        int status;
        bool passes;
        std::string text;
    };
    // 302 passes the check, and as this reply sets no Location it comes back as a plain response.
    // 599 has no standard reason phrase, so its text goes straight from the number to "for".
    for (const Case& c : {Case{200, true, ""}, Case{302, true, ""}, Case{401, false, "HTTP status 401 Unauthorized"},
                          Case{404, false, "HTTP status 404 Not Found"}, Case{599, false, "HTTP status 599 for"}}) {
        // Queued rather than registered, so the next request gets this reply although no route
        // exists for "/s".
        server.enqueue(TestReply::json(c.status, R"({"error":{"code":"x","message":"y"}})"));
        auto response = client->send(HttpRequest::get(server.url("/s")).with_bearer("t"));
        ASSERT_TRUE(response.ok()) << c.status << ": " << response.error().display();
        EXPECT_EQ(response->status, c.status);
        Status checked = check_status(*response);
        EXPECT_EQ(checked.ok(), c.passes) << c.status;
        if (!checked.ok()) {
            EXPECT_EQ(checked.error().kind(), AppError::Kind::Http);
            EXPECT_EQ(checked.error().http_status(), c.status);
            EXPECT_NE(checked.error().message().find(c.text), std::string::npos) << checked.error().message();
            EXPECT_NE(checked.error().message().find(server.url("/s")), std::string::npos);
            // The body of a failed reply is kept for the caller's error text.
            EXPECT_EQ(response->body, R"({"error":{"code":"x","message":"y"}})");
        }
    }
}

// ---- Downloads ---------------------------------------------------------------------------------

TEST_F(HttpClientTest, DownloadStreamsIntoAFileWithProgress) {
    server.on("GET", "/file", TestReply::streamed(StreamedBody::of(300'000).pieces_of(8192)));
    // The progress callback may run on a thread of the client, hence the lock. The checks below
    // read the list without it, which relies on no callback coming after send() has returned.
    std::mutex mu;
    std::vector<TransferProgress> seen;
    auto response = client->send(HttpRequest::get(server.url("/file"))
                                     .with_sink(file_sink(file("out.bin")))
                                     .with_max_body_bytes(300'000)
                                     .with_progress([&](const TransferProgress& p) {
                                         std::lock_guard lock(mu);
                                         seen.push_back(p);
                                     }));
    ASSERT_TRUE(response.ok()) << response.error().display();
    EXPECT_EQ(response->status, 200);
    // With a sink the bytes go to the file and body stays empty; body_bytes still counts them. The
    // cap equals the size of 300000, so reaching it is allowed.
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(response->body_bytes, 300'000u);
    EXPECT_EQ(response->content_length, 300'000u);
    EXPECT_EQ(testing::read_file(file("out.bin")), pattern_bytes(0, 300'000));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().downloaded, 300'000u);
    EXPECT_EQ(seen.back().download_total, 300'000u);
    // Progress may repeat a value but must not go back.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].downloaded, seen[i].downloaded);
}

TEST_F(HttpClientTest, DownloadAboveTheCapFailsAndLeavesNoFile) {
    struct Case {
        const char* name;
        bool announce_length;
        PartialFile partial;
        std::string message;
        bool file_left;
    };
    // An announced length of 120000 is refused from the headers, before the sink has made a file,
    // so even Keep leaves nothing. Without a length the cap is hit while streaming: Remove deletes
    // what was written and Keep leaves the first part of the body.
    const Case cases[] = {
        {"announced", true, PartialFile::Remove, "download exceeded 50000 bytes (Content-Length 120000)", false},
        {"announced, keep", true, PartialFile::Keep, "download exceeded 50000 bytes (Content-Length 120000)", false},
        {"chunked", false, PartialFile::Remove, "download exceeded 50000 bytes", false},
        {"chunked, keep", false, PartialFile::Keep, "download exceeded 50000 bytes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamedBody body = StreamedBody::of(120'000);
        if (!c.announce_length) body.chunked();
        server.enqueue(TestReply::streamed(body));
        // A file name for each case, so that a file kept by one case is not mistaken for the
        // result of another.
        const auto target = file(std::string("capped-") + c.name);
        auto response = client->send(
            HttpRequest::get(server.url("/big")).with_sink(file_sink(target, c.partial)).with_max_body_bytes(50'000));
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error(), AppError::http(c.message));
        EXPECT_EQ(std::filesystem::exists(target), c.file_left);
        // The piece that would cross the cap is never written.
        if (c.file_left) {
            const std::string kept = testing::read_file(target);
            // Compares with a pattern as long as the kept file: how much was written before the
            // stop is not fixed, but it must be an unbroken start of the body.
            EXPECT_EQ(kept, pattern_bytes(0, kept.size()));
            EXPECT_LE(kept.size(), 50'000u);
        }
    }
    // Exactly the cap is accepted.
    server.enqueue(TestReply::streamed(StreamedBody::of(50'000).chunked()));
    auto exact = client->send(
        HttpRequest::get(server.url("/big")).with_sink(file_sink(file("exact"))).with_max_body_bytes(50'000));
    ASSERT_TRUE(exact.ok()) << exact.error().display();
    EXPECT_EQ(std::filesystem::file_size(file("exact")), 50'000u);
}

TEST_F(HttpClientTest, AFailedStatusNeverCreatesTheDownloadFile) {
    server.on("GET", "/gone", TestReply::text(404, "not here"));
    auto response = client->send(HttpRequest::get(server.url("/gone")).with_sink(file_sink(file("never"))));
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(response->status, 404);
    // The sink is bypassed for a failed status: the 404's text lands in the response, where the
    // caller can use it, and a file from an earlier download would not be overwritten by an error
    // page.
    EXPECT_EQ(response->body, "not here");
    EXPECT_FALSE(std::filesystem::exists(file("never")));
}

TEST_F(HttpClientTest, RangeRequestGetsThePartAsked) {
    server.on("GET", "/blob", TestReply::text(200, pattern_bytes(0, 1000)));
    // Both ends of the range are included, so 100 to 199 is 199 - 100 + 1 = 100 bytes, which the
    // body check below expects from offset 100.
    auto response = client->send(HttpRequest::get(server.url("/blob")).with_range(100, 199));
    ASSERT_TRUE(response.ok()) << response.error().display();
    EXPECT_EQ(server.last_request().header("Range"), "bytes=100-199");
    EXPECT_EQ(response->status, 206);
    EXPECT_EQ(response->body, pattern_bytes(100, 100));
    EXPECT_EQ(response->headers.get("Content-Range"), "bytes 100-199/1000");
}

// ---- Cancellation and time-outs ----------------------------------------------------------------

TEST_F(HttpClientTest, CancellingMidDownloadEndsItPromptlyWithItsOwnError) {
    // 64 MiB at 16 KiB every 20 ms: far longer than the test may take.
    server.on("GET", "/slow", TestReply::streamed(StreamedBody::of(64u << 20).paced(20ms)));
    CancelToken cancel;
    // Stays 0 unless the callback cancelled, so the check further down proves that the transfer
    // was stopped on its way and did not fail earlier for another reason.
    std::atomic<std::uint64_t> cancelled_at{0};
    auto started = std::chrono::steady_clock::now();
    auto response = client->send(HttpRequest::get(server.url("/slow"))
                                     .with_sink(file_sink(file("partial")))
                                     .with_cancel(cancel)
                                     .with_progress([&](const TransferProgress& p) {
                                         // Progress may be reported again after the cancel. The
                                         // is_cancelled() test keeps a later call from moving the
                                         // start time forward and making the abort look quicker
                                         // than it was.
                                         if (p.downloaded >= 64 * 1024 && !cancel.is_cancelled()) {
                                             cancelled_at = p.downloaded;
                                             started = std::chrono::steady_clock::now();
                                             cancel.cancel();
                                         }
                                     }));
    const auto after_cancel = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response.ok());
    EXPECT_TRUE(is_cancelled_error(response.error())) << response.error().display();
    EXPECT_EQ(response.error().display(), "HTTP error: request cancelled");
    EXPECT_GT(cancelled_at.load(), 0u);
    // The whole body would take 4096 pieces at 20 ms, about 82 s, so ending within 5 s of the
    // cancel shows that the transfer was cut off and not waited out.
    EXPECT_LT(after_cancel, 5s);
    // file_sink was given no PartialFile here, so this also fixes the default: a cancelled
    // download removes what it had written.
    EXPECT_FALSE(std::filesystem::exists(file("partial")));

    // The aborted transfer's handles serve the next request.
    server.on("GET", "/after", TestReply::text(200, "fine"));
    auto after = client->send(HttpRequest::get(server.url("/after")));
    ASSERT_TRUE(after.ok()) << after.error().display();
    EXPECT_EQ(after->body, "fine");

    // A token cancelled beforehand stops the request before it connects.
    const std::size_t before = server.request_count();
    auto never = client->send(HttpRequest::get(server.url("/slow")).with_cancel(cancel));
    ASSERT_FALSE(never.ok());
    EXPECT_TRUE(is_cancelled_error(never.error()));
    // The count is unchanged, so the request with the cancelled token did not reach the server at
    // all.
    EXPECT_EQ(server.request_count(), before);
}

TEST_F(HttpClientTest, AsyncSendCompletesOnTheCallersExecutorAndAbortsWhenItLosesARace) {
    server.on("GET", "/quick", TestReply::text(200, "hi"));
    server.on("GET", "/stalled", TestReply::text(200, "late").with_delay(60s));
    auto rt = Runtime::create(2, 2);
    ASSERT_TRUE(rt.ok());

    // The results start as a "not run" error, so a step the coroutine skipped shows up as a
    // failure with a telling text.
    struct Outcome {
        Result<HttpResponse> quick = AppError::http("not run");
        bool resumed_on_io = false;
        Result<HttpResponse> raced = AppError::http("not run");
    };
    const auto started = std::chrono::steady_clock::now();
    // The coroutine uses the lambda's reference captures after it has been suspended. That works
    // because block_on returns only when it is done, while the lambda and the captured locals
    // still exist.
    Outcome out = block_on(**rt, [&]() -> asio::awaitable<Outcome> {
        Outcome o;
        o.quick = co_await client->async_send(HttpRequest::get(server.url("/quick")));
        // Sampled directly after the co_await, before anything else could move the coroutine:
        // completion has to bring it back to the runtime's own I/O threads, not continue on a
        // thread of the client.
        o.resumed_on_io = Runtime::on_io_thread();
        o.raced = co_await with_timeout(client->async_send(HttpRequest::get(server.url("/stalled"))), 300ms,
                                        AppError::process("download timed out"));
        co_return o;
    }());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(out.quick.ok()) << out.quick.error().display();
    EXPECT_EQ(out.quick->body, "hi");
    EXPECT_TRUE(out.resumed_on_io);
    ASSERT_FALSE(out.raced.ok());
    EXPECT_EQ(out.raced.error(), AppError::process("download timed out"));
    // The stalled reply is due after 60 s. Finishing within 10 s means that losing the race ended
    // the request rather than leaving the caller to wait for it.
    EXPECT_LT(elapsed, 10s);
}

// Transfers still running when their owners go, in every order: the runtime the awaiting
// coroutines run on, the last handle of the client, the server. The transfers end (or are
// dropped with the runtime) without touching anything freed; the sanitizer build checks it.
TEST(HttpClientLifetimes, TransfersOutliveTheirRuntimeClientOrServerInAnyOrder) {
    enum class Owner { Runtime, Client, Server };
    // The six possible orders of the three owners. Each round builds a fresh set, because the
    // owners are gone at its end.
    const std::vector<std::vector<Owner>> orders = {
        {Owner::Runtime, Owner::Client, Owner::Server}, {Owner::Runtime, Owner::Server, Owner::Client},
        {Owner::Client, Owner::Runtime, Owner::Server}, {Owner::Client, Owner::Server, Owner::Runtime},
        {Owner::Server, Owner::Runtime, Owner::Client}, {Owner::Server, Owner::Client, Owner::Runtime},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(::testing::Message() << "order " << static_cast<int>(order[0]) << static_cast<int>(order[1])
                                          << static_cast<int>(order[2]));
        auto server = std::make_unique<HttpsServer>();
        // 4 MiB in 16 KiB pieces is 256 pieces at 100 ms, over 25 s, so the transfers are still
        // under way when the owners are released.
        server->on("GET", "/slow", TestReply::streamed(StreamedBody::of(4u << 20).pieces_of(16 * 1024).paced(100ms)));
        auto client = make_client(server->ca_pem());
        auto runtime = Runtime::create(2, 2).value();
        auto ended = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 4; ++i) {
            // This lambda captures nothing and takes what it needs as parameters, which are stored
            // in the coroutine. The lambda object itself is gone once spawn returns, so captures
            // would dangle. The coroutine's own handle also keeps the client alive after the test
            // has reset its one.
            spawn(runtime->executor(), [](std::shared_ptr<HttpClient> c, std::string url,
                                          std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
                (void)co_await c->async_send(HttpRequest::get(url));
                count->fetch_add(1);
            }(client, server->url("/slow"), ended));
        }
        // Without this wait the owners could go before a transfer had begun, and the round would
        // test nothing.
        ASSERT_TRUE(server->wait_for_requests(4, 60s)) << "the four transfers never reached the server";
        for (Owner owner : order) {
            switch (owner) {
            case Owner::Runtime: runtime.reset(); break;
            case Owner::Client: client.reset(); break;
            case Owner::Server: server.reset(); break;
            }
        }
        // Ended by the server going, or dropped with the runtime: never resumed on a freed one.
        EXPECT_LE(ended->load(), 4);
    }
}

TEST(HttpClientTimeouts, AStalledReplyIsAbortedAndARequestTimeOutIsHonoured) {
    HttpsServer server;
    // One reply stops after the first byte of its body, the other holds back even its headers for
    // 60 s. The stall limit has to catch both.
    server.on("GET", "/stall-body", TestReply::streamed(StreamedBody::of(1'000'000).stalling_after(1)));
    server.on("GET", "/stall-head", TestReply::text(200, "late").with_delay(60s));
    auto stalling = make_client(server.ca_pem(), 1s);
    auto patient = make_client(server.ca_pem());

    for (const char* path : {"/stall-body", "/stall-head"}) {
        SCOPED_TRACE(path);
        const auto started = std::chrono::steady_clock::now();
        auto response = stalling->send(HttpRequest::get(server.url(path)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().kind(), AppError::Kind::Http);
        // A stall must stay distinct from a cancel: callers treat a cancel as the user's own wish,
        // not as a fault of the connection.
        EXPECT_FALSE(is_cancelled_error(response.error()));
        // Worth repeating for a caller that retries.
        EXPECT_EQ(response.error().code(), AppError::Code::Transport) << response.error().message();
    }

    const auto started = std::chrono::steady_clock::now();
    // This client's stall limit is 120 s and the reply takes 60 s, so only the request's own 300
    // ms can end the call within the 20 s bound.
    auto response = patient->send(HttpRequest::get(server.url("/stall-head")).with_timeout(300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind(), AppError::Kind::Http);
    EXPECT_EQ(response.error().code(), AppError::Code::Transport) << response.error().message();
}

// A listener that never accepts: the kernel completes the TCP connect and nobody answers the TLS
// hello, so the connect step lasts until a connect time-out ends it.
TEST(HttpClientTimeouts, ARequestsOwnConnectTimeOutReplacesTheClients) {
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind. getsockname then reads it
    // back for the URL; ntohs is needed because the field is in network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/auth/refresh";

    // The client's own connect time-out (30 s) and no stall abort: only the request's limit can
    // end the wait within the bound below.
    auto client = make_client("", 0ms);
    const auto started = std::chrono::steady_clock::now();
    auto response = client->send(HttpRequest::post(url).with_json("{}").with_connect_timeout(500ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().code(), AppError::Code::Transport) << response.error().message();
    // The message names the side that did not answer, before the library's own words.
    const std::string authority = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    EXPECT_TRUE(response.error().message().starts_with(authority + " did not answer in time (")) << response.error().message();

    // Nobody listens once the socket is closed: the connection is refused.
    ::close(silent);
    // The same address now refuses at once instead of staying silent. Both failures carry the
    // Transport code, and only the text tells them apart: "did not answer in time" against "could
    // not connect to".
    auto refused = client->send(HttpRequest::get(url).with_connect_timeout(5s));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), AppError::Code::Transport);
    EXPECT_TRUE(refused.error().message().starts_with("could not connect to " + authority + " (")) << refused.error().message();
}

TEST_F(HttpClientTest, ManyThreadsShareOneClient) {
    server.on("GET", "/n", [](const RecordedRequest& r) { return TestReply::text(200, r.query); });
    constexpr int kThreads = 8, kEach = 6;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // A text unique to the thread and the turn, such as "3-5", which the server
                // echoes. An answer handed to the wrong thread would therefore not be counted, and
                // the total must come to 8 * 6 = 48.
                const std::string query = std::to_string(t) + "-" + std::to_string(i);
                auto response = client->send(HttpRequest::get(server.url("/n?" + query)));
                if (response.ok() && response->status == 200 && response->body == query) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads * kEach);
}

// ---- Redirects, origins and TLS ----------------------------------------------------------------

TEST_F(HttpClientTest, AuthorizationFollowsRedirectsOnlyWithinItsOrigin) {
    HttpsServer other;
    // The two servers have their own certificates, so the client gets both PEM texts joined.
    // Otherwise a hop to the other server would fail on TLS and prove nothing about the header.
    auto both = make_client(server.ca_pem() + other.ca_pem());
    server.on("GET", "/target", TestReply::text(200, "here"));
    other.on("GET", "/target", TestReply::text(200, "there"));

    struct Case {
        const char* name;
        std::string location;
        HttpsServer* lands_on;
        bool keeps_authorization;
    };
    // An origin is scheme, host and port together. The last case reaches the same server on the
    // same port but by another host name, and still has to lose the header.
    const Case cases[] = {
        {"same origin, relative", "/target", &server, true},
        {"same origin, absolute", server.url("/target"), &server, true},
        {"other port", other.url("/target"), &other, false},
        {"other host name", server.localhost_url("/target"), &server, false},
    };
    enum class Credential { Bearer, Header };
    for (const Case& c : cases) {
        // The credential is set once through with_bearer and once as a plain header, since a rule
        // tied to only one of the two would leak the other.
        for (Credential credential : {Credential::Bearer, Credential::Header}) {
            SCOPED_TRACE(std::string(c.name) + (credential == Credential::Bearer ? ", bearer" : ", header"));
            // Registered anew in every round with that round's location, so the reply set last for
            // "/start" has to be the one served.
            server.on("GET", "/start", TestReply::redirect(c.location, 302));
            HttpRequest request = HttpRequest::get(server.url("/start"));
            if (credential == Credential::Bearer) {
                request.with_bearer("secret");
            } else {
                request.with_header("Authorization", "Bearer secret");
            }
            auto response = both->send(request);
            ASSERT_TRUE(response.ok()) << response.error().display();
            EXPECT_EQ(response->status, 200);
            const RecordedRequest start = last_with_path(server, "/start");
            EXPECT_EQ(start.header("Authorization"), "Bearer secret");
            const RecordedRequest landed = c.lands_on->last_request();
            EXPECT_EQ(landed.path, "/target");
            // Compares presence only: the request must still arrive at the target in both cases,
            // with or without the header.
            EXPECT_EQ(landed.header("Authorization").has_value(), c.keeps_authorization);
        }
    }
}

TEST_F(HttpClientTest, ABodyIsNeverRedirectedToAnotherOrigin) {
    HttpsServer other;
    auto both = make_client(server.ca_pem() + other.ca_pem());
    server.on("POST", "/target", TestReply::text(200, "here"));
    other.on("POST", "/target", TestReply::text(200, "there"));
    // 302 and 303 commonly turn a POST into a GET. With this route in place such a hop would
    // succeed with "there", so the refusal asserted below cannot be confused with a missing route.
    other.on("GET", "/target", TestReply::text(200, "there"));
    // 307 and 308 would repeat the body at the new address. 302 and 303 would usually drop it, and
    // they are refused all the same, so the rule depends on the request having a body and not on
    // the status.
    for (int status : {307, 308, 302, 303}) {
        SCOPED_TRACE(status);
        server.on("POST", "/start", TestReply::redirect(other.url("/target"), status));
        const std::size_t before = other.request_count();
        auto refused =
            both->send(HttpRequest::post(server.url("/start")).with_json(R"({"refreshToken":"r"})"));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(),
                  AppError::http("redirect to " + other.url("/target") +
                                 " refused: a request body is never sent to another origin"));
        // Nothing arrived at the other server, so the refusal comes before the new request is sent
        // and the token in the body stays within its origin.
        EXPECT_EQ(other.request_count(), before);
    }
    // Within the origin the body follows; a request without a body may still leave it.
    server.on("POST", "/start", TestReply::redirect("/target", 307));
    auto same = both->send(HttpRequest::post(server.url("/start")).with_json(R"({"refreshToken":"r"})"));
    ASSERT_TRUE(same.ok()) << same.error().display();
    EXPECT_EQ(same->body, "here");
    EXPECT_EQ(last_with_path(server, "/target").body, R"({"refreshToken":"r"})");
    server.on("GET", "/start", TestReply::redirect(other.url("/target"), 302));
    auto away = both->send(HttpRequest::get(server.url("/start")));
    ASSERT_TRUE(away.ok()) << away.error().display();
    EXPECT_EQ(away->body, "there");
}

// A presigned address's query grants access until it expires: error texts show the address
// without it, whichever keys it holds.
TEST_F(HttpClientTest, ErrorTextsShowPresignedAddressesWithoutTheirQuery) {
    // Several keys, one with a percent escape. The expected texts replace the whole query with "?"
    // and an ellipsis, so hiding does not depend on a list of known key names.
    const std::string query = "?X-Amz-Credential=AKIA%2F1&X-Amz-Signature=f00d&sig=s1&key=k1";
    server.on("PUT", "/upload", TestReply::text(503, "busy"));
    // A 503 is still an ok() result here; the text under test is made by check_status from the URL
    // stored in the response.
    auto busy = client->send(
        HttpRequest::put(server.url("/upload" + query)).with_bytes("x", "application/octet-stream"));
    ASSERT_TRUE(busy.ok()) << busy.error().display();
    Status checked = check_status(*busy);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(),
              AppError::http("HTTP status 503 Service Unavailable for " + server.url("/upload") + "?\u2026"));

    HttpsServer plain(HttpsServer::Scheme::Http);
    HttpsServer other;
    auto both = make_client(server.ca_pem() + other.ca_pem());
    server.on("GET", "/to-http", TestReply::redirect(plain.url("/x" + query), 302));
    // 307 keeps the method and the body, so this hop runs into the rule about bodies, while the
    // GET above runs into the https rule. Both messages have to hide the query of the address they
    // refuse.
    server.on("PUT", "/away", TestReply::redirect(other.url("/y" + query), 307));
    auto to_http = both->send(HttpRequest::get(server.url("/to-http")));
    auto away = both->send(HttpRequest::put(server.url("/away")).with_bytes("x", "application/octet-stream"));
    ASSERT_FALSE(to_http.ok());
    ASSERT_FALSE(away.ok());
    EXPECT_EQ(to_http.error(), AppError::http("redirect to " + plain.url("/x") +
                                              "?\u2026 refused: only https redirects are followed"));
    EXPECT_EQ(away.error(),
              AppError::http("redirect to " + other.url("/y") +
                             "?\u2026 refused: a request body is never sent to another origin"));
}

TEST_F(HttpClientTest, RedirectsGoToHttpsOnlyAndAtMostTenTimes) {
    // A plain http server on loopback may be asked directly, as the next test shows, but it is not
    // accepted as the target of a redirect from https.
    HttpsServer plain(HttpsServer::Scheme::Http);
    plain.on("GET", "/x", TestReply::text(200, "plain"));
    server.on("GET", "/to-http", TestReply::redirect(plain.url("/x"), 301));
    auto refused = client->send(HttpRequest::get(server.url("/to-http")));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              AppError::http("redirect to " + plain.url("/x") + " refused: only https redirects are followed"));
    EXPECT_EQ(plain.request_count(), 0u);

    server.on("GET", "/loop", TestReply::redirect("/loop", 302));
    // Taken here because the request for "/to-http" has already been counted by the same server.
    const std::size_t before = server.request_count();
    auto looping = client->send(HttpRequest::get(server.url("/loop")));
    ASSERT_FALSE(looping.ok());
    EXPECT_EQ(looping.error().kind(), AppError::Kind::Http);
    // The first request and ten redirects followed.
    EXPECT_EQ(server.request_count() - before, 11u);
}

TEST_F(HttpClientTest, PlainHttpIsForLoopbackHostsOnly) {
    HttpsServer plain(HttpsServer::Scheme::Http);
    plain.on("GET", "/x", TestReply::text(200, "plain"));
    auto local = client->send(HttpRequest::get(plain.url("/x")));
    ASSERT_TRUE(local.ok()) << local.error().display();
    EXPECT_EQ(local->body, "plain");
    auto by_name = client->send(HttpRequest::get(plain.localhost_url("/x")));
    ASSERT_TRUE(by_name.ok()) << by_name.error().display();

    for (const char* url : {"http://example.com/x", "http://10.0.0.1/x", "http://127.0.0.1.example.com/x",
                            "ftp://127.0.0.1/x", "/relative", "not a url"}) {
        auto response = client->send(HttpRequest::get(url));
        ASSERT_FALSE(response.ok()) << url;
        EXPECT_EQ(response.error().kind(), AppError::Kind::Http) << url;
        // No Transport code: these addresses are refused for what they are, so a caller that
        // retries on Transport does not repeat them.
        EXPECT_EQ(response.error().code(), AppError::Code::None) << url;
    }
    EXPECT_EQ(client->send(HttpRequest::get("http://example.com/x")).error(),
              AppError::http("plain http is allowed only to loopback hosts: http://example.com/x"));
    // The refusals show the address without its query, as every text does.
    const std::pair<const char*, const char*> refusals[] = {
        {"http://u:pw@example.com/up?X-Amz-Signature=s1",
         "plain http is allowed only to loopback hosts: http://example.com/up?\u2026"},
        {"ftp://127.0.0.1/x?sig=s2", "unsupported URL scheme ftp: ftp://127.0.0.1/x?\u2026"},
        {"file:///x?sig=s3", "invalid URL file:///x?\u2026: no host"},
    };
    for (const auto& [url, text] : refusals)
        EXPECT_EQ(client->send(HttpRequest::get(url)).error(), AppError::http(text));
}

TEST_F(HttpClientTest, TlsIsVerifiedWithoutTheTestCa) {
    server.on("GET", "/x", TestReply::text(200, "secret"));
    auto untrusting = HttpClient::create({});
    ASSERT_TRUE(untrusting.ok());
    auto response = (*untrusting)->send(HttpRequest::get(server.url("/x")));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind(), AppError::Kind::Http);
    EXPECT_NE(response.error().message().find("certificate"), std::string::npos) << response.error().message();
    // The handshake fails before any HTTP is exchanged, so the server has recorded no request and
    // its reply was not read.
    EXPECT_EQ(server.request_count(), 0u);

    HttpClientOptions bad;
    // Text that holds no certificate makes creation fail. Otherwise the mistake would surface
    // later as a puzzling TLS error on some request.
    bad.extra_ca_pem = "not a certificate";
    auto bad_ca = HttpClient::create(bad);
    ASSERT_FALSE(bad_ca.ok());
    EXPECT_EQ(bad_ca.error().kind(), AppError::Kind::Http);
}

// ---- Uploads -----------------------------------------------------------------------------------

TEST_F(HttpClientTest, MultipartFormStreamsItsFilePartsIntact) {
    server.on("POST", "/client/local-replay", TestReply::json(200, R"({"jobId":"j1"})"));
    const std::string replay = pattern_bytes(7, 300'000);
    testing::write_file(file("a.osr"), replay);
    testing::write_file(file("set.osz"), "PK\x03\x04 small");
    // The first file gives its own name and type. The second leaves both empty and must arrive as
    // "set.osz", taken from its path, with application/octet-stream. Text parts carry no content
    // type, and the parts keep the order listed here.
    MultipartBody form{{
        FormFile{"replay", file("a.osr"), "My Replay.osr", "application/octet-stream"},
        FormFile{"mapset", file("set.osz"), "", ""},
        FormText{"beatmapMd5", "0123456789abcdef"},
        FormText{"skinId", "default"},
    }};
    auto response = client->send(HttpRequest::post(server.url("/client/local-replay")).with_bearer("t").with_multipart(form));
    ASSERT_TRUE(response.ok()) << response.error().display();
    EXPECT_EQ(response->status, 200);

    const RecordedRequest got = server.last_request();
    // rfind with position 0 can match only at the start, so this is a prefix test. The boundary
    // after it is chosen per form and is not compared.
    EXPECT_EQ(got.header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
    ASSERT_EQ(got.parts.size(), 4u);
    EXPECT_EQ(got.parts[0].name, "replay");
    EXPECT_EQ(got.parts[0].filename, "My Replay.osr");
    EXPECT_EQ(got.parts[0].content_type, "application/octet-stream");
    EXPECT_EQ(got.parts[0].content, replay);
    EXPECT_EQ(got.parts[1].name, "mapset");
    EXPECT_EQ(got.parts[1].filename, "set.osz");
    EXPECT_EQ(got.parts[1].content_type, "application/octet-stream");
    EXPECT_EQ(got.parts[1].content, "PK\x03\x04 small");
    EXPECT_EQ(got.parts[2].name, "beatmapMd5");
    EXPECT_EQ(got.parts[2].content, "0123456789abcdef");
    EXPECT_EQ(got.parts[2].content_type, "");
    EXPECT_EQ(got.parts[3].name, "skinId");
    EXPECT_EQ(got.parts[3].content, "default");
}

TEST_F(HttpClientTest, FileBodyIsStreamedWithItsLength) {
    server.on("PUT", "/upload/x", TestReply::text(200, ""));
    const std::string video = pattern_bytes(3, 1'500'000);
    testing::write_file(file("output.mp4"), video);
    // Atomic because the progress callback may run on another thread. It keeps the last value
    // reported, which has to reach the full 1500000 bytes.
    std::atomic<std::uint64_t> uploaded{0};
    auto response = client->send(HttpRequest::put(server.url("/upload/x"))
                                     .with_file(file("output.mp4"), "video/mp4")
                                     .with_bearer("worker-token")
                                     .with_header("X-Pylo-Attempt-Id", "a1")
                                     .with_progress([&](const TransferProgress& p) { uploaded = p.uploaded; }));
    ASSERT_TRUE(response.ok()) << response.error().display();
    const RecordedRequest got = server.last_request();
    EXPECT_EQ(got.method, "PUT");
    EXPECT_EQ(got.header("Content-Type"), "video/mp4");
    EXPECT_EQ(got.header("Content-Length"), "1500000");
    EXPECT_EQ(got.header("X-Pylo-Attempt-Id"), "a1");
    EXPECT_EQ(got.body.size(), video.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 1.5 MB.
    EXPECT_TRUE(got.body == video);
    EXPECT_EQ(uploaded.load(), 1'500'000u);
}

TEST_F(HttpClientTest, AMissingBodyFileFailsAsIoBeforeAnythingIsSent) {
    // In the form a valid text part comes before the missing file. The files therefore have to be
    // opened before sending starts, or the server would see the beginning of a request that cannot
    // be finished.
    for (HttpRequest request : {HttpRequest::put(server.url("/u")).with_file(file("missing.mp4"), "video/mp4"),
                                HttpRequest::post(server.url("/u")).with_multipart(
                                    {{FormText{"a", "b"}, FormFile{"f", file("missing.osz"), "", ""}}})}) {
        auto response = client->send(request);
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().kind(), AppError::Kind::Io);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, HeadersThatWouldSplitTheRequestAreRefused) {
    // The line break in the value would end this header and start a second one, "X-Evil: 1". The
    // whole request is refused; the value is not trimmed and sent.
    auto response = client->send(HttpRequest::get(server.url("/x")).with_header("x-pylo-machine-id", "a\r\nX-Evil: 1"));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind(), AppError::Kind::Http);
    EXPECT_EQ(server.request_count(), 0u);
}

} // namespace
} // namespace pylo

namespace pylo {
namespace {

// Bridges a coroutine to a std::future, so that the test's own thread can wait for it. Both
// parameters are taken by value and live in the coroutine, which may run long after the caller's
// copies are gone.
asio::awaitable<void> settle(asio::awaitable<Result<HttpResponse>> op,
                             std::shared_ptr<std::promise<Result<HttpResponse>>> done) {
    done->set_value(co_await std::move(op));
}

// Sixteen slow transfers at once take no thread of the runtime: the blocking pool answers while
// all of them run, and each still ends by its own cancel, race or limit.
TEST_F(HttpClientTest, SixteenSlowTransfersLeaveTheRuntimeFreeAndEachKeepsItsLimits) {
    // 4 MiB in 16 KiB pieces every 50 ms: about 13 s unless something ends it first.
    server.on("GET", "/slow", TestReply::streamed(StreamedBody::of(4u << 20).pieces_of(16 * 1024).paced(50ms)));
    // The same without a length, so that the cap stops it on the way.
    server.on("GET", "/slow-chunked",
              TestReply::streamed(StreamedBody::of(4u << 20).chunked().pieces_of(16 * 1024).paced(50ms)));
    // Both counts are far below the sixteen transfers, so transfers that each held a thread would
    // use them up and the probe below would have to wait.
    auto rt = Runtime::create(2, 4).value();

    std::vector<std::future<Result<HttpResponse>>> token_ends, race_ends, cap_ends, timeout_ends;
    auto start = [&](std::vector<std::future<Result<HttpResponse>>>& into, asio::awaitable<Result<HttpResponse>> op) {
        auto done = std::make_shared<std::promise<Result<HttpResponse>>>();
        // The future has to be taken before the coroutine starts, as it is the test's only link to
        // the result. The four lists keep the transfers apart by what is meant to end them.
        into.push_back(done->get_future());
        spawn(rt->executor(), settle(std::move(op), done));
    };
    CancelToken cancel;
    for (int i = 0; i < 4; ++i) start(token_ends, client->async_send(HttpRequest::get(server.url("/slow")).with_cancel(cancel)));
    for (int i = 0; i < 4; ++i)
        start(race_ends, with_timeout(client->async_send(HttpRequest::get(server.url("/slow"))), 1s,
                                      AppError::process("raced")));
    for (int i = 0; i < 4; ++i)
        start(cap_ends, client->async_send(HttpRequest::get(server.url("/slow-chunked")).with_max_body_bytes(64 * 1024)));
    for (int i = 0; i < 4; ++i)
        start(timeout_ends, client->async_send(HttpRequest::get(server.url("/slow")).with_timeout(800ms)));
    // Asks for eight of the sixteen. On a slow machine the 800 ms and 1 s limits may end some of
    // the others before they reach the server, so waiting for the full number could fail for no
    // good reason.
    ASSERT_TRUE(server.wait_for_requests(8, 20s));

    const auto before = std::chrono::steady_clock::now();
    const bool pool_answered = block_on(*rt, []() -> asio::awaitable<bool> {
        co_return co_await run_blocking([] { return true; });
    }());
    const auto round_trip = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(pool_answered);
    // Answered while the longest transfers still run (a pool that ran transfers would have
    // waited for them).
    for (auto& f : token_ends) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    std::cout << "run_blocking round trip with 16 transfers running: "
              << std::chrono::duration_cast<std::chrono::microseconds>(round_trip).count() << " us\n";

    // get() empties a future, so a list may go through here once. The token transfers are only
    // polled with wait_for before that, which leaves their futures usable.
    auto ended = [](std::future<Result<HttpResponse>>& f) {
        EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
        return f.get();
    };
    for (auto& f : race_ends) {
        auto r = ended(f);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), AppError::process("raced"));
    }
    for (auto& f : cap_ends) {
        auto r = ended(f);
        ASSERT_FALSE(r.ok());
        // 64 * 1024 = 65536. The text names no Content-Length because the chunked reply announces
        // none.
        EXPECT_EQ(r.error().display(), "HTTP error: download exceeded 65536 bytes");
    }
    for (auto& f : timeout_ends) {
        auto r = ended(f);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
        // A request that runs out of time must not look like one the caller cancelled, though both
        // are Http errors that stop a running transfer.
        EXPECT_FALSE(is_cancelled_error(r.error())) << r.error().display();
    }
    // The others ended by their own limits, not because the server was done.
    for (auto& f : token_ends) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    // One token was given to four requests, so this single call has to end the four of them, and
    // each reports it as a cancel.
    cancel.cancel();
    for (auto& f : token_ends) {
        auto r = ended(f);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(is_cancelled_error(r.error())) << r.error().display();
    }

    // The engine goes on serving after all that.
    server.on("GET", "/after", TestReply::text(200, "fine"));
    auto after = client->send(HttpRequest::get(server.url("/after")));
    ASSERT_TRUE(after.ok()) << after.error().display();
    EXPECT_EQ(after->body, "fine");
}

} // namespace
} // namespace pylo
namespace pylo {
namespace {

// Every connection the client keeps is closed by the server after a second idle (its keep-alive
// limit): the next eight requests, which libcurl first tries on those, still all succeed.
TEST_F(HttpClientTest, RequestsAfterTheServerClosedTheIdleConnectionsSucceed) {
    server.on("GET", "/big", TestReply::streamed(StreamedBody::of(1u << 20).pieces_of(64 * 1024)));
    // Eight overlapping requests can make the client open eight connections and keep them for
    // later. The threads are joined before the count is read, so it covers the whole round.
    auto eight_at_once = [&] {
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                auto r = client->send(HttpRequest::get(server.url("/big")));
                // Checks the size as well as the status of the call: a connection closed halfway
                // must not pass for a complete reply of 1 MiB.
                if (!r.ok() || r->body.size() != (1u << 20)) {
                    ADD_FAILURE() << (r.ok() ? "short body" : r.error().display());
                    ++failed;
                }
            });
        for (auto& t : threads) t.join();
        return failed.load();
    };
    // The first round fills the connection cache and has to succeed, or the second would test
    // nothing. The pause of 2 s then exceeds the server's idle limit of one second.
    ASSERT_EQ(eight_at_once(), 0);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(eight_at_once(), 0);
}

} // namespace
} // namespace pylo
namespace pylo {
namespace {

using testing::LossyHttpServer;
using testing::LossyReply;
using testing::LossyRequest;

// A server that reads each request whole and does its work, then closes the connection without
// an answer: on "/lost" always, on "/flaky" when the connection has been used before. "/moved"
// sends a POST on to "/lost" (307) over the connection it came on. "/gather" answers once
// kGathered requests for it are in, so that each of them has a connection of its own.
class LostAnswerTest : public ::testing::Test {
protected:
    static constexpr std::size_t kGathered = 7;
    testing::Sandbox sandbox;
    // The mutex, the condition and the counter are declared above the server because its handler
    // uses them. They exist before the first request can arrive and are destroyed after the server
    // has gone.
    std::mutex gather_mutex;
    std::condition_variable all_gathered;
    std::size_t gathered = 0; // guarded by gather_mutex
    LossyHttpServer server{[this](const LossyRequest& r) {
        if (r.path == "/gather") {
            std::unique_lock lock(gather_mutex);
            ++gathered;
            all_gathered.notify_all();
            // Waiting releases the mutex, so the other requests can come in and be counted. After
            // 60 s the request is answered anyway, so a missing one makes the test fail on its
            // connection count instead of hanging.
            all_gathered.wait_for(lock, 60s, [this] { return gathered >= kGathered; });
            return LossyReply::text(200, "gathered");
        }
        if (r.path == "/lost") return LossyReply::lost();
        // on_connection is 0 for the first request on a connection. "/flaky" therefore answers on
        // a new connection and drops the answer on one that has served something before, such as
        // "/warm".
        if (r.path == "/flaky" && r.on_connection > 0) return LossyReply::lost();
        if (r.path == "/moved") return LossyReply::redirect(307, "/lost");
        return LossyReply::text(200, "done");
    }};

    // A client of its own per case, holding one kept connection that the server answered on.
    std::shared_ptr<HttpClient> warmed_client() {
        auto client = make_client(server.ca_pem());
        auto warm = client->send(HttpRequest::get(server.url("/warm")));
        EXPECT_TRUE(warm.ok()) << warm.error().display();
        return client;
    }

    // Changes the method and leaves the rest as built, including a body, which gives PATCH, HEAD
    // and DELETE requests from the POST and GET builders.
    HttpRequest with_method(HttpRequest request, HttpMethod method) {
        request.method = method;
        return request;
    }
};

TEST_F(LostAnswerTest, ARequestThatMayChangeTheServerIsProcessedOnceAndFailsWhenItsAnswerIsLost) {
    testing::write_file(sandbox.path("a.osr"), pattern_bytes(0, 200'000));
    MultipartBody form{
        {FormFile{"replay", sandbox.path("a.osr"), "a.osr", ""}, FormText{"skinId", "default"}}};
    // A POST with JSON, none at all, a file and a form, and a PATCH: the ways of sending a body
    // differ inside the client, and none of them may lead to a second send.
    struct Case {
        const char* name;
        std::function<HttpRequest(const std::string&)> request;
    } cases[] = {
        {"json", [](const std::string& url) { return HttpRequest::post(url).with_json(R"({"a":1})"); }},
        {"empty", [](const std::string& url) { return HttpRequest::post(url); }},
        {"file",
         [&](const std::string& url) { return HttpRequest::post(url).with_file(sandbox.path("a.osr"), ""); }},
        {"multipart", [&](const std::string& url) { return HttpRequest::post(url).with_multipart(form); }},
        {"patch",
         [&](const std::string& url) {
             return with_method(HttpRequest::post(url).with_json(R"({"b":2})"), HttpMethod::Patch);
         }},
    };
    for (const Case& c : cases) {
        // Straight to "/lost", and there through a redirect, which goes out on a reused connection.
        for (const char* path : {"/lost", "/moved"}) {
            SCOPED_TRACE(std::string(c.name) + " " + path);
            const HttpRequest request = c.request(server.url(path));
            const std::string method(method_name(request.method));
            // The cases share one server and several use POST, so the count has to be compared
            // with its value before this send and not with a fixed number.
            const std::size_t before = server.processed(method, "/lost");
            auto client = warmed_client();
            auto r = client->send(request);
            ASSERT_FALSE(r.ok()) << "status " << r->status;
            EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
            EXPECT_EQ(r.error().code(), AppError::Code::Transport) << r.error().display();
            // For "/moved" the text must still name "/lost", the hop whose answer is missing, and
            // not the address the caller asked for.
            EXPECT_NE(r.error().display().find("no answer to " + method + " " + server.url("/lost") + " ("),
                      std::string::npos)
                << r.error().display();
            EXPECT_NE(r.error().display().find("it may have been processed, so it is not sent again"),
                      std::string::npos);
            // Exactly one more. The lost request did reach the server, so a silent repeat would
            // show as two and could, for example, create the same job twice.
            EXPECT_EQ(server.processed(method, "/lost"), before + 1);
        }
    }
}

// A reused connection the server closes after the work: the idempotent methods go out again and
// succeed; a POST never meets it, as it takes a connection of its own.
TEST_F(LostAnswerTest, OnlyIdempotentRequestsAreSentAgainAfterAReusedConnectionGaveNoAnswer) {
    testing::write_file(sandbox.path("out.mp4"), pattern_bytes(0, 300'000));
    // sends is how often the server should process the request. A GET goes out on the warmed
    // connection, is dropped there and succeeds on a new one, which makes 2. The POST starts on a
    // new connection and is answered at once, which makes 1.
    struct Case {
        HttpRequest request;
        std::size_t sends;
    } cases[] = {
        {HttpRequest::get(server.url("/flaky")), 2},
        {with_method(HttpRequest::get(server.url("/flaky")), HttpMethod::Head), 2},
        {with_method(HttpRequest::get(server.url("/flaky")), HttpMethod::Delete), 2},
        {HttpRequest::put(server.url("/flaky")).with_file(sandbox.path("out.mp4"), "video/mp4"), 2},
        {HttpRequest::post(server.url("/flaky")).with_json(R"({"a":1})"), 1},
    };
    for (const Case& c : cases) {
        const std::string method(method_name(c.request.method));
        SCOPED_TRACE(method);
        const std::size_t before = server.processed(method, "/flaky");
        auto client = warmed_client();
        auto r = client->send(c.request);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(server.processed(method, "/flaky"), before + c.sends);
    }
    // The PUT's body went out whole the second time too.
    for (const LossyRequest& r : server.requests()) {
        // Both sends of the PUT are in the record, so this covers the repeat too: the file has to
        // be read again from its start, not from where the first send stopped.
        if (r.method == "PUT") {
            EXPECT_TRUE(r.body == pattern_bytes(0, 300'000));
        }
    }
}

// However many kept connections the server has closed, an idempotent request goes out at most
// twice, the second time on a new connection: here seven idle connections, each closed without
// an answer when a request comes on it.
TEST_F(LostAnswerTest, AnIdempotentRequestIsSentAtMostTwiceWhateverTheConnectionCacheHolds) {
    testing::write_file(sandbox.path("out.mp4"), pattern_bytes(0, 300'000));
    auto client = make_client(server.ca_pem());
    std::vector<std::thread> warming;
    // "/gather" holds its answers until seven requests are in, so none of these can reuse the
    // connection of another that has finished. Once answered, the seven connections are idle and
    // can be kept.
    for (std::size_t i = 0; i < kGathered; ++i) {
        warming.emplace_back([&] {
            auto r = client->send(HttpRequest::get(server.url("/gather")));
            EXPECT_TRUE(r.ok() && r->status == 200) << (r.ok() ? std::to_string(r->status) : r.error().display());
        });
    }
    for (std::thread& t : warming)
        t.join();
    std::set<std::size_t> kept;
    for (const LossyRequest& r : server.requests())
        if (r.path == "/gather") kept.insert(r.connection);
    // Seven different connection numbers confirm the starting point. With fewer, the limit of two
    // sends would be tested against a smaller cache than intended.
    ASSERT_EQ(kept.size(), kGathered);

    auto r = client->send(HttpRequest::put(server.url("/flaky")).with_file(sandbox.path("out.mp4"), "video/mp4"));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->status, 200);
    std::vector<LossyRequest> sends;
    for (const LossyRequest& sent : server.requests())
        if (sent.method == "PUT") sends.push_back(sent);
    // Two, although six kept connections are left after the first failure. Trying those in turn
    // would have the server process the upload up to eight times.
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(kept.count(sends[0].connection), 1u) << "the first send did not take a kept connection";
    // A new connection is what guarantees an answer here, since "/flaky" drops any request that
    // comes on a used one.
    EXPECT_EQ(kept.count(sends[1].connection), 0u) << "the second send did not take a new connection";
    EXPECT_TRUE(sends[1].body == pattern_bytes(0, 300'000));
}

} // namespace
} // namespace pylo
