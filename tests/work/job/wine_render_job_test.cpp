// Render jobs with the Windows renderer: the Windows stand-in renderer runs through Wine, with
// the Windows stand-in FFmpeg that the job downloads from the (local) FFmpeg archive beside it;
// a native renderer uses the system's FFmpeg and never that archive. The real Socket.IO peer
// speaks for the service.

#include "work/job/job_task.h"

#include "job_test_support.h"
#include "peer_job_fixture.h"
#include "platform/sha256.h"
#include "state/history.h"
#include "state/ordered_writer.h"
#include "support/https_server.h"
#include "support/wine_support.h"
#include "tools/ffmpeg_discovery.h"
#include "tools/ffmpeg_probe.h"
#include "tools/render_platform.h"
#include "work/worker/socketio_peer.h"
#include "work/worker/worker_session.h"
#include "work/worker/worker_test_support.h"

#include <fstream>
#include <future>
#include <mutex>

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WineRenderJobTest : public PeerJobTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(wine_missing(), "");
        turn.emplace();
        state_options.endpoints.ffmpeg_archive_url = server.localhost_url("/ffmpeg/essentials.zip");
        state_options.wine_prefix = shared_wine_prefix();
        PeerJobTest::SetUp();
        fs::create_directories(record_dir);
        fs::create_directories(box.path("tmp"));
        box.set_env("STAND_IN_RECORD", record_dir.string());
        box.set_env("STAND_IN_MODE", "ok");
        timings.heartbeat_period = 60s;
        timings.run.temp_dir = box.path("tmp");
        timings.run.downloads.max_attempts = 1;
        timings.run.renderer.reader_wait = 2000ms;

        const std::string archive = windows_ffmpeg_archive();
        Sha256 digest;
        digest.update(archive);
        server.on("GET", "/ffmpeg/essentials.zip", TestReply::text(200, archive));
        server.on("GET", "/ffmpeg/essentials.zip.sha256", TestReply::text(200, digest.hex() + " *essentials.zip\n"));
        server.on("GET", "/api/v1/files/replay.osr", TestReply::text(200, "replay-bytes"));
        server.on("GET", "/api/v1/files/map.osu", TestReply::text(200, "beatmap-bytes"));
        server.on("PUT", "/api/v1/uploads/j1", TestReply::text(200, "ok"));
        server.on("PUT", "/api/v1/uploads/j2", TestReply::text(200, "ok"));

        // The Windows renderer chosen in Settings, inside this test's own folder.
        fs::create_directories(box.path("renderer bin"));
        fs::copy_file(wine_stand_in("stand_in_renderer.exe"), windows_renderer);
        change_config([&](AppConfig& c) { c.renderer_override_path = windows_renderer.string(); });
    }

    void TearDown() override {
        // A failed test, also one stopped by a failed ASSERT, shows how far its job came.
        dump_on_failure();
        PeerJobTest::TearDown();
        // Whatever a failed test left of Wine goes before the next test's turn.
        (void)eventually_none([&] { return wine_processes_for(shared_wine_prefix()); });
    }

    static json::Value replay_job(const std::string& id) {
        json::Value job = job_payload(id, "a1");
        *job.find("outputUploadUrl") = json::Value("/api/v1/uploads/" + id);
        *job.find("maxOutputSizeBytes") = json::Value(50000000);
        job.add("replayUrl", "/api/v1/files/replay.osr").add("beatmapUrl", "/api/v1/files/map.osu");
        return job;
    }

    std::size_t requests_to(const std::string& path) {
        std::size_t n = 0;
        for (const RecordedRequest& r : server.requests())
            if (r.path == path) ++n;
        return n;
    }

    std::optional<std::string> error_of(const std::string& id) {
        for (const json::Value& r : peer->records_of("event")) {
            if (r.find("name")->as_string() != "worker:error") continue;
            const json::Value& payload = first_arg(r);
            if (payload.find("jobId")->as_string() == id) return payload.find("error")->as_string();
        }
        return std::nullopt;
    }

    void dump_on_failure() {
        if (!::testing::Test::HasFailure()) return;
        app->state().writer().drain(); // the lines still queued, with their times
        for (const std::string& l : app->state().runtime.lock()->logs)
            ADD_FAILURE() << "log: " << l;
        for (const json::Value& r : peer->records_of("event"))
            ADD_FAILURE() << "peer got: " << r.find("name")->as_string();
    }

    // Nothing of this test's run (renderer, its FFmpeg, Wine's server for the prefix) is left.
    void expect_nothing_left() {
        const std::string marker = box.root().filename().string();
        EXPECT_TRUE(eventually_none([&] { return processes_mentioning(marker); }))
            << processes_mentioning(marker).size() << " processes of the run are left";
        EXPECT_TRUE(eventually_none([&] { return wine_processes_for(shared_wine_prefix()); }));
    }

    std::optional<WinePrefixTurn> turn;
    fs::path record_dir = box.path("record");
    fs::path windows_renderer = box.path("renderer bin") / "pylo stand-in.exe";
};

