// Browser sign-in against a local service, with a stand-in browser that calls the loopback
// address the way the service's sign-in page sends the real browser there.

#include "auth/browser.h"
#include "auth/login_callback.h"
#include "auth/login_flow.h"
#include "auth/session.h"
#include "auth_fixture.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "state/worker_link.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace pylo {
namespace {

using namespace std::chrono_literals;
using testing::jwt_expiring_in;
using testing::TestReply;

// Takes the digits between `port=` and the next `&`: `/cli-auth?port=4321&request=ab` gives 4321.
// With no `&` after it, the count passed to `substr` is clamped, so the rest of the address is
// read. The address must contain `port=` followed by a number, since `std::stoi` throws on
// anything else.
std::uint16_t port_of(std::string_view url) {
    const std::size_t at = url.find("port=") + 5;
    return static_cast<std::uint16_t>(std::stoi(std::string(url.substr(at, url.find('&', at) - at))));
}

// Stands in for the browser: records the address it was asked to open and then, on a thread of
// its own, does what the test asks of the browser on the loopback port.
class StandInBrowser {
  public:
    enum class Callback {
        HttpGet, // an HTTP GET of `target` through an HTTP client
        Raw,     // `target` sent as it is, then the reply read until the listener closes
        Silent,  // connects and sends nothing until the listener closes
        None,    // never calls back
        Custom,  // runs `custom` with the port
    };

    StandInBrowser(Callback callback, std::string target) : callback_(callback), target_(std::move(target)) {}
    // A `std::thread` destroyed while joinable ends the process, and the thread uses members of
    // this object. The join here covers tests that leave early through a failed assertion.
    ~StandInBrowser() { finish(); }

    // The returned callable holds a bare pointer to this object, so the object has to outlive the
    // sign-in that calls it.
    BrowserLauncher launcher() {
        return [this](const std::string& url) -> asio::awaitable<Status> {
            std::lock_guard lock(mutex_);
            urls_.push_back(url);
            // The port is parsed while the lambda is being built, before the thread starts, so the
            // thread never touches `url`. Returning success without waiting for the thread lets
            // the sign-in go on to accept the connection that the thread makes. One object serves
            // one launch: assigning over a thread that is still joinable would end the process.
            if (callback_ != Callback::None)
                thread_ = std::thread([this, port = port_of(url)] { call_back(port); });
            co_return ok();
        };
    }

    // Runs on the browser's thread before it calls back (a user who changes something meanwhile).
    std::function<void()> before_callback;
    // Callback::Custom: what happens on the loopback port instead.
    std::function<void(std::uint16_t)> custom;

    // The join is also what makes `response` and `raw_reply` readable without a lock, because the
    // browser's thread writes them unguarded. A second call does nothing, so the destructor may
    // follow an explicit call.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    // Returns a copy made under the lock, so the caller can index it while the launcher may still
    // be adding to the list.
    std::vector<std::string> urls() {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    // After finish(): what came back on the connection.
    std::optional<HttpResponse> response;
    std::string raw_reply;

  private:
    // Runs on the browser's thread. `before_callback` comes first in each mode that starts the
    // thread, so whatever it changes is in place before the sign-in sees a connection.
    void call_back(std::uint16_t port) {
        if (before_callback) before_callback();
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        if (callback_ == Callback::Custom) {
            custom(port);
            return;
        }
        if (callback_ == Callback::HttpGet) {
            auto client = HttpClient::create();
            if (!client.ok()) return;
            auto reply = (*client)->send(HttpRequest::get(origin + target_));
            // A failed request leaves `response` empty, which is why tests assert that it is set
            // before they look at the status or the body.
            if (reply.ok()) response = *reply;
            return;
        }
        // Only blocking socket calls are used here, so this context never has to be run.
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
        if (ec) return;
        if (callback_ == Callback::Raw) {
            // Returning destroys the socket, which closes the connection with no byte sent.
            // `raw_reply` stays empty.
            if (target_.empty()) return; // connects and closes at once
            boost::asio::write(socket, boost::asio::buffer(target_), ec);
        }
        std::string received;
        // Reads until the other side closes, so the end-of-file error is the normal way out and
        // `ec` is not examined. What arrived before the close is kept. In `Silent` mode nothing
        // was written, and this read is what holds the connection open.
        boost::asio::read(socket, boost::asio::dynamic_buffer(received), ec);
        raw_reply = received;
    }

    Callback callback_;
    std::string target_;
    std::mutex mutex_;
    std::vector<std::string> urls_;
    std::thread thread_;
};

// Builds the service's envelope by joining strings: token `T` with refresh `r` gives
// `{"success":true,"data":{"token":"T","refreshToken":"r"}}`, and without a refresh token that key
// is left out altogether. Nothing is escaped, so the arguments must not contain quotes or
// backslashes.
std::string exchange_reply(std::string_view token, std::optional<std::string_view> refresh) {
    std::string data = R"({"token":")" + std::string(token) + "\"";
    if (refresh) data += R"(,"refreshToken":")" + std::string(*refresh) + "\"";
    return R"({"success":true,"data":)" + data + "}}";
}

