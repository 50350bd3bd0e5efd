// The desktop session against a local service: the freshness test, handing out and renewing
// tokens one refresh at a time, the reactions to a refused renewal, and ending the session.

#include "auth/session.h"
#include "auth/token_expiry.h"
#include "auth_fixture.h"
#include "state/runtime_state.h"
#include "state/stop_signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <mutex>
#include <sys/mount.h>
#include <unistd.h>

namespace pylo {
namespace {

using namespace std::chrono_literals;
using testing::jwt_expiring_in;
using testing::jwt_with_payload;
using testing::TestReply;

// A token counts as fresh when its expiry lies strictly beyond now plus the margin. A payload that
// decodes to one JSON value but holds no usable integer expiry is fresh as well, while a payload
// that cannot be decoded or parsed is stale. Each row pins one side of that split.
TEST(TokenExpiry, DecisionTable) {
    constexpr std::uint64_t now = 1'700'000'000;
    // "header.{payload}" without a signature segment.
    auto one_dot = [](std::string_view payload) {
        // The middle segment is cut out of a complete token: it starts after the first dot and its
        // length is the distance to the last dot, less one. The encoding therefore stays that of
        // jwt_with_payload, and the rows differ from the others in the missing last dot alone.
        std::string jwt = jwt_with_payload(payload);
        const std::size_t first = jwt.find('.');
        return "header." + jwt.substr(first + 1, jwt.rfind('.') - first - 1);
    };
    // The text goes into the JSON unquoted, so a row can pass a number, null or a string that
    // brings its own quotes.
    auto with_exp = [](std::string_view exp) {
        return jwt_with_payload(std::string(R"({"exp":)") + std::string(exp) + "}");
    };
    struct Case {
        std::string token;
        bool fresh;
    } cases[] = {
        {with_exp("1700000060"), false}, // exactly now + margin
        {with_exp("1700000061"), true},
        {with_exp("1699999000"), false},
        {with_exp("1700000000.5"), true}, // not an integer: no usable expiry
        {with_exp("\"1700000100\""), true},
        {with_exp("-5"), true},
        {with_exp("1e30"), true},
        {with_exp("18446744073709551616"), true}, // beyond 64 bits
        {with_exp("null"), true},
        {jwt_with_payload(R"({"sub":"u"})"), true},
        {jwt_with_payload("[1,2]"), true},
        {jwt_with_payload(R"({"exp":1700000061}  )"), true},
        {jwt_with_payload(R"({"exp":1700000061} x)"), false}, // not one JSON value
        {jwt_with_payload("not json"), false},
        {"no-dots-at-all", false},
        {one_dot(R"({"exp":1700000061})"), true}, // only one '.'
        {one_dot(R"({"exp":1700000060})"), false},
        {"header.", false},             // empty payload: no JSON
        {"h.eyJhIjoxfQ==.s", true},     // canonical padding
        {"h.eyJhIjoxfQ=.s", false},     // padding not canonical
        {"h.eyJhIjoxfQ.s", true},       // the same without padding
        {"h.eyJhIjoiPz4_In0.s", true},  // '_' of the URL alphabet
        {"h.eyJhIjoiPz4/In0.s", false}, // '/' of the standard one
        {"h.eyJhIjoifn5+In0.s", false}, // '+' of the standard one
        {"h.e30.s", true},              // "{}"
        {"h.e31.s", false},             // non-zero unused bits
        {"h.e3 0.s", false},
    };
    // With now at 1700000000 and a margin of 60 the limit is 1700000060: an expiry equal to it is
    // stale, and one second more is fresh.
    for (const auto& c : cases)
        EXPECT_EQ(token_expiry(c.token, now, 60), c.fresh) << c.token;

    // A clock before 1970 reads as 0; the sum with the margin saturates.
    EXPECT_TRUE(token_expiry(with_exp("61"), 0, 60));
    // 0 + 60 is 60, and an expiry of 60 is not beyond it, whereas the 61 above is.
    EXPECT_FALSE(token_expiry(with_exp("60"), 0, 60));
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Without saturation max - 10 + 60 would wrap round to 49, and an expiry of max would look
    // fresh. Held at max, the sum equals the expiry, so the token is stale.
    EXPECT_FALSE(token_expiry(with_exp(std::to_string(max)), max - 10, 60));
}

// The reply body of a successful refresh. Both tokens are pasted in without escaping, so they must
// hold no quote or backslash; empty ones give empty JSON strings.
std::string token_pair(std::string_view access, std::string_view refresh) {
    return std::string(R"({"success":true,"data":{"accessToken":")") + std::string(access) +
           R"(","refreshToken":")" + std::string(refresh) + R"("}})";
}

