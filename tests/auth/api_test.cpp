// Service calls made the way every subsystem makes them, against a local HTTPS server: the
// address, the headers the server received, the status judgement and the envelope decoding.

#include "auth/api.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "records/worker_records.h"
#include "support/https_server.h"

#include <gtest/gtest.h>

#include <atomic>

namespace pylo {
namespace {

using testing::HttpsServer;
using testing::TestReply;

class ServiceCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = HttpClient::create({.extra_ca_pem = server.ca_pem()});
        ASSERT_TRUE(made.ok()) << made.error().display();
        client = std::move(made).value();
        auto rt = Runtime::create(1, 2);
        ASSERT_TRUE(rt.ok());
        runtime = std::move(rt).value();
    }

    std::string api_base() const { return server.url("/api/v1"); }

    Result<HttpResponse> get(std::string url, std::optional<std::string> token = "access-token") {
        auto request = HttpRequest::get(std::move(url));
        if (token) request.with_bearer(*token);
        return client->send(request);
    }

    // Sends `request` and runs the common reaction on its reply; `outcome` is what the forced
    // refresh reports (or its error).
    Result<HttpResponse> call(HttpRequest request, Result<SessionRefreshOutcome> outcome = SessionRefreshOutcome::Renewed) {
        return block_on(*runtime, [&]() -> asio::awaitable<Result<HttpResponse>> {
            PYLO_CO_TRY_ASSIGN(HttpResponse response, co_await client->async_send(std::move(request)));
            ForcedSessionRefresh refresh = [&]() -> asio::awaitable<Result<SessionRefreshOutcome>> {
                ++refreshes;
                co_return outcome;
            };
            co_return co_await check_api_response(std::move(response), refresh);
        }());
    }

    HttpsServer server;
    std::shared_ptr<HttpClient> client;
    std::unique_ptr<Runtime> runtime;
    std::atomic<int> refreshes{0};
};

TEST_F(ServiceCallTest, RegistrationStatusCallFromEndToEnd) {
    server.on("GET", "/api/v1/servers/me/status", TestReply::json(200, R"({"success":true,"data":{
        "registered":true,"status":"ACTIVE","slots":{"slots":2,"total":40},
        "worker":{"clientId":"srv_1","isOnline":true,"jobsCompleted":3,"jobsFailed":0,"totalRenderTimeSeconds":95}}})"));
    // The stored base may carry trailing '/' characters; the address comes out the same.
    for (const std::string& base : {api_base(), api_base() + "/", api_base() + "///"}) {
        auto request = HttpRequest::get(service_url(base, "/servers/me/status"));
        request.with_bearer("eyJhbGciOiJIUzI1NiJ9.e30.sig");
        ASSERT_TRUE(add_machine_identity(request, " 7d3f0a52-1c2b-4e8f-9a61-0b5c2d3e4f50 ", MachineIdQuery::Add).ok());
        auto response = call(std::move(request));
        ASSERT_TRUE(response.ok()) << response.error().display();
        auto reply = decode_reply<RequiredApiResponse<ServerStatusResponse>>(response->body);
        ASSERT_TRUE(reply.ok()) << reply.error().display();
        EXPECT_EQ(reply->data.slots.total, 40);
        EXPECT_EQ(reply->data.worker->client_id, "srv_1");
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.path, "/api/v1/servers/me/status");
        EXPECT_EQ(r.query, "machineId=7d3f0a52-1c2b-4e8f-9a61-0b5c2d3e4f50");
        EXPECT_EQ(r.header("Authorization"), "Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig");
        EXPECT_EQ(r.header("x-pylo-machine-id"), "7d3f0a52-1c2b-4e8f-9a61-0b5c2d3e4f50");
        EXPECT_EQ(r.header("User-Agent"), "PyloDesktopClient/0.1.13");
    }
    EXPECT_EQ(refreshes, 0);
}

