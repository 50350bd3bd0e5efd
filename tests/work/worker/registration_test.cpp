/*
 * Runs registering this PC as a renderer and removing it again: first the pure parts (name,
 * benchmark marks, request body), then the full calls against a local test server. A test scripts
 * the service's answers, prepares config, secrets and runtime state, makes the call, and reads
 * back the request and what was stored. Success has to update config and worker token together; a
 * refusal must leave both as they were. Removal also has to stop the worker before its request
 * goes out, even when the service then refuses.
 */
#include "work/worker/registration.h"

#include "auth/api.h"
#include "platform/http_client.h"
#include "state/runtime_state.h"
#include "state/secrets.h"
#include "support/lossy_http_server.h"
#include "worker_service_fixture.h"

#include <atomic>
#include <cmath>
#include <limits>

namespace pylo::testing {
namespace {

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += piece;
    return out;
}

// Trimming comes before counting: 18 letters between two spaces are 20 characters as typed and
// still pass. The ideographic space U+3000 is trimmed too, so stripping ASCII blanks alone would
// fail the last case.
TEST(ServerName, TrimsAndCountsCharactersNotBytes) {
    struct Case {
        std::string name;
        std::optional<std::string> normalized;
    };
    const Case cases[] = {
        {"  Desk PC \t", "Desk PC"},
        {repeat("é", 18), repeat("é", 18)},
        {" " + repeat("ß", 18) + " ", repeat("ß", 18)},
        {repeat("é", 19), std::nullopt},
        {repeat("a", 18), repeat("a", 18)},
        {repeat("a", 19), std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"\u3000x\u3000", "x"},
    };
    for (const Case& c : cases) {
        auto got = normalize_server_name(c.name);
        if (c.normalized) {
            ASSERT_TRUE(got.ok()) << c.name;
            EXPECT_EQ(*got, *c.normalized);
        } else {
            ASSERT_FALSE(got.ok()) << c.name;
            EXPECT_EQ(got.error(), AppError::invalid_input("server name must be 1-18 characters"));
        }
    }
}

// Clears each mark with room to spare: render 40000 against at most 60000, download 120.5 against
// at least 50, upload 30.25 against at least 10. The request bodies expected further down spell
// out these values, so a change here has to be made there too.
BenchmarkResult passing_benchmark() {
    BenchmarkResult b;
    b.render_time_ms = 40000;
    b.max_render_ms = 60000;
    b.download_mbps = 120.5;
    b.min_mbps = 50;
    b.upload_mbps = 30.25;
    b.min_upload_mbps = 10;
    b.latency_ms = 35;
    b.benchmark_source = "pylo-renderer";
    b.gpu_name = "GPU X";
    return b;
}

// The limits are inclusive: a render time of 60000 passes, 60001 does not. Comparisons with NaN
// are false, so a mark has to be tested as "value reaches the minimum"; rejecting on "value is
// below the minimum" would let NaN through.
TEST(BenchmarkMarks, BoundariesAndNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        // A plain function pointer accepts only lambdas without captures, which is why nan comes
        // in as an argument.
        void (*change)(BenchmarkResult&, double nan);
        bool passes;
    };
    const Case cases[] = {
        {"all above", [](BenchmarkResult&, double) {}, true},
        {"download equal", [](BenchmarkResult& b, double) { b.download_mbps = b.min_mbps; }, true},
        {"upload equal", [](BenchmarkResult& b, double) { b.upload_mbps = b.min_upload_mbps; }, true},
        {"render equal", [](BenchmarkResult& b, double) { b.render_time_ms = b.max_render_ms; }, true},
        {"render one over", [](BenchmarkResult& b, double) { b.render_time_ms = b.max_render_ms + 1; },
         false},
        {"download below", [](BenchmarkResult& b, double) { b.download_mbps = 49.99; }, false},
        {"upload below", [](BenchmarkResult& b, double) { b.upload_mbps = 9.99; }, false},
        {"upload NaN", [](BenchmarkResult& b, double n) { b.upload_mbps = n; }, false},
        {"minimum download NaN", [](BenchmarkResult& b, double n) { b.min_mbps = n; }, false},
        {"download infinite", [](BenchmarkResult& b, double) { b.download_mbps = INFINITY; }, true},
    };
    for (const Case& c : cases) {
        BenchmarkResult b = passing_benchmark();
        c.change(b, nan);
        EXPECT_EQ(meets_benchmark_requirements(b), c.passes) << c.name;
    }
}

