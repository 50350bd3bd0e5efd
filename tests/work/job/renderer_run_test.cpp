// The renderer's command line, its output readers and the renderer run with the stand-in
// renderer: success, a failing exit with its tail, time-out and cancel ending the process
// group, a grandchild holding the pipes, output that is not UTF-8, and the integrity report.

#include "work/job/renderer_args.h"
#include "work/job/renderer_run.h"

#include "job_test_support.h"
#include "platform/runtime.h"
#include "support/recording_app.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <signal.h>
#include <thread>

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

JobAssignment base_job(WorkerRenderMode mode) {
    JobAssignment job;
    job.id = "job-1";
    job.render_mode = mode;
    job.resolution = {1280, 720, 60};
    return job;
}

TEST(RendererArgs, ModesAndOptionalFiles) {
    JobInputPaths autoplay;
    autoplay.mapset_path = "/j/mapset.osz";
    autoplay.autoplay_mods_path = "/j/autoplay-mods.json";
    // The whole list is compared, so the order counts too. The job sets no difficulty index, and 0
    // is written for it.
    EXPECT_EQ(build_renderer_args(base_job(WorkerRenderMode::Autoplay), autoplay, "/j/output.mp4", "/j",
                                  std::nullopt),
              (Args{"--mapset", "/j/mapset.osz", "--diff-index", "0", "--autoplay-mods-config",
                    "/j/autoplay-mods.json", "--width", "1280", "--height", "720", "--fps", "60", "--out",
                    "/j/output.mp4", "--songs-dir", "/j"}));

    JobInputPaths replay;
    replay.replay_path = "/j/replay.osr";
    replay.beatmap_path = "/j/beatmap.osu";
    replay.skin_path = "/j/skin.osk";
    replay.hud_config_path = "/j/hud-config.json";
    replay.intro_user_path = "/j/intro-user.json";
    JobAssignment job = base_job(WorkerRenderMode::Replay);
    // With a beatmap file the index is not needed: the expected list below has no --diff-index
    // although 7 is set. It appears once a mapset takes the beatmap's place.
    job.difficulty_index = 7;
    // Only an explicit false yields --no-intro.
    job.render_intro_enabled = false;
    EXPECT_EQ(build_renderer_args(job, replay, "/j/output.mp4", "/j", fs::path("/j/render-report.json")),
              (Args{"--replay",
                    "/j/replay.osr",
                    "--width",
                    "1280",
                    "--height",
                    "720",
                    "--fps",
                    "60",
                    "--out",
                    "/j/output.mp4",
                    "--songs-dir",
                    "/j",
                    "--skin",
                    "/j/skin.osk",
                    "--hud-config",
                    "/j/hud-config.json",
                    "--intro-user-json",
                    "/j/intro-user.json",
                    "--no-intro",
                    "--osu",
                    "/j/beatmap.osu",
                    "--report-out",
                    "/j/render-report.json"}));

    // A mapset can hold several difficulties, so the index must now go along with it.
    replay.mapset_path = "/j/mapset.osz";
    replay.beatmap_path.reset();
    Args with_mapset = build_renderer_args(job, replay, "/o", "/j", std::nullopt);
    // The first 6 arguments are three pairs of flag and value: replay, mapset and index 7.
    EXPECT_EQ(Args(with_mapset.begin(), with_mapset.begin() + 6),
              (Args{"--replay", "/j/replay.osr", "--mapset", "/j/mapset.osz", "--diff-index", "7"}));

    // A mode without the file it depends on, the mapset for autoplay or the replay for a replay,
    // is an error of the caller, so the builder throws instead of returning a Result.
    EXPECT_THROW(
        build_renderer_args(base_job(WorkerRenderMode::Autoplay), JobInputPaths{}, "/o", "/j", std::nullopt),
        std::logic_error);
    EXPECT_THROW(
        build_renderer_args(base_job(WorkerRenderMode::Replay), JobInputPaths{}, "/o", "/j", std::nullopt),
        std::logic_error);
}