class SessionTest : public testing::AuthTest {
  protected:
    // Three outcomes have to be told apart: a token, an empty optional when there is no session or
    // it has just been cleared, and an error when the renewal failed but the session was kept.
    // Tests therefore check ok() before they look at the optional.
    Result<std::optional<std::string>> ensure(RefreshLimits limits = {}) {
        return run(ensure_fresh_session(*app, limits));
    }

    // A session whose access token has expired, with a refresh token, a complete account, this
    // PC's registration and a running worker session.
    void store_stale_session() {
        store_secret(SecretKind::ApiToken, stale_token);
        store_secret(SecretKind::RefreshToken, "refresh-old");
        store_secret(SecretKind::WorkerToken, "worker-secret");
        store_account();
        // The fields that a sign-out resets get a non-empty or true value here or in
        // store_account, so that expect_signed_out can notice one that was left behind. A new
        // field of the session belongs in both places.
        change_config([](AppConfig& c) {
            c.user_avatar_url = "https://cdn/a.png";
            c.user_plan = "PRO";
            c.discord_linked = true;
            c.is_server = true;
            c.server_auto_reconnect = true;
            c.registered_user_id = "u-1";
            c.server_client_id = "srv-1";
            c.server_status = "ACTIVE";
            c.server_name = "Rig";
            c.server_gpu = "RTX";
            // This one is not among the fields expect_signed_out resets, so it has to come through
            // a sign-out unchanged.
            c.connect_worker_on_launch = false;
        });
        // The runtime state takes the sending end and the test keeps the receiver. That is how
        // expect_signed_out can see that the worker was told to stop, even though the state no
        // longer holds its signal by then.
        auto [signal, receiver] = StopSignal::create();
        worker = receiver;
        (void)replace_worker_stop(*app, std::move(signal));
        set_worker_status(*app, WorkerConnectionStatus::Connected);
        set_active_job_id(*app, std::string("job-1"));
    }

    // The caller takes `before` after the session is stored and before anything can clear it. A
    // copy taken later would already hold the reset values, and the comparison would prove
    // nothing.
    void expect_signed_out(const AppConfig& before) {
        EXPECT_FALSE(secret(SecretKind::ApiToken));
        EXPECT_FALSE(secret(SecretKind::RefreshToken));
        EXPECT_FALSE(secret(SecretKind::WorkerToken));
        // Starting from the earlier configuration and blanking the session fields checks both
        // directions at once: these fields are reset, and the rest of the configuration is
        // untouched.
        AppConfig expected = before;
        expected.user_id = expected.username = expected.user_avatar_url = expected.user_role = "";
        expected.user_plan = expected.registered_user_id = expected.server_client_id =
            expected.server_status = "";
        expected.discord_linked = expected.is_server = expected.server_auto_reconnect = false;
        EXPECT_EQ(config(), expected);
        EXPECT_TRUE(worker.stopped());
        // The three runtime fields are read under one lock, which is held until the function
        // returns.
        auto runtime_state = app->state().runtime.lock();
        EXPECT_EQ(runtime_state->worker_status, WorkerConnectionStatus::Disconnected);
        EXPECT_FALSE(runtime_state->active_job_id);
        EXPECT_FALSE(runtime_state->worker_stop);
    }

