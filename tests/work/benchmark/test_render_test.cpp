#include "work/benchmark/test_render.h"

#include "platform/windows_programs.h"
#include "state/ordered_writer.h"
#include "state/runtime_state.h"
#include "support/wine_support.h"
#include "tools/ffmpeg_discovery.h"
#include "tools/render_platform.h"
#include "work/worker/worker_channels.h"
#include "work/benchmark/benchmark_fixture.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

namespace pylo {
namespace {

using namespace std::chrono_literals;

// Lines of a file, without their line feeds.
std::vector<std::string> file_lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(p));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class TestRenderTest : public testing::bench::BenchmarkTest {
  protected:
    void SetUp() override {
        BenchmarkTest::SetUp();
        renderer = box.path("renderer/pylo.exe");
        std::filesystem::create_directories(renderer.parent_path());
        std::filesystem::copy_file(
            std::string(PYLO_SOURCE_DIR) + "/tests/work/benchmark/stand_in_renderer.sh", renderer);
        std::filesystem::permissions(renderer, std::filesystem::perms::owner_all);
        box.set_env("PYLO_STAND_IN_LOG", argv_log().string());
        box.set_env("PYLO_STAND_IN_MODE", std::nullopt);
        replay = temp_dir() / "pylo-benchmark-a.osr";
        mapset = temp_dir() / "pylo-benchmark-b.osz";
        testing::write_file(replay, "replay");
        testing::write_file(mapset, "mapset");
    }

    std::filesystem::path argv_log() const { return stand_in_log(); }

    // The Windows stand-in renderer through Wine, with the Windows stand-in FFmpeg in bin/ffmpeg.
    void use_windows_renderer() {
        const auto tools = managed_tools_dir(app->state().paths);
        std::filesystem::create_directories(tools);
        std::filesystem::copy_file(testing::wine_stand_in("stand_in_ffmpeg.exe"), tools / "ffmpeg.exe");
        std::filesystem::remove(renderer);
        std::filesystem::copy_file(testing::wine_stand_in("stand_in_renderer.exe"), renderer);
        std::filesystem::create_directories(box.path("record"));
        box.set_env("STAND_IN_RECORD", box.path("record").string());
    }

    Result<TestRenderOutcome> render(std::uint32_t seconds = 30, TestRenderOptions options = {}) {
        return run(run_test_render(*app, renderer, replay, mapset, seconds, options));
    }

    std::filesystem::path renderer, replay, mapset;
};

TEST_F(TestRenderTest, RunsTheRendererWithItsArgumentsAndCleansUp) {
    change_config([](AppConfig& c) { c.resolution = Resolution::P1080; });
    const auto tools = managed_tools_dir(app->state().paths);
    std::filesystem::create_directories(tools);

    auto got = render(12);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->gpu_name, "Stand-in Card 9000");

    auto args = file_lines(argv_log());
    ASSERT_EQ(args.size(), 16u);
    const std::filesystem::path work = std::filesystem::path(args[5]).parent_path();
    EXPECT_TRUE(work.filename().string().starts_with("pylo-benchmark-render-")) << work;
    EXPECT_EQ(work.parent_path(), temp_dir());
    EXPECT_EQ(args, (std::vector<std::string>{"--replay", replay.string(), "--mapset", mapset.string(),
                                              "--out", (work / "output.mp4").string(), "--width", "1920",
                                              "--height", "1080", "--fps", "60", "--songs-dir",
                                              (work / "songs").string(), "--end", "12"}));
    const std::string path_var = file_lines(box.path("argv.log.path")).at(0);
    EXPECT_TRUE(path_var.starts_with(tools.string() + ":")) << path_var;

    EXPECT_TRUE(progress_shown({{"render", 35.0 + 0.55 * 10, "Rendering 10%"},
                                {"render", 35.0 + 0.55 * 50, "Rendering 50%"},
                                {"render", 90.0, "Rendering 100%"}}));
    EXPECT_TRUE(temp_entries().empty());
}