TEST(RendererArgs, ValuesClampedRoundedAndWrittenPlain) {
    // NaN and infinity cannot be clamped to a meaningful value or written as a number, so such a
    // setting is left out and the renderer keeps its own default.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each case changes a fresh job and names the arguments that must follow. Percentages are held
    // between 0 and 100 and the scroll speed between 1 and 60, so 150 becomes 100 and 0.5 becomes
    // 1. Blur values are also rounded: 49.5 gives 50. Motion blur of 0 or less drops the flag,
    // while a background blur of 0.3 still writes 0.
    struct Case {
        std::function<void(JobAssignment&)> set;
        Args tail; // the arguments after --songs-dir and its value
    } cases[] = {
        {[](JobAssignment& j) { j.bg_opacity = 150; }, {"--bg-opacity", "100"}},
        {[](JobAssignment& j) { j.bg_opacity = -3; }, {"--bg-opacity", "0"}},
        {[&](JobAssignment& j) { j.bg_opacity = nan; }, {}},
        {[&](JobAssignment& j) { j.music_volume = inf; }, {}},
        {[](JobAssignment& j) { j.scroll_speed = 12.5; }, {"--ss", "12.5"}},
        {[](JobAssignment& j) { j.scroll_speed = 0.5; }, {"--ss", "1"}},
        {[](JobAssignment& j) { j.scroll_speed = 75; }, {"--ss", "60"}},
        {[](JobAssignment& j) { j.motion_blur_percent = 0; }, {}},
        {[](JobAssignment& j) { j.motion_blur_percent = -5; }, {}},
        {[](JobAssignment& j) { j.motion_blur_percent = 49.5; }, {"--motion-blur", "50"}},
        {[](JobAssignment& j) { j.motion_blur_percent = 250; }, {"--motion-blur", "100"}},
        {[](JobAssignment& j) { j.background_blur_percent = 0.3; }, {"--bg-blur", "0"}},
        {[](JobAssignment& j) { j.music_volume = 33.3; }, {"--music-volume", "33.3"}},
        {[](JobAssignment& j) { j.hitsound_volume = 80; }, {"--hitsound-volume", "80"}},
        {[](JobAssignment& j) { j.hitsound_volume = 1.25; }, {"--hitsound-volume", "1.25"}},
        {[](JobAssignment& j) { j.render_intro_enabled = true; }, {}},
        {[](JobAssignment& j) {
             // Switches show up only when turned off; true adds nothing, as the neighbouring cases
             // check. All are set together here to fix their order among the valued flags.
             j.background_video_enabled = false;
             j.storyboard_enabled = false;
             j.skin_animations_enabled = false;
             j.combo_images_enabled = false;
             j.render_intro_enabled = false;
             j.bg_opacity = 37.5;
             // Small numbers are written out in full as 0.0000001, without an exponent.
             j.music_volume = 1e-7;
         },
         {"--no-intro", "--bg-opacity", "37.5", "--no-bg-video", "--no-storyboard", "--no-skin-animations",
          "--no-combo-burst", "--music-volume", "0.0000001"}},
        {[](JobAssignment& j) { j.storyboard_enabled = true; }, {}},
    };
    JobInputPaths paths;
    // The replay is the only file, so no further file arguments get into the compared tail.
    paths.replay_path = "/j/r.osr";
    int i = 0;
    for (const Case& c : cases) {
        JobAssignment job = base_job(WorkerRenderMode::Replay);
        c.set(job);
        Args args = build_renderer_args(job, paths, "/o", "/j", std::nullopt);
        // Skips the fixed part of 12 arguments: six pairs for replay, width, height, fps, output
        // and songs folder.
        EXPECT_EQ(Args(args.begin() + 12, args.end()), c.tail) << "case " << i;
        ++i;
    }
}

TEST(RendererReaders, ProgressIsRoundedClampedSharedAndOnlyRises) {
    // One state serves both streams, so a percentage already seen on stdout is not reported again
    // when stderr repeats it.
    RenderOutputShared shared;
    // The steps build on each other and must stay in this order. 45.5 is reported as 46, so the
    // repeat and the later 30 give nothing; 60.4 becomes 60. 100 is held to 94, and 99 is held to
    // 94 as well, which is no rise and so reports nothing.
    struct Step {
        const char* label;
        std::string line;
        std::optional<std::uint32_t> reported;
    } steps[] = {
        {"stdout", "Rendering 3%", std::nullopt},    {"stdout", "Rendering 45.5%", 46u},
        {"stderr", "Rendering 45.5%", std::nullopt}, {"stderr", "frame 30 of 100 (30%)", std::nullopt},
        {"stderr", "no percent here", std::nullopt}, {"stdout", "abc%", std::nullopt},
        {"stderr", "Rendering 60.4%", 60u},          {"stdout", "Rendering 100%", 94u},
        {"stdout", "Rendering 99%", std::nullopt},
    };
    for (const Step& s : steps)
        EXPECT_EQ(record_renderer_line(shared, s.label, s.line), s.reported) << s.line;
    // Lines enter the tail whether or not they report progress, each with the label of its stream.
    // Line breaks stand between them, with none after the last.
    EXPECT_TRUE(
        shared.tail.starts_with("stdout: Rendering 3%\nstdout: Rendering 45.5%\nstderr: Rendering 45.5%\n"));
    EXPECT_TRUE(shared.tail.ends_with("\nstdout: Rendering 99%"));
}

