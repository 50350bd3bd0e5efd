// Whole render jobs: the real Socket.IO peer speaks for the service, the local HTTPS server
// behind it serves the inputs and takes the upload, and the stand-in renderer renders (a real
// video where Debian's ffmpeg is installed).

#include "work/job/job_task.h"
#include "work/job/output_upload.h"

#include "job_test_support.h"
#include "peer_job_fixture.h"
#include "state/history.h"
#include "support/https_server.h"
#include "tools/ffmpeg_discovery.h"
#include "work/worker/socketio_peer.h"
#include "work/worker/worker_session.h"
#include "work/worker/worker_test_support.h"

#include <fstream>
#include <future>
#include <regex>
#include <unistd.h>

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RenderJobTest : public PeerJobTest {
  protected:
    void SetUp() override {
        // The base set-up comes first: the lines below already need the app it prepares.
        PeerJobTest::SetUp();
        // FFmpeg and FFprobe answer their probes; the stand-in renderer finds Debian's ffmpeg
        // (if any) further along PATH.
        const fs::path tools = managed_tools_dir(app->state().paths);
        fs::create_directories(tools);
        for (const char* name : {"ffmpeg.exe", "ffprobe.exe"}) {
            // These scripts succeed whatever their arguments and print nothing. The temporary
            // stream is closed at the end of the statement, so the file is complete before its
            // mode changes.
            std::ofstream(tools / name) << "#!/bin/sh\nexit 0\n";
            // The execute permission is what lets the scripts be started as programs.
            fs::permissions(tools / name, fs::perms::owner_all);
        }
        fs::create_directories(record_dir);
        fs::create_directories(box.path("tmp"));
        use_renderer("ok");
        // Longer than the 30 second waits of the tests, so a periodic heartbeat is unlikely to
        // fall among the events they look at.
        timings.heartbeat_period = 60s;
        timings.run.temp_dir = box.path("tmp");
        // One attempt, so a failing download ends the job instead of being repeated.
        timings.run.downloads.max_attempts = 1;
        timings.run.renderer.reader_wait = 2000ms;

        server.on("GET", "/api/v1/files/replay.osr", TestReply::text(200, "replay-bytes"));
        server.on("GET", "/api/v1/files/map.osu", TestReply::text(200, "beatmap-bytes"));
        server.on("GET", "/api/v1/files/set.osz", TestReply::text(200, "mapset-bytes"));
        server.on("PUT", "/api/v1/uploads/j1", TestReply::text(200, "ok"));
        // Used through the server's localhost address, as an upload on another origin than the
        // service.
        server.on("PUT", "/elsewhere/j1", TestReply::text(200, "ok"));
    }

    // Writes the script for the given mode and points the renderer override at it. A test may call
    // it again to change the mode; SetUp has already chosen "ok".
    void use_renderer(const std::string& mode) {
        const fs::path renderer = write_stand_in_renderer(record_dir, mode);
        change_config([&](AppConfig& c) { c.renderer_override_path = renderer.string(); });
    }

    // Fields that job_payload already holds are overwritten through find, which must not come back
    // null here; the others are added. The spaces around the attempt id are deliberate:
    // expect_completed checks that JSON keeps them while the HTTP header arrives as "a1".
    static json::Value replay_job() {
        json::Value job = job_payload("j1", " a1 ");
        *job.find("outputUploadUrl") = json::Value("/api/v1/uploads/j1");
        *job.find("maxOutputSizeBytes") = json::Value(50000000);
        job.add("replayUrl", "/api/v1/files/replay.osr").add("beatmapUrl", "/api/v1/files/map.osu");
        return job;
    }

    // Builds on the replay job, so the replay and beatmap addresses stay in the payload; the
    // changed mode makes the renderer get the mapset and difficulty 2 instead.
    static json::Value autoplay_job() {
        json::Value job = replay_job();
        *job.find("renderMode") = json::Value("AUTOPLAY");
        job.add("mapsetUrl", "/api/v1/files/set.osz").add("difficultyIndex", 2);
        job.add("autoplayMods", json::Value::object().add("mods", json::Value::array().push("HD")));
        return job;
    }

    // The worker's events of the job (from its first heartbeat on; the session's own
    // worker:ready comes before), heartbeats after the first dropped.
    std::vector<json::Value> job_events() {
        std::vector<json::Value> out;
        bool heartbeat = false;
        for (const json::Value& r : peer->records_of("event")) {
            // Event records carry a name, so the result of find is used without a check.
            const std::string& name = r.find("name")->as_string();
            if (name == "worker:heartbeat") {
                if (heartbeat) continue;
                heartbeat = true;
            }
            if (!heartbeat) continue;
            out.push_back(r);
        }
        return out;
    }

    // A read error is reported with EXPECT, because gtest's ASSERT macros need a function
    // returning void; the caller then gets an empty list.
    std::vector<HistoryEntry> history() {
        auto read = read_history(app->state().paths);
        EXPECT_TRUE(read.ok());
        return read.ok() ? *read : std::vector<HistoryEntry>{};
    }

    // Checks the whole road of a successful job on the peer and the server.
    void expect_completed(const std::string& upload_path, bool with_report) {
        // The session sends the first ready event when it starts and the job causes the second
        // when it ends, so the job's other events have been recorded by now.
        ASSERT_TRUE(peer->wait_for_event("worker:ready", 2, 30s));
        std::vector<json::Value> events = job_events();
        std::vector<std::string> names;
        std::vector<std::uint64_t> progress;
        for (const json::Value& e : events) {
            names.push_back(e.find("name")->as_string());
            if (names.back() == "worker:progress")
                progress.push_back(first_arg(e).find("progress")->as_unsigned());
        }
        // The shortest good run has 7 events: one heartbeat, progress 0, 5, 94 and 95, complete
        // and ready. With fewer, the events and the log are printed first, since the assertion
        // below leaves this function.
        if (names.size() < 7) {
            for (const json::Value& e : events)
                ADD_FAILURE() << json::to_compact(e);
            for (const std::string& l : log_messages())
                ADD_FAILURE() << l;
        }
        // Guards the indexes used below, such as events[1] and names.size() - 2.
        ASSERT_GE(names.size(), 7u);
        EXPECT_EQ(names.front(), "worker:heartbeat");
        EXPECT_EQ(names[names.size() - 2], "worker:complete");
        EXPECT_EQ(names.back(), "worker:ready");
        // Four values are needed so that the first two and the last two are different entries: 0
        // and 5 at the start, 94 and 95 at the end.
        ASSERT_GE(progress.size(), 4u);
        EXPECT_EQ(progress[0], 0u);
        EXPECT_EQ(progress[1], 5u);
        EXPECT_EQ(progress.back(), 95u);
        EXPECT_EQ(progress[progress.size() - 2], 94u);
        // Progress must rise strictly; a repeated value fails as well as a falling one.
        for (std::size_t i = 1; i < progress.size(); ++i)
            EXPECT_LT(progress[i - 1], progress[i]);
        EXPECT_EQ(first_arg(events[1]).find("currentStep")->as_string(), "Descargando archivos...");

        std::optional<RecordedRequest> put;
        // Keeps the last PUT if there were several.
        for (const RecordedRequest& r : server.requests())
            if (r.method == "PUT") put = r;
        ASSERT_TRUE(put.has_value());
        EXPECT_EQ(put->path, upload_path);
        // Sent unchanged; HTTP readers drop the white space around a field value.
        EXPECT_EQ(put->header("X-Pylo-Attempt-Id"), "a1");
        EXPECT_EQ(put->header("Content-Type"), "video/mp4");
        // The length is announced up front and must match the bytes that arrived, which complete
        // reports again as fileSize below.
        EXPECT_EQ(put->header("Content-Length"), std::to_string(put->body.size()));
        EXPECT_FALSE(put->body.empty());

        const json::Value& complete = first_arg(events[events.size() - 2]);
        EXPECT_EQ(complete.find("jobId")->as_string(), "j1");
        EXPECT_EQ(complete.find("attemptId")->as_string(), " a1 ");
        EXPECT_EQ(complete.find("videoKey")->as_string(), "videos/j1.mp4");
        EXPECT_EQ(complete.find("fileSize")->as_unsigned(), put->body.size());
        const std::uint64_t duration = complete.find("duration")->as_unsigned();
        EXPECT_GT(duration, 0u);
        // The key is present in both cases: a job without a report sends an explicit null.
        if (with_report)
            EXPECT_EQ(json::to_compact(*complete.find("replayIntegrity")),
                      R"({"has_summary_mismatch":false})");
        else
            EXPECT_TRUE(complete.find("replayIntegrity")->is_null());

        std::vector<HistoryEntry> entries = history();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].title, "Worker job completed");
        EXPECT_EQ(entries[0].status, "completed");
        // The history repeats the duration of the complete event and gives the size in units of
        // 1048576 bytes with one decimal: 5242880 bytes read "5.0 MB", and a very small video
        // reads "0.0 MB".
        EXPECT_EQ(entries[0].detail, fmt::format("{}ms | {:.1f} MB", duration, put->body.size() / 1048576.0));
        EXPECT_TRUE(std::regex_match(entries[0].detail, std::regex(R"(\d+ms \| \d+\.\d MB)")));
        EXPECT_TRUE(eventually([&] { return logged("Worker job completed j1"); }));
        EXPECT_FALSE(fs::exists(job_folder("j1")));
        // Polled, because the active id may be cleared a little after the ready event has reached
        // the peer.
        EXPECT_TRUE(eventually([&] { return !active_job_id().has_value(); }));

        if (ffmpeg_installed()) {
            const fs::path video = box.path("uploaded.mp4");
            std::ofstream(video, std::ios::binary) << put->body;
            // The csv=p=0 format leaves the bare number in the file, which std::stod can read.
            const std::string probe = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                      video.string() + "' > '" + box.path("duration.txt").string() + "'";
            ASSERT_EQ(std::system(probe.c_str()), 0);
            EXPECT_NEAR(std::stod(read_text(box.path("duration.txt"))), 2.0, 0.2);
        }
    }

    // Initialised from the sandbox of the base class, which is constructed before this member.
    fs::path record_dir = box.path("renderer");
};

