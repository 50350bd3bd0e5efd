/*
 * Checks how the service's benchmark configuration becomes a BenchmarkConfigPayload: a 404 yields
 * the legacy values, a good answer is normalised, and an undecodable answer or other failed status
 * is an error. Tests set up replies and then call fetch(), which runs the request with the
 * signed-in token. Replies given with enqueue are used up in order, one per fetch, so their order
 * must match the order of the expectations.
 */
#include "work/benchmark/benchmark_config.h"

#include "work/benchmark/benchmark_fixture.h"

namespace pylo {
namespace {

using testing::TestReply;

class BenchmarkConfigTest : public testing::bench::BenchmarkTest {
  protected:
    void SetUp() override {
        BenchmarkTest::SetUp();
        sign_in();
    }
    Result<BenchmarkConfigPayload> fetch() { return run(fetch_benchmark_config(*app, token())); }
};

TEST_F(BenchmarkConfigTest, FallsBackToTheLegacyConfigurationOn404) {
    server.on("GET", api("/servers/benchmark/config"),
              TestReply::json(404, R"({"error":{"code":"NOT_FOUND"}})"));
    auto c = fetch();
    ASSERT_TRUE(c.ok()) << c.error().display();
    EXPECT_EQ(*c, legacy_benchmark_config());
    EXPECT_EQ(c->download_sources.at(0).url, "/api/v1/servers/benchmark/speed-test?duration=12");
    EXPECT_EQ(c->upload_bytes, 0u);
    EXPECT_EQ(c->replay_seconds, 30u);
    auto logs = log_messages();
    // Counts instead of calling logged(), so that a fallback logged twice fails too.
    EXPECT_EQ(std::count(logs.begin(), logs.end(), std::string(kLegacyBenchmarkConfigLog)), 1);
    EXPECT_EQ(server.last_request().header("Authorization"), "Bearer " + token());
}

TEST_F(BenchmarkConfigTest, NormalisesTheServiceAnswer) {
    struct Case {
        std::string data;
        std::function<void(const BenchmarkConfigPayload&)> check;
    };
    const Case cases[] = {
        {R"({"minDownloadMbps":5,"minUploadMbps":100,"maxRenderMs":0,"uploadBytes":0,"downloadSources":[],
             "uploadUrl":"","replayUrl":"  \t ","mapsetUrl":null})",
         [](const BenchmarkConfigPayload& c) {
             // The sent thresholds are overridden in both directions: 5 is raised to 20 and 100 is
             // lowered to 15.
             EXPECT_EQ(c.min_download_mbps, 20.0);
             EXPECT_EQ(c.min_upload_mbps, 15.0);
             EXPECT_EQ(c.max_render_ms, 30000u);
             // Must be an ASSERT, because the next check indexes the first element. It returns
             // from this lambda and not from the test, so the loop still goes on to the next case.
             ASSERT_EQ(c.download_sources.size(), 1u);
             // An empty source list is filled with one built-in source of 32 MiB (32 * 1024 * 1024
             // = 33554432 bytes).
             EXPECT_EQ(c.download_sources[0],
                       (BenchmarkDownloadSource{"Pylo API", "/servers/benchmark/speed-test?bytes=33554432",
                                                33554432}));
             // An empty upload address and a zero size are kept as sent, unlike the blank replay
             // address, which gets its default.
             EXPECT_EQ(c.upload_url, "");
             EXPECT_EQ(c.upload_bytes, 0u);
             EXPECT_EQ(c.replay_url, "/api/v1/servers/benchmark/replay");
             EXPECT_EQ(c.mapset_url, "/api/v1/servers/benchmark/mapset");
             EXPECT_EQ(c.replay_seconds, std::nullopt);
         }},
        {R"({"minDownloadMbps":50,"minUploadMbps":1,"maxRenderMs":45000,"uploadBytes":7,
             "downloadSources":[{"label":"A","url":"https://a.example/x","bytes":1},{"label":"B","url":"/b","bytes":2}],
             "uploadUrl":"/up","replayUrl":" /r.osr ","replaySeconds":12,"extra":{"x":[1]}})",
         [](const BenchmarkConfigPayload& c) {
             ASSERT_EQ(c.download_sources.size(), 2u);
             EXPECT_EQ(c.download_sources[1].label, "B");
             EXPECT_EQ(c.max_render_ms, 45000u);
             EXPECT_EQ(c.min_download_mbps, 20.0);
             EXPECT_EQ(c.upload_bytes, 7u);
             // The replay address is tested for being blank but is not trimmed, so its spaces
             // survive. The mapset address is absent here and gets the same default as the null
             // one above.
             EXPECT_EQ(c.replay_url, " /r.osr ");
             EXPECT_EQ(c.mapset_url, "/api/v1/servers/benchmark/mapset");
             EXPECT_EQ(c.replay_seconds, 12u);
         }},
    };
    for (const auto& c : cases) {
        server.enqueue(TestReply::json(200, R"({"success":true,"data":)" + c.data + "}"));
        auto got = fetch();
        ASSERT_TRUE(got.ok()) << got.error().display();
        c.check(*got);
    }
    EXPECT_FALSE(logged(kLegacyBenchmarkConfigLog));
}

TEST_F(BenchmarkConfigTest, RefusesAnswersThatDoNotDecodeAndFailedStatuses) {
    // The thresholds are replaced, but must still be sent.
    server.enqueue(TestReply::json(200, R"({"data":{"minDownloadMbps":5,"maxRenderMs":0,"uploadBytes":0,
        "downloadSources":[],"uploadUrl":""}})"));
    // This answer has no data at all, while the one before lacks just minUploadMbps; both must
    // give the same decoding error.
    server.enqueue(TestReply::json(200, R"({"success":true})"));
    server.enqueue(TestReply::json(500, R"({"error":{"code":"BOOM","message":"down"}})"));
    for (std::string_view expected :
         {"HTTP error: error decoding response body", "HTTP error: error decoding response body",
          "API error: 500 Internal Server Error: BOOM: down"}) {
        auto got = fetch();
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().display(), expected);
    }
}

TEST_F(BenchmarkConfigTest, A401GoesThroughTheSessionHandling) {
    server.on("GET", api("/servers/benchmark/config"),
              TestReply::json(401, R"({"error":{"code":"UNAUTHORIZED"}})"));
    auto got = fetch();
    ASSERT_FALSE(got.ok());
    // The error kind and the log line together show that a 401 takes another path than the 500
    // above, which ends as a plain API error.
    EXPECT_EQ(got.error().kind(), AppError::Kind::Auth);
    EXPECT_TRUE(logged("Desktop API rejected the current session; refreshing desktop session"));
}

} // namespace
} // namespace pylo
