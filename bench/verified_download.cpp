// A 64 MiB verified download (streamed to a sibling file, size and SHA-256 checked, renamed into
// place) from the local HTTPS test server, beside a plain `curl -o /dev/null` of the same address
// in the same run. Compare the two bytes_per_second figures; the verified download should reach
// at least 0.9 of curl's.

#include "platform/download.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "support/https_server.h"
#include "support/sandbox.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

namespace {

using namespace pylo;

constexpr std::uint64_t kBytes = 64ull << 20;

struct Setup {
    testing::HttpsServer server;
    testing::Sandbox box;
    std::shared_ptr<HttpClient> client;
    std::unique_ptr<Runtime> runtime;
    std::string digest;
    std::filesystem::path ca_file;

    Setup() {
        server.on("GET", "/asset", testing::TestReply::streamed(testing::StreamedBody::of(kBytes).pieces_of(256 * 1024)));
        HttpClientOptions options;
        options.extra_ca_pem = server.ca_pem();
        client = HttpClient::create(options).value();
        runtime = Runtime::create(2, 2).value();
        digest = sha256_hex(testing::pattern_bytes(0, kBytes));
        ca_file = box.path("ca.pem");
        testing::write_file(ca_file, server.ca_pem());
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_VerifiedDownload(benchmark::State& state) {
    Setup& s = setup();
    const auto target = s.box.path("asset.bin");
    for (auto _ : state) {
        DownloadSpec spec;
        spec.request = HttpRequest::get(s.server.url("/asset"));
        spec.target = target;
        spec.expected_size = kBytes;
        spec.expected_sha256 = s.digest;
        auto r = block_on(*s.runtime, download_verified(*s.client, std::move(spec)));
        if (!r.ok()) state.SkipWithError(r.error().display().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_VerifiedDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlToDevNull(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        platform::ProcessSpec spec;
        spec.program = "/usr/bin/curl";
        spec.args = {"-sS", "--cacert", s.ca_file.string(), "-o", "/dev/null", s.server.url("/asset")};
        auto r = block_on(*s.runtime, platform::run_process(spec));
        if (!r.ok() || !r->status.success()) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_CurlToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