TEST(RendererReaders, TailLimits) {
    RenderOutputShared shared;
    // A long line goes in as its first 2048 bytes; its percentage still counts.
    std::string long_line(5000, 'x');
    // The percentage lies beyond byte 5000, well past the cut, which shows that it is read from
    // the whole line.
    long_line += " 50%";
    EXPECT_EQ(record_renderer_line(shared, "stdout", long_line), 50u);
    // The limit applies to the line alone; the label "stdout: " comes on top of it.
    EXPECT_EQ(shared.tail, "stdout: " + std::string(2048, 'x'));
    // Cut on a character boundary: 2047 ASCII bytes and a two-byte character.
    RenderOutputShared multi;
    // The two-byte character fills bytes 2048 and 2049, so a cut at 2048 would split it. The cut
    // moves back to 2047, which keeps the tail valid UTF-8.
    record_renderer_line(multi, "stderr", std::string(2047, 'a') + "\xc3\xa9" + "tail");
    EXPECT_EQ(multi.tail, "stderr: " + std::string(2047, 'a'));
    // More than 12288 bytes in all: only the newest 12288 remain.
    for (int i = 0; i < 20; ++i)
        record_renderer_line(shared, "stdout", std::string(1000, char('a' + i)));
    // With its label and line break each line takes 1009 bytes, so 20 lines make 20180 and the
    // oldest text has to go. The cut is made by bytes and not by lines, which is why the size is
    // exactly the limit.
    EXPECT_EQ(shared.tail.size(), kRenderTailLimit);
    // The last letter is 'a' + 19, that is 't': the newest line is kept whole.
    EXPECT_TRUE(shared.tail.ends_with("stdout: " + std::string(1000, 't')));
}

TEST(RendererRun, TimeoutAndExitStatusTexts) {
    JobAssignment job;
    // No limit and a limit of 0 both mean 600000 ms. Anything under a second is raised to 1000,
    // and a limit above the default, such as 900000, is kept.
    struct Case {
        std::optional<std::uint64_t> max;
        std::uint64_t ms;
    } cases[] = {{std::nullopt, 600000}, {0, 600000},  {1, 1000},
                 {1000, 1000},           {1500, 1500}, {900000, 900000}};
    for (const Case& c : cases) {
        job.max_render_duration_ms = c.max;
        EXPECT_EQ(render_timeout_ms(job), c.ms);
    }
    EXPECT_EQ(renderer_exit_status_text({3, std::nullopt}), "exit code: 3");
    // The code is negative as an int; it is shown as unsigned hexadecimal, whereas a small code
    // such as 3 stays decimal.
    EXPECT_EQ(renderer_exit_status_text({static_cast<int>(0xC0000005u), std::nullopt}),
              "exit code: 0xc0000005");
    // A process ended by a signal has no exit code, so the signal's number is given instead.
    EXPECT_EQ(renderer_exit_status_text({std::nullopt, 9}), "signal: 9");
}

class RendererRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app = std::make_unique<RecordingApp>(box);
        auto made = Runtime::create(2, 4);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a
        // runtime.
        ASSERT_TRUE(made.ok());
        runtime = std::move(made).value();
        dir = box.path("job");
        fs::create_directories(dir);
        job = base_job(WorkerRenderMode::Replay);
        // The path is only passed on the command line; these tests put no replay there.
        paths.replay_path = dir / "replay.osr";
    }

    Result<std::uint64_t> run(const std::string& mode, RendererRunTimings timings = {}) {
        const fs::path renderer = write_stand_in_renderer(dir, mode);
        return block_on(*runtime, run_renderer_process(renderer, job, paths, dir / "output.mp4", dir,
                                                       dir / "render-report.json", *app, frames.first,
                                                       cancel.second, timings));
    }

    // Takes the events out of the queue, so a test should call it once after the run and keep the
    // result.
    std::vector<std::uint64_t> reported() {
        std::vector<std::uint64_t> out;
        for (const QueuedEvent& e : drain_frames(*runtime, frames.second))
            if (e.name == "worker:progress") out.push_back(e.payload.find("progress")->as_unsigned());
        return out;
    }

    // Members are destroyed in reverse order: the runtime goes before the app, and the app before
    // the sandbox it was built on.
    Sandbox box;
    std::unique_ptr<RecordingApp> app;
    std::unique_ptr<Runtime> runtime;
    fs::path dir;
    JobAssignment job;
    JobInputPaths paths;
    std::pair<WorkerSocketWriter, FrameQueueReader> frames = make_frame_queue();
    std::pair<JobCancelSender, JobCancelReceiver> cancel = make_job_cancel_signal();
};