// JSON has no infinity or NaN, so both are written as null, which keeps the body valid.
// benchmarkScore carries the render time, 40000, a second time.
TEST(RegisterBody, SortedKeysScoreAndNullForNonFinite) {
    BenchmarkResult b = passing_benchmark();
    b.download_mbps = INFINITY;
    b.upload_mbps = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(
        json_request_body(register_request_body(b, "desktop:m-1", "Desk")),
        R"({"benchmarkScore":40000,"benchmarkSource":"pylo-renderer","downloadMbps":null,"gpuName":"GPU X",)"
        R"("latencyMs":35,"machineId":"desktop:m-1","name":"Desk","renderTimeMs":40000,"uploadMbps":null})");
}

// Leaves a signed-in client with a benchmark that passes, so a test only has to script the service
// and spoil the one thing it is about.
class RegisterServerTest : public WorkerServiceTest {
  protected:
    void SetUp() override {
        WorkerServiceTest::SetUp();
        sign_in();
        // The flags get opposite values, so the first test can tell that registering changes
        // neither.
        change_config([](AppConfig& c) {
            c.server_auto_reconnect = true;
            c.connect_worker_on_launch = false;
        });
        set_last_benchmark(*app, passing_benchmark());
    }

    // On success the body is a bare JSON number, not an object under "data". Calling this again
    // replaces the earlier answer, which the slot test relies on.
    void slots(std::string body, int status = 200) {
        server.on("GET", api_path("/servers/slots"), TestReply::json(status, std::move(body)));
    }
    void registered_reply(std::string data, int status = 200) {
        server.on("POST", api_path("/servers/register"), TestReply::json(status, R"({"data":)" + data + "}"));
    }
    Status register_as(std::string name) {
        return run(register_server(*app, RegisterServerInput{std::move(name)}));
    }
};

TEST_F(RegisterServerTest, RegistersKeepsTheTokenAndRecordsTheRegistration) {
    slots("2");
    registered_reply(R"({"token":"wt-1","clientId":"client-7","status":"PENDING"})");
    Status done = register_as("  Desk PC  ");
    ASSERT_TRUE(done.ok()) << done.error().display();

    RecordedRequest r = server.last_request();
    EXPECT_EQ(r.path, api_path("/servers/register"));
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + access_token());
    EXPECT_EQ(r.header("x-pylo-machine-id"), kTestMachineId);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"benchmarkScore":40000,"benchmarkSource":"pylo-renderer","downloadMbps":120.5,)"
                      R"("gpuName":"GPU X","latencyMs":35,"machineId":")" +
                          std::string(kTestMachineId) +
                          R"(","name":"Desk PC","renderTimeMs":40000,"uploadMbps":30.25})");

    AppConfig c = config();
    EXPECT_TRUE(c.is_server);
    // The register reply names no user, and an account with a blank id is refused before the
    // request, so a success has an id to store.
    EXPECT_EQ(c.registered_user_id, "u-1");
    EXPECT_EQ(c.server_client_id, "client-7");
    EXPECT_EQ(c.server_status, "PENDING");
    EXPECT_EQ(c.server_name, "Desk PC");
    EXPECT_EQ(c.server_gpu, "GPU X");
    EXPECT_TRUE(c.server_auto_reconnect);
    EXPECT_FALSE(c.connect_worker_on_launch);
    EXPECT_EQ(secret(SecretKind::WorkerToken), "wt-1");
    EXPECT_TRUE(logged("Registered server client client-7"));
    EXPECT_EQ(app->state().runtime.lock()->worker_status, WorkerConnectionStatus::Disconnected);
}

