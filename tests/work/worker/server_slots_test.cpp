/*
 * Checks how a slot count is read out of a JSON body, then how the fetch of that count behaves
 * against the fixture's HTTP server. The parsing test is a plain table with no server. The server
 * tests set a reply first, run fetch_server_slots() to its end, and then look at the result and at
 * what the server recorded.
 */
#include "work/worker/server_slots.h"

#include "state/secrets.h"
#include "worker_service_fixture.h"

namespace pylo::testing {
namespace {

TEST(ReadSlotCount, TakesTheFirstIntegerCandidate) {
    struct Case {
        const char* body;
        std::optional<std::int64_t> count;
    };
    // A candidate that is no 64-bit integer is passed over, not treated as an error. With "slots"
    // as the string "2", the count comes from "available", 7; 9223372036854775808 is one above
    // INT64_MAX, so "available" gives 1. Negative numbers are returned as they are, and 2.0 and
    // 2e0 do not count as integers.
    const Case cases[] = {
        {"4", 4},
        {R"({"slots":2,"available":7})", 2},
        {R"({"slots":"2","available":7})", 7},
        {R"({"data":{"slots":3}})", 3},
        {R"({"data":{"available":0}})", 0},
        {R"({"slots":-1})", -1},
        {R"({"slots":2.0})", std::nullopt},
        {R"({"slots":2e0,"data":{"available":5}})", 5},
        {R"({"data":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([3])", std::nullopt},
        {R"({"slots":9223372036854775807})", INT64_MAX},
        {R"({"slots":9223372036854775808,"available":1})", 1},
        {R"({"slots":-9223372036854775808})", INT64_MIN},
        {R"({"data":{"slots":true,"available":"1"}})", std::nullopt},
    };
    for (const Case& c : cases) {
        auto value = json::parse(c.body);
        ASSERT_TRUE(value.ok()) << c.body;
        EXPECT_EQ(read_slot_count(*value), c.count) << c.body;
    }
}

class ServerSlotsTest : public WorkerServiceTest {};

TEST_F(ServerSlotsTest, AsksWithoutCredentialsAndReturnsTheCount) {
    // Signing in first gives the missing headers below their meaning: a session exists, yet the
    // request carries none of it.
    sign_in();
    server.on("GET", api_path("/servers/slots"), TestReply::json(200, R"({"data":{"available":3}})"));
    auto count = run(fetch_server_slots(*app));
    ASSERT_TRUE(count.ok()) << count.error().display();
    EXPECT_EQ(*count, 3);
    RecordedRequest r = server.last_request();
    EXPECT_EQ(r.query, "");
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_FALSE(r.header("x-pylo-machine-id"));
}

TEST_F(ServerSlotsTest, FailuresOfStatusBodyAndShape) {
    struct Case {
        TestReply reply;
        AppError::Kind kind;
        std::string message;
    };
    const std::string url = server.url(api_path("/servers/slots"));
    // The last body is valid JSON without a usable count, hence InvalidInput where the other two
    // give Http.
    const Case cases[] = {
        {TestReply::json(503, R"({"slots":4})"), AppError::Kind::Http,
         "HTTP status 503 Service Unavailable for " + url},
        {TestReply::text(200, "four"), AppError::Kind::Http, "error decoding response body"},
        {TestReply::json(200, R"({"slots":2.0})"), AppError::Kind::InvalidInput,
         "server slots response missing slots"},
    };
    for (const Case& c : cases) {
        server.enqueue(c.reply);
        auto count = run(fetch_server_slots(*app));
        ASSERT_FALSE(count.ok());
        EXPECT_EQ(count.error().kind(), c.kind);
        EXPECT_EQ(count.error().message(), c.message);
    }
}

TEST_F(ServerSlotsTest, A401LeavesTheSessionAlone) {
    sign_in();
    server.on("GET", api_path("/servers/slots"),
              TestReply::json(401, R"({"error":{"code":"X","message":"no"}})"));
    auto count = run(fetch_server_slots(*app));
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().kind(), AppError::Kind::Http);
    // One request in total shows that the 401 led to no retry and no token refresh.
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(secret(SecretKind::ApiToken), access_token());
}

} // namespace
} // namespace pylo::testing
