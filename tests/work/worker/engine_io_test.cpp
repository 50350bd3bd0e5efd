// The wire format of the worker socket: addresses, our frames byte for byte, and the
// classification of what the service sends.

#include "platform/runtime.h"
#include "work/worker/engine_io.h"
#include "work/worker/socket_writer.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

// A closing /api/v1 or /api/v2, with or without its slash, is cut off and socket.io/ goes onto the
// path that remains: /base/api/v1/ becomes /base/socket.io/. A path without that ending, such as
// /gateway, is kept whole. The base's own query is replaced, while port, user info and fragment
// pass through.
TEST(WorkerSocketUrl, FollowsTheAddressRules) {
    struct Case {
        const char* base;
        const char* url;
    } cases[] = {
        {"https://pylo.app/api/v1", "wss://pylo.app/socket.io/?EIO=4&transport=websocket"},
        {"https://pylo.app/api/v1/", "wss://pylo.app/socket.io/?EIO=4&transport=websocket"},
        {"https://pylo.app/backend/api/v2", "wss://pylo.app/backend/socket.io/?EIO=4&transport=websocket"},
        {"https://pylo.app/base/api/v1/", "wss://pylo.app/base/socket.io/?EIO=4&transport=websocket"},
        {"https://pylo.app", "wss://pylo.app/socket.io/?EIO=4&transport=websocket"},
        {"https://pylo.app/", "wss://pylo.app/socket.io/?EIO=4&transport=websocket"},
        {"https://pylo.app/gateway", "wss://pylo.app/gateway/socket.io/?EIO=4&transport=websocket"},
        {"https://127.0.0.1:8443/api/v1", "wss://127.0.0.1:8443/socket.io/?EIO=4&transport=websocket"},
        {"https://pylo.app/api/v1?x=1&y=2", "wss://pylo.app/socket.io/?EIO=4&transport=websocket"},
        {"https://me:pw@pylo.app/api/v1#top",
         "wss://me:pw@pylo.app/socket.io/?EIO=4&transport=websocket#top"},
    };
    for (const Case& c : cases) {
        auto url = build_worker_socket_url(c.base);
        ASSERT_TRUE(url.ok()) << c.base << ": " << url.error().display();
        EXPECT_EQ(*url, c.url) << c.base;
    }
}

// The base must be https even though the result is wss, so a base that already says wss is refused
// too. Text that does not parse is repeated after the colon, so the message for an empty base ends
// in a colon and a space.
TEST(WorkerSocketUrl, RefusesWhatIsNotAnHttpsUrl) {
    struct Case {
        const char* base;
        const char* message;
    } cases[] = {
        {"http://pylo.app/api/v1", "worker socket URL must use HTTPS"},
        {"wss://pylo.app/api/v1", "worker socket URL must use HTTPS"},
        {"not a url", "invalid API URL: not a url"},
        {"", "invalid API URL: "},
    };
    for (const Case& c : cases) {
        auto url = build_worker_socket_url(c.base);
        ASSERT_FALSE(url.ok()) << c.base;
        EXPECT_EQ(url.error(), AppError::invalid_input(c.message)) << c.base;
    }
}

// The GPU name is trimmed, and a blank or "unknown" one is sent as Unknown. The machine name falls
// back only when blank and is otherwise sent as typed: "  RTX 3060 " loses its spaces, " My PC "
// keeps them.
TEST(WorkerSocketAuth, GpuAndMachineNameRules) {
    struct Case {
        const char* gpu;
        const char* name;
        const char* want_gpu;
        const char* want_name;
    } cases[] = {
        {"", "", "Unknown", "Pylo Desktop"},
        {"   ", "   ", "Unknown", "Pylo Desktop"},
        {"  UNKNOWN  ", "\t", "Unknown", "Pylo Desktop"},
        {"  RTX 3060 ", " My PC ", "RTX 3060", " My PC "},
    };
    for (const Case& c : cases) {
        AppConfig config;
        config.server_gpu = c.gpu;
        config.server_name = c.name;
        WorkerSocketAuth auth = worker_socket_auth(config, "tok");
        EXPECT_EQ(auth.gpu, c.want_gpu);
        EXPECT_EQ(auth.machine_name, c.want_name);
    }
    // The helper itself reports the placeholder as no value; the word Unknown is filled in when
    // the auth data is built.
    EXPECT_EQ(normalize_gpu_name(" unknown "), std::nullopt);
    EXPECT_EQ(normalize_gpu_name(" GTX \n"), "GTX");
}