// The worker as sign-in sees it: counts the disconnects, records the tokens of the status
// refreshes, and fails both.
class RecordingWorkerLink : public WorkerLink {
  public:
    asio::awaitable<Status> disconnect_worker(AppHandle&) override {
        ++disconnects;
        // Both calls fail every time, so a sign-in that succeeds in these tests also shows that a
        // failing worker link does not stop it.
        co_return AppError::http("service unreachable");
    }
    asio::awaitable<Status> refresh_renderer_status(AppHandle&, const std::string& token) override {
        std::lock_guard lock(seen_mutex);
        status_tokens.push_back(token);
        co_return AppError::api("500 Internal Server Error");
    }

    std::atomic<int> disconnects{0};
    std::mutex seen_mutex;
    std::vector<std::string> status_tokens;
};

class LoginFlowTest : public testing::AuthTest {
  protected:
    // The worker link has to be in the options before the client starts. It already exists at this
    // point, because member initialisers run during construction, ahead of `SetUp`.
    void SetUp() override {
        ManagedStateOptions options = client_options();
        options.worker = worker;
        start_client(std::move(options));
        script_service();
    }

    // A service that accepts the sign-in (any 2xx for the request, whatever its body).
    void script_service() {
        server.on("POST", api_path("/auth/cli-token/request"), TestReply::text(201, "not json at all"));
        server.on("POST", api_path("/auth/cli-token/exchange"),
                  TestReply::json(200, exchange_reply(access_token, "refresh-new")));
        // The values are deliberately not in their stored form: a relative avatar path, a
        // lower-case role and a plan given as an object. The full sign-in test expects them as an
        // absolute address, `USER` and `PRO`.
        server.on("GET", api_path("/users/me"),
                  TestReply::json(200, R"({"data":{"id":"u-new","username":"Bob",
            "avatarUrl":"/avatars/bob.png","role":"user","plan":{"name":"pro"},"linkedAccounts":{"discord":true}}})"));
    }

    // Runs the whole sign-in and then joins the browser's thread, so callers can read `response`
    // and `raw_reply` directly. The join has to come second: the thread needs the running sign-in
    // to answer it, and a silent one ends only once its connection is closed.
    Status sign_in(StandInBrowser& browser, std::chrono::milliseconds limit = 10s) {
        Status result = run(run_login_flow(
            *app, LoginFlowOptions{.open_browser = browser.launcher(), .callback_limit = limit}));
        browser.finish();
        return result;
    }

    // Returns a copy of the first recorded request with this path, whatever its method. In a test
    // that signs in repeatedly, it therefore shows the earliest attempt.
    std::optional<testing::RecordedRequest> request_to(std::string_view path) {
        for (auto& r : server.requests())
            if (r.path == path) return r;
        return std::nullopt;
    }

    // Only meaningful in a test that starts without a session and has not yet signed in
    // successfully, because it looks at the stored state and not at what the last attempt changed.
    void expect_nothing_stored() {
        EXPECT_FALSE(secret(SecretKind::ApiToken));
        EXPECT_FALSE(secret(SecretKind::RefreshToken));
        EXPECT_EQ(config().user_id, "");
        EXPECT_FALSE(logged("Authenticated successfully"));
    }

    const std::string access_token = jwt_expiring_in(3600);
    std::shared_ptr<RecordingWorkerLink> worker = std::make_shared<RecordingWorkerLink>();
    // These two references point into the object that `worker` owns. They must stay declared after
    // it, since members are initialised in declaration order, and `worker` must not be pointed at
    // another object later.
    std::atomic<int>& disconnects = worker->disconnects;
    std::vector<std::string>& status_tokens = worker->status_tokens;
};

