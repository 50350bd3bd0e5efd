/*
 * Checks the download and upload speed measurements against a local test server, mostly with a
 * clock the test controls, so that the speeds come out exact. The fixture signs in and prepares a
 * config with one download source and an upload address; a test adds routes, may change the
 * config, and runs one measurement or both. Speeds are bytes times 8, divided by a million and by
 * the seconds taken. A missing upload endpoint gives a speed of 0, while a download without a
 * working source is an error.
 */
#include "work/benchmark/speed_test.h"

#include "work/benchmark/benchmark_config.h"
#include "work/benchmark/benchmark_fixture.h"

#include <atomic>

namespace pylo {
namespace {

using namespace std::chrono_literals;
using testing::StreamedBody;
using testing::TestReply;

// The config goes straight to the functions under test, so no config route is needed and a test
// may change fields between calls.
class SpeedTest : public testing::bench::BenchmarkTest {
  protected:
    void SetUp() override {
        BenchmarkTest::SetUp();
        sign_in();
        config.download_sources = {{"Pylo EU", "/servers/benchmark/speed-test?bytes=2500000", 2500000}};
        config.upload_url = "/servers/benchmark/upload";
        // Far below the least amount sent: the upload test expects 1048576 bytes to go out for it.
        config.upload_bytes = 1;
        // Works on the values already in the payload, so it comes after they are set.
        normalize_benchmark_config(config);
    }

    // The first reading is the start; every later one is `after` past it.
    SpeedTestOptions fixed_duration(std::chrono::nanoseconds after) {
        SpeedTestOptions o;
        // Held by shared_ptr because the lambda outlives this call, and so that copies of it go on
        // with one count.
        auto calls = std::make_shared<std::atomic<int>>(0);
        // fetch_add returns the old value, so exactly one call sees 0. With `after` at 2s the
        // readings are 100 s, 102 s, 102 s and so on: the time taken is 2 s however often the
        // clock is read. The start comes only once, so each measurement needs fresh options.
        o.now = [calls, after] {
            const auto zero = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
            return calls->fetch_add(1) == 0 ? zero : zero + after;
        };
        return o;
    }

    BenchmarkConfigPayload config;
};

TEST_F(SpeedTest, MeasuresTheDownloadWithTheInjectedClock) {
    // Offers 500000 bytes more than the source's count, to show where reading stops.
    server.on("GET", api("/servers/benchmark/speed-test"),
              TestReply::streamed(StreamedBody::of(3000000).pieces_of(100000)));
    auto got = run(run_download_speed_test(*app, config, token(), fixed_duration(2s)));
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->benchmark_source, "Pylo EU");
    EXPECT_EQ(got->speed_test_bytes, 2500000u) << "reading stops at the source's byte count";
    // 2500000 bytes are 20 million bits; over 2 s that is 10 Mbps.
    EXPECT_DOUBLE_EQ(got->download_mbps, 10.0);
    EXPECT_EQ(got->first_chunk_latency_ms, 2000u);
    EXPECT_EQ(server.last_request().header("Authorization"), "Bearer " + token());
    EXPECT_EQ(server.last_request().query, "bytes=2500000");
    auto records = progress_records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), (BenchmarkProgress{"speed", 7.0, "Download 10.0 Mbps via Pylo EU"}));
}

TEST_F(SpeedTest, DividesShortDownloadsByATenthOfASecondAndShowsNoLiveRecord) {
    server.on("GET", "/tiny", TestReply::text(200, std::string(1000, 'x')));
    // A byte count of 0 sets no cap here, and the whole body of 1000 bytes is read.
    config.download_sources = {{"CDN", server.localhost_url("/tiny"), 0}};
    auto got = run(run_download_speed_test(*app, config, token(), fixed_duration(20ms)));
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->speed_test_bytes, 1000u);
    // 8000 bits over the least time of 0.1 s give 0.08; the 20 ms on the clock would have given
    // 0.4.
    EXPECT_DOUBLE_EQ(got->download_mbps, 0.08);
    EXPECT_TRUE(progress_records().empty());
    EXPECT_EQ(server.last_request().header("Authorization"), std::nullopt) << "another origin gets no token";
}

