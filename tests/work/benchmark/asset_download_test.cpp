/*
 * Drives the benchmark's asset download against the local test server and checks the size cap,
 * where the bearer token goes and how failures read. A test registers its replies first, then
 * calls the fixture's download(), which runs the coroutine to its end with the signed-in token.
 * Downloads land in the sandbox's temporary folder, so an empty temp_entries() at the end shows
 * that refused downloads left no partial file.
 */
#include "work/benchmark/asset_download.h"

#include "work/benchmark/benchmark_fixture.h"

namespace pylo {
namespace {

using testing::StreamedBody;
using testing::TestReply;

class AssetDownloadTest : public testing::bench::BenchmarkTest {
  protected:
    void SetUp() override {
        BenchmarkTest::SetUp();
        sign_in();
    }
    Result<std::filesystem::path> download(std::string_view address, std::uint64_t max_bytes,
                                           std::string_view extension = "osr") {
        return run(download_benchmark_asset(*app, token(), address, extension, max_bytes));
    }
};

TEST_F(AssetDownloadTest, KeepsABodyOfExactlyTheCapAndRefusesOneByteMore) {
    // A chunked body announces no length, so the cap has to be enforced while bytes arrive. The
    // third reply is not chunked and is refused by its announced size, hence the two different
    // messages below.
    server.on("GET", "/asset/exact", TestReply::streamed(StreamedBody::of(100000).chunked().pieces_of(4096)));
    server.on("GET", "/asset/over", TestReply::streamed(StreamedBody::of(100001).chunked().pieces_of(4096)));
    server.on("GET", "/asset/announced", TestReply::streamed(StreamedBody::of(100001)));

    auto got = download(server.url("/asset/exact"), 100000, "..osr");
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->parent_path(), temp_dir());
    const std::string name = got->filename().string();
    EXPECT_TRUE(name.starts_with("pylo-benchmark-") && name.ends_with(".osr")) << name;
    EXPECT_EQ(testing::read_file(*got), testing::pattern_bytes(0, 100000));
    // A successful download belongs to the caller; left in place, it would fail the empty-folder
    // check at the end.
    std::filesystem::remove(*got);

    auto over = download(server.url("/asset/over"), 100000);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().display(), "process error: benchmark asset exceeded 100000 bytes");
    auto announced = download(server.url("/asset/announced"), 100000);
    ASSERT_FALSE(announced.ok());
    EXPECT_EQ(announced.error().display(), "process error: benchmark asset is too large: 100001 bytes");
    EXPECT_TRUE(temp_entries().empty());
}

TEST_F(AssetDownloadTest, SendsTheTokenOnlyToTheServiceOrigin) {
    server.on("GET", api("/servers/benchmark/replay"), TestReply::text(200, "replay"));
    server.on("GET", "/cdn/mapset.osz", TestReply::text(200, "mapset"));

    auto own = download("/api/v1/servers/benchmark/replay", 100);
    ASSERT_TRUE(own.ok()) << own.error().display();
    EXPECT_EQ(server.last_request().header("Authorization"), "Bearer " + token());

    // The same server under its localhost name counts as another origin, so the request must go
    // out without the token.
    auto other = download(server.localhost_url("/cdn/mapset.osz"), 100, "osz");
    ASSERT_TRUE(other.ok()) << other.error().display();
    EXPECT_EQ(testing::read_file(*other), "mapset");
    EXPECT_EQ(server.last_request().header("Authorization"), std::nullopt);
}

TEST_F(AssetDownloadTest, JudgesStatusesByOriginAndRefusesAnEmptyBody) {
    server.on("GET", api("/servers/benchmark/replay"),
              TestReply::json(404, R"({"error":{"code":"NOPE","message":"no replay"}})"));
    server.on("GET", "/cdn/gone", TestReply::text(404, "gone"));
    server.on("GET", "/cdn/empty", TestReply::text(200, ""));

    // This address has neither the leading slash nor the /api/v1 prefix, yet must reach the route
    // registered above.
    auto own = download("servers/benchmark/replay", 100);
    ASSERT_FALSE(own.ok());
    EXPECT_EQ(own.error().display(), "API error: 404 Not Found: NOPE: no replay");
    // Off the service origin, the error names the status and address and leaves out the body; the
    // service's own 404 is read for its code and message.
    auto other = download(server.localhost_url("/cdn/gone"), 100);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().display(),
              "HTTP error: HTTP status 404 Not Found for " + server.localhost_url("/cdn/gone"));
    auto empty = download(server.localhost_url("/cdn/empty"), 100);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().display(), "process error: benchmark asset download was empty");
    auto plain = download("http://example.com/a.osr", 100);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().kind(), AppError::Kind::InvalidInput);
    EXPECT_TRUE(temp_entries().empty());
}

} // namespace
} // namespace pylo