// An identifier is two version 4 UUIDs of 32 hex digits each, joined without hyphens. In each half
// the version digit is at index 12 and the variant digit, one of 8, 9, a or b, at index 16. For
// the second half that makes 32 + 12 = 44 and 32 + 16 = 48.
TEST(LoginIdentifiers, SixtyFourHexFromTwoRandomUuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto id = new_login_identifier();
        ASSERT_TRUE(id.ok());
        ASSERT_EQ(id->size(), 64u);
        EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
        EXPECT_EQ((*id)[12], '4');
        EXPECT_EQ((*id)[44], '4');
        EXPECT_NE(std::string_view("89ab").find((*id)[16]), std::string_view::npos);
        EXPECT_NE(std::string_view("89ab").find((*id)[48]), std::string_view::npos);
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(LoginCallback, CodeFromTheRequestLine) {
    // The rows fix the parsing rules. Only the first line counts, and neither the method nor the
    // HTTP version is checked. The query starts at the first `?`, so in `a=1?code=2&code=3` the
    // value of `a` is `1?code=2` and the code is `3`. Names are decoded too, so `co%64e` matches.
    // `+` becomes a space, a broken escape such as `%ZZ` stays as written, and an invalid byte
    // becomes U+FFFD. Of two codes the first wins.
    struct Case {
        std::string_view request;
        std::optional<std::string_view> code; // none: the error below
        std::string_view error = "";
    } cases[] = {
        {"GET /callback?code=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "abc"},
        {"POST /?state=x&code=a%2Bb+c%20d&code=second HTTP/1.1\r\n", "a+b c d"},
        {"GET ?code=only-query HTTP/1.1", "only-query"},
        {"BREW   /x/y?&&code=&other=1\tHTTP/1.0\n", ""},
        {"GET /cb?co%64e=decoded-name", "decoded-name"},
        {"GET /cb?code=%ZZ%4", "%ZZ%4"},
        {"GET /cb?code=%FF", "\xEF\xBF\xBD"},
        {"GET /cb?a=1?code=2&code=3", "3"},
        {"GET /cb?codes=1&xcode=2", std::nullopt, "missing login code"},
        {"GET /callback HTTP/1.1\r\n", std::nullopt, "missing login code"},
        {"GET\r\n/cb?code=on-the-second-line", std::nullopt, "invalid auth callback"},
        {"GET", std::nullopt, "invalid auth callback"},
        {"", std::nullopt, "invalid auth callback"},
        {"   \r\n", std::nullopt, "invalid auth callback"},
    };
    for (const auto& c : cases) {
        auto code = login_code_from_request(c.request);
        // This tests whether a code is expected at all, not whether it has text. The
        // `code=&other=1` row expects success with an empty code, which is different from a
        // missing one.
        if (c.code) {
            ASSERT_TRUE(code.ok()) << c.request << ": " << code.error().display();
            EXPECT_EQ(*code, *c.code) << c.request;
        } else {
            ASSERT_FALSE(code.ok()) << c.request;
            EXPECT_EQ(code.error(), AppError::auth(std::string(c.error))) << c.request;
        }
    }
}

TEST(LoginCallback, CompletionReplyAndListener) {
    // The page's length also appears as the literal `Content-Length` below, so a change to the
    // page text means changing both numbers. A header that disagreed with the body would make a
    // browser cut the page short or wait for more.
    EXPECT_EQ(kLoginCompletePage.size(), 151u);
    EXPECT_EQ(login_complete_reply(), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                      "Content-Length: 151\r\nConnection: close\r\n\r\n" +
                                          std::string(kLoginCompletePage));
    // Declared before the listener so that it is destroyed after it: the acceptor's destructor
    // still uses its context.
    boost::asio::io_context io;
    auto listener = bind_loopback_listener(io.get_executor());
    ASSERT_TRUE(listener.ok()) << listener.error().display();
    EXPECT_NE(listener->port, 0);
    EXPECT_EQ(listener->acceptor.local_endpoint().address().to_string(), "127.0.0.1");
    // Without close-on-exec, the program started to open the browser would inherit the listening
    // socket and could keep the port open after the sign-in is over.
    EXPECT_TRUE(::fcntl(listener->acceptor.native_handle(), F_GETFD) & FD_CLOEXEC);
}

// Follows one value through each step: the challenge and request id found in the first request are
// the ones expected in the browser's address and in the exchange, so a mix-up between steps shows
// as a mismatch.
TEST_F(LoginFlowTest, FullSignInStoresTheSessionAndTheAccount) {
    StandInBrowser browser(StandInBrowser::Callback::HttpGet, "/callback?code=one-time-code&state=ignored");
    Status signed_in = sign_in(browser);
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().display();

    // The login request: keys in ascending order, the port as a number.
    auto created = request_to(api_path("/auth/cli-token/request"));
    ASSERT_TRUE(created);
    EXPECT_FALSE(created->header("Authorization"));
    auto body = json::parse(created->body);
    ASSERT_TRUE(body.ok() && body->is_object());
    const auto& members = body->as_object();
    // The members are checked by position, so this pins the order in which they were serialised.
    // The count must hold first, because the lines below index up to 2.
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "challenge");
    EXPECT_EQ(members[1].key, "port");
    EXPECT_EQ(members[2].key, "requestId");
    // Checked before `as_unsigned` is used, and it also rules out a port sent as a quoted string.
    ASSERT_EQ(members[1].value.type(), json::Type::Unsigned);
    const std::string challenge = members[0].value.as_string();
    const std::string request_id = members[2].value.as_string();
    const std::string port = std::to_string(members[1].value.as_unsigned());
    EXPECT_EQ(challenge.size(), 64u);
    EXPECT_NE(challenge, request_id);

    // The browser got the sign-in page's address, without the challenge, and the completion page.
    ASSERT_EQ(browser.urls().size(), 1u);
    EXPECT_EQ(browser.urls()[0], server.origin() + "/cli-auth?port=" + port + "&request=" + request_id);
    ASSERT_TRUE(browser.response);
    EXPECT_EQ(browser.response->status, 200);
    EXPECT_EQ(browser.response->body, kLoginCompletePage);
    EXPECT_EQ(browser.response->headers.get("Content-Type"), "text/html; charset=utf-8");

    auto exchange = request_to(api_path("/auth/cli-token/exchange"));
    ASSERT_TRUE(exchange);
    // Compared as raw text, so the key order and the absence of further members are checked as
    // well. The challenge, which the browser's address leaves out, is sent to the service again
    // here together with the code that came through the browser.
    EXPECT_EQ(exchange->body, R"({"challenge":")" + challenge + R"(","code":"one-time-code","requestId":")" +
                                  request_id + R"("})");
    // The profile is requested with the token just received. The refusal test shows that a failure
    // at this step leaves that token unstored.
    EXPECT_EQ(request_to(api_path("/users/me"))->header("Authorization"), "Bearer " + access_token);

    EXPECT_EQ(secret(SecretKind::ApiToken), access_token);
    EXPECT_EQ(secret(SecretKind::RefreshToken), "refresh-new");
    AppConfig stored = config();
    EXPECT_EQ(stored.user_id, "u-new");
    EXPECT_EQ(stored.username, "Bob");
    EXPECT_EQ(stored.user_avatar_url, server.origin() + "/avatars/bob.png");
    EXPECT_EQ(stored.user_role, "USER");
    EXPECT_EQ(stored.user_plan, "PRO");
    EXPECT_TRUE(stored.discord_linked);
    // The complete list is compared, so an additional log line during a normal sign-in fails here
    // too.
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{"Opening browser auth flow on local callback port " + port,
                                        "Authenticated successfully"}));
    EXPECT_EQ(disconnects, 0); // first sign-in: no change of account
    // The recorded call returned an error, yet the sign-in succeeded: telling the renderer about
    // the new token is not a condition for being signed in.
    EXPECT_EQ(status_tokens, std::vector<std::string>{access_token});

    // The session is usable at once, and no secret reached the log or an event.
    EXPECT_EQ(*run(ensure_fresh_session(*app)), access_token);
    // Covers both tokens, the one-time code and the challenge. The request id is not in the list,
    // since it is part of the address given to the browser.
    for (const std::string& s :
         {access_token, std::string("refresh-new"), std::string("one-time-code"), challenge}) {
        EXPECT_EQ(log_file().find(s), std::string::npos) << s;
        for (const auto& e : app->events())
            EXPECT_EQ(json::to_compact(e.payload).find(s), std::string::npos) << s;
    }
}

