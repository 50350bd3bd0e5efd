/*
 * Checks how a worker request gets its machine id, token and body, first on the rules alone and
 * then on requests the local server records. The id is trimmed and must not be blank; it then
 * travels in a header and, unless the call omits it, in the query. An id that is refused stops the
 * call before anything is sent.
 */
#include "work/worker/worker_requests.h"

#include "worker_service_fixture.h"

namespace pylo::testing {
namespace {

TEST(WorkerRequestRules, MachineIdQueryEncoding) {
    struct Case {
        const char* url;
        const char* machine_id;
        const char* expected;
    };
    // The id is joined with & when the URL already has a query and with ? when it has none. It is
    // form-encoded: a space becomes +, & becomes %26, = becomes %3D, and é becomes its two UTF-8
    // bytes, %C3%A9.
    const Case cases[] = {
        {"https://pylo.app/api/v1/servers/me/history?limit=80",
         "desktop:7d3f0a52-1c2b-4e8f-9a61-0b5c2d3e4f50",
         "https://pylo.app/api/v1/servers/me/history?limit=80&machineId=desktop%3A7d3f0a52-1c2b-4e8f-9a61-"
         "0b5c2d3e4f50"},
        {"https://pylo.app/api/v1/servers/me", "desktop:7d3f0a52-1c2b-4e8f-9a61-0b5c2d3e4f50",
         "https://pylo.app/api/v1/servers/me?machineId=desktop%3A7d3f0a52-1c2b-4e8f-9a61-0b5c2d3e4f50"},
        {"https://pylo.app/api/v1/servers/me", "my pc&x=é",
         "https://pylo.app/api/v1/servers/me?machineId=my+pc%26x%3D%C3%A9"},
    };
    for (const Case& c : cases) {
        auto url = machine_id_query_url(c.url, c.machine_id);
        ASSERT_TRUE(url.ok()) << url.error().display();
        EXPECT_EQ(*url, c.expected);
    }
    auto relative = machine_id_query_url("pylo.app/api/v1/servers/me", "m");
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error(), AppError::invalid_input("invalid URL: pylo.app/api/v1/servers/me"));
}

TEST(WorkerRequestRules, RequireMachineIdTrimsAndRefusesBlank) {
    AppConfig config;
    // Trimming goes beyond ASCII: the ideographic space here and the no-break space below are
    // removed too.
    config.machine_id = " \t desktop:abc\u3000";
    EXPECT_EQ(require_machine_id(config).value_or(""), "desktop:abc");
    config.machine_id = " \u00a0 ";
    auto blank = require_machine_id(config);
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error(), AppError::config("renderer machine id is missing; restart Pylo and try again"));
}

class WorkerCallTest : public WorkerServiceTest {};

TEST_F(WorkerCallTest, SendsTokenHeaderAndQueryWithTheTrimmedId) {
    change_config([](AppConfig& c) { c.machine_id = "  my pc  "; });
    server.on("DELETE", api_path("/servers/me"), TestReply::json(200, "{}"));
    server.on("PATCH", api_path("/servers/me"), TestReply::json(200, "{}"));
    AppConfig settings = config();

    // The query member is left at its default, which appends the machine id.
    WorkerCall remove{.method = HttpMethod::Delete, .path = "/servers/me"};
    auto deleted = run(send_worker_call(*app, settings, "tok-1", std::move(remove)));
    ASSERT_TRUE(deleted.ok()) << deleted.error().display();
    RecordedRequest r = server.last_request();
    EXPECT_EQ(r.query, "machineId=my+pc");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.header("x-pylo-machine-id"), "my pc");

    // The keys are added z first, yet the body goes out with a before z.
    json::Value body = json::Value::object().add("z", 1).add("a", "b");
    // Omit takes the id out of the query only; the header still carries it.
    WorkerCall patch{
        .method = HttpMethod::Patch, .path = "/servers/me", .query = MachineIdQuery::Omit, .body = body};
    auto patched = run(send_worker_call(*app, settings, "tok-1", std::move(patch)));
    ASSERT_TRUE(patched.ok()) << patched.error().display();
    r = server.last_request();
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.body, R"({"a":"b","z":1})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("x-pylo-machine-id"), "my pc");
}

TEST_F(WorkerCallTest, RefusedMachineIdsSendNothing) {
    // The id is taken from the settings passed in, so changing this local copy is enough.
    AppConfig settings = config();
    settings.machine_id = "   ";
    WorkerCall status{.path = "/servers/me/status"};
    auto blank = run(send_worker_call(*app, settings, "tok", status));
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().kind(), AppError::Kind::Config);

    // The line break sits inside the id, so trimming leaves it there. The call fails with kind
    // Http instead of Config, and the count below covers both refused calls.
    settings.machine_id = "m\r\nx-evil: 1";
    auto control = run(send_worker_call(*app, settings, "tok", status));
    ASSERT_FALSE(control.ok());
    EXPECT_EQ(control.error().kind(), AppError::Kind::Http);
    EXPECT_EQ(server.request_count(), 0u);
}

} // namespace
} // namespace pylo::testing
