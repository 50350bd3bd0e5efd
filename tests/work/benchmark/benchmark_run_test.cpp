/*
 * Runs the whole benchmark against the local server, with a script as the renderer and a fake
 * clock, then checks the result and its traces: progress, history, configuration, log and
 * temporary files. SetUp prepares a run that passes; a test changes one reply, setting or
 * environment variable and calls perform_benchmark() with the shared steps. The eligibility rule
 * is tested apart from that, on plain values.
 */
#include "work/benchmark/benchmark_run.h"

#include "tools/render_platform.h"

#include "state/history.h"
#include "state/secrets.h"
#include "work/benchmark/benchmark_fixture.h"

#include <atomic>
#include <cmath>

namespace pylo {
namespace {

using namespace std::chrono_literals;
using testing::StreamedBody;
using testing::TestReply;

// The minimums of 1 are there to be overridden by 20 and 15. No replay or mapset address is given,
// so the run falls back to the default routes registered in SetUp.
constexpr std::string_view kServiceConfig = R"({"success":true,"data":{
    "minDownloadMbps":1,"minUploadMbps":1,"maxRenderMs":60000,"uploadBytes":1,
    "downloadSources":[{"label":"Pylo EU","url":"/servers/benchmark/speed-test?bytes=2500000","bytes":2500000}],
    "uploadUrl":"/servers/benchmark/upload","replaySeconds":5}})";

class BenchmarkRunTest : public testing::bench::BenchmarkTest {
  protected:
    // The order matters: the server and client come from the base SetUp, and sign_in() needs that
    // client.
    void SetUp() override {
        BenchmarkTest::SetUp();
        sign_in();
        renderer = install_stand_in_renderer();
        server.on("GET", api("/servers/slots"), TestReply::json(200, R"({"data":{"slots":2}})"));
        server.on("GET", api("/servers/benchmark/config"), TestReply::json(200, std::string(kServiceConfig)));
        server.on("GET", api("/servers/benchmark/speed-test"),
                  TestReply::streamed(StreamedBody::of(2500000).pieces_of(100000)));
        server.on("POST", api("/servers/benchmark/upload"), TestReply::json(200, R"({"success":true})"));
        server.on("GET", api("/servers/benchmark/replay"), TestReply::text(200, "replay bytes"));
        server.on("GET", api("/servers/benchmark/mapset"), TestReply::text(200, "mapset bytes"));

        // Replaces the real FFmpeg check. The counter lets a test prove that a run stopped before
        // reaching the tools.
        steps.ensure_ffmpeg = [this](AppHandle&) -> boost::asio::awaitable<Status> {
            ++ffmpeg_checks;
            co_return ok();
        };
        steps.ensure_renderer = [this](AppHandle&) -> boost::asio::awaitable<Result<std::filesystem::path>> {
            co_return renderer;
        };
        // Every reading after the first is half a second later: 2.5 MB down is 40 Mbps, and the
        // upload (which starts and ends at that same reading) is divided by 0.1 s.
        auto calls = std::make_shared<std::atomic<int>>(0);
        // The counter is shared so that copies of this function continue one sequence. It is not
        // reset between runs: a second run with the same steps sees a clock that stands still.
        steps.speed.now = [calls] {
            const auto zero = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
            return calls->fetch_add(1) == 0 ? zero : zero + 500ms;
        };
    }

    std::vector<HistoryEntry> history() {
        // A failed read is reported with EXPECT, as ASSERT cannot be used in a function that
        // returns a value; the caller then gets an empty list.
        auto h = read_history(app->state().paths);
        EXPECT_TRUE(h.ok());
        return h.ok() ? *h : std::vector<HistoryEntry>{};
    }

    std::filesystem::path renderer;
    BenchmarkSteps steps;
    int ffmpeg_checks = 0;
};