// A default config takes both fallbacks. The keys stand in alphabetical order and the quote in the
// token is escaped, so the frame can be compared byte for byte; os is a fixed text, whatever
// system runs the test.
TEST(WorkerSocketFrames, ConnectPacketIsExact) {
    AppConfig config;
    EXPECT_EQ(
        namespace_connect_frame(worker_socket_auth(config, "w\"tok")),
        R"(40/workers,{"gpu":"Unknown","machineName":"Pylo Desktop","os":"Windows x86_64","protocolVersion":3,"token":"w\"tok"})");
}

// Collects the frames in queue order until next() yields none. The loop has no other way out, so
// the caller must let go of its writers first.
std::vector<std::string> drain(FrameQueueReader& reader) {
    auto runtime = Runtime::create(1, 1);
    std::vector<std::string> frames;
    // The closure is a temporary that lives to the end of this statement. block_on() waits for the
    // coroutine inside the same statement, so the captured references stay valid while it is
    // suspended.
    block_on(**runtime, [&]() -> asio::awaitable<void> {
        for (;;) {
            std::optional<std::string> frame = co_await reader.next();
            if (!frame) break;
            frames.push_back(*frame);
        }
    }());
    return frames;
}

TEST(WorkerSocketFrames, EventsAreExact) {
    auto [writer, reader] = make_frame_queue();
    JobAssignment job;
    job.id = "j1";
    ASSERT_TRUE(emit_worker_heartbeat(writer, job).ok());
    // Two spaces count as no attempt id, so this frame carries the job id j1, just like the
    // heartbeat before it, where none was set.
    job.attempt_id = "  ";
    ASSERT_TRUE(emit_worker_progress(writer, job, 42, "Renderizando...", "render").ok());
    job.attempt_id = " r2 ";
    ASSERT_TRUE(emit_worker_progress(writer, job, 7, "x", "download").ok());
    // 83512 has to land in duration and 52428800 in fileSize; swapped numbers would still compile.
    // A missing integrity report is written as null, not left out.
    ASSERT_TRUE(
        emit_worker_complete(writer, "j1", "a1", "videos/j1.mp4", 83512, 52428800, std::nullopt).ok());
    ASSERT_TRUE(emit_worker_complete(writer, "j1", "a1", "k", 1, 2, ReplayIntegrityReport{true}).ok());
    ASSERT_TRUE(emit_worker_error(writer, "j2", "j2", "Worker is \"busy\"\n").ok());
    ASSERT_TRUE(emit_bare_worker_event(writer, "worker:ready").ok());
    ASSERT_TRUE(emit_worker_event(writer, "x", json::Value::object().add("b", 1).add("a", "\xC3\xA9")).ok());
    { WorkerSocketWriter gone = std::move(writer); } // every writer released: the queue drains and ends

    EXPECT_EQ(
        drain(reader),
        (std::vector<std::string>{
            R"(42/workers,["worker:heartbeat",{"attemptId":"j1","jobId":"j1"}])",
            R"(42/workers,["worker:progress",{"attemptId":"j1","currentStep":"Renderizando...","jobId":"j1","phase":"render","progress":42}])",
            R"(42/workers,["worker:progress",{"attemptId":" r2 ","currentStep":"x","jobId":"j1","phase":"download","progress":7}])",
            R"(42/workers,["worker:complete",{"attemptId":"a1","duration":83512,"fileSize":52428800,"jobId":"j1","replayIntegrity":null,"videoKey":"videos/j1.mp4"}])",
            R"(42/workers,["worker:complete",{"attemptId":"a1","duration":1,"fileSize":2,"jobId":"j1","replayIntegrity":{"has_summary_mismatch":true},"videoKey":"k"}])",
            R"(42/workers,["worker:error",{"attemptId":"j2","error":"Worker is \"busy\"\n","jobId":"j2"}])",
            R"(42/workers,["worker:ready"])",
            "42/workers,[\"x\",{\"a\":\"\xC3\xA9\",\"b\":1}]",
        }));
}

// The reading end closes first, so each emit has to fail with the same error rather than queue a
// frame that nobody will read.
TEST(WorkerSocketFrames, ClosedQueueRefusesEveryEvent) {
    auto [writer, reader] = make_frame_queue();
    reader.close();
    JobAssignment job;
    job.id = "j1";
    const AppError closed = AppError::process("worker socket writer is closed");
    EXPECT_EQ(emit_bare_worker_event(writer, "worker:ready").error(), closed);
    EXPECT_EQ(emit_worker_heartbeat(writer, job).error(), closed);
    EXPECT_EQ(emit_worker_progress(writer, job, 1, "a", "b").error(), closed);
    EXPECT_EQ(emit_worker_complete(writer, "j", "a", "k", 1, 1, std::nullopt).error(), closed);
    EXPECT_EQ(emit_worker_error(writer, "j", "a", "e").error(), closed);
    EXPECT_FALSE(writer.is_open());
}

