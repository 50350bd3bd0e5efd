#pragma once
// The scan loop of a running watcher: replay paths from the file-change notifications and from a
// rescan of the watched folders every 2 seconds, each passed through the per-replay task, one at
// a time, so that a replay is submitted at most once per watcher run.

#include "base/error.h"
#include "platform/file_watcher.h"
#include "platform/runtime.h"
#include "state/stop_signal.h"
#include "watch/pipeline.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace pylo {

class AppHandle;

inline constexpr std::chrono::milliseconds kRescanInterval{2000};

// The unbounded queue of replay paths between the file watcher's thread (any number of pushes)
// and the scan loop (the one reader). Pushing wakes the reader.
class ReplayEventQueue {
  public:
    // Any thread. Dropped once the queue is closed.
    void push(std::filesystem::path path);
    std::optional<std::filesystem::path> try_pop();
    // Called by the reader; `wake` runs on the pushing thread, outside the queue's lock.
    void set_waker(std::function<void()> wake);
    void close();

  private:
    std::mutex mutex_;
    std::deque<std::filesystem::path> items_;
    bool closed_ = false;
    std::function<void()> wake_;
};

// The replay key: the path's display text with ASCII A-Z in lower case. On Linux two names that
// differ only in letter case therefore count as one replay.
std::string replay_key(const std::filesystem::path& path);

// Whether the extension of `path` is "osr" in any ASCII letter case.
bool has_replay_extension(const std::filesystem::path& path);

// The regular files (links followed) with an "osr" extension directly inside the folders, as one
// list sorted by path. Io error when a folder or an entry cannot be read.
Result<std::vector<std::filesystem::path>> scan_replay_dirs(const std::vector<std::filesystem::path>& dirs);

struct ScanLoop;
// What runs one replay; the default is process_replay. Tests pass their own.
using ProcessReplayFn = std::function<asio::awaitable<Status>(
    ScanLoop& loop, const std::filesystem::path& replay, bool first_attempt)>;

struct ScanLoopOptions {
    std::chrono::steady_clock::duration rescan_interval = kRescanInterval;
    ProcessReplayFn process; // none: process_replay
    PipelineSleep sleep;     // none: sleep_for (the stabilisation pauses)
    // Called when the loop ends, on the loop's strand (tests wait for it).
    std::function<void()> on_end;
};

// Everything a successful start hands to the loop, which owns it until it ends.
struct ScanLoop {
    AppHandle* app = nullptr;
    ReplayPipelineContext context;
    std::unordered_set<std::string> processed;
    std::unordered_set<std::string> pending;
    std::shared_ptr<ReplayEventQueue> queue;
    std::unique_ptr<platform::FileWatcher> watcher; // dropped with the loop
    StopReceiver stop;
    ScanLoopOptions options;
};

// The loop task: ends on the stop signal (fired or dropped) or when a rescan fails ("Failed to
// scan replay directories: {}" and status error). Must run on a strand (spawn gives one).
asio::awaitable<void> run_replay_scan_loop(ScanLoop loop);

// The per-replay task: skips what is not a regular .osr file or was seen, runs the pipeline and
// classifies its result (outcome, waiting for the cache, still being written, failed for good).
asio::awaitable<void> process_replay_path(ScanLoop& loop, const std::filesystem::path& path);

} // namespace pylo