TEST_F(BenchmarkRunTest, APassingRunStoresItsResultAndReportsEveryStep) {
    auto got = run(perform_benchmark(*app, steps));
    ASSERT_TRUE(got.ok()) << got.error().display();

    // The upload figure follows from the clock: 1048576 bytes in 0.1 s are 83.9 Mbps, so the
    // configured uploadBytes of 1 is not the size sent. Render progress fills the span from 35 to
    // 90, so 10% gives 40.5 and 50% gives 62.5.
    const std::vector<BenchmarkProgress> expected{
        {"speed", 5, "Testing real connection speed"},
        {"speed", 16, "Testing upload speed"},
        {"speed", 20, "Upload 83.9 Mbps"},
        {"download", 20, "40.0 Mbps down / 83.9 Mbps up; continuing render test"},
        {"download", 23, "Downloading benchmark replay"},
        {"download", 29, "Downloading benchmark mapset"},
        {"render", 35, "Running render benchmark"},
        {"render", 35 + 0.55 * 10, "Rendering 10%"},
        {"render", 35 + 0.55 * 50, "Rendering 50%"},
        {"render", 90, "Rendering 100%"},
        {"done", 100, "Benchmark passed"},
    };
    EXPECT_TRUE(progress_shown(expected));

    EXPECT_EQ(got->download_mbps, 40.0);
    EXPECT_EQ(got->speed_test_bytes, 2500000u);
    // The half second between the first two clock readings shows up as latency.
    EXPECT_EQ(got->latency_ms, 500u);
    EXPECT_EQ(got->benchmark_source, "Pylo EU");
    EXPECT_EQ(got->max_render_ms, 60000u);
    EXPECT_EQ(got->min_mbps, 20.0);
    EXPECT_EQ(got->min_upload_mbps, 15.0);
    EXPECT_EQ(got->gpu_name, "Stand-in Card 9000");
    // Comparing a list of keys pins their order as well as their names.
    std::vector<std::string> keys;
    const json::Value result_json = to_json(*got);
    for (const auto& m : result_json.as_object())
        keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"renderTimeMs", "downloadMbps", "uploadMbps", "latencyMs",
                                              "speedTestBytes", "benchmarkSource", "maxRenderMs", "minMbps",
                                              "minUploadMbps", "gpuName"}));

    EXPECT_EQ(config().server_gpu, "Stand-in Card 9000");
    EXPECT_EQ(app->state().runtime.lock()->last_benchmark, *got);
    auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, "benchmark");
    EXPECT_EQ(entries[0].title, "Benchmark passed");
    EXPECT_EQ(entries[0].status, "passed");
    // The render time is really measured and differs from run to run, so the expected text is
    // built from the result itself.
    EXPECT_EQ(entries[0].detail,
              fmt::format("{}ms | 40.0/83.9 Mbps | Stand-in Card 9000", got->render_time_ms));
    EXPECT_TRUE(logged("Benchmark passed"));
    // The script logs one argument a line; this shows that the service's replaySeconds of 5
    // reached the renderer as its --end.
    EXPECT_EQ(testing::read_file(stand_in_log()).find("--end\n5\n") != std::string::npos, true);
    EXPECT_TRUE(temp_entries().empty());
}

TEST_F(BenchmarkRunTest, AMissingUploadEndpointCompletesButIsNotEligible) {
    // Registering the route again replaces the working reply from SetUp.
    server.on("POST", api("/servers/benchmark/upload"), TestReply::json(404, "{}"));
    auto got = run(perform_benchmark(*app, steps));
    ASSERT_TRUE(got.ok()) << got.error().display();
    // A 404 from the upload endpoint counts as a speed of zero and does not end the run. Zero is
    // below the minimum of 15, so the run completes without being eligible.
    EXPECT_EQ(got->upload_mbps, 0.0);
    auto records = progress_records();
    EXPECT_NE(std::find(records.begin(), records.end(),
                        BenchmarkProgress{"download", 20, "40.0 Mbps down / 0.0 Mbps up"}),
              records.end());
    EXPECT_EQ(records.back(), (BenchmarkProgress{"done", 100, "Benchmark complete; requirements not met"}));
    auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].title, "Benchmark completed but not eligible");
    EXPECT_EQ(entries[0].status, "failed");
    EXPECT_TRUE(logged("Benchmark completed but requirements were not met"));
    // The card is stored even though the requirements were not met.
    EXPECT_EQ(config().server_gpu, "Stand-in Card 9000");
}

