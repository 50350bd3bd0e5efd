#pragma once
// The scan loop of a running watcher: replay paths from the file-change notifications and from a
// rescan of the watched folders every 2 seconds, each passed through the per-replay task, one at
// a time, so that a replay is submitted at most once per watcher run.
//
// A rescan costs what is new, not what is there: a folder whose metadata has not moved since a
// listing (and had been still for a while then) is not listed again, only the replays it held
// that are not done yet are looked at; every kFullRescanEvery-th pass lists every folder anyway,
// for file systems whose times are coarse or do not move. A listing asks the processed set
// before it looks at an entry's kind.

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
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pylo {

class AppHandle;

inline constexpr std::chrono::milliseconds kRescanInterval{2000};
// A rescan that failed is tried again after this, the wait doubling up to kRescanRetryMax; when
// a folder could not be opened, every tick meanwhile tries to open it, and once it opens (it came
// back, descriptors are free again) the wait ends. A replay that failed for a passing cause of the system waits as long before each retry.
inline constexpr std::chrono::milliseconds kRescanRetryFirst{2000};
inline constexpr std::chrono::milliseconds kRescanRetryMax{60000};
inline constexpr unsigned kFullRescanEvery = 15;
// How often a replay that failed for a passing cause of the system (no descriptors, memory or
// space left, an I/O error, a file or folder gone: the Io error's os_error()) is tried again
// before it is recorded as failed.
inline constexpr int kSystemCauseRetries = 4;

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
// list sorted by path. Io error naming the folder ("{folder}: {reason}", with its os_error())
// when a folder or an entry cannot be read. Blocking.
Result<std::vector<std::filesystem::path>> scan_replay_dirs(const std::vector<std::filesystem::path>& dirs);

struct ScanLoop;
// What runs one replay; the default is process_replay. Tests pass their own.
using ProcessReplayFn = std::function<asio::awaitable<Status>(
    ScanLoop& loop, const std::filesystem::path& replay, bool first_attempt)>;

struct ScanLoopOptions {
    std::chrono::steady_clock::duration rescan_interval = kRescanInterval;
    // The first wait before a failed rescan, or a replay that failed for a passing cause of the
    // system, is tried again, and the longest (see kRescanRetryFirst).
    std::chrono::steady_clock::duration retry_first = kRescanRetryFirst;
    std::chrono::steady_clock::duration retry_max = kRescanRetryMax;
    ProcessReplayFn process; // none: process_replay
    PipelineSleep sleep;     // none: sleep_for (the stabilisation pauses)
    // Called when the loop ends, on the loop's strand (tests wait for it).
    std::function<void()> on_end;
};

// A replay that failed for a passing cause of the system: how often, and when it is due again.
struct ReplayRetry {
    int failures = 0;
    std::chrono::steady_clock::time_point due;
};

// Everything a successful start hands to the loop, which owns it until it ends.
struct ScanLoop {
    AppHandle* app = nullptr;
    ReplayPipelineContext context;
    std::unordered_set<std::string> processed;
    std::unordered_set<std::string> pending;
    std::unordered_map<std::string, ReplayRetry> retrying; // by replay key
    std::shared_ptr<ReplayEventQueue> queue;
    std::unique_ptr<platform::FileWatcher> watcher; // dropped with the loop
    StopReceiver stop;
    ScanLoopOptions options;
};

// The loop task: ends on the stop signal (fired or dropped). A rescan that fails logs "Failed to
// scan replay directories: {}" (again only when the reason changes) and sets the status error;
// the loop goes on taking notified paths and tries the rescan again (see kRescanRetryFirst).
// The first rescan that succeeds makes the file-system watch anew (as it does when a watched
// folder was replaced), logs "Replay directories can be read again; the watcher resumed", sets
// the status running and processes what is new. The status is only set while this loop's stop
// handle is the runtime state's. Must run on a strand (spawn gives one).
asio::awaitable<void> run_replay_scan_loop(ScanLoop loop);

// The per-replay task: skips what is not a regular .osr file, was done or waits for its retry,
// runs the pipeline and classifies its result (outcome, waiting for the cache, still being
// written, failed for good). A failure for a passing cause of the system is logged as "Replay {}
// could not be processed for now ({}); will retry on a later watcher pass" and tried again at
// the first pass after its wait, up to kSystemCauseRetries times; then it fails for good.
asio::awaitable<void> process_replay_path(ScanLoop& loop, const std::filesystem::path& path);

} // namespace pylo