TEST_F(RendererRunTest, SuccessReportsProgressOfBothStreamsAndWritesTheVideo) {
    Result<std::uint64_t> ms = run("ok");
    ASSERT_TRUE(ms.ok()) << ms.error().display();
    // The two streams race: stderr's 45.5 may come before stdout's 10, which then counts for
    // nothing; 30 on stderr after 45.5 never counts.
    const std::vector<std::uint64_t> got = reported();
    EXPECT_TRUE(got == (std::vector<std::uint64_t>{10, 46, 94}) ||
                got == (std::vector<std::uint64_t>{46, 94}))
        << ::testing::PrintToString(got);
    std::vector<RecordedEvent> ui;
    // The same step must also reach the user interface, and only once although both streams print
    // 45.5%.
    for (const RecordedEvent& e : app->events())
        if (e.name == "job:progress" && e.payload.find("progress")->as_unsigned() == 46) ui.push_back(e);
    ASSERT_EQ(ui.size(), 1u);
    EXPECT_EQ(json::to_compact(ui[0].payload),
              R"({"currentStep":"Renderizando: 46%","jobId":"job-1","phase":"cli_render","progress":46})");
    // Compares the complete argument list. No beatmap or mapset is set, so neither --osu nor
    // --mapset appears.
    EXPECT_EQ(read_text(dir / "argv"), "--replay\n" + (dir / "replay.osr").string() +
                                           "\n--width\n1280\n--height\n720\n--fps\n60\n--out\n" +
                                           (dir / "output.mp4").string() + "\n--songs-dir\n" + dir.string() +
                                           "\n--report-out\n" + (dir / "render-report.json").string() + "\n");
    EXPECT_GT(fs::file_size(dir / "output.mp4"), 0u);
    std::optional<ReplayIntegrityReport> report =
        block_on(*runtime, read_replay_integrity_report(*app, job, dir / "render-report.json"));
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->has_summary_mismatch);
}

TEST_F(RendererRunTest, FailingExitQuotesTheTail) {
    Result<std::uint64_t> ms = run("fail3");
    ASSERT_FALSE(ms.ok());
    EXPECT_EQ(ms.error().display(), "process error: renderer exited with exit code: 3: stderr: boom");
    // A renderer that printed nothing leaves an empty tail, and the message then ends after the
    // code without a dangling colon.
    ms = run("silent3");
    ASSERT_FALSE(ms.ok());
    EXPECT_EQ(ms.error().display(), "process error: renderer exited with exit code: 3");
}

TEST_F(RendererRunTest, MissingRendererFailsToStart) {
    // Calls the function directly because the fixture's run would first write a renderer, and here
    // the program must not exist.
    Result<std::uint64_t> ms =
        block_on(*runtime, run_renderer_process(dir / "absent", job, paths, dir / "o.mp4", dir, std::nullopt,
                                                *app, frames.first, cancel.second));
    ASSERT_FALSE(ms.ok());
    // Only the beginning is compared, as the rest may depend on the system's own error text.
    EXPECT_TRUE(ms.error().display().starts_with("process error: failed to start renderer: "))
        << ms.error().display();
}

TEST_F(RendererRunTest, TimeoutEndsTheRendererAndItsChildren) {
    // Time enough for the stand-in to record its pid (two programs of its own) on a loaded
    // machine, which the check of its end below reads.
    job.max_render_duration_ms = 5000;
    const auto start = std::chrono::steady_clock::now();
    Result<std::uint64_t> ms = run("hang");
    ASSERT_FALSE(ms.ok());
    // The limit of 5000 ms is given in seconds in the message.
    EXPECT_EQ(ms.error().display(), "process error: Render timed out after 5 seconds");
    // Ended by the limit, long before the stand-in's own end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_TRUE(eventually_gone(read_pid(dir / "pid")));
    // A child the renderer had no time to start cannot be left over.
    if (fs::exists(dir / "child")) {
        EXPECT_TRUE(eventually_gone(read_pid(dir / "child")));
    }
}

