#pragma once
// Starting the Auto Renderer's replay watcher: from the web UI (`start_watcher`) or the tray
// (`start_auto_renderer_from_tray`). The start does all the preparation, then hands everything
// to one scan loop task.

#include "base/error.h"
#include "platform/file_watcher.h"
#include "platform/runtime.h"
#include "watch/scan_loop.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace pylo {

class AppHandle;

// The file watcher over the watch list, each folder non-recursively; every path of a change
// whose extension is "osr" in any case goes on `queue`. Process errors "failed to create replay
// watcher: {}" and "failed to watch replay directory {}: {}".
Result<std::unique_ptr<platform::FileWatcher>>
create_replay_fs_watcher(const std::vector<std::filesystem::path>& dirs,
                         std::shared_ptr<ReplayEventQueue> queue);

// The watcher's event handler (on the watcher's thread): an error notification (a queue
// overflow among them; the next rescan covers it) is dropped, a replay path is queued.
void forward_replay_fs_events(ReplayEventQueue& queue, const Result<platform::FileChange>& change);

// The start sequence. Success at once when the watcher is starting or running already. A Stop
// that arrives while the start is under way wins: the start then drops what it made, spawns no
// loop and leaves the status as the Stop set it. Every other failure sets the status to error
// and is returned. Must run on a strand of the runtime.
asio::awaitable<Status> start_auto_renderer_watcher(AppHandle& app, ScanLoopOptions options);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline asio::awaitable<Status> start_auto_renderer_watcher(AppHandle& app) {
    ScanLoopOptions options{};
    return start_auto_renderer_watcher(app, std::move(options));
}

// The command: the start sequence with its error as the reply.
asio::awaitable<Status> start_watcher(AppHandle& app);

// The tray task: the start sequence; a failure is the log line "Failed to start Auto Renderer
// from tray: {}"; the tray menu is rebuilt in every case.
asio::awaitable<void> start_auto_renderer_from_tray(AppHandle& app);

} // namespace pylo