TEST_F(SpeedTest, EndsAStalledDownloadAtTheLimit) {
    server.on("GET", api("/servers/benchmark/speed-test"),
              TestReply::streamed(StreamedBody::of(3000000).pieces_of(1000).stalling_after(5000)));
    SpeedTestOptions options;
    // This test runs on the real clock, as the limit has to pass while the server stalls. Reaching
    // it is a success with the bytes read so far.
    options.download_limit = 1s;
    const auto start = std::chrono::steady_clock::now();
    auto got = run(run_download_speed_test(*app, config, token(), options));
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_LE(got->speed_test_bytes, 5000u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(SpeedTest, RefusesFailedDownloads) {
    server.on("GET", "/gone", TestReply::text(404, "no"));
    config.download_sources = {{"CDN", server.localhost_url("/gone"), 10}};
    auto other = run(run_download_speed_test(*app, config, token()));
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().kind(), AppError::Kind::Http);
    // An empty source list is reported as invalid input, unlike the HTTP error of a source that
    // answers 404.
    config.download_sources.clear();
    auto none = run(run_download_speed_test(*app, config, token()));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().display(), "invalid input: benchmark missing download source");
}

TEST_F(SpeedTest, UploadsAtLeastOneMebibyteOfB) {
    server.on("POST", api("/servers/benchmark/upload"), TestReply::json(200, R"({"success":true})"));
    auto got = run(run_upload_speed_test(*app, config, token(), fixed_duration(1s)));
    ASSERT_TRUE(got.ok()) << got.error().display();
    const auto request = server.last_request();
    EXPECT_EQ(request.body, std::string(1048576, 'B'));
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(request.header("Content-Length"), "1048576");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + token());
    // This is 8.388608, which the progress text rounds to 8.4.
    EXPECT_DOUBLE_EQ(*got, 1048576.0 * 8 / 1e6);
    EXPECT_TRUE(progress_shown({{"speed", 16.0, "Testing upload speed"}, {"speed", 20.0, "Upload 8.4 Mbps"}}));
    EXPECT_TRUE(temp_entries().empty()) << "the body file is removed";
}

TEST_F(SpeedTest, SkipsAMissingUploadEndpoint) {
    server.on("POST", api("/servers/benchmark/upload"), TestReply::json(404, "{}"));
    auto missing = run(run_upload_speed_test(*app, config, token()));
    ASSERT_TRUE(missing.ok()) << missing.error().display();
    EXPECT_EQ(*missing, 0.0);
    // A blank address is skipped before any request, so the count below stays at the one POST that
    // got 404. Both cases log the same message.
    config.upload_url = "   ";
    auto blank = run(run_upload_speed_test(*app, config, token()));
    ASSERT_TRUE(blank.ok());
    EXPECT_EQ(*blank, 0.0);
    auto logs = log_messages();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), std::string(kUploadSkippedLog)), 2);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(SpeedTest, RefusesAFailedUploadAndKeepsTheTokenAtHome) {
    // Only a missing endpoint is skipped; a 500 fails the test run and passes on the server's code
    // and message.
    server.on("POST", api("/servers/benchmark/upload"),
              TestReply::json(500, R"({"error":{"code":"X","message":"broken"}})"));
    auto failed = run(run_upload_speed_test(*app, config, token()));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "API error: 500 Internal Server Error: X: broken");

    server.on("POST", "/elsewhere", TestReply::text(200, "ok"));
    config.upload_url = server.localhost_url("/elsewhere");
    auto other = run(run_upload_speed_test(*app, config, token()));
    ASSERT_TRUE(other.ok()) << other.error().display();
    EXPECT_EQ(server.last_request().header("Authorization"), std::nullopt);
}

TEST_F(SpeedTest, AnEmptyDownloadTakesItsLatencyOverBothTests) {
    server.on("GET", api("/servers/benchmark/speed-test"), TestReply::text(200, ""));
    config.upload_url = "";
    // No chunk arrives to be timed, so the latency is the whole 1500 ms between the first clock
    // reading and the later ones.
    auto got = run(run_speed_tests(*app, config, token(), fixed_duration(1500ms)));
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->speed_test_bytes, 0u);
    EXPECT_EQ(got->download_mbps, 0.0);
    EXPECT_EQ(got->upload_mbps, 0.0);
    EXPECT_EQ(got->latency_ms, 1500u);
}

} // namespace
} // namespace pylo