// Trimming only decides whether the id is blank; a usable id is returned untouched, spaces
// included.
TEST(WorkerSocketFrames, AttemptIdRule) {
    EXPECT_EQ(worker_attempt_id("j1", std::nullopt), "j1");
    EXPECT_EQ(worker_attempt_id("j1", std::string("")), "j1");
    EXPECT_EQ(worker_attempt_id("j1", std::string(" \t ")), "j1");
    EXPECT_EQ(worker_attempt_id("j1", std::string(" r2 ")), " r2 ");
}

// The namespace must end right after /workers: 40/workers2 is ignored although it begins with the
// accepted text. A rejection gives its string message, or the payload itself when that is a plain
// string; other valid JSON gets the standard message, and a missing or unparseable payload makes
// the packet ignored. An event needs an array whose first element is a string, with no number in
// front of it.
TEST(WorkerSocketInbound, ClassificationTable) {
    // The order must match the alternatives of InboundPacket, because a case compares its kind
    // with the variant's index().
    enum K { Open, Ping, Accepted, Rejected, NamespaceClosed, Event, Ignored };
    struct Case {
        const char* text;
        K kind;
        const char* detail; // rejection message or event name
    } cases[] = {
        {"0", Open, ""},
        {R"(0{"sid":"abc","pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})", Open, ""},
        {"2", Ping, ""},
        {"2probe", Ignored, ""},
        {"3", Ignored, ""},
        {"", Ignored, ""},
        {"40", Ignored, ""},
        {"40/workers", Accepted, ""},
        {R"(40/workers,{"sid":"x"})", Accepted, ""},
        {"40/workers2", Ignored, ""},
        {R"(40/workers2,{"sid":"x"})", Ignored, ""},
        {R"(44/workers,{"message":"bad token"})", Rejected, "bad token"},
        {R"(44/workers,"plain")", Rejected, "plain"},
        {R"(44/workers,{"message":5})", Rejected, "worker namespace rejected connection"},
        {R"(44/workers,{})", Rejected, "worker namespace rejected connection"},
        {R"(44/workers,[1])", Rejected, "worker namespace rejected connection"},
        {R"(44/workers, {"message":"spaced"} )", Rejected, "spaced"},
        {"44/workers,not json", Ignored, ""},
        {"44/workers", Ignored, ""},
        {"41/workers", NamespaceClosed, ""},
        {"41/workers,", NamespaceClosed, ""},
        {"41/workers2", Ignored, ""},
        {R"(42/workers,["job:cancel"])", Event, "job:cancel"},
        {R"(42/workers,["job:cancel",{"jobId":"j1"}])", Event, "job:cancel"},
        {R"(42/workers,["other",1,2])", Event, "other"},
        {R"(42/workers,[])", Ignored, ""},
        {R"(42/workers,[1,"x"])", Ignored, ""},
        {R"(42/workers,{"a":1})", Ignored, ""},
        {R"(42/workers,7["job:cancel"])", Ignored, ""},
        {R"(42["job:assigned",{}])", Ignored, ""},
    };
    for (const Case& c : cases) {
        InboundPacket p = classify_inbound(c.text);
        EXPECT_EQ(static_cast<int>(p.index()), static_cast<int>(c.kind)) << c.text;
        // detail is compared only for the two kinds that carry text; for the rest it is not looked
        // at.
        if (auto* r = std::get_if<inbound::Rejected>(&p)) {
            EXPECT_EQ(r->message, c.detail) << c.text;
        }
        if (auto* e = std::get_if<inbound::Event>(&p)) {
            EXPECT_EQ(e->name, c.detail) << c.text;
        }
    }
}

// An event without arguments has a null payload, and of several arguments only the first is kept:
// ["x",1,2] gives 1.
TEST(WorkerSocketInbound, EventPayloads) {
    auto bare = parse_worker_event(R"(42/workers,["job:cancel"])");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->payload.is_null());
    auto numbers = parse_worker_event(R"(42/workers,["x",1,2])");
    ASSERT_TRUE(numbers);
    EXPECT_EQ(numbers->payload, json::Value(1));
}

} // namespace
} // namespace pylo
