/*
 * Forwards each notice of saved settings, with its changed flag, to start_preferences_sync and
 * keeps no state.
 */
#include "shell/core/worker_preference_sync.h"

#include "work/worker/preferences.h"

namespace pylo::shell {

void WorkerPreferenceSync::preferences_saved(AppHandle& app, const boost::asio::any_io_executor& executor,
                                             bool changed) {
    start_preferences_sync(app, executor, changed);
}

} // namespace pylo::shell
