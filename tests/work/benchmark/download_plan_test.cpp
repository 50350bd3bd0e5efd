/*
 * Checks the plan that lists what a benchmark run would download, with a size for each item and a
 * total. The fixture serves the config, the renderer manifest, the replay, the mapset and the
 * FFmpeg archive from a local test server. A test then changes files, settings or routes, asks for
 * the plan, and compares its items; the recorded requests show which addresses were asked and with
 * which headers. The last test needs no server and feeds header values straight to the functions
 * that read sizes.
 */
#include "work/benchmark/download_plan.h"

#include "platform/download.h"
#include "support/wine_support.h"
#include "tools/ffmpeg_discovery.h"
#include "tools/ffmpeg_probe.h"
#include "work/benchmark/benchmark_fixture.h"

namespace pylo {
namespace {

using testing::TestReply;

// Has the form of a SHA-256 in hex, 64 digits. The test that needs a matching file computes a real
// digest with sha256_hex instead.
const std::string kSha(64, 'a');

// Starts with nothing installed and a known size for each download. Signing in is left to the
// tests, so that one can check the signed-out case. A later server.on for the same method and path
// takes the place of the reply set here.
class DownloadPlanTest : public testing::bench::BenchmarkTest {
  protected:
    void SetUp() override {
        BenchmarkTest::SetUp();
        // No FFmpeg on PATH unless a test installs the managed copy.
        std::filesystem::create_directories(box.path("empty-path"));
        box.set_env("PATH", box.path("empty-path").string());
        // The mapset address uses localhost_url, which counts as another origin than the API, so a
        // test can see that the session token is not sent there.
        server.on("GET", api("/servers/benchmark/config"),
                  TestReply::json(200, R"({"data":{"minDownloadMbps":1,"minUploadMbps":1,"maxRenderMs":0,
                      "uploadBytes":0,"downloadSources":[],"uploadUrl":"","mapsetUrl":")" +
                                           server.localhost_url("/cdn/mapset.osz") + R"("}})"));
        server.on("GET", api("/client-binaries/renderer/windows/manifest"),
                  TestReply::json(200, R"({"success":true,"data":{"version":"2.4.0","fileName":"pylo.exe",
                      "sizeBytes":5000,"sha256":")" +
                                           kSha + R"("}})"));
        // HEAD fails here, so the size has to come from the GET after it. That GET asks for one
        // byte, but this reply ignores the range and sends the whole body, which makes the size
        // 1000.
        server.on("HEAD", api("/servers/benchmark/replay"), TestReply::text(404, ""));
        server.on("GET", api("/servers/benchmark/replay"), TestReply::text(200, std::string(1000, 'r')));
        server.on("HEAD", "/cdn/mapset.osz", TestReply::text(405, ""));
        server.on("GET", "/cdn/mapset.osz", TestReply::text(200, std::string(2000, 'm')));
        // Here the GET honours the range: the body is one byte, and the full size, 80000000,
        // stands only after the slash in Content-Range.
        server.on("HEAD", "/ffmpeg/ffmpeg-release-essentials.zip", TestReply::text(405, ""));
        server.on("GET", "/ffmpeg/ffmpeg-release-essentials.zip",
                  TestReply::text(206, "x").with_header("Content-Range", "bytes 0-0/80000000"));
    }

    Result<BenchmarkDownloadPlan> plan() { return run(get_benchmark_download_plan(*app)); }