TEST_F(RenderJobTest, AReplayJobIsRenderedUploadedAndReported) {
    connect();
    peer->emit("job:assigned", replay_job());
    expect_completed("/api/v1/uploads/j1", true);
    std::optional<RecordedRequest> put;
    for (const RecordedRequest& r : server.requests())
        if (r.method == "PUT") put = r;
    // The upload address is relative and so belongs to the service's own origin, which is why the
    // token goes with it.
    EXPECT_EQ(put->header("Authorization"), "Bearer tok-1");
    // The renderer got the replay and the beatmap, and the report path.
    const std::string argv = read_text(record_dir / "argv");
    EXPECT_NE(argv.find("--replay\n" + (job_folder("j1") / "replay.osr").string()), std::string::npos);
    EXPECT_NE(argv.find("--osu\n" + (job_folder("j1") / "beatmap.osu").string()), std::string::npos);
    EXPECT_NE(argv.find("--report-out\n"), std::string::npos);
}

TEST_F(RenderJobTest, AnAutoplayJobIsRenderedUploadedAndReported) {
    connect();
    peer->emit("job:assigned", autoplay_job());
    expect_completed("/api/v1/uploads/j1", false);
    const std::string argv = read_text(record_dir / "argv");
    EXPECT_NE(argv.find("--mapset\n" + (job_folder("j1") / "mapset.osz").string() + "\n--diff-index\n2\n"),
              std::string::npos);
    EXPECT_NE(argv.find("--autoplay-mods-config\n"), std::string::npos);
    // Autoplay has no replay to compare with, so no report is asked for; this matches the null
    // integrity field checked above.
    EXPECT_EQ(argv.find("--report-out"), std::string::npos);
}