// The Windows renderer runs through Wine with the Windows FFmpeg of bin/ffmpeg on its search
// path, reads its paths in their Windows form, and leaves nothing of Wine behind.
TEST_F(TestRenderTest, AWindowsRendererRunsThroughWine) {
    ASSERT_EQ(testing::wine_missing(), "");
    testing::WinePrefixTurn turn;
    use_windows_renderer();

    auto got = render(5);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->gpu_name, "Stand-in Wine Adapter");
    const auto args = file_lines(box.path("record/argv"));
    ASSERT_EQ(args.size(), 16u);
    EXPECT_EQ(args[1], platform::wine_path_text(replay));
    EXPECT_TRUE(args[5].starts_with(platform::wine_path_text(temp_dir()) + "\\pylo-benchmark-render-")) << args[5];
    // Wine keeps its server's socket folder ("wine-XXXXXX") in the temporary folder.
    for (const std::string& e : temp_entries())
        if (!e.starts_with("wine-")) ADD_FAILURE() << "left: " << e;
    EXPECT_TRUE(testing::eventually_none([&] { return testing::processes_mentioning(box.root().filename().string()); }));
    EXPECT_TRUE(testing::eventually_none([&] { return testing::wine_processes_for(testing::shared_wine_prefix()); }));

    box.set_env("PATH", box.path("empty").string());
    testing::write_file(replay, "replay");
    testing::write_file(mapset, "mapset");
    auto without_wine = render(5);
    ASSERT_FALSE(without_wine.ok());
    EXPECT_EQ(without_wine.error().display(), "process error: " + std::string(kRendererNeedsWine));
}

// A Windows renderer that exits at once, leaving a child of its own that holds its output
// streams (as Wine's services do for a while): the render ends with the renderer, and its time
// is the renderer's.
TEST_F(TestRenderTest, AWindowsRendererThatLeavesAChildEndsTheRenderAtItsExit) {
    ASSERT_EQ(testing::wine_missing(), "");
    testing::WinePrefixTurn turn;
    use_windows_renderer();
    box.set_env("STAND_IN_MODE", "orphan");

    TestRenderOptions options;
    options.time_limit = 90s; // the child never ends by itself
    const auto started = std::chrono::steady_clock::now();
    auto got = render(5, options);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_TRUE(std::filesystem::exists(box.path("record/hanging")));
    EXPECT_EQ(got->gpu_name, "Stand-in Wine Adapter");
    EXPECT_LT(got->render_time_ms, static_cast<std::uint64_t>(took.count()));
    EXPECT_TRUE(testing::eventually_none(
        [&] { return testing::processes_mentioning(box.root().filename().string()); }));
    EXPECT_TRUE(
        testing::eventually_none([&] { return testing::wine_processes_for(testing::shared_wine_prefix()); }));
}

TEST_F(TestRenderTest, ReportsFailuresAndCleansUpAfterEach) {
    struct Case {
        std::string mode;
        std::string expected;
    };
    const Case cases[] = {
        {"exit3", "process error: renderer exited with exit code: 3"},
        {"blank", "process error: renderer exited with exit code: 1"},
        {"no-output", "process error: renderer produced no output"},
        {"hang", "process error: renderer timed out after 1 seconds"},
    };
    for (const auto& c : cases) {
        box.set_env("PYLO_STAND_IN_MODE", c.mode);
        testing::write_file(replay, "replay");
        testing::write_file(mapset, "mapset");
        TestRenderOptions options;
        // Only the renderer that never ends meets its (shortened) limit.
        if (c.mode == "hang") options.time_limit = 700ms;
        const auto start = std::chrono::steady_clock::now();
        auto got = render(30, options);
        ASSERT_FALSE(got.ok()) << c.mode;
        EXPECT_EQ(got.error().display(), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.mode;
        EXPECT_TRUE(temp_entries().empty()) << c.mode;
    }
}

// A renderer that writes its progress in hundredths, 5,000 lines while the writer of the page's
// snapshots stalls: the render's progress merges as it waits (a bounded number of snapshots, not
// one per line, and the newest percent shown), and a child the renderer left holding its streams
// cannot change the progress once the render is over, as its reader ended with the render.
TEST_F(TestRenderTest, MergesItsProgressWhileThePageWaitsAndItsReadersEndWithTheRender) {
    box.set_env("PYLO_STAND_IN_MODE", "many");
    const std::filesystem::path gate = box.path("render over");
    box.set_env("PYLO_STAND_IN_GATE", gate.string());
    const std::size_t snapshots_before = app->events().size();

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    app->state().writer().post([released] { released.wait(); });
    TestRenderOptions options;
    // For the 5,000 lines after the renderer's exit, on a loaded machine and under the sanitizers;
    // the child holding the streams makes the readers wait all of it.
    options.reader_wait = 15s;
    auto got = render(30, options);
    // The benchmark goes on to its end, while the child still holds the streams.
    set_benchmark_progress(*app, BenchmarkProgress{"done", 100, "Benchmark passed"});
    release.set_value();
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->gpu_name, "Stand-in Card 9000");

    testing::write_file(gate, "");
    ASSERT_TRUE(testing::eventually_none([&] {
        return std::filesystem::exists(gate.string() + ".wrote") ||
                       std::filesystem::exists(gate.string() + ".refused")
                   ? std::vector<int>{}
                   : std::vector<int>{1};
    }));
    EXPECT_TRUE(std::filesystem::exists(gate.string() + ".refused")) << "a reader still read the stream";

    // The render's progress merged while the writer waited: its newest record and the next step.
    EXPECT_EQ(progress_records(), (std::vector<BenchmarkProgress>{{"render", 90.0, "Rendering 100%"},
                                                                  {"done", 100, "Benchmark passed"}}));
    const std::size_t snapshots = app->events().size() - snapshots_before;
    EXPECT_LE(snapshots, 8u) << "snapshots built for 5,000 progress lines";
    EXPECT_TRUE(temp_entries().empty());
}