// The published renderer is a Windows program: without Wine nothing is downloaded or run.
TEST_F(BenchmarkRunTest, WithoutWineTheBenchmarkStopsAtOnceWithWhatToInstall) {
    // Clearing the override leaves the published renderer as the choice, and the changed PATH
    // hides any Wine installed on the machine.
    change_config([](AppConfig& c) { c.renderer_override_path.clear(); });
    box.set_env("PATH", box.path("empty").string());
    auto got = run(perform_benchmark(*app, steps));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), "process error: " + std::string(kRendererNeedsWine));
    EXPECT_EQ(ffmpeg_checks, 0);
    // The error alone would not show when the run stopped; the request list proves that no
    // benchmark route was contacted first.
    for (const auto& r : server.requests())
        EXPECT_EQ(r.path.find("/servers/benchmark/"), std::string::npos) << r.path;
}

TEST_F(BenchmarkRunTest, StopsBeforeAnythingWithoutASessionOrFreeSlots) {
    server.on("GET", api("/servers/slots"), TestReply::json(200, R"({"data":{"slots":0}})"));
    auto none = run(perform_benchmark(*app, steps));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().display(), "process error: No public renderer slots are available right now");
    EXPECT_EQ(ffmpeg_checks, 0);

    // The slots reply still says 0 here, yet the login error is expected: the session is checked
    // before the slots.
    ASSERT_TRUE(delete_secret(app->state(), SecretKind::ApiToken).ok());
    auto signed_out = run(perform_benchmark(*app, steps));
    ASSERT_FALSE(signed_out.ok());
    EXPECT_EQ(signed_out.error().display(), "authentication error: login required to run benchmark");
    // Both refusals come before any progress is reported, so the page shows no benchmark as
    // started.
    EXPECT_TRUE(progress_records().empty());
    EXPECT_TRUE(history().empty());
}

TEST_F(BenchmarkRunTest, AFailedRenderKeepsTheEarlierResult) {
    auto first = run(perform_benchmark(*app, steps));
    ASSERT_TRUE(first.ok()) << first.error().display();
    // Set after the first run has passed, so that just the second renderer process picks it up.
    box.set_env("PYLO_STAND_IN_MODE", "exit3");
    auto failed = run(perform_benchmark(*app, steps));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "process error: renderer exited with exit code: 3");
    EXPECT_EQ(app->state().runtime.lock()->last_benchmark, *first);
    // The script gets as far as 10% before it exits. No closing record follows a failure, so this
    // stays the last one.
    EXPECT_EQ(progress_records().back(), (BenchmarkProgress{"render", 35 + 0.55 * 10, "Rendering 10%"}));
    // The one entry is from the first run; a failed render adds none.
    EXPECT_EQ(history().size(), 1u);
    EXPECT_TRUE(temp_entries().empty());
}

TEST(BenchmarkEligibility, NeedsAllThreeFigures) {
    BenchmarkResult base;
    base.render_time_ms = 30000;
    base.max_render_ms = 30000;
    base.download_mbps = 20.0;
    base.min_mbps = 20.0;
    base.upload_mbps = 15.0;
    base.min_upload_mbps = 15.0;
    // All three limits are inclusive: 30000 ms, 20.0 Mbps and 15.0 Mbps pass exactly.
    EXPECT_TRUE(benchmark_eligible(base)) << "the limits themselves pass";
    struct Case {
        const char* what;
        std::function<void(BenchmarkResult&)> change;
    };
    // Each case spoils one figure and leaves the others at their limits. Comparisons with NaN are
    // false, so the rule must ask whether a speed reaches its minimum; asking whether it falls
    // short would let NaN through.
    const Case cases[] = {
        {"one millisecond slower", [](BenchmarkResult& r) { r.render_time_ms = 30001; }},
        {"download short", [](BenchmarkResult& r) { r.download_mbps = 19.99; }},
        {"upload short", [](BenchmarkResult& r) { r.upload_mbps = 14.99; }},
        {"download NaN", [](BenchmarkResult& r) { r.download_mbps = std::nan(""); }},
        {"upload NaN", [](BenchmarkResult& r) { r.upload_mbps = std::nan(""); }},
    };
    for (const auto& c : cases) {
        BenchmarkResult r = base;
        c.change(r);
        EXPECT_FALSE(benchmark_eligible(r)) << c.what;
    }
}

} // namespace
} // namespace pylo
