// Eight 64 MiB downloads at once from the local HTTPS test server through the shared HTTP client
// (one transfer thread, one multi handle), beside `curl --parallel --parallel-max 8` of the same
// eight addresses in the same run. Both sides throw the bodies away. The ratio of the two
// throughputs is printed last; the client should reach at least 0.9 of curl's.
//
// Three rounds unless --rounds=N says otherwise: each round moves 1 GiB over loopback TLS.

#include "paired.h"

#include "platform/http_client.h"
#include "platform/runtime.h"
#include "support/https_server.h"
#include "support/sandbox.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace pylo;

constexpr std::uint64_t kBytes = 64ull << 20;
constexpr int kDownloads = 8;

// Counts what arrives and keeps nothing, as curl's -o /dev/null does.
class DiscardSink : public BodySink {
public:
    Status open(const HttpResponse&) override { return ok(); }
    Status write(std::string_view piece) override {
        bytes += piece.size();
        return ok();
    }
    Status close() override { return ok(); }
    std::uint64_t bytes = 0;
};

struct Setup {
    testing::HttpsServer server;
    testing::Sandbox box;
    std::shared_ptr<HttpClient> client;
    std::unique_ptr<Runtime> runtime;
    std::filesystem::path ca_file;
    std::vector<std::string> urls;

    Setup() {
        server.keep_bodies(false);
        for (int i = 0; i < kDownloads; ++i) {
            const std::string path = "/asset/" + std::to_string(i);
            server.on("GET", path,
                      testing::TestReply::streamed(testing::StreamedBody::of(kBytes).pieces_of(256 * 1024)));
            urls.push_back(server.url(path));
        }
        HttpClientOptions options;
        options.extra_ca_pem = server.ca_pem();
        client = HttpClient::create(options).value();
        runtime = Runtime::create(2, 4).value();
        ca_file = box.path("ca.pem");
        testing::write_file(ca_file, server.ca_pem());
    }
};

std::unique_ptr<Setup> g_setup;

asio::awaitable<void> download(std::shared_ptr<HttpClient> client, std::string url,
                               std::shared_ptr<std::promise<bool>> done) {
    auto sink = std::make_shared<DiscardSink>();
    HttpRequest request = HttpRequest::get(std::move(url));
    request.sink = sink;
    Result<HttpResponse> sent = co_await client->async_send(std::move(request));
    const bool whole = sent.ok() && sent->is_success() && sink->bytes == kBytes;
    if (!whole)
        std::cerr << "download failed: " << (sent.ok() ? fmt::format("status {}, {} bytes", sent->status, sink->bytes)
                                                       : sent.error().display())
                  << "\n";
    done->set_value(whole);
}

// All eight at once on the runtime; true when every one brought its whole body.
bool download_all(Setup& s) {
    std::vector<std::future<bool>> ends;
    for (const std::string& url : s.urls) {
        auto done = std::make_shared<std::promise<bool>>();
        ends.push_back(done->get_future());
        spawn(s.runtime->executor(), download(s.client, url, done));
    }
    bool all = true;
    for (auto& end : ends) all = end.get() && all;
    return all;
}

std::string peer_command(const Setup& s) {
    std::string command = "curl -sS --no-progress-meter --fail --parallel --parallel-max 8 --cacert '" + s.ca_file.string() + "'";
    for (const std::string& url : s.urls) command += " -o /dev/null '" + url + "'";
    return command;
}

void ours(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool whole = download_all(*g_setup);
        const auto stop = std::chrono::steady_clock::now();
        if (!whole) {
            state.SkipWithError("a download failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloads * kBytes));
}

void peer(benchmark::State& state) {
    pylo_bench::time_shell_peer(state, peer_command(*g_setup), "curl failed", kDownloads * kBytes);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string rounds = "--rounds=3";
    bool rounds_given = false;
    for (int i = 1; i < argc; ++i) rounds_given = rounds_given || std::string_view(argv[i]).starts_with("--rounds=");
    if (!rounds_given) args.push_back(rounds.data());

    pylo_bench::PairedBenchmark spec;
    spec.label = fmt::format("{} concurrent downloads of {} MiB over loopback TLS", kDownloads, kBytes >> 20);
    spec.peer_name = "curl --parallel --parallel-max 8";
    spec.kind = pylo_bench::RatioKind::OurSpeedOverPeerSpeed;
    spec.target = ">= 0.9x";
    spec.prepare = [] {
        g_setup = std::make_unique<Setup>();
        // Warm both sides once: connections, TLS sessions, the peer's program in the page cache.
        if (!download_all(*g_setup)) throw std::runtime_error("the client's downloads failed");
        if (pylo_bench::run_shell(peer_command(*g_setup)) != 0) throw std::runtime_error("curl failed");
    };
    spec.ours = ours;
    spec.peer = peer;
    const int rc = pylo_bench::run_paired(static_cast<int>(args.size()), args.data(), spec, "ParallelDownload");
    if (g_setup) {
        g_setup->runtime->stop();
        g_setup->runtime->join();
    }
    g_setup.reset();
    return rc;
}