// The cases run one after another against the same client, so `expect_nothing_stored` also catches
// anything an earlier case left. A well-formed request without a code is answered with 404 and the
// wait continues, while an empty or blank one gets no reply at all.
TEST_F(LoginFlowTest, CallbackWithoutACodeOrInTime) {
    struct Case {
        StandInBrowser::Callback callback;
        std::string request;
        std::string_view error;
        std::string_view reply;
    } cases[] = {
        // Nothing but a request that carries a code ends the wait.
        {StandInBrowser::Callback::Raw, "GET /callback?error=denied HTTP/1.1\r\n\r\n",
         "authentication timed out",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {StandInBrowser::Callback::Raw, "", "authentication timed out", ""},
        {StandInBrowser::Callback::Raw, "\r\n\r\n", "authentication timed out", ""},
        {StandInBrowser::Callback::Silent, "", "authentication timed out", ""},
        {StandInBrowser::Callback::None, "", "authentication timed out", ""},
    };
    for (auto& c : cases) {
        StandInBrowser browser(c.callback, c.request);
        const auto started = std::chrono::steady_clock::now();
        // Long enough for the stand-in browser's thread to be answered on a loaded machine.
        Status failed = sign_in(browser, 2s);
        ASSERT_FALSE(failed.ok()) << c.error;
        EXPECT_EQ(failed.error(), AppError::auth(std::string(c.error)));
        // The limit is 2 s, so the bound leaves 6 s for a slow machine and still fails if the
        // sign-in waits for its usual, longer limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
        EXPECT_EQ(browser.raw_reply, c.reply);
        expect_nothing_stored();
    }
    // Counted over all the cases together, since they share one recorded server: without a code,
    // nothing is ever exchanged.
    EXPECT_EQ(requests_to(api_path("/auth/cli-token/exchange")), 0u);
}

// Sends `pieces` on a new loopback connection, pausing between them.
std::shared_ptr<boost::asio::ip::tcp::socket>
connect_and_send(boost::asio::io_context& io, std::uint16_t port, const std::vector<std::string>& pieces) {
    // The caller decides how long the connection lives: keeping the pointer holds it open, and
    // dropping it closes the socket. `io` must outlive the socket. With no pieces it only
    // connects.
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    boost::system::error_code ec;
    socket->connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    // Stops at the first error, including a failed connect, and does not report it. A test notices
    // through the missing reply.
    for (std::size_t i = 0; i < pieces.size() && !ec; ++i) {
        // The pause gives the other side time to read one piece before the next is sent. Written
        // back to back, the pieces could arrive as a single read and the test would no longer
        // cover a split request.
        if (i > 0) std::this_thread::sleep_for(50ms);
        boost::asio::write(*socket, boost::asio::buffer(pieces[i]), ec);
    }
    return socket;
}

TEST_F(LoginFlowTest, OtherLocalConnectionsNeitherEndNorBlockTheSignIn) {
    StandInBrowser browser(StandInBrowser::Callback::Custom, "");
    std::string reply;
    browser.custom = [&](std::uint16_t port) {
        boost::asio::io_context io;
        // Keeps the silent, the codeless and the cut connection open until the real request has
        // been answered. Declared after `io`, so the sockets are destroyed before their context.
        std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held;
        held.push_back(connect_and_send(io, port, {}));                                    // silent
        connect_and_send(io, port, {})->close();                                           // empty
        held.push_back(connect_and_send(io, port, {"GET /favicon.ico HTTP/1.1\r\n\r\n"})); // no code
        held.push_back(connect_and_send(io, port, {"GET /callback?co"}));                  // cut
        // The browser's request arrives in three pieces.
        auto real = connect_and_send(
            io, port, {"GET /callback?co", "de=split-", "code HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"});
        boost::system::error_code ec;
        boost::asio::read(*real, boost::asio::dynamic_buffer(reply), ec);
    };
    // The limits are chosen so that serving connections in turn would fail: the silent and the cut
    // connection could each hold the listener for 10 s, which together uses up the 20 s allowed
    // for the callback. The real request needs little more than its two 50 ms pauses.
    Status signed_in = run(run_login_flow(*app, LoginFlowOptions{.open_browser = browser.launcher(),
                                                                 .callback_limit = 20s,
                                                                 .callback_read_limit = 10s}));
    // This test does not go through `sign_in`, so it has to join the browser's thread itself
    // before reading `reply`.
    browser.finish();
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().display();
    EXPECT_EQ(reply, login_complete_reply());
    auto exchange = request_to(api_path("/auth/cli-token/exchange"));
    ASSERT_TRUE(exchange);
    EXPECT_NE(exchange->body.find(R"("code":"split-code")"), std::string::npos) << exchange->body;
}

TEST_F(LoginFlowTest, ASilentConnectionIsClosedAtItsReadLimit) {
    StandInBrowser browser(StandInBrowser::Callback::Custom, "");
    std::optional<std::chrono::steady_clock::duration> closed_after;
    browser.custom = [&](std::uint16_t port) {
        boost::asio::io_context io;
        const auto started = std::chrono::steady_clock::now();
        auto silent = connect_and_send(io, port, {});
        std::string ignored;
        boost::system::error_code ec;
        // Blocks until the sign-in closes the connection, so the time taken afterwards is how long
        // the silent client was tolerated. The real request is sent only after that, which shows
        // that the wait for a code goes on.
        boost::asio::read(*silent, boost::asio::dynamic_buffer(ignored), ec);
        closed_after = std::chrono::steady_clock::now() - started;
        auto real = connect_and_send(io, port, {"GET /?code=late HTTP/1.1\r\n\r\n"});
        boost::asio::read(*real, boost::asio::dynamic_buffer(ignored), ec);
    };
    // The read limit holds for the real request too, which a loaded machine may read late: two
    // seconds for each, still far below the bound on the silent one's close.
    Status signed_in = run(run_login_flow(*app, LoginFlowOptions{.open_browser = browser.launcher(),
                                                                 .callback_limit = 20s,
                                                                 .callback_read_limit = 2s}));
    browser.finish();
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().display();
    ASSERT_TRUE(closed_after);
    // The bound lies between the 2 s read limit and the 20 s callback limit, so a connection
    // closed only because the whole wait ended would fail here.
    EXPECT_LT(*closed_after, 10s);
}

TEST_F(LoginFlowTest, RefusalsOfTheService) {
    struct Case {
        std::string method;
        std::string path;
        TestReply reply;
        AppError error;
    } cases[] = {
        {"POST", api_path("/auth/cli-token/request"), TestReply::json(500, "{}"),
         AppError::auth("failed to create desktop auth request: 500 Internal Server Error")},
        {"POST", api_path("/auth/cli-token/exchange"),
         TestReply::json(400, R"({"error":{"code":"BAD","message":"no"}})"),
         AppError::auth("failed to exchange desktop login code: 400 Bad Request")},
        {"POST", api_path("/auth/cli-token/exchange"), TestReply::json(200, R"({"data":null})"),
         AppError::auth("missing token exchange payload")},
        {"POST", api_path("/auth/cli-token/exchange"),
         TestReply::json(200, R"({"data":{"refreshToken":"r"}})"),
         AppError::http("error decoding response body")},
        {"GET", api_path("/users/me"), TestReply::json(401, "{}"),
         AppError::auth(
             "failed to load desktop account profile: authentication error: session expired; log in again")},
    };
    for (auto& c : cases) {
        // Puts back the three accepting routes, undoing the previous case's replacement. The
        // case's own route has to be registered after this, because the later registration for a
        // path is the one that must answer.
        script_service();
        server.on(c.method, c.path, c.reply);
        StandInBrowser browser(StandInBrowser::Callback::HttpGet, "/?code=c");
        Status failed = sign_in(browser);
        ASSERT_FALSE(failed.ok()) << c.error.display();
        EXPECT_EQ(failed.error(), c.error);
        // For the refused profile, the exchange had already delivered both tokens. That none is
        // stored shows that the tokens are saved only after the profile has loaded.
        expect_nothing_stored();
        if (c.path == api_path("/auth/cli-token/request")) {
            EXPECT_TRUE(browser.urls().empty()); // no browser for a refused request
        } else {
            ASSERT_TRUE(browser.response); // the page was shown before the exchange
            EXPECT_EQ(browser.response->body, kLoginCompletePage);
        }
    }
}

TEST_F(LoginFlowTest, BrowserThatCannotBeOpened) {
    BrowserLauncher failing = [](const std::string&) -> asio::awaitable<Status> {
        co_return AppError::process("no display");
    };
    // The error expected below is the launcher's own and not a timeout, so a browser that cannot
    // be opened ends the sign-in instead of leaving it to wait for a callback.
    Status failed =
        run(run_login_flow(*app, LoginFlowOptions{.open_browser = failing, .callback_limit = 60s}));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), AppError::process("failed to open browser: no display"));
    // The single line shows that the attempt is logged before the launcher is called, so it
    // appears even when the launch fails.
    ASSERT_EQ(log_messages().size(), 1u);
    EXPECT_TRUE(log_messages()[0].starts_with("Opening browser auth flow on local callback port "));
    expect_nothing_stored();
}

