#pragma once
// Stopping the Auto Renderer's replay watcher.

#include "base/error.h"

namespace pylo {

class AppHandle;

// Takes the watcher's stop signal out of the runtime state and fires it when one was held, sets
// the watcher status to stopped, logs "Auto renderer watcher stopped" and sends a snapshot, also
// when no watcher was running. Always succeeds; a poisoned runtime lock throws RuntimePoisoned.
// Any thread that does not hold the runtime lock.
Status stop_auto_renderer_watcher(AppHandle& app);

} // namespace pylo
