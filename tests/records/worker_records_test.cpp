/*
 * Checks how the worker replies are decoded: the server status, the registration payload and the
 * job history, each wrapped in an envelope whose data member is required. Tables pair a JSON text
 * with the exact error it gives, or with success. Compliance and history records are also written
 * back to JSON, which shows what becomes of members that were absent or null. A record can come as
 * an object or as an array, and the two forms treat optional members differently.
 */
#include "records/worker_records.h"

#include "records/api_envelope.h"
#include "records/decode_support.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

using testing::decode;
using testing::decode_error;

using StatusReply = RequiredApiResponse<ServerStatusResponse>;
using RegisterReply = RequiredApiResponse<RegisterPayload>;
using HistoryReply = RequiredApiResponse<std::vector<WorkerHistoryEntry>>;

// The reply has no "error" member and the worker carries a "gpu" key that its record lacks;
// neither stops the decoding. The null windowStartedAt becomes an empty optional.
constexpr std::string_view kStatusReply = R"({
    "success": true,
    "data": {
        "registered": true,
        "status": "ACTIVE",
        "slots": {"slots": 3, "total": 10},
        "worker": {"clientId": "srv_9f2", "name": "Ryzen box", "isOnline": true, "jobsCompleted": 412,
                   "jobsFailed": 7, "totalRenderTimeSeconds": 86400, "gpu": "RTX 3060"},
        "compliance": {"activeSecondsThisWeek": 7200, "requiredSecondsPerWeek": 36000, "status": "WARNING",
                       "graceEndsAt": "2026-12-20T00:00:00.000Z", "windowStartedAt": null}
    }
})";

// The data is pasted in as raw JSON, so a row can pass an array, a bare null or a quoted string as
// well as an object.
std::string status_with(std::string_view data) { return std::string(R"({"success":true,"data":)") + std::string(data) + "}"; }

TEST(WorkerRecords, StatusReplyDecodes) {
    auto r = decode<StatusReply>(kStatusReply);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const ServerStatusResponse& s = r->data;
    EXPECT_TRUE(s.registered);
    EXPECT_EQ(s.status, "ACTIVE");
    EXPECT_EQ(s.slots, (ServerSlots{3, 10}));
    ASSERT_TRUE(s.worker.has_value());
    EXPECT_EQ(*s.worker, (ServerWorkerStatus{"srv_9f2", "Ryzen box", true, 412, 7, 86400}));
    ASSERT_TRUE(s.compliance.has_value());
    EXPECT_EQ(s.compliance->grace_ends_at, "2026-12-20T00:00:00.000Z");
    EXPECT_FALSE(s.compliance->window_started_at.has_value());
    // An empty optional is written as null instead of being left out, and the keys keep this
    // order.
    EXPECT_EQ(json::to_compact(to_json(*s.compliance)),
              R"({"activeSecondsThisWeek":7200,"requiredSecondsPerWeek":36000,"status":"WARNING",)"
              R"("graceEndsAt":"2026-12-20T00:00:00.000Z","windowStartedAt":null})");
}

// The slot numbers are signed, so -1 and 9223372036854775807 decode and 9223372036854775808 does
// not, while the worker's counters are unsigned and refuse -1. A counter must also be written as
// an integer: 3.0 and 3e0 both fail as floating point. In an object, worker and compliance may be
// absent or null, but an array needs its five places, so [true,"ACTIVE",[1,1],null] fails and one
// more null makes it decode.
TEST(WorkerRecords, StatusMembers) {
    // The braces and jobsCompleted are left out, so that a row using this text can append its own
    // value for that counter and close the object.
    constexpr const char* kWorker =
        R"("clientId":"c","isOnline":false,"jobsFailed":0,"totalRenderTimeSeconds":0)";
    struct Case {
        std::string data;
        const char* error; // nullptr: decodes
    } cases[] = {
        {R"({"registered":true,"status":"active","slots":[3,10]})", nullptr},
        {R"({"registered":true,"status":"ACTIVE","slots":[3,10],"worker":null,"compliance":null})", nullptr},
        {R"({"registered":true,"status":"ACTIVE","slots":[3]})",
         "invalid length 1, expected struct ServerSlots with 2 elements"},
        {R"({"registered":true,"status":"ACTIVE","slots":{"slots":-1,"total":9223372036854775807}})", nullptr},
        {R"({"registered":true,"status":"ACTIVE","slots":{"slots":9223372036854775808,"total":1}})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"registered":true,"status":"ACTIVE","slots":[1,1],"worker":{}})", "missing field `clientId`"},
        {std::string(R"({"registered":true,"status":"ACTIVE","slots":[1,1],"worker":{)") + kWorker +
             R"(,"jobsCompleted":-1}})",
         "invalid value: integer `-1`, expected u64"},
        {std::string(R"({"registered":true,"status":"ACTIVE","slots":[1,1],"worker":{)") + kWorker +
             R"(,"jobsCompleted":3.0}})",
         "invalid type: floating point `3.0`, expected u64"},
        {std::string(R"({"registered":true,"status":"ACTIVE","slots":[1,1],"worker":{)") + kWorker +
             R"(,"jobsCompleted":3e0}})",
         "invalid type: floating point `3.0`, expected u64"},
        {R"({"registered":true,"status":"ACTIVE","slots":[1,1],"worker":{"clientID":"c","isOnline":true,)"
         R"("jobsCompleted":1,"jobsFailed":0,"totalRenderTimeSeconds":18446744073709551615}})",
         "missing field `clientId`"},
        {R"({"registered":"yes","status":"ACTIVE","slots":[1,1]})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"registered":true,"status":7,"slots":[1,1]})", "invalid type: integer `7`, expected a string"},
        {R"({"registered":true,"status":"ACTIVE","slots":null})", "invalid type: null, expected struct ServerSlots"},
        {R"("x")", "invalid type: string \"x\", expected struct ServerStatusResponse"},
        {R"([true,"ACTIVE",[1,1],null])", "invalid length 4, expected struct ServerStatusResponse with 5 elements"},
        {R"([true,"ACTIVE",[1,1],null,null])", nullptr},
        {R"({"registered":true,"status":"ACTIVE","slots":[1,1],"worker":["c","n",true,1,2]})",
         "invalid length 5, expected struct ServerWorkerStatus with 6 elements"},
        {R"({"registered":true,"status":"ACTIVE","slots":[1,1],"compliance":[1,2,"OK",null]})",
         "invalid length 4, expected struct WorkerComplianceSummary with 5 elements"},
        {"null", "invalid type: null, expected struct ServerStatusResponse"},
    };
    for (const auto& c : cases) {
        // On success decode_error is expected to give the text "<decoded>", so rows of both kinds
        // go through one comparison.
        auto got = decode_error<StatusReply>(status_with(c.data));
        EXPECT_EQ(got, c.error ? c.error : "<decoded>") << c.data;
    }
    EXPECT_EQ(decode_error<StatusReply>(R"({"success":true})"), "missing field `data`");
}