TEST_F(LoginFlowTest, ChangeOfAccountForgetsThePreviousOne) {
    store_secret(SecretKind::ApiToken, "old-access");
    store_secret(SecretKind::RefreshToken, "refresh-of-old-account");
    store_secret(SecretKind::WorkerToken, "old-worker");
    change_config([](AppConfig& c) {
        c.user_id = "u-old";
        // A blank name cannot identify the old account, so the log line below names it by its id,
        // `u-old`, while the new account appears as `Bob`.
        c.username = " ";
        c.user_role = "ADMIN";
        c.is_server = c.server_auto_reconnect = true;
        c.registered_user_id = "u-old";
        c.server_client_id = "srv-1";
        c.server_status = "ACTIVE";
    });
    // No refresh token is sent, so the only one available is the old account's. It has to be
    // deleted here, whereas the same-account test expects it to be kept.
    server.on("POST", api_path("/auth/cli-token/exchange"),
              TestReply::json(200, exchange_reply(access_token, {})));
    StandInBrowser browser(StandInBrowser::Callback::HttpGet, "/?code=c");
    // The user saves a setting while the browser is open.
    browser.before_callback = [&] { change_config([](AppConfig& c) { c.server_name = "Saved meanwhile"; }); };
    Status signed_in = sign_in(browser);
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().display();

    EXPECT_TRUE(logged("Account changed from u-old to Bob; disconnecting previous renderer session"));
    EXPECT_EQ(disconnects, 1); // its failure is ignored
    EXPECT_FALSE(secret(SecretKind::WorkerToken));
    EXPECT_FALSE(secret(SecretKind::RefreshToken)); // the old account's cannot renew the new session
    EXPECT_EQ(secret(SecretKind::ApiToken), access_token);
    AppConfig stored = config();
    EXPECT_EQ(stored.user_id, "u-new");
    EXPECT_FALSE(stored.is_server);
    EXPECT_FALSE(stored.server_auto_reconnect);
    EXPECT_EQ(stored.registered_user_id, "");
    EXPECT_EQ(stored.server_client_id, "");
    EXPECT_EQ(stored.server_status, "");
    // The name was saved after the sign-in had started. It survives only if the account fields are
    // changed in the current settings, not in a copy taken at the start.
    EXPECT_EQ(stored.server_name, "Saved meanwhile");
    EXPECT_TRUE(logged("Authenticated successfully"));
}