// A token of two spaces counts as none, and the old one is deleted rather than kept beside the new
// registration.
TEST_F(RegisterServerTest, MissingStatusIsActiveAndABlankTokenStoresNone) {
    slots("1");
    store_secret(SecretKind::WorkerToken, "old");
    registered_reply(R"({"token":"  ","clientId":"client-8"})");
    ASSERT_TRUE(register_as("Desk").ok());
    EXPECT_EQ(config().server_status, "ACTIVE");
    EXPECT_TRUE(config().is_server);
    EXPECT_EQ(secret(SecretKind::WorkerToken), std::nullopt);
}

// The count matters only to a PC that is not a server yet, but the lookup itself must succeed for
// both: a 503 refuses either one.
TEST_F(RegisterServerTest, SlotCountRules) {
    registered_reply(R"({"token":"wt","clientId":"c"})");
    slots("0");
    Status refused = register_as("Desk");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AppError::process("No public renderer slots are available right now"));

    change_config([](AppConfig& c) { c.is_server = true; });
    EXPECT_TRUE(register_as("Desk").ok()) << "a server registers again without a free slot";

    slots("busy", 503);
    for (bool is_server : {true, false}) {
        // Set outright each time, because the registration that succeeded above has already turned
        // the flag on.
        change_config([&](AppConfig& c) { c.is_server = is_server; });
        Status failed = register_as("Desk");
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().kind(), AppError::Kind::Http);
    }
}

// The cases share one client and their changes add up. After the third the benchmark stays
// cleared, yet the last two expect an account error, so the account is checked before the
// benchmark.
TEST_F(RegisterServerTest, RefusalsBeforeTheRequestWriteNothing) {
    slots("3");
    registered_reply(R"({"token":"wt","clientId":"c"})");
    BenchmarkResult slow = passing_benchmark();
    slow.upload_mbps = std::numeric_limits<double>::quiet_NaN();

    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string input;
        AppError error;
    };
    const Case cases[] = {
        {"name", [] {}, repeat("é", 19), AppError::invalid_input("server name must be 1-18 characters")},
        {"missed mark", [&] { set_last_benchmark(*app, slow); }, "Desk",
         AppError::invalid_input(
             "benchmark requirements were not met; this PC cannot be added as a renderer")},
        {"no benchmark", [&] { app->state().runtime.lock()->last_benchmark.reset(); }, "Desk",
         AppError::invalid_input("run a benchmark before registering this PC")},
        // The account is incomplete, so the session check asks for the profile, which has no id.
        {"blank account",
         [&] {
             server.on("GET", api_path("/users/me"),
                       TestReply::json(200, R"({"data":{"id":" ","username":"Alice","role":"USER"}})"));
             change_config([](AppConfig& c) { c.user_id.assign(1, ' '); });
         },
         "Desk", AppError::auth("current account id missing; log in again before registering")},
        {"signed out",
         [&] {
             store_secret(SecretKind::ApiToken, "");
             store_secret(SecretKind::RefreshToken, "");
         },
         "Desk", AppError::auth("login required to register server")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // Taken after prepare(), which may itself write the config, so that only the effect of the
        // call under test is compared.
        const std::string before = config_file_bytes();
        Status refused = register_as(c.input);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(config_file_bytes(), before);
        EXPECT_EQ(secret(SecretKind::WorkerToken), std::nullopt);
    }
    // Holds over all five cases, although the service was ready to accept a registration.
    EXPECT_EQ(requests_to(api_path("/servers/register")), 0u);
}

TEST_F(RegisterServerTest, RefusedRegistrationWritesNothing) {
    slots("3");
    server.on("POST", api_path("/servers/register"),
              TestReply::json(422, R"({"error":{"code":"BENCH","message":"too slow"}})"));
    const std::string before = config_file_bytes();
    Status refused = register_as("Desk");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AppError::api("422 Unprocessable Entity: BENCH: too slow"));
    // This reply has no token field at all, which makes it undecodable; a token that is present
    // but blank is accepted.
    registered_reply(R"({"clientId":"c"})");
    Status undecodable = register_as("Desk");
    ASSERT_FALSE(undecodable.ok());
    EXPECT_EQ(undecodable.error().kind(), AppError::Kind::Http);
    EXPECT_EQ(config_file_bytes(), before);
    EXPECT_EQ(secret(SecretKind::WorkerToken), std::nullopt);
}