// The envelope's success member may be missing, but its data may not be null. The payload's status
// is optional in an object, where its absence gives no value, and yet an array of two elements is
// refused because the third place has to be filled.
TEST(WorkerRecords, RegisterPayload) {
    auto r = decode<RegisterReply>(R"({"success":true,"data":{"token":"wk_abc","clientId":"srv_1"}})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->data, (RegisterPayload{"wk_abc", "srv_1", std::nullopt}));
    auto with_status = decode<RegisterReply>(R"({"data":["wk","srv","PENDING"]})");
    ASSERT_TRUE(with_status.ok()) << with_status.error().message();
    EXPECT_EQ(with_status->data.status, "PENDING");
    EXPECT_EQ(decode_error<RegisterReply>(R"({"data":{"token":"wk_abc"}})"), "missing field `clientId`");
    EXPECT_EQ(decode_error<RegisterReply>(R"({"data":null})"), "invalid type: null, expected struct RegisterPayload");
    EXPECT_EQ(decode_error<RegisterReply>(R"({"data":["wk","srv"]})"),
              "invalid length 2, expected struct RegisterPayload with 3 elements");
    // A repeated key is an error; neither the first nor the last value wins.
    EXPECT_EQ(decode_error<RegisterReply>(R"({"data":{"token":"a","token":"b","clientId":"c"}})"),
              "duplicate field `token`");
}

// The two entries cover both ends: the first leaves out or nulls its optional members, the second
// fills the twelve. Absent and null are written alike, as null, and the unknown "score" does not
// come back.
TEST(WorkerRecords, HistoryIsWrittenWithAllTwelveKeys) {
    auto r = decode<HistoryReply>(R"({"success":true,"data":[
        {"id":"h1","status":"COMPLETED","title":"Camellia - Ghost [Extra]","outputSizeBytes":null,"score":9},
        {"id":"h2","status":"FAILED","replayName":"r.osr","title":"t","difficulty":"Hard","outputSizeBytes":1048576,
         "queuedAt":"q","startedAt":"s","completedAt":"c","durationMs":61000,"errorCode":"RENDER_TIMEOUT",
         "errorMessage":"renderer timed out"}]})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->data.size(), 2u);
    EXPECT_EQ(json::to_compact(to_json(r->data)),
              R"([{"id":"h1","status":"COMPLETED","replayName":null,"title":"Camellia - Ghost [Extra]",)"
              R"("difficulty":null,"outputSizeBytes":null,"queuedAt":null,"startedAt":null,"completedAt":null,)"
              R"("durationMs":null,"errorCode":null,"errorMessage":null},)"
              R"({"id":"h2","status":"FAILED","replayName":"r.osr","title":"t","difficulty":"Hard",)"
              R"("outputSizeBytes":1048576,"queuedAt":"q","startedAt":"s","completedAt":"c","durationMs":61000,)"
              R"("errorCode":"RENDER_TIMEOUT","errorMessage":"renderer timed out"}])");
    // An empty list is written as [], not as null.
    auto empty = decode<HistoryReply>(R"({"data":[]})");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(json::to_compact(to_json(empty->data)), "[]");
}

// One bad entry fails the whole reply, so no partial history comes out. Numbers are not taken from
// strings or strings from numbers: "61000" in quotes is no duration and a bare 5 is no title.
TEST(WorkerRecords, HistoryFailures) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"data":{"items":[]}})", "invalid type: map, expected a sequence"},
        {R"({"data":null})", "invalid type: null, expected a sequence"},
        {R"({"data":[{"id":"h","status":"OK"}]})", "missing field `title`"},
        {R"({"data":[["h","OK",null,"t"]]})", "invalid length 4, expected struct WorkerHistoryEntry with 12 elements"},
        {R"({"data":[{"id":"h","status":"OK","title":"t","durationMs":"61000"}]})",
         "invalid type: string \"61000\", expected u64"},
        {R"({"data":[{"id":"h","status":"OK","title":5}]})", "invalid type: integer `5`, expected a string"},
        {R"({"data":["entry"]})", "invalid type: string \"entry\", expected struct WorkerHistoryEntry"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error<HistoryReply>(c.text), c.error) << c.text;
}

} // namespace
} // namespace pylo