TEST_F(LoginFlowTest, ASignInWhosePairCannotBeStoredLeavesTheEarlierPairWhole) {
    store_secret(SecretKind::ApiToken, "old-access");
    store_secret(SecretKind::RefreshToken, "old-refresh");
    // The stored account is the one the service returns, so this counts as no change of account
    // and the old tokens are not removed for that reason.
    store_account("u-new", "Bob");
    // The new access token's block fits, the refresh token's does not: a disk that fills between
    // the two.
    const std::string long_refresh(600, 'r');
    server.on("POST", api_path("/auth/cli-token/exchange"),
              TestReply::json(200, exchange_reply(access_token, long_refresh)));
    StandInBrowser browser(StandInBrowser::Callback::HttpGet, "/?code=c");
    // Set just before the callback, so that the 800 bytes are not used up by writes made while the
    // sign-in was starting.
    browser.before_callback = [] { fs::inject_write_failure_after(800); };
    Status signed_in = sign_in(browser);
    // Turns the failure off before the first assertion. `ASSERT_FALSE` returns on failure, and an
    // injection still active would then affect whatever writes files next.
    fs::inject_write_failure_after(-1);
    ASSERT_FALSE(signed_in.ok());
    EXPECT_EQ(secret(SecretKind::ApiToken), "old-access");
    EXPECT_EQ(secret(SecretKind::RefreshToken), "old-refresh");
    // Only finished secrets and the protection key may remain, so a temporary or half-written file
    // from the failed save is reported.
    for (const auto& entry : std::filesystem::directory_iterator(app->state().paths.secrets_dir))
        EXPECT_TRUE(entry.path().extension() == ".dpapi" || entry.path().filename() == "protection.key")
            << "left behind: " << entry.path();
}