TEST_F(WineRenderJobTest, AJobRendersThroughWineWithTheWindowsFfmpegDownloadedOnce) {
    connect();
    peer->emit("job:assigned", replay_job("j1"));
    ASSERT_TRUE(peer->wait_for_event("worker:complete", 1, 120s));
    ASSERT_TRUE(peer->wait_for_event("worker:ready", 2, 30s));

    // The archive once, its tools in bin/ffmpeg, probed through Wine.
    EXPECT_EQ(requests_to("/ffmpeg/essentials.zip"), 1u);
    const fs::path tools = managed_tools_dir(app->state().paths);
    EXPECT_TRUE(fs::is_regular_file(tools / "ffmpeg.exe"));
    EXPECT_TRUE(fs::is_regular_file(tools / "ffprobe.exe"));
    EXPECT_TRUE(logged("Downloading FFmpeg and FFprobe"));
    // The job's FFmpeg step leaves no progress on the benchmark card.
    EXPECT_FALSE(app->state().runtime.lock()->benchmark.has_value());

    // Path arguments in their Windows form.
    const std::string argv = read_text(record_dir / "argv");
    const std::string replay = platform::wine_path_text(job_folder("j1") / "replay.osr");
    EXPECT_NE(argv.find("--replay\n" + replay + "\n"), std::string::npos) << argv;
    EXPECT_NE(argv.find("--out\n" + platform::wine_path_text(job_folder("j1") / "output.mp4") + "\n"),
              std::string::npos);

    // The video the Windows FFmpeg made is what was uploaded.
    std::optional<RecordedRequest> put;
    for (const RecordedRequest& r : server.requests())
        if (r.method == "PUT") put = r;
    ASSERT_TRUE(put.has_value());
    const fs::path video = box.path("uploaded.mp4");
    std::ofstream(video, std::ios::binary) << put->body;
    const std::string probe = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + video.string() +
                              "' > '" + box.path("duration.txt").string() + "'";
    ASSERT_EQ(std::system(probe.c_str()), 0);
    EXPECT_NEAR(std::stod(read_text(box.path("duration.txt"))), 1.0, 0.2);
    auto entries = read_history(app->state().paths);
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().status, "completed");
    expect_nothing_left();

    // A second job finds the tools: no second download.
    peer->emit("job:assigned", replay_job("j2"));
    ASSERT_TRUE(peer->wait_for_event("worker:complete", 2, 120s));
    EXPECT_EQ(requests_to("/ffmpeg/essentials.zip"), 1u);
    expect_nothing_left();
}

TEST_F(WineRenderJobTest, CancelAndTimeOutEndTheRendererWineAndTheirChildren) {
    box.set_env("STAND_IN_MODE", "hang");
    connect();
    peer->emit("job:assigned", replay_job("j1"));
    // Running: the renderer has recorded its arguments and started its FFmpeg.
    ASSERT_TRUE(eventually([&] { return fs::exists(record_dir / "argv"); }, 120s));
    const std::string marker = box.root().filename().string();
    ASSERT_TRUE(eventually([&] { return processes_mentioning("ffmpeg.exe").size() > 0; }, 30s));
    peer->emit("job:cancel", json::Value::object().add("jobId", "j1"));
    ASSERT_TRUE(peer->wait_for_event("worker:ready", 2, 60s));
    EXPECT_TRUE(eventually([&] { return logged("Worker job cancelled j1"); }));
    expect_nothing_left();

    fs::remove(record_dir / "argv");
    json::Value job = replay_job("j2");
    job.add("maxRenderDurationMs", 1000);
    peer->emit("job:assigned", job);
    ASSERT_TRUE(peer->wait_for_event("worker:error", 1, 120s));
    EXPECT_EQ(error_of("j2"), "process error: Render timed out after 1 seconds");
    expect_nothing_left();
}