// Makes the client look as if a worker were busy with a job: a stop signal is in place, a job is
// active and the status is Connected.
class RemoveServerTest : public WorkerServiceTest {
  protected:
    void SetUp() override {
        WorkerServiceTest::SetUp();
        sign_in();
        store_registration();
        change_config([](AppConfig& c) { c.connect_worker_on_launch = false; });
        store_secret(SecretKind::WorkerToken, "worker-secret");
        auto [signal, receiver] = StopSignal::create();
        receiver.on_stop([this] { requests_when_stopped = static_cast<int>(server.request_count()); });
        ASSERT_FALSE(replace_worker_stop(*app, std::move(signal)));
        app->state().runtime.lock()->active_job_id = "job-1";
        set_worker_status(*app, WorkerConnectionStatus::Connected);
    }

    // Requests that had arrived when the stop fired: -1 until it fires, and 0 if it came before
    // any request, which proves the order of stop and DELETE. Atomic, since the callback may run
    // on another thread.
    std::atomic<int> requests_when_stopped{-1};
};

// The 200 alone decides; its body is not JSON and must not matter. Name and GPU stay in the
// config, while the fields that tie the PC to its registration are cleared.
TEST_F(RemoveServerTest, StopsTheWorkerFirstThenForgetsTheRegistration) {
    server.on("DELETE", api_path("/servers/me"), TestReply::json(200, "not even json"));
    Status removed = run(remove_server(*app));
    ASSERT_TRUE(removed.ok()) << removed.error().display();

    EXPECT_EQ(requests_when_stopped.load(), 0);
    RecordedRequest r = server.last_request();
    EXPECT_EQ(r.method, "DELETE");
    // The colon in the machine id has to be percent-encoded as %3A.
    EXPECT_EQ(r.query, "machineId=desktop%3A7d3f0a52-1c2b-4e8f-9a61-0b5c2d3e4f50");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + access_token());
    EXPECT_EQ(r.header("x-pylo-machine-id"), kTestMachineId);
    EXPECT_EQ(r.body, "");

    AppConfig c = config();
    EXPECT_FALSE(c.is_server);
    EXPECT_FALSE(c.server_auto_reconnect);
    EXPECT_EQ(c.registered_user_id, "");
    EXPECT_EQ(c.server_client_id, "");
    EXPECT_EQ(c.server_status, "");
    EXPECT_EQ(c.server_name, "Desk PC");
    EXPECT_EQ(c.server_gpu, "GPU X");
    EXPECT_FALSE(c.connect_worker_on_launch);
    EXPECT_EQ(secret(SecretKind::WorkerToken), std::nullopt);
    auto runtime_state = app->state().runtime.lock();
    EXPECT_EQ(runtime_state->worker_status, WorkerConnectionStatus::Disconnected);
    EXPECT_FALSE(runtime_state->active_job_id);
    EXPECT_FALSE(runtime_state->worker_stop);
}

// The worker is stopped before the outcome is known, so a refused removal leaves registration and
// token intact but no running worker. Signing out comes last, since it takes away the tokens that
// the first two cases need.
TEST_F(RemoveServerTest, RefusalsKeepTheRegistrationButTheWorkerIsStopped) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        AppError error;
    };
    const Case cases[] = {
        {"404", [&] { server.on("DELETE", api_path("/servers/me"), TestReply::json(404, "{}")); },
         AppError::api("404 Not Found")},
        {"500", [&] { server.on("DELETE", api_path("/servers/me"), TestReply::json(500, "{}")); },
         AppError::api("500 Internal Server Error")},
        {"signed out",
         [&] {
             store_secret(SecretKind::ApiToken, "");
             store_secret(SecretKind::RefreshToken, "");
         },
         AppError::auth("login required to remove server")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const std::string before = config_file_bytes();
        Status refused = run(remove_server(*app));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(config_file_bytes(), before);
        EXPECT_EQ(secret(SecretKind::WorkerToken), "worker-secret");
        EXPECT_NE(requests_when_stopped.load(), -1);
        EXPECT_FALSE(logged("Server registration removed"));
    }
    // The 404 and the 500 came from the service; the signed-out case was refused before sending.
    EXPECT_EQ(requests_to(api_path("/servers/me")), 2u);
}

