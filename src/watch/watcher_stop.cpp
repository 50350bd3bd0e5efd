#include "watch/watcher_stop.h"

#include "state/app_handle.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "state/snapshot.h"

#include <optional>

namespace pylo {

Status stop_auto_renderer_watcher(AppHandle& app) {
    std::optional<StopSignal> stop;
    {
        auto runtime = app.state().runtime.lock();
        stop = std::move(runtime->watcher_stop);
        runtime->watcher_stop.reset();
        runtime->watcher_status = WatcherStatus::Stopped;
        ++runtime->watcher_stops;
    }
    // Fired once the lock is released: the scan loop's stop callbacks run on this thread and
    // must be free to look at the runtime state.
    if (stop) stop->fire();
    push_log(app, "Auto renderer watcher stopped");
    emit_app_state(app);
    return ok();
}

} // namespace pylo