    // Neither the log file nor any event carries `secret`.
    void expect_never_shown(std::string_view secret) {
        EXPECT_EQ(log_file().find(secret), std::string::npos) << secret;
        // Payloads are searched in their serialized form, so a secret is found at whatever depth
        // it sits.
        for (const auto& e : app->events())
            EXPECT_EQ(json::to_compact(e.payload).find(secret), std::string::npos);
    }

    // Both expiries are counted from the moment the fixture is built, which happens anew for each
    // test: one lies 30 seconds in the past, the other an hour ahead.
    const std::string stale_token = jwt_expiring_in(-30);
    const std::string fresh_token = jwt_expiring_in(3600);
    // Replaced by each store_stale_session, so it belongs to the session stored last.
    StopReceiver worker;
};

TEST_F(SessionTest, FreshTokenIsHandedOutWithoutARequest) {
    EXPECT_EQ(*ensure(), std::nullopt); // never signed in: none, nothing asked, nothing logged
    EXPECT_TRUE(log_messages().empty());

    // No refresh token is stored with it, so the token can be handed out from the store but not
    // renewed.
    store_secret(SecretKind::ApiToken, fresh_token);
    store_account();
    auto token = ensure();
    ASSERT_TRUE(token.ok()) << token.error().display();
    EXPECT_EQ(*token, fresh_token);
    // The count covers both calls of ensure, the one without a session and the one with a fresh
    // token.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SessionTest, StaleTokenIsExchangedForANewPair) {
    store_stale_session();
    const std::string renewed = jwt_expiring_in(3600);
    server.on("POST", api_path("/auth/refresh"), TestReply::json(200, token_pair(renewed, "refresh-new")));
    app->clear();

    auto token = ensure();
    ASSERT_TRUE(token.ok()) << token.error().display();
    EXPECT_EQ(*token, renewed);
    EXPECT_EQ(secret(SecretKind::ApiToken), renewed);
    EXPECT_EQ(secret(SecretKind::RefreshToken), "refresh-new");
    ASSERT_EQ(server.request_count(), 1u);
    auto request = server.last_request();
    // The whole body is compared, so the old refresh token has to be the one field sent.
    EXPECT_EQ(request.body, R"({"refreshToken":"refresh-old"})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The expired access token must not travel with the refresh; the refresh token in the body is
    // the credential.
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_EQ(request.header("User-Agent"), "PyloDesktopClient/0.1.13");
    EXPECT_FALSE(app->events().empty()); // app:state after the exchange
    EXPECT_TRUE(log_messages().empty()); // a successful refresh writes no line

    // Forced: exchanged again although the token is fresh.
    server.on("POST", api_path("/auth/refresh"), TestReply::json(200, token_pair(fresh_token, "refresh-3")));
    // The stored token has an hour left, so ensure would hand it out without a request. The forced
    // mode skips that test, and the body checked below shows that it sends the refresh token saved
    // by the first exchange.
    auto forced = run(refresh_desktop_session(*app, RefreshMode::Forced));
    ASSERT_TRUE(forced.ok());
    EXPECT_EQ(*forced, fresh_token);
    EXPECT_EQ(server.last_request().body, R"({"refreshToken":"refresh-new"})");
    for (std::string_view s :
         {std::string_view(stale_token), std::string_view(renewed), std::string_view(fresh_token),
          std::string_view("refresh-old"), std::string_view("refresh-new")})
        expect_never_shown(s);
}

TEST_F(SessionTest, ConcurrentStaleCallersCauseOneRefresh) {
    store_stale_session();
    const std::string renewed = jwt_expiring_in(3600);
    // The delay keeps the first refresh open while the other callers arrive. One that starts later
    // still finds the renewed token fresh, so the count of one holds whatever the order of the
    // threads.
    server.on("POST", api_path("/auth/refresh"),
              TestReply::json(200, token_pair(renewed, "refresh-new")).with_delay(300ms));
    // A future from std::async waits for its thread when it is destroyed, so a failed assertion in
    // the loop below does not leave a caller running on a destroyed fixture.
    std::vector<std::future<Result<std::optional<std::string>>>> callers;
    for (int i = 0; i < 3; ++i)
        callers.push_back(std::async(std::launch::async, [&] { return ensure(); }));
    for (auto& caller : callers) {
        auto token = caller.get();
        ASSERT_TRUE(token.ok()) << token.error().display();
        EXPECT_EQ(*token, renewed);
    }
    EXPECT_EQ(requests_to(api_path("/auth/refresh")), 1u);
    EXPECT_EQ(server.request_count(), 1u); // the account is complete: no profile request either
}

TEST_F(SessionTest, RefusedRenewalClearsTheSession) {
    struct Case {
        TestReply reply;
        std::string_view why;
    } cases[] = {
        {TestReply::json(401, R"({"error":{"code":"INVALID","message":"bad token"}})"),
         "Desktop refresh token was rejected; clearing cached local session"},
        {TestReply::json(403, "{}"), "Desktop refresh token was rejected; clearing cached local session"},
        {TestReply::json(200, R"({"success":true,"data":null})"),
         "Desktop session refresh returned no CLI tokens; clearing cached local session"},
    };
    // The session is stored again in each round because the round before has cleared it.
    for (auto& c : cases) {
        store_stale_session();
        const AppConfig before = config();
        // The log grows over the rounds, so the two new lines are found by their offset from this
        // count.
        const std::size_t lines = log_messages().size();
        server.on("POST", api_path("/auth/refresh"), c.reply);
        auto token = ensure();
        ASSERT_TRUE(token.ok()) << token.error().display();
        // A refusal is not an error for the caller: the result is ok and holds no token, just as
        // if nobody had signed in.
        EXPECT_FALSE(*token) << c.why;
        expect_signed_out(before);
        auto messages = log_messages();
        // An assertion rather than an expectation, since the next two lines index into the list.
        ASSERT_EQ(messages.size(), lines + 2);
        EXPECT_EQ(messages[lines], c.why);
        EXPECT_EQ(messages[lines + 1], "Desktop session expired; log in again");
    }
    expect_never_shown("refresh-old");
    expect_never_shown("worker-secret");
}

TEST_F(SessionTest, MissingRefreshToken) {
    // An access token alone cannot be renewed: the session is cleared.
    store_stale_session();
    // An empty value stands for a missing refresh token. The access token and the worker token
    // stay, so there is still a session to clear.
    store_secret(SecretKind::RefreshToken, "");
    const AppConfig before = config();
    auto token = ensure();
    ASSERT_TRUE(token.ok());
    EXPECT_FALSE(*token);
    expect_signed_out(before);
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{"Desktop refresh token is missing; clearing cached local session",
                                        "Desktop session expired; log in again"}));
    // Without a refresh token there is nothing to send, so the session ends without asking the
    // service.
    EXPECT_EQ(server.request_count(), 0u);

    // Nothing stored at all: none, nothing logged or changed.
    const AppConfig cleared = config();
    auto none = ensure();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
    // Still the two lines of the first half: the second call added none.
    EXPECT_EQ(log_messages().size(), 2u);
    EXPECT_EQ(config(), cleared);
}

