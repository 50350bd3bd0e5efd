// A 64 MiB verified download (streamed to a sibling file, size and SHA-256 checked, flushed,
// renamed over the previous copy) from the local HTTPS test server, beside a plain
// `curl -o /dev/null` of the same address in the same run, in turns. The ratio of the two
// throughputs is printed last; the verified download should reach at least 0.9 of curl's.
//
// Five rounds unless --rounds=N says otherwise.

#include "paired.h"

#include "platform/download.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "support/https_server.h"
#include "support/sandbox.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

std::unique_ptr<Setup> g_setup;

Result<DownloadedFile> download_once(Setup& s) {
    DownloadSpec spec;
    spec.request = HttpRequest::get(s.server.url("/asset"));
    spec.target = s.box.path("asset.bin");
    spec.expected_size = kBytes;
    spec.expected_sha256 = s.digest;
    return block_on(*s.runtime, download_verified(*s.client, std::move(spec)));
}

bool curl_once(Setup& s) {
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/curl";
    spec.args = {"-sS", "--cacert", s.ca_file.string(), "-o", "/dev/null", s.server.url("/asset")};
    auto r = block_on(*s.runtime, platform::run_process(spec));
    return r.ok() && r->status.success();
}

template <typename F>
void timed(benchmark::State& state, F once) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool done = once();
        const auto stop = std::chrono::steady_clock::now();
        if (!done) {
            state.SkipWithError("a download failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string rounds = "--rounds=5";
    bool rounds_given = false;
    for (int i = 1; i < argc; ++i) rounds_given = rounds_given || std::string_view(argv[i]).starts_with("--rounds=");
    if (!rounds_given) args.push_back(rounds.data());

    pylo_bench::PairedBenchmark spec;
    spec.label = fmt::format("verified download of {} MiB over loopback TLS", kBytes >> 20);
    spec.peer_name = "curl -o /dev/null";
    spec.kind = pylo_bench::RatioKind::OurSpeedOverPeerSpeed;
    spec.target = ">= 0.9x";
    spec.prepare = [] {
        g_setup = std::make_unique<Setup>();
        // Warm both sides once: the connection, the peer's program in the page cache, and a
        // previous copy at the target, which every measured download replaces.
        if (!download_once(*g_setup).ok()) throw std::runtime_error("the verified download failed");
        if (!curl_once(*g_setup)) throw std::runtime_error("curl failed");
    };
    spec.ours = [](benchmark::State& state) { timed(state, [] { return download_once(*g_setup).ok(); }); };
    spec.peer = [](benchmark::State& state) { timed(state, [] { return curl_once(*g_setup); }); };
    const int rc = pylo_bench::run_paired(static_cast<int>(args.size()), args.data(), spec, "VerifiedDownload");
    if (g_setup) {
        g_setup->runtime->stop();
        g_setup->runtime->join();
    }
    g_setup.reset();
    return rc;
}