TEST_F(LoginFlowTest, SameAccountAgainKeepsItsRegistration) {
    store_secret(SecretKind::RefreshToken, "refresh-same");
    store_secret(SecretKind::WorkerToken, "worker-same");
    change_config([](AppConfig& c) {
        // The id decides whether it is the same account. The stored name `Bobby` differs from the
        // service's `Bob`, yet the registration is kept and just the name is updated.
        c.user_id = "u-new";
        c.username = "Bobby";
        c.is_server = true;
        c.registered_user_id = "u-new";
    });
    server.on("POST", api_path("/auth/cli-token/exchange"),
              TestReply::json(200, exchange_reply(access_token, {})));
    StandInBrowser browser(StandInBrowser::Callback::HttpGet, "/?code=c");
    ASSERT_TRUE(sign_in(browser).ok());
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(secret(SecretKind::RefreshToken), "refresh-same");
    EXPECT_EQ(secret(SecretKind::WorkerToken), "worker-same");
    EXPECT_TRUE(config().is_server);
    EXPECT_EQ(config().username, "Bob");
    for (const auto& line : log_messages())
        EXPECT_FALSE(line.starts_with("Account changed")) << line;
}

TEST_F(LoginFlowTest, RefreshOfThePreviousSessionCannotOverwriteTheNewOne) {
    // Expired ten seconds ago, so `ensure_fresh_session` has to ask the service for a new token
    // rather than return this one.
    store_secret(SecretKind::ApiToken, jwt_expiring_in(-10));
    store_secret(SecretKind::RefreshToken, "refresh-old");
    store_account("u-old", "Alice", "USER");
    // The suffix keeps this token different from `access_token`, which is made with the same
    // lifetime and could otherwise be identical, hiding an overwrite.
    const std::string old_renewed = jwt_expiring_in(3600) + "-old";
    server.on("POST", api_path("/auth/refresh"),
              TestReply::json(200, R"({"data":{"accessToken":")" + old_renewed +
                                       R"(","refreshToken":"refresh-old-2"}})")
                  .with_delay(800ms));
    auto refreshing = std::async(std::launch::async, [&] { return run(ensure_fresh_session(*app)); });
    // Waits until the refresh request has reached the server. Its reply is held back for 800 ms,
    // so the sign-in starts while the refresh is still under way.
    ASSERT_TRUE(server.wait_for_requests(1, 30s));

    StandInBrowser browser(StandInBrowser::Callback::HttpGet, "/?code=c");
    Status signed_in = sign_in(browser);
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().display();
    // Has to come before the checks on the secrets: only once the refresh has ended is it certain
    // that its late reply can no longer replace anything.
    ASSERT_TRUE(refreshing.get().ok());
    EXPECT_EQ(secret(SecretKind::ApiToken), access_token);
    EXPECT_EQ(secret(SecretKind::RefreshToken), "refresh-new");
    EXPECT_EQ(config().user_id, "u-new");
}