TEST_F(SessionTest, FailedRenewalKeepsTheSession) {
    // An unexpected status gives an Auth error that names it, and a 200 whose body cannot be
    // decoded gives an Http error. A pair without its refresh token belongs to the second group,
    // unlike `"data":null`, which is a clear answer that there are no tokens and ends the session.
    struct Case {
        TestReply reply;
        AppError::Kind kind;
        std::string_view text;
    } cases[] = {
        {TestReply::json(500, "{}"), AppError::Kind::Auth,
         "failed to refresh desktop session: 500 Internal Server Error"},
        {TestReply::json(520, "{}"), AppError::Kind::Auth,
         "failed to refresh desktop session: 520 <unknown status code>"},
        {TestReply::json(200, R"({"data":{"accessToken":"a"}})"), AppError::Kind::Http,
         "error decoding response body"},
        {TestReply::json(200, "not json"), AppError::Kind::Http, "error decoding response body"},
    };
    // Stored once, outside the loop: each round relies on the one before having kept the session.
    store_stale_session();
    for (auto& c : cases) {
        server.on("POST", api_path("/auth/refresh"), c.reply);
        auto token = ensure();
        ASSERT_FALSE(token.ok()) << c.text;
        EXPECT_EQ(token.error().kind(), c.kind);
        EXPECT_EQ(token.error().message(), c.text);
        EXPECT_EQ(secret(SecretKind::ApiToken), stale_token);
        EXPECT_EQ(secret(SecretKind::RefreshToken), "refresh-old");
        EXPECT_EQ(config().user_id, "u-1");
    }
}