// Every line read races the render's end: the waits that lose leave nothing behind, so the
// readers' memory stays flat in the number of lines.
TEST_F(TestRenderTest, ItsReadersKeepNothingPerLine) {
    box.set_env("PYLO_STAND_IN_MODE", "lines");
    // 20,000 lines show a waker kept per line as well as more would (20,000 against at most 4),
    // and stay quick under the sanitizers.
    box.set_env("PYLO_STAND_IN_LINES", "20000");
    const std::filesystem::path gate = box.path("render over");
    box.set_env("PYLO_STAND_IN_GATE", gate.string());
    const std::size_t armed_before = detail::Wakeup::armed_in_process();
    auto rendered = std::async(std::launch::async, [this] { return render(); });

    // Once the page shows 50%, the lines before it have been read.
    const BenchmarkProgress half{"render", 35.0 + 0.55 * 50, "Rendering 50%"};
    const auto shown = [&] {
        const auto records = progress_records();
        return std::find(records.begin(), records.end(), half) != records.end();
    };
    for (int i = 0; i < 3000 && !shown(); ++i) // up to 5 minutes, on a loaded machine
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(shown());
    // One wait for each of the two readers, with room for the render's own.
    EXPECT_LE(detail::Wakeup::armed_in_process(), armed_before + 4);
    testing::write_file(gate, "");
    auto got = rendered.get();
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(detail::Wakeup::armed_in_process(), armed_before);
}

TEST_F(TestRenderTest, QuotesTheEndOfStandardError) {
    box.set_env("PYLO_STAND_IN_MODE", "stderr");
    auto got = render();
    ASSERT_FALSE(got.ok());
    const std::string& message = got.error().message();
    EXPECT_TRUE(message.starts_with("renderer exited with exit code: 1: ")) << message;
    EXPECT_TRUE(message.ends_with("\nfatal: out of video memory")) << message;
    EXPECT_LE(message.size(), std::string("renderer exited with exit code: 1: ").size() + 8192);
}

TEST_F(TestRenderTest, ReadsOutputThatIsNotUtf8) {
    box.set_env("PYLO_STAND_IN_MODE", "non-utf8");
    auto got = render();
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->gpu_name, "Caf\xEF\xBF\xBD Card");
    EXPECT_EQ(progress_records(),
              (std::vector<BenchmarkProgress>{{"render", 35.0 + 0.55 * 20, "Rendering 20%"}}));
}

TEST_F(TestRenderTest, RefusesARendererThatCannotStart) {
    renderer = box.path("renderer/missing.exe");
    auto got = render();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().display().starts_with("process error: failed to start renderer: "))
        << got.error().display();
    EXPECT_TRUE(temp_entries().empty());
}

TEST(TestRenderRules, LengthsAndLimits) {
    EXPECT_EQ(test_render_seconds(std::nullopt), 30u);
    EXPECT_EQ(test_render_seconds(0), 1u);
    EXPECT_EQ(test_render_seconds(45), 30u);
    EXPECT_EQ(test_render_seconds(12), 12u);
    EXPECT_EQ(test_render_time_limit(0), std::chrono::seconds(60));
    EXPECT_EQ(test_render_time_limit(45000), std::chrono::seconds(75));
    auto args = test_render_arguments("r", "m", "o", Resolution::P720, "s", 30);
    EXPECT_EQ(args[7], "1280");
    EXPECT_EQ(args[9], "720");
}

} // namespace
} // namespace pylo