    // Keeps the order of arrival and does not separate methods, so a HEAD and the GET that follows
    // it are entries 0 and 1. An empty result means the path was not asked for.
    std::vector<testing::RecordedRequest> requests_to(std::string_view path) {
        std::vector<testing::RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
};

// The count of 0 covers the config and manifest too: their routes are ready to answer, yet the
// missing session must end the call first.
TEST_F(DownloadPlanTest, NeedsASessionBeforeAnyRequest) {
    auto got = plan();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), "authentication error: login required to run benchmark");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DownloadPlanTest, SizesEverythingThatWillBeDownloaded) {
    sign_in();
    auto got = plan();
    ASSERT_TRUE(got.ok()) << got.error().display();
    const std::string exe = (app->state().paths.bin_dir / "pylo.exe").string();
    const std::string tools = managed_tools_dir(app->state().paths).string();
    EXPECT_EQ(got->install_path, exe);
    EXPECT_EQ(got->release_url, server.url("/api/v1/client-binaries/renderer/windows/download"));
    // The comparison fixes the order of the items as well as their fields. Other tests rely on
    // that order when they read the renderer at index 0, FFmpeg at 1 and the replay at 2.
    const std::vector<BenchmarkPlanItem> expected{
        {"Pylo renderer", "Version 2.4.0 from GitHub Releases to " + exe, 5000, true, "download"},
        {"FFmpeg / FFprobe", "ffmpeg and ffprobe are missing. Download all will install them to " + tools,
         80000000, true, "download"},
        {"Benchmark replay", "Temporary .osr replay used only for the benchmark", 1000, true, "download"},
        {"Benchmark mapset", "Temporary .osz mapset used only for the benchmark render", 2000, true,
         "download"},
    };
    EXPECT_EQ(got->items, expected);
    EXPECT_EQ(got->total_download_bytes, 5000u + 80000000u + 1000u + 2000u);

    auto replay = requests_to(api("/servers/benchmark/replay"));
    ASSERT_EQ(replay.size(), 2u);
    EXPECT_EQ(replay[0].method, "HEAD");
    EXPECT_EQ(replay[1].header("Range"), "bytes=0-0");
    // Both the HEAD and the ranged GET need the token, as the replay is an API route.
    for (const auto& r : replay)
        EXPECT_EQ(r.header("Authorization"), "Bearer " + token());
    for (const auto& r : requests_to("/cdn/mapset.osz"))
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
    for (const auto& r : requests_to("/ffmpeg/ffmpeg-release-essentials.zip"))
        EXPECT_EQ(r.header("Authorization"), std::nullopt);

    // Collects the keys in the order the object holds them, so the checks below fail on a moved
    // key as well as on a renamed one.
    auto keys = [](const json::Value& v) {
        std::vector<std::string> out;
        for (const auto& m : v.as_object())
            out.push_back(m.key);
        return out;
    };
    const json::Value j = to_json(*got);
    EXPECT_EQ(keys(j),
              (std::vector<std::string>{"installPath", "releaseUrl", "items", "totalDownloadBytes"}));
    EXPECT_EQ(keys(j.find("items")->as_array().at(0)),
              (std::vector<std::string>{"name", "detail", "sizeBytes", "willDownload", "status"}));
}