// Removal must not stop short when no registration is stored locally: the DELETE still goes out,
// and an empty 204 counts as success.
TEST_F(WorkerServiceTest, RemovingWithNothingRegisteredStillAsksTheService) {
    sign_in();
    server.on("DELETE", api_path("/servers/me"), TestReply::json(204, ""));
    Status removed = run(remove_server(*app));
    ASSERT_TRUE(removed.ok()) << removed.error().display();
    EXPECT_EQ(requests_to(api_path("/servers/me")), 1u);
    EXPECT_TRUE(logged("Server registration removed"));
}

// The service removes the registration, then its answer is lost with the kept connection it went
// on; the client sends the DELETE again on a new connection and gets 404: nothing is left to
// remove, because the first send removed it.
class LostRemovalAnswerTest : public WorkerServiceTest {
  protected:
    // Does not call the base SetUp, because the client has to start with its endpoints and CA
    // already pointing at the lossy server.
    void SetUp() override {
        ManagedStateOptions options = client_options();
        options.endpoints.web_base_url = lossy.url("");
        options.endpoints.api_base_url = lossy.url("/api/v1");
        options.extra_ca_pem = lossy.ca_pem();
        options.worker = make_worker_controller({});
        start_client(std::move(options));
        // A fatal failure inside start_client() only leaves that function, so it has to be asked
        // for here before app is used.
        if (HasFatalFailure()) return;
        change_config([](AppConfig& c) { c.machine_id = kTestMachineId; });
        sign_in();
        store_registration();
        store_secret(SecretKind::WorkerToken, "worker-secret");
        // A kept connection for the DELETE to go out on.
        auto warm = app->state().http_client->send(HttpRequest::get(lossy.url("/warm")));
        ASSERT_TRUE(warm.ok()) << warm.error().display();
    }

    // Declared before lossy, whose handler uses it: members are destroyed in reverse order, so the
    // flag outlives the server.
    std::atomic<bool> registered{true};
    // The first DELETE goes out on the warmed connection, so on_connection is above 0: the flag
    // turns false and the answer is lost. The second send opens a new connection, on_connection is
    // 0, the flag is already false, and the answer is 404. The flag has to change before the loss,
    // since the removal takes effect although the client never hears of it.
    LossyHttpServer lossy{[this](const LossyRequest& r) {
        if (r.method != "DELETE") return LossyReply::text(200, "{}");
        const bool was_registered = registered.exchange(false);
        if (r.on_connection > 0) return LossyReply::lost();
        return was_registered ? LossyReply::text(200, "{}")
                              : LossyReply::text(404, R"({"message":"not found"})");
    }};
};

// A 404 to a first send is an error, as the refusals above show. Here it follows a send whose
// answer was lost, so the local registration and token are cleared just as after a 200.
TEST_F(LostRemovalAnswerTest, A404ToTheSecondSendOfTheRemovalIsItsSuccess) {
    Status removed = run(remove_server(*app));
    ASSERT_TRUE(removed.ok()) << removed.error().display();
    EXPECT_EQ(lossy.processed("DELETE", "/api/v1/servers/me"), 2u);
    AppConfig c = config();
    EXPECT_FALSE(c.is_server);
    EXPECT_EQ(c.server_client_id, "");
    EXPECT_EQ(secret(SecretKind::WorkerToken), std::nullopt);
    EXPECT_TRUE(logged("Server registration removed"));
}

} // namespace
} // namespace pylo::testing