TEST_F(ServiceCallTest, JsonBodyGoesOutSortedAndCompact) {
    server.on("PATCH", "/api/v1/servers/me", TestReply::json(200, R"({"success":true})"));
    json::Value body = json::Value::object().add("machineId", "m-1").add("connected", false);
    auto request = HttpRequest::post(service_url(api_base(), "/servers/me")).with_json(json_request_body(body));
    request.method = HttpMethod::Patch;
    ASSERT_TRUE(add_machine_identity(request, "m-1", MachineIdQuery::Omit).ok());
    auto response = call(std::move(request));
    ASSERT_TRUE(response.ok()) << response.error().display();
    auto r = server.last_request();
    EXPECT_EQ(r.body, R"({"connected":false,"machineId":"m-1"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.header("x-pylo-machine-id"), "m-1");
}

TEST_F(ServiceCallTest, RefusedRepliesBecomeApiErrors) {
    struct Case {
        int status;
        std::string body;
        const char* display;
    } cases[] = {
        {404, R"({"success":false,"error":{"code":"SERVER_NOT_FOUND","message":"No renderer for this machine"}})",
         "API error: 404 Not Found: SERVER_NOT_FOUND: No renderer for this machine"},
        {409, R"({"success":false,"error":{"code":"ALREADY_REGISTERED","message":"   "}})",
         "API error: 409 Conflict: ALREADY_REGISTERED"},
        {403, R"({"error":"forbidden"})", "API error: 403 Forbidden"},
        {503, "<html><body>upstream unavailable</body></html>", "API error: 503 Service Unavailable"},
        {500, "", "API error: 500 Internal Server Error"},
        {520, "", "API error: 520 HTTP error"},
        {499, R"({"error":{"code":"CLIENT_CLOSED","message":"gone"}})", "API error: 499 HTTP error: CLIENT_CLOSED: gone"},
    };
    for (const auto& c : cases) {
        server.enqueue(TestReply::json(c.status, c.body));
        auto response = call(HttpRequest::get(service_url(api_base(), "/servers/slots")).with_bearer("t"));
        ASSERT_FALSE(response.ok()) << c.status;
        EXPECT_EQ(response.error().kind(), AppError::Kind::Api);
        EXPECT_EQ(response.error().display(), c.display) << c.status;
    }
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(server.request_count(), std::size(cases));
}

TEST_F(ServiceCallTest, RejectedSessionForcesOneRefreshAndIsNotRetried) {
    const std::string rejected = R"({"success":false,"error":{"code":"TOKEN_EXPIRED","message":"jwt expired"}})";
    struct Case {
        Result<SessionRefreshOutcome> outcome;
        std::string body;
        AppError error;
    } cases[] = {
        {SessionRefreshOutcome::Renewed, rejected, AppError::auth("session refreshed; retry the action")},
        {SessionRefreshOutcome::Cleared, rejected, AppError::auth("401 Unauthorized: TOKEN_EXPIRED: jwt expired")},
        {SessionRefreshOutcome::Cleared, "Unauthorized", AppError::auth("session expired; log in again")},
        {AppError::http("connection refused"), rejected, AppError::http("connection refused")},
    };
    int expected_refreshes = 0;
    for (const auto& c : cases) {
        server.enqueue(TestReply::json(401, c.body));
        auto response = call(HttpRequest::get(service_url(api_base(), "/presets")).with_bearer("stale"), c.outcome);
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error(), c.error);
        EXPECT_EQ(refreshes, ++expected_refreshes);
    }
    EXPECT_EQ(server.request_count(), std::size(cases));
}

TEST_F(ServiceCallTest, UndecodableSuccessfulBodiesAreHttpErrors) {
    for (std::string body : {std::string(""), std::string(R"({"data":{"skins":[]}} extra)"),
                             std::string("\xEF\xBB\xBF{\"data\":null}"), std::string(R"({"data":{"skins":[{}]}})")}) {
        server.enqueue(TestReply::json(200, body));
        auto response = call(HttpRequest::get(service_url(api_base(), "/skins")).with_bearer("t"));
        ASSERT_TRUE(response.ok()) << response.error().display();
        auto reply = decode_reply<RequiredApiResponse<ServerSlots>>(response->body);
        ASSERT_FALSE(reply.ok()) << body;
        EXPECT_EQ(reply.error().display(), "HTTP error: error decoding response body") << body;
    }
}

TEST_F(ServiceCallTest, TransportFailureIsAnHttpError) {
    // Nothing listens on port 1 of the loopback address: the connection is refused.
    auto response = get("https://127.0.0.1:1/api/v1/users/me");
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind(), AppError::Kind::Http);
}

} // namespace
} // namespace pylo