TEST_F(DownloadPlanTest, CountsOnlyWhatIsMissing) {
    sign_in();
    // A Windows renderer, so the plan is about the Windows FFmpeg beside it.
    const auto custom = box.path("renderer/pylo-custom.exe");
    std::filesystem::create_directories(custom.parent_path());
    std::filesystem::copy_file(testing::wine_stand_in("stand_in_renderer.exe"), custom);
    change_config([&](AppConfig& c) { c.renderer_override_path = custom.string(); });
    const auto tools = managed_tools_dir(app->state().paths);
    std::filesystem::create_directories(tools);
    for (const char* name : {"ffmpeg.exe", "ffprobe.exe"}) {
        testing::write_file(tools / name, "#!/bin/sh\nexit 0\n");
        std::filesystem::permissions(tools / name, std::filesystem::perms::owner_all);
    }
    // With HEAD already answering 404, this leaves no way to learn the replay's size. The plan
    // must still succeed.
    server.on("GET", api("/servers/benchmark/replay"), TestReply::json(401, R"({"error":{"code":"NO"}})"));

    auto got = plan();
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->install_path, custom.string());
    EXPECT_EQ(got->release_url, std::nullopt);
    ASSERT_EQ(got->items.size(), 4u);
    EXPECT_EQ(got->items[0], (BenchmarkPlanItem{"Pylo renderer", "Already available at " + custom.string(),
                                                std::filesystem::file_size(custom), false, "local"}));
    // An item already on disk still shows its size, here two scripts of 17 bytes, 34 in all, but
    // it adds nothing to the total.
    EXPECT_EQ(got->items[1],
              (BenchmarkPlanItem{"FFmpeg / FFprobe", "Available for renderer encoding at " + tools.string(),
                                 2 * std::string("#!/bin/sh\nexit 0\n").size(), false, "local"}));
    EXPECT_EQ(got->items[2].size_bytes, std::nullopt) << "a refused probe leaves the size unknown";
    // Only the mapset counts: the renderer and FFmpeg are local, and the replay's unknown size
    // adds nothing.
    EXPECT_EQ(got->total_download_bytes, 2000u);
    EXPECT_EQ(requests_to("/ffmpeg/ffmpeg-release-essentials.zip").size(), 0u);

    // A Linux renderer: the system's FFmpeg, never the Windows archive, even when missing.
    const auto native = install_stand_in_renderer();
    change_config([&](AppConfig& c) { c.renderer_override_path = native.string(); });
    box.set_env("PATH", box.path("empty").string());
    sign_in();
    auto system = plan();
    ASSERT_TRUE(system.ok()) << system.error().display();
    // A missing system FFmpeg is reported, not downloaded: it has no size, and its status stays
    // "local" although nothing was found.
    EXPECT_EQ(system->items[1], (BenchmarkPlanItem{"FFmpeg / FFprobe (system)", std::string(kSystemFfmpegMissing),
                                                   std::nullopt, false, "local"}));
    // The server's record runs from the start of the test, so this 0 covers both plans.
    EXPECT_EQ(requests_to("/ffmpeg/ffmpeg-release-essentials.zip").size(), 0u);
}

TEST_F(DownloadPlanTest, AnUpToDateManagedRendererIsNotCounted) {
    sign_in();
    const std::string exe_bytes = "managed renderer";
    const auto exe = app->state().paths.bin_dir / "pylo.exe";
    testing::write_file(exe, exe_bytes);
    // The manifest now describes the file just written, by digest and by size ("managed renderer"
    // is 16 bytes), so the installed copy counts as current.
    server.on("GET", api("/client-binaries/renderer/windows/manifest"),
              TestReply::json(200, R"({"success":true,"data":{"version":"2.4.0","fileName":"pylo.exe",
                  "sizeBytes":16,"sha256":")" +
                                       sha256_hex(exe_bytes) + R"("}})"));
    auto got = plan();
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->items[0], (BenchmarkPlanItem{"Pylo renderer", "Already available at " + exe.string(), 16,
                                                false, "local"}));
    EXPECT_EQ(got->total_download_bytes, 80000000u + 1000u + 2000u);
}

TEST(DownloadPlanRules, ReadsSizesFromHeaders) {
    struct Case {
        std::optional<std::string_view> value;
        std::optional<std::uint64_t> total;
    };
    // Spaces and a plus sign around the total are accepted; "*", zero, trailing letters and a
    // missing slash are not. The twenty nines exceed the largest 64-bit value, about 1.8e19. The
    // string with \x80 is split because the escape would otherwise take the 5 as a further hex
    // digit.
    const Case cases[] = {
        {"bytes 0-0/80000000", 80000000},
        {" bytes 0-0/ +42 ", 42},
        {"bytes 0-0/*", std::nullopt},
        {"bytes 0-0/0", std::nullopt},
        {"bytes 0-0", std::nullopt},
        {"bytes 0-0/1x", std::nullopt},
        {"bytes 0-0/99999999999999999999", std::nullopt},
        {"bytes 0-0/\x80"
         "5",
         std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_content_range_total(c.value), c.total) << (c.value ? *c.value : "none");

    // A Content-Range without a usable total falls back to Content-Length, which gives 1 here. A
    // length of 0 counts as unknown, not as an empty file.
    HttpHeaders h;
    h.add("Content-Range", "bytes 0-0/*");
    h.add("Content-Length", "1");
    EXPECT_EQ(remote_size_from_headers(h), 1u);
    HttpHeaders none;
    none.add("Content-Length", "0");
    EXPECT_EQ(remote_size_from_headers(none), std::nullopt);
}

} // namespace
} // namespace pylo
