#include "auth/api.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

TEST(ApiAddresses, TrimTrailingSlashes) {
    struct Case {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"https://pylo.app/api/v1/", "https://pylo.app/api/v1"},
        {"https://pylo.app/api/v1///", "https://pylo.app/api/v1"},
        {"https://pylo.app/api/v1", "https://pylo.app/api/v1"},
        {"/", ""},
        {"", ""},
        {"https://pylo.app/ ", "https://pylo.app/ "},
        {"https://pylo.app/\t", "https://pylo.app/\t"},
        {"https://pylo.app\\", "https://pylo.app\\"},
        {"a/b", "a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_trailing_slashes(c.in), c.out) << c.in;
    EXPECT_EQ(service_url("https://pylo.app/api/v1/", "/users/me"), "https://pylo.app/api/v1/users/me");
    EXPECT_EQ(service_url("https://pylo.app/api/v1", "/users/me"), "https://pylo.app/api/v1/users/me");
}

TEST(ApiAddresses, MachineIdQuery) {
    EXPECT_EQ(with_machine_id_query("https://pylo.app/api/v1/servers/me/status", "4c1b-9e"),
              "https://pylo.app/api/v1/servers/me/status?machineId=4c1b-9e");
    EXPECT_EQ(with_machine_id_query("https://pylo.app/api/v1/servers/me/history?limit=80", "a b&c=d/é~*"),
              "https://pylo.app/api/v1/servers/me/history?limit=80&machineId=a+b%26c%3Dd%2F%C3%A9%7E*");
    EXPECT_EQ(form_encode("\r\n"), "%0D%0A");
}

TEST(ApiRequests, MachineIdentityAndJsonBody) {
    auto request = HttpRequest::get("https://pylo.app/api/v1/servers/me/history?limit=80");
    ASSERT_TRUE(add_machine_identity(request, " m-1 ", MachineIdQuery::Add).ok());
    EXPECT_EQ(request.url, "https://pylo.app/api/v1/servers/me/history?limit=80&machineId=m-1");
    EXPECT_EQ(request.headers.get("X-Pylo-Machine-Id"), "m-1");
    auto patch = HttpRequest::post("https://pylo.app/api/v1/servers/me");
    ASSERT_TRUE(add_machine_identity(patch, "m-2", MachineIdQuery::Omit).ok());
    EXPECT_EQ(patch.url, "https://pylo.app/api/v1/servers/me");
    EXPECT_EQ(patch.headers.get(kMachineIdHeader), "m-2");
    auto refused = HttpRequest::get("https://pylo.app/api/v1/servers/me/status");
    EXPECT_FALSE(add_machine_identity(refused, "m\r\nx: y", MachineIdQuery::Add).ok());
    EXPECT_EQ(refused.url, "https://pylo.app/api/v1/servers/me/status");
    EXPECT_FALSE(refused.headers.contains(kMachineIdHeader));

    json::Value body = json::Value::object();
    body.add("machineId", "m").add("connected", false).add("gpu", json::Value::object().add("vram", 8).add("name", "RTX"));
    EXPECT_EQ(json_request_body(body), R"({"connected":false,"gpu":{"name":"RTX","vram":8},"machineId":"m"})");
}

TEST(ApiRequests, MachineIdHeaderValue) {
    auto trimmed = machine_id_header_value("  7d3f0a52-1c2b-4e8f-9a61-0b5c2d3e4f50\u00a0\n");
    ASSERT_TRUE(trimmed.ok());
    EXPECT_EQ(*trimmed, "7d3f0a52-1c2b-4e8f-9a61-0b5c2d3e4f50");
    for (std::string_view bad : std::initializer_list<std::string_view>{"id\r\nx-evil: 1", "id\nx", "id\rx",
                                                                     std::string_view("id\0x", 4), "id\x7f"}) {
        auto r = machine_id_header_value(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
        EXPECT_EQ(r.error().message(), "builder error: invalid value for header x-pylo-machine-id");
    }
}

TEST(ApiStatus, ReasonPhrases) {
    int with_phrase = 0;
    for (int s = 100; s < 600; ++s) with_phrase += http_reason_phrase(static_cast<std::uint16_t>(s)).has_value();
    EXPECT_EQ(with_phrase, 62);
    EXPECT_EQ(http_reason_phrase(203), "Non Authoritative Information");
    EXPECT_EQ(http_reason_phrase(418), "I'm a teapot");
    for (std::uint16_t none : {306, 419, 420, 499, 509, 520}) EXPECT_FALSE(http_reason_phrase(none)) << none;
    EXPECT_EQ(status_display(500), "500 Internal Server Error");
    EXPECT_EQ(status_display(520), "520 <unknown status code>");
}

TEST(ApiStatus, ServiceErrorText) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::optional<std::string> text;
    } cases[] = {
        {404, R"({"success":false,"error":{"code":"SERVER_NOT_FOUND","message":"No renderer is registered"}})",
         "404 Not Found: SERVER_NOT_FOUND: No renderer is registered"},
        {404, R"({"error":{"code":"C","message":""}})", "404 Not Found: C"},
        {404, R"({"error":{"code":"C","message":" \t\u3000 "}})", "404 Not Found: C"},
        {404, R"({"error":{"code":"C","message":"  spaced  "}})", "404 Not Found: C:   spaced  "},
        {400, R"({"error":{"code":"","message":"M"}})", "400 Bad Request: : M"},
        {499, R"({"error":{"code":"C","message":"M"}})", "499 HTTP error: C: M"},
        {520, R"({"error":{"code":" C ","message":"M"}})", "520 HTTP error:  C : M"},
        {409, R"([{"code":"C","message":"M"}])", "409 Conflict: C: M"},
        {409, R"({"error":{"code":"C","message":"M","details":[1]},"success":false,"requestId":"r"})",
         "409 Conflict: C: M"},
        {500, "{\"error\":{\"code\":\"C\",\"message\":\"bad \xFF byte\"}}", "500 Internal Server Error: C: bad \xEF\xBF\xBD byte"},
        {500, "<html>Bad gateway</html>", std::nullopt},
        {500, "", std::nullopt},
        {500, "\xEF\xBB\xBF{\"error\":{\"code\":\"C\",\"message\":\"M\"}}", std::nullopt},
        {500, "{}", std::nullopt},
        {500, R"({"error":null})", std::nullopt},
        {500, R"({"error":"boom"})", std::nullopt},
        {500, R"({"error":{"code":"C"}})", std::nullopt},
        {500, R"({"error":{"code":5,"message":"M"}})", std::nullopt},
        {500, "[null]", std::nullopt},
        {500, R"({"error":{"code":"C","message":"M"}} trailing)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(api_error_message(c.status, c.body), c.text) << c.status << " " << c.body;
}

TEST(ApiStatus, Judgement) {
    EXPECT_EQ(judge_reply_status(204, "").verdict, ReplyVerdict::Passed);
    EXPECT_EQ(judge_reply_status(299, "not json").verdict, ReplyVerdict::Passed);

    auto rejected = judge_reply_status(401, R"({"error":{"code":"TOKEN_EXPIRED","message":"jwt expired"}})");
    EXPECT_EQ(rejected.verdict, ReplyVerdict::SessionRejected);
    EXPECT_EQ(rejected.service_text, "401 Unauthorized: TOKEN_EXPIRED: jwt expired");
    EXPECT_EQ(session_rejected_error(SessionRefreshOutcome::Renewed, rejected.service_text),
              AppError::auth("session refreshed; retry the action"));
    EXPECT_EQ(session_rejected_error(SessionRefreshOutcome::Cleared, rejected.service_text),
              AppError::auth("401 Unauthorized: TOKEN_EXPIRED: jwt expired"));
    EXPECT_EQ(session_rejected_error(SessionRefreshOutcome::Cleared, std::nullopt),
              AppError::auth("session expired; log in again"));

    struct Case {
        std::uint16_t status;
        const char* body;
        const char* display;
    } refused[] = {
        {403, R"({"error":{"code":"FORBIDDEN","message":"Plan required"}})", "API error: 403 Forbidden: FORBIDDEN: Plan required"},
        {503, "upstream connect error", "API error: 503 Service Unavailable"},
        {520, "", "API error: 520 HTTP error"},
        {302, "", "API error: 302 Found"},
        {100, "", "API error: 100 Continue"},
    };
    for (const auto& c : refused) {
        auto j = judge_reply_status(c.status, c.body);
        EXPECT_EQ(j.verdict, ReplyVerdict::Refused) << c.status;
        ASSERT_TRUE(j.error.has_value());
        EXPECT_EQ(j.error->display(), c.display) << c.status;
    }
}

} // namespace
} // namespace pylo