// The system's launcher, with a stand-in xdg-open first on PATH.
class SystemBrowserTest : public testing::AuthTest {
  protected:
    std::filesystem::path fake_launcher(std::string_view script) {
        const auto dir = box.path("bin");
        std::filesystem::create_directories(dir);
        const auto file = dir / "xdg-open";
        testing::write_file(file, "#!/bin/sh\n" + std::string(script));
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        box.set_env("PATH", dir.string() + ":/usr/bin:/bin");
        return dir;
    }
};

TEST_F(SystemBrowserTest, OpensTheAddressWithoutAShellOrTheListener) {
    const auto out = box.path("launched.txt");
    const auto fds = box.path("fds.txt");
    // The script writes its argument count and first argument to one file, and to the other the
    // target of each descriptor it holds, read from its own `/proc` entry. Together they show what
    // the launched process was given.
    fake_launcher("printf '%s\\n' \"$#\" \"$1\" > '" + out.string() +
                  "'\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > '" + fds.string() + "'\nexit 0\n");
    auto listener = bind_loopback_listener(runtime->executor());
    ASSERT_TRUE(listener.ok());
    struct stat info {};
    // Linux shows an open socket under `/proc` as `socket:[inode]`, so the listener's inode number
    // is what to look for among the launcher's descriptors.
    ASSERT_EQ(::fstat(listener->acceptor.native_handle(), &info), 0);

    // The space, semicolon, quotes and `$(touch x)` would be split or run by a shell. Getting the
    // count `1` and the same text back shows that the address was passed as a single argument.
    const std::string url = "https://pylo.app/cli-auth?port=1&request=a;b $(touch x)&c='d'";
    Status opened = run(open_in_default_browser(url));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(testing::read_file(out), "1\n" + url + "\n");
    EXPECT_EQ(testing::read_file(fds).find("socket:[" + std::to_string(info.st_ino) + "]"),
              std::string::npos);
}

TEST_F(SystemBrowserTest, LauncherFailures) {
    fake_launcher("exit 3\n");
    Status failed = run(open_in_default_browser("https://pylo.app/cli-auth"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(map_open_browser_error(failed).error(),
              AppError::process("failed to open browser: xdg-open exited with status 3"));

    // The path now names a directory without a launcher, so starting the program fails before it
    // can exit with a status. The message is read before `map_open_browser_error` adds its prefix.
    box.set_env("PATH", box.path("empty").string());
    Status missing = run(open_in_default_browser("https://pylo.app/cli-auth"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "cannot start xdg-open: No such file or directory");

    // A launcher that stays (it waits for the browser) counts as having handed the address over.
    fake_launcher("exec sleep 5\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(open_in_default_browser("https://pylo.app/cli-auth", 200ms)).ok());
    // The script sleeps for 5 s, so finishing within 4 s shows that the call returned at its 200
    // ms limit and did not wait for the launcher to exit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_TRUE(map_open_browser_error(ok()).ok());
}

} // namespace
} // namespace pylo
