#pragma once
// The benchmark's timed test render: the installed renderer renders the benchmark replay with
// its mapset (at most 30 seconds of it) at the user's resolution into a temporary work folder.
// The time it takes and the graphics card it reports go into the benchmark result; the video
// itself is deleted unseen.

#include "base/error.h"
#include "records/app_config.h"
#include "work/benchmark/benchmark_services.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pylo {

// Removes `paths` in order (folders with their contents), ignoring failures. Blocking.
void remove_paths(const std::vector<std::filesystem::path>& paths);

// Files that go with the task holding them: the benchmark's downloaded assets and the test
// render's work folder. Their owner removes them through run_blocking on its ways out (take());
// whatever it still holds when it goes (its task dropped, an early return) is handed to the
// blocking pool from here when it goes on an io thread, so that no removal runs there, and is
// removed at once on any other thread (the Runtime's own end, which destroys the frames of the
// tasks still suspended while or after its pool goes).
class RemovedFiles {
  public:
    RemovedFiles(boost::asio::thread_pool::executor_type pool, std::vector<std::filesystem::path> paths = {})
        : pool_(std::move(pool)), paths_(std::move(paths)) {}
    ~RemovedFiles();
    RemovedFiles(const RemovedFiles&) = delete;
    RemovedFiles& operator=(const RemovedFiles&) = delete;

    void add(std::filesystem::path p) { paths_.push_back(std::move(p)); }
    // The paths, handed over (to be removed, or to another owner): this one then leaves them.
    std::vector<std::filesystem::path> take() { return std::exchange(paths_, {}); }

  private:
    boost::asio::thread_pool::executor_type pool_;
    std::vector<std::filesystem::path> paths_;
};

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
    // How long the output streams are read after the renderer exited (and, through Wine, after
    // what it left running has ended): a stream still open then is read no further.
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

// Runs the renderer on the replay and mapset in a fresh work folder ("pylo-benchmark-render-{uuid}"
// in the temporary folder, with an empty `songs` folder), its standard output and error read by the
// benchmark's readers (the render progress records come from there) while it runs and for a bounded
// time after its exit. The readers end with the render, whatever holds the streams open: no
// progress record comes from them once it has returned, and a line written after that bounded read
// is not read (the renderer's side finds the stream closed). The render time runs from the start to
// the renderer's exit. Whatever the outcome, the replay, the mapset and the work folder are gone
// afterwards, removed on the blocking pool (from there too, moments later, when the task is
// dropped). Errors: load_config's; Io for the work folder; Process "failed to start renderer: {}",
// "renderer exited with {status}: {stderr tail}" (or without the tail when it is blank), "renderer
// timed out after {} seconds" (the renderer's group is ended), "renderer produced no output" for a
// clean exit without output.mp4.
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