TEST_F(RenderJobTest, AnUploadOnAnotherOriginGetsNoToken) {
    connect();
    json::Value job = replay_job();
    *job.find("outputUploadUrl") = json::Value(server.localhost_url("/elsewhere/j1"));
    peer->emit("job:assigned", job);
    expect_completed("/elsewhere/j1", true);
    for (const RecordedRequest& r : server.requests())
        if (r.method == "PUT") {
            EXPECT_FALSE(r.header("Authorization").has_value());
        }
}

TEST_F(RenderJobTest, ARefusedUploadFailsTheJobWithMaskedText) {
    server.on("PUT", "/api/v1/uploads/denied", TestReply::text(403, "forbidden"));
    connect();
    json::Value job = replay_job();
    // A presigned address: its query is write access until it expires.
    *job.find("outputUploadUrl") =
        json::Value("/api/v1/uploads/denied?token=s3cret&X-Amz-Credential=AKIA%2F1&X-Amz-Signature=f00d");
    peer->emit("job:assigned", job);
    ASSERT_TRUE(peer->wait_for_event("worker:ready", 2, 30s));
    std::vector<json::Value> events = job_events();
    // Without two events the index below would wrap around, as size() is unsigned.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].find("name")->as_string(), "worker:error");
    const std::string error = first_arg(events[events.size() - 2]).find("error")->as_string();
    // The status stays in the text for diagnosis while the query is cut: everything after the
    // question mark becomes a single ellipsis.
    EXPECT_NE(error.find("403"), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    EXPECT_EQ(error.find("f00d"), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with("/api/v1/uploads/denied?\u2026")) << error;
    std::vector<HistoryEntry> entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].title, "Worker job failed");
    EXPECT_EQ(entries[0].status, "failed");
    // Event, history and log must carry the same masked text, not three versions of it.
    EXPECT_EQ(entries[0].detail, error);
    EXPECT_TRUE(eventually([&] { return logged("Worker job failed j1: " + error); }));
    for (const std::string& line : log_messages())
        EXPECT_EQ(line.find("f00d"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(job_folder("j1")));
}