TEST_F(SessionTest, StalledRefreshTimesOutAndReleasesTheLock) {
    store_stale_session();
    // Atomic because the test writes it while the reply handler, which may run on another thread,
    // reads it.
    std::atomic<bool> stall{true};
    const std::string renewed = jwt_expiring_in(3600);
    server.on("POST", api_path("/auth/refresh"), [&](const testing::RecordedRequest&) {
        // Every request stalls until the first caller has given up: under load the first request
        // may time out before it even reaches the server.
        if (stall.load()) return TestReply::json(200, token_pair("never", "never")).with_delay(10s);
        return TestReply::json(200, token_pair(renewed, "refresh-new"));
    });
    const auto started = std::chrono::steady_clock::now();
    // The local server accepts the connection quickly but holds its reply for 10 seconds, so the
    // limit of 1 second on the whole request is the one meant to end it.
    auto stalled = ensure(RefreshLimits{.connect = 2s, .whole = 1s});
    stall = false;
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().kind(), AppError::Kind::Http) << stalled.error().display();
    // The bound lies between the 1 second limit and the 10 second reply: loose enough for a slow
    // machine, yet out of reach for a call that waited for the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    // The pair in the late reply must not reach the store after the caller has given up.
    EXPECT_EQ(secret(SecretKind::ApiToken), stale_token);
    EXPECT_EQ(secret(SecretKind::RefreshToken), "refresh-old");

    // The lock was released: the next caller renews at once.
    auto token = ensure();
    ASSERT_TRUE(token.ok()) << token.error().display();
    EXPECT_EQ(*token, renewed);
}