TEST_F(RendererRunTest, CancelEndsTheRendererAndItsChildrenAtOnce) {
    // The run blocks the test's own thread, so the cancel has to come from another. It waits for
    // the child file, so that there is a child whose end can be checked.
    std::thread canceller([&] {
        // Up to a minute for the stand-in to start its child on a loaded machine.
        for (int i = 0; i < 12000 && !fs::exists(dir / "child"); ++i)
            std::this_thread::sleep_for(5ms);
        cancel.first.cancel();
    });
    Result<std::uint64_t> ms = run("hang");
    canceller.join();
    ASSERT_FALSE(ms.ok());
    EXPECT_EQ(ms.error().display(), "process error: Render cancelled");
    // Checking both ids shows that the whole process group was ended and not just the renderer.
    EXPECT_TRUE(eventually_gone(read_pid(dir / "pid")));
    EXPECT_TRUE(eventually_gone(read_pid(dir / "child")));
}

TEST_F(RendererRunTest, AGrandchildHoldingThePipesDelaysTheResultByTheReaderWaitsOnly) {
    const auto start = std::chrono::steady_clock::now();
    // The wait applies to each of the two output readers in turn, so 300 ms makes at least 600 ms
    // in all.
    Result<std::uint64_t> ms = run("grandchild", RendererRunTimings{.reader_wait = 300ms});
    const auto took = std::chrono::steady_clock::now() - start;
    // Nothing else ends this process in time, so it is killed before the first assertion that
    // could leave the test.
    const int grandchild = read_pid(dir / "child");
    ::kill(grandchild, SIGKILL);
    // The renderer itself exited well, so pipes still held open by another process do not turn the
    // run into a failure.
    ASSERT_TRUE(ms.ok()) << ms.error().display();
    EXPECT_GE(took, 600ms);
    // Far above the 600 ms so that a loaded machine passes, yet it still shows that the wait is
    // bounded.
    EXPECT_LT(took, 10s);
}

TEST_F(RendererRunTest, OutputThatIsNotUtf8IsReadToTheEnd) {
    Result<std::uint64_t> ms = run("nonutf8");
    ASSERT_TRUE(ms.ok()) << ms.error().display();
    // Progress up to 50 arrives, so bytes that are not valid text do not stop the reader early.
    EXPECT_EQ(reported(), (std::vector<std::uint64_t>{20, 40, 50}));
    EXPECT_EQ(read_pid(dir / "pid") > 0, true);
}

TEST_F(RendererRunTest, IntegrityReportLimitsAndErrors) {
    const fs::path report = dir / "render-report.json";
    // Reads the file afresh on each call, so the test can rewrite it in between.
    auto read_report = [&] { return block_on(*runtime, read_replay_integrity_report(*app, job, report)); };
    EXPECT_FALSE(read_report().has_value()); // missing: quiet
    std::ofstream(report).close();
    EXPECT_FALSE(read_report().has_value()); // empty: quiet
    // A renderer may leave no report or an empty one, so neither case is logged.
    EXPECT_TRUE(app->log_messages().empty());

    const std::string body = R"({"has_summary_mismatch": true})";
    // Padded with spaces to exactly the limit. JSON allows white space after the value, so the
    // content stays valid and only the size is tested.
    std::ofstream(report, std::ios::binary) << body << std::string(kReplayReportLimit - body.size(), ' ');
    ASSERT_EQ(fs::file_size(report), kReplayReportLimit);
    ASSERT_TRUE(read_report().has_value());
    EXPECT_TRUE(read_report()->has_summary_mismatch);
    // One byte more, 524289 in all, is refused although the JSON itself is still good.
    std::ofstream(report, std::ios::app) << ' ';
    EXPECT_FALSE(read_report().has_value());

    // Valid JSON without the expected field counts as a parse error.
    std::ofstream(report, std::ios::trunc) << R"({"other": 1})";
    EXPECT_FALSE(read_report().has_value());
    // The byte 0xFF never occurs in UTF-8, so this fails as a read error, before parsing; the
    // third log line below shows the difference.
    std::ofstream(report, std::ios::trunc) << "{\"has_summary_mismatch\": \"\xff\"}";
    EXPECT_FALSE(read_report().has_value());
    const std::vector<std::string> lines = app->log_messages();
    // One line for each refused report, in the order of the calls; the successful reads add none.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "Replay integrity report unavailable for job-1: process error: replay integrity report "
              "exceeded 524288 bytes");
    EXPECT_TRUE(lines[1].starts_with("Replay integrity report unavailable for job-1: process error: failed "
                                     "to parse replay integrity report: "))
        << lines[1];
    EXPECT_TRUE(lines[2].starts_with("Replay integrity report unavailable for job-1: process error: failed "
                                     "to read replay integrity report: "))
        << lines[2];
}

} // namespace
} // namespace pylo::testing