// A job that fails after its FFmpeg check through Wine (here at its first download) holds no
// Wine server through its downloads and leaves none dying for the next job, which renders.
TEST_F(WineRenderJobTest, AJobThatFailsAfterItsWineStepLeavesWineToTheNextJob) {
    std::mutex mutex;
    std::optional<std::vector<int>> during_download;
    server.on("GET", "/api/v1/files/missing.osr", [&](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        during_download = wine_processes_for(shared_wine_prefix());
        return TestReply::text(404, "gone");
    });
    connect();
    json::Value failing = replay_job("j1");
    *failing.find("replayUrl") = json::Value("/api/v1/files/missing.osr");
    peer->emit("job:assigned", failing);
    ASSERT_TRUE(peer->wait_for_event("worker:error", 1, 120s));
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(during_download.has_value());
        EXPECT_EQ(*during_download, std::vector<int>{}) << "Wine ran through the job's download";
    }
    EXPECT_TRUE(logged("Downloading FFmpeg and FFprobe"));
    ASSERT_TRUE(peer->wait_for_event("worker:ready", 2, 30s));

    peer->emit("job:assigned", replay_job("j2"));
    ASSERT_TRUE(peer->wait_for_event("worker:complete", 1, 120s)) << error_of("j2").value_or("no error");
    expect_nothing_left();
}

TEST_F(WineRenderJobTest, WithoutWineTheJobFailsAtOnceWithWhatToInstall) {
    box.set_env("PATH", box.path("empty").string());
    connect();
    peer->emit("job:assigned", replay_job("j1"));
    ASSERT_TRUE(peer->wait_for_event("worker:error", 1, 30s));
    EXPECT_EQ(error_of("j1"), "process error: " + std::string(kRendererNeedsWine));
    EXPECT_EQ(requests_to("/ffmpeg/essentials.zip"), 0u);
    EXPECT_EQ(requests_to("/api/v1/files/replay.osr"), 0u);
    EXPECT_FALSE(fs::exists(record_dir / "argv"));
}

TEST_F(WineRenderJobTest, ANativeRendererUsesTheSystemFfmpegAndNeverTheArchive) {
    const fs::path native = write_stand_in_renderer(record_dir, "ok");
    change_config([&](AppConfig& c) { c.renderer_override_path = native.string(); });
    connect();
    peer->emit("job:assigned", replay_job("j1"));
    ASSERT_TRUE(peer->wait_for_event("worker:complete", 1, 60s));
    ASSERT_TRUE(peer->wait_for_event("worker:ready", 2, 30s));
    EXPECT_EQ(requests_to("/ffmpeg/essentials.zip"), 0u);
    EXPECT_EQ(requests_to("/ffmpeg/essentials.zip.sha256"), 0u);
    // Natively: paths as they stand.
    EXPECT_NE(read_text(record_dir / "argv").find("--replay\n" + (job_folder("j1") / "replay.osr").string()),
              std::string::npos);

    // No system FFmpeg: the job says what to install, and still downloads nothing.
    fs::create_directories(box.path("only bash"));
    fs::create_symlink("/bin/bash", box.path("only bash") / "bash");
    box.set_env("PATH", box.path("only bash").string());
    peer->emit("job:assigned", replay_job("j2"));
    ASSERT_TRUE(peer->wait_for_event("worker:error", 1, 30s));
    EXPECT_EQ(error_of("j2"), "process error: " + std::string(kSystemFfmpegMissing));
    EXPECT_EQ(requests_to("/ffmpeg/essentials.zip"), 0u);
}

} // namespace
} // namespace pylo::testing