TEST_F(SessionTest, SignOutDuringARefreshEndsSignedOut) {
    store_stale_session();
    const AppConfig before = config();
    server.on("POST", api_path("/auth/refresh"),
              TestReply::json(200, token_pair(jwt_expiring_in(3600), "refresh-new")).with_delay(400ms));
    auto refreshing = std::async(std::launch::async, [&] { return ensure(); });
    // Once the request has arrived, the refresh is past its freshness test and is waiting for the
    // delayed reply. Without this wait the sign-out could come first, and ensure would find no
    // session to renew.
    ASSERT_TRUE(server.wait_for_requests(1, 30s));
    auto signed_out = run(clear_session(*app, "Logged out"));
    ASSERT_TRUE(signed_out.ok()) << signed_out.error().display();
    auto token = refreshing.get();
    // Success alone is checked here, not whether the caller still got a token. What counts is the
    // end state below: the new pair must not bring the session back.
    ASSERT_TRUE(token.ok()) << token.error().display();

    expect_signed_out(before);
    EXPECT_EQ(log_messages().back(), "Logged out");
    // Nothing left to renew afterwards.
    EXPECT_FALSE(*ensure());
    // The one request is that of the interrupted refresh; the ensure just above sent none.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(SessionTest, RejectedServiceCallForcesOneRefresh) {
    store_secret(SecretKind::ApiToken, fresh_token);
    store_secret(SecretKind::RefreshToken, "refresh-old");
    store_account();
    // Two hours instead of one give this token another expiry than fresh_token, so the check of
    // the store can tell them apart.
    const std::string renewed = jwt_expiring_in(7200);
    server.on("POST", api_path("/auth/refresh"), TestReply::json(200, token_pair(renewed, "refresh-new")));
    HttpResponse rejected;
    rejected.status = 401;
    // A 401 forces the refresh although the stored token looks fresh, since the service's verdict
    // outweighs the expiry. Even when the refresh succeeds the result is an error, because the
    // rejected call itself is not repeated; its text asks for a retry.
    auto retried = run(check_api_response(*app, rejected));
    ASSERT_FALSE(retried.ok());
    EXPECT_EQ(retried.error(), AppError::auth("session refreshed; retry the action"));
    EXPECT_EQ(secret(SecretKind::ApiToken), renewed);
    EXPECT_EQ(log_messages(), std::vector<std::string>{
                                  "Desktop API rejected the current session; refreshing desktop session"});

    // When the refresh is refused too, the service's own text of the first reply ends the action.
    server.on("POST", api_path("/auth/refresh"), TestReply::json(401, "{}"));
    rejected.body = R"({"error":{"code":"TOKEN_EXPIRED","message":"Token expired"}})";
    auto cleared = run(check_api_response(*app, rejected));
    ASSERT_FALSE(cleared.ok());
    // The expected text is computed from the first reply's body, so the test follows
    // api_error_message instead of fixing its wording.
    EXPECT_EQ(cleared.error(), AppError::auth(*api_error_message(401, rejected.body)));
    EXPECT_FALSE(secret(SecretKind::ApiToken));

    HttpResponse passed;
    passed.status = 204;
    EXPECT_TRUE(run(check_api_response(*app, passed)).ok());
    HttpResponse forbidden;
    forbidden.status = 403;
    auto refused = run(check_api_response(*app, forbidden));
    ASSERT_FALSE(refused.ok());
    // A 403 is an Api error and not an Auth one, and with an empty body its text falls back to the
    // status.
    EXPECT_EQ(refused.error(), AppError::api("403 Forbidden"));
    // One refresh for each of the two 401 replies; the 204 and the 403 caused none.
    EXPECT_EQ(requests_to(api_path("/auth/refresh")), 2u);
}

TEST_F(SessionTest, RenewalWithEmptyTokensAndARejectedProfile) {
    store_stale_session();
    change_config([](AppConfig& c) { c.user_role = ""; }); // incomplete: the profile is asked for
    const std::string renewed = jwt_expiring_in(3600);
    server.on("POST", api_path("/auth/refresh"), TestReply::json(200, token_pair(renewed, "")));
    server.on("GET", api_path("/users/me"), TestReply::json(401, "{}"));
    auto token = ensure();
    ASSERT_TRUE(token.ok()) << token.error().display();
    EXPECT_EQ(*token, renewed);
    EXPECT_FALSE(secret(SecretKind::RefreshToken)); // an empty refresh token leaves none behind
    EXPECT_TRUE(logged("Desktop session refreshed but profile sync failed; keeping cached account profile"));
    EXPECT_EQ(config().user_id, "u-1");
    // The profile request carries the token just issued, not the stale one. It is also the last
    // request, so its 401 did not set off another refresh.
    EXPECT_EQ(server.last_request().header("Authorization"), "Bearer " + renewed);
}

