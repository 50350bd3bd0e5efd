/*
 * Runs get_worker_history against the local HTTPS server and checks the entries or the error that
 * come out. A test scripts the reply of the history path, runs the call to its end and compares
 * the result. The derived fixture signs in during SetUp, because without a session the call fails
 * before anything is sent.
 */
#include "work/worker/worker_history.h"

#include "worker_service_fixture.h"

namespace pylo::testing {
namespace {

class WorkerHistoryTest : public WorkerServiceTest {
  protected:
    void SetUp() override {
        WorkerServiceTest::SetUp();
        sign_in();
    }
    void reply(int status, std::string body) {
        server.on("GET", api_path("/servers/me/history"), TestReply::json(status, std::move(body)));
    }
    Result<std::vector<WorkerHistoryEntry>> history() { return run(get_worker_history(*app)); }
};

// Entries keep the order of the reply, while their members come out in one fixed order however the
// service sent them. A member that is absent or null ends as null, and an unknown one such as
// extra is ignored.
TEST_F(WorkerHistoryTest, EntriesInTheServiceOrderWithEveryMember) {
    reply(
        200,
        R"({"success":true,"data":[)"
        R"({"id":"j-2","status":"FAILED","title":"B","replayName":null,"errorCode":"E1","extra":[1],"durationMs":5},)"
        R"({"title":"A","status":"DONE","id":"j-1","replayName":"a.osr","difficulty":"Hard","outputSizeBytes":1048576,)"
        R"("queuedAt":"q","startedAt":"s","completedAt":"c","durationMs":61000,"errorMessage":null}]})");
    auto entries = history();
    ASSERT_TRUE(entries.ok()) << entries.error().display();
    EXPECT_EQ(
        json::to_compact(to_json(*entries)),
        R"([{"id":"j-2","status":"FAILED","replayName":null,"title":"B","difficulty":null,"outputSizeBytes":null,)"
        R"("queuedAt":null,"startedAt":null,"completedAt":null,"durationMs":5,"errorCode":"E1","errorMessage":null},)"
        R"({"id":"j-1","status":"DONE","replayName":"a.osr","title":"A","difficulty":"Hard","outputSizeBytes":1048576,)"
        R"("queuedAt":"q","startedAt":"s","completedAt":"c","durationMs":61000,"errorCode":null,"errorMessage":null}])");
    RecordedRequest r = server.last_request();
    // The colon of the id is escaped as %3A in the query, while the header carries the id
    // unescaped.
    EXPECT_EQ(r.query, "limit=80&machineId=desktop%3A7d3f0a52-1c2b-4e8f-9a61-0b5c2d3e4f50");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + access_token());
    EXPECT_EQ(r.header("x-pylo-machine-id"), kTestMachineId);
}

TEST_F(WorkerHistoryTest, ReplyTable) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::size_t> entries; // none: fails
        AppError::Kind kind = AppError::Kind::Http;
    };
    // A 404 means an empty history whatever its body holds, even text that is not JSON. A 200
    // needs a data array with usable entries: a duration of -1 or 1.5 fails the whole reply. Such
    // failures are of kind Http, the 500 is of kind Api.
    const Case cases[] = {
        {404, R"({"data":[{"id":"x"}]})", 0},
        {404, "not json", 0},
        {200, R"({"data":[]})", 0},
        {200, R"({"success":true})", std::nullopt},
        {200, R"({"data":null})", std::nullopt},
        {200, R"({"data":[{"id":"j","status":"DONE"}]})", std::nullopt},
        {200, R"({"data":[{"id":"j","status":"DONE","title":"t","durationMs":-1}]})", std::nullopt},
        {200, R"({"data":[{"id":"j","status":"DONE","title":"t","durationMs":1.5}]})", std::nullopt},
        {500, R"({"data":[]})", std::nullopt, AppError::Kind::Api},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        reply(c.status, c.body);
        auto entries = history();
        if (c.entries) {
            ASSERT_TRUE(entries.ok()) << entries.error().display();
            EXPECT_EQ(entries->size(), *c.entries);
        } else {
            ASSERT_FALSE(entries.ok());
            EXPECT_EQ(entries.error().kind(), c.kind);
        }
    }
}

// Runs on the base fixture, whose SetUp stores no token.
TEST_F(WorkerServiceTest, WorkerHistoryNeedsASession) {
    auto entries = run(get_worker_history(*app));
    ASSERT_FALSE(entries.ok());
    EXPECT_EQ(entries.error(), AppError::auth("login required to load worker history"));
    EXPECT_EQ(server.request_count(), 0u);
}

} // namespace
} // namespace pylo::testing