TEST_F(RenderJobTest, ACancelDuringTheRenderIsOnlyLogged) {
    use_renderer("hang");
    connect();
    peer->emit("job:assigned", replay_job());
    // The child file shows that the renderer is running and has started its own child, so the
    // cancel below meets a render under way and not a download.
    ASSERT_TRUE(eventually([&] { return fs::exists(record_dir / "child"); }, 30s));
    const int renderer = read_pid(record_dir / "pid");
    peer->emit("job:cancel", json::Value::object().add("jobId", "j1"));
    // A cancelled job still ends with a ready event, so the worker can take the next one.
    ASSERT_TRUE(peer->wait_for_event("worker:ready", 2, 30s));
    EXPECT_TRUE(eventually([&] { return logged("Worker job cancelled j1"); }));
    for (const std::string& name : peer->event_names()) {
        EXPECT_NE(name, "worker:error");
        EXPECT_NE(name, "worker:complete");
    }
    EXPECT_TRUE(history().empty());
    // Both processes must go: ending the renderer alone would leave its child running.
    EXPECT_TRUE(eventually_gone(renderer));
    EXPECT_TRUE(eventually_gone(read_pid(record_dir / "child")));
    EXPECT_FALSE(fs::exists(job_folder("j1")));
    EXPECT_FALSE(active_job_id().has_value());
}

// Two runs of one job id, as after a replaced session: the second waits for the first.
TEST_F(RenderJobTest, TheSameIdAssignedAgainLeavesTheFirstRunsFilesAlone) {
    use_renderer("hang");
    // Does what a session does for an assignment: builds the context, marks the job active and
    // hands it to the starter, which returns while the job runs on. Each run has its own queue and
    // cancel signal, so one can be cancelled without the other.
    auto start_job = [&](std::pair<WorkerSocketWriter, FrameQueueReader>& frames,
                         std::pair<JobCancelSender, JobCancelReceiver>& cancel) {
        Result<JobAssignment> job = deserialize_job_assignment(replay_job());
        ASSERT_TRUE(job.ok());
        WorkerJobContext context{runtime->executor(),     *job, frames.first, "tok-1", cancel.second,
                                 CurrentJobSlot::create()};
        set_active_job_id(*app, std::string("j1"));
        render_job_starter(timings)(*app, std::move(context));
    };
    auto first_frames = make_frame_queue();
    auto first_cancel = make_job_cancel_signal();
    start_job(first_frames, first_cancel);
    ASSERT_TRUE(eventually([&] { return fs::exists(record_dir / "child"); }, 30s));
    const fs::path replay = job_folder("j1") / "replay.osr";
    ASSERT_TRUE(fs::exists(replay));

    // Chosen only after the first renderer has started, so the first run keeps hanging and the
    // second can finish.
    use_renderer("ok");
    auto second_frames = make_frame_queue();
    auto second_cancel = make_job_cancel_signal();
    start_job(second_frames, second_cancel);
    // Nothing marks a run that is waiting, so the test gives the second one time to do damage and
    // then checks that the files, the process and the request count are unchanged.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(fs::exists(replay));
    EXPECT_FALSE(process_gone(read_pid(record_dir / "child")));
    // Each match adds 1; a total of 1 means that the second run has not begun its downloads.
    std::size_t replay_gets = 0;
    for (const RecordedRequest& r : server.requests())
        replay_gets += r.path == "/api/v1/files/replay.osr";
    EXPECT_EQ(replay_gets, 1u);

    // Ending the first run releases the second, which then downloads, renders and completes in the
    // same folder.
    first_cancel.first.cancel();
    ASSERT_TRUE(eventually([&] { return logged("Worker job cancelled j1"); }, 30s));
    ASSERT_TRUE(eventually([&] { return logged("Worker job completed j1"); }, 30s));
    EXPECT_FALSE(fs::exists(job_folder("j1")));
}