// The secrets folder read-only for as long as it lives (a bind mount over itself); where the test
// cannot mount (not root, no mount namespace of its own), `mounted` is false.
class ReadOnlyFolder {
  public:
    // A read-only mount stops even root from writing, which file permissions would not.
    explicit ReadOnlyFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
        if (::geteuid() != 0) return;
        if (::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
        bound_ = true;
        // Linux ignores the read-only flag when a bind mount is created, so a second call has to
        // remount it. If that fails, bound_ is already set and end() still removes the writable
        // bind.
        mounted = ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyFolder() { end(); }
    // May be called early and again by the destructor: the first call clears bound_, so the second
    // unmounts nothing.
    void end() {
        // A lazy unmount succeeds even while a file in the folder is still open.
        if (bound_) ::umount2(dir_.c_str(), MNT_DETACH);
        bound_ = mounted = false;
    }
    bool mounted = false;

  private:
    std::filesystem::path dir_;
    bool bound_ = false;
};

TEST_F(SessionTest, TokensTheStoreCannotTakeAreKeptAndNoUsedRefreshTokenIsSentAgain) {
    store_stale_session();
    // The safe practice: each refresh issues a new refresh token and the used one is refused.
    std::mutex mu;
    std::string valid = "refresh-old";
    int issued = 0;
    std::vector<std::string> sent;
    server.on("POST", api_path("/auth/refresh"), [&](const testing::RecordedRequest& request) {
        std::lock_guard lock(mu);
        auto body = json::parse(request.body);
        const std::string used = body.ok() && body->find("refreshToken") ? body->find("refreshToken")->as_string() : "";
        // Recorded before the check, so a used token that is sent again would show up in the list
        // too.
        sent.push_back(used);
        if (used != valid) return TestReply::json(401, R"({"success":false,"error":"refresh token reused"})");
        valid = "refresh-" + std::to_string(++issued);
        // Stale at once, so that every use refreshes again.
        return TestReply::json(200, token_pair(jwt_expiring_in(-30), valid));
    });
    // Mounted after store_stale_session, which has to write the old pair first.
    ReadOnlyFolder read_only(app->state().paths.secrets_dir);
    if (!read_only.mounted) GTEST_SKIP() << "needs root to mount the secrets folder read-only";

    // Round 1 sends refresh-old and receives refresh-1, which cannot be saved. Round 2 must send
    // refresh-1 from memory: reading the store would send refresh-old again, and the 401 for it
    // would end the session.
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        auto token = ensure();
        ASSERT_TRUE(token.ok()) << token.error().display();
        EXPECT_TRUE(token->has_value()) << "still signed in";
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"refresh-old", "refresh-1"}));
    // The store kept the old pair whole.
    EXPECT_EQ(secret(SecretKind::ApiToken), stale_token);
    EXPECT_EQ(secret(SecretKind::RefreshToken), "refresh-old");
    const std::vector<std::string> lines = log_messages();
    // Counted by prefix because the rest of the line depends on the failure.
    const auto not_saved = std::count_if(lines.begin(), lines.end(), [](const std::string& m) {
        return m.starts_with("Session tokens not saved: ");
    });
    EXPECT_EQ(not_saved, 2);

    // Room again: the held pair is written before the next refresh, which sends its token.
    read_only.end();
    auto token = ensure();
    ASSERT_TRUE(token.ok()) << token.error().display();
    // Round 2 had left refresh-2 in memory, so that is what this refresh sends, and its answer
    // refresh-3 is the one that ends up in the store.
    EXPECT_EQ(sent, (std::vector<std::string>{"refresh-old", "refresh-1", "refresh-2"}));
    EXPECT_EQ(secret(SecretKind::RefreshToken), "refresh-3");
    EXPECT_TRUE(config().user_id == "u-1") << "never signed out";
    const std::vector<std::string> after = log_messages();
    EXPECT_NE(std::find(after.begin(), after.end(), "Session tokens kept in memory since their save failed are saved now"),
              after.end());
    for (std::string_view t : {"refresh-old", "refresh-1", "refresh-2", "refresh-3"}) expect_never_shown(t);
}

} // namespace
} // namespace pylo
