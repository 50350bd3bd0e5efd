// The render job's output upload: a 256 MiB `output.mp4` streamed by PUT to the local HTTPS test
// server, beside `curl -T` of the same file to the same address in the same run. Compare the
// two bytes_per_second figures; the upload should reach at least 0.9 of curl's.

#include "work/job/output_upload.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "records/job_assignment.h"
#include "support/https_server.h"
#include "support/recording_app.h"
#include "support/sandbox.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using namespace pylo;

// 256 * 1,048,576 = 268,435,456 bytes. The generated file, the job's size limit and both
// throughput figures use this one value, so they change together.
constexpr std::uint64_t kBytes = 256ull << 20;

// One fixture serves both benchmarks. Members are destroyed in reverse order, so the runtime goes
// before the app, the sandbox and the server.
struct Setup {
    testing::HttpsServer server;
    testing::Sandbox box;
    std::unique_ptr<testing::RecordingApp> app;
    std::unique_ptr<Runtime> runtime;
    std::filesystem::path video;
    std::filesystem::path ca_file;
    std::pair<WorkerSocketWriter, FrameQueueReader> frames = make_frame_queue();
    std::pair<JobCancelSender, JobCancelReceiver> cancel = make_job_cancel_signal();
    JobAssignment job;

    Setup() {
        server.keep_bodies(false);
        server.on("PUT", "/api/v1/uploads/bench", testing::TestReply::text(200, "ok"));
        ManagedStateOptions options;
        options.endpoints = ServiceEndpoints{server.origin(), server.url("/api/v1")};
        options.extra_ca_pem = server.ca_pem();
        app = std::make_unique<testing::RecordingApp>(box, std::move(options));
        runtime = Runtime::create(2, 2).value();
        video = box.path("output.mp4");
        {
            // The inner block destroys the stream, which flushes and closes the file before an
            // upload can read it.
            std::ofstream out(video, std::ios::binary);
            const std::string piece = testing::pattern_bytes(0, 1 << 20);
            // With a 1 MiB piece this makes 256 writes. The division drops any remainder, so
            // kBytes must stay a multiple of the piece size.
            for (std::uint64_t i = 0; i < kBytes / piece.size(); ++i)
                out << piece;
        }
        ca_file = box.path("ca.pem");
        testing::write_file(ca_file, server.ca_pem());
        job.id = "bench";
        job.output_upload_url = "/api/v1/uploads/bench";
        // The limit equals the file's size exactly, so a larger file needs a larger limit.
        job.max_output_size_bytes = kBytes;
    }
};

Setup& setup() {
    // Built on the first call and reused after that. Both benchmarks call this ahead of their
    // loops, which keeps the file generation out of the measured time.
    static Setup s;
    return s;
}

void BM_OutputUpload(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        auto r = block_on(*s.runtime, upload_render_output(*s.app, s.job, s.video, s.server.url("/api/v1"),
                                                           "tok", s.frames.first, s.cancel.second));
        if (!r.ok()) state.SkipWithError(r.error().display().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
// Wall time is needed because block_on leaves this thread waiting while the transfer runs. Three
// iterations count 805,306,368 bytes.
BENCHMARK(BM_OutputUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlUpload(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        platform::ProcessSpec spec;
        spec.program = "/usr/bin/curl";
        spec.args = {"-sS",
                     "--cacert",
                     s.ca_file.string(),
                     "-T",
                     s.video.string(),
                     "-o",
                     "/dev/null",
                     s.server.url("/api/v1/uploads/bench")};
        // The measured time covers curl's whole life, including process start and connection
        // setup.
        auto r = block_on(*s.runtime, platform::run_process(spec));
        // The first test must come first, since r-> needs a result that holds a value.
        if (!r.ok() || !r->status.success()) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
