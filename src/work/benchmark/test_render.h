#pragma once
// The benchmark's timed test render: the installed renderer renders the benchmark replay with
// its mapset (at most 30 seconds of it) at the user's resolution into a temporary work folder.
// The time it takes and the graphics card it reports go into the benchmark result; the video
// itself is deleted unseen.

#include "base/error.h"
#include "records/app_config.h"
#include "work/benchmark/benchmark_services.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pylo {

struct TestRenderOutcome {
    std::uint64_t render_time_ms = 0;
    std::string gpu_name;
};

struct TestRenderOptions {
    // The configuration's largest allowed render time; the renderer is stopped once it has run
    // for that plus a margin (at least 60 s), so a hung renderer cannot hold the benchmark.
    std::uint64_t max_render_ms = 30000;
    // Replaces that limit (tests).
    std::optional<std::chrono::steady_clock::duration> time_limit;
    // How long each output stream is read after the renderer exited (and, through Wine, after
    // what it left running has ended): a stream still open then is left to its reader.
    std::chrono::milliseconds reader_wait{2000};
};

// The time limit for a configuration's maxRenderMs: maxRenderMs + 30 s, at least 60 s.
std::chrono::steady_clock::duration test_render_time_limit(std::uint64_t max_render_ms);

// The render length: absent 30, 0 becomes 1, above 30 becomes 30.
std::uint32_t test_render_seconds(std::optional<std::uint32_t> replay_seconds);

// The renderer's arguments after its path, in order: --replay, --mapset, --out, --width,
// --height, --fps 60, --songs-dir, --end (one vector element each).
std::vector<std::string> test_render_arguments(const std::filesystem::path& replay,
                                               const std::filesystem::path& mapset,
                                               const std::filesystem::path& output, Resolution resolution,
                                               const std::filesystem::path& songs_dir, std::uint32_t seconds);

// Runs the renderer on the replay and mapset in a fresh work folder
// ("pylo-benchmark-render-{uuid}" in the temporary folder, with an empty `songs` folder), its
// standard output and error read by the benchmark's readers (the render progress records come
// from there) while it runs and for a bounded time after its exit. The render time runs from the
// start to the renderer's exit; a GPU line on a stream still open after that bounded read may be
// missed ("Unknown"), as may the end of the error text. Whatever the outcome, the replay, the
// mapset and the work folder are gone afterwards. Errors: load_config's; Io for the work folder; Process
// "failed to start renderer: {}", "renderer exited with {status}: {stderr tail}" (or without the tail when it
// is blank), "renderer timed out after {} seconds" (the renderer's group is ended), "renderer produced no
// output" for a clean exit without output.mp4.
boost::asio::awaitable<Result<TestRenderOutcome>>
run_test_render(BenchmarkServices services, const std::filesystem::path& renderer,
                const std::filesystem::path& replay, const std::filesystem::path& mapset,
                std::uint32_t seconds, const TestRenderOptions& options);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline boost::asio::awaitable<Result<TestRenderOutcome>>
run_test_render(BenchmarkServices services, const std::filesystem::path& renderer,
                const std::filesystem::path& replay, const std::filesystem::path& mapset,
                std::uint32_t seconds) {
    // Read by reference once the coroutine runs: it must outlive this call.
    static const TestRenderOptions options{};
    return run_test_render(services, renderer, replay, mapset, std::move(seconds), options);
}

} // namespace pylo