TEST_F(RenderJobTest, UploadRules) {
    const fs::path output = box.path("output.mp4");
    auto frames = make_frame_queue();
    auto cancel = make_job_cancel_signal();
    Result<JobAssignment> job = deserialize_job_assignment(replay_job());
    ASSERT_TRUE(job.ok());
    // The limit is inclusive: the 10 bytes written below pass and 11 are refused.
    job->max_output_size_bytes = 10;
    // Changes the address in the shared job and blocks until the upload ends, so the calls run one
    // after another.
    auto upload = [&](std::string url) {
        job->output_upload_url = std::move(url);
        return run(
            upload_render_output(*app, *job, output, peer->api_base(), "tok-1", frames.first, cancel.second));
    };
    std::ofstream(output, std::ios::binary) << std::string(10, 'v');
    Result<std::uint64_t> sent = upload("/api/v1/uploads/j1");
    ASSERT_TRUE(sent.ok()) << sent.error().display();
    EXPECT_EQ(*sent, 10u);
    EXPECT_EQ(server.last_request().body, std::string(10, 'v'));
    EXPECT_EQ(server.last_request().header("Authorization"), "Bearer tok-1");

    std::ofstream(output, std::ios::binary | std::ios::app) << 'v';
    // Taken after the good upload; the count must still be the same after the three refusals,
    // which shows that each is decided before a request is sent.
    const std::size_t before = server.request_count();
    EXPECT_EQ(upload("/api/v1/uploads/j1").error().display(),
              "invalid input: rendered output exceeds allowed size (11 > 10 bytes)");
    // Truncating leaves a file of 0 bytes, which is refused although it is under the limit.
    std::ofstream(output, std::ios::binary | std::ios::trunc).close();
    EXPECT_EQ(upload("/api/v1/uploads/j1").error().display(), "invalid input: rendered output is empty");
    EXPECT_EQ(upload("http://127.0.0.1:9/up").error().display(),
              "invalid input: only HTTPS URLs are allowed for worker transfers: http://127.0.0.1:9/up");
    EXPECT_EQ(server.request_count(), before);

    // A cancel ends a transfer that hangs at once.
    std::ofstream(output, std::ios::binary) << "v";
    // Holds the reply for up to 20 seconds, so a result within 10 can only come from the cancel.
    server.on("PUT", "/api/v1/uploads/slow", [&](const RecordedRequest&) {
        server.sleep_unless_stopped(20s);
        return TestReply::text(200, "late");
    });
    std::thread canceller([&] {
        // Waits until the slow PUT has reached the server, so that the cancel hits a transfer
        // under way and not one about to start.
        server.wait_for_requests(before + 1, 10s);
        cancel.first.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    Result<std::uint64_t> cancelled = upload("/api/v1/uploads/slow");
    // Joined before the checks, because destroying a thread that is still joinable ends the
    // program.
    canceller.join();
    EXPECT_EQ(cancelled.error().display(), "process error: Render cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // The writer closed: nothing is sent.
    frames.second.close();
    EXPECT_EQ(upload("/api/v1/uploads/j1").error().display(),
              "process error: worker socket writer is closed");
}

} // namespace
} // namespace pylo::testing

namespace pylo::testing {
namespace {

TEST_F(RenderJobTest, AnInvalidAssignmentFailsBeforeAnythingIsTouched) {
    connect();
    json::Value job = replay_job();
    *job.find("resolution") = json::Value::object().add("width", 640).add("height", 480).add("fps", 30);
    peer->emit("job:assigned", job);
    ASSERT_TRUE(peer->wait_for_event("worker:ready", 2, 30s));
    std::vector<json::Value> events = job_events();
    // Exactly heartbeat, error and ready: the resolution is checked before any progress is
    // reported.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(first_arg(events[1]).find("error")->as_string(),
              "invalid input: unexpected render resolution requested: 640x480@30");
    // No input was fetched and nothing uploaded.
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(fs::exists(job_folder("j1")));
}

TEST_F(RenderJobTest, AJobEndingAfterItsSessionClosedLogsOnlyTheHandlerError) {
    auto frames = make_frame_queue();
    auto cancel = make_job_cancel_signal();
    Result<JobAssignment> job = deserialize_job_assignment(replay_job());
    ASSERT_TRUE(job.ok());
    // Closed before the job starts, so its very first event cannot be queued.
    frames.second.close();
    CurrentJobSlot slot = CurrentJobSlot::create();
    set_active_job_id(*app, std::string("j1"));
    WorkerJobContext context{runtime->executor(), *job, frames.first, "tok-1", cancel.second, slot};
    run(run_worker_job(*app, std::move(context), timings));
    EXPECT_TRUE(logged("Worker job handler error: process error: worker socket writer is closed"));
    // With the session gone the outcome cannot be told, so neither a failure line nor a history
    // entry is written; the active id and the folder are still cleaned up.
    for (const std::string& line : log_messages())
        EXPECT_FALSE(line.starts_with("Worker job failed")) << line;
    EXPECT_TRUE(history().empty());
    EXPECT_FALSE(active_job_id().has_value());
    EXPECT_FALSE(fs::exists(job_folder("j1")));
}

TEST_F(RenderJobTest, ANewerJobStaysActiveWhenAnOlderOneEnds) {
    auto frames = make_frame_queue();
    auto cancel = make_job_cancel_signal();
    Result<JobAssignment> job = deserialize_job_assignment(replay_job());
    ASSERT_TRUE(job.ok());
    job->resolution.fps = 1; // fails its checks at once
    // The running job is j1 while j2 is marked active, as if a newer job had taken over. Ending j1
    // may clear the active id only if it is still its own.
    set_active_job_id(*app, std::string("j2"));
    WorkerJobContext context{runtime->executor(),     *job, frames.first, "tok-1", cancel.second,
                             CurrentJobSlot::create()};
    run(run_worker_job(*app, std::move(context), timings));
    EXPECT_EQ(active_job_id(), "j2");
    // The older job still sends its full set of events; only the active id is left alone.
    std::vector<QueuedEvent> queued = drain_frames(*runtime, frames.second);
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0].name, "worker:heartbeat");
    EXPECT_EQ(queued[1].name, "worker:error");
    EXPECT_EQ(queued[2].name, "worker:ready");
}

// The program always passes its timings; the short form (the defaults) must work as well.
TEST_F(RenderJobTest, AJobTaskRunsWithTheDefaultTimings) {
    auto frames = make_frame_queue();
    auto cancel = make_job_cancel_signal();
    Result<JobAssignment> job = deserialize_job_assignment(replay_job());
    ASSERT_TRUE(job.ok());
    job->resolution.fps = 1; // fails its checks at once
    set_active_job_id(*app, std::string("j1"));
    WorkerJobContext context{runtime->executor(),     *job, frames.first, "tok-1", cancel.second,
                             CurrentJobSlot::create()};
    // Awaited from a coroutine, as a caller would: the defaults then live in that await.
    run([&]() -> asio::awaitable<void> { co_await run_worker_job(*app, std::move(context)); }());
    EXPECT_FALSE(active_job_id().has_value());
    std::vector<QueuedEvent> queued = drain_frames(*runtime, frames.second);
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[1].name, "worker:error");
}

} // namespace
} // namespace pylo::testing
